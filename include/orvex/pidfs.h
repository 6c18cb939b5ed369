// The pidfd file system: every pid can be opened as a file that polls for
// the process's exit and answers queries about it.
#pragma once

#include <orvex/types.h>

struct coredump_state;
struct file;
struct pid;
struct task_struct;

#define PIDFD_INFO_PID 0x1ull
#define PIDFD_INFO_CREDS 0x2ull
#define PIDFD_INFO_CGROUPID 0x4ull
#define PIDFD_INFO_EXIT 0x8ull
#define PIDFD_INFO_COREDUMP 0x10ull
#define PIDFD_INFO_SUPPORTED_MASK 0x20ull
#define PIDFD_INFO_COREDUMP_SIGNAL 0x40ull
#define PIDFD_INFO_COREDUMP_CODE 0x80ull

extern "C" {
void pidfs_pid_init(pid* p);
int pidfs_pid_enter(pid* p);
void pidfs_pid_leave(pid* p);
void pidfs_attr_release(pid* p);
int pidfs_pid_attr_prepare(pid* p, unsigned gfp);
void pidfs_note_exit(task_struct* t);
file* pidfs_open_file(pid* p, unsigned flags);
pid* pidfd_file_to_pid(file* f);
}
struct path;
// The root of the pidfd file system, referenced (a file-handle anchor).
int pidfs_get_root(path* p);
// At a core dump of the current process: what was dumped, and why.
void pidfs_note_coredump(const coredump_state* cs);
