// User-mode test cases: UTEST(suite, name) bodies with CHECK and SKIP,
// each run in a child process of its own and reported in TAP as
// "ok N - suite.name" on descriptor 1.
#pragma once

#include <errno.h>
#include <string.h>

struct utest_case {
    const char* suite;
    const char* name;
    void (*fn)();
};

// Case records sit in one section that the runtime walks; retain keeps
// them through the linker's section garbage collection.
#define UTEST(suite, name)                                                                              \
    static void utest_##suite##_##name();                                                               \
    __attribute__((used, retain, section("utest_cases"))) static const utest_case utest_rec_##suite##_##name = { \
        #suite, #name, utest_##suite##_##name};                                                          \
    static void utest_##suite##_##name()

// A program's set-up: run once by the runner before its cases, whose
// processes inherit what it opened.
struct utest_setup_rec {
    void (*fn)();
};
#define UTEST_SETUP(name)                                                                                \
    static void utest_setup_fn_##name();                                                                 \
    __attribute__((used, retain, section("utest_setups"))) static const utest_setup_rec utest_setup_##name = { \
        utest_setup_fn_##name};                                                                          \
    static void utest_setup_fn_##name()

void utest_fail(const char* file, int line, const char* what, int err);
[[noreturn]] void utest_skip(const char* why);
// Marks the case as failing for a known fault of the system, named in
// why: its failure is reported as a TAP TODO, not counted.
void utest_todo(const char* why);

// Whether a CHECK or REQUIRE of this process failed: a child that runs
// checks of its own answers it in its exit status.
bool utest_case_failed();

// CHECK goes on after a failure; REQUIRE ends the case.
#define CHECK(cond) ((cond) ? (void)0 : utest_fail(__FILE__, __LINE__, #cond, errno))
#define REQUIRE(cond)                                           \
    do {                                                        \
        if (!(cond)) {                                          \
            utest_fail(__FILE__, __LINE__, #cond, errno);       \
            return;                                             \
        }                                                       \
    } while (0)
// A call that must fail with the given error.
#define CHECK_ERR(call, err) CHECK((call) == -1 && errno == (err))
// Skips the case when the system does not provide the call at all.
#define SKIP_IF_ABSENT(call)                                    \
    do {                                                        \
        errno = 0;                                              \
        if ((call) == -1 && errno == ENOSYS) utest_skip(#call " is not provided"); \
    } while (0)

// Helpers: the whole of a small file into buf (NUL-terminated), its length
// or -1; writes text to a new file, 0 or -1.
long utest_read_file(const char* path, char* buf, long cap);
// The number that follows the first occurrence of key in a file (such as
// "SwapTotal:" in /proc/meminfo), or -1.
long utest_file_figure(const char* path, const char* key);
int utest_write_file(const char* path, const char* text);
// One write of text to an existing file (a control file): the count
// written, or -errno.
long utest_write_once(const char* path, const char* text);
// Runs this program again with "option number" (--fd-open: is that
// descriptor open); answers its exit status, or -1.
int utest_run_self(const char* option, int number);
// Whether the kernel log (as SYSLOG_ACTION_READ_ALL gives it) holds text.
bool utest_log_contains(const char* text);
// How many times the kernel log holds text.
int utest_log_count(const char* text);
// Prints the kernel log's lines that hold text as TAP comments: the
// driver's own account of a failure a case saw.
void utest_print_log_lines(const char* text);
// Whether the kernel log holds a report of a fault of the kernel's own (an
// oops, a BUG, a warning, a bad page, a corrupted list or count); prints
// the lines that say so.
bool utest_log_reports_a_fault();
// The monotonic clock in milliseconds.
long long utest_now_ms();
// Whether the path exists within 5 s (a device node its driver adds).
bool utest_wait_for_path(const char* path);
// argv[0] of this program.
const char* utest_program_name();
// Whether this is the storage boot without a variant's arguments, whose
// card has an ext4 partition (mmcblk0p2) the host judges afterwards
// (tests/user/CMakeLists.txt).
bool utest_card_boot();
// A fresh empty directory for a case's files (under /tmp when it exists).
const char* utest_scratch_dir();
