// The model's SD card with extension registers in the slot (wiisim --sd
// IMG --sd-ext): the registers found at initialisation, the cache on and
// flushed, and runtime suspend (with the power-off notification) and
// resume (the card initialised again, its cache on again), judged also
// from the model's trace.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>

#include "../../tests/ktest/sd_card_ktest.h"
#include "block.h"

namespace {

mmc_card_info* card_of(bdev* bd) { return ((mmcblk_disk_record*)bd->bd_disk->private_data)->queue.card; }

}  // namespace

KTEST(manual_sd_ext, registers_found_and_cache_on) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    mmc_card_info* card = card_of(bd);
    mmc_host* host = card->host;
    KT_CHECK_EQ(card->scr.sd_spec4, 1u);
    KT_CHECK_EQ(card->scr.cmds, 0x6u);  // CMD23 and CMD48/49
    KT_CHECK_EQ(card->ext_power.fno, 1u);
    KT_CHECK_EQ(card->ext_power.features_capable, 0x1u);  // power-off notification
    KT_CHECK_EQ(card->perf_ext.fno, 2u);
    KT_CHECK_EQ(card->perf_ext.offset, 0u);
    KT_CHECK_EQ(card->perf_ext.features_capable, 0x8u);  // a cache
    KT_CHECK_EQ(card->perf_ext.features_on, 0x8u);
    KT_CHECK_EQ(host->card_type_ops->cache_on(host), 1);
    mmc_card_claim(card, nullptr);
    KT_CHECK_EQ(host->card_type_ops->flush_cache(host), 0);
    mmc_host_unclaim(host);
    bdev_fput(f);
}

// Runtime suspend does nothing on a host without aggressive power
// management; with it the card gets its notification and the slot goes
// off, and runtime resume brings it back with its cache on.
KTEST(manual_sd_ext, runtime_suspend_notifies_and_resume_reinitialises) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    mmc_card_info* card = card_of(bd);
    mmc_host* host = card->host;
    KT_CHECK_EQ(host->card_type_ops->rt_suspend(host), 0);
    KT_CHECK(!(card->state & MMC_CARD_SUSPENDED));
    u32 caps = host->caps;
    host->caps |= MMC_CAP_AGGRESSIVE_PM;
    KT_CHECK_EQ(host->card_type_ops->rt_suspend(host), 0);
    KT_CHECK(card->state & MMC_CARD_SUSPENDED);
    KT_CHECK_EQ(host->card_type_ops->rt_resume(host), 0);
    host->caps = caps;
    KT_CHECK(!(card->state & MMC_CARD_SUSPENDED));
    KT_CHECK_EQ(card->perf_ext.features_on, 0x8u);
    KT_CHECK(ktest_card_round_trip(bd, 2000, 8192, 5));
    bdev_fput(f);
}
