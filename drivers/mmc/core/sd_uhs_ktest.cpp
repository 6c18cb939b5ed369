// The model's SD card with UHS-I in the slot, on a version 3.00
// controller (wiisim --sd IMG --sd-uhs): 1.8 V asked for in ACMD41 and
// switched with CMD11, the UHS bus speeds of CMD6, SDR104 selected and
// tuned, and block I/O at that speed.
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../host/sdhci.h"
#include "../../tests/ktest/sd_card_ktest.h"
#include "block.h"

namespace {

mmc_card_info* card_of(bdev* bd) { return ((mmcblk_disk_record*)bd->bd_disk->private_data)->queue.card; }

}  // namespace

KTEST(manual_sd_uhs, card_runs_sdr104_at_1v8) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    mmc_card_info* card = card_of(bd);
    mmc_host* host = card->host;
    KT_CHECK_EQ(card->type, (u32)MMC_TYPE_SD);
    KT_CHECK_EQ(card->scr.sd_spec3, 1u);
    KT_CHECK_EQ(card->switch_caps.sd3_speed_modes, 0x1fu);  // SDR12 to SDR104 and DDR50
    KT_CHECK_EQ(card->switch_caps.sd3_drive_types, 0x0fu);
    KT_CHECK_EQ(host->ios.signal_level, (u8)MMC_SIGNAL_VOLTAGE_180);
    KT_CHECK_EQ(host->ios.timing, (u8)MMC_TIMING_UHS_SDR104);
    KT_CHECK_EQ(host->ios.data_width, (u8)MMC_BUS_WIDTH_4);
    KT_CHECK_EQ(card->sd_speed_mode, 3u);
    KT_CHECK_EQ(card->switch_caps.uhs_clock_max, 208000000u);
    KT_CHECK_EQ(host->ios.clock, 200000000u);  // 208 MHz asked for, the controller's 200 MHz given
    auto* h = (sdhci_ctrl*)mmc_host_private(host);
    KT_CHECK_EQ(h->tuning_status, 0);
    u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2);
    KT_CHECK_EQ(c2 & 0xc0, 0x80);  // tuned: the sampling clock in use
    KT_CHECK_EQ(c2 & 0x7, 3);      // SDR104
    KT_CHECK(c2 & 0x8);            // 1.8 V
    bdev_fput(f);
}

// The UHS timings run on the controller's preset values: SDR104's preset
// (0x4001 in the model: divider field 1, driver type A) gives the clock
// and the driver strength; every timing's own preset gives its divider.
KTEST(manual_sd_uhs, presets_give_divider_and_driver_strength) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    mmc_host* host = card_of(bd)->host;
    auto* h = (sdhci_ctrl*)mmc_host_private(host);
    KT_CHECK(h->presets_on);
    KT_CHECK(h->flags & SDHCI_PV_ENABLED);
    KT_CHECK(sdhci_rd16(h, SDHCI_HOST_CONTROL2) & 0x8000);
    KT_CHECK_EQ(sdhci_rd16(h, 0x6c), 0x4001);
    KT_CHECK_EQ(host->actual_clock, 100000000u);  // 200 MHz / 2, not the 200 MHz asked for
    KT_CHECK_EQ(host->ios.drive_type, (u8)1);     // type A
    KT_CHECK_EQ(h->drive_type, (u8)1);
    u16 clk = sdhci_rd16(h, SDHCI_CLOCK_CONTROL);
    KT_CHECK_EQ((unsigned)((clk >> 8) | ((clk & 0xc0) << 2)), 1u);  // the preset's field in the clock control
    struct { u8 timing; unsigned hz; } cases[] = {
        {MMC_TIMING_SD_HS, 50000000}, {MMC_TIMING_UHS_SDR12, 25000000}, {MMC_TIMING_UHS_SDR25, 50000000},
        {MMC_TIMING_UHS_SDR50, 100000000}, {MMC_TIMING_UHS_SDR104, 100000000}, {MMC_TIMING_UHS_DDR50, 50000000},
    };
    mmc_host_claim(host);
    u8 saved = h->timing;
    for (auto& c : cases) {
        unsigned actual = 0;
        h->timing = c.timing;
        sdhci_clock_divider(h, 208000000, &actual);
        KT_CHECK_EQ(actual, c.hz);
    }
    h->timing = saved;
    mmc_host_unclaim(host);
    bdev_fput(f);
}

KTEST(manual_sd_uhs, block_io_at_sdr104) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    KT_CHECK(ktest_card_round_trip(bd, 1000, 16384, 11));
    bdev_fput(f);
}
