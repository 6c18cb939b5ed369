// Hostile addresses the kernel keeps or meets later rather than at the
// call: the thread-id words of clone and clone3 (stored at start and at
// exit), set_tid_address's word, the robust-futex list walked at exit, the
// futex words the kernel writes, signal frames taken from or built on a
// hostile stack, and the loads and stores the alignment fix-up completes.  Each address is NULL, the
// kernel's banner, its swappiness, a range that runs into an unmapped page
// and a read-only page, as root and as uid 65534: a call that must refuse
// answers EFAULT, one whose store the kernel drops succeeds, a fault ends
// the program by the signal of its kind, and the kernel's values, the
// read-only page and the descriptor table stay as they were.
#include "sweep_common.h"

using namespace sweep;

namespace {

constexpr unsigned long kCloneVm = 0x100, kClonePidfd = 0x1000, kParentSettid = 0x00100000,
                        kChildCleartid = 0x00200000, kChildSettid = 0x01000000;
constexpr int kSigchld = 17;
constexpr unsigned kOwnerDied = 0x40000000;
constexpr int kProtRead = 1, kProtWrite = 2;

addresses where;
kernel_values values_before;

UTEST_SETUP(sweep_kept) {
    read_values(values_before);
}

bool set_up(bool nobody) {
    if (nobody && !become_nobody()) return false;
    return map_addresses(where, kernel_symbol("orvex_banner", 0xc0000100), listed_kernel_symbol("vm_swappiness")) &&
           where.kdata != 0;
}

// The kernel's values and the read-only page after a case.
bool untouched(const char* what, int h) {
    bool ok = true;
    if (!rdonly_intact(where)) {
        printf("# %s at %s: the read-only page was written\n", what, hostile_name(h));
        ok = false;
    }
    if (!values_unchanged(values_before)) {
        printf("# %s at %s: a kernel value changed\n", what, hostile_name(h));
        ok = false;
    }
    return ok;
}

// A child sharing the caller's memory (no thread group, so it can be
// waited for): runs fn on stack_top and exits with its result.  Answers
// the child's id or -errno.
long clone_vm_child(unsigned long flags, char* stack_top, long ptid, long ctid, int (*fn)(void*)) {
    register long r0 asm("r0") = __NR_clone;
    register long r3 asm("r3") = (long)(flags | kCloneVm | kSigchld);
    register long r4 asm("r4") = (long)(stack_top - 64);
    register long r5 asm("r5") = ptid, r6 asm("r6") = 0, r7 asm("r7") = ctid;
    register long r30 asm("r30") = (long)fn;
    asm volatile("sc\n bns+ 2f\n neg 3,3\n b 1f\n2: cmpwi 3,0\n bne 1f\n mtctr 30\n li 3,0\n bctrl\n li 0,1\n sc\n1:\n"
                 : "+r"(r3), "+r"(r0), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
                 : "r"(r30)
                 : "r8", "r9", "r10", "r11", "r12", "ctr", "lr", "cr0", "memory");
    return r3;
}

alignas(16) char child_stack[16384];
char* stack_top() { return child_stack + sizeof(child_stack); }

// The exit status of child, or -1 when it did not exit on its own.
int exit_status(long pid) {
    int st = 0;
    if (pid <= 0 || waitpid((pid_t)pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What the children of the cases below are given.
unsigned long child_word;      // the hostile address a child hands on
unsigned* robust_word;         // the futex word a robust list names
unsigned long robust_head[3];  // first entry, futex offset, pending entry
unsigned long robust_entry[1]; // an entry: its link back to the head
bool protect_word;             // the child makes the word's page read-only

int exit_at_once(void*) { return 0; }
int keep_tid_word(void*) { return raw_call(__NR_set_tid_address, (long)child_word) > 0 ? 0 : 1; }
int keep_robust_list(void*) {
    if (robust_word) {
        *robust_word = (unsigned)raw_call(__NR_get_thread_id);
        if (protect_word && __sys_mprotect((long)robust_word, kPage, kProtRead)) return 2;
    }
    return raw_call(__NR_robust_list_set, (long)child_word, 12) == 0 ? 0 : 3;
}

// The lowest free descriptor: a refused pidfd request leaves none open.
int next_descriptor() {
    int fd = open("/", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

void thread_id_words(bool nobody) {
    REQUIRE(set_up(nobody));
    for (int h = 0; h < h_count; h++) {
        unsigned long a = hostile_address(where, h);
        // stores the kernel drops: the new id at both words, zero at exit
        long pid = clone_vm_child(kParentSettid | kChildSettid | kChildCleartid, stack_top(), (long)a, (long)a,
                                  exit_at_once);
        int st = exit_status(pid);
        if (st != 0)
            printf("# clone with its id words at %s: answered %ld, the child ended %d\n", hostile_name(h), pid, st);
        CHECK(st == 0);
        CHECK(untouched("clone's id words", h));
        child_word = a;
        st = exit_status(clone_vm_child(0, stack_top(), 0, 0, keep_tid_word));
        if (st != 0) printf("# set_tid_address at %s: the child ended %d\n", hostile_name(h), st);
        CHECK(st == 0);
        CHECK(untouched("set_tid_address's word", h));
        // the descriptor clone makes is stored, or the call refused
        int fd = next_descriptor();
        long r = raw_call(__NR_clone, (long)(kClonePidfd | kSigchld), 0, (long)a, 0, 0);
        if (r == 0) _exit(0);
        if (r > 0) exit_status(r);
        if (r != -14) printf("# clone's pidfd word at %s: answered %ld\n", hostile_name(h), r);
        CHECK(r == -14);
        CHECK(next_descriptor() == fd);
        CHECK(untouched("clone's pidfd word", h));
        // clone3: its pidfd word refuses; its id words are dropped
        struct {
            unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
                set_tid_size, cgroup;
        } args = {};
        args.flags = kClonePidfd;
        args.pidfd = a;
        args.exit_signal = kSigchld;
        r = raw_call(__NR_clone3, (long)&args, sizeof(args));
        if (r == 0) _exit(0);
        if (r > 0) exit_status(r);
        if (r != -14) printf("# clone3's pidfd word at %s: answered %ld\n", hostile_name(h), r);
        CHECK(r == -14);
        CHECK(next_descriptor() == fd);
        args.flags = kParentSettid | kChildSettid | kChildCleartid;
        args.pidfd = 0;
        args.child_tid = args.parent_tid = a;
        r = raw_call(__NR_clone3, (long)&args, sizeof(args));
        if (r == 0) _exit(0);
        st = exit_status(r);
        if (st != 0) printf("# clone3's id words at %s: answered %ld, the child ended %d\n", hostile_name(h), r, st);
        CHECK(st == 0);
        CHECK(untouched("clone3's id words", h));
    }
}

// A list whose anchor, links or futex words are hostile, walked when the
// child exits: nothing is written through them.  A word the child owns in
// its own memory is marked as its owner's death, so the walk does run.
void robust_lists(bool nobody) {
    REQUIRE(set_up(nobody));
    unsigned* page = (unsigned*)map_pages(1, kProtRead | kProtWrite);
    REQUIRE(page);
    auto list_to = [&](unsigned long word_at) {
        robust_entry[0] = (unsigned long)robust_head;
        robust_head[0] = (unsigned long)robust_entry;
        robust_head[1] = word_at - (unsigned long)robust_entry;
        robust_head[2] = 0;
        child_word = (unsigned long)robust_head;
    };
    // the well-formed list
    robust_word = page;
    protect_word = false;
    list_to((unsigned long)page);
    int st = exit_status(clone_vm_child(0, stack_top(), 0, 0, keep_robust_list));
    CHECK(st == 0);
    if (!(*page & kOwnerDied)) printf("# the robust list was not walked: the word is %#x\n", *page);
    CHECK(*page & kOwnerDied);
    for (int h = 0; h < h_count; h++) {
        unsigned long a = hostile_address(where, h);
        robust_word = nullptr;
        // the anchor itself
        child_word = a;
        st = exit_status(clone_vm_child(0, stack_top(), 0, 0, keep_robust_list));
        if (st != 0) printf("# a robust list anchored at %s: the child ended %d\n", hostile_name(h), st);
        CHECK(st == 0);
        CHECK(untouched("robust list anchor", h));
        // its first link, its futex word, its pending entry
        for (int part = 0; part < 3; part++) {
            list_to((unsigned long)page);
            if (part == 0) robust_head[0] = a;
            if (part == 1) robust_head[1] = a - (unsigned long)robust_entry;
            if (part == 2) {
                robust_head[0] = (unsigned long)robust_head;  // empty
                robust_head[2] = (unsigned long)robust_entry;
                robust_head[1] = a - (unsigned long)robust_entry;
            }
            st = exit_status(clone_vm_child(0, stack_top(), 0, 0, keep_robust_list));
            if (st != 0) printf("# robust list part %d at %s: the child ended %d\n", part, hostile_name(h), st);
            CHECK(st == 0);
            CHECK(untouched("robust list entry", h));
        }
    }
    // a word the child owns on a page it made read-only stays as it was
    REQUIRE(__sys_mprotect((long)page, kPage, kProtRead | kProtWrite) == 0);
    *page = 0;
    robust_word = page;
    protect_word = true;
    list_to((unsigned long)page);
    st = exit_status(clone_vm_child(0, stack_top(), 0, 0, keep_robust_list));
    CHECK(st == 0);
    if (*page & kOwnerDied) printf("# the read-only futex word was written: %#x\n", *page);
    CHECK(!(*page & kOwnerDied) && *page != 0);
    protect_word = false;
}

// The futex operations that write a word the caller names: the second
// word of a wake-with-operation, and the word of a priority-inheriting
// lock and unlock.  A word-aligned hostile address (the range into the
// hole is the hole's first word) answers EFAULT and nothing is written.
void futex_words(bool nobody) {
    REQUIRE(set_up(nobody));
    alignas(4) static unsigned own = 0;
    constexpr long kPrivate = 128, kWakeOp = 5, kLockPi = 6, kUnlockPi = 7;
    constexpr long kSetToOne = 1 << 12;  // operation "set", argument 1, comparison "equal 0"
    for (int h = 0; h < h_count; h++) {
        unsigned long a = h == h_unmapped ? (unsigned long)where.edge + kPage : hostile_address(where, h) & ~3ul;
        // in a child: a lock on a word the kernel misread as held would wait for good
        CHECK(in_child("futex words", 1500, [&] {
            // an unlock reads the word first: the read-only page's 0 is not
            // the caller's lock (EPERM)
            struct {
                const char* name;
                long r, expected;
            } answers[] = {
                {"wake-op second word",
                 raw_call(__NR_futex_call, (long)&own, kWakeOp | kPrivate, 1, 1, (long)a, kSetToOne), -14},
                {"lock-pi word", raw_call(__NR_futex_call, (long)a, kLockPi | kPrivate, 0, 0, 0, 0), -14},
                {"unlock-pi word", raw_call(__NR_futex_call, (long)a, kUnlockPi | kPrivate, 0, 0, 0, 0),
                 h == h_rdonly ? -1 : -14},
            };
            bool ok = true;
            for (const auto& x : answers)
                if (x.r != x.expected) {
                    printf("# futex %s at %s: answered %ld\n", x.name, hostile_name(h), x.r);
                    ok = false;
                }
            return ok;
        }));
        CHECK(untouched("futex words", h));
    }
}

// How a child ended: its exit status, or 1000 + the signal that ended it.
int ending(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    if (WIFSIGNALED(st)) return 1000 + WTERMSIG(st);
    return WEXITSTATUS(st);
}

// sigreturn and rt_sigreturn with the stack pointer at a hostile address:
// the frame cannot be read and the caller ends by SIGSEGV.
void signal_frames(bool nobody) {
    REQUIRE(set_up(nobody));
    static const long calls[] = {__NR_sigreturn, __NR_rt_sigreturn};
    for (long call : calls) {
        for (int h = 0; h < h_count; h++) {
            unsigned long a = hostile_address(where, h) & ~15ul;
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                register long r0 asm("r0") = call;
                register long r3 asm("r3") = (long)a;
                asm volatile("mr 1,3\n sc\n li 0,1\n li 3,99\n sc\n" : "+r"(r0), "+r"(r3) : : "memory");
                _exit(98);
            }
            int e = ending(pid);
            if (e != 1000 + SIGSEGV) printf("# %s with a frame at %s: the caller ended %d\n",
                                            call == __NR_sigreturn ? "sigreturn" : "rt_sigreturn", hostile_name(h), e);
            CHECK(e == 1000 + SIGSEGV);
            CHECK(untouched("a signal frame", h));
        }
    }
}

// A handler that ends the program with signal * 10 + code.
void report_signal(int sig, void* info, void*) { _exit(sig * 10 + ((int*)info)[2]); }
void catch_faults() {
    struct sigaction sa = {};
    sa.sa_handler = (sighandler_t)(void*)report_signal;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

// Misaligned floating-point loads and stores and multiple-word loads and
// stores, which the alignment fix-up completes in software: at a user
// buffer they complete, at a hostile address they end by SIGSEGV with
// code 1 or 2 and load nothing.
void misaligned_accesses(bool nobody) {
    REQUIRE(set_up(nobody));
    alignas(8) static unsigned char own[64];
    enum { lfd, stfd, lmw, stmw, lwz, stw, kinds };
    static const char* const names[] = {"lfd", "stfd", "lmw", "stmw", "lwz", "stw"};
    for (int k = 0; k < kinds; k++) {
        for (int h = -1; h < h_count; h++) {
            bool store = k == stfd || k == stmw || k == stw;
            if (store && h == h_ktext) continue;  // the text is the read-only case of the kernel's
            if (!store && h == h_rdonly) continue;  // a read-only page is hostile to stores alone
            unsigned long a = h < 0 ? (unsigned long)own + 1 : hostile_address(where, h) + 1;
            if (h == h_unmapped) a = (unsigned long)where.edge + kPage - 2;  // the access runs into the hole
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                catch_faults();
                double d = 1.5;
                if (k == lfd) asm volatile("lfd %0,0(%1)" : "=f"(d) : "b"(a) : "memory");
                if (k == stfd) asm volatile("stfd %0,0(%1)" : : "f"(d), "b"(a) : "memory");
                if (k == lmw) asm volatile("lmw 30,0(%0)" : : "b"(a) : "r30", "r31", "memory");
                if (k == stmw) asm volatile("stmw 30,0(%0)" : : "b"(a) : "memory");
                unsigned w = 7;
                if (k == lwz) asm volatile("lwz %0,0(%1)" : "=r"(w) : "b"(a) : "memory");
                if (k == stw) asm volatile("stw %0,0(%1)" : : "r"(w), "b"(a) : "memory");
                _exit(0);
            }
            int e = ending(pid);
            bool ok = h < 0 ? e == 0 : (e == SIGSEGV * 10 + 1 || e == SIGSEGV * 10 + 2);
            if (!ok)
                printf("# %s at %s: the program ended %d\n", names[k], h < 0 ? "its own buffer" : hostile_name(h), e);
            CHECK(ok);
            if (h >= 0) CHECK(untouched(names[k], h));
        }
    }
}

// A stack pointer for a hostile kind: frames lie below it, so for the
// range into the hole it points far enough inside the hole that the
// registers a frame saves straddle its start; the read-only page is given
// by its top.
unsigned long stack_pointer(int h) {
    if (h == h_unmapped) return (unsigned long)where.edge + kPage + 1024;
    if (h == h_rdonly) return (unsigned long)where.rdonly + kPage;
    return hostile_address(where, h) & ~15ul;
}

// A signal whose handler would run on a hostile stack: no frame is built
// there, the program ends by SIGSEGV and dumps its core.  On its own
// stack the handler runs.
void hostile_stack_core(bool nobody) {
    REQUIRE(set_up(nobody));
    const char* dir = utest_scratch_dir();
    REQUIRE(dir);
    char pattern_saved[256] = {}, pattern[160];
    bool root = getuid() == 0;
    if (root) {
        REQUIRE(utest_read_file("/proc/sys/kernel/core_pattern", pattern_saved, sizeof(pattern_saved)) >= 0);
        if (char* nl = strchr(pattern_saved, '\n')) *nl = 0;
        snprintf(pattern, sizeof(pattern), "%s/core.%%p", dir);
        REQUIRE(utest_write_file("/proc/sys/kernel/core_pattern", pattern) == 0);
    }
    for (int h = -1; h < h_count; h++) {
        unsigned long a = h < 0 ? (unsigned long)stack_top() - 256 : stack_pointer(h);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            unsigned long unlimited[2] = {~0ul, ~0ul};
            __sys_setrlimit(4, (long)unlimited);  // RLIMIT_CORE
            utest_write_file("/proc/self/coredump_filter", "0");
            signal(SIGUSR1, [](int) { _exit(97); });
            register long r0 asm("r0") = __NR_kill;
            register long r3 asm("r3") = getpid();
            register long r4 asm("r4") = SIGUSR1;
            register long r5 asm("r5") = (long)a;
            asm volatile("mr 1,5\n sc\n li 0,1\n li 3,99\n sc\n" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "memory");
            _exit(98);
        }
        int st = 0;
        bool waited = waitpid(pid, &st, 0) == pid;
        bool ok = h < 0 ? waited && WIFEXITED(st) && WEXITSTATUS(st) == 97
                        : waited && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && (!root || (st & 0x80));
        if (!ok) printf("# a handler's stack at %s: the program ended with status %#x\n",
                        h < 0 ? "its own stack" : hostile_name(h), st);
        CHECK(ok);
        if (h >= 0) CHECK(untouched("a handler's stack", h));
    }
    if (root) utest_write_file("/proc/sys/kernel/core_pattern", pattern_saved);
}

}  // namespace

UTEST(sweep_kept, thread_id_words_as_root) { thread_id_words(false); }
UTEST(sweep_kept, thread_id_words_as_nobody) { thread_id_words(true); }
UTEST(sweep_kept, robust_lists_as_root) { robust_lists(false); }
UTEST(sweep_kept, robust_lists_as_nobody) { robust_lists(true); }
UTEST(sweep_kept, futex_words_as_root) { futex_words(false); }
UTEST(sweep_kept, futex_words_as_nobody) { futex_words(true); }
UTEST(sweep_kept, signal_frames_as_root) { signal_frames(false); }
UTEST(sweep_kept, signal_frames_as_nobody) { signal_frames(true); }
UTEST(sweep_kept, misaligned_accesses_as_root) { misaligned_accesses(false); }
UTEST(sweep_kept, misaligned_accesses_as_nobody) { misaligned_accesses(true); }
UTEST(sweep_kept, hostile_stack_core_as_root) { hostile_stack_core(false); }
UTEST(sweep_kept, hostile_stack_core_as_nobody) { hostile_stack_core(true); }

// No fault of the kernel's own came of the cases.
UTEST(sweep_kept, kernel_stayed_quiet) {
    CHECK(log_quiet());
    CHECK(values_unchanged(values_before));
}
