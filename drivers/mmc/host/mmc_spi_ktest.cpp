// The SPI slot's board data: the device's own, or one built from its tree
// node (voltage ranges, card-detect interrupt or polling, speed caps).
#include <orvex/device.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/spi.h>

#include "mmc_spi.h"

namespace {

struct spi_slot {
    of_node node{};
    of_property props[3]{};
    u8 ranges[8] = {};
    spi_device* spi = nullptr;
    mmc_host* host = nullptr;
    spi_slot() {
        spi = (spi_device*)kzalloc(sizeof(spi_device), GFP_KERNEL);
        host = (mmc_host*)kzalloc(sizeof(mmc_host), GFP_KERNEL);
        if (spi && host) host->parent = &spi->dev;
        node.name = node.full_name = "mmc-slot";
    }
    ~spi_slot() {
        kfree(host);
        kfree(spi);
    }
    // A node with "voltage-ranges" (min, max) and the named boolean property.
    void tree(u32 min_mv, u32 max_mv, const char* flag) {
        u32 cells[2] = {min_mv, max_mv};
        for (int i = 0; i < 2; ++i)
            for (int b = 0; b < 4; ++b) ranges[4 * i + b] = (u8)(cells[i] >> (24 - 8 * b));
        props[0] = {};
        props[0].name = "voltage-ranges";
        props[0].length = 8;
        props[0].value = ranges;
        props[1] = {};
        props[1].name = flag;
        props[0].next = flag ? &props[1] : nullptr;
        node.properties = &props[0];
        spi->dev.of_node = &node;
    }
};

}  // namespace

KTEST(mmc_spi_board, own_data_or_none) {
    spi_slot s;
    KT_ASSERT(s.spi && s.host);
    KT_CHECK(mmcspi_board_data_get(s.spi, s.host) == nullptr);  // no node: none (the EXI slot)
    mmcspi_board_data own{};
    own.ocr_limit_mask = 0x300000;
    s.spi->dev.platform_data = &own;
    KT_CHECK(mmcspi_board_data_get(s.spi, s.host) == &own);
    mmcspi_board_data_put(s.spi, &own);  // not freed: the platform's
    KT_CHECK_EQ(own.ocr_limit_mask, 0x300000u);
}

KTEST(mmc_spi_board, built_from_the_tree_node) {
    struct {
        int irq;
        const char* flag;
        u32 caps;
        bool hooks;
    } cases[] = {
        {0, "cap-sd-highspeed", MMC_CAP_NEEDS_POLL | MMC_CAP_SD_HIGHSPEED, false},   // no interrupt: polled
        {7, "cap-mmc-highspeed", MMC_CAP_MMC_HIGHSPEED, true},                      // the detect interrupt
        {-1, nullptr, MMC_CAP_NEEDS_POLL, false},
    };
    for (auto& c : cases) {
        spi_slot s;
        KT_ASSERT(s.spi && s.host);
        s.spi->irq = c.irq;
        s.tree(3200, 3400, c.flag);
        mmcspi_board_data* pd = mmcspi_board_data_get(s.spi, s.host);
        KT_ASSERT(pd);
        KT_CHECK_EQ(pd->ocr_limit_mask, mmc_mv_range_to_ocr(3200, 3400));
        KT_CHECK_EQ(pd->caps, c.caps);
        KT_CHECK_EQ(pd->detect_irq, c.irq);
        KT_CHECK((pd->init != nullptr) == c.hooks && (pd->exit != nullptr) == c.hooks);
        KT_CHECK(pd->setpower == nullptr);  // a tree gives no power switch
        mmcspi_board_data_put(s.spi, pd);
    }
    // A bad range leaves no board data.
    spi_slot s;
    KT_ASSERT(s.spi && s.host);
    s.tree(3400, 3200, nullptr);
    KT_CHECK(mmcspi_board_data_get(s.spi, s.host) == nullptr);
}
