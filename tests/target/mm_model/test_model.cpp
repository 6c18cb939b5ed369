// Zone sizing at boot with and without "kernelcore=" / "movablecore=",
// on the console's RAM layout.  Only the memory model comes up here.
#include "../mm/mm_env.h"

namespace {

// The strings are copied into writable 16-byte arrays before parsing, so an argument can hold at
// most 15 characters plus its NUL. Both options are parsed before the memory model comes up,
// because the zone split is worked out from them; "0" stands for an option that asks for nothing.
void model_with(const char* kernelcore, const char* movablecore) {
    char k[16], m[16];
    memcpy(k, kernelcore, strlen(kernelcore) + 1);
    memcpy(m, movablecore, strlen(movablecore) + 1);
    CHECK_EQ(cmdline_parse_kernelcore(k), 0);
    CHECK_EQ(cmdline_parse_movablecore(m), 0);
    mm_test_model_only();
}

zone* Z(int i) { return &contig_page_data.node_zones[i]; }

}  // namespace

TEST(model, default_layout) {
    model_with("0", "0");
    CHECK_EQ(Z(ZONE_NORMAL)->zone_start_pfn, 0ul);
    CHECK_EQ(Z(ZONE_NORMAL)->spanned_pages, 0x14000ul);
    // 59392 is 0xe800, the distance from pfn 0x1800 to pfn 0x10000, the two frames probed below.
    // The zone spans this gap but does not count it as present, which leaves 0x1800 + 0x4000 =
    // 22528 present pages.
    CHECK_EQ(Z(ZONE_NORMAL)->spanned_pages - Z(ZONE_NORMAL)->present_pages, 59392ul);
    CHECK_EQ(Z(ZONE_MOVABLE)->spanned_pages, 0ul);
    CHECK_EQ(max_mapnr, 81920ul);
    bool all_movable = true;
    for (unsigned long pfn = 0; pfn < 0x14000; pfn += pageblock_nr_pages)
        all_movable &= get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_MOVABLE;
    CHECK(all_movable);
    CHECK(PageReserved(pfn_to_page(0x1800)) && !PageReserved(pfn_to_page(0x17ff)));
    CHECK_EQ(page_ref_count(pfn_to_page(0x10000)), 1);
    CHECK_EQ(pfn_to_page(0x10000)->_mapcount, -1);
}

TEST(model, movablecore_32M) {
    model_with("0", "32M");
    // 32 MiB in 4 KiB pages is 0x2000, taken from the top of memory: 0x14000 - 0x2000 = 0x12000.
    // ZONE_NORMAL must end exactly there.
    CHECK_EQ(Z(ZONE_MOVABLE)->zone_start_pfn, 0x12000ul);
    CHECK_EQ(Z(ZONE_MOVABLE)->spanned_pages, 0x2000ul);
    CHECK_EQ(Z(ZONE_MOVABLE)->present_pages, 0x2000ul);
    CHECK_EQ(zone_end_pfn(Z(ZONE_NORMAL)), 0x12000ul);
    CHECK_EQ(page_zonenum(pfn_to_page(0x12000)), 1u);
    CHECK_EQ(page_zonenum(pfn_to_page(0x11fff)), 0u);
}

TEST(model, kernelcore_all_memory) {
    model_with("100%", "0");
    CHECK_EQ(Z(ZONE_MOVABLE)->spanned_pages, 0ul);
    char bad[] = "101%";
    CHECK_EQ(cmdline_parse_kernelcore(bad), -22);
    CHECK_EQ(cmdline_parse_kernelcore(nullptr), -22);
}

TEST(model, hash_table_sizing) {
    model_with("0", "0");
    // 20000 free pages: 20224 after rounding, one bucket per 8 KiB gives
    // 10112, a power of two up: 16384 entries of 4 bytes.
    nr_kernel_pages = 20000;
    unsigned int shift = 0, mask = 0;
    // Passing 0 entries has the size derived from nr_kernel_pages, and 13 is the log2 of the 8 KiB
    // per bucket. The upper limit of 80000 is above 16384, so it does not cap the result.
    void* t = boot_hash_table_alloc("Test", 4, 0, 13, HASH_EARLY | HASH_ZERO, &shift, &mask, 0, 20000 * 4);
    CHECK(t != nullptr);
    CHECK_EQ(shift, 14u);
    CHECK_EQ(mask, 16383u);
}
