// Objects opened again through the paths that name an open object: the
// /proc/PID/fd links, /dev/fd, /dev/stdin and friends, and /proc/PID/cwd,
// root and exe.  Each kind of object in each open mode, as root and as
// 65534: the open works or is refused with one error, a pipe end opened
// again carries the pipe's data, and the kernel logs no fault.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

constexpr int kObject = 20;  // the descriptor each object is placed on
constexpr unsigned long kBytesReadable = 0x4004667f;

// Runs fn in a child, as root or as 65534 (still able to read its own
// /proc entries); the child's exit status, or -1.
int as_user(bool nobody, int (*fn)()) {
    pid_t pid = fork();
    if (pid == 0) {
        if (nobody && (__sys_setgid(65534) != 0 || __sys_setuid(65534) != 0)) _exit(100);
        __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0);
        _exit(fn());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// The kernel's fault reports so far: a case's own are the growth.
int kernel_faults() { return utest_log_count("BUG: ") + utest_log_count("Oops"); }

// Data both ways between a pipe's ends and the ends opened again: what
// the new write end writes the old read end reads, and the reverse, with
// the count and readiness right on the new read end.
int pipe_data_through(const char* prefix) {
    int p[2];
    if (pipe(p) != 0) return 1;
    char path[64];
    snprintf(path, sizeof(path), "%s%d", prefix, p[1]);
    int w = open(path, O_WRONLY | O_CREAT | O_TRUNC);
    snprintf(path, sizeof(path), "%s%d", prefix, p[0]);
    int r = open(path, O_RDONLY);
    if (w < 0 || r < 0) return 2;
    char buf[16] = {};
    if (write(w, "abc", 3) != 3 || read(p[0], buf, sizeof(buf)) != 3 || memcmp(buf, "abc", 3)) return 3;
    if (write(p[1], "defg", 4) != 4) return 4;
    int avail = -1;
    if (ioctl(r, kBytesReadable, &avail) != 0 || avail != 4) return 5;
    pollfd pf = {r, POLLIN, 0};
    if (poll(&pf, 1, 0) != 1 || !(pf.revents & POLLIN)) return 6;
    if (read(r, buf, sizeof(buf)) != 4 || memcmp(buf, "defg", 4)) return 7;
    // The end of the stream comes once every write end, old and new, is closed.
    close(p[1]);
    if (write(w, "h", 1) != 1 || read(r, buf, sizeof(buf)) != 1 || buf[0] != 'h') return 8;
    close(w);
    if (read(r, buf, sizeof(buf)) != 0 || read(p[0], buf, sizeof(buf)) != 0) return 9;
    close(r);
    close(p[0]);
    return 0;
}

const bool kUsers[] = {false, true};  // root, then 65534
const bool kOwnPid[] = {false, true};  // /proc/self, then /proc/PID
const char* const kPrefixes[] = {"/proc/self/fd/", "/dev/fd/"};

}  // namespace

// The links a system's start-up makes in /dev for the standard streams
// and the descriptor directory, when this one's did not.
UTEST_SETUP(descriptor_links) {
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
}

UTEST(reopen, pipe_ends_carry_the_pipes_data) {
    int faults = kernel_faults();
    for (bool nobody : kUsers) {
        for (const char* prefix : kPrefixes) {
            static const char* chosen;
            chosen = prefix;
            int st = as_user(nobody, [] { return pipe_data_through(chosen); });
            if (st != 0) printf("# %s as %s: step %d\n", prefix, nobody ? "65534" : "root", st);
            CHECK(st == 0);
        }
    }
    CHECK(kernel_faults() == faults);
}

namespace {

struct open_mode {
    const char* name;
    int flags;
};
const open_mode kModes[] = {
    {"read", O_RDONLY},
    {"write", O_WRONLY},
    {"read-write", O_RDWR},
    {"create-truncate", O_WRONLY | O_CREAT | O_TRUNC},
    {"read-nonblock", O_RDONLY | O_NONBLOCK},
    {"write-append", O_WRONLY | O_APPEND},
    {"path", O_PATH},
};
constexpr int kModeCount = sizeof(kModes) / sizeof(kModes[0]);

// The result of each mode (0 or the error), as root and as 65534.
struct object_kind {
    const char* name;
    int (*make)();  // a new descriptor on such an object, or -1
    int root[kModeCount];
    int nobody[kModeCount];
};

int make_pipe_read_end() {
    int p[2];
    return pipe(p) == 0 ? p[0] : -1;
}
int make_pipe_write_end() {
    int p[2];
    return pipe(p) == 0 ? p[1] : -1;
}
int make_socket() {
    int s[2];
    return socketpair(1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, s) == 0 ? s[0] : -1;
}
int make_eventfd() { return (int)__sys_eventfd2(0, 0); }
int make_epoll() { return (int)__sys_epoll_create1(0); }
int make_timerfd() { return (int)__sys_timerfd_create(1, 0); }
int make_signalfd() {
    unsigned long mask[2] = {1ul << (SIGUSR1 - 1), 0};
    return (int)__sys_signalfd4(-1, mask, 8, 0);
}
int make_pidfd() { return (int)__sys_pidfd_open(getpid(), 0); }
int make_memfd() { return (int)__sys_memfd_create("reopen", 0); }
int make_device() { return open("/dev/null", O_RDWR); }
int make_directory() { return open("/", O_RDONLY | O_DIRECTORY); }

constexpr int A = EACCES, X = ENXIO, D = EISDIR, N = EOPNOTSUPP;
const object_kind kKinds[] = {
    {"pipe read end", make_pipe_read_end, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"pipe write end", make_pipe_write_end, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"socket", make_socket, {X, X, X, X, X, X, 0}, {X, X, X, X, X, X, 0}},
    {"eventfd", make_eventfd, {X, X, X, X, X, X, 0}, {A, A, A, A, A, A, 0}},
    {"epoll", make_epoll, {X, X, X, X, X, X, 0}, {A, A, A, A, A, A, 0}},
    {"timerfd", make_timerfd, {X, X, X, X, X, X, 0}, {A, A, A, A, A, A, 0}},
    {"signalfd", make_signalfd, {X, X, X, X, X, X, 0}, {A, A, A, A, A, A, 0}},
    {"pidfd", make_pidfd, {0, 0, 0, N, 0, 0, 0}, {A, A, A, A, A, A, 0}},
    {"memfd", make_memfd, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"device", make_device, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
    {"directory", make_directory, {0, D, D, D, 0, D, 0}, {0, D, D, D, 0, D, 0}},
};

// The opened file is used as far as its mode lets it without waiting:
// a pipe end opened again must reach its pipe.
void use_opened(int fd, int flags) {
    char c = 'x';
    if (!(flags & O_PATH)) {
        int avail;
        ioctl(fd, kBytesReadable, &avail);
        if ((flags & O_ACCMODE) != O_RDONLY) write(fd, &c, 1);
        if ((flags & O_NONBLOCK) && (flags & O_ACCMODE) != O_WRONLY) read(fd, &c, 1);
    }
    pollfd pf = {fd, POLLIN | POLLOUT, 0};
    poll(&pf, 1, 0);
    close(fd);
}

// The open of path in each mode against the expected results; the count
// of differences (each printed).
int try_modes(const char* kind, const char* path, const int* want) {
    int wrong = 0;
    for (int m = 0; m < kModeCount; m++) {
        int fd = open(path, kModes[m].flags, 0600);
        int got = fd >= 0 ? 0 : errno;
        if (fd >= 0) use_opened(fd, kModes[m].flags);
        if (got != want[m]) {
            dprintf(99, "# %s through %s, %s: error %d, expected %d\n", kind, path, kModes[m].name, got, want[m]);
            wrong++;
        }
    }
    return wrong;
}

bool reopen_as_nobody;

// Every kind of object through every path that names a descriptor; the
// report goes to descriptor 99, which stays the console while the
// standard descriptors are the object.
int every_kind_through_every_link() {
    int wrong = 0;
    for (const object_kind& k : kKinds) {
        int fd = k.make();
        if (fd < 0 || dup2(fd, kObject) != kObject) {
            dprintf(99, "# %s: not made (%d)\n", k.name, errno);
            wrong++;
            continue;
        }
        if (fd != kObject) close(fd);
        const int* want = reopen_as_nobody ? k.nobody : k.root;
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", kObject);
        wrong += try_modes(k.name, path, want);
        snprintf(path, sizeof(path), "/proc/%d/fd/%d", getpid(), kObject);
        wrong += try_modes(k.name, path, want);
        snprintf(path, sizeof(path), "/dev/fd/%d", kObject);
        wrong += try_modes(k.name, path, want);
        static const char* const std_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
        for (int s = 0; s < 3; s++) {
            int saved = dup(s);
            dup2(kObject, s);
            wrong += try_modes(k.name, std_names[s], want);
            dup2(saved, s);
            close(saved);
        }
        close(kObject);
    }
    return wrong > 99 ? 99 : wrong;
}

// Runs the table walk fn as root and as 65534, its report on descriptor
// 99: the differences counted, and the kernel's fault reports added.
void walk_as_each_user(int (*fn)()) {
    int faults = kernel_faults();
    fflush(stdout);
    REQUIRE(dup2(1, 99) == 99);
    for (bool nobody : kUsers) {
        reopen_as_nobody = nobody;
        int st = as_user(nobody, fn);
        if (st != 0) printf("# as %s: %d differences\n", nobody ? "65534" : "root", st);
        CHECK(st == 0);
    }
    close(99);
    CHECK(kernel_faults() == faults);
}

}  // namespace

UTEST(reopen, every_kind_in_every_mode_through_every_link) { walk_as_each_user(every_kind_through_every_link); }

namespace {

// The process's own directories and program: cwd and root are
// directories, exe the running program (which no one may write).
struct process_link {
    const char* name;
    int root[kModeCount];
    int nobody[kModeCount];
};
constexpr int T = ETXTBSY;
const process_link kProcessLinks[] = {
    {"cwd", {0, D, D, D, 0, D, 0}, {0, D, D, D, 0, D, 0}},
    {"root", {0, D, D, D, 0, D, 0}, {0, D, D, D, 0, D, 0}},
    {"exe", {0, T, T, T, 0, T, 0}, {0, A, A, A, 0, A, 0}},
};

int process_links() {
    int wrong = 0;
    for (const process_link& l : kProcessLinks) {
        char path[64];
        for (bool own_pid : kOwnPid) {
            if (own_pid)
                snprintf(path, sizeof(path), "/proc/%d/%s", getpid(), l.name);
            else
                snprintf(path, sizeof(path), "/proc/self/%s", l.name);
            wrong += try_modes(l.name, path, reopen_as_nobody ? l.nobody : l.root);
        }
    }
    return wrong > 99 ? 99 : wrong;
}

}  // namespace

UTEST(reopen, process_links_in_every_mode) {
    if (chdir("/") != 0) utest_skip("no root directory");
    walk_as_each_user(process_links);
}

namespace {

// One end of a fresh pipe opened again in the given mode; the other ends
// stay in p. Returns the new descriptor or -1.
int reopen_end(const int* p, int end, int flags) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[end]);
    return open(path, flags);
}

// The counts of a pipe's reopened ends: each new end counts as a reader
// or a writer of its own, so the end of file, the broken pipe and the
// hang-up follow the ends still open, whatever the path they came by.
int pipe_counts() {
    char buf[8];
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    // A read end opened for writing is a writer: its data reaches the
    // read end, and the reader sees no end of file while it is open.
    if (pipe(p) != 0) return 1;
    int w = reopen_end(p, 0, O_WRONLY);
    if (w < 0 || write(w, "a", 1) != 1 || read(p[0], buf, 1) != 1 || buf[0] != 'a') return 2;
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    if (read(p[0], buf, 1) != -1 || errno != EAGAIN) return 3;
    close(w);
    if (read(p[0], buf, 1) != 0) return 4;
    close(p[0]);
    // Read-write on either end is both: alone it keeps the pipe alive.
    for (int end = 0; end < 2; end++) {
        if (pipe(p) != 0) return 5;
        int rw = reopen_end(p, end, O_RDWR);
        close(p[0]);
        close(p[1]);
        if (rw < 0 || write(rw, "bc", 2) != 2 || read(rw, buf, 2) != 2 || memcmp(buf, "bc", 2)) return 6;
        close(rw);
    }
    // A write end opened for reading is a reader: with the first read end
    // gone the write still succeeds, and fails only once it goes too.
    if (pipe(p) != 0) return 7;
    int r = reopen_end(p, 1, O_RDONLY);
    close(p[0]);
    if (r < 0 || write(p[1], "d", 1) != 1 || read(r, buf, 1) != 1 || buf[0] != 'd') return 8;
    close(r);
    if (write(p[1], "e", 1) != -1 || errno != EPIPE) return 9;
    // Non-blocking opens never wait and are never refused: a write end
    // without readers opens and then gets the broken pipe; a read end
    // without writers opens and reads the end of file, with the hang-up.
    w = reopen_end(p, 1, O_WRONLY | O_NONBLOCK);
    if (w < 0) return 10;
    if (write(w, "f", 1) != -1 || errno != EPIPE) return 11;
    close(w);
    close(p[1]);
    if (pipe(p) != 0) return 12;
    close(p[1]);
    r = reopen_end(p, 0, O_RDONLY | O_NONBLOCK);
    if (r < 0 || read(r, buf, 1) != 0) return 13;
    pollfd pf = {r, POLLIN, 0};
    if (poll(&pf, 1, 0) != 1 || !(pf.revents & POLLHUP)) return 14;
    close(r);
    // A blocking read-only open of a read end whose writers are gone does
    // not wait for one either.
    r = reopen_end(p, 0, O_RDONLY);
    if (r < 0 || read(r, buf, 1) != 0) return 15;
    close(r);
    close(p[0]);
    // An empty pipe read through a new non-blocking read end: no data yet.
    if (pipe(p) != 0) return 16;
    r = reopen_end(p, 0, O_RDONLY | O_NONBLOCK);
    if (r < 0 || read(r, buf, 1) != -1 || errno != EAGAIN) return 17;
    close(r);
    close(p[0]);
    close(p[1]);
    return 0;
}

}  // namespace

UTEST(reopen, pipe_ends_count_as_their_new_mode) {
    int faults = kernel_faults();
    for (bool nobody : kUsers) {
        int st = as_user(nobody, pipe_counts);
        if (st != 0) printf("# as %s: step %d\n", nobody ? "65534" : "root", st);
        CHECK(st == 0);
    }
    CHECK(kernel_faults() == faults);
}
