// The model's SDIO card with UHS-I on a version 3.00 controller (wiisim
// --sdio-uhs): 1.8 V asked for in CMD5 and switched with CMD11, the UHS
// registers of the CCCR, SDR104 selected and tuned.
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/sdio_func.h>
#include <orvex/string.h>

#include "../host/sdhci.h"

namespace {

sdio_function* found;
DECLARE_COMPLETION(probed);

int uhs_probe(sdio_function* func, const sdio_id_entry*) {
    found = func;
    complete(&probed);
    return 0;
}
void uhs_remove(sdio_function*) { found = nullptr; }

const sdio_id_entry uhs_ids[] = {{SDIO_ANY_CLASS, 0x4f52, 0x5644, 0}, {0, 0, 0, 0}};
sdio_func_driver uhs_driver = {.name = "sdio_uhs_loop", .id_table = uhs_ids, .probe = uhs_probe, .remove = uhs_remove};

sdio_function* uhs_function() {
    local_irq_enable();
    static bool registered;
    if (!registered) {
        registered = sdio_register_driver(&uhs_driver) == 0;
        if (!registered) return nullptr;
    }
    wait_for_completion_timeout(&probed, 3 * HZ);
    return found;
}

}  // namespace

KTEST(manual_sdio_uhs, card_runs_sdr104_at_1v8) {
    sdio_function* func = uhs_function();
    KT_ASSERT(func);
    mmc_card_info* card = func->card;
    mmc_host* host = card->host;
    KT_CHECK_EQ(card->cccr.sdio_version, 3u);
    KT_CHECK_EQ(card->scr.sd_spec3, 1u);
    // CCCR 0x14 = SDR50 | SDR104 | DDR50: every UHS-I mode; types A, C, D.
    KT_CHECK_EQ(card->switch_caps.sd3_speed_modes, 0x1fu);
    KT_CHECK_EQ(card->switch_caps.sd3_drive_types, 0x0eu);
    KT_CHECK_EQ(card->ocr & 0x01000000u, 0u);
    KT_CHECK_EQ(host->ios.signal_level, (u8)MMC_SIGNAL_VOLTAGE_180);
    KT_CHECK_EQ(host->ios.timing, (u8)MMC_TIMING_UHS_SDR104);
    KT_CHECK_EQ(host->ios.data_width, (u8)MMC_BUS_WIDTH_4);
    // 208 MHz asked for, the controller's 200 MHz given.
    KT_CHECK_EQ(host->ios.clock, 200000000u);
    KT_CHECK_EQ(card->switch_caps.uhs_clock_max, 208000000u);
    KT_CHECK_EQ(card->sd_speed_mode, 3u);
    sdio_claim_host(func);
    u8 speed = 0, ifc = 0;
    KT_CHECK(sdio_cmd_direct(card, false, 0, 0x13, 0, &speed) == 0 && ((speed >> 1) & 7) == 3);
    KT_CHECK(sdio_cmd_direct(card, false, 0, 0x07, 0, &ifc) == 0 && (ifc & 3) == 2);
    sdio_release_host(func);
    // Tuning ended with the sampling clock selected; the controller runs the mode.
    auto* h = (sdhci_ctrl*)mmc_host_private(host);
    KT_CHECK_EQ(h->tuning_status, 0);
    u16 c2 = sdhci_rd16(h, SDHCI_HOST_CONTROL2);
    KT_CHECK_EQ(c2 & 0xc0, 0x80);
    KT_CHECK_EQ(c2 & 0x7, 3);
    KT_CHECK(c2 & 0x8);
}

// Block I/O at SDR104 still moves the data.
KTEST(manual_sdio_uhs, block_io_at_sdr104) {
    sdio_function* func = uhs_function();
    KT_ASSERT(func);
    sdio_claim_host(func);
    KT_CHECK(sdio_enable_func(func) == 0);
    static u8 out[1536], back[1536];
    for (unsigned i = 0; i < sizeof out; ++i) out[i] = (u8)(i * 13 + 5);
    KT_CHECK(sdio_set_block_size(func, 512) == 0);
    KT_CHECK(sdio_transfer_out(func, 0x200, out, sizeof out) == 0);
    KT_CHECK(sdio_transfer_in(func, back, 0x200, sizeof back) == 0);
    KT_CHECK(memcmp(out, back, sizeof out) == 0);
    sdio_release_host(func);
}
