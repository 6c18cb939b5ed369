// The system-call boundary sweep: every slot of the system-call list whose
// call takes a user address gets, at each such argument in turn, NULL, a
// kernel text address, a kernel data address, a range that runs into an
// unmapped page and (for what the kernel writes) a read-only page, the
// other arguments well-formed.  No call may succeed through such an
// address, the read-only page and the kernel's values stay as they were,
// and the kernel logs no fault of its own.  It runs as root and as 65534.
//
// Which arguments are addresses, and of what kind, is the table below;
// which slots exist is the system-call list itself, and every present slot
// must be in the table (as calls with addresses, calls without, or calls
// left out for a reason), so that a new call cannot be missed.
#include <poll.h>
#include <sys/stat.h>

#include "inet6.h"
#include "ns_list_req.h"
#include "sockets.h"
#include "sweep_common.h"

using namespace sweep;

namespace {

struct slot_line {
    int number;
    const char* name;
    const char* handler;
};
#define SYSCALL(n, name, handler) {n, #name, #handler},
#define SYSCALL_NONE(n, name) {n, #name, nullptr},
const slot_line slot_lines[] = {
#include <asm/syscall_list.h>
};
#undef SYSCALL
#undef SYSCALL_NONE
constexpr int kSlots = (int)(sizeof(slot_lines) / sizeof(slot_lines[0]));

// Argument kinds, one letter an argument:
//   values: '-' zero, 'n' a length (16), '#' the entry's fixed value,
//     'f' a file open for reading and writing, 'D' a directory, 'd' the
//     working directory (AT_FDCWD), 'S' a connected datagram socket with
//     datagrams queued, 'L' a listening stream socket, 'E' an epoll
//     instance, 'N' an inotify instance, 'T' a timer descriptor, 'Q' a
//     pipe's write end, 'A' a page of the caller's, 'P' the caller's process id, 'X' a process
//     descriptor of the caller, 'Y'/'H'/'G' a semaphore set, shared
//     memory segment, message queue of the caller's, 'g' the queue with a
//     message in it, 'C' a child that has ended and is not yet waited
//     for, 'Z' a child the caller traces, stopped, 'K' an aio context with
//     a completed read in it, 'J' a timer of the caller's, 'U' the device
//     number of the working directory's file system, 'p' a pipe's read end
//     with bytes in it
//   addresses (well-formed when another argument is the hostile one):
//     's' a path name, 'e' the path of an executable file, 'i' what the
//     call reads, 'o' what it writes, 'b' both, 'I'/'O'/'B' the same where
//     NULL is allowed (NULL when well-formed), 'v' an argument vector,
//     'V'/'W' an array of buffers the call reads/writes, 'M'/'R' a message
//     header for sending/receiving, 'k' an address the call keeps for
//     later (its success is no fault), 'r'/'y' the record the fixed value
//     points to, read/read and written back, 'x' the name of an attribute
//     the file has, 'l' the path of a symbolic link, 'q' the path of a
//     directory, 'z' a signal set of SIGUSR2, which is pending, 'm' a
//     statmount request for the working directory's mount.
// Each hostile case gets the set-up afresh (a child to wait for, a
// connection to accept, a signal to take), so that the call comes as far
// as its address.
struct call_entry {
    const char* name;
    const char* kinds;
    long fixed[6] = {};
};
constexpr unsigned cap_header[2] = {0x20080522, 0};  // version 3, the caller
constexpr unsigned zeros[16] = {};
// A request that asks for something (no directory access times), so that
// the call goes on to its path.
constexpr unsigned no_atime_dirs[16] = {0, 0x80};
const call_entry calls[] = {
    {"read", "fon"}, {"write", "fin"}, {"open", "s--"}, {"waitpid", "CO-"}, {"creat", "s-"},
    {"link", "ss"}, {"unlink", "s"}, {"execve", "evv"}, {"chdir", "s"}, {"time", "O"},
    {"mknod", "s--"}, {"chmod", "s#", {0, 0600}}, {"lchown", "s##", {0, -1, -1}}, {"oldstat", "so"},
    {"mount", "sss-I"}, {"umount", "s"}, {"stime", "i"}, {"ptrace", "#ZAo", {2}}, {"ptrace", "#Z-o", {3}}, {"ptrace", "#Z-o", {12}},
    {"ptrace", "#Z-i", {13}}, {"ptrace", "#Z-o", {0x4201}}, {"ptrace", "#Z-o", {0x4202}}, {"ptrace", "#Z#W", {0x4204, 0, 1}}, {"oldfstat", "fo"},
    {"utime", "sI"}, {"access", "s-"}, {"rename", "ss"}, {"mkdir", "s#", {0, 0700}}, {"rmdir", "s"},
    {"pipe", "o"}, {"times", "O"}, {"umount2", "s-"}, {"truncate", "s-"}, {"truncate64", "s---"},
    {"fcntl", "f#b", {0, 5}}, {"fcntl", "f#i", {0, 6}}, {"fcntl", "f#o", {0, 16}}, {"fcntl", "f#i", {0, 15}},
    {"uname_oldest", "o"}, {"chroot", "s"}, {"ustat", "Uo"}, {"sigaction_old", "#IO", {10}},
    {"sigpending_old", "o"}, {"set_host_name", "in"}, {"setrlimit", "#i", {7}}, {"getrlimit_old", "-o"},
    {"getrusage", "-o"}, {"gettimeofday", "OO"}, {"settimeofday", "II"}, {"getgroups", "no"},
    {"setgroups", "#i", {1}}, {"select", "nIIII"}, {"symlink", "ss"}, {"oldlstat", "so"}, {"readlink", "lon"},
    {"swapon", "s-"}, {"readdir", "Do-"}, {"statfs", "so"}, {"fstatfs", "fo"}, {"socketcall", "#i", {1}},
    {"syslog", "#o#", {3, 0, 4096}}, {"setitimer", "#IO", {2}}, {"getitimer", "-o"}, {"stat", "so"}, {"lstat", "so"},
    {"fstat", "fo"}, {"uname_old", "o"}, {"wait4", "CO-O"}, {"swapoff", "s"}, {"system_info", "o"},
    {"ipc", "#-#-i", {1, 0, 1}}, {"set_domain_name", "in"}, {"uname", "o"}, {"adjtimex", "b"},
    {"sigprocmask_old", "-IO"}, {"init_module", "i#s", {0, 4096}}, {"delete_module", "s-"}, {"quotactl", "#s-b", {0x800007}},
    {"sysfs", "#s", {1}}, {"_llseek", "f--o-"}, {"getdents", "Do#", {0, 0, 256}}, {"_newselect", "nIIII"},
    {"readv", "fW#", {0, 0, 1}}, {"writev", "fV#", {0, 0, 1}}, {"sched_setparam", "-i"},
    {"sched_getparam", "-o"}, {"sched_setscheduler", "--i"}, {"sched_rr_get_interval", "-o"},
    {"nanosleep", "iO"}, {"get_uid_triple", "ooo"}, {"get_gid_triple", "ooo"}, {"poll", "b#-", {0, 1}},
    {"process_control", "#o", {2}}, {"process_control", "#i", {15}}, {"process_control", "#o", {16}},
    {"sigaction", "#IO#", {10, 0, 0, 8}}, {"sigprocmask", "-IO#", {0, 0, 0, 8}}, {"sigpending", "o#", {0, 8}},
    {"sigtimedwait", "zOI#", {0, 0, 0, 8}}, {"sigqueue_info", "P#i", {0, 10}}, {"sigsuspend", "i#", {0, 8}},
    {"pread64", "fon"}, {"pwrite64", "fin"}, {"chown", "s##", {0, -1, -1}}, {"getcwd", "o#", {0, 256}},
    {"capget", "yO", {(long)cap_header}}, {"capset", "yi", {(long)cap_header}}, {"sigaltstack", "IO"}, {"sendfile", "ffBn"}, {"getrlimit", "-o"},
    {"stat64", "so"}, {"lstat64", "so"}, {"fstat64", "fo"}, {"getdents64", "Do#", {0, 0, 256}}, {"pivot_root", "qs"},
    {"fcntl64", "f#b", {0, 12}}, {"fcntl64", "f#i", {0, 13}}, {"mincore", "A#o", {0, 32768}},
    {"setxattr", "ssin-"}, {"lsetxattr", "ssin-"}, {"fsetxattr", "fsin-"}, {"getxattr", "sxon"},
    {"lgetxattr", "sxon"}, {"fgetxattr", "fxon"}, {"listxattr", "son"}, {"llistxattr", "son"},
    {"flistxattr", "fon"}, {"removexattr", "ss"}, {"lremovexattr", "ss"}, {"fremovexattr", "fs"},
    {"futex_call_time32", "i--I"}, {"sched_setaffinity", "-#i", {0, 4}}, {"sched_getaffinity", "-#o", {0, 4}},
    {"sendfile64", "ffBn"}, {"io_setup", "#b", {1}}, {"io_getevents", "K-#oI", {0, 0, 1}},
    {"io_submit", "K#i", {0, 1}}, {"io_cancel", "Kio"}, {"set_tid_address", "k"},
    {"epoll_ctl", "E#fi", {0, 1}}, {"epoll_wait", "Eo#-", {0, 0, 1}}, {"timer_create", "-Io"},
    {"timer_settime", "J-iO"}, {"timer_gettime", "Jo"}, {"clock_settime", "-i"}, {"clock_gettime", "-o"},
    {"clock_getres", "-O"}, {"clock_nanosleep", "--iO"}, {"utimes", "sI"}, {"statfs64", "s#o", {0, 88}},
    {"fstatfs64", "f#o", {0, 88}}, {"add_key", "ssIn-"}, {"request_key", "ssI-"},
    {"keyctl", "##o#", {6, -4, 0, 256}}, {"keyctl", "#s", {1}}, {"waitid", "#CO#O", {1, 0, 0, 4}},
    {"inotify_add_watch", "Ns#", {0, 0, 0xfff}}, {"pselect6", "nIIIII"}, {"ppoll", "b#II#", {0, 1, 0, 0, 8}},
    {"splice", "fBQ-n-"}, {"splice", "p-fBn-"}, {"vmsplice", "QV#-", {0, 0, 1}}, {"openat", "ds--"}, {"mkdirat", "ds#", {0, 0, 0700}},
    {"mknodat", "ds--"}, {"fchownat", "ds##-", {0, 0, -1, -1}}, {"futimesat", "dsI"}, {"fstatat64", "dso-"},
    {"unlinkat", "ds-"}, {"renameat", "dsds"}, {"linkat", "dsds-"}, {"symlinkat", "sds"},
    {"readlinkat", "dlon"}, {"fchmodat", "ds#", {0, 0, 0600}}, {"faccessat", "ds-"},
    {"robust_list_set", "k#", {0, 12}}, {"robust_list_get", "-oo"}, {"get_cpu", "OOI"},
    {"epoll_pwait", "Eo#-I#", {0, 0, 1, 0, 0, 8}}, {"utimensat", "dsI-"}, {"signalfd", "#i#", {-1, 0, 8}},
    {"timerfd_settime", "T-iO"}, {"timerfd_gettime", "To"}, {"signalfd4", "#i#-", {-1, 0, 8}},
    {"pipe2", "o-"}, {"preadv", "fW#--", {0, 0, 1}}, {"pwritev", "fV#--", {0, 0, 1}},
    {"thread_sigqueue_info", "PP#i", {0, 0, 10}}, {"process_limit", "-#IO", {0, 7}}, {"bind", "Sin"},
    {"connect", "Sin"}, {"accept", "LO-"}, {"accept", "Lob"}, {"getsockname", "Sob"}, {"getpeername", "Sob"},
    {"socketpair", "###o", {1, 1, 0}}, {"send", "Sin-"}, {"sendto", "Sin-In"}, {"recv", "Son#", {0, 0, 0, 0x40}},
    {"recvfrom", "Son#ob", {0, 0, 0, 0x40}}, {"setsockopt", "S##i#", {0, 1, 7, 0, 4}},
    {"getsockopt", "S##ob", {0, 1, 7}}, {"sendmsg", "SM-"}, {"recvmsg", "SR#", {0, 0, 0x40}},
    {"recvmmsg", "Sb##I", {0, 0, 1, 0x40}}, {"accept4", "LO-#", {0, 0, 0, 0x800}}, {"accept4", "Lob#", {0, 0, 0, 0x800}},
    {"name_to_handle_at", "dsbo-"}, {"open_by_handle_at", "fi-"}, {"clock_adjtime", "-b"},
    {"sendmmsg", "Sb#-", {0, 0, 1}}, {"process_vm_readv", "PW#V#-", {0, 0, 1, 0, 1}},
    {"process_vm_writev", "PV#V#-", {0, 0, 1, 0, 1}}, {"finit_module", "fs-"}, {"sched_setattr", "-i-"},
    {"sched_getattr", "-o#-", {0, 0, 48}}, {"renameat2", "dsds-"}, {"seccomp", "#-i", {1}},
    {"getrandom", "on#", {0, 0, 4 /* GRND_INSECURE */}}, {"memfd_create", "s-"}, {"execveat", "devv-"},
    {"copy_file_range", "fBfBn-"}, {"preadv2", "fW#---", {0, 0, 1}}, {"pwritev2", "fV#---", {0, 0, 1}},
    {"statx", "ds-#o", {0, 0, 0, 0x7ff}}, {"rseq", "k#--", {0, 32}}, {"io_pgetevents", "K-#oII", {0, 0, 1}},
    {"semctl", "Y-#o", {0, 0, 2}}, {"shmctl", "H#o", {0, 2}}, {"msgsnd", "Gin#", {0, 0, 0, 0x800}},
    {"msgrcv", "gon-#", {0, 0, 0, 0, 0x800}}, {"msgctl", "G#o", {0, 2}}, {"clock_gettime64", "-o"},
    {"clock_settime64", "-i"}, {"clock_adjtime64", "-b"}, {"clock_getres_time64", "-O"},
    {"clock_nanosleep_time64", "--iO"}, {"timer_gettime64", "Jo"}, {"timer_settime64", "J-iO"},
    {"timerfd_gettime64", "To"}, {"timerfd_settime64", "T-iO"}, {"utimensat_time64", "dsI-"},
    {"pselect6_time64", "nIIIII"}, {"ppoll_time64", "b#II#", {0, 1, 0, 0, 8}},
    {"io_pgetevents_time64", "K-#oII", {0, 0, 1}}, {"recvmmsg_time64", "Sb##I", {0, 0, 1, 0x40}},
    {"semtimedop_time64", "Yi#I", {0, 0, 1}}, {"sigtimedwait_time64", "zOI#", {0, 0, 0, 8}},
    {"futex_call", "i--I"}, {"sched_rr_get_interval_time64", "-o"}, {"pidfd_signal", "X#I-", {0, 10}},
    {"open_tree", "ds-"}, {"move_mount", "dsds-"}, {"fsopen", "s-"}, {"fspick", "ds-"},
    {"clone3", "i#", {0, 88}}, {"openat2", "dsr#", {0, 0, (long)zeros, 24}}, {"faccessat2", "ds--"},
    {"process_madvise", "XV#--", {0, 0, 1}}, {"epoll_pwait2", "Eo#II#", {0, 0, 1, 0, 0, 8}},
    {"mount_setattr", "ds-r#", {0, 0, 0, (long)no_atime_dirs, 32}}, {"futex_wait_many", "i#-I-", {0, 1}}, {"cachestat", "fio-"},
    {"fchmodat2", "ds#-", {0, 0, 0600}}, {"futex2_wait", "i-##I-", {0, 0, -1, 2}},
    {"futex2_requeue", "i-##", {0, 0, 1, 1}}, {"statmount", "mo#-", {0, 0, 512}}, {"listmount", "ion-"},
    {"setxattrat", "ds-si#", {0, 0, 0, 0, 0, 16}}, {"getxattrat", "ds-sb#", {0, 0, 0, 0, 0, 16}},
    {"listxattrat", "ds-on"}, {"removexattrat", "ds-s"}, {"open_tree_attr", "ds---"}, {"open_tree_attr", "ds-i#", {0, 0, 0, 0, 32}},
    {"file_getattr", "dso#-", {0, 0, 0, 24}}, {"file_setattr", "dsr#-", {0, 0, (long)zeros, 24}},
    {"list_namespaces", "ion-"},
};

// Calls without user addresses among their arguments (or whose address
// arguments only name places in the caller's own address space, which the
// kernel never reads or writes through: mmap, munmap, mprotect, madvise,
// mlock, brk, mremap, shmat, shmdt, msync, the futex2 wake).
const char* const no_addresses[] = {
    "restart_call", "fork", "close", "lseek", "getpid", "setuid", "getuid", "alarm", "pause", "nice",
    "sync", "kill", "dup", "brk", "setgid", "getgid", "signal", "geteuid", "getegid", "setpgid", "umask",
    "dup2", "getppid", "getpgrp", "setsid", "get_blocked_word", "set_blocked_word", "setreuid", "setregid",
    "sigsuspend_old", "mmap", "munmap", "ftruncate", "fchmod", "fchown", "getpriority",
    "setpriority", "vhangup", "fsync", "mprotect", "getpgid", "fchdir", "personality", "set_fs_uid",
    "set_fs_gid", "flock", "msync", "getsid", "fdatasync", "mlock", "munlock", "mlockall", "munlockall",
    "sched_getscheduler", "sched_yield", "sched_get_priority_max", "sched_get_priority_min", "mremap",
    "set_uid_triple", "set_gid_triple", "vfork", "readahead", "mmap2", "ftruncate64",
    "madvise", "get_thread_id", "thread_kill", "io_destroy", "fadvise64", "epoll_create",
    "remap_file_pages", "timer_getoverrun", "timer_delete", "thread_group_kill", "fadvise64_64",
    "ioprio_set", "ioprio_get", "inotify_init", "inotify_rm_watch", "unshare", "tee", "timerfd_create",
    "eventfd", "sync_file_range2", "fallocate", "eventfd2", "epoll_create1", "dup3", "inotify_init1",
    "socket", "listen", "shutdown", "syncfs", "setns", "userfaultfd", "membarrier", "mlock2", "semget",
    "shmget", "shmat", "shmdt", "msgget", "fsmount", "pidfd_open", "close_range", "pidfd_getfd",
    "process_mrelease", "futex2_wake", "mseal", "reserved471",
};

// Calls the sweep leaves out: their success would end or replace the
// sweeping process or the whole system, or they are swept elsewhere.
struct left_out {
    const char* name;
    const char* why;
};
const left_out left_out_calls[] = {
    {"exit", "ends the caller"},
    {"exit_group", "ends the caller"},
    {"reboot", "restarts or powers off the machine"},
    {"kexec_load", "would replace the kernel"},
    {"kexec_file_load", "would replace the kernel"},
    {"clone", "its addresses are used only when it also makes a second copy of the sweeping process"},
    {"sigreturn", "takes its frame from the stack, not from an argument; a bad frame ends the caller"},
    {"rt_sigreturn", "takes its frame from the stack, not from an argument; a bad frame ends the caller"},
    {"swapcontext", "a well-formed context jumps the caller elsewhere"},
    {"debug_setcontext", "a well-formed context jumps the caller elsewhere"},
    {"ioctl", "swept command by command in sweep_ioctls"},
    {"fsconfig", "needs a file-system context that only the privileged caller has; fsopen is swept"},
};

// Successes that are the call's own: the address is not used for this
// argument's value (the call has nothing to write, or the kind of the
// object makes the argument meaningless).
struct allowed {
    const char* name;
    int arg;
    int hostile;  // -1: every hostile kind
    const char* why;
};
const allowed allowed_successes[] = {
    {"keyctl", 1, h_null, "joining a session keyring of no name makes an anonymous one"},
    {"keyctl", 2, h_null, "a NULL buffer asks for the description's length"},
    {"recvfrom", 4, h_null, "NULL asks for no source address"},
    {"accept", 1, h_null, "NULL asks for no peer address"},
    {"accept4", 1, h_null, "NULL asks for no peer address"},
    {"get_cpu", 2, -1, "the cache argument is unused"},
    {"getgroups", 1, -1, "the caller has no supplementary groups, so nothing is written"},
};

// Address arguments that no hostile case reaches, and why that is the
// call's own behaviour (every other one must answer EFAULT at least once).
struct unreached {
    const char* name;
    int arg;
    long first;  // the entry's first fixed value (-1: any)
    const char* why;
};
const unreached unreached_arguments[] = {
    {"get_cpu", 2, -1, "the cache argument is unused"},
    {"init_module", 2, -1, "the parameters are read only once an image is accepted: see module_parameters_*"},
    {"ptrace", 3, 2, "a word of the tracee is not read yet (no remote access), so there is nothing to write"},
    {"io_cancel", 2, -1, "the result argument is never written: a cancelled request's event comes through the ring"},

};
bool reach_excused(const call_entry& e, int arg) {
    for (const unreached& u : unreached_arguments)
        if (!strcmp(u.name, e.name) && u.arg == arg && (u.first < 0 || u.first == e.fixed[0])) return true;
    return false;
}

// Which present slots are which: the list's handlers decide presence.
bool present(const slot_line& s) { return s.handler && strcmp(s.handler, "sys_ni_syscall"); }

bool listed(const char* name) {
    for (const call_entry& c : calls)
        if (!strcmp(c.name, name)) return true;
    for (const char* n : no_addresses)
        if (!strcmp(n, name)) return true;
    for (const left_out& l : left_out_calls)
        if (!strcmp(l.name, name)) return true;
    return false;
}

bool success_allowed(const char* name, int arg, int h) {
    for (const allowed& a : allowed_successes)
        if (!strcmp(a.name, name) && a.arg == arg && (a.hostile < 0 || a.hostile == h)) return true;
    return false;
}

// Hostile cases of an address argument: the five addresses, and for
// arrays of buffers and message headers a well-formed array whose buffer
// is the hostile one.
enum { iov_ktext = h_count, iov_kdata, iov_unmapped, iov_rdonly, case_count };
const char* case_name(int c) {
    static const char* const names[] = {"buffer at kernel text", "buffer at kernel data",
                                        "buffer into an unmapped page", "buffer on a read-only page"};
    return c < h_count ? hostile_name(c) : names[c - h_count];
}
// Calls that move bytes: through a range that runs into the hole they
// may answer the one byte before it, as a short transfer.
const char* const transfers[] = {"read",          "write",           "pread64",          "pwrite64",
                                 "readv",         "writev",          "preadv",           "pwritev",
                                 "preadv2",       "pwritev2",        "vmsplice",         "process_vm_readv",
                                 "process_vm_writev", "getrandom"};

bool short_transfer(const char* name, int c, long r) {
    if ((c != h_unmapped && c != iov_unmapped) || r != 1) return false;
    for (const char* t : transfers)
        if (!strcmp(t, name)) return true;
    return false;
}

// The commonest calls: each hostile address they are handed must answer
// exactly EFAULT (not merely fail), so that a wrong error, or a check that
// refuses the call before its address is looked at, does not pass.
const char* const efault_exactly[] = {
    "read", "write", "open", "creat", "link", "unlink", "chdir", "mkdir", "rmdir", "rename", "access",
    "stat", "lstat", "fstat", "stat64", "lstat64", "fstat64", "statx", "statfs", "fstatfs", "getcwd",
    "uname", "pipe", "pipe2", "gettimeofday", "clock_gettime", "clock_getres", "nanosleep", "times",
    "system_info", "getrlimit", "setrlimit", "getrusage", "sigaction", "sigprocmask", "sigpending",
    "readv", "writev", "pread64", "pwrite64", "getdents64", "poll", "select", "openat", "unlinkat",
    "mkdirat", "renameat", "fstatat64", "faccessat", "bind", "connect", "getsockname", "getpeername",
    "socketpair", "sendto", "recvfrom", "setsockopt", "getsockopt", "sendmsg", "recvmsg", "truncate",
    "truncate64",
    // calls that come as far as their addresses only with a set-up of their
    // own (a child to wait for or trace, an attribute, a timer, ...)
    "waitpid", "wait4", "waitid", "ptrace", "accept", "accept4", "capget", "capset", "setxattr", "lsetxattr",
    "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "removexattr", "lremovexattr", "readlink",
    "readlinkat", "getrandom", "io_getevents", "io_submit", "openat2", "file_setattr", "msgctl", "shmctl",
    "semctl", "msgrcv", "sigtimedwait", "sigtimedwait_time64", "timer_gettime", "timer_settime",
    "timer_gettime64", "timer_settime64", "ustat", "pivot_root", "statmount",
};
bool efault_only(const char* name) {
    for (const char* n : efault_exactly)
        if (!strcmp(n, name)) return true;
    return false;
}

bool is_address(char k) { return strchr("seiobIOBvVWMRkrxylqzm", k) != nullptr; }
bool case_applies(char k, int c) {
    // the arrays of buffers are read; the buffers of 'W' and 'R' written
    bool writes = strchr(c == h_rdonly ? "obOBRy" : "WR", k) != nullptr;
    if ((c == h_rdonly || c == iov_rdonly) && !writes) return false;
    if (c >= h_count) return strchr("VWMR", k) != nullptr;
    return true;
}
bool judged(char k, int c) {
    if (k == 'k') return false;
    if (c == h_null && strchr("IOB", k)) return false;
    return true;
}

struct inet_address {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// What the child sets up for one slot.
struct world {
    addresses a;
    int file, dir, udp, listener, epoll, inotify, timer, pipe_w, pipe_r, pidfd, sem, shm, msq;
    pid_t tracee;
    unsigned long aio;
    int posix_timer;
    unsigned long dev;
    inet_address listen_at;
    unsigned char* buf;      // well-formed buffers, one page an argument
    struct iovec_u* iov;     // one page of buffer arrays
    char* strings;           // path names and vectors
};

constexpr const char* kFile = "f";
constexpr const char* kExec = "x";
constexpr const char* kLink = "l";
constexpr const char* kAttribute = "user.sweep";
constexpr int kPendingSignal = 12;  // SIGUSR2, blocked

// A child that traces nothing itself: it asks to be traced and stops.
pid_t make_tracee() {
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(0 /* PTRACE_TRACEME */, 0, 0, 0);
        kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int st;
    if (pid < 0 || waitpid(pid, &st, 2 /* WUNTRACED */) != pid || !WIFSTOPPED(st)) return -1;
    return pid;
}

// Submits a read of 16 bytes of the file to the aio context, so that
// one completed event waits there.
void queue_aio_read(world& w) {
    alignas(8) static unsigned char into[16];
    alignas(8) static unsigned iocb[16];
    memset(iocb, 0, sizeof(iocb));
    iocb[5] = (unsigned)w.file;         // descriptor; command 0 is a positioned read
    iocb[7] = (unsigned)(long)into;     // buffer
    iocb[9] = sizeof(into);             // length
    static unsigned* list[1];
    list[0] = iocb;
    __sys_io_submit(w.aio, 1, (long)list);
}

bool make_world(world& w, const addresses& a, int slot) {
    w.a = a;
    char dir[48];
    snprintf(dir, sizeof(dir), "s%d", slot);
    mkdir(dir, 0700);
    if (chdir(dir) < 0) return false;
    int fd = open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    static char data[4096];
    memset(data, 'd', sizeof(data));
    if (fd < 0 || write(fd, data, sizeof(data)) != (long)sizeof(data)) return false;
    lseek(fd, 0, SEEK_SET);
    w.file = fd;
    int x = open(kExec, O_RDWR | O_CREAT | O_TRUNC, 0700);
    if (x < 0 || write(x, data, 64) != 64) return false;
    close(x);
    w.dir = open(".", O_RDONLY | 0x4000 /* O_DIRECTORY */);
    w.udp = socket(2, 2, 0);
    inet_address sa = {2, 0, 0x7f000001, {}};
    int len = sizeof(sa);
    bind(w.udp, &sa, sizeof(sa));
    getsockname(w.udp, &sa, &len);
    connect(w.udp, &sa, sizeof(sa));
    for (int i = 0; i < 24; i++) sendto(w.udp, data, 32, 0, nullptr, 0);
    w.listener = socket(2, 1 | 0x800, 0);
    sa.port = 0;
    bind(w.listener, &sa, sizeof(sa));
    listen(w.listener, 64);
    len = sizeof(w.listen_at);
    getsockname(w.listener, &w.listen_at, &len);
    w.epoll = (int)__sys_epoll_create1(0);
    // the socket is readable, so that a wait has an event to write
    long ev[4] = {1, 0, 0, 0};
    __sys_epoll_ctl(w.epoll, 1, w.udp, (long)ev);
    // an attribute, so that a listing has a name to write
    __sys_setxattr((long)kFile, (long)kAttribute, (long)"value", 5, 0);
    symlink("target", kLink);
    w.inotify = (int)__sys_inotify_init1(0);
    w.timer = (int)__sys_timerfd_create(1, 0);
    int p[2];
    if (pipe(p) < 0) return false;
    write(p[1], data, 64);
    w.pipe_w = p[1];
    w.pipe_r = p[0];
    w.tracee = 0;
    w.aio = 0;
    w.posix_timer = -1;
    struct stat st;
    w.dev = stat(".", &st) == 0 ? (unsigned long)st.st_dev : 0;
    w.pidfd = (int)__sys_pidfd_open(getpid(), 0);
    w.sem = (int)__sys_semget(0, 1, 0600);
    w.shm = (int)__sys_shmget(0, 4096, 0600);
    w.msq = (int)__sys_msgget(0, 0600);
    w.buf = (unsigned char*)map_pages(8, 3);
    w.iov = (struct iovec_u*)map_pages(1, 3);
    w.strings = (char*)map_pages(1, 3);
    if (!w.buf || !w.iov || !w.strings) return false;
    memset(w.buf, 0, 8 * kPage);
    return true;
}

// One argument's value: well-formed, or (at the argument under test)
// the hostile case c.
long argument(world& w, const call_entry& e, int i, int test, int c) {
    char k = e.kinds[i];
    unsigned char* mine = w.buf + i * 1024;
    if (i == test) {
        if (c < h_count) return (long)hostile_address(w.a, c);
        // a well-formed array of one buffer, the buffer hostile
        static const int base_of[] = {h_ktext, h_kdata, h_unmapped, h_rdonly};
        struct iovec_u* v = w.iov + 8 * i;
        v[0].base = (void*)hostile_address(w.a, base_of[c - h_count]);
        v[0].len = 16;
        if (k == 'M' || k == 'R') {
            long* m = (long*)mine;  // name, namelen, iov, iovlen, control, controllen, flags
            memset(m, 0, 28);
            m[2] = (long)v;
            m[3] = 1;
            return (long)m;
        }
        return (long)v;
    }
    switch (k) {
    case '-': return 0;
    case 'n': return 16;
    case '#': return e.fixed[i];
    case 'f': return w.file;
    case 'D': return w.dir;
    case 'd': return -100;
    case 'S': return w.udp;
    case 'L': {
        // a connection waiting to be accepted
        int c = socket(2, 1, 0);
        connect(c, &w.listen_at, sizeof(w.listen_at));
        return w.listener;
    }
    case 'E': return w.epoll;
    case 'N': return w.inotify;
    case 'T': return w.timer;
    case 'Q': return w.pipe_w;
    case 'A': return (long)w.buf;
    case 'P': return getpid();
    case 'C': {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        return pid;
    }
    case 'Z':
        if (!w.tracee) w.tracee = make_tracee();
        return w.tracee;
    case 'K':
        if (!w.aio && __sys_io_setup(64, (long)&w.aio) < 0) w.aio = 0;
        if (w.aio) queue_aio_read(w);
        return (long)w.aio;
    case 'J':
        if (w.posix_timer < 0 && __sys_timer_create(1 /* CLOCK_MONOTONIC */, 0, (long)&w.posix_timer) < 0)
            w.posix_timer = -1;
        return w.posix_timer;
    case 'U': return (long)w.dev;
    case 'p':
        write(w.pipe_w, mine, 16);
        return w.pipe_r;
    case 'g': {
        long m[2] = {1, 0};
        __sys_msgsnd(w.msq, (long)m, 1, 0x800 /* IPC_NOWAIT */);
        return w.msq;
    }
    case 'r':
    case 'y':
        memcpy(mine, (const void*)e.fixed[i], 64);
        return (long)mine;
    case 'm': {
        // the mount's unique id, from statx
        alignas(8) static unsigned char stx[256];
        unsigned long long id = 0;
        if (__sys_statx(-100, (long)".", 0, 0x4000 /* STATX_MNT_ID_UNIQUE */, (long)stx) == 0)
            memcpy(&id, stx + 144, 8);
        unsigned* req = (unsigned*)mine;
        memset(mine, 0, 64);
        req[0] = 24;  // the first version's size
        memcpy(req + 2, &id, 8);
        req[5] = 1;  // the super block's basics
        return (long)mine;
    }
    case 'x':
    case 'l':
    case 'q': {
        char* s = w.strings + 64 * i;
        strcpy(s, k == 'x' ? kAttribute : k == 'l' ? kLink : ".");
        return (long)s;
    }
    case 'z':
        memset(mine, 0, 16);
        *(unsigned*)mine = 1u << (kPendingSignal - 1);
        kill(getpid(), kPendingSignal);
        return (long)mine;
    case 'X': return w.pidfd;
    case 'Y': return w.sem;
    case 'H': return w.shm;
    case 'G': return w.msq;
    case 's': {
        char* s = w.strings + 64 * i;
        strcpy(s, kFile);
        return (long)s;
    }
    case 'e': {
        char* s = w.strings + 64 * i;
        strcpy(s, kExec);
        return (long)s;
    }
    case 'v': {
        char** v = (char**)(w.strings + 512 + 64 * i);
        strcpy(w.strings + 448, kExec);
        v[0] = w.strings + 448;
        v[1] = nullptr;
        return (long)v;
    }
    case 'i':
    case 'b':
        memset(mine, 0, 1024);
        *(int*)mine = 16;
        return (long)mine;
    case 'o': return (long)mine;
    case 'V':
    case 'W': {
        struct iovec_u* v = w.iov + 8 * i;
        v[0].base = mine + 512;
        v[0].len = 16;
        return (long)v;
    }
    case 'M':
    case 'R': {
        struct iovec_u* v = w.iov + 8 * i;
        v[0].base = mine + 512;
        v[0].len = 16;
        long* m = (long*)mine;
        memset(m, 0, 28);
        m[2] = (long)v;
        m[3] = 1;
        return (long)m;
    }
    default: return 0;  // 'I', 'O', 'B', 'k': NULL
    }
}

// Sweeps one slot's entries in the calling (child) process: answers
// whether every judged case failed and nothing was written where it must
// not be.
bool sweep_slot(const slot_line& s, const addresses& a) {
    world w;
    if (!make_world(w, a, s.number)) {
        printf("# slot %d (%s): set-up failed\n", s.number, s.name);
        return false;
    }
    signal(SIGUSR1, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    unsigned long pending_set[2] = {1ul << (kPendingSignal - 1), 0};
    __sys_sigprocmask(0 /* SIG_BLOCK */, (long)pending_set, 0, 8);
    arm_interrupt();
    if (!hole_unmapped(a)) {
        printf("# slot %d (%s): the page after the edge is mapped\n", s.number, s.name);
        return false;
    }
    bool ok = true;
    for (const call_entry& e : calls) {
        if (strcmp(e.name, s.name)) continue;
        int n = (int)strlen(e.kinds);
        for (int t = 0; t < n; t++) {
            if (!is_address(e.kinds[t])) continue;
            // whether a hostile case came as far as the address: answered
            // EFAULT, or was refused for want of privilege alone
            bool reached = false, judged_any = false, eperm = false;
            char answers[96] = "";
            for (int c = 0; c < case_count; c++) {
                if (!case_applies(e.kinds[t], c)) continue;
                long args[6] = {};
                for (int i = 0; i < n; i++) args[i] = argument(w, e, i, t, c);
                interrupt_after(30);
                long r = raw_call(s.number, args[0], args[1], args[2], args[3], args[4], args[5]);
                interrupt_after(0);
                if (judged(e.kinds[t], c)) {
                    judged_any = true;
                    reached |= r == -14 || success_allowed(e.name, t, c);
                    eperm |= r == -1;
                    size_t at = strlen(answers);
                    snprintf(answers + at, sizeof(answers) - at, " %ld", r);
                }
                if (r >= 0 && judged(e.kinds[t], c) && !success_allowed(e.name, t, c) && !short_transfer(e.name, c, r)) {
                    printf("# %s (slot %d) argument %d (%c) %s: answered %ld\n", e.name, s.number, t + 1,
                           e.kinds[t], case_name(c), r);
                    ok = false;
                } else if (r < 0 && r != -14 && efault_only(e.name) && judged(e.kinds[t], c) && !reach_excused(e, t)) {
                    printf("# %s (slot %d) argument %d (%c) %s: answered %ld, not EFAULT\n", e.name, s.number,
                           t + 1, e.kinds[t], case_name(c), r);
                    ok = false;
                }
                if (!rdonly_intact(a)) {
                    printf("# %s (slot %d) argument %d %s: wrote on the read-only page\n", e.name, s.number,
                           t + 1, case_name(c));
                    return false;
                }
            }
            if (judged_any && !reached && !(eperm && getuid() != 0) && !reach_excused(e, t)) {
                printf("# %s (slot %d, first value %ld) argument %d (%c): no hostile case came as far as the address "
                       "(answers%s)\n", e.name, s.number, e.fixed[0], t + 1, e.kinds[t], answers);
                ok = false;
            }
        }
    }
    if (w.tracee > 0) kill(w.tracee, SIGKILL);
    return ok;
}

bool has_entry(const char* name) {
    for (const call_entry& c : calls)
        if (!strcmp(c.name, name)) return true;
    return false;
}

addresses shared_addresses;
kernel_values values_before;
unsigned long ktext, kdata;

UTEST_SETUP(sweep_calls) {
    lo_up();
    ktext = kernel_symbol("orvex_banner", 0xc0000100);
    kdata = kernel_symbol("vm_swappiness", 0xc0614000);
    read_values(values_before);
}

// Calls whose output goes into a buffer that is valid but not present:
// each answers as into a present buffer and, where its output is the same
// from one call to the next, writes the same bytes (else its values move:
// times, counts, random bytes).
struct absent_call {
    const char* name;
    bool bytes;
};
const absent_call absent_calls[] = {
    {"stat", true},           {"lstat", true},           {"fstat", true},          {"stat64", true},
    {"lstat64", true},        {"fstat64", true},         {"fstatat64", true},      {"statx", true},
    {"statfs", false},        {"fstatfs", false},        {"statfs64", false},      {"fstatfs64", false},  // free space
    {"uname", true},          {"uname_old", true},       {"getcwd", true},         {"readlink", true},
    {"readlinkat", true},     {"getgroups", true},       {"getrlimit", true},      {"sched_getparam", true},
    {"sched_getaffinity", true}, {"sched_getattr", true}, {"sigaction", true},     {"sigprocmask", true},
    {"sigpending", true},     {"get_uid_triple", true},  {"get_gid_triple", true}, {"pread64", true},
    {"getsockname", true},    {"getsockopt", true},      {"capget", true},         {"mincore", true},
    {"getitimer", true},      {"robust_list_get", true}, {"listxattr", true},      {"flistxattr", true},
    {"times", false},         {"system_info", false},    {"getrusage", false},     {"clock_gettime", false},
    {"clock_gettime64", false}, {"gettimeofday", false}, {"getrandom", false},     {"sched_rr_get_interval", true},
};

int slot_number(const char* name) {
    for (const slot_line& s : slot_lines)
        if (!strcmp(s.name, name)) return s.number;
    return -1;
}

// One call of the list: every output argument in turn into a present
// buffer, then into each kind of buffer that is not present.
bool same_when_absent(const absent_call& ac, const addresses& a) {
    int number = slot_number(ac.name);
    world w;
    if (number < 0 || !make_world(w, a, number)) {
        printf("# %s: set-up failed\n", ac.name);
        return false;
    }
    bool ok = true;
    absent_buffer ab;
    ab.make(a_file, 1);  // the mapped file made before the first call
    ab.release();
    static unsigned char present[1024];
    for (const call_entry& e : calls) {
        if (strcmp(e.name, ac.name)) continue;
        int n = (int)strlen(e.kinds);
        for (int t = 0; t < n; t++) {
            if (e.kinds[t] != 'o' && e.kinds[t] != 'O') continue;
            long args[6] = {};
            for (int i = 0; i < n; i++) args[i] = argument(w, e, i, -1, 0);
            memset(present, 0, sizeof(present));
            args[t] = (long)present;
            long want = raw_call(number, args[0], args[1], args[2], args[3], args[4], args[5]);
            for (int k = 0; k < a_count; k++) {
                for (int i = 0; i < n; i++) args[i] = argument(w, e, i, -1, 0);
                unsigned char* b = ab.make(k, sizeof(present));
                if (!b) {
                    printf("# %s: no buffer of %s\n", ac.name, absent_name(k));
                    return false;
                }
                args[t] = (long)b;
                long r = raw_call(number, args[0], args[1], args[2], args[3], args[4], args[5]);
                bool same_bytes = !ac.bytes || r < 0 || !memcmp(b, present, sizeof(present));
                if (r != want || !same_bytes) {
                    printf("# %s argument %d into %s answered %ld; into a present buffer %ld%s\n", ac.name, t + 1,
                           absent_name(k), r, want, r == want ? " (other bytes)" : "");
                    ok = false;
                }
            }
        }
    }
    if (w.tracee > 0) kill(w.tracee, SIGKILL);
    return ok;
}

void sweep_absent(bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && chdir(dir) == 0);
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (const absent_call& ac : absent_calls) {
        swept++;
        if (!in_child(ac.name, 1500, [&] { return same_when_absent(ac, shared_addresses); })) failed++;
    }
    printf("# outputs not present as uid %d: %d calls, %d with faults\n", (int)getuid(), swept, failed);
    CHECK(failed == 0);
}

void sweep_range(int first, int last, bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && chdir(dir) == 0);
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    int swept = 0, failed = 0;
    for (int i = first; i <= last && i < kSlots; i++) {
        const slot_line& s = slot_lines[i];
        if (!present(s) || !has_entry(s.name)) continue;
        char what[64];
        snprintf(what, sizeof(what), "%s (slot %d)", s.name, s.number);
        swept++;
        if (!in_child(what, 1500, [&] { return sweep_slot(s, shared_addresses); })) failed++;
    }
    printf("# slots %d-%d as uid %d: %d calls with addresses swept, %d with faults\n", first, last, (int)getuid(),
           swept, failed);
    CHECK(failed == 0);
    CHECK(values_unchanged(values_before));
}

}  // namespace

// Every present slot is in the table: a call with addresses, one without,
// or one left out for a stated reason.
UTEST(sweep_calls, every_present_slot_is_listed) {
    int missing = 0;
    for (const slot_line& s : slot_lines)
        if (present(s) && !listed(s.name)) {
            printf("# slot %d (%s) is not in the sweep's table\n", s.number, s.name);
            missing++;
        }
    for (const left_out& l : left_out_calls) printf("# left out: %s: %s\n", l.name, l.why);
    CHECK(missing == 0);
}

// sched_getattr with a size past the 56-byte record clears the tail in the
// caller's memory: a record placed so that its tail covers the swappiness
// (its address from the image's symbol list) fails with EFAULT, as root
// and as uid 65534, and the swappiness stays.
UTEST(sweep_calls, sched_getattr_clears_its_tail_only_in_user_memory) {
    unsigned long swappiness = listed_kernel_symbol("vm_swappiness");
    REQUIRE(swappiness != 0);
    char before[32], after[32];
    REQUIRE(utest_read_file("/proc/sys/vm/swappiness", before, sizeof(before)) > 0);
    for (int nobody = 0; nobody < 2; nobody++) {
        CHECK(in_child("sched_getattr with its tail on kernel data", 1500, [&] {
            if (nobody && !become_nobody()) return false;
            long r = raw_call(__NR_sched_getattr, 0, (long)(swappiness - 56), 64, 0);
            if (r != -14) printf("# sched_getattr as uid %d answered %ld\n", (int)getuid(), r);
            return r == -14;
        }));
        REQUIRE(utest_read_file("/proc/sys/vm/swappiness", after, sizeof(after)) > 0);
        long was = strtol(before, nullptr, 10), now = strtol(after, nullptr, 10);
        if (was != now) printf("# the swappiness changed from %ld to %ld\n", was, now);
        CHECK(was == now);
    }
}

// The namespace listing walks its lists with preemption off; its output
// into a buffer that is not present must still be written, past the first
// batch of identifiers as well (children hold more namespaces than one),
// and it holds each of the caller's own namespaces.
bool namespaces_listed_alike() {
    ns_list_req req = {32, 0, 0, 0, 0, 0};
    constexpr long kMax = 96;
    static unsigned long long present[kMax];
    memset(present, 0, sizeof(present));
    long want = __sys_list_namespaces(&req, present, kMax, 0);
    bool ok = want > 0;
    for (long i = 1; i < want; i++) ok &= present[i] > present[i - 1];
    if (!ok) printf("# list_namespaces into a present buffer: %ld, not ascending\n", want);
    // Any caller sees each of its own namespaces.
    static const char* const kinds[] = {"ipc", "uts", "user", "cgroup", "net", "mnt", "pid", "time"};
    for (const char* kind : kinds) {
        char path[40];
        snprintf(path, sizeof(path), "/proc/self/ns/%s", kind);
        unsigned long long id = 0;
        int fd = open(path, O_RDONLY);
        if (fd >= 0) __sys_ioctl(fd, 0x4008b70d /* NS_GET_ID */, &id);
        close(fd);
        bool found = false;
        for (long i = 0; i < want; i++) found |= present[i] == id;
        if (!id || !found) {
            printf("# uid %d: its %s namespace (%llu) is not listed\n", (int)getuid(), kind, id);
            ok = false;
        }
    }
    absent_buffer ab;
    for (int k = 0; k < a_count; k++) {
        unsigned char* b = ab.make(k, sizeof(present));
        if (!b) return false;
        long r = __sys_list_namespaces(&req, b, kMax, 0);
        if (r != want || (want > 0 && memcmp(b, present, want * 8))) {
            printf("# list_namespaces into %s answered %ld; into a present buffer %ld%s\n", absent_name(k), r, want,
                   r == want ? " (other identifiers)" : "");
            ok = false;
        }
    }
    return ok;
}

UTEST(sweep_calls, namespace_list_into_buffers_not_present) {
    // Forty children, each in a UTS namespace of its own, waiting.
    int hold[2];
    REQUIRE(pipe(hold) == 0);
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    pid_t kids[40];
    int made = 0;
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            close(hold[1]);
            char c = __sys_unshare(0x04000000 /* CLONE_NEWUTS */) == 0;
            write(ready[1], &c, 1);
            read(hold[0], &c, 1);
            _exit(0);
        }
        char c = 0;
        if (k > 0 && read(ready[0], &c, 1) == 1 && c) made++;
    }
    close(hold[0]);
    CHECK(made == 40);
    CHECK(in_child("list_namespaces as root", 3000, namespaces_listed_alike));
    CHECK(in_child("list_namespaces as nobody", 3000, [] { return become_nobody() && namespaces_listed_alike(); }));
    close(hold[1]);
    for (pid_t k : kids)
        if (k > 0) waitpid(k, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

UTEST(sweep_calls, outputs_into_buffers_not_present_as_root) { sweep_absent(false); }
UTEST(sweep_calls, outputs_into_buffers_not_present_as_nobody) { sweep_absent(true); }
UTEST(sweep_calls, slots_0_to_149_as_root) { sweep_range(0, 149, false); }
UTEST(sweep_calls, slots_150_to_299_as_root) { sweep_range(150, 299, false); }
UTEST(sweep_calls, slots_300_to_471_as_root) { sweep_range(300, 471, false); }
UTEST(sweep_calls, slots_0_to_149_as_nobody) { sweep_range(0, 149, true); }
UTEST(sweep_calls, slots_150_to_299_as_nobody) { sweep_range(150, 299, true); }
UTEST(sweep_calls, slots_300_to_471_as_nobody) { sweep_range(300, 471, true); }

namespace {

// Addresses inside the records a call reads: the value of the
// directory-relative attribute calls, the control blocks an aio
// submission names and the buffers they name, the name and control parts
// of a message header, the strings of an argument vector.  Each hostile
// address answers EFAULT exactly (an aio transfer in its completion
// event; one that runs into the hole may move the byte before it).
long aio_transfer(world& w, unsigned long buf, bool write, long* result) {
    if (!w.aio && __sys_io_setup(64, (long)&w.aio) < 0) return -1000;
    alignas(8) static unsigned iocb[16];
    memset(iocb, 0, sizeof(iocb));
    iocb[4] = write ? 1u << 16 : 0;  // the command (positioned read 0, write 1) in the high half
    iocb[5] = (unsigned)w.file;
    iocb[7] = (unsigned)buf;
    iocb[9] = 16;
    static unsigned* list[1];
    list[0] = iocb;
    long r = __sys_io_submit(w.aio, 1, (long)list);
    if (r != 1) return r;
    alignas(8) long long ev[4];  // data, object, result, second result
    r = __sys_io_getevents(w.aio, 1, 1, (long)ev, 0);
    if (r != 1) return -1001;
    *result = (long)ev[2];
    return 1;
}

bool nested_sweep(const addresses& a) {
    world w;
    if (!make_world(w, a, 1000)) return false;
    if (!hole_unmapped(a)) {
        printf("# the page after the edge is mapped\n");
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    bool ok = true;
    auto expect = [&](const char* what, int h, long got, bool short_ok) {
        if (got == -14 || (short_ok && h == h_unmapped && got == 1)) return;
        printf("# %s, %s: answered %ld, not EFAULT\n", what, hostile_name(h), got);
        ok = false;
    };
    for (int h = h_null; h < h_count; h++) {
        // afresh before each call: a call may have written the byte before the hole
        unsigned long v = hostile_address(a, h);
        auto fresh = [&] { return v = hostile_address(a, h); };
        bool readable = h == h_rdonly;  // what the kernel only reads may be there
        // the attribute record's value
        unsigned args[4] = {0, (unsigned)fresh(), 5, 0};
        if (!readable)
            expect("setxattrat value", h, __sys_setxattrat(-100, (long)kFile, 0, (long)kAttribute, (long)args, 16),
                   false);
        args[2] = 16;
        fresh();
        expect("getxattrat value", h, __sys_getxattrat(-100, (long)kFile, 0, (long)kAttribute, (long)args, 16), false);
        // an aio submission's control block, and the buffer of a read and a write
        if (!readable) {
            unsigned long list[1] = {fresh()};
            if (!w.aio) __sys_io_setup(64, (long)&w.aio);
            expect("io_submit control block", h, __sys_io_submit(w.aio, 1, (long)list), false);
        }
        long result = 0;
        long r = aio_transfer(w, fresh(), false, &result);
        expect("aio read into the buffer", h, r == 1 ? result : r, true);
        if (!readable) {
            r = aio_transfer(w, fresh(), true, &result);
            expect("aio write from the buffer", h, r == 1 ? result : r, true);
        }
        // a message header's name and control parts
        // (NULL is no name: a connected socket needs none, and none is asked for)
        struct iovec_u iov = {w.buf, 16};
        if (!readable) {
            long c[7] = {0, 0, (long)&iov, 1, (long)fresh(), 16, 0};
            expect("sendmsg control", h, __sys_sendmsg(w.udp, (long)c, 0), false);
        }
        if (!readable && h != h_null) {
            long m[7] = {(long)fresh(), 16, (long)&iov, 1, 0, 0, 0};  // name, namelen, iov, iovlen, control, controllen, flags
            expect("sendmsg name", h, __sys_sendmsg(w.udp, (long)m, 0), false);
        }
        if (h != h_null) {
            long m[7] = {(long)fresh(), 16, (long)&iov, 1, 0, 0, 0};
            expect("recvmsg name", h, __sys_recvmsg(w.udp, (long)m, 0x40 /* MSG_DONTWAIT */), false);
        }
        // an argument vector's and an environment's string
        if (h != h_null && !readable) {
            char* vec[2] = {(char*)fresh(), nullptr};
            char* none[1] = {nullptr};
            expect("execve argument string", h, __sys_execve((long)kExec, (long)vec, (long)none), false);
            fresh();
            expect("execve environment string", h, __sys_execve((long)kExec, (long)none, (long)vec), false);
        }
        if (!rdonly_intact(a)) {
            printf("# %s: the read-only page was written\n", hostile_name(h));
            return false;
        }
    }
    return ok;
}

void sweep_nested(bool nobody) {
    if (nobody) REQUIRE(become_nobody());
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && chdir(dir) == 0);
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    CHECK(in_child("addresses inside records", 3000, [&] { return nested_sweep(shared_addresses); }));
    CHECK(values_unchanged(values_before));
}

}  // namespace

UTEST(sweep_calls, addresses_inside_records_as_root) { sweep_nested(false); }
UTEST(sweep_calls, addresses_inside_records_as_nobody) { sweep_nested(true); }

// A module image the loader accepts, its parameters at each hostile
// address: EFAULT, and no module stays loaded.
UTEST(sweep_calls, module_parameters_at_hostile_addresses_load_nothing) {
    static unsigned char image[32768];
    int fd = open("/test/flip_mod.ko", O_RDONLY);
    if (fd < 0) utest_skip("no test module in the ramdisk");
    long len = read(fd, image, sizeof(image));
    close(fd);
    REQUIRE(len > 52);
    REQUIRE(map_addresses(shared_addresses, ktext, kdata));
    for (int h = h_null; h < h_rdonly; h++) {
        long r = __sys_init_module((long)image, len, (long)hostile_address(shared_addresses, h));
        static char modules[4096];
        bool loaded = utest_read_file("/proc/modules", modules, sizeof(modules)) > 0 && strstr(modules, "flip_mod");
        if (r != -14 || loaded) printf("# parameters at %s: answered %ld, loaded %d\n", hostile_name(h), r, loaded);
        CHECK(r == -14);
        CHECK(!loaded);
        if (loaded) __sys_delete_module((long)"flip_mod", O_NONBLOCK);
    }
    // the image itself loads with parameters it can read
    CHECK(__sys_init_module((long)image, len, (long)"") == 0);
    CHECK(__sys_delete_module((long)"flip_mod", O_NONBLOCK) == 0);
}

// No fault of the kernel's own came of the sweeps, and its values are as
// they were.
UTEST(sweep_calls, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}
