// Boot memory: region lists, allocation and limits (on an empty sandbox).
#include "mm_env.h"

// Exercises the boot-time region lists inside a memblock_sandbox, which every test creates before
// describing its own RAM with memblock_add. Results are checked through return values and queries,
// and also directly in memblock.memory and memblock.reserved, where the region count shows whether
// neighbours were merged or split. Allocation depends on both lists: a block must lie in added
// memory, clear of the reservations and below the current limit.
constexpr phys_addr_t MiB = 1u << 20;

TEST(memblock, overlapping_adds_merge) {
    memblock_sandbox sb;
    CHECK_EQ(memblock_add(0, 16 * MiB), 0);
    // The ranges 0-16 MiB and 8-24 MiB share 8 MiB, which must be counted once: the total is 24
    // MiB, not 32.
    CHECK_EQ(memblock_add(8 * MiB, 16 * MiB), 0);
    CHECK_EQ(memblock.memory.cnt, 1ul);
    CHECK_EQ(memblock.memory.regions[0].base, 0u);
    CHECK_EQ(memblock.memory.regions[0].size, 24 * MiB);
    CHECK_EQ(memblock_phys_mem_size(), 24 * MiB);
}

TEST(memblock, reserve_straddling_other_flags_adds_uncovered_pieces) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    CHECK_EQ(__memblock_reserve(1 * MiB, 1 * MiB, -1, MEMBLOCK_RSRV_KERN), 0);
    // This covers 0.5-3 MiB, around the 1-2 MiB piece that is already reserved. That piece keeps
    // its flag, and only the gaps 0.5-1 and 2-3 MiB are added. The three touch, but differing
    // flags keep them from merging.
    CHECK_EQ(memblock_reserve(MiB / 2, 3 * MiB - MiB / 2), 0);
    CHECK_EQ(memblock.reserved.cnt, 3ul);
    const memblock_region* r = memblock.reserved.regions;
    CHECK(r[0].base == MiB / 2 && r[0].size == MiB / 2 && r[0].flags == 0);
    CHECK(r[1].base == MiB && r[1].size == MiB && r[1].flags == MEMBLOCK_RSRV_KERN);
    CHECK(r[2].base == 2 * MiB && r[2].size == MiB && r[2].flags == 0);
    CHECK_EQ(memblock_reserved_size(), 3 * MiB - MiB / 2);
    // Only the flagged 1 MiB counts here, out of 2.5 MiB reserved in total.
    CHECK_EQ(memblock_reserved_kern_size(24 * MiB, -1), MiB);
}

// Each reservation is 0x1000 long at a step of 0x2000, so a hole of 0x1000 stays between
// neighbours and none of them merge. That forces 129 separate entries, one more than the 128 slots
// the list has before it first doubles.
static void reserve_129() {
    for (phys_addr_t i = 0; i < 129; i++) memblock_reserve(i * 0x2000, 0x1000);
}

TEST(memblock, too_many_regions_before_resize_stops) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    log_clear();
    // Resizing has not been allowed in this test, so the entry that does not fit ends in a panic
    // instead of a larger array.
    CHECK(expect_panic(reserve_129));
    CHECK(log_contains("memblock: cannot resize reserved array"));
}

TEST(memblock, array_doubles_once_resize_is_allowed) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    // Must come before the reservations; without it the same calls panic, as the test above shows.
    memblock_allow_resize();
    reserve_129();
    CHECK_EQ(memblock.reserved.max, 256ul);
    // 129 reservations plus the new array itself (merged with nothing).
    CHECK_EQ(memblock.reserved.cnt, 130ul);
    // Index 128 is the last reservation, the one that needed the larger array. Address 0x1000 is
    // the hole after the first one and must still read as free.
    CHECK(memblock_is_region_reserved(128 * 0x2000, 0x1000));
    CHECK(!memblock_is_region_reserved(0x1000, 0x1000));
}

TEST(memblock, top_down_and_bottom_up_allocation) {
    memblock_sandbox sb;
    memblock_add(0, 0x1800000);
    // Top-down search takes the last page of RAM: 0x1800000 - 0x1000 = 0x17ff000.
    CHECK_EQ(memblock_phys_alloc(4096, 4096), 0x17ff000u);
    memblock.bottom_up = true;
    CHECK_EQ(memblock_phys_alloc(4096, 4096), 0x1000u);  // page 0 is never handed out
    memblock.bottom_up = false;
    // The list is ordered by address, so entry 0 is the page at 0x1000. Allocations carry the
    // kernel flag, unlike a plain memblock_reserve.
    CHECK_EQ(memblock.reserved.regions[0].flags, (u32)MEMBLOCK_RSRV_KERN);
    // Freed space is found again.
    CHECK_EQ(memblock_phys_free(0x17ff000, 4096), 0);
    CHECK_EQ(memblock_phys_alloc(4096, 4096), 0x17ff000u);
}

TEST(memblock, allocation_respects_reservations_range_and_limit) {
    memblock_sandbox sb;
    memblock_add(0, 16 * MiB);
    memblock_reserve(12 * MiB, 4 * MiB);
    // With 12-16 MiB reserved, the highest free aligned MiB starts at 11.
    CHECK_EQ(memblock_phys_alloc(MiB, MiB), 11 * MiB);
    memblock_set_current_limit(8 * MiB);
    // The limit caps the end of the block, not its start, so the highest fit is 7-8 MiB.
    CHECK_EQ(memblock_phys_alloc(MiB, MiB), 7 * MiB);
    // The explicit end of 2 MiB is lower than the current limit and decides the result.
    CHECK_EQ(memblock_phys_alloc_range(MiB, MiB, 0, 2 * MiB), 1 * MiB);
    // The window is as large as the request, but the blocks at 1 and 7 MiB are already taken.
    // Failure is reported as 0, which cannot be mistaken for a block because page 0 is never
    // handed out.
    CHECK_EQ(memblock_phys_alloc_range(8 * MiB, MiB, 0, 8 * MiB), 0u);  // no room
}

TEST(memblock, enforce_limit_removes_everything_above) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    memblock_add(256 * MiB, 64 * MiB);
    memblock_reserve(300 * MiB, MiB);
    // The limit cuts the first range at 16 MiB and drops the second range whole. The reservation
    // at 300 MiB lies above the limit, so it leaves the reserved list too.
    memblock_enforce_memory_limit(16 * MiB);
    CHECK_EQ(memblock.memory.cnt, 1ul);
    CHECK_EQ(memblock_end_of_DRAM(), 16 * MiB);
    CHECK_EQ(memblock.reserved.cnt, 0ul);
    memblock_enforce_memory_limit(0);  // no limit: unchanged
    CHECK_EQ(memblock_phys_mem_size(), 16 * MiB);
}

TEST(memblock, remove_and_flags_split_regions) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    // Cutting 8-12 MiB out of 0-24 leaves two regions, 0-8 and 12-24 MiB.
    CHECK_EQ(memblock_remove(8 * MiB, 4 * MiB), 0);
    CHECK_EQ(memblock.memory.cnt, 2ul);
    CHECK(memblock_is_memory(7 * MiB) && !memblock_is_memory(9 * MiB));
    // A range counts as memory only if all of it is covered; 7-9 MiB runs into the hole.
    CHECK(!memblock_is_region_memory(7 * MiB, 2 * MiB));
    CHECK(memblock_is_region_memory(12 * MiB, 12 * MiB));
    // The flag applies to 12-13 MiB only, so the region 12-24 splits in two. Clearing it makes the
    // flags equal again and the halves rejoin, while the hole at 8-12 MiB still keeps two regions
    // apart.
    CHECK_EQ(memblock_mark_nomap(12 * MiB, MiB), 0);
    CHECK_EQ(memblock.memory.cnt, 3ul);
    CHECK_EQ(memblock_clear_nomap(12 * MiB, MiB), 0);
    CHECK_EQ(memblock.memory.cnt, 2ul);  // merged back
}

TEST(memblock, reserve_mem_option) {
    memblock_sandbox sb;
    memblock_add(0, 24 * MiB);
    // The fields are size, alignment and name.
    char ok[] = "1M:4K:oops";
    char again[] = "64K:0:oops";
    char bad[] = "1M";
    CHECK_EQ(reserve_mem_parse(ok), 0);
    phys_addr_t start, size;
    CHECK(reserve_mem_find_by_name("oops", &start, &size));
    CHECK_EQ(size, MiB);
    CHECK(memblock_is_region_reserved(start, size));
    log_clear();
    // Size and alignment differ from the first option, so the repeated name alone causes the
    // refusal.
    CHECK(reserve_mem_parse(again) < 0);
    CHECK(log_contains("reserve_mem: name \"oops\" was already used"));
    CHECK(reserve_mem_parse(bad) < 0);
    CHECK(log_contains("reserve_mem: empty or malformed parameter"));
}
