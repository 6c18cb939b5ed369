// Bug-table reports: warnings resume, once-only warnings report once, a
// trap with no entry is not an assertion.
#include <orvex/bug.h>
#include <orvex/ktest.h>

static void make_entry(bug_entry* e, unsigned long addr, const char* file, unsigned line,
                            unsigned flags) {
    e->bug_addr_disp = (long)addr - (long)&e->bug_addr_disp;
    e->file_disp = file ? (long)file - (long)&e->file_disp : 0;
    e->line = line;
    e->flags = flags;

}

KTEST(bug_table, once_only_warning_reports_once) {
    static bug_entry e;
    static const char file[] = "lib/example.c";
    make_entry(&e, 0xc0001234, file, 42, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(9));
    KT_CHECK_EQ(bug_entry_addr(&e), 0xc0001234ul);
    KT_CHECK_STREQ(bug_entry_file(&e), "lib/example.c");
    KT_CHECK_EQ(bug_entry_report(&e, 0xc0001234, nullptr), BUG_TRAP_TYPE_WARN);
    KT_CHECK(e.flags & BUGFLAG_DONE);
    KT_CHECK_EQ(bug_entry_report(&e, 0xc0001234, nullptr), BUG_TRAP_TYPE_WARN);
    make_entry(&e, 0xc0001234, nullptr, 7, 0);
    KT_CHECK(bug_entry_file(&e) == nullptr);
    KT_CHECK_EQ(bug_entry_report(&e, 0xc0001234, nullptr), BUG_TRAP_TYPE_BUG);
}

KTEST(bug_table, lookup) {
    KT_CHECK(+__stop___bug_table > +__start___bug_table);  // the kernel has sites
    bug_entry* first = __start___bug_table;
    KT_CHECK(bug_table_lookup(bug_entry_addr(first)) == first);
    KT_CHECK(bug_table_lookup(0xc0000000) == nullptr);
    KT_CHECK_EQ(bug_trap_report(0xc0000000, nullptr), BUG_TRAP_TYPE_NONE);
    KT_CHECK_EQ(bug_trap_report(0x1000, nullptr), BUG_TRAP_TYPE_NONE);  // not kernel text
}

// A trapped warning reports its site, the registers of the trap and the
// trace, taints the kernel and resumes after the trap.
KTEST(bug_table, trapped_warning_report) {
    ktest_log_text seen[] = {
        {"WARNING: tests/ktest/bug_table_ktest.cpp:", 0}, {"NIP:  c0", 0}, {"GPR00: ", 0},
        {"Call Trace:", 0}, {"---[ end trace 0000000000000000 ]---", 0},
    };
    volatile bool cond = true;
    ktest_log_watch(seen, 5);
    bool warned = WARN_ON(cond);
    ktest_log_unwatch();
    KT_CHECK(warned);
    for (auto& s : seen) KT_CHECK_EQ(s.seen, 1u);
    KT_CHECK(taint_mask_get() & (1ul << TAINT_WARN));
}
