// Numbers at their edges in the other calls with counts, sizes and times:
// select, poll and epoll counts, directory-entry counts, group lists, CPU
// masks, random bytes, key descriptions, System V messages, semaphores and
// segments, socket message and option lengths, sleeps and timers with
// negative, huge and 10^9-nanosecond values.  As root and as 65534.
#include "edges_common.h"

using namespace edges;

namespace {

constexpr long kNsecLimit = 1000000000;

// Records the rows' set-ups fill from the row's two numbers.
bool ts32_from_off(fixture& f, const row& r) { return ts32(f, 0, (long)r.off[0], (long)r.off[1]), true; }
bool ts64_from_off(fixture& f, const row& r) { return ts64(f, 0, r.off[0], r.off[1]), true; }
// An interval of zero and a value of (sec, nsec); and the reverse.
bool its32_value(fixture& f, const row& r) {
    return ts32(f, 0, 0, 0), ts32(f, 8, (long)r.off[0], (long)r.off[1]), true;
}
bool its32_interval(fixture& f, const row& r) {
    return ts32(f, 0, (long)r.off[0], (long)r.off[1]), ts32(f, 8, 1, 0), true;
}
bool its64_value(fixture& f, const row& r) { return ts64(f, 0, 0, 0), ts64(f, 16, r.off[0], r.off[1]), true; }
// A pair of timevals has the same layout: (sec, usec).
constexpr prep_fn itv_value = its32_value;
// One word (an option length, a CPU mask, a message type).
bool word_from_off(fixture& f, const row& r) { return *(long*)f.rec = (long)r.off[0], true; }
bool msg_type_1(fixture&, const row&) { return *(long*)kBufAt = 1, true; }
// A semaphore operation of (op, flags) on semaphore off[0]>>16.
bool sembuf_from_off(fixture& f, const row& r) {
    short* s = (short*)f.rec;
    s[0] = (short)(r.off[0] >> 16);
    s[1] = (short)r.off[0];
    s[2] = (short)r.off[1];
    return true;
}
// A message header of off[0] entries and off[1] bytes of control.
bool msghdr_from_off(fixture& f, const row& r) {
    long* m = (long*)f.rec;
    long hdr[7] = {0, 0, f.value(t_iov), (long)r.off[0], r.off[1] ? (long)kBufAt : 0, (long)r.off[1], 0};
    memcpy(m, hdr, sizeof(hdr));
    memset((void*)kBufAt, 0, 64);
    return true;
}
// A message header of off[0] entries with an address of off[1] bytes.
bool named_msghdr(fixture& f, const row& r) {
    long* m = (long*)f.rec;
    long hdr[7] = {(long)kBufAt, (long)r.off[1], f.value(t_iov), (long)r.off[0], 0, 0, 0};
    memcpy(m, hdr, sizeof(hdr));
    memset((void*)kBufAt, 0, 256);
    return true;
}
// A poll entry for the pipe's read end.
// The operation, and a time-out of 10^9 nanoseconds in the record's second half.
bool sembuf_and_bad_timeout(fixture& f, const row& r) {
    return sembuf_from_off(f, r) && (ts64(f, sizeof(f.rec) / 2, 0, kNsecLimit), true);
}
bool pollfd_pipe(fixture& f, const row&) {
    long* p = (long*)f.rec;
    p[0] = f.value(t_pipe_r);
    p[1] = 0x00010000;  // events POLLIN, revents 0
    return true;
}

// A poll entry for the pipe's read end, the rest of the record unused entries;
// an open-file limit of 64.
bool nofile_64(fixture& f, const row& r) {
    long lim[2] = {64, 64};
    long* p = (long*)f.rec;
    for (int i = 2; i < 128; i += 2) p[i] = -1;
    return call("setrlimit", 7 /* RLIMIT_NOFILE */, (long)lim) == 0 && pollfd_pipe(f, r);
}
// An extended attribute "user.edge" of 4 bytes on the file.
bool user_xattr(fixture& f, const row&) {
    return call("fsetxattr", f.value(t_file), (long)"user.edge", (long)"edge", 4, 0) == 0;
}
// A signal stack record {base, flags, size} of off[0] bytes and flags off[1].
bool altstack_from_off(fixture& f, const row& r) {
    long rec[3] = {(long)kBufAt, (long)r.off[1], (long)r.off[0]};
    memcpy(f.rec, rec, sizeof(rec));
    return true;
}
// A timer of its own (not one the state watches) sends SIGUSR1, handled
// without restart, after 30 ms; the row's record holds (off[0], off[1]).
void on_wake(int) {}
bool wake_soon(fixture& f, const row& r) {
    struct sigaction sa = {};
    sa.sa_handler = on_wake;
    long ev[16] = {0, SIGUSR1, 0 /* SIGEV_SIGNAL */};
    int id = -1;
    long it[4] = {0, 0, 0, 30000000};
    if (r.off[0] > kIntMax || r.off[1] >= kNsecLimit) ts64(f, 0, r.off[0], r.off[1]);
    else ts32(f, 0, (long)r.off[0], (long)r.off[1]);
    return sigaction(SIGUSR1, &sa, nullptr) == 0 && call("timer_create", 1, (long)ev, (long)&id) == 0 &&
           call("timer_settime", id, 0, (long)it, 0) == 0;
}
// The same, with the epoll instance's pipe drained so that it waits.
bool wake_soon_unready(fixture& f, const row& r) {
    char b[kPipeBytes];
    return call("read", f.value(t_pipe_r), (long)b, kPipeBytes) == kPipeBytes && wake_soon(f, r);
}
bool rest_near_int_max(const fixture& f, const row&, long, const state&, const state&) {
    long rest = *(const long*)(f.rec + sizeof(f.rec) / 2);
    if (rest >= kIntMax - 2) return true;
    printf("# %ld seconds left\n", rest);
    return false;
}
bool tfd_armed(const fixture&, const row&, long, const state&, const state& a) { return a.tfd[2] || a.tfd[3]; }
bool timer_armed(const fixture&, const row&, long, const state&, const state& a) { return a.timer[2] || a.timer[3]; }
bool itimer_armed(const fixture&, const row&, long, const state&, const state& a) { return a.itimer[2] || a.itimer[3]; }
bool option_length_4(const fixture& f, const row&, long, const state&, const state&) {
    return *(const long*)f.rec == 4;
}
// The records stored fill exactly the bytes the call reported.
bool records_add_up(const fixture&, const row&, long result, const state&, const state&) {
    long at = 0;
    while (at < result) at += *(const unsigned short*)(kBufAt + at + 16);
    if (at == result) return true;
    printf("# the records add up to %ld, not %ld\n", at, result);
    return false;
}
bool segment_removed(const fixture&, const row&, long id, const state&, const state&) {
    return call("shmctl", id, 0 /* IPC_RMID */, 0) == 0;
}

const row rows[] = {
    // select, poll, epoll.
    {"select count -1", "_newselect", {-1, 0, 0, 0, t_rec}, -22, e_same, ts32_from_off},
    {"select count INT_MIN", "_newselect", {kIntMin, 0, 0, 0, t_rec}, -22, e_same, ts32_from_off},
    {"select count 0", "_newselect", {0, 0, 0, 0, t_rec}, 0, e_same, ts32_from_off},
    {"select count INT_MAX", "_newselect", {kIntMax, 0, 0, 0, t_rec}, 0, e_same, ts32_from_off},
    {"select -1 microseconds", "_newselect", {0, 0, 0, 0, t_rec}, -22, e_same, ts32_from_off, nullptr, {0, -1}},
    {"select -1 seconds", "_newselect", {0, 0, 0, 0, t_rec}, -22, e_same, ts32_from_off, nullptr, {-1, 0}},
    {"pselect6 10^9 nanoseconds", "pselect6", {0, 0, 0, 0, t_rec, 0}, -22, e_same, ts32_from_off, nullptr,
     {0, kNsecLimit}},
    {"pselect6_time64 -2^63 seconds", "pselect6_time64", {0, 0, 0, 0, t_rec, 0}, -22, e_same, ts64_from_off, nullptr,
     {kLLMin, 0}},
    {"poll count 0", "poll", {t_rec, 0, 0}, 0, e_same, pollfd_pipe},
    {"poll count 1", "poll", {t_rec, 1, 0}, 1, e_same, pollfd_pipe},
    {"poll count -1", "poll", {t_rec, -1, 0}, -22, e_same, pollfd_pipe},
    {"poll count INT_MAX", "poll", {t_rec, kIntMax, 0}, -22, e_same, pollfd_pipe},
    {"poll count 2^31", "poll", {t_rec, kIntMin, 0}, -22, e_same, pollfd_pipe},
    {"poll count at the open-file limit", "poll", {t_rec, 64, 0}, 1, e_same, nofile_64},
    {"poll count past the open-file limit", "poll", {t_rec, 65, 0}, -22, e_same, nofile_64},
    {"ppoll 10^9 nanoseconds", "ppoll", {0, 0, t_rec, 0, 8}, -22, e_same, ts32_from_off, nullptr, {0, kNsecLimit}},
    {"ppoll -1 nanoseconds", "ppoll", {0, 0, t_rec, 0, 8}, -22, e_same, ts32_from_off, nullptr, {0, -1}},
    {"ppoll_time64 2^63-1 seconds, count -1", "ppoll_time64", {0, -1, t_rec, 0, 8}, -22, e_same, ts64_from_off,
     nullptr, {kLLMax, 0}},
    {"epoll_wait 0 events", "epoll_wait", {t_epoll, t_buf, 0, 0}, -22},
    {"epoll_wait -1 events", "epoll_wait", {t_epoll, t_buf, -1, 0}, -22},
    {"epoll_wait INT_MAX events", "epoll_wait", {t_epoll, t_buf, kIntMax, 0}, -22},
    {"epoll_wait 1 event", "epoll_wait", {t_epoll, t_buf, 1, 0}, 1},
    {"epoll_wait 4095 events", "epoll_wait", {t_epoll, t_buf, 4095, 0}, 1},
    {"epoll_pwait2 10^9 nanoseconds", "epoll_pwait2", {t_epoll, t_buf, 1, t_rec, 0, 8}, -22, e_same, ts64_from_off,
     nullptr, {0, kNsecLimit}},
    // Directory entries.
    {"getdents64 count 0", "getdents64", {t_dir, t_buf, 0}, -22},
    {"getdents64 count 1", "getdents64", {t_dir, t_buf, 1}, -22},
    {"getdents64 count INT_MAX", "getdents64", {t_dir, t_buf, kIntMax}, e_positive, e_same, nullptr, records_add_up},
    {"getdents64 count -1", "getdents64", {t_dir, t_buf, -1}, e_positive, e_same, nullptr, records_add_up},
    {"getdents64 count 2^31", "getdents64", {t_dir, t_buf, kIntMin}, e_positive, e_same, nullptr, records_add_up},
    {"getdents64 count 23", "getdents64", {t_dir, t_buf, 23}, -22},
    {"getdents64 count 24", "getdents64", {t_dir, t_buf, 24}, 24, e_same, nullptr, records_add_up},
    // Group lists.
    {"getgroups size -1", "getgroups", {-1, t_buf}, -22},
    {"getgroups size INT_MIN", "getgroups", {kIntMin, t_buf}, -22},
    {"getgroups size 0", "getgroups", {0, 0}, 0},
    {"getgroups size INT_MAX", "getgroups", {kIntMax, t_buf}, 0},
    {"setgroups size -1", "setgroups", {-1, t_buf}, -22, -1},
    {"setgroups size 65537", "setgroups", {65537, t_buf}, -22, -1},
    {"setgroups size 65536 past the buffer", "setgroups", {65536, t_buf}, -14, -1},
    {"setgroups size 0", "setgroups", {0, 0}, 0, -1},
    // CPU masks: a word per 32 CPUs, bytes in memory order.
    {"sched_setaffinity size 0", "sched_setaffinity", {0, 0, t_rec}, -22, e_same, word_from_off, nullptr, {1}},
    {"sched_setaffinity size 1", "sched_setaffinity", {0, 1, t_rec}, -22, e_same, word_from_off, nullptr, {1}},
    {"sched_setaffinity size 4", "sched_setaffinity", {0, 4, t_rec}, 0, e_same, word_from_off, nullptr, {1}},
    {"sched_setaffinity size -1", "sched_setaffinity", {0, -1, t_rec}, 0, e_same, word_from_off, nullptr, {1}},
    {"sched_setaffinity no CPU", "sched_setaffinity", {0, 4, t_rec}, -22, e_same, word_from_off, nullptr, {0}},
    {"sched_getaffinity size 0", "sched_getaffinity", {0, 0, t_buf}, -22},
    {"sched_getaffinity size 3", "sched_getaffinity", {0, 3, t_buf}, -22},
    {"sched_getaffinity size 4", "sched_getaffinity", {0, 4, t_buf}, 4},
    {"sched_getaffinity size -1", "sched_getaffinity", {0, -1, t_buf}, -22},
    {"sched_getaffinity size 2^31", "sched_getaffinity", {0, kIntMin, t_buf}, 4},
    // Random bytes.
    {"getrandom count 0", "getrandom", {t_buf, 0, 4}, 0},
    {"getrandom count INT_MAX", "getrandom", {t_buf, kIntMax, 4}, kBufSize},
    {"getrandom count -1", "getrandom", {t_buf, -1, 4}, kBufSize},
    {"getrandom flags -1", "getrandom", {t_buf, 1, -1}, -22},
    {"getrandom insecure and random", "getrandom", {t_buf, 1, 6}, -22},
    // Key descriptions.
    {"keyctl describe size 0", "keyctl", {6, -4, t_buf, 0}, e_positive},
    {"keyctl describe size 1", "keyctl", {6, -4, t_buf, 1}, e_positive},
    {"keyctl describe size -1", "keyctl", {6, -4, t_buf, -1}, e_positive},
    {"keyctl describe size INT_MAX", "keyctl", {6, -4, t_buf, kIntMax}, e_positive},
    // System V messages, semaphores, segments.
    {"msgsnd size 0", "msgsnd", {t_msgq, t_buf, 0, 04000}, 0, e_same, msg_type_1},
    {"msgsnd size -1", "msgsnd", {t_msgq, t_buf, -1, 04000}, -22, e_same, msg_type_1},
    {"msgsnd size INT_MAX", "msgsnd", {t_msgq, t_buf, kIntMax, 04000}, -22, e_same, msg_type_1},
    {"msgsnd size 8193", "msgsnd", {t_msgq, t_buf, 8193, 04000}, -22, e_same, msg_type_1},
    {"msgsnd size 8192", "msgsnd", {t_msgq, t_buf, 8192, 04000}, 0, e_same, msg_type_1},
    {"msgsnd type 0", "msgsnd", {t_msgq, t_buf, 1, 04000}, -22, e_same, [](fixture&, const row&) {
         return *(long*)kBufAt = 0, true;
     }},
    {"msgrcv size 0", "msgrcv", {t_msgq, t_buf, 0, 0, 04000}, -7},
    {"msgrcv size 0, truncating", "msgrcv", {t_msgq, t_buf, 0, 0, 014000}, 0},
    {"msgrcv size -1", "msgrcv", {t_msgq, t_buf, -1, 0, 04000}, -22},
    {"msgrcv size INT_MAX", "msgrcv", {t_msgq, t_buf, kIntMax, 0, 04000}, 16},
    {"msgrcv type INT_MIN", "msgrcv", {t_msgq, t_buf, 16, kIntMin, 04000}, 16},
    {"msgrcv type INT_MAX", "msgrcv", {t_msgq, t_buf, 16, kIntMax, 04000}, -42},
    {"semop 0 operations", "semtimedop_time64", {t_sem, t_rec, 0, 0}, -22, e_same, sembuf_from_off, nullptr, {1}},
    {"semop -1 operations", "semtimedop_time64", {t_sem, t_rec, -1, 0}, -7, e_same, sembuf_from_off, nullptr, {1}},
    {"semop 501 operations", "semtimedop_time64", {t_sem, t_rec, 501, 0}, -7, e_same, sembuf_from_off, nullptr, {1}},
    {"semop one operation", "semtimedop_time64", {t_sem, t_rec, 1, 0}, 0, e_same, sembuf_from_off, nullptr, {1}},
    {"semop semaphore 1 of 1", "semtimedop_time64", {t_sem, t_rec, 1, 0}, -27, e_same, sembuf_from_off, nullptr,
     {0x10001}},
    {"semop -1 without waiting", "semtimedop_time64", {t_sem, t_rec, 1, 0}, -11, e_same, sembuf_from_off, nullptr,
     {0xffff, 04000}},
    {"semop 10^9 nanoseconds", "semtimedop_time64", {t_sem, t_rec, 1, t_rec_half}, -22, e_same,
     sembuf_and_bad_timeout, nullptr,
     {0xffff, 0}},
    {"shmget size 0", "shmget", {0, 0, 01600}, -22},
    {"shmget size -1", "shmget", {0, -1, 01600}, -22},
    {"shmget size 1", "shmget", {0, 1, 01600}, e_nonneg, e_same, nullptr, segment_removed},
    // Beyond what memory can commit, unless nothing is reserved.
    {"shmget size INT_MAX", "shmget", {0, kIntMax, 01600}, -12},
    {"shmget size shmmax, no reserve", "shmget", {0, (long)4278190079ul, 011600}, e_nonneg, e_same, nullptr,
     segment_removed},
    {"shmget size past shmmax", "shmget", {0, (long)4278190080ul, 011600}, -22},
    // Socket messages and options.
    {"sendmsg 0 entries", "sendmsg", {t_sock, t_rec, 0}, 0, e_same, msghdr_from_off, nullptr, {0, 0}},
    {"sendmsg 1024 entries", "sendmsg", {t_sock, t_rec, 0}, 16384, e_same, msghdr_from_off, nullptr, {1024, 0}},
    {"sendmsg 1025 entries", "sendmsg", {t_sock, t_rec, 0}, -90, e_same, msghdr_from_off, nullptr, {1025, 0}},
    {"sendmsg -1 entries", "sendmsg", {t_sock, t_rec, 0}, -90, e_same, msghdr_from_off, nullptr, {-1, 0}},
    {"sendmsg control INT_MAX", "sendmsg", {t_sock, t_rec, 0}, -105, e_same, msghdr_from_off, nullptr, {1, kIntMax}},
    {"sendmsg control 2^31", "sendmsg", {t_sock, t_rec, 0}, -105, e_same, msghdr_from_off, nullptr,
     {1, 0x80000000ll}},
    {"sendmsg address length -1", "sendmsg", {t_sock, t_rec, 0}, -22, e_same, named_msghdr, nullptr, {1, -1}},
    {"sendmsg address length 2^31", "sendmsg", {t_sock, t_rec, 0}, -22, e_same, named_msghdr, nullptr,
     {1, 0x80000000ll}},
    // A longer address is cut to 128 bytes; the connected stream then refuses any address.
    {"sendmsg address length 129", "sendmsg", {t_sock, t_rec, 0}, -106, e_same, named_msghdr, nullptr, {1, 129}},
    {"sendmsg control 4095 of zeros", "sendmsg", {t_sock, t_rec, 0}, -22, e_same, msghdr_from_off, nullptr,
     {1, 4095}},
    {"recvmsg 1025 entries", "recvmsg", {t_sock, t_rec, 0x40}, -90, e_same, msghdr_from_off, nullptr, {1025, 0}},
    {"recvmsg -1 entries", "recvmsg", {t_sock, t_rec, 0x40}, -90, e_same, msghdr_from_off, nullptr, {-1, 0}},
    {"recvmsg 1 entry, control INT_MAX", "recvmsg", {t_sock, t_rec, 0x40}, kPipeBytes, e_same, msghdr_from_off,
     nullptr, {1, kIntMax}},
    {"setsockopt length -1", "setsockopt", {t_sock, 1, 8, t_buf, -1}, -22},
    {"setsockopt length 2^31", "setsockopt", {t_sock, 1, 8, t_buf, kIntMin}, -22},
    {"setsockopt length 3", "setsockopt", {t_sock, 1, 8, t_buf, 3}, -22},
    {"setsockopt length INT_MAX", "setsockopt", {t_sock, 1, 8, t_buf, kIntMax}, 0},
    {"getsockopt length -1", "getsockopt", {t_sock, 1, 8, t_buf, t_rec}, -22, e_same, word_from_off, nullptr, {-1}},
    {"getsockopt length 2^31", "getsockopt", {t_sock, 1, 8, t_buf, t_rec}, -22, e_same, word_from_off, nullptr,
     {0x80000000ll}},
    {"getsockopt length INT_MAX", "getsockopt", {t_sock, 1, 8, t_buf, t_rec}, 0, e_same, word_from_off,
     option_length_4, {kIntMax}},
    // Sizes of what the kernel writes back.
    {"getcwd size 0", "getcwd", {t_buf, 0}, -34},
    {"getcwd size 1", "getcwd", {t_buf, 1}, -34},
    {"getcwd size -1", "getcwd", {t_buf, -1}, 2},
    {"getcwd size INT_MAX", "getcwd", {t_buf, kIntMax}, 2},
    {"readlink size 0", "readlink", {(long)"/proc/self/exe", t_buf, 0}, -22},
    {"readlink size -1", "readlink", {(long)"/proc/self/exe", t_buf, -1}, -22},
    {"readlink size 1", "readlink", {(long)"/proc/self/exe", t_buf, 1}, 1},
    {"readlink size INT_MAX", "readlink", {(long)"/proc/self/exe", t_buf, kIntMax}, e_positive},
    {"fgetxattr size 0", "fgetxattr", {t_file, (long)"user.edge", t_buf, 0}, 4, e_same, user_xattr},
    {"fgetxattr size 3", "fgetxattr", {t_file, (long)"user.edge", t_buf, 3}, -34, e_same, user_xattr},
    {"fgetxattr size -1", "fgetxattr", {t_file, (long)"user.edge", t_buf, -1}, 4, e_same, user_xattr},
    {"flistxattr size 1", "flistxattr", {t_file, t_buf, 1}, -34, e_same, user_xattr},
    {"flistxattr size INT_MAX", "flistxattr", {t_file, t_buf, kIntMax}, 10, e_same, user_xattr},
    {"fsetxattr size 65537", "fsetxattr", {t_file, (long)"user.edge", t_buf, 65537, 0}, -7},
    {"fsetxattr size -1", "fsetxattr", {t_file, (long)"user.edge", t_buf, -1, 0}, -7},
    {"fsetxattr flags -1", "fsetxattr", {t_file, (long)"user.edge", t_buf, 1, -1}, -22},
    {"sigaltstack size 0", "sigaltstack", {t_rec, 0}, -12, e_same, altstack_from_off, nullptr, {0, 0}},
    {"sigaltstack size 2047", "sigaltstack", {t_rec, 0}, -12, e_same, altstack_from_off, nullptr, {2047, 0}},
    {"sigaltstack size -1", "sigaltstack", {t_rec, 0}, 0, e_same, altstack_from_off, nullptr, {-1, 0}},
    {"sigaltstack disabled, size -1", "sigaltstack", {t_rec, 0}, 0, e_same, altstack_from_off, nullptr, {-1, 2}},
    {"sigaltstack flags -1", "sigaltstack", {t_rec, 0}, -22, e_same, altstack_from_off, nullptr, {4096, -1}},
    {"pipe size 0", "fcntl", {t_pipe_w, 1031, 0}, 4096},
    {"pipe size 4097", "fcntl", {t_pipe_w, 1031, 4097}, 8192},
    {"pipe size -1", "fcntl", {t_pipe_w, 1031, -1}, -22},
    {"pipe size INT_MAX", "fcntl", {t_pipe_w, 1031, kIntMax}, -22, -1},
    {"io_setup 0 events", "io_setup", {0, t_rec}, -22},
    {"io_setup -1 events", "io_setup", {-1, t_rec}, -22},
    {"io_setup INT_MAX events", "io_setup", {kIntMax, t_rec}, -22},
    {"io_setup past the system's limit", "io_setup", {0x400000, t_rec}, -11},
    {"sched_getattr size 47", "sched_getattr", {0, t_buf, 47, 0}, -22},
    {"sched_getattr size INT_MAX", "sched_getattr", {0, t_buf, kIntMax, 0}, -22},
    {"sched_getattr size 4096", "sched_getattr", {0, t_buf, 4096, 0}, 0},
    {"sched_getattr size 4097", "sched_getattr", {0, t_buf, 4097, 0}, -22},
    {"sched_getattr flags 1", "sched_getattr", {0, t_buf, 48, 1}, -22},
    {"timerfd_create flags -1", "timerfd_create", {1, -1}, -22},
    {"timerfd_create clock -1", "timerfd_create", {-1, 0}, -22},
    {"memfd_create flags -1", "memfd_create", {(long)"edge", -1}, -22},
    {"eventfd2 flags -1", "eventfd2", {0, -1}, -22},
    // Flag words with every bit set.
    {"pipe2 flags -1", "pipe2", {t_rec, -1}, -22},
    {"dup3 flags -1", "dup3", {t_pipe_r, 40, -1}, -22},
    {"inotify_init1 flags -1", "inotify_init1", {-1}, -22},
    {"epoll_create1 flags -1", "epoll_create1", {-1}, -22},
    {"signalfd4 flags -1", "signalfd4", {-1, t_rec, 8, -1}, -22},
    {"accept4 flags -1", "accept4", {t_sock, 0, 0, -1}, -22},
    {"renameat2 flags -1", "renameat2", {-100, t_path, -100, t_path, -1}, -22},
    {"faccessat2 flags -1", "faccessat2", {-100, t_path, 0, -1}, -22},
    {"statx flags -1", "statx", {-100, t_path, -1, 0x7ff, t_buf}, -22},
    {"close_range flags -1", "close_range", {100, 200, -1}, -22},
    {"membarrier command -1", "membarrier", {-1, 0, 0}, -22},
    {"waitid options -1", "waitid", {0, 0, t_buf, -1, 0}, -22},
    {"wait4 options -1", "wait4", {-1, 0, -1, 0}, -22},
    {"pidfd_open flags -1", "pidfd_open", {t_pid, -1}, -22},
    {"utimensat flags -1", "utimensat", {-100, t_path, 0, -1}, -22},
    {"linkat flags -1", "linkat", {-100, t_path, -100, (long)"/tmp/edges-link", -1}, -22},
    {"unlinkat flags -1", "unlinkat", {-100, t_path, -1}, -22},
    {"fchmodat2 flags -1", "fchmodat2", {-100, t_path, 0600, -1}, -22},
    {"openat2 flags -1", "openat2", {-100, t_path, t_rec, 24}, -22, e_same, word_from_off, nullptr, {-1}},
    {"unshare flags -1", "unshare", {-1}, -22},
    {"mlockall flags 0", "mlockall", {0}, -22},
    {"mlockall flags -1", "mlockall", {-1}, -22},
    {"eventfd2 count -1", "eventfd2", {-1, 0}, e_nonneg},
    // Setting the clock: a refused setting leaves the time as it was; a
    // time out of range is refused before the caller's right to set it.
    {"clock_settime -1 seconds", "clock_settime", {0, t_rec}, -22, e_same, ts32_from_off, nullptr, {-1, 0}},
    {"clock_settime 10^9 nanoseconds", "clock_settime", {0, t_rec}, -22, e_same, ts32_from_off, nullptr,
     {0, kNsecLimit}},
    {"clock_settime64 -2^63 seconds", "clock_settime64", {0, t_rec}, -22, e_same, ts64_from_off, nullptr,
     {kLLMin, 0}},
    {"clock_settime64 2^63-1 seconds", "clock_settime64", {0, t_rec}, -22, e_same, ts64_from_off, nullptr,
     {kLLMax, 0}},
    {"clock_settime of the monotonic clock", "clock_settime", {1, t_rec}, -22, e_same, ts32_from_off, nullptr,
     {1, 0}},
    {"settimeofday 10^6 microseconds", "settimeofday", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr,
     {0, 1000000}},
    {"settimeofday -1 seconds", "settimeofday", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {-1, 0}},
    // Sleeps.
    {"nanosleep -1 seconds", "nanosleep", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {-1, 0}},
    {"nanosleep 10^9 nanoseconds", "nanosleep", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {0, kNsecLimit}},
    {"nanosleep -1 nanoseconds", "nanosleep", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {0, -1}},
    {"nanosleep INT_MIN seconds", "nanosleep", {t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {kIntMin, 0}},
    {"nanosleep 0", "nanosleep", {t_rec, 0}, 0, e_same, ts32_from_off, nullptr, {0, 0}},
    {"nanosleep 1 nanosecond", "nanosleep", {t_rec, 0}, 0, e_same, ts32_from_off, nullptr, {0, 1}},
    {"clock_nanosleep 10^9 nanoseconds", "clock_nanosleep", {1, 0, t_rec, 0}, -22, e_same, ts32_from_off, nullptr,
     {0, kNsecLimit}},
    {"clock_nanosleep clock -1", "clock_nanosleep", {-1, 0, t_rec, 0}, -22, e_same, ts32_from_off, nullptr, {0, 0}},
    {"clock_nanosleep clock INT_MAX", "clock_nanosleep", {kIntMax, 0, t_rec, 0}, -22, e_same, ts32_from_off, nullptr,
     {0, 0}},
    {"clock_nanosleep absolute 0", "clock_nanosleep", {1, 1, t_rec, 0}, 0, e_same, ts32_from_off, nullptr, {0, 0}},
    {"clock_nanosleep absolute INT_MIN seconds", "clock_nanosleep", {1, 1, t_rec, 0}, -22, e_same, ts32_from_off,
     nullptr, {kIntMin, 0}},
    {"clock_nanosleep_time64 -2^63 seconds", "clock_nanosleep_time64", {1, 0, t_rec, 0}, -22, e_same, ts64_from_off,
     nullptr, {kLLMin, 0}},
    {"clock_nanosleep_time64 10^9 nanoseconds", "clock_nanosleep_time64", {1, 1, t_rec, 0}, -22, e_same,
     ts64_from_off, nullptr, {0, kNsecLimit}},
    {"clock_nanosleep_time64 absolute 1 nanosecond", "clock_nanosleep_time64", {1, 1, t_rec, 0}, 0, e_same,
     ts64_from_off, nullptr, {0, 1}},
    // Huge waits, ended by a signal after 30 ms: the rest is reported.
    {"nanosleep INT_MAX seconds", "nanosleep", {t_rec, t_rec_half}, -4, e_same, wake_soon, rest_near_int_max,
     {kIntMax, 0}},
    {"clock_nanosleep INT_MAX seconds", "clock_nanosleep", {1, 0, t_rec, t_rec_half}, -4, e_same, wake_soon,
     rest_near_int_max, {kIntMax, 0}},
    {"clock_nanosleep_time64 2^63-1 seconds", "clock_nanosleep_time64", {1, 0, t_rec, 0}, -4, e_same, wake_soon,
     nullptr, {kLLMax, 999999999}},
    {"select INT_MAX seconds", "_newselect", {0, 0, 0, 0, t_rec}, -4, e_same, wake_soon, nullptr, {kIntMax, 999999}},
    {"poll without limit", "poll", {0, 0, kIntMin}, -4, e_same, wake_soon},
    {"epoll_wait without limit", "epoll_wait", {t_epoll, t_buf, 1, -1}, -4, e_same, wake_soon_unready},
    // Timers: a refused setting leaves the timer disarmed.
    {"timerfd_settime flags -1", "timerfd_settime", {t_tfd, -1, t_rec, 0}, -22, e_same, its32_value, nullptr, {1, 0}},
    {"timerfd_settime cancel without absolute", "timerfd_settime", {t_tfd, 2, t_rec, 0}, 0, e_same, its32_value,
     tfd_armed, {1, 0}},
    {"timerfd_settime flags 4", "timerfd_settime", {t_tfd, 4, t_rec, 0}, -22, e_same, its32_value, nullptr, {1, 0}},
    {"timerfd_settime 10^9 nanoseconds", "timerfd_settime", {t_tfd, 0, t_rec, 0}, -22, e_same, its32_value, nullptr,
     {0, kNsecLimit}},
    {"timerfd_settime -1 seconds", "timerfd_settime", {t_tfd, 0, t_rec, 0}, -22, e_same, its32_value, nullptr, {-1, 0}},
    {"timerfd_settime interval 10^9 nanoseconds", "timerfd_settime", {t_tfd, 0, t_rec, 0}, -22, e_same,
     its32_interval, nullptr, {0, kNsecLimit}},
    {"timerfd_settime INT_MAX seconds", "timerfd_settime", {t_tfd, 0, t_rec, 0}, 0, e_same, its32_value, tfd_armed,
     {kIntMax, 0}},
    {"timerfd_settime64 2^63-1 seconds", "timerfd_settime64", {t_tfd, 0, t_rec, 0}, 0, e_same, its64_value,
     tfd_armed, {kLLMax, 0}},
    {"timerfd_settime64 -2^63 seconds", "timerfd_settime64", {t_tfd, 0, t_rec, 0}, -22, e_same, its64_value, nullptr,
     {kLLMin, 0}},
    {"timer_settime 10^9 nanoseconds", "timer_settime", {t_timer, 0, t_rec, 0}, -22, e_same, its32_value, nullptr,
     {0, kNsecLimit}},
    {"timer_settime -1 nanoseconds", "timer_settime", {t_timer, 0, t_rec, 0}, -22, e_same, its32_value, nullptr,
     {0, -1}},
    {"timer_settime interval -1 seconds", "timer_settime", {t_timer, 0, t_rec, 0}, -22, e_same, its32_interval,
     nullptr, {-1, 0}},
    {"timer_settime INT_MAX seconds", "timer_settime", {t_timer, 0, t_rec, 0}, 0, e_same, its32_value, timer_armed,
     {kIntMax, 0}},
    {"timer_settime64 2^63-1 seconds", "timer_settime64", {t_timer, 0, t_rec, 0}, 0, e_same, its64_value,
     timer_armed, {kLLMax, 0}},
    {"timer_settime64 10^9 nanoseconds", "timer_settime64", {t_timer, 1, t_rec, 0}, -22, e_same, its64_value, nullptr,
     {0, kNsecLimit}},
    {"setitimer which -1", "setitimer", {-1, t_rec, 0}, -22, e_same, itv_value, nullptr, {1, 0}},
    {"setitimer which 3", "setitimer", {3, t_rec, 0}, -22, e_same, itv_value, nullptr, {1, 0}},
    {"setitimer 10^6 microseconds", "setitimer", {0, t_rec, 0}, -22, e_same, itv_value, nullptr, {0, 1000000}},
    {"setitimer -1 seconds", "setitimer", {0, t_rec, 0}, -22, e_same, itv_value, nullptr, {-1, 0}},
    {"setitimer -1 microseconds", "setitimer", {0, t_rec, 0}, -22, e_same, itv_value, nullptr, {0, -1}},
    {"setitimer INT_MAX seconds", "setitimer", {0, t_rec, 0}, 0, e_same, itv_value, itimer_armed, {kIntMax, 0}},
};
constexpr int kRows = (int)(sizeof(rows) / sizeof(rows[0]));

}  // namespace

UTEST(edges_misc, rows_as_root) { CHECK(run_rows(rows, kRows, false)); }
UTEST(edges_misc, rows_as_nobody) { CHECK(run_rows(rows, kRows, true)); }
UTEST(edges_misc, kernel_stayed_quiet) { CHECK(sweep::log_quiet()); }
