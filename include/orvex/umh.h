// Running user programs from the kernel: a work item starts a user-mode
// thread with restricted capabilities that executes the program.
#pragma once

#include <orvex/types.h>
#include <orvex/workqueue.h>

struct completion;
struct cred;

// Wait modes.
#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4
#define UMH_FREEZABLE 8

struct usermode_helper_info {
    work_item work;
    completion* complete;
    const char* path;
    char** argv;
    char** envp;
    int wait;
    int retval;
    int (*init)(usermode_helper_info* info, cred* new_cred);
    void (*cleanup)(usermode_helper_info* info);
    void* data;
};

usermode_helper_info* usermode_helper_prepare(const char* path, char** argv, char** envp, unsigned gfp,
                                              int (*init)(usermode_helper_info*, cred*),
                                              void (*cleanup)(usermode_helper_info*), void* data);
// Always consumes the record.
int usermode_helper_run(usermode_helper_info* info, int wait);
int usermode_helper_call(const char* path, char** argv, char** envp, int wait);
int usermode_helpers_block(int depth);
void usermode_helpers_set_depth(int depth);

extern "C" int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
