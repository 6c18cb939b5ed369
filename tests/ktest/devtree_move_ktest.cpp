// Boots with a memory limit.  Booted with "mem=20M" (the boot wrapper, linked at 18 MiB, leaves the tree
// in its heap past its image, above 20 MiB): the early scan moves the tree below the limit, where the
// linear map reaches.
#include <asm/mmu.h>
#include <asm/setup.h>
#include <orvex/ktest.h>
#include <orvex/memblock.h>
#include <orvex/moduleparam.h>
#include <orvex/string.h>
#if __has_include(<libfdt.h>)
#include <libfdt.h>

KTEST(manual_devtree_move, tree_below_the_memory_limit) {
    // The loader's tree lay above the limit: it was moved, not found below.
    KT_CHECK(boot_tree_moved_from != 0);
    KT_ASSERT(boot_tree_phys < 0x1400000);
    const void* fdt = __va(boot_tree_phys);
    KT_ASSERT(fdt_check_header(fdt) == 0);
    KT_CHECK(boot_tree_phys + fdt_totalsize(fdt) <= 0x1400000);
    int chosen = fdt_path_offset(fdt, "/chosen");
    KT_ASSERT(chosen >= 0);
    const char* args = (const char*)fdt_getprop(fdt, chosen, "bootargs", nullptr);
    KT_ASSERT(args);
    bool found = false;
    for (const char* p = args; *p && !found; ++p) found = !strncmp(p, "mem=20M", 7);
    KT_CHECK(found);
}
#endif

// Booted with "mem=0x3000800" (48 MiB and 2 KiB of memory, more than the
// first bank holds): a limit above the first bank must not let the early allocations (the hash table) leave the
// boot's block translation.
KTEST(manual_mem_limit, limit_above_the_first_bank) {
    KT_CHECK(htab.base_phys + htab.size <= 0x01800000);
}

// The limit counts whole pages: the boot's unaligned one leaves the page
// that holds its last byte, and a limit smaller than a page is one page,
// not none.
KTEST(manual_mem_limit, the_limit_is_rounded_up_to_a_page) {
    KT_CHECK_EQ(memblock_phys_mem_size(), (phys_addr_t)0x3001000);
    const struct {
        const char* text;
        u64 limit;
    } rows[] = {{"1K", 0x1000},          {"1", 0x1000},           {"0x1000800", 0x1001000}, {"16M", 0x1000000},
                {"0", 0},                {"4096", 0x1000},        {"4097", 0x2000},         {"20E", ~0xfffull},
                {"0xfffffffffffff001", ~0xfffull}};
    for (const auto& r : rows) {
        u64 got = memory_limit_parse(r.text);
        if (got != r.limit) ktest_diag("mem=%s: %#llx, not %#llx", r.text, got, r.limit);
        KT_CHECK(got == r.limit);
    }
}

// "mem=" is an early option: the start-up parse knows it, so it is not
// handed to the first process as an environment string.
KTEST(manual_mem_limit, the_limit_is_not_left_to_init) {
    for (const char** e = init_envp; *e; e++) KT_CHECK(strncmp(*e, "mem=", 4) != 0 && strncmp(*e, "l2cr=", 5) != 0);
    KT_CHECK(!strcmp(init_envp[0], "HOME=/"));
}
