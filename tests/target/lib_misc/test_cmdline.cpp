// Error names, command-line helpers, argument splitting, MAC parsing, user
// strings, system-information names and the windowed minimum.
#include <orvex/cmdline.h>
#include <orvex/errname.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/win_minmax.h>

#include "../kernel_shims.h"

// Checks library text and number helpers against literal inputs and expected results, with no
// helper code of its own. Most tests look at both the return value and what the call left behind:
// the end pointer, the advanced cursor, the destination buffer or the sample array. The splitting
// and user-string tests also set fault controls in the shim namespace. Those are shared by the
// whole program, so each test puts them back before it ends.
TEST(errname, names) {
    CHECK_STREQ(error_name_of(-517), "-EPROBE_DEFER");
    CHECK_STREQ(error_name_of(22), "EINVAL");
    CHECK_STREQ(error_name_of(-1), "-EPERM");
    CHECK_STREQ(error_name_of(-133), "-EHWPOISON");
    CHECK_STREQ(error_name_of(-42), "-ENOMSG");
    CHECK_STREQ(error_name_of(-512), "-ERESTARTSYS");
    CHECK_STREQ(error_name_of(-530), "-ERECALLCONFLICT");
    CHECK_STREQ(error_name_of(-521), "-EBADHANDLE");
    // Numbers in the gaps and just past the ends of the named ranges, such as -41 before -42 and
    // -134 after -133, must give null and not a neighbour's name.
    static const int unnamed[] = {0, -41, -134, -511, -520, -531, 100000};
    for (int e : unnamed) CHECK(error_name_of(e) == nullptr);
    // Every name matches its number in the error header.
    static const struct { int err; const char* name; } known[] = {
        {-ENOMEM, "-ENOMEM"}, {-EFAULT, "-EFAULT"}, {-ERANGE, "-ERANGE"}, {-ENOSPC, "-ENOSPC"},
        {-EAGAIN, "-EAGAIN"}, {-ENAMETOOLONG, "-ENAMETOOLONG"}, {-ENOTEMPTY, "-ENOTEMPTY"},
    };
    for (auto& k : known) CHECK_STREQ(error_name_of(k.err), k.name);
}

TEST(cmdline, memparse_and_options) {
    // The third column is how many characters are consumed. "K" has no digits, so its suffix is
    // not taken and the end stays at the start. "15E" still fits in 64 bits, while "20E" does not
    // and saturates to all ones with its suffix consumed.
    static const struct { const char* text; unsigned long long v; size_t used; } cases[] = {
        {"64K", 65536, 3}, {"1G", 1073741824, 2}, {"K", 0, 0}, {"20E", ~0ULL, 3}, {"0x10m", 16 << 20, 5},
        {"12", 12, 2}, {"3p", 3ULL << 50, 2}, {"15E", 15ULL << 60, 3}, {"7x", 7, 1},
    };
    for (auto& c : cases) {
        char* end;
        CHECK_EQ(memparse(c.text, &end), c.v);
        CHECK(end == c.text + c.used);
    }
    char t1[] = "4,5";
    char* p = t1;
    int v;
    // The result tells what followed the number: 0 no number, 1 nothing more, 2 a comma, 3 a
    // hyphen. The comma is stepped over, so the cursor already stands on '5'.
    CHECK_EQ(int_option_next(&p, &v), 2);
    CHECK(v == 4 && *p == '5');
    CHECK_EQ(int_option_next(&p, &v), 1);
    CHECK_EQ(v, 5);
    CHECK_EQ(int_option_next(&p, &v), 0);
    char t2[] = "4-9";
    p = t2;
    CHECK_EQ(int_option_next(&p, &v), 3);
    char t3[] = "-7";
    p = t3;
    // A leading minus is a sign, not the hyphen of a range, so the result is 1 and not 3.
    CHECK_EQ(int_option_next(&p, &v), 1);
    CHECK_EQ(v, -7);
    char t4[] = "x";
    p = t4;
    CHECK_EQ(int_option_next(&p, &v), 0);
    CHECK(option_list_contains("a,bc,d", "bc"));
    // Only a whole list entry counts; "bc" as a prefix of "bcd" does not.
    CHECK(!option_list_contains("a,bcd,d", "bc"));
    CHECK(option_list_contains("a,bc", "a"));
    CHECK(!option_list_contains("", "a"));
}

TEST(cmdline, next_arg) {
    // Must be a writable array, since the call cuts the line up in place.
    char line[] = "root=/dev/sda1  init=\"/bin/my shell\" \"quoted word\" quiet";
    char *param, *val;
    char* rest = next_arg(line, &param, &val);
    CHECK_STREQ(param, "root");
    CHECK_STREQ(val, "/dev/sda1");
    rest = next_arg(rest, &param, &val);
    CHECK_STREQ(param, "init");
    CHECK_STREQ(val, "/bin/my shell");
    CHECK_STREQ(rest, "\"quoted word\" quiet");
    rest = next_arg(rest, &param, &val);
    CHECK_STREQ(param, "quoted word");
    CHECK(val == nullptr);
    rest = next_arg(rest, &param, &val);
    CHECK_STREQ(param, "quiet");
    CHECK_STREQ(rest, "");
    char eq[] = "a=b=c";
    // Only the first '=' separates name from value.
    next_arg(eq, &param, &val);
    CHECK(tap_streq(param, "a") && tap_streq(val, "b=c"));
}

TEST(cmdline, args_split_and_mac) {
    int argc = -1;
    char** argv = args_split(0, "  one \t two   three ", &argc);
    CHECK_EQ(argc, 3);
    CHECK_STREQ(argv[0], "one");
    CHECK_STREQ(argv[1], "two");
    CHECK_STREQ(argv[2], "three");
    CHECK(argv[3] == nullptr);
    args_free(argv);
    // Empty input still yields a vector holding just the null terminator, and it has to be freed
    // too.
    argv = args_split(0, "", &argc);
    CHECK(argc == 0 && argv[0] == nullptr);
    args_free(argv);
    // Lets one allocation through and fails the next, so a split that gets only part of its memory
    // must return null.
    shim::fail_after = 1;
    CHECK(args_split(0, "a b", &argc) == nullptr);
    shim::fail_after = -1;

    u8 mac[6];
    CHECK(mac_pton("00:1b:2C:aa:bb:cc", mac));
    CHECK(mac[0] == 0 && mac[2] == 0x2c && mac[5] == 0xcc);
    // Text after the sixth byte is ignored, but a short last byte, another separator or a non-hex
    // digit is refused.
    CHECK(mac_pton("00:1b:2c:aa:bb:ccXYZ", mac));
    CHECK(!mac_pton("00:1b:2c:aa:bb:c", mac));
    CHECK(!mac_pton("00-1b-2c-aa-bb-cc", mac));
    CHECK(!mac_pton("00:1b:2c:ag:bb:cc", mac));
}

TEST(user_strings, copy_and_measure) {
    alignas(4) char user[32] = "hello, world";
    char dst[32];
    memset(dst, '#', sizeof(dst));
    CHECK_EQ(copy_user_string_bounded(dst, user, 32), 12);
    CHECK_STREQ(dst, "hello, world");
    // Copying returns the length without the NUL, so a result equal to the count means the string
    // was cut.
    CHECK_EQ(copy_user_string_bounded(dst, user, 5), 5);  // no NUL within count
    CHECK_EQ(copy_user_string_bounded(dst, user + 1, 32), 11);
    CHECK_EQ(measure_user_string_bounded(user, 32), 13);
    // Measuring counts the NUL, so 13 for 12 characters; a limit of 5 without a NUL gives 6, one
    // more than the limit.
    CHECK_EQ(measure_user_string_bounded(user, 5), 6);
    CHECK_EQ(measure_user_string_bounded(user + 3, 32), 10);
    // A string that ends right before unreadable memory.
    shim::fault_from = (unsigned long)user + 14;
    shim::fault_to = (unsigned long)user + 32;
    // The NUL is at offset 12, but the aligned word there also covers unreadable bytes 14 and 15.
    // The string must still be read in full.
    CHECK_EQ(copy_user_string_bounded(dst, user + 1, 32), 11);
    CHECK_EQ(measure_user_string_bounded(user + 1, 32), 12);
    user[12] = 'X';
    user[13] = 'Y';  // no NUL before the fault
    CHECK_EQ(copy_user_string_bounded(dst, user, 32), -EFAULT);
    CHECK_EQ(measure_user_string_bounded(user, 32), 0);
    shim::fault_from = shim::fault_to = ~0ul;
    // At or past the user limit, and strings that would run past it.
    CHECK_EQ(copy_user_string_bounded(dst, (const char*)0xafc00000, 8), -EFAULT);
    CHECK_EQ(measure_user_string_bounded((const char*)0xc0001000, 8), 0);
}

TEST(sys_info, names) {
    // Bits 0, 1 and 7 add up to 0x83; the unknown name is skipped without spoiling the others.
    CHECK_EQ(sys_info_parse("tasks,mem,bogus,blocked_tasks"), 0x83ul);
    CHECK_EQ(sys_info_parse(""), 0ul);
    CHECK_EQ(sys_info_parse("all_bt,"), 0x40ul);
    char buf[80];
    CHECK_EQ(sys_info_names(buf, sizeof(buf), 0xff), (int)strlen("tasks,mem,timers,locks,ftrace,all_bt,blocked_tasks"));
    CHECK_STREQ(buf, "tasks,mem,timers,locks,ftrace,all_bt,blocked_tasks");
    // 0x24 sets bits 2 and 5. Bit 5 has no name, so it adds neither text nor a comma.
    sys_info_names(buf, sizeof(buf), 0x24);
    CHECK_STREQ(buf, "timers");
    sys_info_names(buf, sizeof(buf), 0);
    CHECK_STREQ(buf, "");
}

TEST(win_minmax, window) {
    window_min_filter m;
    minmax_reset(&m, 0, ~0u);
    CHECK_EQ(window_min_update(&m, 100, 10, 50), 50u);
    CHECK_EQ(window_min_update(&m, 100, 20, 60), 50u);
    CHECK_EQ(window_min_update(&m, 100, 30, 40), 40u);  // smaller: reset
    CHECK(m.s[1].v == 40 && m.s[2].t == 30);
    // Time 60 is 30 after the best sample at 30, past a quarter of the 100 window, so 70 becomes
    // the second choice.
    CHECK_EQ(window_min_update(&m, 100, 60, 70), 40u);   // > win/4: second sample
    CHECK_EQ(m.s[1].v, 70u);
    CHECK_EQ(window_min_update(&m, 100, 90, 80), 40u);   // > win/2: third sample
    CHECK_EQ(m.s[2].v, 80u);
    // The best is now 105 old, beyond the window, so the sample 70 from time 60 moves up to first
    // place.
    CHECK_EQ(window_min_update(&m, 100, 135, 90), 70u);  // the best expired
    CHECK_EQ(m.s[0].t, 60u);
    CHECK_EQ(window_min_update(&m, 100, 400, 95), 95u);  // all expired: reset
    CHECK(m.s[0].t == 400 && m.s[2].t == 400);
}
