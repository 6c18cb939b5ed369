// The slot's "voltage-ranges" read from its parent's device-tree node into
// an OCR mask, on nodes made by the test.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/slab.h>

namespace {

struct dt_host {
    of_node node{};
    of_property prop{};
    u8 value[32] = {};
    device* parent = nullptr;
    mmc_host* host = nullptr;
    dt_host() {
        parent = (device*)kzalloc(sizeof(device), GFP_KERNEL);
        host = (mmc_host*)kzalloc(sizeof(mmc_host), GFP_KERNEL);
        if (parent && host) {
            host->parent = parent;
            parent->of_node = &node;
        }
        node.name = node.full_name = "mmc";
        prop.name = "voltage-ranges";
    }
    ~dt_host() {
        kfree(host);
        kfree(parent);
    }
    // The property with these cells (big-endian), or no property at all.
    void set(const u32* cells, int n, bool present = true) {
        for (int i = 0; i < n; ++i)
            for (int b = 0; b < 4; ++b) value[4 * i + b] = (u8)(cells[i] >> (24 - 8 * b));
        prop.length = 4 * n;
        prop.value = value;
        node.properties = present ? &prop : nullptr;
    }
};

}  // namespace

KTEST(mmc_dt, voltage_ranges_into_the_mask) {
    struct Case {
        u32 cells[4];
        int n;
        bool present;
        int result;
        u32 mask;
    } cases[] = {
        {{3300, 3400}, 2, true, 1, 0x00700000},
        {{1800, 1900}, 2, true, 1, 0x00000080},
        {{3300, 3600}, 2, true, 1, 0x00f00000},
        {{1800, 1900, 3300, 3400}, 4, true, 1, 0x00700080},
        {{}, 0, true, -EINVAL, 0},                     // empty
        {{3300, 3400, 3400, 3300}, 4, true, -EINVAL, 0},  // the second range is inverted
        {{1000, 1200}, 2, true, -EINVAL, 0},
        {{}, 0, false, 0, 0},                          // absent
    };
    for (const Case& c : cases) {
        dt_host h;
        KT_ASSERT(h.host && h.parent);
        h.set(c.cells, c.n, c.present);
        u32 mask = 0;
        int r = mmc_dt_voltage_ranges(h.host, &mask);
        KT_CHECK_EQ(r, c.result);
        if (r == 1) KT_CHECK_EQ(mask, c.mask);
    }
    // A host without a node has no ranges.
    dt_host h;
    KT_ASSERT(h.host);
    h.parent->of_node = nullptr;
    u32 mask = 0;
    KT_CHECK_EQ(mmc_dt_voltage_ranges(h.host, &mask), 0);
}
