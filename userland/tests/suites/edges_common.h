// What the sweeps of numbers at their edges share: a row is one system call
// with its arguments and the exact result it must give as root and as
// 65534.  Each row runs in a child of its own with a fresh set-up (a file,
// pipes, a socket pair, an epoll instance, timers, a message queue and a
// semaphore set); arguments may name those objects by token.  A refused
// call must leave the file, the mappings, the break, the timers and the
// time as they were; a row's own check judges what a call that succeeded
// did (or, where the call's rules move something on a refusal, that).
#pragma once

#include <sys/stat.h>

#include "sweep_common.h"

namespace edges {

using sweep::raw_call;

// Edges of the types.  long is 32 bits here: 2^31 is INT_MIN, 2^32-1 is -1.
constexpr long kIntMax = 0x7fffffff;
constexpr long kIntMin = (long)0x80000000ul;
constexpr long long kLLMax = 0x7fffffffffffffffll;
constexpr long long kLLMin = (long long)0x8000000000000000ull;
constexpr long kTop = (long)0xafc00000ul;  // the end of user space
constexpr long kPage = 4096;

// A 64-bit argument takes an aligned register pair, high word first.
constexpr long hi(long long v) { return (long)((unsigned long long)v >> 32); }
constexpr long lo(long long v) { return (long)(unsigned long long)v; }
#define EDGE64(v) edges::hi(v), edges::lo(v)

// Argument tokens: replaced by an object of the row's set-up.
enum : long {
    t_first = 0x7e5e0001,
    t_file = t_first,  // a regular file of kFileSize bytes, read-write, offset 0
    t_rdonly,          // the same file read-only
    t_path,            // its path
    t_dir,             // a directory descriptor (the file's)
    t_pipe_r,          // a pipe's read end with kPipeBytes in it
    t_pipe_w,          // another, empty pipe's write end
    t_sock,            // one end of a connected stream socket pair, kPipeBytes queued to it
    t_epoll,           // an epoll instance watching t_pipe_r (ready)
    t_tfd,             // a timer descriptor (monotonic), disarmed
    t_timer,           // a timer of the caller's (monotonic), disarmed
    t_msgq,            // a message queue with one message of 16 bytes, type 1
    t_sem,             // a set of one semaphore, value 0
    t_buf,             // kBufSize bytes, followed by an unmapped page
    t_iov,             // kIovs entries of {t_buf, 16}
    t_iov_second,      // the same from its second entry
    t_off0,            // two 64-bit offsets the row sets (loff_t pointers)
    t_off1,
    t_rec,             // a record the row's set-up fills
    t_rec_half,        // its second half
    t_pid,             // the caller's process id
    t_chosen,          // a value the row's set-up chose
    t_last,
};
constexpr long kFileSize = 8192;
constexpr long kPipeBytes = 16;
constexpr unsigned long kBufAt = 0x20000000;  // above the program; sums of 2^31 from it stay below the top
constexpr long kBufSize = 16 * kPage;
constexpr int kIovs = 1026;

// Expected-result tokens.
constexpr long e_same = 0x7e5f0001;  // as 65534: the root's result
constexpr long e_addr = 0x7e5f0002;  // a page-aligned address (a search's choice)
constexpr long e_positive = 0x7e5f0003;
constexpr long e_brk = 0x7e5f0004;  // the break as it was
constexpr long e_nonneg = 0x7e5f0005;
constexpr long e_chosen = 0x7e5f0006;  // the value the row's set-up chose

struct iov {
    unsigned long base, len;
};

struct fixture {
    long obj[t_last - t_first];
    char path[64];
    iov iovs[kIovs];
    long long off[2];
    alignas(8) unsigned char rec[512];
    long value(long a) const { return a >= t_first && a < t_last ? obj[a - t_first] : a; }
    long& chosen() { return obj[t_chosen - t_first]; }
};

// What a refused call must leave as it was.
struct state {
    long long size, blocks, offset;
    long brk;
    long itimer[4];
    long tfd[4], timer[4];
    long long realtime;  // seconds
    char maps[4096];
};

struct row;
using prep_fn = bool (*)(fixture&, const row&);
using check_fn = bool (*)(const fixture&, const row&, long result, const state& before, const state& after);

struct row {
    const char* what;
    const char* call;
    long a[6];
    long expect;
    long expect_nobody = e_same;
    prep_fn prep = nullptr;
    check_fn check = nullptr;
    long long off[2] = {};
    // The call's own rules move something even when it refuses (a seek
    // whose result does not fit its type): only check judges the refusal.
    bool changes_when_refused = false;
};

// The set-up's records.
inline long ts32(fixture& f, int at, long sec, long nsec) {
    long* p = (long*)(f.rec + at);
    p[0] = sec;
    p[1] = nsec;
    return (long)p;
}
inline long ts64(fixture& f, int at, long long sec, long long nsec) {
    long long* p = (long long*)(f.rec + at);
    p[0] = sec;
    p[1] = nsec;
    return (long)p;
}

struct call_name {
    int number;
    const char* name;
};
#define SYSCALL(n, name, handler) {n, #name},
#define SYSCALL_NONE(n, name) {n, #name},
inline constexpr call_name call_names[] = {
#include <asm/syscall_list.h>
};
#undef SYSCALL
#undef SYSCALL_NONE

inline int call_number(const char* name) {
    for (const call_name& c : call_names)
        if (!strcmp(c.name, name)) return c.number;
    return -1;
}
inline long call(const char* name, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
    return raw_call(call_number(name), a0, a1, a2, a3, a4, a5);
}

inline bool is_error(long r) { return (unsigned long)r >= (unsigned long)-4095; }

inline bool set_up_failed(const char* step, long got) {
    printf("# set-up: %s gave %ld\n", step, got);
    return false;
}
#define EDGES_NEED(step, cond)                      \
    do {                                            \
        long got_ = (cond);                         \
        if (got_) return set_up_failed(step, got_); \
    } while (0)

inline bool set_up(fixture& f, const row& r) {
    auto obj = [&](long t) -> long& { return f.obj[t - t_first]; };
    obj(t_buf) = call("mmap2", kBufAt, kBufSize, 3, 0x100022 /* FIXED_NOREPLACE|PRIVATE|ANON */, -1, 0);
    EDGES_NEED("the buffer", obj(t_buf) != (long)kBufAt ? obj(t_buf) : 0);
    memset((void*)kBufAt, 'b', kBufSize);
    snprintf(f.path, sizeof(f.path), "/tmp/edges.%d", getpid());
    obj(t_path) = (long)f.path;
    obj(t_file) = call("open", (long)f.path, 0x10242 /* RDWR|CREAT|TRUNC|LARGEFILE */, 0600);
    EDGES_NEED("the file", obj(t_file) < 0 ? obj(t_file) : 0);
    EDGES_NEED("its bytes", call("write", obj(t_file), kBufAt, kFileSize) - kFileSize);
    EDGES_NEED("its offset", call("lseek", obj(t_file), 0, 0));
    obj(t_rdonly) = call("open", (long)f.path, 0x10000, 0);
    obj(t_dir) = call("open", (long)"/tmp", 0x4000 /* DIRECTORY */, 0);
    EDGES_NEED("the read-only file", obj(t_rdonly) < 0 ? obj(t_rdonly) : 0);
    EDGES_NEED("the directory", obj(t_dir) < 0 ? obj(t_dir) : 0);
    int p[2], q[2], s[2];
    EDGES_NEED("the pipes", call("pipe", (long)p) | call("pipe", (long)q));
    EDGES_NEED("the sockets", call("socketpair", 1, 1, 0, (long)s));
    EDGES_NEED("the pipe's bytes", call("write", p[1], kBufAt, kPipeBytes) - kPipeBytes);
    EDGES_NEED("the socket's bytes", call("write", s[1], kBufAt, kPipeBytes) - kPipeBytes);
    obj(t_pipe_r) = p[0];
    obj(t_pipe_w) = q[1];
    obj(t_sock) = s[0];
    obj(t_epoll) = call("epoll_create1", 0);
    unsigned ev[4] = {1 /* EPOLLIN */, 0, 0, 0};
    EDGES_NEED("the epoll instance",
               obj(t_epoll) < 0 ? obj(t_epoll) : call("epoll_ctl", obj(t_epoll), 1, p[0], (long)ev));
    obj(t_tfd) = call("timerfd_create", 1, 0);
    EDGES_NEED("the timer descriptor", obj(t_tfd) < 0 ? obj(t_tfd) : 0);
    int timer_id = -1;
    EDGES_NEED("the timer", call("timer_create", 1, 0, (long)&timer_id));
    obj(t_timer) = timer_id;
    obj(t_msgq) = call("msgget", 0, 01600, 0);
    long msg[5] = {1, 0x61616161, 0x61616161, 0x61616161, 0x61616161};
    EDGES_NEED("the message queue", obj(t_msgq) < 0 ? obj(t_msgq) : call("msgsnd", obj(t_msgq), (long)msg, 16, 0));
    obj(t_sem) = call("semget", 0, 1, 01600);
    EDGES_NEED("the semaphore set", obj(t_sem) < 0 ? obj(t_sem) : 0);
    for (iov& v : f.iovs) v = {kBufAt, 16};
    obj(t_iov) = (long)f.iovs;
    obj(t_iov_second) = (long)&f.iovs[1];
    f.off[0] = r.off[0];
    f.off[1] = r.off[1];
    obj(t_off0) = (long)&f.off[0];
    obj(t_off1) = (long)&f.off[1];
    obj(t_rec) = (long)f.rec;
    obj(t_rec_half) = (long)(f.rec + sizeof(f.rec) / 2);
    obj(t_pid) = getpid();
    // A call that passes a limit or fires a timer must not end the row.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return true;
}
#undef EDGES_NEED

inline void tear_down(const fixture& f) {
    call("msgctl", f.value(t_msgq), 0 /* IPC_RMID */, 0);
    call("semctl", f.value(t_sem), 0, 0 /* IPC_RMID */, 0);
    call("unlink", (long)f.path);
}

inline void snapshot(const fixture& f, state& s) {
    memset(&s, 0, sizeof(s));
    struct stat st;
    if (fstat((int)f.value(t_file), &st) == 0) {
        s.size = st.st_size;
        s.blocks = (long long)st.st_blocks;
    }
    long long pos = -1;
    call("_llseek", f.value(t_file), 0, 0, (long)&pos, 1);
    s.offset = pos;
    s.brk = call("brk", 0);
    call("getitimer", 0, (long)s.itimer);
    call("timerfd_gettime", f.value(t_tfd), (long)s.tfd);
    call("timer_gettime", f.value(t_timer), (long)s.timer);
    long long now[2] = {};
    call("clock_gettime64", 0, (long)now);
    s.realtime = now[0];
    utest_read_file("/proc/self/maps", s.maps, sizeof(s.maps));
}

inline bool same_state(const state& a, const state& b) {
    // A running timer's remaining time falls: only whether it is armed counts.
    auto armed = [](const long* t) { return t[2] || t[3]; };
    bool same = a.size == b.size && a.blocks == b.blocks && a.offset == b.offset && a.brk == b.brk &&
                armed(a.itimer) == armed(b.itimer) && !memcmp(a.itimer, b.itimer, 8) && armed(a.tfd) == armed(b.tfd) &&
                armed(a.timer) == armed(b.timer) && !strcmp(a.maps, b.maps) && b.realtime - a.realtime >= 0 &&
                b.realtime - a.realtime <= 2;
    if (!same)
        printf(
            "# size %lld->%lld blocks %lld->%lld offset %lld->%lld brk %#lx->%#lx timers %d%d%d->%d%d%d "
            "time %lld->%lld\n",
            a.size, b.size, a.blocks, b.blocks, a.offset, b.offset, a.brk, b.brk, armed(a.itimer), armed(a.tfd),
            armed(a.timer), armed(b.itimer), armed(b.tfd), armed(b.timer), a.realtime, b.realtime);
    return same;
}

inline bool result_matches(long want, long got, const state& before, const fixture& f) {
    switch (want) {
    case e_addr: return !is_error(got) && !(got & (kPage - 1));
    case e_positive: return got > 0;
    case e_nonneg: return got >= 0;
    case e_brk: return got == before.brk;
    case e_chosen: return got == f.value(t_chosen);
    default: return got == want;
    }
}

// One row in a child of its own: 0 passed, 1 the wrong result, 2 the
// wrong state, 3 the set-up failed.
inline int run_row(const row& r, bool as_nobody) {
    long want = as_nobody && r.expect_nobody != e_same ? r.expect_nobody : r.expect;
    if (as_nobody && !sweep::become_nobody()) return 3;
    static fixture fixture_of_row;  // each row's child has its own
    fixture* f = &fixture_of_row;
    if (!set_up(*f, r) || (r.prep && !r.prep(*f, r))) return 3;
    long a[6];
    for (int i = 0; i < 6; i++) a[i] = f->value(r.a[i]);
    state before, after;
    snapshot(*f, before);
    long got = call(r.call, a[0], a[1], a[2], a[3], a[4], a[5]);
    snapshot(*f, after);
    int verdict = 0;
    if (!result_matches(want, got, before, *f)) {
        printf("# %s as %s: %s gave %ld (%#lx), expected %ld\n", r.what, as_nobody ? "65534" : "root", r.call, got, got,
               want);
        verdict = 1;
    } else if (is_error(got) && !r.changes_when_refused && !same_state(before, after)) {
        printf("# %s as %s: %s gave %ld, but the refusal changed what is shown above\n", r.what,
               as_nobody ? "65534" : "root", r.call, got);
        verdict = 2;
    } else if (r.check && !r.check(*f, r, got, before, after)) {
        printf("# %s as %s: %s gave %ld, but what it did does not match\n", r.what, as_nobody ? "65534" : "root",
               r.call, got);
        verdict = 2;
    }
    tear_down(*f);
    return verdict;
}

// Every row, each in a child with a watchdog.
inline bool run_rows(const row* rows, int count, bool as_nobody) {
    int failed = 0;
    long long began = utest_now_ms();
    for (int i = 0; i < count; i++) {
        const row& r = rows[i];
        if (call_number(r.call) < 0) {
            printf("# %s: no call named %s\n", r.what, r.call);
            failed++;
            continue;
        }
        long long start = utest_now_ms();
        bool ok = sweep::in_child(r.what, 2000, [&] {
            int v = run_row(r, as_nobody);
            if (v == 3) printf("# %s: the set-up failed\n", r.what);
            return v == 0;
        });
        if (utest_now_ms() - start > 200) printf("# %s: %lld ms\n", r.what, utest_now_ms() - start);
        if (!ok) failed++;
    }
    printf("# %d rows in %lld ms, %d failed\n", count, utest_now_ms() - began, failed);
    return failed == 0;
}

// Shared checks of what a call that succeeded did.
inline bool file_size_is_result(const fixture&, const row&, long result, const state&, const state& after) {
    return after.size == result;
}
inline bool offset_moved_by_result(const fixture&, const row&, long result, const state& before, const state& after) {
    return after.offset == before.offset + result;
}
inline bool maps_changed(const fixture&, const row&, long, const state& before, const state& after) {
    return strcmp(before.maps, after.maps) != 0;
}

}  // namespace edges
