/*
 * Drives the sysctl handlers through hand-made ctl_table entries that point at local variables,
 * then checks the return code, the stored value and the text read back. write_text and read_text
 * call the table's own handler directly, with a length and position they hold themselves. The
 * checks within a test build on one another: a refused write is followed by a look at the value
 * left by the last good one. The expected results assume that sysctl_writes_strict is 1.
 */
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

namespace {
// Starts at position 0 unless told otherwise; used receives the count the handler reports as
// consumed.
int write_text(const ctl_table* t, const char* text, s64 pos = 0, size_t* used = nullptr) {
    static char buf[128];
    size_t len = strlen(text);
    // Copies the characters without their NUL, so handlers must go by the length. The text has to
    // fit the 128 bytes.
    memcpy(buf, text, len);
    int r = t->handler(t, 1, buf, &len, &pos);
    if (used) *used = len;
    return r;
}
const char* read_text(const ctl_table* t) {
    static char buf[128];
    // Keeps one byte free for the NUL added after the read. The result lives in a static buffer
    // that the next call overwrites.
    size_t len = sizeof(buf) - 1;
    s64 pos = 0;
    if (t->handler(t, 0, buf, &len, &pos)) return "(error)";
    buf[len] = 0;
    return buf;
}
}  // namespace

KTEST(sysctl, int_vectors_bounds_and_bases) {
    int v[2] = {0, 9};
    ctl_table t = {"vec", v, sizeof(v), 0644, proc_dointvec, nullptr, nullptr};
    // One number for two elements: the second keeps its 9.
    KT_CHECK_EQ(write_text(&t, "5\n"), 0);
    KT_CHECK(v[0] == 5 && v[1] == 9);
    size_t used;
    KT_CHECK_EQ(write_text(&t, "1 2 3", 0, &used), 0);
    KT_CHECK(v[0] == 1 && v[1] == 2);
    // "1 2 " is consumed; the "3" has no element left.
    KT_CHECK_EQ(used, 4u);
    KT_CHECK_EQ(write_text(&t, "0x10 010"), 0);
    KT_CHECK(v[0] == 16 && v[1] == 8);
    KT_CHECK_EQ(write_text(&t, "-"), -EINVAL);
    // An empty write succeeds without parsing, so the next read still shows 16 and 8.
    KT_CHECK_EQ(write_text(&t, ""), 0);
    KT_CHECK_STREQ(read_text(&t), "16\t8\n");
    // Strict mode ignores numeric writes past the start.
    KT_CHECK_EQ(write_text(&t, "7", 2), 0);
    KT_CHECK_EQ(v[0], 16);
    int x = 50;
    ctl_table m = {"swappiness", &x, sizeof(x), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
                   (void*)&sysctl_vals[6]};
    KT_CHECK_EQ(write_text(&m, "201"), -EINVAL);
    KT_CHECK_EQ(write_text(&m, "-1"), -EINVAL);
    KT_CHECK_EQ(x, 50);
    KT_CHECK_EQ(write_text(&m, "200"), 0);
    KT_CHECK_EQ(x, 200);
    unsigned u = 3;
    ctl_table ut = {"u", &u, sizeof(u), 0644, proc_douintvec, nullptr, nullptr};
    KT_CHECK_EQ(write_text(&ut, "-3"), -EINVAL);
    KT_CHECK_EQ(write_text(&ut, " 12 \n"), 0);
    KT_CHECK_STREQ(read_text(&ut), "12\n");
    bool b = false;
    ctl_table bt = {"b", &b, 1, 0644, proc_dobool, nullptr, nullptr};
    KT_CHECK_EQ(write_text(&bt, "7"), 0);
    KT_CHECK(b);
}

KTEST(sysctl, strings_and_bitmaps) {
    char s[8] = "abc";
    ctl_table st = {"s", s, sizeof(s), 0644, proc_dostring, nullptr, nullptr};
    KT_CHECK_STREQ(read_text(&st), "abc\n");
    // 7 characters and the NUL fill the 8 bytes; the rest is dropped.
    KT_CHECK_EQ(write_text(&st, "0123456789\n"), 0);
    KT_CHECK_STREQ(s, "0123456");
    unsigned long bits[2] = {0, 0};
    unsigned long* bp = bits;
    // The 64 is a number of bits, and the data is the address of the pointer bp, not of the map.
    ctl_table bm = {"bits", &bp, 64, 0644, sysctl_large_bitmap, nullptr, nullptr};
    KT_CHECK_EQ(write_text(&bm, "1-3,7\n"), 0);
    // Bits 1, 2, 3 and 7 give 2 + 4 + 8 + 128 = 142, or 0x8e.
    KT_CHECK_EQ(bits[0], 0x8eul);
    KT_CHECK_STREQ(read_text(&bm), "1-3,7\n");
    KT_CHECK_EQ(write_text(&bm, "5-2"), -EINVAL);
    KT_CHECK_EQ(write_text(&bm, "64"), -EINVAL);
}

// Jiffies shown in user ticks (10 jiffies each) and in milliseconds.
KTEST(sysctl, time_unit_handlers) {
    int j[2] = {1500, -20};
    ctl_table ut = {"userhz", j, sizeof(j), 0644, sysctl_int_userhz_handler, nullptr, nullptr};
    KT_CHECK_STREQ(read_text(&ut), "150\t-2\n");
    KT_CHECK_EQ(write_text(&ut, "25 -3"), 0);
    KT_CHECK(j[0] == 250 && j[1] == -30);
    // 214748365 ticks are more jiffies than an int holds.
    KT_CHECK_EQ(write_text(&ut, "214748365"), -EINVAL);
    KT_CHECK_EQ(j[0], 250);
    // The bounds are in jiffies. The equal figures in both units below hold when HZ is 1000.
    unsigned long ms = 3000, lo = 10, hi = 60000;
    ctl_table mt = {"ms", &ms, sizeof(ms), 0644, sysctl_ulong_ms_handler, &lo, &hi};
    KT_CHECK_STREQ(read_text(&mt), "3000\n");
    KT_CHECK_EQ(write_text(&mt, "45000"), 0);
    KT_CHECK_EQ(ms, 45000ul);
    KT_CHECK_EQ(write_text(&mt, "60001"), -EINVAL);
    KT_CHECK_EQ(write_text(&mt, "-5"), -EINVAL);
    KT_CHECK_EQ(ms, 45000ul);
}
