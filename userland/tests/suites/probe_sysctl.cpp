// Hostile values written to /proc/sys as programs write them: for settings
// of each handler kind, values out of range, overflowing, negative, not
// numbers, with trailing garbage, very long, and writes at an offset; the
// exact answer of each write and the value read back afterwards. Then
// uid 65534 tries every one of them and is refused.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

// What a setting holds: its text as read.
bool read_setting(const char* path, char* buf, long cap) {
    long n = utest_read_file(path, buf, cap);
    return n >= 0;
}

// One write of len bytes at off: the count or -errno.
long write_setting(const char* path, const char* text, long len, long off) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long r = off ? pwrite(fd, text, len, off) : write(fd, text, len);
    if (r < 0) r = -errno;
    close(fd);
    return r;
}

struct hostile_write {
    const char* path;
    const char* text;  // written as given (its length without the NUL)
    long off;
    long answer;        // the count written, or -errno
    const char* after;  // the value read afterwards; null: what it was before
};

constexpr const char* kDepth = "/proc/sys/kernel/max_lock_depth";    // int
constexpr const char* kSwap = "/proc/sys/vm/swappiness";             // int, 0..200
constexpr const char* kPrint = "/proc/sys/kernel/panic_print";       // unsigned long
constexpr const char* kFileMax = "/proc/sys/fs/file-max";            // unsigned long, 0..2147483647
constexpr const char* kOops = "/proc/sys/kernel/oops_limit";         // unsigned int
constexpr const char* kNrOpen = "/proc/sys/fs/nr_open";              // unsigned int, 32..1073741792
constexpr const char* kTiocsti = "/proc/sys/dev/tty/legacy_tiocsti"; // bool
constexpr const char* kFlow = "/proc/sys/net/ipv6/auto_flowlabels";  // u8, 0..3
constexpr const char* kModprobe = "/proc/sys/kernel/modprobe";       // string of 256
constexpr const char* kBset = "/proc/sys/kernel/usermodehelper/bset"; // two unsigned longs, bits only cleared
constexpr const char* kStrict = "/proc/sys/kernel/sysctl_writes_strict"; // int, -1..1

const hostile_write kWrites[] = {
    // Integers without bounds.
    {kDepth, "abc", 0, -EINVAL, nullptr},
    {kDepth, "-", 0, -EINVAL, nullptr},
    {kDepth, "12x", 0, -EINVAL, nullptr},
    {kDepth, "12,13", 0, -EINVAL, nullptr},
    {kDepth, "2147483648", 0, -EINVAL, nullptr},
    {kDepth, "-2147483649", 0, -EINVAL, nullptr},
    {kDepth, "4294967296", 0, -EINVAL, nullptr},
    {kDepth, "000000000000000000001", 0, -EINVAL, nullptr},  // fills the 21 characters
    {kDepth, "   ", 0, -EINVAL, nullptr},
    {kDepth, "77", 3, 0, nullptr},  // strict: a write at an offset is ignored
    {kDepth, "-2147483648", 0, 11, "-2147483648\n"},
    {kDepth, "2147483647", 0, 10, "2147483647\n"},
    {kDepth, "0x10", 0, 4, "16\n"},
    {kDepth, "010", 0, 3, "8\n"},
    {kDepth, "  33 \n", 0, 6, "33\n"},
    {kDepth, "1024", 0, 4, "1024\n"},
    // Integers with bounds.
    {kSwap, "201", 0, -EINVAL, nullptr},
    {kSwap, "-1", 0, -EINVAL, nullptr},
    {kSwap, "4294967296", 0, -EINVAL, nullptr},
    {kSwap, "60z", 0, -EINVAL, nullptr},
    {kSwap, "200", 0, 3, "200\n"},
    {kSwap, "0", 0, 1, "0\n"},
    {kSwap, "60", 0, 2, "60\n"},
    // Unsigned longs, with and without bounds.
    {kPrint, "-1", 0, -EINVAL, nullptr},
    {kPrint, "4294967296", 0, -EINVAL, nullptr},
    {kPrint, "1q", 0, -EINVAL, nullptr},
    {kPrint, "4294967295", 0, 10, "4294967295\n"},
    {kPrint, "0", 0, 1, "0\n"},
    {kFileMax, "2147483648", 0, -EINVAL, nullptr},
    {kFileMax, "-5", 0, -EINVAL, nullptr},
    {kFileMax, "many", 0, -EINVAL, nullptr},
    {kFileMax, "9", 7, 0, nullptr},
    // Unsigned ints.
    {kOops, "-1", 0, -EINVAL, nullptr},
    {kOops, "4294967296", 0, -EINVAL, nullptr},
    {kOops, "", 0, 0, nullptr},
    {kOops, "\n", 0, -EINVAL, nullptr},
    {kOops, "4294967295", 0, 10, "4294967295\n"},
    {kOops, "10000", 0, 5, "10000\n"},
    {kNrOpen, "31", 0, -EINVAL, nullptr},
    {kNrOpen, "1073741793", 0, -EINVAL, nullptr},
    {kNrOpen, "-32", 0, -EINVAL, nullptr},
    {kNrOpen, "32", 0, 2, "32\n"},
    {kNrOpen, "1073741792", 0, 10, "1073741792\n"},
    {kNrOpen, "1048576", 0, 7, "1048576\n"},
    // A boolean: any non-zero value is 1.
    {kTiocsti, "yes", 0, -EINVAL, nullptr},
    {kTiocsti, "2147483648", 0, -EINVAL, nullptr},
    {kTiocsti, "5", 0, 1, "1\n"},
    {kTiocsti, "0", 0, 1, "0\n"},
    {kTiocsti, "-7", 0, 2, "1\n"},
    {kTiocsti, "1", 0, 1, "1\n"},
    // A byte with bounds.
    {kFlow, "4", 0, -EINVAL, nullptr},
    {kFlow, "256", 0, -EINVAL, nullptr},
    {kFlow, "-1", 0, -EINVAL, nullptr},
    {kFlow, "3", 0, 1, "3\n"},
    // A string: copying stops at a newline; at an offset it continues there.
    {kModprobe, "/sbin/xprobe\nrest", 0, 17, "/sbin/xprobe\n"},
    {kModprobe, "ZZ", 5, 2, "/sbinZZ\n"},
    {kModprobe, "Q", 40, 1, "/sbinZZ\n"},  // past the end: ignored
    {kModprobe, "/sbin/modprobe", 0, 14, "/sbin/modprobe\n"},
    // The position rule itself.
    {kStrict, "2", 0, -EINVAL, nullptr},
    {kStrict, "-2", 0, -EINVAL, nullptr},
    {kStrict, "1 ", 0, 2, "1\n"},
    // The helpers' capability bound: two numbers, bits only cleared.
    {kBset, "4294967295", 0, 10, "4294967295\t511\n"},  // one number: the second stays
    {kBset, "x 1", 0, -EINVAL, nullptr},
    {kBset, "4294967296 1", 0, -EINVAL, nullptr},
    {kBset, "4294967295 -1", 0, -EINVAL, "4294967295\t511\n"},
    {kBset, "4294967295 255", 0, 14, "4294967295\t255\n"},
    {kBset, "4294967295 511", 0, 14, "4294967295\t255\n"},
};

}  // namespace

UTEST(sysctl_hostile, each_handler_kind) {
    char before[512], after[512];
    for (const hostile_write& w : kWrites) {
        REQUIRE(read_setting(w.path, before, sizeof(before)));
        long r = write_setting(w.path, w.text, (long)strlen(w.text), w.off);
        bool ok_read = read_setting(w.path, after, sizeof(after));
        const char* want = w.after ? w.after : before;
        if (r != w.answer || !ok_read || strcmp(after, want) != 0) {
            printf("# %s \"%s\" at %ld: %ld (want %ld), now \"%s\" (want \"%s\")\n", w.path, w.text, w.off, r,
                   w.answer, after, want);
            CHECK(false);
        }
    }
}

// A value past the 4095 bytes a write is cut to is not seen: only spaces
// arrive, which is nothing written.
UTEST(sysctl_hostile, very_long_values) {
    static char text[5000];
    char before[64], after[64];
    const char* paths[] = {kDepth, kSwap, kPrint, kOops, kNrOpen};
    for (const char* path : paths) {
        memset(text, ' ', sizeof(text));
        text[sizeof(text) - 2] = '9';
        text[sizeof(text) - 1] = '\n';
        REQUIRE(read_setting(path, before, sizeof(before)));
        long r = write_setting(path, text, sizeof(text), 0);
        CHECK(read_setting(path, after, sizeof(after)) && strcmp(before, after) == 0);
        if (r != -EINVAL) printf("# %s: %ld\n", path, r);
        CHECK(r == -EINVAL);
    }
    // A value whose last digit lies past the cut, or on its last byte (the
    // next, unread, may be a digit too), is refused whole, and a value
    // followed by spaces past it reports the 4095 bytes read.
    const struct {
        const char* path;
        long digits_at;  // where "123" starts in 4096 bytes of spaces
        long answer;
        const char* after;  // null: what it was before
    } cuts[] = {{kDepth, 4093, -EINVAL, nullptr}, {kPrint, 4093, -EINVAL, nullptr}, {kOops, 4093, -EINVAL, nullptr},
                {kDepth, 4092, -EINVAL, nullptr},
                {kDepth, 0, 4095, "123\n"},        {kPrint, 0, 4095, "123\n"},        {kOops, 0, 4095, "123\n"}};
    for (const auto& c : cuts) {
        memset(text, ' ', 4096);
        memcpy(text + c.digits_at, "123", 3);
        REQUIRE(read_setting(c.path, before, sizeof(before)));
        long r = write_setting(c.path, text, 4096, 0);
        CHECK(read_setting(c.path, after, sizeof(after)));
        if (r != c.answer || strcmp(after, c.after ? c.after : before))
            printf("# %s, digits at %ld: %ld, now %s", c.path, c.digits_at, r, after);
        CHECK(r == c.answer && !strcmp(after, c.after ? c.after : before));
        write_setting(c.path, before, (long)strlen(before), 0);
    }
    // A string longer than its 256 bytes keeps the first 255.
    memset(text, 'a', 300);
    text[0] = '/';
    REQUIRE(read_setting(kModprobe, before, sizeof(before)));
    CHECK(write_setting(kModprobe, text, 300, 0) == 300);
    static char big[512];
    CHECK(utest_read_file(kModprobe, big, sizeof(big)) == 256 && big[255] == '\n' && big[254] == 'a');
    CHECK(write_setting(kModprobe, "/sbin/modprobe", 14, 0) == 14);
}

// Writes at a non-zero position in the legacy modes: taken as from the
// start, with one warning in mode 0 and none in mode -1.
UTEST(sysctl_hostile, legacy_position_modes) {
    constexpr const char* kWarn = "probe_sysctl wrote to max_lock_depth when file position was not 0!";
    REQUIRE(write_setting(kStrict, "0", 1, 0) == 1);
    CHECK(write_setting(kDepth, "77", 2, 5) == 2);
    char now[64];
    CHECK(read_setting(kDepth, now, sizeof(now)) && strcmp(now, "77\n") == 0);
    CHECK(utest_log_contains(kWarn));
    REQUIRE(write_setting(kStrict, "-1", 2, 0) == 2);
    CHECK(write_setting(kDepth, "78", 2, 9) == 2);
    CHECK(read_setting(kDepth, now, sizeof(now)) && strcmp(now, "78\n") == 0);
    CHECK(write_setting(kStrict, "1", 1, 0) == 1);
    CHECK(write_setting(kDepth, "79", 2, 9) == 0);  // strict again: ignored
    CHECK(read_setting(kDepth, now, sizeof(now)) && strcmp(now, "78\n") == 0);
    CHECK(write_setting(kDepth, "1024", 4, 0) == 4);
}

UTEST(sysctl_hostile, nobody_refused_everywhere) {
    const char* paths[] = {kDepth, kSwap, kPrint, kFileMax, kOops, kNrOpen, kTiocsti, kFlow, kModprobe,
                           "/proc/sys/kernel/hostname", kStrict};
    static char before[sizeof(paths) / sizeof(paths[0])][256];
    for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) REQUIRE(read_setting(paths[i], before[i], 256));
    pid_t p = fork();
    if (p == 0) {
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        int bad = 0;
        for (const char* path : paths) {
            long r = write_setting(path, "1", 1, 0);
            if (r != -EACCES) {
                printf("# nobody wrote %s: %ld\n", path, r);
                bad++;
            }
        }
        // The capability bound is not even readable.
        if (open(kBset, O_RDONLY) != -1 || errno != EACCES) bad++;
        if (open(kBset, O_WRONLY) != -1 || errno != EACCES) bad++;
        _exit(bad);
    }
    int st = -1;
    REQUIRE(waitpid(p, &st, 0) == p);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    char now[256];
    for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); i++)
        CHECK(read_setting(paths[i], now, sizeof(now)) && strcmp(now, before[i]) == 0);
}
