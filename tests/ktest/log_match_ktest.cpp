// The two ways a case counts what the kernel logs: a fragment anywhere in a
// record, or the record's whole text.
#include <orvex/ktest.h>
#include <orvex/printk.h>

#include "log_watch.h"

namespace {

constexpr char kHog[] = "(kt-soft): nostate: no hogging state specified, bailing out";

struct logged_case {
    const char* printed;
    bool whole;  // does the whole-record form take it as kHog?
};
constexpr logged_case kCases[] = {
    {"(kt-soft): nostate: no hogging state specified, bailing out\n", true},
    {"gpio: (kt-soft): nostate: no hogging state specified, bailing out\n", false},
    {"(kt-soft): nostate: no hogging state specified, bailing out!\n", false},
    {"(kt-soft): nostate: no hogging state specified, bailing out\nand more\n", false},
};

}  // namespace

// A wrong prefix or suffix passes the fragment form and fails the whole
// record, on the console and in the log's own records alike.
KTEST(ktest_log, whole_record_sees_a_wrong_prefix_or_suffix) {
    for (const logged_case& c : kCases) {
        ktest_log_text texts[] = {{kHog}, ktest_log_record(kHog)};
        ktest_log::log_watch log;
        ktest_log_watch(texts, 2);
        pr_warn("%s", c.printed);
        ktest_log_unwatch();
        KT_CHECK_EQ(texts[0].seen, 1u);
        KT_CHECK_EQ(texts[1].seen, c.whole ? 1u : 0u);
        KT_CHECK_EQ(log.count_record(kHog), c.whole ? 1 : 0);
        if (texts[1].seen != (c.whole ? 1u : 0u)) ktest_diag("printed: %s", c.printed);
    }
}

// A record of several lines is whole only with all its lines; a text that
// needs escaping in the log's records still matches there.
KTEST(ktest_log, whole_record_of_several_lines) {
    ktest_log::log_watch log;
    KT_CHECK(ktest_logs_record("first\nsecond \\ x", [] { pr_warn("first\nsecond \\ x\n"); }));
    KT_CHECK_EQ(log.count_record("first\nsecond \\ x"), 1);
    KT_CHECK(!ktest_logs_record("first", [] { pr_warn("first\nsecond\n"); }));
    KT_CHECK_EQ(log.count_record("first"), 0);
    KT_CHECK(!ktest_logs_record("first\nsecond\nthird", [] { pr_warn("first\nsecond\n"); }));
}
