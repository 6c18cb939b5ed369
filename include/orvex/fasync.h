// File owners and asynchronous notification: the thread, process or
// process group a file signals with SIGPOLL/SIGURG, and the fasync lists
// through which drivers reach the owners of the files that asked.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/uidgid.h>

struct file;
struct pid;

struct file_owner {
    file* file;
    pid* pid;
    int pid_type;  // thread, process or process group (the pid link types)
    kuid_t uid, euid;
    int signum;  // 0: plain SIGPOLL; else queued with full information
};

#define FASYNC_RECORD_MAGIC 0x4601

struct fasync_entry {
    int magic;
    int fd;
    fasync_entry* next;
    file* file;  // cleared while the entry is being removed
    rcu_head rcu;
};

// Reasons given with SIGPOLL.
#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6

void fasync_init();
int file_f_owner_allocate(file* f);
void file_f_owner_release(file* f);
void __f_setown(file* f, pid* p, int type, bool force);
int file_setown(file* f, long who, bool force);
long file_getown(file* f);
int file_setown_ext(file* f, user_ptr<const void> uarg);
int file_getown_ext(file* f, user_ptr<void> uarg);
int file_set_owner_signal(file* f, unsigned long sig);
int file_get_owner_signal(file* f);
void sigio_send(file_owner* owner, int fd, int reason);
int sigurg_send(file* f);
void kill_fasync(fasync_entry** list, int sig, int reason);
int fasync_helper(int fd, file* f, int on, fasync_entry** list);
