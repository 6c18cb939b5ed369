// Pipes, FIFOs and readiness as a program sees them: data through a pipe,
// end of file, broken pipes, non-blocking ends and poll; splicing pipes into
// the null devices and duplicating them with tee.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

UTEST(pipes, data_and_end_of_file) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        for (int i = 0; i < 100; i++) write(p[1], "0123456789", 10);
        _exit(0);
    }
    close(p[1]);
    char buf[256];
    long total = 0, n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) total += n;
    CHECK(n == 0 && total == 1000);  // end of file once the writer is gone
    int st;
    waitpid(pid, &st, 0);
    close(p[0]);
}

UTEST(pipes, broken_pipe) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    CHECK_ERR(write(p[1], "x", 1), EPIPE);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        write(p[1], "x", 1);
        _exit(0);
    }
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE);
}

UTEST(pipes, non_blocking_ends) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    CHECK(fcntl(p[0], F_SETFL, O_NONBLOCK) == 0 && (fcntl(p[0], F_GETFL) & O_NONBLOCK));
    char buf[4096];
    CHECK_ERR(read(p[0], buf, 1), EAGAIN);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    memset(buf, 'x', sizeof(buf));
    long total = 0, n;
    while ((n = write(p[1], buf, sizeof(buf))) > 0) total += n;
    CHECK(n == -1 && errno == EAGAIN);
    CHECK(total >= 4096 && total % 4096 == 0);  // a full pipe holds whole pages here
    CHECK(read(p[0], buf, sizeof(buf)) == sizeof(buf));
    CHECK(write(p[1], buf, 1) == 1);  // room again
}

UTEST(pipes, poll_readiness) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    struct pollfd f[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
    CHECK(poll(f, 2, 0) == 1 && f[0].revents == 0 && f[1].revents == POLLOUT);
    write(p[1], "x", 1);
    CHECK(poll(f, 1, 0) == 1 && (f[0].revents & POLLIN));
    char c;
    read(p[0], &c, 1);
    close(p[1]);
    CHECK(poll(f, 1, 0) == 1 && (f[0].revents & POLLHUP));
    struct pollfd bad = {999, POLLIN, 0};
    CHECK(poll(&bad, 1, 0) == 1 && bad.revents == POLLNVAL);
}

UTEST(pipes, poll_waits_for_data_or_time) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    struct pollfd f = {p[0], POLLIN, 0};
    long long start = utest_now_ms();
    CHECK(poll(&f, 1, 100) == 0);
    long long ms = utest_now_ms() - start;
    CHECK(ms >= 100 && ms < 300);
    pid_t pid = fork();
    if (pid == 0) {
        usleep(50000);
        write(p[1], "y", 1);
        _exit(0);
    }
    CHECK(poll(&f, 1, 5000) == 1 && (f.revents & POLLIN));
    int st;
    waitpid(pid, &st, 0);
}

UTEST(pipes, fifo_between_processes) {
    char path[128];
    snprintf(path, sizeof(path), "%s/fifo", utest_scratch_dir());
    REQUIRE(mkfifo(path, 0600) == 0);
    CHECK_ERR(open(path, O_WRONLY | O_NONBLOCK), ENXIO);  // no reader yet
    pid_t pid = fork();
    if (pid == 0) {
        int w = open(path, O_WRONLY);  // waits for the reader
        write(w, "through", 7);
        _exit(0);
    }
    int r = open(path, O_RDONLY);
    REQUIRE(r >= 0);
    char buf[16] = {};
    long got = 0, n;
    while ((n = read(r, buf + got, sizeof(buf) - 1 - got)) > 0) got += n;
    CHECK(got == 7 && !strcmp(buf, "through"));
    int st;
    waitpid(pid, &st, 0);
}

UTEST(pipes, shell_pipeline) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        char* argv[] = {(char*)"sh", (char*)"-c", (char*)"echo hi | wc -c", nullptr};
        execve("/bin/sh", argv, environ);
        _exit(127);
    }
    close(p[1]);
    char buf[16] = {};
    long got = 0, n;
    while ((n = read(p[0], buf + got, sizeof(buf) - 1 - got)) > 0) got += n;
    CHECK(!strcmp(buf, "3\n"));
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

#include "syscalls.h"

// /proc/PID/fd names a pipe "pipe:[inode]" and an anonymous-inode file
// "anon_inode:[kind]".
UTEST(pipes, descriptor_links_name_the_pipe) {
    int p[2];
    REQUIRE(pipe(p) == 0);
    struct stat st;
    REQUIRE(fstat(p[0], &st) == 0);
    char path[64], want[64], got[64] = {};
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
    snprintf(want, sizeof(want), "pipe:[%llu]", (unsigned long long)st.st_ino);
    CHECK(readlink(path, got, sizeof(got) - 1) > 0);
    CHECK(!strcmp(got, want));
    int e = (int)__sys_eventfd2(0, 0);
    REQUIRE(e >= 0);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", e);
    memset(got, 0, sizeof(got));
    CHECK(readlink(path, got, sizeof(got) - 1) > 0);
    CHECK(!strcmp(got, "anon_inode:[eventfd]"));
    close(e);
    close(p[0]);
    close(p[1]);
}

// Data through a FIFO moves its times: a write its modification time, a
// read its access time.
UTEST(pipes, fifo_times_follow_reads_and_writes) {
    char path[128];
    snprintf(path, sizeof(path), "%s/timed-fifo", utest_scratch_dir());
    REQUIRE(mkfifo(path, 0600) == 0);
    int fd = open(path, O_RDWR);
    REQUIRE(fd >= 0);
    // Times at the epoch, so that any update shows.
    struct timespec old[2];
    old[0].tv_sec = old[1].tv_sec = 0;
    old[0].tv_nsec = old[1].tv_nsec = 0;
    REQUIRE(__sys_utimensat_time64(-100, path, old, 0) == 0);
    struct timespec now;
    REQUIRE(clock_gettime(0, &now) == 0);
    struct stat st;
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_mtim.tv_sec == 0 && st.st_atim.tv_sec == 0);
    // The clock may still be within seconds of the epoch: a moved time is
    // one that is no longer exactly the epoch, and not beyond now.
    REQUIRE(write(fd, "tick", 4) == 4);
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0);
    CHECK(st.st_mtim.tv_sec <= now.tv_sec + 2);
    CHECK(st.st_atim.tv_sec == 0 && st.st_atim.tv_nsec == 0);
    char buf[8];
    REQUIRE(read(fd, buf, sizeof(buf)) == 4);
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_atim.tv_sec != 0 || st.st_atim.tv_nsec != 0);
    CHECK(st.st_atim.tv_sec <= now.tv_sec + 2);
    close(fd);
}

namespace {
// A record of the many-writers test: its writer, its number and a pattern
// that depends on both, so that a torn or mixed record shows.
constexpr int kWriters = 4, kReaders = 3, kRecords = 400;
constexpr size_t kRecord = 200;  // <= PIPE_BUF (4096): written whole

void make_record(unsigned char* r, int writer, int seq) {
    r[0] = (unsigned char)writer;
    r[1] = (unsigned char)(seq >> 8);
    r[2] = (unsigned char)seq;
    for (size_t i = 3; i < kRecord; i++) r[i] = (unsigned char)(writer * 31 + seq * 7 + i);
}

// 0 when r is a whole record; its writer and number.
int check_record(const unsigned char* r, int* writer, int* seq) {
    *writer = r[0];
    *seq = r[1] << 8 | r[2];
    if (*writer >= kWriters || *seq >= kRecords) return 1;
    unsigned char want[kRecord];
    make_record(want, *writer, *seq);
    return memcmp(r, want, kRecord) ? 2 : 0;
}
}  // namespace

// Several writers and readers on one pipe: every record of at most
// PIPE_BUF bytes arrives whole, once, and each reader sees a writer's
// records in the order written.
UTEST(pipes, many_writers_and_readers_keep_records_whole) {
    auto* seen = (unsigned*)__sys_mmap(0, kWriters * kRecords * sizeof(unsigned), 3, 0x21, -1, 0);
    REQUIRE((long)seen > 0 || (long)seen < -4096);
    memset(seen, 0, kWriters * kRecords * sizeof(unsigned));
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pids[kWriters + kReaders];
    for (int w = 0; w < kWriters; w++) {
        pids[w] = fork();
        if (pids[w] == 0) {
            close(p[0]);
            unsigned char r[kRecord];
            for (int i = 0; i < kRecords; i++) {
                make_record(r, w, i);
                if (write(p[1], r, kRecord) != (long)kRecord) _exit(1);
                if (i % 50 == w) __sys_sched_yield();
            }
            _exit(0);
        }
    }
    for (int k = 0; k < kReaders; k++) {
        pid_t pid = fork();
        pids[kWriters + k] = pid;
        if (pid == 0) {
            close(p[1]);
            int last[kWriters];
            for (int& l : last) l = -1;
            unsigned char r[kRecord];
            long n;
            while ((n = read(p[0], r, kRecord)) > 0) {
                if (n != (long)kRecord) _exit(2);  // a record was split
                int writer, seq;
                if (check_record(r, &writer, &seq)) _exit(3);
                if (seq <= last[writer]) _exit(4);  // out of order
                last[writer] = seq;
                __atomic_fetch_add(&seen[writer * kRecords + seq], 1u, __ATOMIC_RELAXED);
            }
            _exit(n == 0 ? 0 : 5);
        }
    }
    close(p[0]);
    close(p[1]);
    for (pid_t pid : pids) {
        int st;
        CHECK(waitpid(pid, &st, 0) == pid);
        if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# child %d status %#x\n", pid, st);
        CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int missing = 0, doubled = 0;
    for (int i = 0; i < kWriters * kRecords; i++) {
        if (seen[i] == 0) missing++;
        if (seen[i] > 1) doubled++;
    }
    CHECK(missing == 0);
    CHECK(doubled == 0);
}

namespace {

unsigned char row_byte(unsigned row, long i) { return (unsigned char)(row * 131 + i * 7 + (i >> 12)); }
void row_fill(unsigned char* b, long n, unsigned row) {
    for (long i = 0; i < n; i++) b[i] = row_byte(row, i);
}
bool row_holds(const unsigned char* b, long n, unsigned row) {
    for (long i = 0; i < n; i++)
        if (b[i] != row_byte(row, i)) return false;
    return true;
}
long pipe_bytes(int fd) {
    int n = -1;
    return __sys_ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
struct user_span {
    void* base;
    unsigned long len;
};
unsigned char spliced[6 * 4096] __attribute__((aligned(4096)));

}  // namespace

// A splice into the null or zero device takes exactly the bytes it reports
// from the pipe, whichever way they came in; what follows them is the next
// thing read, and an empty pipe without writers is the end (0).
UTEST(pipes, splice_into_null_and_zero_consumes_what_it_reports) {
    static const long sizes[] = {1, 100, 4095, 4096, 4097, 3 * 4096 + 5, 5 * 4096};
    static const char* const fills[] = {"write", "vmsplice", "splice"};
    char path[128];
    snprintf(path, sizeof(path), "%s/spliced", utest_scratch_dir());
    row_fill(spliced, sizeof(spliced), 1);
    int file = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(file >= 0 && write(file, spliced, sizeof(spliced)) == (long)sizeof(spliced));
    unsigned char after[64], got[128];
    row_fill(after, sizeof(after), 2);
    static const char* const devices[] = {"/dev/null", "/dev/zero"};
    for (const char* dev : devices) {
        int d = open(dev, O_WRONLY);
        REQUIRE(d >= 0);
        for (int k = 0; k < 3; k++) {
            for (long n : sizes) {
                int p[2];
                REQUIRE(pipe(p) == 0);
                long in;
                if (k == 0) {
                    in = write(p[1], spliced, n);
                } else if (k == 1) {
                    user_span span = {spliced, (unsigned long)n};
                    in = __sys_vmsplice(p[1], &span, 1, 0);
                } else {
                    long long off = 0;
                    in = __sys_splice(file, &off, p[1], 0, n, 0);
                }
                bool ok = in == n && write(p[1], after, sizeof(after)) == (long)sizeof(after);
                long out = __sys_splice(p[0], 0, d, 0, n, 0);
                long left = pipe_bytes(p[0]);
                long next = read(p[0], got, sizeof(got));
                ok = ok && out == n && left == (long)sizeof(after) && next == (long)sizeof(after) &&
                     !memcmp(got, after, sizeof(after));
                close(p[1]);
                long end = __sys_splice(p[0], 0, d, 0, 65536, 0);
                if (!ok || end != 0)
                    printf("# %s, %s of %ld: in %ld, spliced %ld, left %ld, read %ld, at the end %ld\n", dev, fills[k], n,
                           in, out, left, next, end);
                CHECK(ok && end == 0);
                close(p[0]);
            }
        }
        close(d);
    }
    close(file);
    unlink(path);
}

// tee of every size up to the pipe's capacity gives the duplicate exactly
// the bytes the source held, and they stay so while the source gets a short
// write into its last page, is emptied (read, or spliced into the null
// device) and is written again before the duplicate is read.
UTEST(pipes, tee_keeps_every_byte_of_every_size) {
    static long sizes[64 + 3 * 16];
    int rows = 0;
    for (long n = 1; n <= 64; n++) sizes[rows++] = n;
    for (long k = 1; k <= 16; k++)
        for (long d = -1; d <= 1; d++)
            if (k * 4096 + d > 64) sizes[rows++] = k * 4096 + d;
    static unsigned char buf[65536 + 8], got[65536 + 4096];
    int src[2], dup[2];
    REQUIRE(pipe(src) == 0 && pipe(dup) == 0);
    // Neither end waits: a pipe that is not drained shows as a failed row.
    const int ends[] = {src[0], src[1], dup[0], dup[1]};
    for (int fd : ends) fcntl(fd, F_SETFL, O_NONBLOCK);
    int null = open("/dev/null", O_WRONLY);
    REQUIRE(null >= 0);
    int bad = 0;
    for (int r = 0; r < rows; r++) {
        long n = sizes[r];
        if (n > 65536) continue;
        row_fill(buf, n, r);
        long in = write(src[1], buf, n);
        long teed = __sys_tee(src[0], dup[1], n, 0);
        // The short write goes in while the ring has a free slot.
        long t = n <= 15 * 4096 ? 5 : 0;
        long tail = t ? write(src[1], "tail!", t) : 0;
        long gone;
        if (r & 1) {
            gone = __sys_splice(src[0], 0, null, 0, n + t, 0);
        } else {
            gone = read(src[0], got, n + t);
            if (gone == n + t && (!row_holds(got, n, r) || memcmp(got + n, "tail!", t))) gone = -1;
        }
        row_fill(buf, n, r + 1000);
        long again = write(src[1], buf, n);
        long dn = 0, m;
        while (dn < (long)sizeof(got) && (m = read(dup[0], got + dn, sizeof(got) - dn)) > 0) dn += m;
        bool dup_ok = dn == n && row_holds(got, n, r);
        long sn = 0;
        while (sn < (long)sizeof(got) && (m = read(src[0], got + sn, sizeof(got) - sn)) > 0) sn += m;
        bool src_ok = sn == n && row_holds(got, n, r + 1000);
        if (in != n || teed != n || tail != t || gone != n + t || again != n || !dup_ok || !src_ok) {
            if (bad++ < 8)
                printf("# tee of %ld: wrote %ld, teed %ld, tail %ld, emptied %ld, again %ld, duplicate %ld%s, source %ld%s\n",
                       n, in, teed, tail, gone, again, dn, dup_ok ? "" : " (wrong)", sn, src_ok ? "" : " (wrong)");
            // Start the next row from empty pipes.
            while (read(src[0], got, sizeof(got)) > 0) {
            }
            while (read(dup[0], got, sizeof(got)) > 0) {
            }
        }
    }
    CHECK(bad == 0);
    close(null);
    for (int fd : ends) close(fd);
}
