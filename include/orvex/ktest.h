// ktest: in-kernel test cases, built only into the test image
// (orvimage-ktest, CONFIG_KTEST=1) and run at boot.  Put cases in a file
// named *_ktest.cpp next to the code under test, or in tests/ktest/.
//
//   #include <orvex/ktest.h>
//
//   KTEST(buddy, split_and_merge) {
//       KT_CHECK(page != nullptr);
//       KT_CHECK_EQ(order_of(page), 3u);
//       KT_ASSERT(p);                // fails the case and returns from it
//       KT_CHECK_STREQ(name, "kmalloc-64");
//       ktest_diag("freed %u pages", n);   // "# ..." line in the output
//   }
//
// Selection: the boot parameter "ktest=" takes a comma-separated list of
// suite names or suite.case names ("ktest=buddy,slab.kmalloc_sizes");
// "ktest=all" or no parameter runs every case, "ktest=none" runs nothing.
// Suites named manual_* (cases that stop the machine, such as an oops) run
// only when named; the harness boots them one at a time.
// Results go to the console in TAP ("ok 3 - buddy.split_and_merge"); after
// the last case the test image powers the machine off.
//
// Cases run in the boot thread, in link order, after the kernel's own set-up;
// a case may sleep, allocate and take locks like any kernel code.  A case
// must leave the system usable for the cases after it (free what it
// allocates, restore what it changes).
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

struct ktest;

struct ktest_case {
    const char* suite;
    const char* name;
    void (*run)(struct ktest*);
};

// State of the running case; only the KT_* macros and ktest_* calls touch it.
struct ktest {
    const struct ktest_case* tcase;
    unsigned checks;
    unsigned failures;
};

extern "C" {
// Records a failed check (prints the location and the expression).
void ktest_fail(struct ktest* t, const char* file, int line, const char* expr);
// A diagnostic line, printed as a TAP comment.
void ktest_diag(const char* fmt, ...) __printf(1, 2);
// Runs the cases that the command line selects; returns the failed count.
int ktest_run(const char* cmdline);
// The task running the cases while it masks interrupts around each one
// (null between cases): what that mask alone forbids is the runner's
// choice, not the code under test's.
extern struct task_struct* ktest_masking_task;
}

// A suite's measured cost, which places it among the shards.
struct ktest_suite_cost {
    const char* suite;
    unsigned cost_ms;
};
// The shard (0..n-1) of "ktest=shard:K/N" that runs the suite.
unsigned ktest_suite_shard(const char* suite, unsigned n);

// Counting what the kernel logs: between ktest_log_watch and
// ktest_log_unwatch, every console record that matches one of the texts adds
// one to that text's count.  A text matches in one of two ways:
//
//   ktest_match::fragment      the record contains the text anywhere;
//   ktest_match::whole_record  the record's whole text, after the console's
//                              level and time prefix on each of its lines,
//                              is exactly the text (a final "\n" of the text
//                              is ignored; lines of the record join with
//                              "\n").
//
// The rule: a check of a message the system prints in full (a warning, a
// notice, a report line whose every part the case knows) uses the whole
// record, so a wrong prefix, a stray word or a lost suffix fails it; build
// the text with snprintf when it holds numbers.  Only a check of a piece the
// case cannot know in full (an "Oops" header, "BUG: " counts, one line of a
// dump, an address) uses a fragment.  ktest_log_record() and
// ktest_logs_record() are the whole-record forms.
enum class ktest_match : u8 { fragment, whole_record };

struct ktest_log_text {
    const char* text;
    unsigned seen = 0;
    ktest_match match = ktest_match::fragment;
};
void ktest_log_watch(ktest_log_text* texts, unsigned count);
void ktest_log_unwatch();

// A text to watch that must be a whole record.
constexpr ktest_log_text ktest_log_record(const char* text) {
    return ktest_log_text{text, 0, ktest_match::whole_record};
}

// True when the console record (len bytes, as a console is handed it) is the
// text as a whole record; see ktest_match::whole_record.
bool ktest_console_record_is(const char* record, unsigned len, const char* text);
// True when one line of what a console printed (len bytes) is the text as a
// whole record of one line.
bool ktest_console_output_has_record(const char* out, size_t len, const char* text);

// Runs fn and tells whether the kernel logged text meanwhile.
template <typename F>
bool ktest_logs_matching(ktest_log_text t, F fn) {
    ktest_log_watch(&t, 1);
    fn();
    ktest_log_unwatch();
    return t.seen > 0;
}
// ... a record containing the text.
template <typename F>
bool ktest_logs(const char* text, F fn) {
    return ktest_logs_matching(ktest_log_text{text, 0}, fn);
}
// ... a record that is the text as a whole.
template <typename F>
bool ktest_logs_record(const char* text, F fn) {
    return ktest_logs_matching(ktest_log_record(text), fn);
}

// The table of cases, gathered by the linker.
extern const struct ktest_case __ktest_suites_start[], __ktest_suites_end[];

#define KTEST_CAT2(a, b) a##b
#define KTEST_CAT(a, b) KTEST_CAT2(a, b)

#ifndef ORVEX_TARGET_TEST
#define KTEST(suite, name)                                                       \
    static void KTEST_CAT(ktest_fn_##suite##_, name)(struct ktest * kt);         \
    __attribute__((section(".ktest.suites"), used, aligned(4)))                 \
    static const struct ktest_case KTEST_CAT(ktest_case_##suite##_, name) = {   \
        #suite, #name, KTEST_CAT(ktest_fn_##suite##_, name)};                     \
    static void KTEST_CAT(ktest_fn_##suite##_, name)(struct ktest * kt)
#else
// Suites of pure code also run as target unit tests under the user-mode
// emulator: each case becomes a case of the TAP runtime there.
#include "tap.h"
#define KTEST(suite, name)                                                       \
    static void KTEST_CAT(ktest_fn_##suite##_, name)(struct ktest * kt);         \
    TEST(suite, name) {                                                          \
        struct ktest t_ = {nullptr, 0, 0};                                       \
        KTEST_CAT(ktest_fn_##suite##_, name)(&t_);                               \
    }                                                                            \
    static void KTEST_CAT(ktest_fn_##suite##_, name)(struct ktest * kt)
#endif

#define KT_CHECK(expr)                                                           \
    do {                                                                         \
        kt->checks++;                                                            \
        if (!(expr)) ktest_fail(kt, __FILE__, __LINE__, #expr);                  \
    } while (0)

// Fails the case and leaves it at once.
#define KT_ASSERT(expr)                                                          \
    do {                                                                         \
        kt->checks++;                                                            \
        if (!(expr)) {                                                           \
            ktest_fail(kt, __FILE__, __LINE__, #expr);                           \
            return;                                                              \
        }                                                                        \
    } while (0)

// Compares two integers (or pointers); both values are printed on failure.
#define KT_CHECK_EQ(a, b)                                                        \
    do {                                                                         \
        auto kt_a_ = (a);                                                        \
        auto kt_b_ = (b);                                                        \
        kt->checks++;                                                            \
        if (!(kt_a_ == kt_b_)) {                                                 \
            ktest_fail(kt, __FILE__, __LINE__, #a " == " #b);                    \
            ktest_diag("  left:  0x%llx (%lld)", (unsigned long long)kt_a_,      \
                       (long long)kt_a_);                                        \
            ktest_diag("  right: 0x%llx (%lld)", (unsigned long long)kt_b_,      \
                       (long long)kt_b_);                                        \
        }                                                                        \
    } while (0)

#define KT_CHECK_STREQ(a, b)                                                     \
    do {                                                                         \
        const char* kt_a_ = (a);                                                 \
        const char* kt_b_ = (b);                                                 \
        kt->checks++;                                                            \
        if (!ktest_streq(kt_a_, kt_b_)) {                                        \
            ktest_fail(kt, __FILE__, __LINE__, #a " == " #b);                    \
            ktest_diag("  left:  \"%s\"", kt_a_ ? kt_a_ : "(null)");             \
            ktest_diag("  right: \"%s\"", kt_b_ ? kt_b_ : "(null)");             \
        }                                                                        \
    } while (0)

static inline bool ktest_streq(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
