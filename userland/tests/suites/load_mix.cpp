// Many things at once, and nothing lost or leaked: writers of patterned
// files on a tmpfs, on ext4 on the SD card and on FAT32 on a USB stick
// (mixed sizes, truncation, fsync, rename, read back); a reader of the
// growing files; checksummed ping-pong over a pipe, a UNIX stream socket
// and TCP on lo; fork/exit and fork/exec churn; threads waiting on futexes;
// a stream of signals to all of them, caught with and without SA_RESTART;
// and in the middle, with the card's swap partition on, rounds of a hog
// that takes all memory until the out-of-memory killer takes it.
//
// At the end every child is reaped with the status it should have, only
// hogs were killed, the kernel log holds no Oops, BUG or WARNING, free
// memory and every slab cache's object count are back near where they
// were, and both volumes unmount.  Each file the writers report synced
// ("# load-synced: VOL NAME SEED SIZE") is read back on the host from the
// images (tests/user/load_image.py), after e2fsck and fsck.fat judged them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "sockets.h"
#include "threads.h"
#include "utest.h"

namespace {

constexpr unsigned long kPage = 4096;
// TCP on lo: a listener on 127.0.0.1 and a connected pair through it.
constexpr int kInet = 2, kStream = 1, kUnix = 1;
struct sockaddr_in_u {
    unsigned short family, port;  // big-endian machine: host order is network order
    unsigned addr;
    unsigned char zero[8];
};

void lo_up() {
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r{};
    int fd = socket(kInet, 2, 0);
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);  // SIOCGIFFLAGS
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);  // SIOCSIFFLAGS
    close(fd);
}

bool tcp_pair(int* client, int* server) {
    int lfd = socket(kInet, kStream, 0);
    sockaddr_in_u a{};
    a.family = kInet;
    a.addr = 0x7f000001;
    int len = sizeof(a);
    if (lfd < 0 || bind(lfd, &a, sizeof(a)) || listen(lfd, 1) || getsockname(lfd, &a, &len)) return false;
    *client = socket(kInet, kStream, 0);
    if (*client < 0 || connect(*client, &a, sizeof(a))) return false;
    *server = accept4(lfd, nullptr, nullptr, 0);
    close(lfd);
    return *server >= 0;
}

const char* const kSdVolume = "/dev/mmcblk0p1";
const char* const kSwap = "/dev/mmcblk0p2";
const char* const kUsbVolume = "/dev/sda1";
const char* const kSdMount = "/load_sd";
const char* const kUsbMount = "/load_usb";
const char* const kTmpMount = "/load_tmp";

// What the processes of one run share.
struct control {
    volatile int stop;
    volatile int fake;                // spoil one expected byte (the negative run)
    volatile unsigned written[3];     // files completed per volume
    volatile unsigned long signals;   // handled, all processes
    volatile unsigned long checked;   // bytes compared by the reader
    volatile unsigned long trips;     // ping-pong round trips
    volatile unsigned long forks;
};
control* ctl;

enum volume_id { TMPFS = 0, EXT4 = 1, FAT = 2 };
const char* const kVolName[] = {"tmpfs", "ext4", "fat"};
const char* vol_dir(int v) {
    static const char* const dirs[] = {"/load_tmp/load", "/load_sd/load", "/load_usb/load"};
    return dirs[v];
}

// The bytes of a file: the host computes the same (load_image.py).
unsigned char pattern_byte(unsigned seed, unsigned long i) {
    return (unsigned char)(seed * 131 + i * 7 + (i >> 8) * 13 + (i >> 16) * 29);
}
unsigned file_seed(int vol, unsigned idx) { return (unsigned)vol * 100003u + idx * 7919u + 17u; }
unsigned long file_size(unsigned idx) {
    static const unsigned long sizes[] = {700, 4096, 13000, 65536, 150000, 1, 8191};
    return sizes[idx % 7];
}

void on_signal(int) { __atomic_add_fetch(&ctl->signals, 1, __ATOMIC_RELAXED); }

void catch_signals(bool restart) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = restart ? 0x10000000ul : 0;  // SA_RESTART
    sigaction(SIGUSR1, &sa, nullptr);
}

// Whole reads and writes; a signal without SA_RESTART may cut a call
// short or end it with EINTR, and the rest is tried again.
bool write_all(int fd, const void* buf, unsigned long n) {
    const char* p = (const char*)buf;
    while (n) {
        long r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= (unsigned long)r;
    }
    return true;
}
long read_all(int fd, void* buf, unsigned long n) {
    char* p = (char*)buf;
    unsigned long got = 0;
    while (got < n) {
        long r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (unsigned long)r;
    }
    return (long)got;
}

void say(const char* text) {
    size_t n = strlen(text);
    while (write(1, text, n) < 0 && errno == EINTR) {
    }
}

// Compares a file's bytes from offset `at` with its pattern; in the
// negative run the first comparison expects one byte that is not there.
bool matches(const unsigned char* buf, unsigned long n, unsigned seed, unsigned long at) {
    for (unsigned long i = 0; i < n; i++) {
        unsigned char want = pattern_byte(seed, at + i);
        if (i == n / 2 && ctl->fake && __atomic_exchange_n(&ctl->fake, 0, __ATOMIC_RELAXED)) want ^= 0x40;
        if (buf[i] != want) return false;
    }
    return true;
}

bool file_matches(const char* path, unsigned seed, unsigned long size, bool prefix_only) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return prefix_only && errno == ENOENT;  // a growing file may be renamed meanwhile
    static unsigned char buf[8192];
    unsigned long at = 0;
    bool ok = true;
    for (;;) {
        long r = read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (!matches(buf, (unsigned long)r, seed, at)) ok = false;
        at += (unsigned long)r;
        __atomic_add_fetch(&ctl->checked, (unsigned long)r, __ATOMIC_RELAXED);
        if (!ok) break;
    }
    close(fd);
    if (!ok) printf("# %s: differs from its pattern near byte %lu\n", path, at);
    if (ok && !prefix_only && at != size) {
        printf("# %s: %lu bytes, want %lu\n", path, at, size);
        ok = false;
    }
    return ok;
}

void fsync_dir(const char* dir) {
    int fd = open(dir, O_RDONLY);
    if (fd >= 0) __sys_fsync(fd), close(fd);
}

// One writer: files written once each (some longer, then truncated),
// synced, renamed into place, read back, reported; the oldest removed
// once a volume holds kKeep of them.
int writer(int vol) {
    catch_signals(true);
    constexpr unsigned kKeep = 24;
    static unsigned char buf[8192];
    const char* dir = vol_dir(vol);
    for (unsigned idx = 0; !ctl->stop; idx++) {
        char tmp[96], name[96], line[160];
        snprintf(tmp, sizeof(tmp), "%s/f%05u.tmp", dir, idx);
        snprintf(name, sizeof(name), "%s/f%05u.dat", dir, idx);
        unsigned seed = file_seed(vol, idx);
        unsigned long size = file_size(idx), extra = idx % 3 == 0 ? 5000 : 0;
        int fd = open(tmp, O_CREAT | O_TRUNC | O_RDWR, 0644);
        if (fd < 0) return 2;
        for (unsigned long at = 0; at < size + extra;) {
            unsigned long n = 1000 + (idx * 37 + at) % 7000;
            if (n > size + extra - at) n = size + extra - at;
            for (unsigned long i = 0; i < n; i++) buf[i] = pattern_byte(seed, at + i);
            if (!write_all(fd, buf, n)) return 2;
            at += n;
        }
        if (extra && ftruncate(fd, (off_t)size)) return 2;
        if ((idx & 1 ? __sys_fdatasync(fd) : __sys_fsync(fd)) || close(fd)) return 2;
        if (rename(tmp, name)) return 2;
        fsync_dir(dir);
        if (!file_matches(name, seed, size, false)) return 1;
        if (vol != TMPFS) {
            snprintf(line, sizeof(line), "# load-synced: %s f%05u.dat %u %lu\n", kVolName[vol], idx, seed, size);
            say(line);
        }
        ctl->written[vol] = idx + 1;
        if (idx >= kKeep) {
            snprintf(name, sizeof(name), "%s/f%05u.dat", dir, idx - kKeep);
            if (unlink(name)) return 2;
            fsync_dir(dir);
            if (vol != TMPFS) {
                snprintf(line, sizeof(line), "# load-removed: %s f%05u.dat\n", kVolName[vol], idx - kKeep);
                say(line);
            }
        }
    }
    return 0;
}

// The reader: the newest files of every volume, finished or still growing.
int reader(int nvols) {
    catch_signals(false);
    while (!ctl->stop) {
        for (int v = 0; v < nvols; v++) {
            unsigned last = ctl->written[v];
            char path[96];
            snprintf(path, sizeof(path), "%s/f%05u.tmp", vol_dir(v), last);
            if (!file_matches(path, file_seed(v, last), 0, true)) return 1;
            if (last) {
                snprintf(path, sizeof(path), "%s/f%05u.dat", vol_dir(v), last - 1);
                // Removed meanwhile only when far behind: a finished file is whole.
                struct stat st;
                if (stat(path, &st) == 0 && !file_matches(path, file_seed(v, last - 1), file_size(last - 1), true))
                    return 1;
            }
        }
        usleep(5000);
    }
    return 0;
}

// Ping-pong: blocks with a checksum word go out, come back changed by the
// peer, and are checked on both sides.
unsigned block_sum(const unsigned char* b, unsigned n) {
    unsigned s = 0x811c9dc5u;
    for (unsigned i = 0; i < n; i++) s = (s ^ b[i]) * 0x01000193u;
    return s;
}

int echo_peer(int in, int out) {
    catch_signals(false);
    static unsigned char b[4100];
    for (;;) {
        unsigned hdr[2];
        long r = read_all(in, hdr, sizeof(hdr));
        if (r == 0) return 0;
        if (r != sizeof(hdr) || hdr[0] > 4092 || read_all(in, b, hdr[0]) != (long)hdr[0]) return 1;
        if (block_sum(b, hdr[0]) != hdr[1]) return 1;
        for (unsigned i = 0; i < hdr[0]; i++) b[i] ^= 0x5a;
        hdr[1] = block_sum(b, hdr[0]);
        if (!write_all(out, hdr, sizeof(hdr)) || !write_all(out, b, hdr[0])) return 1;
    }
}

int ping(int out, int in) {
    catch_signals(false);
    static unsigned char b[4100], back[4100];
    for (unsigned trip = 0; !ctl->stop; trip++) {
        unsigned n = 1 + (trip * 613) % 4092;
        for (unsigned i = 0; i < n; i++) b[i] = (unsigned char)(trip + i * 3);
        unsigned hdr[2] = {n, block_sum(b, n)};
        if (!write_all(out, hdr, sizeof(hdr)) || !write_all(out, b, n)) return 1;
        if (read_all(in, hdr, sizeof(hdr)) != sizeof(hdr) || hdr[0] != n || read_all(in, back, n) != (long)n)
            return 1;
        if (block_sum(back, n) != hdr[1]) return 1;
        for (unsigned i = 0; i < n; i++)
            if (back[i] != (b[i] ^ 0x5a)) return 1;
        __atomic_add_fetch(&ctl->trips, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

// One channel of each kind: the pinging side forks its echo peer, closes
// its end at the stop, and the peer's status joins its own.
int pingpong(int kind) {
    int a = -1, b = -1, c = -1, d = -1;
    if (kind == 0) {
        int p[2], q[2];
        if (pipe(p) || pipe(q)) return 2;
        a = p[1], b = q[0], c = q[1], d = p[0];  // ping writes a, reads b; peer reads d, writes c
    } else if (kind == 1) {
        int sv[2];
        if (socketpair(kUnix, kStream, 0, sv)) return 2;
        a = b = sv[0], c = d = sv[1];
    } else {
        lo_up();
        if (!tcp_pair(&a, &c)) return 2;
        b = a, d = c;
    }
    pid_t peer = fork();
    if (!peer) {
        close(a);
        if (b != a) close(b);
        _exit(echo_peer(d, c));
    }
    if (peer < 0) return 2;
    if (c != d) close(d);
    close(c);
    int r = ping(a, b);
    close(a);
    if (b != a) close(b);
    int st = 0;
    while (waitpid(peer, &st, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
        printf("# ping-pong %d: peer status %#x\n", kind, st);
        return 1;
    }
    return r;
}

// fork/exit and fork/exec churn: each child's status is the one it was
// given.
int churn() {
    catch_signals(false);
    for (unsigned n = 0; !ctl->stop; n++) {
        int want = (int)(n % 61);
        pid_t pid = fork();
        if (!pid) {
            if (n % 4 == 3) {
                char cmd[24];
                snprintf(cmd, sizeof(cmd), "exit %d", want);
                char* argv[] = {(char*)"sh", (char*)"-c", cmd, nullptr};
                execve("/bin/sh", argv, environ);
                _exit(127);
            }
            _exit(want);
        }
        if (pid < 0) {
            if (errno == EAGAIN || errno == ENOMEM) {  // under the hog
                usleep(10000);
                continue;
            }
            return 2;
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR) return 2;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != want) {
            printf("# churn: child %u status %#x, want exit %d\n", n, st, want);
            return 1;
        }
        __atomic_add_fetch(&ctl->forks, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

// Futex waiters: threads sleep on a word; the main thread moves it on and
// wakes them; every thread sees each value it waited for change.
constexpr int kThreads = 3;
volatile unsigned fword, alive;
volatile unsigned long wakeups[kThreads];

volatile unsigned next_thread;

int waiter(void*) {
    unsigned k = __atomic_fetch_add(&next_thread, 1, __ATOMIC_RELAXED);
    for (;;) {
        unsigned v = fword;
        if (ctl->stop) break;
        long r = __sys_futex_call(&fword, 0x80, v, 0, 0, 0);  // FUTEX_WAIT_PRIVATE
        if (r == 0 || r == -EAGAIN || r == -EINTR || (r == -1 && (errno == EAGAIN || errno == EINTR)))
            __atomic_add_fetch(&wakeups[k], 1, __ATOMIC_RELAXED);
        else
            break;
    }
    __atomic_sub_fetch(&alive, 1, __ATOMIC_RELAXED);
    return 0;
}

int futexes() {
    catch_signals(false);
    static char stacks[kThreads][16384];
    alive = kThreads;
    for (int k = 0; k < kThreads; k++)
        if (utest_spawn_thread(waiter, stacks[k] + sizeof(stacks[k])) < 0) return 2;
    while (!ctl->stop) {
        __atomic_add_fetch(&fword, 1, __ATOMIC_RELAXED);
        __sys_futex_call(&fword, 0x81, kThreads, 0, 0, 0);  // FUTEX_WAKE_PRIVATE
        usleep(3000);
    }
    for (int tries = 0; alive && tries < 2000; tries++) {
        __atomic_add_fetch(&fword, 1, __ATOMIC_RELAXED);
        __sys_futex_call(&fword, 0x81, kThreads, 0, 0, 0);
        usleep(1000);
    }
    if (alive) return 1;
    for (int k = 0; k < kThreads; k++)
        if (!wakeups[k]) return 1;
    return 0;
}

}  // namespace

namespace {

long meminfo(const char* key) { return utest_file_figure("/proc/meminfo", key); }
long vmstat(const char* key) { return utest_file_figure("/proc/vmstat", key); }

[[noreturn]] void hog() {
    __sys_process_control(15, "loadhog", 0, 0, 0);  // PR_SET_NAME
    for (unsigned long n = 0;; n++) {
        long p = __sys_mmap(nullptr, 1ul << 20, 3, 0x22, -1, 0);
        if (p < 0 && p > -4096) {
            usleep(1000);
            continue;
        }
        for (unsigned long off = 0; off < (1ul << 20); off += kPage) ((char*)p)[off] = (char)n;
    }
}

// The kernel log since the last look (the ring is emptied, so that a full
// ring never hides a line): kills of anything but a hog, and the kernel's
// reports of its own faults.
int log_faults() {
    static char log[1 << 17];
    int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
    int n = klogctl(4, log, size < (int)sizeof(log) - 1 ? size : (int)sizeof(log) - 1);  // READ_CLEAR
    if (n < 0) return 1;
    log[n] = 0;
    int faults = 0;
    for (char* line = log; *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        const char* k = strstr(line, "Killed process ");
        bool bad = strstr(line, "Oops") || strstr(line, "BUG") || strstr(line, "WARNING") ||
                   (k && !strstr(k, " (loadhog) "));
        if (bad) printf("# kernel: %s\n", line), faults++;
        if (!end) break;
        line = end + 1;
    }
    return faults;
}

// Slab caches by name with their object counts.
struct slab_count {
    char name[40];
    long objects, per_slab;
};
constexpr int kMaxCaches = 256;

long first_figure(const char* path) {
    char buf[128];
    if (utest_read_file(path, buf, sizeof(buf)) <= 0) return -1;
    return strtol(buf, nullptr, 10);
}

// Drops the page and inode caches, shrinks every slab cache, and takes the
// counts.
int settle_and_count(slab_count* out, long* memfree) {
    sync();
    utest_write_once("/proc/sys/vm/drop_caches", "3");
    DIR* d = opendir("/sys/kernel/slab");
    if (!d) return -1;
    int n = 0;
    char path[128];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || n == kMaxCaches) continue;
        // A cache merged into another is a link to it: the objects are
        // counted once, under the real cache's name.
        struct stat st;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s", e->d_name);
        if (lstat(path, &st) || S_ISLNK(st.st_mode)) continue;
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/shrink", e->d_name);
        utest_write_once(path, "1");
        snprintf(out[n].name, sizeof(out[n].name), "%s", e->d_name);
        n++;
    }
    closedir(d);
    usleep(200000);  // the freed objects' grace periods end
    for (int k = 0; k < n; k++) {
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objects", out[k].name);
        out[k].objects = first_figure(path);
        snprintf(path, sizeof(path), "/sys/kernel/slab/%s/objs_per_slab", out[k].name);
        out[k].per_slab = first_figure(path);
    }
    *memfree = meminfo("MemFree:");
    return n;
}

struct child {
    pid_t pid;
    const char* what;
};

template <typename F>
pid_t start(child* list, int* n, const char* what, F fn) {
    pid_t pid = fork();
    if (!pid) _exit(fn());
    list[*n].pid = pid;
    list[(*n)++].what = what;
    return pid;
}

bool mkdirs(const char* path) { return mkdir(path, 0755) == 0 || errno == EEXIST; }

struct mix_result {
    int failures;
    int hogs, hog_kills;
    long oom_kills;
};

// Runs the mix for duration_ms; with full, on all three volumes, with the
// hog rounds and swap on in the middle half.  Returns the failures seen.
mix_result run_mix(long duration_ms, bool full, bool fake) {
    mix_result res{};
    long shared = __sys_mmap(nullptr, kPage, 3, 0x21, -1, 0);
    if (shared < 0 && shared > -4096) return {1, 0, 0, 0};
    ctl = (control*)shared;
    memset(ctl, 0, sizeof(*ctl));
    ctl->fake = fake;
    int nvols = full ? 3 : 1;
    // Children catch the signals from their first instruction on; each
    // sets its own kind (with or without SA_RESTART) later.
    catch_signals(true);
    child kids[16];
    int nkids = 0;
    for (int v = 0; v < nvols; v++) {
        int vol = v;
        start(kids, &nkids, kVolName[v], [vol] { return writer(vol); });
    }
    start(kids, &nkids, "reader", [nvols] { return reader(nvols); });
    if (full) {
        start(kids, &nkids, "pipe ping-pong", [] { return pingpong(0); });
        start(kids, &nkids, "unix ping-pong", [] { return pingpong(1); });
        start(kids, &nkids, "tcp ping-pong", [] { return pingpong(2); });
        start(kids, &nkids, "fork churn", [] { return churn(); });
        start(kids, &nkids, "futex waiters", [] { return futexes(); });
    }
    child targets[16];
    memcpy(targets, kids, sizeof(kids));
    int ntargets = nkids;
    start(kids, &nkids, "signaller", [&targets, ntargets] {
        while (!ctl->stop) {
            for (int k = 0; k < ntargets; k++) kill(targets[k].pid, SIGUSR1);
            usleep(2000);
        }
        return 0;
    });
    long kills0 = vmstat("oom_kill ");
    long long t0 = utest_now_ms();
    if (full) {
        while (utest_now_ms() - t0 < duration_ms / 4) usleep(50000);
        if (swapon(kSwap, 0)) {
            printf("# swapon: %s\n", strerror(errno));
            res.failures++;
        }
        // Hog rounds until three quarters of the time, at most four.
        while (utest_now_ms() - t0 < duration_ms * 3 / 4 && res.hogs < 4) {
            pid_t h = fork();
            if (!h) hog();
            res.hogs++;
            int st = 0;
            while (waitpid(h, &st, 0) < 0 && errno == EINTR) {
            }
            res.hog_kills += WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
            printf("# hog %d: status %#x, swap used %ld kB\n", res.hogs, st,
                   meminfo("SwapTotal:") - meminfo("SwapFree:"));
            res.failures += log_faults();
            usleep(300000);
        }
        if (swapoff(kSwap)) {
            printf("# swapoff: %s\n", strerror(errno));
            res.failures++;
        }
    }
    while (utest_now_ms() - t0 < duration_ms) usleep(50000);
    ctl->stop = 1;
    for (int k = 0; k < nkids; k++) {
        int st = 0;
        while (waitpid(kids[k].pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
            printf("# %s: status %#x\n", kids[k].what, st);
            res.failures++;
        }
    }
    res.oom_kills = vmstat("oom_kill ") - kills0;
    res.failures += log_faults();
    printf("# %lld ms: files %u/%u/%u, %lu bytes read back, %lu round trips, %lu forks, %lu signals handled, "
           "%d hogs (%d killed), %ld kills\n",
           utest_now_ms() - t0, ctl->written[0], ctl->written[1], ctl->written[2], ctl->checked,
           ctl->trips, ctl->forks, ctl->signals, res.hogs, res.hog_kills, res.oom_kills);
    if (ctl->fake) {
        printf("# the faked mismatch was never compared\n");
        res.failures++;
    }
    __sys_munmap((void*)shared, kPage);
    return res;
}

// Every file of the tmpfs goes; the ones on the card and the stick stay
// for the host.
void empty_tmpfs() {
    DIR* d = opendir("/load_tmp/load");
    char path[128];
    while (d) {
        dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof(path), "/load_tmp/load/%s", e->d_name);
        unlink(path);
    }
    if (d) closedir(d);
}

void wait_for(const char* dev) {
    struct stat st;
    for (long long end = utest_now_ms() + 10000; stat(dev, &st) != 0 && utest_now_ms() < end;) usleep(20000);
}

}  // namespace

// The negative run: a short mix on the tmpfs whose reader and writers
// expect one byte that is not there must fail.
UTEST(load_mix, a_faked_mismatch_fails_the_run) {
    REQUIRE(mkdirs(kTmpMount) && mount("tmpfs", kTmpMount, "tmpfs", 0, "size=4m") == 0);
    REQUIRE(mkdirs("/load_tmp/load"));
    mix_result r = run_mix(1500, false, true);
    empty_tmpfs();
    CHECK(umount2(kTmpMount, 0) == 0);
    printf("# %d failures with the faked mismatch\n", r.failures);
    CHECK(r.failures >= 1);
}

// The counts the run took, for the case that judges them.
struct load_counts {
    long free0, free1;
    int n0, n1;
    slab_count before[kMaxCaches], after[kMaxCaches];
};
const char* const kCountsFile = "/load_counts";

UTEST(load_mix, nothing_is_lost) {
    alarm(240);
    unlink(kCountsFile);
    wait_for(kSdVolume);
    wait_for(kUsbVolume);
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0);
    log_faults();  // the boot's own lines are not the load's
    // The counts are taken with nothing mounted, before and after: what a
    // volume keeps while it is mounted goes with its unmount.
    static load_counts lc;
    lc.n0 = settle_and_count(lc.before, &lc.free0);
    REQUIRE(lc.n0 > 0);
    REQUIRE(mkdirs(kTmpMount) && mount("tmpfs", kTmpMount, "tmpfs", 0, "size=4m") == 0);
    REQUIRE(mkdirs(kSdMount) && mount(kSdVolume, kSdMount, "ext4", 0, nullptr) == 0);
    REQUIRE(mkdirs(kUsbMount) && mount(kUsbVolume, kUsbMount, "vfat", 0, nullptr) == 0);
    for (int v = 0; v < 3; v++) REQUIRE(mkdirs(vol_dir(v)));
    mix_result r = run_mix(30000, true, false);
    CHECK(r.failures == 0);
    CHECK(r.hogs > 0 && r.hog_kills == r.hogs);
    CHECK(r.oom_kills == r.hog_kills);
    empty_tmpfs();
    CHECK(umount2(kTmpMount, 0) == 0);
    CHECK(umount2(kSdMount, 0) == 0);
    CHECK(umount2(kUsbMount, 0) == 0);
    lc.n1 = settle_and_count(lc.after, &lc.free1);
    REQUIRE(lc.n1 > 0);
    int fd = open(kCountsFile, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    REQUIRE(fd >= 0 && write_all(fd, &lc, sizeof(lc)));
    close(fd);
}

UTEST(load_mix, nothing_is_leaked) {
    static load_counts lc;
    int fd = open(kCountsFile, O_RDONLY);
    REQUIRE(fd >= 0 && read_all(fd, &lc, sizeof(lc)) == (long)sizeof(lc));
    close(fd);
    // Free memory comes back within 1 MiB: what may stay is state that
    // outlives the processes for a while (a TCP connection in time-wait
    // for 60 s, the kernel log's records) and pages that reclaim has not
    // taken back from the slab caches' partly used slabs.
    printf("# MemFree %ld kB before, %ld kB after\n", lc.free0, lc.free1);
    CHECK(lc.free1 >= lc.free0 - 1024);
    // Each cache comes back within two slabs' worth of objects (the ones
    // its active and partial slabs keep, and the time-wait socket), or a
    // tenth for caches that hold more than twenty slabs.  The bio caches
    // may keep 256 more: the per-processor bio cache holds up to that many
    // freed bios for the next requests.
    int grown = 0;
    for (int k = 0; k < lc.n1; k++) {
        long was = -1, per = lc.after[k].per_slab > 0 ? lc.after[k].per_slab : 1;
        for (int j = 0; j < lc.n0; j++)
            if (!strcmp(lc.before[j].name, lc.after[k].name)) was = lc.before[j].objects;
        if (was < 0) was = 0;  // a cache made during the load
        long slack = 2 * per > was / 10 ? 2 * per : was / 10;
        if (!strncmp(lc.after[k].name, "bio-", 4)) slack += 256;
        if (lc.after[k].objects <= was + slack) continue;
        printf("# slab %s: %ld objects, %ld before (%ld a slab)\n", lc.after[k].name, lc.after[k].objects, was, per);
        grown++;
    }
    CHECK(grown == 0);
}
