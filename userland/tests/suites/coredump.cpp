// Core dumps as a program sees them: a process of three threads killed by
// SIGABRT leaves an ELF core with a status note (and floating-point note)
// for each thread, each carrying that thread's id and registers.  The core's headers and notes are printed in hex
// ("# core: " lines) for the host, whose llvm-readelf reads the notes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core_target.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

namespace {

// A thread of the caller's group that sits in pause() on its own stack,
// with r14-r31 holding marker + 0 .. marker + 17 and f14 the double at
// fmark (the registers a core must keep per thread); the thread id, or
// -errno.
long spawn_pausing_thread(void* stack_top, unsigned long marker = 0, const double* fmark = nullptr) {
    static const double zero = 0;
    register long r0 asm("r0") = 120;  // clone
    register long r3 asm("r3") = 0x50f00;  // VM, FS, FILES, SIGHAND, THREAD, SYSVSEM
    register long r4 asm("r4") = (long)stack_top;
    register long r5 asm("r5") = 0;
    register long r6 asm("r6") = 0;
    register long r7 asm("r7") = 0;
    // The marker and the double's address cross the call in r15 and r14,
    // which a system call keeps (the volatile ones it need not); only the
    // new thread, which never comes back, writes the others.
    asm volatile(
        "mr 14, %[fmark]\n\t"
        "mr 15, %[marker]\n\t"
        "sc\n\t"
        "bns+ 1f\n\t"
        "neg 3, 3\n\t"
        "b 2f\n"
        "1:\tcmpwi 3, 0\n\t"
        "bne 2f\n\t"
        "lfd 14, 0(14)\n\t"
        "addi 16, 15, 2\n\taddi 17, 15, 3\n\taddi 18, 15, 4\n\taddi 19, 15, 5\n\t"
        "addi 20, 15, 6\n\taddi 21, 15, 7\n\taddi 22, 15, 8\n\taddi 23, 15, 9\n\t"
        "addi 24, 15, 10\n\taddi 25, 15, 11\n\taddi 26, 15, 12\n\taddi 27, 15, 13\n\t"
        "addi 28, 15, 14\n\taddi 29, 15, 15\n\taddi 30, 15, 16\n\taddi 31, 15, 17\n\t"
        "addi 14, 15, 0\n\taddi 15, 15, 1\n"
        "3:\tli 0, 29\n\t"  // the new thread: pause() for ever
        "sc\n\t"
        "b 3b\n"
        "2:"
        : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
        : [fmark] "b"(fmark ? fmark : &zero), [marker] "r"(marker)
        : "r8", "r9", "r10", "r11", "r12", "r14", "r15", "cr0", "ctr", "xer", "memory");
    return r3;
}

// The markers of the core's two pausing threads: r14 of thread i holds
// marker(i), and f14 the double fmarks[i].
unsigned long marker(int i) { return 0x51a00000ul + ((unsigned long)i << 16); }
const double fmarks[2] = {1234.5, -0.0078125};

alignas(16) char stacks[2][8192];

unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3]; }

unsigned char core[65536];

}  // namespace

UTEST(coredump, every_thread_in_the_core) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir);
    char pattern[128];
    snprintf(pattern, sizeof(pattern), "%s/core.%%p", dir);
    REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", pattern) == 0);
    // The threads' ids come back through a pipe.
    int ids[2];
    REQUIRE(pipe(ids) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long unlimited[2] = {~0ul, ~0ul};
        __sys_setrlimit(4, unlimited);  // RLIMIT_CORE
        utest_write_file("/proc/self/coredump_filter", "0");  // headers and notes only
        long tids[2];
        for (int i = 0; i < 2; i++)
            if ((tids[i] = spawn_pausing_thread(stacks[i] + sizeof(stacks[i]) - 64, marker(i), &fmarks[i])) <= 0)
                _exit(2);
        if (write(ids[1], tids, sizeof(tids)) != (long)sizeof(tids)) _exit(4);
        usleep(10000);
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    close(ids[1]);
    long tids[2] = {};
    CHECK(read(ids[0], tids, sizeof(tids)) == (long)sizeof(tids));
    close(ids[0]);
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    saved.restore();
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && (st & 0x80));
    char path[160];
    snprintf(path, sizeof(path), "%s/core.%d", dir, pid);
    int fd = open(path, O_RDONLY);
    REQUIRE(fd >= 0);
    long n = 0, r;
    while (n < (long)sizeof(core) && (r = read(fd, core + n, sizeof(core) - n)) > 0) n += r;
    close(fd);
    REQUIRE(n >= 52 && !memcmp(core, "\177ELF", 4));
    const unsigned char* note_ph = core + be32(core + 28);
    REQUIRE(be32(note_ph) == 4);
    unsigned noff = be32(note_ph + 4), nsize = be32(note_ph + 16);
    REQUIRE(noff + nsize <= (unsigned)n);
    int status_notes = 0, fp_notes = 0;
    long note_pid[3] = {};
    unsigned long note_sp[3] = {};
    // r14-r31 of each status note, f14 of each floating-point note (the
    // notes come thread by thread, status first).
    unsigned long note_r14[3][18] = {};
    unsigned char note_f14[3][8] = {};
    bool program_listed = false;
    const char* prog = utest_program_name();
    for (unsigned at = noff; at < noff + nsize;) {
        unsigned namesz = be32(core + at), descsz = be32(core + at + 4), type = be32(core + at + 8);
        if (type == 1 && descsz == 268 && status_notes < 3) {
            // pr_pid at 24, the general registers from 72 (r1 at 76).
            const unsigned char* desc = core + at + 12 + ((namesz + 3) & ~3u);
            note_pid[status_notes] = (long)be32(desc + 24);
            note_sp[status_notes] = be32(desc + 76);
            for (int k = 0; k < 18; k++) note_r14[status_notes][k] = be32(desc + 72 + 4 * (14 + k));
        }
        if (type == 2 && descsz >= 33 * 8 && fp_notes < 3 && fp_notes == status_notes - 1)
            memcpy(note_f14[fp_notes], core + at + 12 + ((namesz + 3) & ~3u) + 14 * 8, 8);
        if (type == 1) status_notes++;
        if (type == 2) fp_notes++;
        if (type == 0x46494c45) {  // the mapped files: the program's segments map its file
            const unsigned char* desc = core + at + 12 + ((namesz + 3) & ~3u);
            for (unsigned i = 0; i + strlen(prog) <= descsz; i++)
                if (!memcmp(desc + i, prog, strlen(prog) + 1)) program_listed = true;
        }
        at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    CHECK(program_listed);
    CHECK(status_notes == 3);
    CHECK(fp_notes == 3);
    // One note per thread, each with the thread's own id, and a pausing
    // thread's stack pointer inside its own stack.
    for (int i = 0; i < 2; i++) {
        int found = -1;
        for (int k = 0; k < 3; k++)
            if (note_pid[k] == tids[i]) found = k;
        printf("# thread %ld: note %d\n", tids[i], found);
        CHECK(found >= 0);
        if (found < 0) continue;
        CHECK(note_sp[found] >= (unsigned long)stacks[i] && note_sp[found] < (unsigned long)stacks[i] + sizeof(stacks[i]));
        // Its own markers in r14-r31 and f14.
        int wrong = 0;
        for (int k = 0; k < 18; k++) wrong += note_r14[found][k] != marker(i) + k;
        if (wrong) printf("# thread %ld: r14 %#lx r31 %#lx in its note\n", tids[i], note_r14[found][0], note_r14[found][17]);
        CHECK(wrong == 0);
        CHECK(!memcmp(note_f14[found], &fmarks[i], 8));
        // For the host's debugger: the thread, its r14 marker and f14's bits.
        unsigned char b[8];
        memcpy(b, &fmarks[i], 8);
        printf("# core-thread: %ld %#lx %02x%02x%02x%02x%02x%02x%02x%02x\n", tids[i], marker(i), b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7]);
    }
    CHECK(note_pid[0] == pid);
    // Headers and notes for the host's llvm-readelf.
    unsigned shown = noff + nsize;
    for (unsigned at = 0; at < shown; at += 32) {
        char line[96];
        int len = snprintf(line, sizeof(line), "# core: ");
        for (unsigned i = at; i < at + 32 && i < shown; i++) len += snprintf(line + len, sizeof(line) - len, "%02x", core[i]);
        printf("%s\n", line);
    }
    unlink(path);
}

namespace {
// The core lines the host reads, with their prefix.
void print_core(const char* prefix, const unsigned char* data, unsigned len) {
    for (unsigned at = 0; at < len; at += 32) {
        char line[120];
        int n = snprintf(line, sizeof(line), "%s", prefix);
        for (unsigned i = at; i < at + 32 && i < len; i++) n += snprintf(line + n, sizeof(line) - n, "%02x", data[i]);
        printf("%s\n", line);
    }
}
}  // namespace

// A core pattern "@PATH" sends the dump over a UNIX stream socket: the
// receiver listening at PATH accepts one connection and reads the whole
// core up to the end of the stream.
UTEST(coredump, core_over_a_unix_socket) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    unix_address addr = {1 /* AF_UNIX */, {}};
    snprintf(addr.path, sizeof(addr.path), "%s/core.sock", dir);
    int listener = socket(1, 1 /* SOCK_STREAM */, 0);
    REQUIRE(listener >= 0);
    REQUIRE(bind(listener, &addr, (int)(2 + strlen(addr.path) + 1)) == 0);
    REQUIRE(listen(listener, 4) == 0);
    char pattern[128];
    snprintf(pattern, sizeof(pattern), "@%s", addr.path);
    REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", pattern) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(listener);
        utest_write_file("/proc/self/coredump_filter", "0");  // headers and notes only
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    long n = 0;
    pollfd pf = {listener, POLLIN, 0};
    int ready = poll(&pf, 1, 3000);
    CHECK(ready == 1);
    if (ready == 1) {
        int conn = accept4(listener, nullptr, nullptr, 0);
        CHECK(conn >= 0);
        // The connection names the process that dumped.
        int cred[3] = {}, len = sizeof(cred);
        CHECK(getsockopt(conn, 1 /* SOL_SOCKET */, 21 /* SO_PEERCRED */, cred, &len) == 0 && cred[0] == pid);
        long r;
        while (conn >= 0 && n < (long)sizeof(core) && (r = read(conn, core + n, sizeof(core) - n)) > 0) n += r;
        if (conn >= 0) close(conn);
    }
    int st = 0;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    saved.restore();
    close(listener);
    printf("# %ld bytes received\n", n);
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && (st & 0x80));
    REQUIRE(n >= 52 && !memcmp(core, "\177ELF", 4));
    CHECK(core[16] == 0 && core[17] == 4);  // a core file
    const unsigned char* note_ph = core + be32(core + 28);
    REQUIRE(be32(note_ph) == 4);
    unsigned noff = be32(note_ph + 4), nsize = be32(note_ph + 16);
    REQUIRE(noff + nsize <= (unsigned)n);
    bool own_status = false;
    for (unsigned at = noff; at < noff + nsize;) {
        unsigned namesz = be32(core + at), descsz = be32(core + at + 4), type = be32(core + at + 8);
        const unsigned char* desc = core + at + 12 + ((namesz + 3) & ~3u);
        if (type == 1 && descsz == 268 && (long)be32(desc + 24) == pid) own_status = true;
        at += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    CHECK(own_status);
    print_core("# socket core: ", core, noff + nsize);
}

namespace {
bool read_all(int fd, void* buf, long len) {
    long n = 0, r;
    while (n < len && (r = read(fd, (char*)buf + n, len - n)) > 0) n += r;
    return n == len;
}

void put_be32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// A receiver's reply to the "@@" request and what must follow.
struct request_case {
    const char* name;
    unsigned size;  // the reply's size word; the reply sent is that long (at most 32 bytes)
    unsigned spare;
    unsigned mask;  // low word of the 64-bit mask
    unsigned mark;  // the system's answer
    bool data;      // the core follows the mark
    bool dumped;    // the wait status says "core dumped"
};
}  // namespace

// A core pattern "@@PATH" asks the receiver first: the system sends its
// request (size 16, reply size 16, mask 0xf), the receiver answers with a
// size, a spare word and the way it wants (write 0x1, it reads the process
// itself 0x2, reject 0x4, plus wait 0x8), and the system acknowledges with
// a mark: 0 accepted, 1 reply too short, 2 too long, 3 unknown bits or a
// spare word set, 4 not exactly one way.
UTEST(coredump, request_protocol_over_a_unix_socket) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    unix_address addr = {1 /* AF_UNIX */, {}};
    snprintf(addr.path, sizeof(addr.path), "%s/core-req.sock", dir);
    unlink(addr.path);
    int listener = socket(1, 1 /* SOCK_STREAM */, 0);
    REQUIRE(listener >= 0);
    REQUIRE(bind(listener, &addr, (int)(2 + strlen(addr.path) + 1)) == 0);
    REQUIRE(listen(listener, 4) == 0);
    char pattern[128];
    snprintf(pattern, sizeof(pattern), "@@%s", addr.path);
    REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", pattern) == 0);
    const request_case cases[] = {
        {"write and wait", 16, 0, 0x9, 0, true, true},
        {"write", 16, 0, 0x1, 0, true, true},
        {"receiver reads", 16, 0, 0x2, 0, false, true},
        {"reject", 16, 0, 0x4, 0, false, false},
        {"short reply", 8, 0, 0x1, 1, false, false},
        {"long reply", 32, 0, 0x1, 2, false, false},
        {"unknown bit", 16, 0, 0x11, 3, false, false},
        {"two ways", 16, 0, 0x3, 4, false, false},
        {"no way", 16, 0, 0x8, 4, false, false},
        {"spare word", 16, 1, 0x1, 3, false, false},
    };
    for (const request_case& c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            utest_write_file("/proc/self/coredump_filter", "0");
            kill(getpid(), SIGABRT);
            _exit(3);
        }
        bool request_ok = false, mark_ok = false;
        unsigned mark = ~0u;
        long n = 0;
        pollfd pf = {listener, POLLIN, 0};
        int conn = poll(&pf, 1, 3000) == 1 ? accept4(listener, nullptr, nullptr, 0) : -1;
        if (conn >= 0) {
            unsigned char req[16];
            request_ok = read_all(conn, req, 16) && be32(req) == 16 && be32(req + 4) == 16 && be32(req + 8) == 0 &&
                         be32(req + 12) == 0xf;
            unsigned char reply[32] = {};
            put_be32(reply, c.size);
            put_be32(reply + 4, c.spare);
            put_be32(reply + 12, c.mask);
            write(conn, reply, c.size);
            unsigned char m[4];
            mark_ok = read_all(conn, m, 4);
            if (mark_ok) mark = be32(m);
            long r;
            while ((r = read(conn, core + n, sizeof(core) - n)) > 0 && n < (long)sizeof(core)) n += r;
            close(conn);
        }
        int st = 0;
        CHECK(waitpid(pid, &st, 0) == pid);
        if (!request_ok || mark != c.mark || (n > 0) != c.data || !!(st & 0x80) != c.dumped)
            printf("# %s: request %d, mark %u, %ld bytes, status %#x\n", c.name, request_ok, mark, n, st);
        CHECK(request_ok);
        CHECK(mark_ok && mark == c.mark);
        CHECK((n > 0) == c.data);
        if (c.data) CHECK(n >= 52 && !memcmp(core, "\177ELF", 4) && core[17] == 4);
        CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
        CHECK(!!(st & 0x80) == c.dumped);
    }
    saved.restore();
    close(listener);
    unlink(addr.path);
}

// With fs.suid_dumpable 2 a process whose identity changed dumps as the
// superuser, to an absolute path taken from the first process's root, not
// from a root the process chose itself.
UTEST(coredump, suid_dump_goes_under_the_first_root) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    char suid_saved[16] = {};
    REQUIRE(utest_read_file("/proc/sys/fs/suid_dumpable", suid_saved, sizeof(suid_saved)) > 0);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    char jail[160], core_path[160], pattern[160];
    snprintf(jail, sizeof(jail), "%s/suid-jail", dir);
    snprintf(core_path, sizeof(core_path), "%s/core.suid2", dir);
    mkdir(jail, 0755);
    unlink(core_path);
    REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", core_path) == 0);
    REQUIRE(utest_write_file("/proc/sys/fs/suid_dumpable", "2") == 0);
    pid_t pid = fork();
    if (pid == 0) {
        unsigned long unlimited[2] = {~0ul, ~0ul};
        __sys_setrlimit(4, unlimited);  // RLIMIT_CORE
        utest_write_file("/proc/self/coredump_filter", "0");
        if (__sys_chroot(jail) != 0 || chdir("/") != 0) _exit(10);
        if (__sys_setuid(65534) != 0) _exit(11);
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    int st = 0;
    CHECK(waitpid(pid, &st, 0) == pid);
    utest_write_file("/proc/sys/fs/suid_dumpable", suid_saved);
    saved.restore();
    if (!(st & 0x80)) utest_print_log_lines("coredump: ");
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && (st & 0x80));
    struct stat sb;
    CHECK(stat(core_path, &sb) == 0 && sb.st_uid == 0 && (sb.st_mode & 0777) == 0600 && sb.st_size >= 52);
    snprintf(pattern, sizeof(pattern), "%s%s", jail, core_path);
    CHECK(stat(pattern, &sb) != 0);  // nothing inside the process's own root
    unlink(core_path);
    rmdir(jail);
}

namespace {
// The core target of a killed dump: a receiver that takes the dump's
// connection or pipe and never reads it.
struct stalled_target {
    const char* name;
    bool socket;  // an "@" socket receiver, else the pipe helper below
};

// A child that dumps a core far larger than any buffer between it and its
// receiver: 1 MiB of written memory.
pid_t fork_large_dumper() {
    pid_t pid = fork();
    if (pid == 0) {
        static volatile char bulk[1 << 20];  // volatile: the stores must stay
        for (unsigned i = 0; i < sizeof(bulk); i += 512) bulk[i] = (char)i;
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    return pid;
}
}  // namespace

// The pipe helpers still running (children of kthreadd named comm) are
// killed, and waited for until /proc no longer lists them.
static void end_helpers(const char* comm) {
    for (int round = 0; round < 200; round++) {
        bool left = false;
        DIR* d = opendir("/proc");
        if (!d) return;
        while (dirent* e = readdir(d)) {
            int pid = atoi(e->d_name);
            if (pid <= 2) continue;
            char path[48], stat_text[256];
            snprintf(path, sizeof(path), "/proc/%d/stat", pid);
            if (utest_read_file(path, stat_text, sizeof(stat_text)) <= 0) continue;
            const char* open_paren = strchr(stat_text, '(');
            const char* close_paren = strrchr(stat_text, ')');
            if (!open_paren || !close_paren || atoi(close_paren + 4) != 2) continue;
            if ((size_t)(close_paren - open_paren - 1) != strlen(comm) || strncmp(open_paren + 1, comm, strlen(comm)))
                continue;
            kill(pid, SIGKILL);
            left = true;
        }
        closedir(d);
        if (!left) return;
        usleep(10000);
    }
}

// SIGKILL stops a dump whose receiver never reads: the process was killed
// by SIGKILL and no core is reported.
UTEST(coredump, kill_ends_a_stalled_dump) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    const stalled_target targets[] = {{"socket", true}, {"pipe helper", false}};
    for (const stalled_target& t : targets) {
        int listener = -1;
        if (t.socket) {
            listener = listen_for_cores(dir, "core-stall.sock");
            REQUIRE(listener >= 0);
        } else {
            REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", "|/bin/sleep 20") == 0);
        }
        pid_t pid = fork_large_dumper();
        int conn = -1;
        if (t.socket) {
            pollfd pf = {listener, POLLIN, 0};
            if (poll(&pf, 1, 3000) == 1) conn = accept4(listener, nullptr, nullptr, 0);
            CHECK(conn >= 0);
        }
        usleep(500000);
        kill(pid, SIGKILL);
        int st = 0;
        CHECK(waitpid(pid, &st, 0) == pid);
        if (st != SIGKILL) printf("# %s: status %#x\n", t.name, st);
        CHECK(st == SIGKILL);
        if (conn >= 0) close(conn);
        if (listener >= 0) close(listener);
        if (!t.socket) end_helpers("sleep");  // nothing of the case outlives it
    }
    saved.restore();
}

namespace {
long long realtime_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}
}  // namespace

// The dump waits for every other thread to reach its dump point however
// long that takes: a thread held off the processor for 1.5 s by a
// real-time spinner of higher priority keeps the dump (whose thread is
// above the spinner) from being written until the spinner is done.
UTEST(coredump, dump_waits_for_a_thread_held_off_the_processor) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    char path[160];
    snprintf(path, sizeof(path), "%s/core.late", dir);
    unlink(path);
    REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", path) == 0);
    int ready[2], go[2], done[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0 && pipe(done) == 0);
    constexpr int kFifo = 1;
    pid_t dumper = fork();
    if (dumper == 0) {
        unsigned long unlimited[2] = {~0ul, ~0ul};
        __sys_setrlimit(4, unlimited);  // RLIMIT_CORE
        utest_write_file("/proc/self/coredump_filter", "0");
        long tid = spawn_pausing_thread(stacks[0] + sizeof(stacks[0]) - 64);
        int low = 40, high = 60;
        if (tid <= 0 || __sys_sched_setscheduler(tid, kFifo, &low) != 0 || __sys_sched_setscheduler(0, kFifo, &high) != 0)
            _exit(2);
        char c = 'r';
        write(ready[1], &c, 1);
        read(go[0], &c, 1);
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    char c;
    REQUIRE(read(ready[0], &c, 1) == 1);
    pid_t spinner = fork();
    if (spinner == 0) {
        int mid = 50;
        if (__sys_sched_setscheduler(0, kFifo, &mid) != 0) _exit(2);
        long long start = utest_now_ms();
        write(go[1], "g", 1);  // the dumper runs at once, above this one
        while (utest_now_ms() - start < 1500) {
        }
        long long end = realtime_ns();
        write(done[1], &end, sizeof(end));
        _exit(0);
    }
    int st = 0, spin_st = 0;
    CHECK(waitpid(dumper, &st, 0) == dumper);
    CHECK(waitpid(spinner, &spin_st, 0) == spinner && spin_st == 0);
    long long spin_end = 0;
    CHECK(read(done[0], &spin_end, sizeof(spin_end)) == sizeof(spin_end));
    saved.restore();
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && (st & 0x80));
    struct stat sb;
    REQUIRE(stat(path, &sb) == 0);
    long long written = sb.st_mtim.tv_sec * 1000000000ll + sb.st_mtim.tv_nsec;
    printf("# core written %lld ms after the spinner ended\n", (written - spin_end) / 1000000);
    CHECK(written + 50000000 >= spin_end);  // the file times are coarse
    unlink(path);
}


namespace {
// The bytes of mapped file id at offset off; the host computes the same
// (check_core_notes.py --maps). The first file begins with the ELF magic
// and may be run, so the header page of its untouched private map is
// dumped under the default filter.
unsigned char mapped_byte(int id, unsigned off) {
    if (id == 1 && off < 4) return (unsigned char)"\177ELF"[off];
    return (unsigned char)(off * 31 + (unsigned)id * 17 + (off >> 9) + 1);
}

constexpr unsigned kMapSize = 0x2000, kBigHole = 1u << 20;

// The areas of the crasher, as it reports their addresses.
enum { map_priv_untouched, map_priv_touched, map_shared_untouched, map_shared_touched, anon_half, big_hole, n_areas };
const char* const map_names[] = {"map-priv-untouched", "map-priv-touched", "map-shared-untouched", "map-shared-touched"};

// A child that maps the four files, an anonymous area with its first page
// written, and a large one with only its last page written; it reports their addresses, waits
// for the word to go and dumps with SIGABRT under the given filter.
pid_t fork_mapping_crasher(const char* dir, const char* filter, int report, int go) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    unsigned long unlimited[2] = {~0ul, ~0ul};
    __sys_setrlimit(4, unlimited);
    if (utest_write_file("/proc/self/coredump_filter", filter) != 0) _exit(2);
    unsigned long at[n_areas];
    for (int i = 0; i < 4; i++) {
        char path[160];
        snprintf(path, sizeof(path), "%s/%s", dir, map_names[i]);
        int fd = open(path, i >= 2 ? O_RDWR : O_RDONLY);
        bool shared = i >= 2;
        long a = __sys_mmap(nullptr, kMapSize, shared && i == 3 ? 3 : 1, shared ? 1 : 2, fd, 0);
        if (fd < 0 || (a < 0 && a > -4096)) _exit(3);
        close(fd);
        at[i] = (unsigned long)a;
    }
    volatile unsigned char sink = 0;
    for (unsigned off = 0; off < kMapSize; off += 4096) {
        sink = sink + ((volatile unsigned char*)at[map_priv_touched])[off];
        sink = sink + ((volatile unsigned char*)at[map_shared_touched])[off];
    }
    volatile unsigned char* w = (volatile unsigned char*)at[map_shared_touched];
    w[5] = w[5];  // a store of the byte it holds: the page is dirty, the file the same
    long anon = __sys_mmap(nullptr, kMapSize, 3, 0x22, -1, 0);
    // Executable too, so the two anonymous areas stay apart.
    long big = __sys_mmap(nullptr, kBigHole, 7, 0x22, -1, 0);
    if ((anon < 0 && anon > -4096) || (big < 0 && big > -4096)) _exit(4);
    memset((void*)anon, 0x5a, 4096);
    memset((void*)(big + kBigHole - 4096), 0x6b, 4096);
    at[anon_half] = (unsigned long)anon;
    at[big_hole] = (unsigned long)big;
    if (write(report, at, sizeof(at)) != (long)sizeof(at)) _exit(5);
    char c;
    if (read(go, &c, 1) != 1) _exit(6);
    kill(getpid(), SIGABRT);
    _exit(7);
}

unsigned be16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

// The whole of a file (or -1); *buf is malloc'd.
long read_whole(const char* path, unsigned char** buf) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return -1;
    }
    *buf = (unsigned char*)malloc(sb.st_size + 1);
    long n = 0, r;
    while (*buf && n < sb.st_size && (r = read(fd, *buf + n, sb.st_size - n)) > 0) n += r;
    close(fd);
    return n;
}

// The start and end of the [vdso] line of a maps text.
bool vdso_range(const char* maps, unsigned long* start, unsigned long* end) {
    const char* v = strstr(maps, "[vdso]");
    if (!v) return false;
    while (v > maps && v[-1] != '\n') v--;
    char* dash;
    *start = strtoul(v, &dash, 16);
    if (*dash != '-') return false;
    *end = strtoul(dash + 1, nullptr, 16);
    return *end > *start;
}

// One LOAD header of a core: where its bytes sit, how many were dumped
// and how large the area is.
struct load_header {
    unsigned offset, filesz, memsz;
};
bool find_load(const unsigned char* core, long n, unsigned long vaddr, load_header* out) {
    if (n < 52) return false;
    unsigned phoff = be32(core + 28), phnum = be16(core + 44);
    for (unsigned i = 0; i < phnum && phoff + (i + 1) * 32 <= (unsigned long)n; i++) {
        const unsigned char* ph = core + phoff + i * 32;
        if (be32(ph) == 1 && be32(ph + 8) == vaddr) {
            *out = {be32(ph + 4), be32(ph + 16), be32(ph + 20)};
            return out->offset + (unsigned long)out->filesz <= (unsigned long)n;
        }
    }
    return false;
}

constexpr const char* kCardMount = "/tmp/coremnt";

// The core's bytes that are not zero, in 32-byte lines with their offset,
// for the host (check_core_notes.py --maps rebuilds the core from them).
void print_sparse_core(const unsigned char* core, long n) {
    printf("# mapcore-size: %ld\n", n);
    static const unsigned char zero[32] = {};
    for (long at = 0; at < n; at += 32) {
        long len = n - at < 32 ? n - at : 32;
        if (!memcmp(core + at, zero, len)) continue;
        char line[128];
        int k = snprintf(line, sizeof(line), "# mapcore: %lx ", at);
        for (long i = 0; i < len; i++) k += snprintf(line + k, sizeof(line) - k, "%02x", core[at + i]);
        printf("%s\n", line);
    }
}
}  // namespace

// Memory a process would read is in its core: file areas hold the file's
// bytes whether touched or not, the vdso its code; only the pages no one
// wrote of an anonymous area (a large hole among them) read as zeros. Under
// the default filter 0x33 the untouched private map of a file that starts
// with the ELF magic gives its header page and the other file maps nothing;
// under 0x7f every file map is dumped whole; so in the core written to a
// file and in the one a pipe helper received. The 0x7f file core and
// the crasher's maps are printed for the host (readelf, the file note
// against the maps, the file bytes); in the storage boot they are dumped
// on the card's ext4 partition and the host reads them from the image.
// Without the pages faulted in for the
// dump the untouched maps and the vdso read as zeros ("bytes differ").
UTEST(coredump, file_areas_hold_the_file_bytes) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    // On the card the files, the 0x7f file core and the crasher's maps are
    // left for the host, which reads them from the image.
    bool on_card = utest_card_boot();
    char card_dir[64];
    if (on_card) {
        mkdir(kCardMount, 0755);
        REQUIRE(mount("/dev/mmcblk0p2", kCardMount, "ext4", 0, nullptr) == 0);
        snprintf(card_dir, sizeof(card_dir), "%s/cores", kCardMount);
        REQUIRE(mkdir(card_dir, 0755) == 0 || errno == EEXIST);
        dir = card_dir;
    }
    char limit_text[32] = {};
    REQUIRE(utest_read_file("/proc/sys/kernel/core_pipe_limit", limit_text, sizeof(limit_text)) > 0);
    static unsigned char content[kMapSize];
    for (int i = 0; i < 4; i++) {
        char path[160];
        snprintf(path, sizeof(path), "%s/%s", dir, map_names[i]);
        for (unsigned off = 0; off < kMapSize; off++) content[off] = mapped_byte(i + 1, off);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        REQUIRE(fd >= 0 && write(fd, content, kMapSize) == (long)kMapSize);
        close(fd);
        // The first is a program: its header page is dumped without a look
        // at the page (which stays untouched until the dump).
        if (i == 0) REQUIRE(chmod(path, 0755) == 0);
    }
    char self_maps[4096] = {};
    unsigned long vdso_start = 0, vdso_end = 0;
    REQUIRE(utest_read_file("/proc/self/maps", self_maps, sizeof(self_maps) - 1) > 0);
    REQUIRE(vdso_range(self_maps, &vdso_start, &vdso_end));
    // The helper waits for its pipe to end before the dump counts as done.
    utest_write_file("/proc/sys/kernel/core_pipe_limit", "1");
    // 0x7f first: its crashers inherit a heap that no core was read into yet.
    static const char* const filters[] = {"0x7f", "0x33"};
    for (const char* filter : filters) {
        bool all = !strcmp(filter, "0x7f");
        unsigned char* cores[2] = {};
        long sizes[2] = {-1, -1};
        // Both crashers dump before any core is read, so their heaps are
        // alike.
        unsigned long areas[2][n_areas] = {};
        static char maps[2][4096];
        pid_t pids[2] = {};
        for (int target = 0; target < 2; target++) {
            char pattern[200];
            if (target == 0) snprintf(pattern, sizeof(pattern), "%s/mapcore.%%p", dir);
            else snprintf(pattern, sizeof(pattern), "|/bin/dd of=%s/mapcore-pipe.%%p bs=4096", dir);
            REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", pattern) == 0);
            int report[2], go[2];
            REQUIRE(pipe(report) == 0 && pipe(go) == 0);
            pid_t pid = pids[target] = fork_mapping_crasher(dir, filter, report[1], go[0]);
            close(report[1]);
            close(go[0]);
            CHECK(read(report[0], areas[target], sizeof(areas[target])) == (long)sizeof(areas[target]));
            char maps_path[48];
            snprintf(maps_path, sizeof(maps_path), "/proc/%d/maps", pid);
            memset(maps[target], 0, sizeof(maps[target]));
            CHECK(utest_read_file(maps_path, maps[target], sizeof(maps[target]) - 1) > 0);
            write(go[1], "x", 1);
            close(go[1]);
            close(report[0]);
            int st = 0;
            REQUIRE(waitpid(pid, &st, 0) == pid);
            CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT && (st & 0x80));
        }
        for (int target = 0; target < 2; target++) {
            char path[160];
            snprintf(path, sizeof(path), target == 0 ? "%s/mapcore.%d" : "%s/mapcore-pipe.%d", dir, pids[target]);
            sizes[target] = read_whole(path, &cores[target]);
            if (on_card && target == 0 && all) {
                char kept[160];
                snprintf(kept, sizeof(kept), "%s/mapcore-0x7f", dir);
                CHECK(rename(path, kept) == 0);
                snprintf(kept, sizeof(kept), "%s/maps-0x7f.txt", dir);
                int fd = open(kept, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                CHECK(fd >= 0 && write(fd, maps[0], strlen(maps[0])) == (long)strlen(maps[0]));
                close(fd);
            }
            unlink(path);
            const unsigned char* core = cores[target];
            const unsigned long* at = areas[target];
            long n = sizes[target];
            REQUIRE(n >= 52 && core && !memcmp(core, "\177ELF", 4));
            // Each area's header and bytes.
            for (int i = 0; i < n_areas; i++) {
                load_header h;
                bool found = find_load(core, n, at[i], &h);
                unsigned whole = i == big_hole ? kBigHole : kMapSize;
                unsigned want = i < 4 && !all ? (i == map_priv_untouched ? 4096 : 0) : whole;
                if (!found || h.memsz != whole || h.filesz != want) {
                    printf("# %s %s area %d: found %d memsz %#x filesz %#x, want %#x of %#x\n", filter,
                           target ? "pipe" : "file", i, found, found ? h.memsz : 0, found ? h.filesz : 0, want, whole);
                    CHECK(false);
                    continue;
                }
                bool same = true;
                for (unsigned off = 0; off < h.filesz && same; off++) {
                    unsigned char expect = i < 4                              ? mapped_byte(i + 1, off)
                                           : i == anon_half && off < 4096         ? 0x5a
                                           : i == big_hole && off >= kBigHole - 4096 ? 0x6b
                                                                                  : 0;
                    same = core[h.offset + off] == expect;
                }
                if (!same) printf("# %s %s area %d: bytes differ\n", filter, target ? "pipe" : "file", i);
                CHECK(same);
            }
            // The vdso as the live process holds it (the child's is the parent's).
            load_header v;
            CHECK(find_load(core, n, vdso_start, &v) && v.filesz == vdso_end - vdso_start);
            if (v.filesz == vdso_end - vdso_start) {
                bool same = !memcmp(core + v.offset, (const void*)vdso_start, v.filesz);
                if (!same) printf("# %s %s: vdso bytes differ\n", filter, target ? "pipe" : "file");
                CHECK(same);
            }
            if (target == 0 && all && !on_card) {
                char* save = nullptr;
                for (char* line = strtok_r(maps[0], "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
                    printf("# mapcore-maps: %s\n", line);
                print_sparse_core(core, n);
            }
        }
        // The pipe helper received as many bytes, its holes as zeros.
        CHECK(sizes[0] == sizes[1] && sizes[0] > 0);
        free(cores[0]);
        free(cores[1]);
    }
    if (char* nl = strchr(limit_text, '\n')) *nl = 0;
    utest_write_file("/proc/sys/kernel/core_pipe_limit", limit_text);
    saved.restore();
    if (on_card) {
        sync();
        CHECK(umount2(kCardMount, 0) == 0);
        return;
    }
    for (int i = 0; i < 4; i++) {
        char path[160];
        snprintf(path, sizeof(path), "%s/%s", dir, map_names[i]);
        unlink(path);
    }
}
