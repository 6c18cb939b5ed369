// Logical I/O ranges and the scatterlist pool index.
#include <orvex/logic_pio.h>
#include <orvex/scatterlist.h>
#include <orvex/utility.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// Checks pool selection by entry count and the mapping of hardware addresses to logical ports.
// Pool limits double from 8 to 128, and ranges must be registered before they can be looked up.
TEST(sg_pool, pick) {
    struct {
        unsigned int entries, pool;
    } cases[] = {{1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {64, 3}, {65, 4}, {128, 4}};
    for (auto& c : cases) CHECK_EQ(sg_pool_pick(c.entries), c.pool);
}

TEST(logic_pio, translate) {
    shim::install_task();
    fwnode_handle* isa = (fwnode_handle*)0x1000;
    fwnode_handle* mmio = (fwnode_handle*)0x2000;
    // Static because lookup returns this very object, so it must outlive registration.
    static logic_pio_hwaddr r1 = {{}, isa, 0x100, 0x4000, 0x100, 0, nullptr, nullptr};
    static logic_pio_hwaddr r2 = {{}, mmio, 0, 0, 0x1000, LOGIC_PIO_CPU_MMIO, nullptr, nullptr};
    logic_pio_register_range(&r1);
    logic_pio_register_range(&r2);
    CHECK(logic_pio_range_of(isa) == &r1);
    CHECK(logic_pio_range_of((fwnode_handle*)0x3000) == nullptr);
    // Offset 0x80 into the range, added to the logical base 0x4000, gives 0x4080.
    CHECK_EQ(logic_pio_translate(isa, 0x180, 0x10), 0x4080ul);
    // 0x200 exceeds the range's 0x100 bytes.
    CHECK_EQ(logic_pio_translate(isa, 0x180, 0x200), ~0ul);
    CHECK(strncmp(shim::last_printk, "LOGIC PIO", 9) == 0 || strncmp(shim::last_printk + 2, "LOGIC PIO", 9) == 0);
    CHECK_EQ(logic_pio_translate(mmio, 0, 1), ~0ul);
    CHECK_EQ(shim::preempt_count(), 0);
}
