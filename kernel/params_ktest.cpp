/*
 * Runs one small parameter table through params_parse_string and compares the bound variables, the
 * returned pointer and the printed form with what is expected. parse() copies a line into a static
 * buffer, and the table's entries store into globals that the tests then read. Nothing resets
 * those globals between calls, so a later check can see what an earlier line stored. The last test
 * leaves the table alone and asks boot_option_name_matches how option names compare.
 */
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/moduleparam.h>
#include <orvex/init.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {
int ihash_entries;
bool flag;
u8 small;
char* text;
unsigned arr[4];
unsigned arr_n;
const param_array_desc arr_desc = {4, sizeof(unsigned), &arr_n, &param_ops_uint, arr};
// The tests index this table by position (1 is test.flag, 4 is arr), so a new entry belongs at the
// end. parse() asks for level -1 only, which passes over "late" at level 5.
const param_entry table[] = {
    {"ihash_entries", nullptr, &param_ops_int, 0644, -1, 0, {&ihash_entries}},
    {"test.flag", nullptr, &param_ops_bool, 0644, -1, 0, {&flag}},
    {"small", nullptr, &param_ops_byte, 0644, -1, 0, {&small}},
    {"text", nullptr, &param_ops_charp, 0644, -1, 0, {&text}},
    {"arr", nullptr, &param_array_ops, 0644, -1, 0, {(void*)&arr_desc}},
    {"late", nullptr, &param_ops_int, 0644, 5, 0, {&ihash_entries}},
};
char unknown_seen[64];
int unknown(char* param, char* val, const char*, void*) {
    strscpy(unknown_seen, param, sizeof(unknown_seen));
    (void)val;
    return 0;
}
// The buffer is static so that a returned rest stays readable; the next call overwrites it.
char* parse(const char* line, param_unknown_fn fn = nullptr) {
    static char buf[256];
    strscpy(buf, line, sizeof(buf));
    return params_parse_string("test", buf, table, ARRAY_SIZE(table), -1, -1, nullptr, fn);
}
}  // namespace

KTEST(params, names_values_and_errors) {
    KT_CHECK(parse("ihash-entries=1024 test.flag") == nullptr);
    KT_CHECK_EQ(ihash_entries, 1024);
    KT_CHECK(flag);
    KT_CHECK(parse("test.flag=n") == nullptr);
    KT_CHECK(!flag);
    KT_CHECK_EQ(PTR_ERR(parse("ihash_entries")), -EINVAL);
    // One more than a u8 can hold.
    KT_CHECK_EQ(PTR_ERR(parse("small=256")), -ERANGE);
    KT_CHECK(parse("small=0x10") == nullptr);
    KT_CHECK_EQ(small, 16);
    // A dot never stands for anything else.
    KT_CHECK_EQ(PTR_ERR(parse("test-flag")), -ENOENT);
    KT_CHECK(parse("text=\"a b\"") == nullptr);
    KT_ASSERT(text);
    KT_CHECK_STREQ(text, "a b");
    // Other levels are skipped silently.
    KT_CHECK(parse("late=7") == nullptr);
    // "late" shares this variable, so the 1024 from the first line shows that 7 was not stored.
    KT_CHECK_EQ(ihash_entries, 1024);
    KT_CHECK(parse("other=1", unknown) == nullptr);
    KT_CHECK_STREQ(unknown_seen, "other");
}

KTEST(params, rest_after_double_dash_and_arrays) {
    char* rest = parse("small=1 -- small=2 x");
    KT_ASSERT(!IS_ERR_OR_NULL(rest));
    KT_CHECK_STREQ(rest, "small=2 x");
    KT_CHECK_EQ(small, 1);
    KT_CHECK(parse("arr=1,2,3") == nullptr);
    KT_CHECK_EQ(arr_n, 3u);
    KT_CHECK_EQ(arr[2], 3u);
    // The array's descriptor has room for four.
    KT_CHECK_EQ(PTR_ERR(parse("arr=1,2,3,4,5")), -EINVAL);
    char out[64];
    KT_CHECK(parse("arr=7,8") == nullptr);
    param_array_ops.get(out, &table[4]);
    KT_CHECK_STREQ(out, "7,8\n");
    table[1].ops->get(out, &table[1]);
    KT_CHECK_STREQ(out, "N\n");
}

bool boot_option_name_matches(const char* option, const char* name);

// Option names match with dashes for underscores, either way round.
KTEST(params, dash_and_underscore_match_in_option_names) {
    KT_CHECK(boot_option_name_matches("ihash_entries=", "ihash-entries"));
    KT_CHECK(boot_option_name_matches("ihash_entries=", "ihash_entries"));
    KT_CHECK(boot_option_name_matches("print-fatal-signals=", "print_fatal-signals"));
    KT_CHECK(boot_option_name_matches("nomodule", "nomodule"));
    KT_CHECK(!boot_option_name_matches("ihash_entries=", "ihash-entrie"));
    KT_CHECK(!boot_option_name_matches("ihash_entries=", "ihash.entries"));
}
