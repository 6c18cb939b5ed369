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

KTEST(manual_sd_uhs, block_io_at_sdr104) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    KT_CHECK(ktest_card_round_trip(bd, 1000, 16384, 11));
    bdev_fput(f);
}
