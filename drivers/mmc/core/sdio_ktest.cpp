// The SDIO card of the model's second controller (wiisim --sdio) driven by
// a small function driver: what initialisation found (CCCR, CIS, FBR),
// register and block I/O through the exported routines, and the function's
// interrupt reaching its handler.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/sdio_func.h>
#include <orvex/string.h>

namespace {

// The model's loopback function: memory at 0, a doorbell that raises its
// interrupt (cause byte at 0x1001), and the acknowledgement at 0x1002.
constexpr u16 kVendor = 0x4f52, kDevice = 0x5644;
constexpr unsigned kDoorbell = 0x1000, kCause = 0x1001, kAck = 0x1002;

sdio_function* found;
DECLARE_COMPLETION(probed);
int probe_calls;

int loop_probe(sdio_function* func, const sdio_id_entry*) {
    found = func;
    ++probe_calls;
    complete(&probed);
    return 0;
}
void loop_remove(sdio_function*) { found = nullptr; }

const sdio_id_entry loop_ids[] = {{SDIO_ANY_CLASS, kVendor, kDevice, 0}, {0, 0, 0, 0}};
sdio_func_driver loop_driver = {.name = "sdio_loop", .id_table = loop_ids, .probe = loop_probe, .remove = loop_remove};
bool registered;

sdio_function* loop_function() {
    local_irq_enable();
    if (!registered) {
        registered = sdio_register_driver(&loop_driver) == 0;
        if (!registered) return nullptr;
    }
    wait_for_completion_timeout(&probed, 3 * HZ);
    return found;
}

u8 cause_seen;
int irq_calls;
DECLARE_COMPLETION(irq_done);

void loop_irq(sdio_function* func) {
    int err;
    cause_seen = sdio_readb(func, kCause, &err);
    sdio_writeb(func, 0, kAck, &err);
    ++irq_calls;
    complete(&irq_done);
}

}  // namespace

KTEST(manual_sdio, card_and_function_found) {
    sdio_function* func = loop_function();
    KT_ASSERT(func);
    mmc_card_info* card = func->card;
    mmc_host* host = card->host;
    KT_CHECK(probe_calls == 1);
    KT_CHECK(card->type == MMC_TYPE_SDIO);
    KT_CHECK(card->function_count == 1 && card->sdio_func[0] == func);
    KT_CHECK(card->cccr.sdio_version == 2);
    KT_CHECK(card->cccr.flags & SDIO_CCCR_MULTI_BLOCK);
    KT_CHECK(card->cis.vendor == kVendor && card->cis.device == kDevice);
    KT_CHECK(card->cis.blksize == 512);
    KT_CHECK(card->cis.clock_max == 25000000);  // common function extension speed byte 0x32
    KT_CHECK(card->rev_major == 1 && card->rev_minor == 0);
    KT_ASSERT(card->info_count == 2);
    KT_CHECK(strcmp(card->info[0], "Orvex") == 0 && strcmp(card->info[1], "loopback") == 0);
    KT_CHECK(func->num == 1 && func->class_code == 0);
    KT_CHECK(func->vendor == kVendor && func->device_id == kDevice);
    KT_CHECK(func->block_size_max == 512);
    KT_CHECK(func->enable_time_limit == 100);
    KT_CHECK(func->block_size_now == 512);  // set by the bus before the probe
    KT_CHECK(host->ios.data_width == MMC_BUS_WIDTH_4);
    KT_CHECK(host->ios.timing == MMC_TIMING_SD_HS && host->ios.clock == 50000000);
    // The tuples the core does not read stay for drivers: the function id of both CIS.
    unsigned funcids = 0;
    for (sdio_cis_tuple* t = func->tuples; t; t = t->next) funcids += t->code == 0x21;
    KT_CHECK(funcids == 2);
}

KTEST(manual_sdio, register_and_block_io) {
    sdio_function* func = loop_function();
    KT_ASSERT(func);
    sdio_claim_host(func);
    KT_CHECK(sdio_enable_func(func) == 0);
    int err = 1;
    sdio_writeb(func, 0xa7, 3, &err);
    KT_CHECK(err == 0);
    KT_CHECK(sdio_readb(func, 3, &err) == 0xa7 && err == 0);
    sdio_writel(func, 0x11223344u, 8, &err);
    KT_CHECK(err == 0 && sdio_readw(func, 8, &err) == 0x3344 && sdio_readl(func, 8, &err) == 0x11223344u);
    // 1000 bytes with 256-byte blocks: three blocks, then 232 bytes in byte mode.
    static u8 out[1000], back[1000];
    for (unsigned i = 0; i < sizeof out; ++i) out[i] = (u8)(i * 7 + 1);
    KT_CHECK(sdio_set_block_size(func, 256) == 0);
    KT_CHECK(sdio_transfer_out(func, 0x100, out, sizeof out) == 0);
    KT_CHECK(sdio_transfer_in(func, back, 0x100, sizeof back) == 0);
    KT_CHECK(memcmp(out, back, sizeof out) == 0);
    // A fixed-address read repeats one register.
    u8 fifo[4] = {};
    KT_CHECK(sdio_readsb(func, fifo, 0x100, 4) == 0);
    KT_CHECK(fifo[0] == out[0] && fifo[3] == out[0]);
    // Outside the 17-bit address space nothing is sent.
    KT_CHECK(sdio_cmd_direct(func->card, false, 1, 0x20000, 0, nullptr) == -EINVAL);
    KT_CHECK(sdio_set_block_size(func, 4096) == -EINVAL);
    KT_CHECK(sdio_set_block_size(func, 0) == 0 && func->block_size_now == 512);
    sdio_release_host(func);
}

KTEST(manual_sdio, function_interrupt_reaches_its_handler) {
    sdio_function* func = loop_function();
    KT_ASSERT(func);
    mmc_card_info* card = func->card;
    sdio_claim_host(func);
    KT_CHECK(sdio_claim_irq(func, loop_irq) == 0);
    KT_CHECK(sdio_claim_irq(func, loop_irq) == -EBUSY);
    KT_CHECK(card->sdio_only_irq_func == func);
    u8 ien = 0;
    KT_CHECK(sdio_cmd_direct(card, false, 0, 0x04, 0, &ien) == 0 && ien == 0x03);
    int err;
    sdio_writeb(func, 0x5c, kDoorbell, &err);
    sdio_release_host(func);
    KT_CHECK(wait_for_completion_timeout(&irq_done, HZ) != 0);
    KT_CHECK(irq_calls == 1 && cause_seen == 0x5c);
    // A second interrupt after the acknowledgement.
    sdio_claim_host(func);
    sdio_writeb(func, 0x5d, kDoorbell, &err);
    sdio_release_host(func);
    KT_CHECK(wait_for_completion_timeout(&irq_done, HZ) != 0);
    KT_CHECK(irq_calls == 2 && cause_seen == 0x5d);
    sdio_claim_host(func);
    KT_CHECK(sdio_release_irq(func) == 0);
    KT_CHECK(sdio_cmd_direct(card, false, 0, 0x04, 0, &ien) == 0 && ien == 0);  // master enable off too
    KT_CHECK(card->sdio_only_irq_func == nullptr && card->host->sdio_irq_count == 0);
    sdio_release_host(func);
}

// A combined card (wiisim --sdio-combo FILE): the same function beside SD
// memory, which is the card's disk; the card device carries the SD
// attributes with the I/O ones.
#include <orvex/slab.h>
#include <orvex/sprintf.h>

#include "../../tests/ktest/sd_card_ktest.h"
#include "../../../fs/sysfs/sysfs_ktest.h"
#include "block.h"

namespace {

// The text of one attribute of the card's device.
bool card_attr(mmc_card_info* card, const char* name, char* out, size_t size) {
    char path[96];
    snprintf(path, sizeof path, "/sys/bus/mmc/devices/%s/%s", dev_name(&card->dev), name);
    return ktest_mount_sysfs() && ktest_sysfs_read(path, out, size, 16) >= 0;
}

}  // namespace

KTEST(manual_sdio_combo, both_sides_are_set_up) {
    sdio_function* func = loop_function();
    KT_ASSERT(func);
    mmc_card_info* card = func->card;
    mmc_host* host = card->host;
    KT_CHECK_EQ(card->type, (u32)MMC_TYPE_SD_COMBO);
    KT_CHECK(card->csd.capacity > 0 && card->scr.sd_spec_version > 0);
    KT_CHECK_EQ(host->ios.data_width, (u8)MMC_BUS_WIDTH_4);
    KT_CHECK(host->ios.timing == MMC_TIMING_SD_HS && host->ios.clock == 50000000);
    char text[64];
    KT_CHECK(card_attr(card, "type", text, sizeof text) && strcmp(text, "SDcombo\n") == 0);
    KT_CHECK(card_attr(card, "vendor", text, sizeof text) && strcmp(text, "0x4f52\n") == 0);
    KT_CHECK(card_attr(card, "info2", text, sizeof text) && strcmp(text, "loopback\n") == 0);
    KT_CHECK(card_attr(card, "scr", text, sizeof text) && strlen(text) == 17);
    sdio_claim_host(func);
    KT_CHECK(sdio_enable_func(func) == 0);
    int err = 1;
    sdio_writeb(func, 0x3c, 5, &err);
    KT_CHECK(err == 0 && sdio_readb(func, 5, &err) == 0x3c);
    sdio_release_host(func);
}

KTEST(manual_sdio_combo, memory_is_the_disk) {
    file* f;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    sdio_function* func = loop_function();
    KT_ASSERT(func);
    mmcblk_disk_record* md = (mmcblk_disk_record*)bd->bd_disk->private_data;
    KT_CHECK(md->queue.card == func->card);
    // The memory side is an SD card on the write path as well: its SCR
    // offers SET_BLOCK_COUNT, which the disk then uses, and a failed write
    // sent without one asks the card for its written-block count.
    KT_CHECK(func->card->scr.cmds & 0x2);
    KT_CHECK((func->card->host->caps & MMC_CAP_CMD23) && (md->flags & MMCBLK_FLAG_CMD23));
    static mmcblk_req_record r;  // zeroed: no SET_BLOCK_COUNT, no errors
    KT_CHECK(mmcblk_asks_written_count(func->card, &r, MMCBLK_TYPE_WRITE));
    KT_CHECK(!mmcblk_asks_written_count(func->card, &r, MMCBLK_TYPE_READ));
    r.mrq.sbc = &r.sbc;
    KT_CHECK(!mmcblk_asks_written_count(func->card, &r, MMCBLK_TYPE_WRITE));
    KT_CHECK(ktest_card_round_trip(bd, 2000, 16384, 13));
    // I/O function traffic between disk transfers leaves both working.
    sdio_claim_host(func);
    int err = 1;
    sdio_writeb(func, 0x77, 6, &err);
    KT_CHECK(err == 0 && sdio_readb(func, 6, &err) == 0x77);
    sdio_release_host(func);
    KT_CHECK(ktest_card_round_trip(bd, 3000, 8192, 7));
    bdev_fput(f);
}
