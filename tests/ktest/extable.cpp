// Exception-table sorting and search keep the self-relative entries valid.
#include <orvex/extable.h>
#include <orvex/ktest.h>

// Both cases refill one shared table in descending instruction order and sort it before checking,
// so neither depends on what the other left.
static exception_table_entry ex_tab[5];
static unsigned long ex_insn[5], ex_fix[5];

static void ex_fill_reversed() {
    for (int i = 0; i < 5; i++) {
        ex_insn[i] = 0x1000 + (4 - i) * 0x10;
        ex_fix[i] = 0x8000 + i;
        // Offsets count from their own field's address, so an entry moved without adjusting both
        // would point elsewhere.
        ex_tab[i].insn = (long)ex_insn[i] - (long)&ex_tab[i].insn;
        ex_tab[i].fixup = (long)ex_fix[i] - (long)&ex_tab[i].fixup;
    }
}

KTEST(extable, sort_keeps_targets) {
    ex_fill_reversed();
    extable_sort(ex_tab, ex_tab + 5);
    for (int i = 0; i < 5; i++) {
        KT_CHECK_EQ(extable_insn(&ex_tab[i]), 0x1000ul + i * 0x10);
        // Fixups now descend: the entry filled at i = 4 (0x1000, 0x8004) lands in slot 0.
        KT_CHECK_EQ(extable_fixup(&ex_tab[i]), 0x8000ul + (4 - i));
    }
}

KTEST(extable, search) {
    ex_fill_reversed();
    extable_sort(ex_tab, ex_tab + 5);
    KT_CHECK(extable_search(ex_tab, 5, 0x1000) == &ex_tab[0]);
    KT_CHECK(extable_search(ex_tab, 5, 0x1040) == &ex_tab[4]);
    // Only exact addresses match: 0x1008 lies between two entries, 0x0ffc below the first.
    KT_CHECK(extable_search(ex_tab, 5, 0x1008) == nullptr);
    KT_CHECK(extable_search(ex_tab, 5, 0x0ffc) == nullptr);
    KT_CHECK(extable_search(ex_tab, 0, 0x1000) == nullptr);
}
