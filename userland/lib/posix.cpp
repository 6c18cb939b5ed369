// The calls whose C form differs from the system call: 64-bit offsets and
// times, statx-based stat, directories, signals, waiting and sleeping, the
// system figures.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {
// Turns the kernel's result into the C convention: -2 becomes errno 2 and a return of -1. Only
// -4095 to -1 count as errors, so other large values pass through unchanged, and errno is
// untouched on success.
long check(long r) {
    if (r < 0 && r > -4096) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

struct statx_ts {
    long long sec;
    unsigned nsec;
    int reserved;
};
// The kernel fills this record, so the order and widths of the fields are fixed by its interface,
// with the birth time between the access and change times. The size check below catches a field
// added or resized by mistake.
struct statx_rec {
    unsigned mask, blksize;
    unsigned long long attributes;
    unsigned nlink, uid, gid;
    unsigned short mode, spare0;
    unsigned long long ino, size, blocks, attributes_mask;
    statx_ts atime, btime, ctime, mtime;
    unsigned rdev_major, rdev_minor, dev_major, dev_minor;
    unsigned long long mnt_id, spare2[13];
};
static_assert(sizeof(statx_rec) == 256);

constexpr int AT_EMPTY_PATH = 0x1000;
constexpr unsigned STATX_BASIC_STATS = 0x7ff;

// Device numbers arrive as separate major and minor parts and are joined again here. The 0 in each
// time is the pad word ahead of the nanoseconds.
void from_statx(const statx_rec& x, struct stat* st) {
    st->st_dev = makedev(x.dev_major, x.dev_minor);
    st->st_ino = x.ino;
    st->st_mode = x.mode;
    st->st_nlink = x.nlink;
    st->st_uid = x.uid;
    st->st_gid = x.gid;
    st->st_rdev = makedev(x.rdev_major, x.rdev_minor);
    st->st_size = (off_t)x.size;
    st->st_blksize = x.blksize;
    st->st_blocks = x.blocks;
    st->st_atim = {x.atime.sec, 0, (long)x.atime.nsec};
    st->st_mtim = {x.mtime.sec, 0, (long)x.mtime.nsec};
    st->st_ctim = {x.ctime.sec, 0, (long)x.ctime.nsec};
}
}  // namespace

extern "C" {
int fstatat(int dfd, const char* path, struct stat* st, int flags) {
    statx_rec x;
    long r = __sys_statx(dfd, path, flags, STATX_BASIC_STATS, &x);
    // Returning here leaves st untouched, since x holds nothing usable after a failure.
    if (r < 0) return (int)check(r);
    from_statx(x, st);
    return 0;
}
int stat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
// The empty path together with AT_EMPTY_PATH makes the kernel describe fd itself.
int fstat(int fd, struct stat* st) { return fstatat(fd, "", st, AT_EMPTY_PATH); }

// The 64-bit offset goes in as two words, high word first: 0x100000002 is passed as 1 and 2. The
// new position does not fit in a 32-bit return value either, so the kernel writes it to result,
// which is read only on success.
off_t lseek(int fd, off_t off, int whence) {
    long long result;
    long r = __sys__llseek(fd, (unsigned long)(off >> 32), (unsigned long)off, &result, whence);
    return r < 0 ? check(r) : result;
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    // The 64-bit offset takes an aligned register pair, after a pad word.
    return check(__sys_pread64(fd, buf, n, 0, (unsigned long)(off >> 32), (unsigned long)off));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    return check(__sys_pwrite64(fd, buf, n, 0, (unsigned long)(off >> 32), (unsigned long)off));
}

int truncate(const char* path, off_t len) {
    // The 0 is a pad word that puts the two halves of the length in an aligned register pair, as
    // in pread.
    return (int)check(__sys_truncate64(path, 0, (unsigned long)(len >> 32), (unsigned long)len));
}

int ftruncate(int fd, off_t len) {
    // As in truncate, the fd takes one register and the pad word the next.
    return (int)check(__sys_ftruncate64(fd, 0, (unsigned long)(len >> 32), (unsigned long)len));
}

// The mask drops any file type bits in mode, which would otherwise mix with S_IFIFO.
int mkfifo(const char* path, mode_t mode) { return mknod(path, S_IFIFO | (mode & 07777), 0); }

int mknod(const char* path, mode_t mode, dev_t dev) {
    // Packs the device number the way the kernel expects: the low 8 bits of the minor, then 12
    // bits of major, then the rest of the minor from bit 20. Major 8, minor 1 gives 0x801; major
    // 1, minor 256 gives 0x100100.
    unsigned d = (major(dev) & 0xfff) << 8 | (minor(dev) & 0xff) | (minor(dev) & ~0xffu) << 12;
    return (int)check(__sys_mknod(path, mode, d));
}

char* getcwd(char* buf, size_t n) {
    // The system call returns a length rather than a pointer, so success is turned into buf here.
    long r = __sys_getcwd(buf, n);
    return check(r) < 0 ? nullptr : buf;
}

pid_t wait(int* status) { return waitpid(-1, status, 0); }

int clock_gettime(int clock, struct timespec* ts) {
    long r = __sys_clock_gettime64(clock, ts);
    if (r >= 0) ts->__pad = 0;
    return (int)check(r);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    // Working on a copy lets the pad word be cleared without writing to the caller's const struct.
    struct timespec r = *req;
    r.__pad = 0;
    return (int)check(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &r, rem));
}

int usleep(unsigned long usec) {
    // 1500000 splits into 1 second and 500000 * 1000 nanoseconds, which keeps the nanoseconds
    // below one second.
    struct timespec ts = {(long long)(usec / 1000000), 0, (long)(usec % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
}

unsigned sleep(unsigned seconds) {
    struct timespec ts = {seconds, 0, 0}, rem = {0, 0, 0};
    // When a signal cuts the sleep short, rem holds the time left and its whole seconds are
    // returned: with 2.7 seconds left the result is 2. rem starts at zero, so a failure that
    // leaves it unwritten returns 0.
    if (nanosleep(&ts, &rem) < 0) return (unsigned)rem.tv_sec;
    return 0;
}

// ---- signals ----
struct kernel_sigaction {
    // This is the kernel's field order, which is why sigaction copies field by field in both
    // directions.
    unsigned long handler, flags, restorer;
    sigset_t mask;
};
static_assert(sizeof(kernel_sigaction) == 20);

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    kernel_sigaction k, o;
    if (act) k = {(unsigned long)act->sa_handler, act->sa_flags, (unsigned long)act->sa_restorer, act->sa_mask};
    // A null act only queries and a null old discards the previous action. The kernel also wants
    // the size of the mask, 8 bytes here.
    long r = __sys_sigaction(sig, act ? &k : nullptr, old ? &o : nullptr, sizeof(sigset_t));
    if (r < 0) return (int)check(r);
    // Written only after the call succeeded and after act was read, so act and old may be the same
    // struct.
    if (old) *old = {(sighandler_t)o.handler, o.flags, (void (*)(void))o.restorer, o.mask};
    return 0;
}

sighandler_t signal(int sig, sighandler_t handler) {
    // SA_RESTART lets the kernel resume many interrupted calls instead of failing them with EINTR.
    // The empty mask blocks no further signals while the handler runs.
    struct sigaction act = {handler, SA_RESTART, nullptr, {{0, 0}}}, old;
    return sigaction(sig, &act, &old) < 0 ? SIG_ERR : old.sa_handler;
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    return (int)check(__sys_sigprocmask(how, set, old, sizeof(sigset_t)));
}

// A normal return is also -1, with errno EINTR, once a handler has run.
int sigsuspend(const sigset_t* mask) { return (int)check(__sys_sigsuspend(mask, sizeof(sigset_t))); }

int sigemptyset(sigset_t* s) {
    s->sig[0] = s->sig[1] = 0;
    return 0;
}

int sigfillset(sigset_t* s) {
    s->sig[0] = s->sig[1] = ~0ul;
    return 0;
}

// Sets errno itself, so the three set functions only have to return -1. It also keeps sig - 1 from
// going negative in their shifts and indexes.
static bool sig_valid(int sig) {
    if (sig > 0 && sig < NSIG) return true;
    errno = EINVAL;
    return false;
}

int sigaddset(sigset_t* s, int sig) {
    if (!sig_valid(sig)) return -1;
    // Signals count from 1 and bits from 0: signal 9 is bit 8 of word 0, and signal 33 is bit 0 of
    // word 1.
    s->sig[(sig - 1) / 32] |= 1ul << ((sig - 1) % 32);
    return 0;
}

int sigdelset(sigset_t* s, int sig) {
    if (!sig_valid(sig)) return -1;
    s->sig[(sig - 1) / 32] &= ~(1ul << ((sig - 1) % 32));
    return 0;
}

int sigismember(const sigset_t* s, int sig) {
    if (!sig_valid(sig)) return -1;
    return (int)(s->sig[(sig - 1) / 32] >> ((sig - 1) % 32) & 1);
}

// The index is the signal number. Slot 0 is null, so signal_number has to start its search at 1.
static const char* const signal_names[32] = {
    nullptr, "HUP",  "INT",  "QUIT", "ILL",  "TRAP", "ABRT",   "BUS",  "FPE",    "KILL", "USR1",
    "SEGV",  "USR2", "PIPE", "ALRM", "TERM", "STKFLT", "CHLD", "CONT", "STOP",   "TSTP", "TTIN",
    "TTOU",  "URG",  "XCPU", "XFSZ", "VTALRM", "PROF", "WINCH", "IO",  "PWR",    "SYS"};

const char* signal_name(int sig) { return sig > 0 && sig < 32 ? signal_names[sig] : nullptr; }

// Accepts the name with or without "SIG", so "SIGINT" and "INT" both give 2. Case matters, and an
// unknown name gives -1.
int signal_number(const char* name) {
    if (!strncmp(name, "SIG", 3)) name += 3;
    for (int i = 1; i < 32; i++)
        if (!strcmp(signal_names[i], name)) return i;
    return -1;
}

int raise(int sig) { return kill(getpid(), sig); }

// ---- programs ----
int execvp(const char* file, char* const argv[]) {
    // A name with a slash is a path already and is not looked up in PATH.
    if (strchr(file, '/')) return execve(file, argv, environ);
    const char* path = getenv("PATH");
    if (!path) path = "/bin:/sbin:/usr/bin:/usr/sbin";
    char buf[512];
    // What the caller sees if no directory has the file. A different failure, such as EACCES,
    // replaces it below, so a later directory that merely lacks the file does not hide it.
    int err = ENOENT;
    while (*path) {
        size_t n = strcspn(path, ":");
        // The 2 is for the slash and the terminator: "/bin" and "ls" need 8 bytes. A combination
        // that does not fit is skipped and the search goes on.
        if (n + strlen(file) + 2 <= sizeof(buf)) {
            memcpy(buf, path, n);
            buf[n] = '/';
            strcpy(buf + n + 1, file);
            // Returns only on failure, so reaching the next line means this candidate did not
            // start.
            execve(buf, argv, environ);
            if (errno != ENOENT) err = errno;
        }
        path += n;
        if (*path == ':') path++;
    }
    errno = err;
    return -1;
}

// ---- directories ----
struct DIR {
    int fd;
    // buf holds len bytes of entries from the last system call, and pos is the offset of the next
    // one to hand out.
    int pos, len;
    char buf[2048];
};

DIR* opendir(const char* path) {
    // O_DIRECTORY makes the open fail for anything but a directory, and O_CLOEXEC closes the
    // descriptor when another program is executed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = (DIR*)malloc(sizeof(DIR));
    if (!d) {
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    // Equal values mean an empty buffer, so the first readdir fetches entries.
    d->pos = d->len = 0;
    return d;
}

// The entry returned lies in the buffer of d: a later call may overwrite it and closedir frees it.
struct dirent* readdir(DIR* d) {
    if (d->pos >= d->len) {
        long n = __sys_getdents64(d->fd, d->buf, sizeof(d->buf));
        if (n <= 0) {
            // Both the end and an error return null. Only an error sets errno, so a caller that
            // must tell them apart clears errno first.
            if (n < 0) check(n);
            return nullptr;
        }
        d->len = (int)n;
        d->pos = 0;
    }
    struct dirent* e = (struct dirent*)(d->buf + d->pos);
    // Entries vary in length, and each one carries its own.
    d->pos += e->d_reclen;
    return e;
}

int closedir(DIR* d) {
    int r = close(d->fd);
    free(d);
    return r;
}
}

// ---- system figures ----
extern "C" {
// The size of the struct is passed to the kernel with the statfs calls, so a changed layout should
// stop the build here.
static_assert(sizeof(struct statfs) == 88);
static_assert(sizeof(struct sysinfo) == 64);

int statfs(const char* path, struct statfs* st) { return (int)check(__sys_statfs64(path, sizeof(*st), st)); }
int fstatfs(int fd, struct statfs* st) { return (int)check(__sys_fstatfs64(fd, sizeof(*st), st)); }
int sysinfo(struct sysinfo* info) { return (int)check(__sys_system_info(info)); }
int klogctl(int action, char* buf, int len) { return (int)check(__sys_syslog(action, buf, len)); }
}
