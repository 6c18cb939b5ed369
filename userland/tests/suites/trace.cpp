// A tracer in the style of a system-call tracer: it stops a child at each
// system call's entry and exit, reads the call with PTRACE_GET_SYSCALL_INFO
// and the registers with PTRACE_GETREGSET, and changes a result with
// PTRACE_SETREGSET.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "tracer.h"
#include "utest.h"

using namespace tracer;

namespace {

// The child: stops for its tracer, then makes two calls and reports what
// the second one answered.
[[noreturn]] void traced_child() {
    __sys_ptrace(kTraceMe, 0, 0, 0);
    raise(SIGSTOP);
    long pid = __sys_getpid();
    long again = __sys_getpid();
    _exit(again == 4242 && pid > 0 ? 0 : 1);
}

// Resumes to the next system-call stop; false when the child ended.
bool next_stop(pid_t pid) {
    int st;
    if (__sys_ptrace(kSyscall, pid, 0, 0) != 0) return false;
    if (waitpid(pid, &st, 0) != pid) return false;
    return WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80);
}
}  // namespace

UTEST(trace, syscall_info_and_register_sets) {
    pid_t pid = fork();
    if (pid == 0) traced_child();
    REQUIRE(pid > 0);
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
    REQUIRE(__sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0);

    // Outside a system-call stop the record has its header only.
    syscall_info info;
    memset(&info, 0xff, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 24);
    CHECK(info.op == 0 && info.arch == 0x14);

    // Entry of the first getpid.
    REQUIRE(next_stop(pid));
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 80);
    CHECK(info.op == 1);
    CHECK(info.entry.nr == __NR_getpid);
    CHECK(info.ip != 0 && info.sp != 0);
    unsigned regs[48];
    iovec32 iov = {regs, sizeof(regs)};
    CHECK(__sys_ptrace(kGetRegset, pid, 1, &iov) == 0);
    CHECK(iov.len == 192);
    CHECK(regs[0] == __NR_getpid);
    CHECK(regs[32] == info.ip);  // the instruction pointer word
    // A short buffer gets a whole number of registers.
    unsigned two[2];
    iovec32 small = {two, 8};
    CHECK(__sys_ptrace(kGetRegset, pid, 1, &small) == 0 && small.len == 8 && two[0] == __NR_getpid);
    unsigned long long fp[33];
    iovec32 fiov = {fp, sizeof(fp)};
    CHECK(__sys_ptrace(kGetRegset, pid, 2, &fiov) == 0 && fiov.len == 264);
    iovec32 bad = {regs, sizeof(regs)};
    CHECK(__sys_ptrace(kGetRegset, pid, 0x200, &bad) == -EINVAL);

    // Its exit: the child's pid, no error.
    REQUIRE(next_stop(pid));
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 33);
    CHECK(info.op == 2);
    CHECK(info.exit.rval == pid && info.exit.is_error == 0);
    // Only as much as asked is copied.
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, 4, &info) == 33);
    CHECK(info.op == 2 && info.arch == 0);

    // The second getpid answers what the tracer writes into r3 at its exit.
    REQUIRE(next_stop(pid));
    REQUIRE(next_stop(pid));
    iov = {regs, sizeof(regs)};
    REQUIRE(__sys_ptrace(kGetRegset, pid, 1, &iov) == 0);
    regs[3] = 4242;
    CHECK(__sys_ptrace(kSetRegset, pid, 1, &iov) == 0 && iov.len == 192);
    // Resume to the end.
    __sys_ptrace(7 /* continue */, pid, 0, 0);
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (!WIFEXITED(st)) __sys_ptrace(kKill, pid, 0, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// ---- a debugger's reach into its tracee's memory ----

namespace {
volatile unsigned data_word = 0x11223344;
volatile unsigned long stack_word_at;  // where the child keeps a word on its stack
volatile int calls;

// The breakpoint's place: a call the tracer watches for.
__attribute__((noinline)) void watched() {
    calls = calls + 1;
    asm volatile("" ::: "memory");
}

// The child of a debugging session: stops for its tracer, calls watched()
// and ends 0 when it saw what the tracer wrote into its data and stack.
[[noreturn]] void debugged_child() {
    volatile unsigned on_stack = 0x55667788;
    stack_word_at = (unsigned long)&on_stack;
    __sys_ptrace(kTraceMe, 0, 0, 0);
    raise(SIGSTOP);
    watched();
    _exit(data_word == 0xcafe0001 && on_stack == 0xcafe0002 && calls == 1 ? 0 : 1);
}

// The whole of a file; its length, or -1.
long read_whole(const char* path, char* buf, long cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    long n = 0, r;
    while (n < cap && (r = read(fd, buf + n, cap - n)) > 0) n += r;
    close(fd);
    return n;
}

char file_before[1 << 20], file_after[1 << 20];

// One session, run by the caller as it is (root or uid 65534): data, stack
// and text read and written, a breakpoint set, hit, restored and stepped
// past; the count of failed checks.
int debug_session() {
    int bad = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            printf("# uid %d: %s\n", (int)getuid(), what);
            bad++;
        }
    };
    long size = read_whole(utest_program_name(), file_before, sizeof(file_before));
    pid_t pid = fork();
    if (pid == 0) debugged_child();
    if (!wait_stop(pid, SIGSTOP)) return 100;
    unsigned long text = (unsigned long)&watched;
    unsigned original = *(volatile unsigned*)text;
    expect(peek(kPeekData, pid, (unsigned long)&data_word) == 0x11223344, "PEEKDATA of data");
    expect(peek(kPeekText, pid, text) == original, "PEEKTEXT of code");
    long long at = peek(kPeekData, pid, (unsigned long)&stack_word_at);
    expect(at > 0 && peek(kPeekData, pid, (unsigned long)at) == 0x55667788, "PEEKDATA of stack");
    expect(__sys_ptrace(kPokeData, pid, (unsigned long)&data_word, 0xcafe0001) == 0, "POKEDATA");
    expect(at > 0 && __sys_ptrace(kPokeData, pid, (unsigned long)at, 0xcafe0002) == 0, "POKEDATA of stack");
    unsigned seen = 0;
    iovec32 local = {&seen, 4}, remote = {(void*)&data_word, 4};
    expect(__sys_process_vm_readv(pid, &local, 1, &remote, 1, 0) == 4 && seen == 0xcafe0001, "poked word seen");
    // The breakpoint: into the read-only text, through a private copy.
    expect(__sys_ptrace(kPokeText, pid, text, kTrap) == 0, "POKETEXT of the trap");
    expect(peek(kPeekText, pid, text) == kTrap, "the trap in the tracee");
    expect(*(volatile unsigned*)text == original, "the tracer's own text unchanged");
    expect(__sys_ptrace(kCont, pid, 0, 0) == 0 && wait_stop(pid, SIGTRAP), "SIGTRAP at the breakpoint");
    expect(tracee_nip(pid) == text, "stopped at the breakpoint's address");
    // /proc/PID/mem reaches the same memory, the read-only text included.
    char mem_path[48];
    snprintf(mem_path, sizeof(mem_path), "/proc/%d/mem", pid);
    int mfd = open(mem_path, O_RDWR);
    unsigned w = 0, v = 0xcafe0001;
    expect(mfd >= 0 && pread(mfd, &w, 4, (off_t)text) == 4 && w == kTrap, "mem read of the trap");
    expect(pwrite(mfd, &v, 4, (off_t)(unsigned long)&data_word) == 4, "mem write of data");
    expect(pwrite(mfd, &kTrap, 4, (off_t)text) == 4, "mem write into the text");
    close(mfd);
    expect(__sys_ptrace(kPokeText, pid, text, original) == 0, "POKETEXT restores the word");
    expect(__sys_ptrace(kSingleStep, pid, 0, 0) == 0 && wait_stop(pid, SIGTRAP), "single step");
    expect(tracee_nip(pid) == text + 4, "stepped past the breakpoint");
    __sys_ptrace(kCont, pid, 0, 0);
    int st = -1;
    if (waitpid(pid, &st, 0) == pid && !WIFEXITED(st)) {
        __sys_ptrace(kKill, pid, 0, 0);
        waitpid(pid, nullptr, 0);
    }
    expect(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a normal exit that saw the writes");
    expect(size > 0 && read_whole(utest_program_name(), file_after, sizeof(file_after)) == size &&
               !memcmp(file_before, file_after, (size_t)size),
           "the program file byte-identical");
    return bad;
}

// /bin/toolbox copied to path (a program); its length, or -1.
long copy_toolbox(const char* path) {
    long n = read_whole("/bin/toolbox", file_before, sizeof(file_before));
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = n > 0 && out >= 0 && write(out, file_before, n) == n && __sys_fsync(out) == 0;
    if (out >= 0) close(out);
    return ok ? n : -1;
}

int status_of(pid_t p) {
    int st = -1;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (st & 0x7f);
}
}  // namespace

// A breakpoint in the style of a debugger, as root and as uid 65534 on its
// own program.
UTEST(trace, peek_poke_and_a_breakpoint) {
    CHECK(debug_session() == 0);
    pid_t p = fork();
    if (p == 0) _exit(drop_to_nobody() ? debug_session() : 100);
    CHECK(status_of(p) == 0);
}

// A breakpoint at the entry of a program file: on the card's ext4
// partition in the storage boot (the host then compares the file with the
// toolbox it was copied from), on a tmpfs elsewhere. The program stops at
// its exec, gets a trap at its entry point through POKETEXT, stops there,
// has the word restored, steps past it and exits normally; the file reads
// as it was written, in the guest too.
UTEST(trace, breakpoint_at_a_program_files_entry) {
    const char* mnt = "/tmp/tracemnt";
    bool card = utest_card_boot();
    mkdir(mnt, 0755);
    REQUIRE(mount(card ? "/dev/mmcblk0p2" : "none", mnt, card ? "ext4" : "tmpfs", 0, nullptr) == 0);
    char prog[64];
    snprintf(prog, sizeof(prog), "%s/traced-toolbox", mnt);
    long size = copy_toolbox(prog);
    REQUIRE(size > 52);
    // Header fields are big-endian 32-bit words: the entry at byte 24.
    const unsigned char* h = (const unsigned char*)file_before;
    unsigned long entry = (unsigned long)h[24] << 24 | h[25] << 16 | h[26] << 8 | h[27];
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(kTraceMe, 0, 0, 0);
        char* argv[] = {(char*)"true", nullptr};
        execve(prog, argv, nullptr);
        _exit(127);
    }
    REQUIRE(wait_stop(pid, SIGTRAP));  // the exec's stop
    long long original = peek(kPeekText, pid, entry);
    CHECK(original >= 0 && original != kTrap);
    CHECK(__sys_ptrace(kPokeText, pid, entry, kTrap) == 0);
    CHECK(peek(kPeekText, pid, entry) == kTrap);
    CHECK(__sys_ptrace(kCont, pid, 0, 0) == 0 && wait_stop(pid, SIGTRAP));
    CHECK(tracee_nip(pid) == entry);
    CHECK(__sys_ptrace(kPokeText, pid, entry, (unsigned long)original) == 0);
    CHECK(__sys_ptrace(kSingleStep, pid, 0, 0) == 0 && wait_stop(pid, SIGTRAP));
    // The first instruction is not a branch: the step lands on the next.
    unsigned op = (unsigned)original >> 26;
    if (op != 16 && op != 18 && op != 19) CHECK(tracee_nip(pid) == entry + 4);
    __sys_ptrace(kCont, pid, 0, 0);
    int st = -1;
    if (waitpid(pid, &st, 0) == pid && !WIFEXITED(st)) {
        __sys_ptrace(kKill, pid, 0, 0);
        waitpid(pid, nullptr, 0);
    }
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(read_whole(prog, file_after, sizeof(file_after)) == size && !memcmp(file_before, file_after, (size_t)size));
    CHECK(umount2(mnt, 0) == 0);
}

// At a system call's entry the tracer reads the call's string argument
// word by word with PEEKDATA.
UTEST(trace, string_argument_read_at_a_system_call_stop) {
    static const char name[] = "/no/such/file-for-the-tracer";
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(kTraceMe, 0, 0, 0);
        raise(SIGSTOP);
        __sys_open(name, 0, 0);
        _exit(0);
    }
    REQUIRE(wait_stop(pid, SIGSTOP));
    REQUIRE(__sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0);
    syscall_info info;
    bool found = false;
    for (int i = 0; i < 8 && !found && next_stop(pid); i++) {
        memset(&info, 0, sizeof(info));
        if (__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) > 0 && info.op == 1 && info.entry.nr == __NR_open)
            found = true;
    }
    REQUIRE(found);
    char got[sizeof(name) + 4] = {};
    for (unsigned off = 0; off < sizeof(name); off += 4) {
        long long w = peek(kPeekData, pid, (unsigned long)info.entry.args[0] + off);
        REQUIRE(w >= 0);
        unsigned v = (unsigned)w;
        memcpy(got + off, &v, 4);
    }
    CHECK(!strcmp(got, name));
    __sys_ptrace(kKill, pid, 0, 0);
    waitpid(pid, nullptr, 0);
}

namespace {
// A copy of the toolbox, set-user-id root, on a tmpfs of the case's own.
bool make_setuid_toolbox(char* prog, size_t cap) {
    char dir[128];
    snprintf(dir, sizeof(dir), "%s/suid", utest_scratch_dir());
    if (mkdir(dir, 0755) || mount("none", dir, "tmpfs", 0, nullptr)) return false;
    snprintf(prog, cap, "%s/toolbox", dir);
    return copy_toolbox(prog) > 0 && __sys_chmod(prog, 04755) == 0;
}

// The second "Uid:" field (effective) of a process, or -1.
long euid_of(pid_t pid) {
    char path[64], buf[1024];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    if (utest_read_file(path, buf, sizeof(buf)) < 0) return -1;
    char* l = strstr(buf, "\nUid:");
    if (!l) return -1;
    char* q;
    strtol(l + 5, &q, 10);
    return strtol(q, nullptr, 10);
}

// Waits until the process runs with the argument list that begins with `name`.
bool wait_argv0(pid_t pid, const char* name) {
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    for (int i = 0; i < 400; i++) {
        if (utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, name)) return true;
        usleep(5000);
    }
    return false;
}

[[noreturn]] void run_sleep(const char* prog) {
    char* argv[] = {(char*)"sleep", (char*)"5", nullptr};
    execve(prog, argv, nullptr);
    _exit(127);
}
}  // namespace

// Refusals as uid 65534: another user's process, a set-user-id program and
// a process that made itself non-dumpable are not attached (EPERM) and
// so never peeked (ESRCH); a tracee that becomes non-dumpable while
// traced keeps its memory from a tracer without CAP_SYS_PTRACE (EIO), and
// root's tracer reads it.
UTEST(trace, memory_of_others_refused) {
    char prog[160];
    REQUIRE(make_setuid_toolbox(prog, sizeof(prog)));
    pid_t other = fork();
    if (other == 0) {
        if (__sys_setuid(1000)) _exit(100);
        for (;;) pause();
    }
    pid_t setuid_run = fork();
    if (setuid_run == 0) {
        if (!drop_to_nobody()) _exit(100);
        run_sleep(prog);
    }
    pid_t nondump = fork();
    if (nondump == 0) {
        if (!drop_to_nobody() || __sys_process_control(4, 0, 0, 0, 0)) _exit(100);
        for (;;) pause();
    }
    REQUIRE(wait_argv0(setuid_run, "sleep"));
    CHECK(euid_of(setuid_run) == 0);
    usleep(20000);
    pid_t prober = fork();
    if (prober == 0) {
        int bad = 0;
        if (!drop_to_nobody()) _exit(100);
        const pid_t targets[] = {other, setuid_run, nondump};
        for (pid_t t : targets) {
            long a = __sys_ptrace(kAttach, t, 0, 0), s = __sys_ptrace(kSeize, t, 0, 0);
            long long pk = peek(kPeekData, t, (unsigned long)&data_word);
            long pw = __sys_ptrace(kPokeData, t, (unsigned long)&data_word, 1);
            if (a != -EPERM || s != -EPERM || pk != -ESRCH || pw != -ESRCH) {
                printf("# target %d: attach %ld seize %ld peek %lld poke %ld\n", t, a, s, pk, pw);
                bad++;
            }
        }
        _exit(bad);
    }
    CHECK(status_of(prober) == 0);
    const pid_t targets[] = {other, setuid_run, nondump};
    for (pid_t t : targets) {
        kill(t, SIGKILL);
        waitpid(t, nullptr, 0);
    }
    // Dumpable at the attach, not at the peek.
    for (int as_root = 0; as_root < 2; as_root++) {
        pid_t tracer = fork();
        if (tracer == 0) {
            if (!as_root && !drop_to_nobody()) _exit(100);
            pid_t pid = fork();
            if (pid == 0) {
                __sys_ptrace(kTraceMe, 0, 0, 0);
                __sys_process_control(4, 0, 0, 0, 0);
                raise(SIGSTOP);
                _exit(0);
            }
            if (!wait_stop(pid, SIGSTOP)) _exit(101);
            long long pk = peek(kPeekData, pid, (unsigned long)&data_word);
            long pw = __sys_ptrace(kPokeData, pid, (unsigned long)&data_word, 7);
            __sys_ptrace(kKill, pid, 0, 0);
            waitpid(pid, nullptr, 0);
            printf("# %s tracer of a non-dumpable tracee: peek %lld poke %ld\n", as_root ? "root" : "uid 65534", pk, pw);
            if (as_root) _exit(pk == 0x11223344 && pw == 0 ? 0 : 1);
            _exit(pk == -EIO && pw == -EIO ? 0 : 1);
        }
        CHECK(status_of(tracer) == 0);
    }
}

namespace {
int guard_thread_tid, exec_pid;
volatile int reaped_in_handler;
volatile int in_attach;
// Reaps the zombie thread the exec waits for; failing that, ends the exec
// rather than leave the attach waiting.
void reap_thread(int) {
    int st;
    if (in_attach && waitpid(guard_thread_tid, &st, 0x40000000 /* __WALL */) == guard_thread_tid)
        reaped_in_handler = 1;
    else
        kill(exec_pid, SIGKILL);
}
int idle_thread(void*) {
    for (;;) pause();
}
char idle_stack[16384];

// The race of an attach with a set-user-id exec, forced: the exec holds
// its credential guard while it waits for a traced sibling thread to be
// reaped, and the attacker attaches in that window (the reap comes from
// its alarm handler). First, the attach before the exec: the exec then runs
// without its privilege.
int attach_against_exec(const char* prog, bool attach_first) {
    int go[2], tid[2];
    if (pipe(go) || pipe(tid)) return 100;
    pid_t pid = fork();
    if (pid == 0) {
        long t = utest_spawn_thread(idle_thread, idle_stack + sizeof(idle_stack));
        write(tid[1], &t, sizeof(t));
        char c;
        read(go[0], &c, 1);
        run_sleep(prog);
    }
    long t = 0;
    if (read(tid[0], &t, sizeof(t)) != (long)sizeof(t) || t <= 0) return 101;
    guard_thread_tid = (int)t;
    exec_pid = pid;
    long r;
    if (attach_first) {
        r = __sys_ptrace(kSeize, pid, 0, 0);
        write(go[1], "g", 1);
    } else {
        if (__sys_ptrace(kSeize, (int)t, 0, 0) != 0) return 102;
        write(go[1], "g", 1);
        // The exec has its guard once it has killed the thread: the thread
        // stays a zombie until its tracer reaps it.
        char path[64], buf[256];
        snprintf(path, sizeof(path), "/proc/%d/task/%ld/stat", pid, t);
        bool zombie = false;
        for (int i = 0; i < 400 && !zombie; i++) {
            char* p = utest_read_file(path, buf, sizeof(buf)) > 0 ? strrchr(buf, ')') : nullptr;
            zombie = p && p[2] == 'Z';
            if (!zombie) usleep(5000);
        }
        if (!zombie) return 103;
        struct sigaction sa = {};
        sa.sa_handler = reap_thread;
        sigaction(SIGALRM, &sa, nullptr);
        in_attach = 1;
        alarm(1);
        r = __sys_ptrace(kAttach, pid, 0, 0);
        in_attach = 0;
        if (!reaped_in_handler) {
            printf("# the attach did not wait for the exec (%ld)\n", r);
            waitpid((int)t, nullptr, 0x40000000);
        }
    }
    bool ran = wait_argv0(pid, "sleep");
    long euid = euid_of(pid);
    printf("# %s: attach %ld, exec %s, effective uid %ld\n", attach_first ? "attach first" : "attach during exec",
           r, ran ? "done" : "not done", euid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0x40000000);
    int bad = !ran;
    if (r == 0 && euid != kNobody) bad++;  // a traced process with the new credentials
    if (attach_first && r != 0) bad++;
    if (!attach_first && (r != -EPERM || euid != 0 || !reaped_in_handler)) bad++;
    return bad;
}
}  // namespace

UTEST(trace, attach_racing_a_set_user_id_exec) {
    char prog[160];
    REQUIRE(make_setuid_toolbox(prog, sizeof(prog)));
    for (int first = 1; first >= 0; first--) {
        pid_t p = fork();
        if (p == 0) _exit(drop_to_nobody() ? attach_against_exec(prog, first) : 100);
        CHECK(status_of(p) == 0);
    }
}

namespace {
// Forced writes of a process of uid 65534 into read-only mappings of
// root's file: through /proc/self/mem and as a tracer's POKEDATA. A
// private mapping takes the write in a private copy; a shared one refuses
// it (EIO); the file is unchanged either way.
int forced_writes_of_nobody(const char* path) {
    int bad = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            printf("# %s\n", what);
            bad++;
        }
    };
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 100;
    long shared = __sys_mmap(nullptr, 4096, 1 /* read */, 1 /* shared */, fd, 0);
    long priv = __sys_mmap(nullptr, 4096, 1 /* read */, 2 /* private */, fd, 0);
    if ((shared < 0 && shared > -4096) || (priv < 0 && priv > -4096)) return 101;
    const unsigned word = 0x6e6f6278;
    int mfd = open("/proc/self/mem", O_RDWR);
    expect(mfd >= 0, "open of the own mem file");
    errno = 0;
    expect(pwrite(mfd, &word, 4, (off_t)(unsigned long)shared) == -1 && errno == EIO, "mem write into the shared mapping refused");
    expect(pwrite(mfd, &word, 4, (off_t)(unsigned long)priv) == 4, "mem write into the private mapping");
    expect(*(volatile unsigned*)priv == word, "the private copy holds the word");
    expect(*(volatile unsigned*)shared != word, "the shared mapping unchanged");
    close(mfd);
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(kTraceMe, 0, 0, 0);
        raise(SIGSTOP);
        _exit(0);
    }
    if (!wait_stop(pid, SIGSTOP)) return 102;
    expect(__sys_ptrace(kPokeData, pid, (unsigned long)shared, word) == -EIO, "POKEDATA into the shared mapping refused");
    expect(__sys_ptrace(kPokeData, pid, (unsigned long)priv + 4, word) == 0, "POKEDATA into the private mapping");
    expect(peek(kPeekData, pid, (unsigned long)priv + 4) == word, "the tracee's private copy holds the word");
    expect(*(volatile unsigned*)(priv + 4) != word, "the tracer's private mapping unchanged");
    __sys_ptrace(kKill, pid, 0, 0);
    waitpid(pid, nullptr, 0);
    close(fd);
    return bad;
}
}  // namespace

UTEST(trace, forced_writes_never_reach_a_file) {
    char path[160], before[64], after[64];
    snprintf(path, sizeof(path), "%s/roots-file", utest_scratch_dir());
    memset(before, 'r', sizeof(before));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0 && write(fd, before, sizeof(before)) == (long)sizeof(before));
    close(fd);
    pid_t p = fork();
    if (p == 0) _exit(drop_to_nobody() ? forced_writes_of_nobody(path) : 100);
    CHECK(status_of(p) == 0);
    CHECK(read_whole(path, after, sizeof(after)) == (long)sizeof(after) && !memcmp(before, after, sizeof(after)));
}

// uid 65534 opens the mem and environ files of its own child, which then
// runs a set-user-id program: the files keep the old program's address
// space, gone with the exec, and read nothing of the new one.
UTEST(trace, memory_files_opened_before_a_set_user_id_exec) {
    char prog[160];
    REQUIRE(make_setuid_toolbox(prog, sizeof(prog)));
    pid_t p = fork();
    if (p == 0) {
        if (!drop_to_nobody()) _exit(100);
        int go[2];
        if (pipe(go)) _exit(101);
        pid_t child = fork();
        if (child == 0) {
            char c;
            read(go[0], &c, 1);
            run_sleep(prog);
        }
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/mem", child);
        int mem = open(path, O_RDWR);
        snprintf(path, sizeof(path), "/proc/%d/environ", child);
        int env = open(path, O_RDONLY);
        write(go[1], "g", 1);
        int bad = mem < 0 || env < 0 || !wait_argv0(child, "sleep") || euid_of(child) != 0;
        unsigned w = 0;
        char buf[64];
        long r = pread(mem, &w, 4, (off_t)(unsigned long)&data_word);
        long e = read(env, buf, sizeof(buf));
        long wr = pwrite(mem, &kTrap, 4, (off_t)(unsigned long)&data_word);
        printf("# after the exec: mem read %ld, mem write %ld, environ read %ld\n", r, wr, e);
        bad += r != 0 || e != 0 || wr != 0;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        _exit(bad);
    }
    CHECK(status_of(p) == 0);
}
