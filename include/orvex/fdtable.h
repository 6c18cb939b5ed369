// Descriptor tables.
#pragma once

#include <orvex/spinlock.h>
#include <orvex/types.h>

struct file;
struct task_struct;

#define FD_EMBEDDED 32

struct fd_array {
    unsigned max_fds;
    file** fd;
    u32* close_on_exec;
    u32* open_fds;
    u32* full_fds_bits;
};

struct fd_table {
    int users;
    bool resize_in_progress;
    fd_array* fdt;
    fd_array fdtab;
    spinlock_t lock;
    unsigned next_fd;
    u32 close_on_exec_init;
    u32 open_fds_init;
    u32 full_fds_bits_init;
    file* fd_array_embedded[FD_EMBEDDED];
};

struct fd_range {
    unsigned first, last;
};

extern fd_table init_files;
extern unsigned int sysctl_nr_open;
fd_table* fd_table_dup(fd_table* old, const fd_range* range, int* errp);
void fd_table_put(fd_table* t);
void task_fd_table_exit(task_struct* tsk);
void fd_table_close_on_exec(fd_table* t);
int fd_table_iterate(fd_table* t, unsigned first, int (*fn)(void*, file*, unsigned), void* arg);
int fd_alloc_flags_limit(unsigned flags, unsigned long limit);

// Another task's descriptors (with a file reference): the file of fd (and
// whether it closes on exec), the first open one at or above *fd, the
// number open.
file* task_file_get_by_fd(task_struct* t, unsigned fd, bool* cloexec = nullptr);
file* task_fd_next_file(task_struct* t, unsigned* fd);
unsigned task_open_fd_count(task_struct* t);

// Fork and exit hooks of the file layer.
int copy_files(unsigned long clone_flags, task_struct* p);
void exit_files(task_struct* tsk);
int copy_fs(unsigned long clone_flags, task_struct* p);
void exit_fs(task_struct* tsk);
