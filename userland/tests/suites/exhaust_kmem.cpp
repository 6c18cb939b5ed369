// Kernel-held memory run out by a plain user, one kind at a time (socket
// buffers, namespaces, pipes, tmpfs pages), on a small machine: uid 65534
// takes all it can while root, at oom_score_adj -1000, keeps opening
// files, forking, making sockets and reading /proc, each within a bound.
// Once the user's processes are killed every one of them must be gone and
// the free memory, the unreclaimable slab and the socket count must come
// back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nobody_checks.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long kBoundMs = 5000;    // root's single step while memory is gone
constexpr long kHoldMs = 6000;     // how long the user keeps what it took
constexpr long kDrainMs = 30000;   // the user's processes exit within this
constexpr int kMaxWorkers = 160;
constexpr int kNewNs = 0x10000000, kNewNet = 0x40000000, kNewMount = 0x00020000;
const char* const kTmpfs = "/tmp/exhaust-tmpfs";

struct figures {
    long memfree, unreclaimable, sockets;
};

// Every cache gives back its empty slabs and what its sheaves hold, so
// that the totals count objects in use, not slabs a burst left.
void settle() {
    utest_write_once("/proc/sys/vm/drop_caches", "3");
    usleep(300000);  // the freed objects' grace periods end
    DIR* d = opendir("/sys/kernel/slab");
    char path[128];
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", e->d_name);
        utest_write_once(path, "1");
    }
    if (d) closedir(d);
}

figures read_figures() {
    settle();
    return {utest_file_figure("/proc/meminfo", "MemFree:"), utest_file_figure("/proc/meminfo", "SUnreclaim:"),
            utest_file_figure("/proc/net/sockstat", "sockets: used")};
}

// Objects in use per cache, to name the ones that kept what a round took.
struct cache_count {
    char name[32];
    long objects, size;
};
constexpr int kMaxCaches = 160;

struct rlimit_u {
    unsigned long cur, max;
};

int cache_counts(cache_count* out) {
    DIR* d = opendir("/sys/kernel/slab");
    char path[128], buf[64];
    int n = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || n == kMaxCaches) continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s", e->d_name);
        struct stat st;
        if (lstat(path, &st) || S_ISLNK(st.st_mode)) continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objects", e->d_name);
        if (utest_read_file(path, buf, sizeof(buf)) <= 0) continue;
        snprintf(out[n].name, sizeof(out[n].name), "%s", e->d_name);
        out[n].objects = strtol(buf, nullptr, 10);
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/slab_size", e->d_name);
        out[n++].size = utest_read_file(path, buf, sizeof(buf)) > 0 ? strtol(buf, nullptr, 10) : 0;
    }
    if (d) closedir(d);
    return n;
}

// Prints the caches that grew by more than a few objects; the largest
// growth in bytes.
long print_growth(const char* kind, const cache_count* before, int nb, const cache_count* after, int na) {
    long most = 0;
    for (int i = 0; i < na; i++) {
        long was = 0;
        for (int j = 0; j < nb; j++)
            if (!strcmp(before[j].name, after[i].name)) was = before[j].objects;
        if ((after[i].objects - was) * after[i].size > most) most = (after[i].objects - was) * after[i].size;
        if (after[i].objects <= was + 4) continue;
        // The caches merged into this one, by their own names.
        char names[160] = "", path[128], target[64];
        DIR* d = opendir("/sys/kernel/slab");
        while (dirent* e = d ? readdir(d) : nullptr) {
            snprintf(path, sizeof(path), "/sys/kernel/slab/%s", e->d_name);
            long n = readlink(path, target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strcmp(target, after[i].name) && !(strrchr(target, '/') && !strcmp(strrchr(target, '/') + 1, after[i].name)))
                continue;
            size_t used = strlen(names);
            snprintf(names + used, sizeof(names) - used, " %s", e->d_name);
        }
        if (d) closedir(d);
        printf("# %s: %s%s: %ld -> %ld objects\n", kind, after[i].name, names, was, after[i].objects);
    }
    return most;
}

void set_adj(const char* value) { utest_write_file("/proc/self/oom_score_adj", value); }

// Root's work while the user holds memory: each kind of step timed, the
// longest kept, failures counted.
struct root_work {
    long worst[4] = {0, 0, 0, 0};
    int failed[4] = {0, 0, 0, 0};
    int rounds = 0;
};
const char* const kStepNames[4] = {"open", "fork", "socket", "proc"};

void one_round(root_work* w) {
    char path[96], buf[512];
    for (int step = 0; step < 4; step++) {
        long long t0 = utest_now_ms();
        bool ok = false;
        if (step == 0) {
            snprintf(path, sizeof(path), "%s/root-file", utest_scratch_dir());
            int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
            ok = fd >= 0 && write(fd, "root", 4) == 4;
            if (fd >= 0) close(fd);
        } else if (step == 1) {
            pid_t pid = fork();
            if (pid == 0) _exit(7);
            int st = 0;
            ok = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 7;
        } else if (step == 2) {
            int fd = socket(1, 2, 0);  // a UNIX datagram socket
            ok = fd >= 0;
            if (fd >= 0) close(fd);
        } else {
            int fd = open("/proc/meminfo", O_RDONLY);
            ok = fd >= 0 && read(fd, buf, sizeof(buf)) > 0;
            if (fd >= 0) close(fd);
        }
        long ms = (long)(utest_now_ms() - t0);
        if (ms > w->worst[step]) w->worst[step] = ms;
        if (!ok) w->failed[step]++;
    }
    w->rounds++;
}

// Workers fork until fork fails (or enough of them), each taking memory
// of one kind with `take`, then waiting to be killed.  A worker whose
// kind ran out (rather than its own descriptors) tells the others: more
// workers would only take memory as processes, which is not this kind.
// Shared with root, which maps it before the user side is forked: [0] the
// kind ran out, [1] the errno of the fork that failed, [2] set-ups that
// failed for want of memory.
volatile int* kind_ran_out;

void fork_workers(bool (*take)(int)) {
    for (int k = 0; k < kMaxWorkers && !kind_ran_out[0]; k++) {
        pid_t pid = fork();
        if (pid < 0) {
            kind_ran_out[1] = errno;
            break;
        }
        if (pid == 0) {
            if (take(k)) kind_ran_out[0] = 1;
            for (;;) __sys_pause();
        }
    }
    for (;;) __sys_pause();
}

// Each take answers whether the kind itself ran out.
bool ran_out(int err) { return err == ENOMEM || err == ENOBUFS || err == ENOSPC; }

bool take_socket_buffers(int k) {
    static char chunk[16384];
    memset(chunk, k, sizeof(chunk));
    for (;;) {
        int sv[2];
        int type = (k & 1) ? 2 : 1;  // datagram and stream pairs in turn
        if (socketpair(1, type | 0x800 /* nonblocking */, 0, sv)) return ran_out(errno);
        int size = 1 << 20;
        setsockopt(sv[0], 1, 7 /* SO_SNDBUF */, &size, sizeof(size));
        while (sendto(sv[0], chunk, type == 1 ? sizeof(chunk) : 8000, 0, nullptr, 0) > 0) {
        }
        if (errno != EAGAIN) return ran_out(errno);
    }
}

// As the reported load: every worker makes its namespaces, until fork
// fails.
bool take_namespaces(int) {
    if (__sys_unshare(kNewNet | kNewMount) && errno == ENOMEM)
        __atomic_fetch_add(&kind_ran_out[2], 1, __ATOMIC_RELAXED);
    return false;
}

bool take_pipes(int) {
    static char chunk[4096];
    for (;;) {
        int p[2];
        if (__sys_pipe2(p, 0x800)) return ran_out(errno);
        while (write(p[1], chunk, sizeof(chunk)) > 0) {
        }
        if (errno != EAGAIN) return ran_out(errno);
    }
}

bool take_tmpfs(int k) {
    static char chunk[16384];
    char path[96];
    memset(chunk, k, sizeof(chunk));
    for (int n = 0;; n++) {
        snprintf(path, sizeof(path), "%s/w%d-%d", kTmpfs, k, n);
        int fd = open(path, O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return ran_out(errno);
        for (int i = 0; i < 16; i++)
            if (write(fd, chunk, sizeof(chunk)) != (long)sizeof(chunk)) {
                int err = errno;
                close(fd);
                return ran_out(err);
            }
        close(fd);
    }
}

void user_side(bool (*take)(int), bool own_userns) {
    set_adj("0");
    setpgid(0, 0);
    if (!become_nobody()) _exit(100);
    if (own_userns && __sys_unshare(kNewNs)) _exit(101);
    fork_workers(take);
}

// Dead network namespaces are torn down by a work item, and the records
// of each batch are freed when the next batch is: one more namespace that
// ends lets the last of the round go.
void flush_dead_namespaces() {
    for (int i = 0; i < 2; i++) {
        usleep(500000);
        pid_t p = fork();
        if (!p) _exit(__sys_unshare(kNewNet) ? 1 : 0);
        if (p > 0) waitpid(p, nullptr, 0);
    }
    usleep(500000);
}

// Every process left under the subreaper: reaped, or -1 when some are
// still there after the bound.
int reap_all(long bound_ms) {
    long long end = utest_now_ms() + bound_ms;
    int n = 0;
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, 1 /* WNOHANG */);
        if (pid > 0) {
            n++;
            continue;
        }
        if (pid < 0 && errno == ECHILD) return n;
        if (utest_now_ms() > end) return -1;
        usleep(50000);
    }
}

// One exhaustion: the user's processes take memory with `take` for the
// hold time while root works; then they are killed and must all go, and
// root's figures must come back.  Slack is the unreclaimable slab in kB
// that partly used slab pages may keep; with a growth bound, no cache may
// keep more bytes of objects than that (a round after a first one, whose
// one-time records stay).
void exhaust(const char* kind, bool (*take)(int), bool own_userns, long slab_slack, long growth = -1,
             void (*cleanup)() = nullptr) {
    alarm(120);
    set_adj("-1000");
    REQUIRE(__sys_process_control(36 /* PR_SET_CHILD_SUBREAPER */, 1, 0, 0, 0) == 0);
    root_work warm;
    one_round(&warm);  // root's own first use of each step
    flush_dead_namespaces();  // the same state of the cleanup as at the end
    figures before = read_figures();
    static cache_count caches_before[kMaxCaches], caches_after[kMaxCaches];
    int ncaches_before = cache_counts(caches_before);
    kind_ran_out = (volatile int*)__sys_mmap(nullptr, 4096, 3, 0x21, -1, 0);  // shared, anonymous
    REQUIRE(kind_ran_out != (volatile int*)-1);
    long kills = utest_file_figure("/proc/vmstat", "oom_kill ");
    pid_t user = fork();
    if (user == 0) user_side(take, own_userns);
    REQUIRE(user > 0);
    root_work w;
    long long end = utest_now_ms() + kHoldMs;
    // The lowest free memory seen while the user holds what it took.
    long lowest = before.memfree;
    while (utest_now_ms() < end) {
        one_round(&w);
        long now = utest_file_figure("/proc/meminfo", "MemFree:");
        if (now < lowest) lowest = now;
        usleep(100000);
    }
    kill(-user, SIGKILL);
    long long t0 = utest_now_ms();
    int reaped = reap_all(kDrainMs);
    long gone_ms = (long)(utest_now_ms() - t0);
    if (cleanup) cleanup();
    flush_dead_namespaces();
    figures after = read_figures();
    // Every figure comes back after a short rest: waited for, within a
    // bound, then judged.
    auto back = [&] {
        return after.unreclaimable <= before.unreclaimable + slab_slack && after.sockets == before.sockets &&
               after.memfree + 1024 + slab_slack >= before.memfree;
    };
    for (int i = 0; i < 20 && !back(); i++) {
        usleep(250000);
        after = read_figures();
    }
    printf("# %s: %d root rounds; worst open %ld ms, fork %ld ms, socket %ld ms, /proc %ld ms; failed %d %d %d %d\n",
           kind, w.rounds, w.worst[0], w.worst[1], w.worst[2], w.worst[3], w.failed[0], w.failed[1], w.failed[2],
           w.failed[3]);
    printf("# %s: %d user processes gone in %ld ms; MemFree %ld -> %ld kB, SUnreclaim %ld -> %ld kB, sockets %ld -> %ld\n",
           kind, reaped, gone_ms, before.memfree, after.memfree, before.unreclaimable, after.unreclaimable,
           before.sockets, after.sockets);
    // Memory ran out: the killer acted, the kind said no, or fork did.
    kills = utest_file_figure("/proc/vmstat", "oom_kill ") - kills;
    printf("# %s: lowest MemFree while held %ld kB; %ld killed, kind ran out %d, fork errno %d, %d set-ups short "
           "of memory\n", kind, lowest, kills, kind_ran_out[0], kind_ran_out[1], kind_ran_out[2]);
    CHECK(kills > 0 || kind_ran_out[0] || kind_ran_out[1] == ENOMEM || kind_ran_out[2] > 0);
    long most = print_growth(kind, caches_before, ncaches_before, caches_after, cache_counts(caches_after));
    fflush(stdout);
    CHECK(reaped > 0);
    CHECK(w.rounds >= 3);
    for (int step = 0; step < 4; step++) {
        if (w.worst[step] > kBoundMs || w.failed[step])
            printf("# %s: root's %s step: worst %ld ms, %d failed\n", kind, kStepNames[step], w.worst[step],
                   w.failed[step]);
        CHECK(w.worst[step] <= kBoundMs);
        CHECK(w.failed[step] == 0);
    }
    CHECK(after.sockets == before.sockets);
    if (growth >= 0) CHECK(most <= growth);
    CHECK(after.unreclaimable <= before.unreclaimable + slab_slack);
    // Free memory comes back to within what the page cache and the slab
    // slack may take of it.
    CHECK(after.memfree + 1024 + slab_slack >= before.memfree);
    __sys_munmap((void*)kind_ran_out, 4096);
}

// A quarter of the memory, as an administrator would size a shared tmpfs
// on so small a machine: the default, half of it, is more than is free
// here, and what a killed writer left in a tmpfs nothing can take back.
void tmpfs_mount() {
    mkdir(kTmpfs, 0755);
    char opts[64];
    snprintf(opts, sizeof(opts), "mode=1777,size=%ldk", utest_file_figure("/proc/meminfo", "MemTotal:") / 4);
    if (mount("tmpfs", kTmpfs, "tmpfs", 0, opts)) printf("# tmpfs mount: errno %d\n", errno);
}

void tmpfs_clear() {
    // The files outlive their writers: root removes them with the mount.
    if (__sys_umount2(kTmpfs, 2 /* MNT_DETACH */)) printf("# tmpfs unmount: errno %d\n", errno);
    rmdir(kTmpfs);
}


// A datagram whose largest part goes into pages: its head is 16128 bytes.
constexpr unsigned long kDgram = 16128 + 32768;

// What UNIX send buffers cost: streams queued in 146432-byte sends and
// datagrams of kDgram bytes, never read; the slab and the whole of the
// memory they took, per queued byte.
struct queue_cost {
    double slab, total;
    int failed;
};

long send_all(int fd, const void* p, unsigned long n) {
    return sendto(fd, p, n, 0x40 /* MSG_DONTWAIT */, nullptr, 0);
}

queue_cost queue_unread(int pairs, int* fds) {
    static char chunk[146432];
    memset(chunk, 0x5a, sizeof(chunk));
    figures before = read_figures();
    long queued = 0;
    int failed = 0;
    for (int i = 0; i < pairs; i++) {
        int type = i & 1 ? 2 : 1;
        int* sv = fds + 2 * i;
        if (socketpair(1, type, 0, sv)) {
            sv[0] = sv[1] = -1;
            failed++;
            continue;
        }
        int big = 400000;
        setsockopt(sv[0], 1, 7 /* SO_SNDBUF */, &big, 4);
        setsockopt(sv[1], 1, 8 /* SO_RCVBUF */, &big, 4);
        unsigned long n = type == 1 ? sizeof(chunk) : kDgram;
        long sent = send_all(sv[0], chunk, n);
        if (sent != (long)n) {
            printf("# pair %d (type %d): sent %ld of %lu, errno %d\n", i, type, sent, n, errno);
            failed++;
        }
        if (sent > 0) queued += sent;
    }
    figures after = read_figures();
    queue_cost c = {0, 0, failed};
    if (queued) {
        c.slab = (double)(after.unreclaimable - before.unreclaimable) * 1024 / (double)queued;
        c.total = (double)(before.memfree - after.memfree) * 1024 / (double)queued;
    }
    printf("# %ld bytes queued in %d pairs: slab %ld kB, memory %ld kB (%d.%02d and %d.%02d a byte)\n", queued, pairs,
           after.unreclaimable - before.unreclaimable, before.memfree - after.memfree, (int)c.slab,
           (int)(c.slab * 100) % 100, (int)c.total, (int)(c.total * 100) % 100);
    return c;
}

void close_all(int* fds, int n) {
    for (int i = 0; i < n; i++)
        if (fds[i] >= 0) close(fds[i]);
}

// Free blocks of at least `order` pages (all zones), from /proc/buddyinfo.
long free_blocks_from(int order) {
    char info[512];
    if (utest_read_file("/proc/buddyinfo", info, sizeof(info)) <= 0) return -1;
    long n = 0;
    for (char* line = info; line && *line;) {
        char* zone = strstr(line, "zone");
        if (!zone) break;
        char* p = zone + 4;
        while (*p == ' ') p++;
        while (*p && *p != ' ') p++;  // the zone's name
        for (int o = 0; *p && *p != '\n'; o++) {
            char* end;
            long c = strtol(p, &end, 10);
            if (end == p) break;
            if (o >= order) n += c;
            p = end;
        }
        line = strchr(p, '\n');
        if (line) line++;
    }
    return n;
}

// Free memory cut into single pages: one page into each of many pipes in
// turn, so that neighbouring pages belong to different pipes, while well
// above the reserves; every other pipe then closed.  What is left in
// blocks of sixteen pages or more is then taken by stream buffers (eight
// pages each), so that besides a few smaller blocks only pages that the
// held pipe pages, which cannot be moved, keep apart stay free.  The pipes and datagram pairs
// held: their count in *npipes and *npairs.
void fragment_memory(int* pipes, int max_pipes, int* npipes, int* pairs, int max_pairs, int* npairs) {
    static char page[4096];
    int n = 0;
    for (; n < max_pipes; n++)
        if (__sys_pipe2(pipes + 2 * n, 0x800)) break;
    // Well above the high watermark, so that no request of this process
    // reclaims.
    long floor_kb = utest_file_figure("/proc/zoneinfo", "        high     ") * 4 + 2048;
    long free_kb = utest_file_figure("/proc/meminfo", "MemFree:");
    printf("# fragmenting %ld kB free down to %ld kB (boost %ld pages)\n", free_kb, floor_kb,
           utest_file_figure("/proc/zoneinfo", "        boost    "));
    for (int round = 0; round < 16 && free_kb > floor_kb; round++)
        for (int i = 0; i < n && free_kb > floor_kb; i++) {
            if (write(pipes[2 * i + 1], page, sizeof(page)) != (long)sizeof(page)) continue;
            if (!(i & 15)) free_kb = utest_file_figure("/proc/meminfo", "MemFree:");
        }
    for (int i = 0; i < n; i += 2) {
        close(pipes[2 * i]);
        close(pipes[2 * i + 1]);
        pipes[2 * i] = pipes[2 * i + 1] = -1;
    }
    *npipes = n;
    // Stream buffers of 36608 bytes put 32768 of them in one block of
    // eight pages while there is one.
    static char chunk[36608];
    int k = 0;
    floor_kb -= 1024;
    auto room = [&] { return free_blocks_from(4) > 0 && utest_file_figure("/proc/meminfo", "MemFree:") > floor_kb; };
    for (; k < max_pairs && room(); k++) {
        if (socketpair(1, 1, 0, pairs + 2 * k)) break;
        int big = 400000;
        setsockopt(pairs[2 * k], 1, 7 /* SO_SNDBUF */, &big, 4);
        while (room() && send_all(pairs[2 * k], chunk, sizeof(chunk)) == (long)sizeof(chunk)) {
        }
    }
    *npairs = k;
    char info[512];
    if (utest_read_file("/proc/buddyinfo", info, sizeof(info)) > 0) printf("# fragmented: %s", info);
}

}  // namespace

// UNIX send buffers hold their bytes in pages: the slab they take stays
// small beside the bytes queued, and large sends still go through when
// free memory is all single pages.
UTEST(exhaust_kmem, unix_buffers_cost_their_pages_and_need_no_large_blocks) {
    alarm(60);
    set_adj("-1000");
    static int fds[2 * 24];
    queue_cost c = queue_unread(24, fds);
    close_all(fds, 2 * 24);
    CHECK(c.failed == 0);
    CHECK(c.slab < 0.3);
    CHECK(c.total < 1.2);
    // Splitting blocks for this case must not raise the reserves.
    char boost[16] = "";
    utest_read_file("/proc/sys/vm/watermark_boost_factor", boost, sizeof(boost));
    utest_write_once("/proc/sys/vm/watermark_boost_factor", "0");
    rlimit_u lim = {8192, 8192};
    CHECK(__sys_setrlimit(7 /* RLIMIT_NOFILE */, &lim) == 0);
    static int pipes[2 * 3000], pairs[2 * 200];
    int npipes = 0, npairs = 0;
    fragment_memory(pipes, 3000, &npipes, pairs, 200, &npairs);
    CHECK(npipes > 1000);
    CHECK(free_blocks_from(4) == 0);
    // A datagram's head takes a block of four pages (16128 bytes and the
    // buffer's shared record); with none left to split the send would
    // wait for the out-of-memory killer, which has nothing to kill here.
    static char chunk[146432];
    memset(chunk, 0x3c, sizeof(chunk));
    int sv[2];
    int big = 400000;
    if (free_blocks_from(2) > 0) {
        REQUIRE(socketpair(1, 2, 0, sv) == 0);
        setsockopt(sv[0], 1, 7 /* SO_SNDBUF */, &big, 4);
        CHECK(send_all(sv[0], chunk, kDgram) == (long)kDgram);
        close(sv[0]);
        close(sv[1]);
    } else {
        printf("# no block of four pages is left: no datagram sent\n");
    }
    REQUIRE(socketpair(1, 1, 0, sv) == 0);
    setsockopt(sv[0], 1, 7 /* SO_SNDBUF */, &big, 4);
    CHECK(send_all(sv[0], chunk, sizeof(chunk)) == (long)sizeof(chunk));
    close(sv[0]);
    close(sv[1]);
    close_all(pairs, 2 * npairs);
    close_all(pipes, 2 * npipes);
    if (boost[0]) utest_write_once("/proc/sys/vm/watermark_boost_factor", boost);
}

UTEST(exhaust_kmem, socket_buffers) { exhaust("socket buffers", take_socket_buffers, false, 64, 4096); }

UTEST(exhaust_kmem, namespaces) { exhaust("namespaces", take_namespaces, true, 160); }

UTEST(exhaust_kmem, pipes) { exhaust("pipes", take_pipes, false, 64, 4096); }

UTEST(exhaust_kmem, tmpfs) {
    tmpfs_mount();
    exhaust("tmpfs", take_tmpfs, false, 64, 4096, tmpfs_clear);
}

// The namespace case again: nothing a killed round made may stay.
UTEST(exhaust_kmem, namespaces_again) { exhaust("namespaces again", take_namespaces, true, 128, 4096); }
