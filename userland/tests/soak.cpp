// The soak's workload (tests/user/soak.py): one fixed round of mixed work
// repeated, each part checking its own data; after every round the caches
// are dropped, the slab caches shrunk and the kernel's figures printed, one
// line a group:
//   "# soak-mem R NAME=kB ..."      memory totals of /proc/meminfo
//   "# soak-count R NAME=N ..."     files, inodes, dentries, pids, sockets, IPC
//   "# soak-slab R NAME=OBJECTS ..." every slab cache
//   "# soak-dev R NAME=PAGES ..."   pages cached of each block device
// and once "# soak-per-slab NAME=N ..." (objects a slab of each cache holds).
// The host fits each figure's trend after a warm-up.
//   soak ROUNDS [leak|leak-bdev|noshrink|parts=MASK]...
//                        leak: every round keeps one message queue with
//                        one message, the leak the judge must catch;
//                        leak-bdev: every round keeps one more page of the
//                        card's cache (mapped and locked);
//                        noshrink: the slab caches are not shrunk after
//                        the drops (the long run by hand);
//                        parts: only the parts of the round whose bits are
//                        set (hexadecimal, bit 0 the first part of one_round)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "suites/inet6.h"
#include "suites/sockets.h"
#include "suites/threads.h"
#include "syscalls.h"

extern "C" char** environ;

namespace {

constexpr unsigned long kPage = 4096;
constexpr int kInet = 2, kInet6 = 10, kUnix = 1, kStream = 1, kDgram = 2;
const char* const kExt4Dev = "/dev/mmcblk0p1";
const char* const kFatDev = "/dev/mmcblk0p2";
const char* const kSwapDev = "/dev/mmcblk0p3";
const char* const kDirs[] = {"/soak_tmp", "/soak_ext4", "/soak_fat"};
const char* const kMnt = "/soak_mnt";
// Every so many rounds a hog takes all memory until the out-of-memory
// killer takes it; the first time early, so that reclaim has evicted the
// volumes' device pages before the rounds judged read them back.
constexpr unsigned kHogEvery = 8, kFirstHog = 1;
// The block devices whose cached pages are figures, named as in /dev.
const char* const kCardDevs[] = {"/dev/mmcblk0", kExt4Dev, kFatDev};
// The card's last MiB lies past every partition: the bdev leak keeps its
// pages.
constexpr unsigned long kCardTail = 57ul << 20, kCardTailPages = 256;

// A line of output, written whole.
struct line_out {
    char buf[2048];
    int len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n > 0) len = len + n < (int)sizeof(buf) ? len + n : (int)sizeof(buf) - 1;
    }
    void flush() {
        buf[len++] = '\n';
        for (int at = 0; at < len;) {
            long r = write(1, buf + at, len - at);
            if (r <= 0) break;
            at += (int)r;
        }
        len = 0;
    }
};

int failures;
void fail(const char* part, const char* what, long value) {
    printf("# soak: %s: %s (%ld, errno %d)\n", part, what, value, errno);
    fflush(stdout);
    failures++;
}
#define EXPECT(part, cond, value) \
    do {                          \
        if (!(cond)) fail(part, #cond, (long)(value)); \
    } while (0)

long read_text(const char* path, char* buf, long cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long n = 0;
    for (long r; n < cap - 1 && (r = read(fd, buf + n, cap - 1 - n)) > 0;) n += r;
    close(fd);
    buf[n] = 0;
    return n;
}

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == (long)strlen(text);
    return close(fd) == 0 && ok;
}

unsigned char pattern_byte(unsigned seed, unsigned long i) { return (unsigned char)(seed * 131 + i * 7 + (i >> 8)); }

bool write_all(int fd, const void* p, unsigned long n) {
    for (const char* c = (const char*)p; n;) {
        long r = write(fd, c, n);
        if (r <= 0) return false;
        c += r, n -= (unsigned long)r;
    }
    return true;
}
long read_all(int fd, void* p, unsigned long n) {
    unsigned long got = 0;
    for (long r; got < n && (r = read(fd, (char*)p + got, n - got)) > 0;) got += (unsigned long)r;
    return (long)got;
}

int wait_status(pid_t pid) {
    int st = -1;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return st;
}

// fork/exit and fork/exec: every child's status is the one it was given.
void processes() {
    for (int k = 0; k < 12; k++) {
        pid_t pid = fork();
        if (!pid) {
            if (k % 4 == 3) {
                char cmd[24];
                snprintf(cmd, sizeof(cmd), "exit %d", k);
                char* argv[] = {(char*)"sh", (char*)"-c", cmd, nullptr};
                execve("/bin/sh", argv, environ);
                _exit(127);
            }
            _exit(k);
        }
        int st = wait_status(pid);
        EXPECT("processes", pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == k, st);
    }
}

// Threads that count and leave; the counter says every one ran.
volatile int thread_runs, threads_alive;
int thread_body(void*) {
    __atomic_add_fetch(&thread_runs, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&threads_alive, 1, __ATOMIC_SEQ_CST);
    return 0;
}
void threads() {
    static char stacks[4][16384];
    thread_runs = 0;
    threads_alive = 4;
    for (auto& s : stacks) EXPECT("threads", utest_spawn_thread(thread_body, s + sizeof(s)) > 0, 0);
    for (int t = 0; threads_alive && t < 2000; t++) usleep(1000);
    EXPECT("threads", thread_runs == 4, thread_runs);
    usleep(5000);  // the last one's exit runs past its count
}

// An echo child on one end of a channel: the bytes come back, each
// changed, and are checked.
void echo_check(const char* part, int mine, int theirs, bool datagrams) {
    pid_t pid = fork();
    if (!pid) {
        close(mine);
        static unsigned char b[2048];
        for (long n; (n = read(theirs, b, sizeof(b))) > 0;) {
            for (long i = 0; i < n; i++) b[i] ^= 0x5a;
            if (!write_all(theirs, b, (unsigned long)n)) _exit(1);
        }
        _exit(0);
    }
    close(theirs);
    static unsigned char out[2048], back[2048];
    for (int m = 0; m < 8; m++) {
        unsigned n = 100 + m * 211;
        for (unsigned i = 0; i < n; i++) out[i] = pattern_byte(m, i);
        EXPECT(part, write_all(mine, out, n), m);
        long got = datagrams ? read(mine, back, sizeof(back)) : read_all(mine, back, n);
        EXPECT(part, got == (long)n, got);
        for (unsigned i = 0; i < n && got == (long)n; i++)
            if (back[i] != (out[i] ^ 0x5a)) {
                fail(part, "an echoed byte differs", i);
                break;
            }
    }
    // A datagram channel has no end of stream: an empty datagram ends it.
    if (datagrams) EXPECT(part, write(mine, out, 0) == 0, 0);
    close(mine);
    int st = wait_status(pid);
    EXPECT(part, WIFEXITED(st) && WEXITSTATUS(st) == 0, st);
}

void pipes() {
    int a[2], b[2];
    EXPECT("pipes", pipe(a) == 0 && pipe(b) == 0, 0);
    pid_t pid = fork();
    if (!pid) {
        close(a[1]), close(b[0]);
        static unsigned char buf[4096];
        for (long n; (n = read(a[0], buf, sizeof(buf))) > 0;)
            if (!write_all(b[1], buf, (unsigned long)n)) _exit(1);
        _exit(0);
    }
    close(a[0]), close(b[1]);
    static unsigned char out[65536], back[65536];
    for (unsigned i = 0; i < sizeof(out); i++) out[i] = pattern_byte(3, i);
    // The child copies as it reads, so half the stream is in flight at most.
    for (unsigned at = 0; at < sizeof(out); at += 4096) {
        EXPECT("pipes", write_all(a[1], out + at, 4096), at);
        EXPECT("pipes", read_all(b[0], back + at, 4096) == 4096, at);
    }
    close(a[1]);
    EXPECT("pipes", memcmp(out, back, sizeof(out)) == 0, 0);
    EXPECT("pipes", read(b[0], back, 1) == 0, 0);
    close(b[0]);
    int st = wait_status(pid);
    EXPECT("pipes", WIFEXITED(st) && WEXITSTATUS(st) == 0, st);
}

void unix_pairs() {
    int sv[2];
    EXPECT("unix stream", socketpair(kUnix, kStream, 0, sv) == 0, 0);
    echo_check("unix stream", sv[0], sv[1], false);
    EXPECT("unix datagram", socketpair(kUnix, kDgram, 0, sv) == 0, 0);
    echo_check("unix datagram", sv[0], sv[1], true);
}

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// A loopback address of the family with port 0.
int loopback(int family, void* sa) {
    if (family == kInet) {
        sockaddr_in_u a{};
        a.family = kInet;
        a.addr = 0x7f000001;
        memcpy(sa, &a, sizeof(a));
        return sizeof(a);
    }
    sockaddr_in6_u a = sa6("::1", 0);
    memcpy(sa, &a, sizeof(a));
    return sizeof(a);
}

// TCP through a listener on the loopback address; the client closes
// first and resets, so no connection waits out its time-wait.
void tcp(int family) {
    const char* part = family == kInet ? "tcp 127.0.0.1" : "tcp ::1";
    unsigned char sa[32];
    int len = loopback(family, sa);
    int l = socket(family, kStream, 0);
    EXPECT(part, l >= 0 && bind(l, sa, len) == 0 && listen(l, 2) == 0 && getsockname(l, sa, &len) == 0, l);
    int c = socket(family, kStream, 0);
    EXPECT(part, c >= 0 && connect(c, sa, len) == 0, c);
    int s = accept4(l, nullptr, nullptr, 0);
    EXPECT(part, s >= 0, s);
    close(l);
    struct {
        int on, seconds;
    } linger = {1, 0};
    setsockopt(c, 1, 13, &linger, sizeof(linger));  // SO_LINGER
    echo_check(part, c, s, false);
}

void udp(int family) {
    const char* part = family == kInet ? "udp 127.0.0.1" : "udp ::1";
    unsigned char sa[32];
    int len = loopback(family, sa);
    int a = socket(family, kDgram, 0), b = socket(family, kDgram, 0);
    EXPECT(part, a >= 0 && b >= 0 && bind(b, sa, len) == 0 && getsockname(b, sa, &len) == 0, b);
    EXPECT(part, connect(a, sa, len) == 0, a);
    unsigned char asa[32];
    int alen = sizeof(asa);
    EXPECT(part, getsockname(a, asa, &alen) == 0 && connect(b, asa, alen) == 0, 0);
    echo_check(part, a, b, true);
}

// Files on one volume: made, written, synced, renamed, truncated, read
// back, removed; a folder of three files made and removed.
void files(int vol) {
    const char* part = kDirs[vol] + 6;  // "tmp", "ext4", "fat"
    char tmp[64], name[64], sub[64];
    static unsigned char buf[20000], back[20000];
    for (unsigned k = 0; k < 3; k++) {
        unsigned long size = 700 + k * 9000;
        snprintf(tmp, sizeof(tmp), "%s/w%u.tmp", kDirs[vol], k);
        snprintf(name, sizeof(name), "%s/w%u.dat", kDirs[vol], k);
        for (unsigned long i = 0; i < size; i++) buf[i] = pattern_byte(k + vol, i);
        int fd = open(tmp, O_CREAT | O_TRUNC | O_RDWR, 0644);
        EXPECT(part, fd >= 0 && write_all(fd, buf, size), fd);
        EXPECT(part, __sys_fsync(fd) == 0 && close(fd) == 0, fd);
        EXPECT(part, rename(tmp, name) == 0, 0);
        EXPECT(part, truncate(name, (off_t)(size / 2)) == 0, size);
        fd = open(name, O_RDONLY);
        EXPECT(part, fd >= 0 && read_all(fd, back, sizeof(back)) == (long)(size / 2), fd);
        EXPECT(part, memcmp(buf, back, size / 2) == 0, k);
        close(fd);
    }
    for (unsigned k = 0; k < 3; k++) {
        snprintf(name, sizeof(name), "%s/w%u.dat", kDirs[vol], k);
        EXPECT(part, unlink(name) == 0, k);
    }
    snprintf(sub, sizeof(sub), "%s/dir", kDirs[vol]);
    EXPECT(part, mkdir(sub, 0755) == 0, 0);
    for (unsigned k = 0; k < 3; k++) {
        snprintf(name, sizeof(name), "%s/f%u", sub, k);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        EXPECT(part, fd >= 0 && write_all(fd, buf, 3000) && close(fd) == 0, fd);
    }
    for (unsigned k = 0; k < 3; k++) {
        snprintf(name, sizeof(name), "%s/f%u", sub, k);
        EXPECT(part, unlink(name) == 0, k);
    }
    EXPECT(part, rmdir(sub) == 0, 0);
}

// The FAT volume's other walks, as root and as an unprivileged user: names
// that are not there, listings (plain and both names), a folder moved to
// another folder and back (its ".." entry), folders that are not empty or
// are, and what the unprivileged user is refused (a name made, a module).
int fat_walks_as(unsigned uid) {
    if (uid && __sys_setuid(uid) != 0) return 10;
    struct stat st;
    static const char* const missing[] = {"/soak_fat/NOSUCH.TXT", "/soak_fat/a name that is not there.text",
                                          "/soak_fat/w/nosuch", "/soak_fat/w/also not there at all"};
    for (const char* m : missing)
        if (stat(m, &st) == 0 || errno != ENOENT) return 11;
    static unsigned char ents[2 * 268], dents[4096];
    int d = open("/soak_fat/w", O_RDONLY | O_DIRECTORY);
    if (d < 0) return 12;
    static const unsigned long listings[] = {0x42187201ul, 0x42187202ul};  // VFAT_IOCTL_READDIR_BOTH, _SHORT
    for (unsigned long cmd : listings) {
        lseek(d, 0, SEEK_SET);
        for (int n = 0; n < 8 && __sys_ioctl(d, cmd, ents) > 0; n++) {}
    }
    lseek(d, 0, SEEK_SET);
    long got = __sys_getdents64(d, dents, sizeof(dents));
    close(d);
    if (got <= 0) return 13;
    if (uid) {
        if (mkdir("/soak_fat/w/mine", 0755) == 0 || errno != EACCES) return 14;
        if (open("/soak_fat/w/new", O_CREAT | O_WRONLY, 0644) >= 0 || errno != EACCES) return 15;
        int fd = open("/test/flip_mod.ko", O_RDONLY);
        if (fd < 0 || __sys_finit_module(fd, "value=4", 0) != -EPERM) return 16;
        close(fd);
        if (__sys_delete_module("flip_mod", O_NONBLOCK) != -EPERM) return 17;
        return 0;
    }
    if (rename("/soak_fat/w/a/sub", "/soak_fat/w/b/sub") || rename("/soak_fat/w/b/sub", "/soak_fat/w/a/sub")) return 18;
    if (rmdir("/soak_fat/w/a") == 0 || errno != ENOTEMPTY) return 19;
    if (rename("/soak_fat/w/a/sub", "/soak_fat/w/b") || stat("/soak_fat/w/b/file", &st)) return 20;
    if (rename("/soak_fat/w/b", "/soak_fat/w/a/sub") || mkdir("/soak_fat/w/b", 0755)) return 21;
    if (__sys_delete_module("no_such_mod", O_NONBLOCK) != -ENOENT) return 22;
    return 0;
}
void fat_walks() {
    EXPECT("fat walks", mkdir("/soak_fat/w", 0755) == 0 && mkdir("/soak_fat/w/a", 0755) == 0 &&
                            mkdir("/soak_fat/w/a/sub", 0755) == 0 && mkdir("/soak_fat/w/b", 0755) == 0, 0);
    int fd = open("/soak_fat/w/a/sub/file", O_CREAT | O_WRONLY, 0644);
    EXPECT("fat walks", fd >= 0 && write(fd, "walk", 4) == 4 && close(fd) == 0, fd);
    static const unsigned uids[] = {0, 65534};
    for (unsigned uid : uids) {
        pid_t pid = fork();
        if (!pid) _exit(fat_walks_as(uid));
        int st = wait_status(pid);
        EXPECT("fat walks", WIFEXITED(st) && WEXITSTATUS(st) == 0, st);
    }
    EXPECT("fat walks", unlink("/soak_fat/w/a/sub/file") == 0 && rmdir("/soak_fat/w/a/sub") == 0 &&
                            rmdir("/soak_fat/w/a") == 0 && rmdir("/soak_fat/w/b") == 0 && rmdir("/soak_fat/w") == 0, 0);
}

long mmap_(unsigned long len, int prot, int flags, int fd) { return __sys_mmap(nullptr, len, prot, flags, fd, 0); }
bool mapped(long p) { return !(p < 0 && p > -4096); }

// Anonymous, shared and file mappings; a child writes the shared one.
void mappings() {
    long anon = mmap_(16 * kPage, 3, 0x22, -1);
    EXPECT("mappings", mapped(anon), anon);
    if (mapped(anon)) {
        for (unsigned long off = 0; off < 16 * kPage; off += kPage) ((volatile char*)anon)[off] = 1;
        __sys_munmap((void*)anon, 16 * kPage);
    }
    long shared = mmap_(4 * kPage, 3, 0x21, -1);
    EXPECT("mappings", mapped(shared), shared);
    if (mapped(shared)) {
        pid_t pid = fork();
        if (!pid) {
            memset((void*)shared, 0x33, 4 * kPage);
            _exit(0);
        }
        wait_status(pid);
        EXPECT("mappings", ((volatile unsigned char*)shared)[3 * kPage + 5] == 0x33, 0);
        __sys_munmap((void*)shared, 4 * kPage);
    }
    int fd = open("/soak_ext4/mapped", O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT("mappings", fd >= 0 && ftruncate(fd, 3 * kPage) == 0, fd);
    long file = mmap_(3 * kPage, 3, 0x01, fd);
    EXPECT("mappings", mapped(file), file);
    if (mapped(file)) {
        for (unsigned long i = 0; i < 3 * kPage; i++) ((unsigned char*)file)[i] = pattern_byte(9, i);
        EXPECT("mappings", __sys_msync((void*)file, 3 * kPage, 4) == 0, 0);  // MS_SYNC
        __sys_munmap((void*)file, 3 * kPage);
        static unsigned char back[3 * kPage];
        EXPECT("mappings", pread(fd, back, sizeof(back), 0) == (long)sizeof(back), 0);
        for (unsigned long i = 0; i < sizeof(back); i++)
            if (back[i] != pattern_byte(9, i)) {
                fail("mappings", "a mapped file's byte differs", (long)i);
                break;
            }
    }
    close(fd);
    EXPECT("mappings", unlink("/soak_ext4/mapped") == 0, 0);
}

// System V message queue, semaphore set and shared memory, each removed;
// with the leak, one queue with one message stays each round.
struct msg_buf {
    long type;
    char text[3000];
};
void ipc(bool leak) {
    static msg_buf m, got;
    m.type = 7;
    memset(m.text, 'q', sizeof(m.text));
    long q = __sys_msgget(0, 01000 | 0600);  // IPC_PRIVATE, IPC_CREAT
    EXPECT("ipc", q >= 0 && __sys_msgsnd(q, &m, sizeof(m.text), 0) == 0, q);
    EXPECT("ipc", __sys_msgrcv(q, &got, sizeof(got.text), 7, 0) == (long)sizeof(got.text), q);
    EXPECT("ipc", memcmp(m.text, got.text, sizeof(m.text)) == 0, 0);
    EXPECT("ipc", __sys_msgctl(q, 0, nullptr) == 0, q);  // IPC_RMID
    if (leak) {
        long kept = __sys_msgget(0, 01000 | 0600);
        EXPECT("ipc", kept >= 0 && __sys_msgsnd(kept, &m, sizeof(m.text), 0) == 0, kept);
    }
    long s = __sys_semget(0, 2, 01000 | 0600);
    struct {
        unsigned short num;
        short op, flags;
    } ops[2] = {{0, 2, 0}, {1, 1, 0}};
    EXPECT("ipc", s >= 0 && __sys_semtimedop_time64(s, ops, 2, nullptr) == 0, s);
    EXPECT("ipc", __sys_semctl(s, 0, 12, 0) == 2, s);  // GETVAL
    EXPECT("ipc", __sys_semctl(s, 0, 0, 0) == 0, s);
    long shm = __sys_shmget(0, 2 * kPage, 01000 | 0600);
    long at = shm >= 0 ? __sys_shmat(shm, 0, 0) : -1;
    EXPECT("ipc", shm >= 0 && mapped(at), at);
    if (mapped(at) && at != -1) {
        memset((void*)at, 0x44, 2 * kPage);
        EXPECT("ipc", __sys_shmdt((void*)at) == 0, at);
    }
    EXPECT("ipc", __sys_shmctl(shm, 0, nullptr) == 0, shm);
}

// inotify, epoll, timerfd, eventfd and signalfd, each answering once.
void event_files() {
    int in = (int)__sys_inotify_init1(0);
    EXPECT("events", in >= 0 && __sys_inotify_add_watch(in, "/soak_tmp", 0x100) >= 0, in);  // IN_CREATE
    int fd = open("/soak_tmp/watched", O_CREAT | O_WRONLY, 0644);
    close(fd);
    static char ev[256];
    EXPECT("events", read(in, ev, sizeof(ev)) > 16, 0);
    unlink("/soak_tmp/watched");
    close(in);
    int ep = (int)__sys_epoll_create1(0);
    int efd = (int)__sys_eventfd2(0, 0);
    struct epoll_ev {
        unsigned events, pad;
        unsigned long long data;
    } e = {1, 0, 42}, out[2];
    EXPECT("events", ep >= 0 && efd >= 0 && __sys_epoll_ctl(ep, 1, efd, &e) == 0, ep);
    unsigned long long one = 1;
    EXPECT("events", write(efd, &one, 8) == 8, efd);
    EXPECT("events", __sys_epoll_wait(ep, out, 2, 1000) == 1 && out[0].data == 42, 0);
    int tfd = (int)__sys_timerfd_create(1, 0);  // CLOCK_MONOTONIC
    long expiry[4] = {0, 0, 0, 1000000};        // once, in 1 ms
    EXPECT("events", tfd >= 0 && __sys_timerfd_settime(tfd, 0, expiry, nullptr) == 0, tfd);
    EXPECT("events", __sys_epoll_ctl(ep, 1, tfd, &e) == 0, tfd);
    unsigned long long ticks = 0;
    EXPECT("events", read(tfd, &ticks, 8) == 8 && ticks == 1, (long)ticks);
    sigset_t mask{};
    sigaddset(&mask, SIGUSR2);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = (int)__sys_signalfd4(-1, &mask, 8, 0);
    kill(getpid(), SIGUSR2);
    static unsigned char info[128];
    EXPECT("events", sfd >= 0 && read(sfd, info, sizeof(info)) == 128 && info[3] == SIGUSR2, sfd);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    close(sfd), close(tfd), close(efd), close(ep);
}

// A tmpfs of its own, mounted, written, unmounted.
void tmpfs_mount() {
    EXPECT("mounts", mount("tmpfs", kMnt, "tmpfs", 0, "size=1m") == 0, 0);
    int fd = open("/soak_mnt/x", O_CREAT | O_WRONLY, 0644);
    EXPECT("mounts", fd >= 0 && write(fd, "soak", 4) == 4 && close(fd) == 0, fd);
    EXPECT("mounts", umount2(kMnt, 0) == 0, 0);
}

void module_round() {
    int fd = open("/test/flip_mod.ko", O_RDONLY);
    EXPECT("module", fd >= 0 && __sys_finit_module(fd, "value=4", 0) == 0, fd);
    close(fd);
    EXPECT("module", __sys_delete_module("flip_mod", O_NONBLOCK) == 0, 0);
}

[[noreturn]] void hog() {
    __sys_process_control(15, "soakhog", 0, 0, 0);  // PR_SET_NAME
    for (unsigned long n = 0;; n++) {
        long p = mmap_(1ul << 20, 3, 0x22, -1);
        if (!mapped(p)) {
            usleep(1000);
            continue;
        }
        for (unsigned long off = 0; off < (1ul << 20); off += kPage) ((char*)p)[off] = (char)n;
    }
}

void hog_round() {
    pid_t h = fork();
    if (!h) hog();
    int st = wait_status(h);
    EXPECT("hog", WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, st);
}

// The bdev leak: one more page of the card's unused tail mapped, read and
// locked, so that no drop or reclaim can take it.
void keep_card_page(unsigned round) {
    static int fd = -1;
    if (fd < 0) fd = open(kCardDevs[0], O_RDONLY);
    EXPECT("bdev leak", fd >= 0 && round < kCardTailPages, round);
    if (fd < 0 || round >= kCardTailPages) return;
    long p = __sys_mmap(nullptr, kPage, 1, 0x01, fd, (long)(kCardTail + round * kPage));  // PROT_READ, MAP_SHARED
    EXPECT("bdev leak", mapped(p) && __sys_mlock((void*)p, kPage) == 0, p);
    if (mapped(p)) EXPECT("bdev leak", *(volatile unsigned char*)p == 0, round);
}

// While the volumes work, a child flushes the card's buffers over and over
// (the lookup cache of buffers emptied beside the file systems' lookups, as
// compaction does when it moves their folios); every flush must succeed.
// The card keeps one page of its tail mapped so that each flush has work.
pid_t flusher;
void flusher_start() {
    flusher = fork();
    if (flusher) return;
    int fd = open(kCardDevs[0], O_RDONLY);
    long p = fd >= 0 ? __sys_mmap(nullptr, kPage, 1, 0x01, fd, (long)(kCardTail + (kCardTailPages - 1) * kPage)) : -1;
    if (!mapped(p) || p == -1 || __sys_mlock((void*)p, kPage) || *(volatile unsigned char*)p) _exit(2);
    for (;;)
        if (__sys_ioctl(fd, 0x20001261, 0) != 0) _exit(1);  // BLKFLSBUF
}
void flusher_stop() {
    if (flusher <= 0) return;
    kill(flusher, SIGKILL);
    int st = wait_status(flusher);
    EXPECT("flushes", WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, st);
    flusher = 0;
}

// The kernel's reports of its own faults, and kills of anything but the
// hog, since the last look.
void kernel_log() {
    static char log[1 << 17];
    int size = klogctl(10, nullptr, 0);
    int n = klogctl(4, log, size < (int)sizeof(log) - 1 ? size : (int)sizeof(log) - 1);
    if (n < 0) return;
    log[n] = 0;
    for (char* l = log; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        const char* k = strstr(l, "Killed process ");
        if (strstr(l, "Oops") || strstr(l, "BUG") || strstr(l, "WARNING") || (k && !strstr(k, " (soakhog) "))) {
            printf("# soak: kernel: %s\n", l);
            failures++;
        }
        if (!end) break;
        l = end + 1;
    }
}

// "key: value" figures of a file, the ones named.
void meminfo_figures(line_out& o) {
    static const char* const keys[] = {"MemFree", "Slab", "SReclaimable", "SUnreclaim", "KernelStack",
                                       "PageTables", "Committed_AS", "SwapFree", "Shmem", "Cached", "Buffers"};
    static char text[4096];
    read_text("/proc/meminfo", text, sizeof(text));
    for (const char* k : keys) {
        char want[32];
        snprintf(want, sizeof(want), "\n%s:", k);
        const char* at = strstr(text, want);
        o.add(" %s=%ld", k, at ? strtol(at + strlen(want), nullptr, 10) : -1);
    }
}

long first_number(const char* path) {
    char buf[128];
    return read_text(path, buf, sizeof(buf)) > 0 ? strtol(buf, nullptr, 10) : -1;
}

// The lines of a file less its heading, and how many of them hold `word`.
long count_lines(const char* path, const char* word = nullptr, long* with_word = nullptr) {
    static char text[65536];
    long n = read_text(path, text, sizeof(text)), lines = 0;
    for (char* l = text; l < text + n;) {
        char* end = strchr(l, '\n');
        if (!end) break;
        *end = 0;
        lines++;
        if (word && strstr(l, word)) ++*with_word;
        l = end + 1;
    }
    return lines - 1;
}

long pid_count() {
    DIR* d = opendir("/proc");
    long n = 0;
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    if (d) closedir(d);
    return n;
}

// The "PROTO: name value ..." lines of a sockstat file, as PROTO.name.
void sockstat_figures(line_out& o, const char* path, const char* prefix) {
    static char text[1024];
    read_text(path, text, sizeof(text));
    for (char* l = text; *l;) {
        char* end = strchr(l, '\n');
        if (end) *end = 0;
        char* colon = strchr(l, ':');
        if (colon) {
            *colon = 0;
            char* p = colon + 1;
            for (;;) {
                while (*p == ' ') p++;
                char* name = p;
                while (*p && *p != ' ') p++;
                if (!*p) break;
                *p++ = 0;
                long v = strtol(p, &p, 10);
                o.add(" %s%s.%s=%ld", prefix, l, name, v);
            }
        }
        if (!end) break;
        l = end + 1;
    }
}

void count_figures(line_out& o) {
    o.add(" file-nr=%ld inode-nr=%ld dentry-state=%ld pids=%ld", first_number("/proc/sys/fs/file-nr"),
          first_number("/proc/sys/fs/inode-nr"), first_number("/proc/sys/fs/dentry-state"), pid_count());
    long lazy = 0, areas = count_lines("/proc/vmallocinfo", "unpurged", &lazy) + 1;
    o.add(" vmalloc-areas=%ld vmalloc-unpurged=%ld", areas - lazy, lazy);
    o.add(" ipc.msg=%ld ipc.sem=%ld ipc.shm=%ld", count_lines("/proc/sysvipc/msg"), count_lines("/proc/sysvipc/sem"),
          count_lines("/proc/sysvipc/shm"));
    sockstat_figures(o, "/proc/net/sockstat", "");
    sockstat_figures(o, "/proc/net/sockstat6", "");
}

// Each cache's objects (or objects a slab holds), several lines of a
// group so that no line grows too long.
void slab_figures(const char* tag, unsigned round, const char* file) {
    DIR* d = opendir("/sys/kernel/slab");
    line_out o;
    char path[128];
    int on_line = 0;
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s", e->d_name);
        struct stat st;
        if (lstat(path, &st) || S_ISLNK(st.st_mode)) continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/%s", e->d_name, file);
        if (!on_line) round == ~0u ? o.add("# %s", tag) : o.add("# %s %u", tag, round);
        o.add(" %s=%ld", e->d_name, first_number(path));
        if (++on_line == 24) o.flush(), on_line = 0;
    }
    if (on_line) o.flush();
    if (d) closedir(d);
}

// Every cache gives back its empty slabs and what its sheaves hold, so
// that the memory totals count objects in use, not slabs a burst left.
void shrink_caches() {
    DIR* d = opendir("/sys/kernel/slab");
    char path[128];
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", e->d_name);
        write_text(path, "1");
    }
    if (d) closedir(d);
}

void settle(bool shrink) {
    sync();
    write_text("/proc/sys/vm/drop_caches", "3");
    write_text("/proc/sys/vm/drop_caches", "3");
    usleep(100000);  // the freed objects' grace periods end
    if (shrink) shrink_caches();
}

// The pages each block device of the card has cached (the whole of it).
void device_figures(line_out& o) {
    for (const char* dev : kCardDevs) {
        struct {
            unsigned long long off, len;
        } range = {0, 0};
        unsigned long long stat[5] = {};
        int fd = open(dev, O_RDONLY);
        long r = fd >= 0 ? __sys_cachestat(fd, &range, stat, 0) : -1;
        if (fd >= 0) close(fd);
        o.add(" %s=%lld", dev + 5, r == 0 ? (long long)stat[0] : -1ll);
    }
}

void figures(unsigned round) {
    line_out o;
    o.add("# soak-mem %u", round);
    meminfo_figures(o);
    o.flush();
    o.add("# soak-count %u", round);
    count_figures(o);
    o.flush();
    slab_figures("soak-slab", round, "objects");
    o.add("# soak-dev %u", round);
    device_figures(o);
    o.flush();
}

// The part running now, named when a round never ends.
const char* volatile part_now;
void on_alarm(int) {
    printf("# soak: stuck in %s\n", part_now);
    fflush(stdout);
    _exit(3);
}

// The parts of a round, in order; a mask of them may leave some out, to
// find which part keeps what grows.
unsigned long part_mask = ~0ul;
int part_index;
#define PART(call)                                           \
    do {                                                     \
        if (part_mask & (1ul << part_index++)) {             \
            part_now = #call;                                \
            call;                                            \
        }                                                    \
    } while (0)
void one_round(unsigned round, bool leak, bool leak_bdev) {
    alarm(120);
    part_index = 0;
    PART(processes());
    PART(threads());
    PART(pipes());
    PART(unix_pairs());
    PART(tcp(kInet));
    PART(tcp(kInet6));
    PART(udp(kInet));
    PART(udp(kInet6));
    PART(files(0));
    PART(flusher_start());
    PART(files(1));
    PART(files(2));
    PART(mappings());
    PART(ipc(leak));
    PART(event_files());
    PART(tmpfs_mount());
    PART(module_round());
    PART(fat_walks());
    PART(flusher_stop());
    if (round == kFirstHog || round % kHogEvery == kHogEvery - 1) PART(hog_round());
    if (leak_bdev) PART(keep_card_page(round));
    kernel_log();
    alarm(0);
}

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000ll + ts.tv_nsec / 1000000;
}

bool mkdirs(const char* p) { return mkdir(p, 0755) == 0 || errno == EEXIST; }

void wait_for(const char* dev) {
    struct stat st;
    for (int t = 0; stat(dev, &st) != 0 && t < 500; t++) usleep(20000);
}

}  // namespace

int main(int argc, char** argv, char**) {
    unsigned rounds = argc > 1 ? (unsigned)strtoul(argv[1], nullptr, 10) : 30;
    bool leak = false, leak_bdev = false, shrink = true;
    for (int a = 2; a < argc; a++) {
        if (!strcmp(argv[a], "leak")) leak = true;
        if (!strcmp(argv[a], "leak-bdev")) leak_bdev = true;
        if (!strcmp(argv[a], "noshrink")) shrink = false;
        if (!strncmp(argv[a], "parts=", 6)) part_mask = strtoul(argv[a] + 6, nullptr, 16);
    }
    wait_for(kExt4Dev);
    wait_for(kFatDev);
    lo_up();
    write_text("/sys/module/zswap/parameters/enabled", "0");
    bool ok = true;
    for (const char* d : kDirs) ok &= mkdirs(d);
    ok &= mkdirs(kMnt);
    ok = ok && mount("tmpfs", kDirs[0], "tmpfs", 0, "size=2m") == 0 && mount(kExt4Dev, kDirs[1], "ext4", 0, nullptr) == 0 &&
         mount(kFatDev, kDirs[2], "vfat", 0, nullptr) == 0 && swapon(kSwapDev, 0) == 0;
    if (!ok) {
        printf("# soak: the volumes or the swap area did not come up (errno %d)\n", errno);
        return 1;
    }
    kernel_log();
    failures = 0;
    signal(SIGALRM, on_alarm);
    printf("# soak: %u rounds%s%s%s\n", rounds, leak ? ", one message queue kept each round" : "",
           leak_bdev ? ", one page of the card kept each round" : "", shrink ? "" : ", the slab caches not shrunk");
    fflush(stdout);
    slab_figures("soak-per-slab", ~0u, "objs_per_slab");
    for (unsigned r = 0; r < rounds; r++) {
        long long t0 = now_ms();
        one_round(r, leak, leak_bdev);
        settle(shrink);
        figures(r);
        printf("# soak: round %u: %lld ms, %d failures so far\n", r, now_ms() - t0, failures);
        fflush(stdout);
    }
    ok = swapoff(kSwapDev) == 0;
    ok &= umount2(kDirs[2], 0) == 0;
    ok &= umount2(kDirs[1], 0) == 0;
    ok &= umount2(kDirs[0], 0) == 0;
    if (!ok) fail("end", "the swap area or a volume did not come down", 0);
    printf("# soak: end: %u rounds, %d failures\n", rounds, failures);
    fflush(stdout);
    return failures ? 1 : 0;
}
