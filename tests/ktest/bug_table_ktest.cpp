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

// A module's table joins the lookup when attached and leaves it when
// detached; a module without one is attached with a zero count.
#include <orvex/elf.h>
#include <orvex/extable.h>
#include <orvex/module.h>
#include <orvex/string.h>

KTEST(bug_table, module_tables) {
    static bug_entry table[2];
    static const char file[] = "drivers/example.c";
    make_entry(&table[0], 0xd1000010, file, 7, BUGFLAG_WARNING | BUGFLAG_TAINT(9));
    make_entry(&table[1], 0xd1000020, file, 9, 0);
    static const char strtab[] = "\0.shstrtab\0__bug_table\0.text";
    elf32_hdr hdr{};
    elf32_shdr sh[3]{};
    hdr.e_shnum = 3;
    hdr.e_shstrndx = 1;
    sh[1].sh_addr = (u32)(unsigned long)strtab;
    sh[1].sh_name = 1;
    sh[2].sh_name = 11;  // "__bug_table"
    sh[2].sh_addr = (u32)(unsigned long)table;
    sh[2].sh_size = sizeof(table);
    static module mod;
    memset(&mod, 0, sizeof(mod));
    module_bug_table_attach(&hdr, sh, &mod);
    KT_CHECK_EQ(mod.num_bugs, 2u);
    KT_CHECK(bug_table_lookup(0xd1000020) == &table[1]);
    module_bug_table_detach(&mod);
    KT_CHECK(bug_table_lookup(0xd1000020) == nullptr);
    sh[2].sh_name = 23;  // ".text": no table
    module_bug_table_attach(&hdr, sh, &mod);
    KT_CHECK_EQ(mod.num_bugs, 0u);
    KT_CHECK(mod.bug_table == nullptr);
    KT_CHECK(!list_empty(&mod.bug_list));
    module_bug_table_detach(&mod);
}

// Init-code entries at both ends of a module's sorted table are dropped.
KTEST(bug_table, module_extable_trim_init) {
    static exception_table_entry ex[4];
    static const unsigned long insn[4] = {0xd2000000, 0xd1000100, 0xd1000200, 0xd2000010};
    // Sorted: 0xd1000100, 0xd1000200 (core), 0xd2000000, 0xd2000010 (init).
    for (int i = 0; i < 4; i++) {
        ex[i].insn = (int)(insn[i] - (unsigned long)&ex[i].insn);
        ex[i].fixup = 0;
    }
    extable_sort(ex, ex + 4);
    static module mod;
    memset(&mod, 0, sizeof(mod));
    mod.extable = ex;
    mod.num_exentries = 4;
    mod.mem[MOD_INIT_TEXT].base = (void*)0xd2000000;
    mod.mem[MOD_INIT_TEXT].size = 0x1000;
    extable_trim_init(&mod);
    KT_CHECK_EQ(mod.num_exentries, 2u);
    KT_CHECK(extable_search(mod.extable, mod.num_exentries, 0xd1000200) != nullptr);
    KT_CHECK(extable_search(mod.extable, mod.num_exentries, 0xd1000180) == nullptr);
}
