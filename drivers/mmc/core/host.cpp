// MMC hosts: allocation, registration, start and stop; the detect work
// that finds a card and attaches its card type; slot power; the voltage
// window; and the card bus "mmc" on which every found card is a device.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/leds.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "core.h"

// Takes a host from allocation through registration to the detect work, which probes the slot and
// leaves a card type bound in card_type_ops. That pointer decides what a scan does: while it is
// set the scan calls the type's detect hook, and while it is null the scan probes for a new card.
// Slot changes, polling and start-up all go through mmc_slot_changed or requeue the same delayed
// work, and scan_disabled turns that work into a no-op before start and after stop. Power and bus
// settings live in host->ios, which is changed first and then handed to the host's ops. Hosts and
// cards are reference-counted devices, freed by their release callbacks.
static DEFINE_IDA(mmc_host_ida);

// Runs when the last reference goes. The index is given back only here, so a new host cannot take
// the name "mmcN" while a device of that name still exists.
static void mmc_host_class_release(device* dev) {
    mmc_host* host = container_of(dev, mmc_host, class_dev);
    ida_free(&mmc_host_ida, (unsigned)host->index);
    mmc_slot_gpio_free(host);
    kfree(host);
}

static void mmc_host_pre_shutdown(device* dev);

static device_class mmc_host_class = {
    .name = "mmc_host",
    .dev_release = mmc_host_class_release,
    .shutdown_pre = mmc_host_pre_shutdown,
};

static void mmc_slot_scan(work_item* work);

// Returns null on failure, with nothing left for the caller to free. The extra bytes lie directly
// behind the host in the same zeroed allocation. The host starts with scanning disabled, and
// mmc_host_begin enables it.
mmc_host* mmc_host_create(int extra, device* parent) {
    auto* host = (mmc_host*)kzalloc(sizeof(mmc_host) + (size_t)extra, GFP_KERNEL);
    if (!host) return nullptr;
    host->scan_disabled = 1;
    int index = ida_alloc_range(&mmc_host_ida, 0, 0x7fffffff, GFP_KERNEL);
    if (index < 0) {
        kfree(host);
        return nullptr;
    }
    host->index = index;
    // From here on the device's reference count owns the memory. Before this call a failure frees
    // with kfree; after it, put_device must be used, so that the release callback also returns the
    // index.
    device_initialize(&host->class_dev);
    dev_set_name(&host->class_dev, "mmc%d", index);
    host->class_dev.parent = parent;
    host->class_dev.dev_class = &mmc_host_class;
    host->parent = parent;
    if (mmc_slot_gpio_create(host)) {
        put_device(&host->class_dev);
        return nullptr;
    }
    init_waitqueue_head(&host->wq);
    spin_lock_init(&host->lock);
    INIT_DELAYED_WORK(&host->detect, mmc_slot_scan);
    INIT_WORK(&host->sdio_irq_work_item, sdio_irq_work);
    mmc_tuning_setup(host);
    // Cautious defaults for a driver that sets no limits: one segment of 4096 bytes, which is also
    // the whole request of 8 blocks of 512.
    host->max_segs = 1;
    host->seg_size_limit = 4096;
    host->req_size_limit = 4096;
    host->blk_size_limit = 512;
    host->blk_count_limit = 8;
    host->fixed_drive_type = -EINVAL;
    host->ios.power_settle_ms = 10;
    // Equal to neither ON nor OFF, so the early returns in mmc_slot_power_on and
    // mmc_slot_power_down cannot swallow the first call.
    host->ios.power_state = MMC_POWER_UNDEFINED;
    return host;
}

// Only drops the reference. A host that was registered has to be unregistered by its driver before
// this runs.
static void devm_mmc_host_release(device*, void* res) { mmc_host_destroy(*(mmc_host**)res); }

mmc_host* devm_mmc_host_create(device* parent, int extra) {
    // The devres node is allocated before the host, so once the host exists nothing further can
    // fail and no host has to be undone.
    auto** dr = (mmc_host**)__devres_alloc_node(devm_mmc_host_release, sizeof(mmc_host*), GFP_KERNEL, -1,
                                                "devm_mmc_host_release");
    if (!dr) return nullptr;
    mmc_host* host = mmc_host_create(extra, parent);
    if (!host) {
        devres_free(dr);
        return nullptr;
    }
    *dr = host;
    devres_add(parent, dr);
    return host;
}

void mmc_host_destroy(mmc_host* host) { put_device(&host->class_dev); }

// Drops speed modes that the bus width cannot carry before the scan can use them. A 4-bit host
// keeps HS200 but loses HS400, unless it never probes for MMC. If device_add fails, no scan has
// been started and the caller still holds its reference.
int mmc_host_register(mmc_host* host) {
    if ((host->caps & MMC_CAP_SDIO_IRQ) && !host->ops->enable_sdio_irq) {
        WARN(1, "missing ->enable_sdio_irq() ops\n");
        return -EINVAL;
    }
    if (!(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA)) &&
        ((host->caps & 0x1f3800u) || (host->caps_word2 & 0x60u))) {
        pr_warn("%s: drop UHS/DDR/HS200 support since 1-bit bus only\n", mmc_hostname(host));
        host->caps &= ~0x1f3800u;
        host->caps_word2 &= ~0x60u;
    }
    if ((host->caps_word2 & 0x118000u) && !(host->caps & MMC_CAP_8_BIT_DATA) &&
        !(host->caps_word2 & MMC_CAP2_NO_MMC)) {
        pr_warn("%s: drop HS400 support since no 8-bit bus\n", mmc_hostname(host));
        host->caps_word2 &= ~0x118000u;
    }
    int err = device_add(&host->class_dev);
    if (err) return err;
    host->led = led_trigger_add_named(mmc_hostname(host));
    mmc_host_begin(host);
    return 0;
}

void mmc_host_begin(mmc_host* host) {
    u32 f = min(host->clock_max_hz, 400000u);
    // The start clock is at most 400 kHz, but the host's minimum wins: a range of 100 kHz to 52
    // MHz gives 400 kHz, while a minimum of 500 kHz gives 500 kHz.
    host->f_init = max(f, host->clock_min_hz);
    // Must be cleared before mmc_slot_changed queues the work below, or that first scan would
    // return at once and leave the slot unprobed.
    host->scan_disabled = 0;
    if (!(host->caps_word2 & (MMC_CAP2_NO_PRESCAN_POWERUP | MMC_CAP2_UHS2))) {
        mmc_host_claim(host);
        mmc_slot_power_on(host, host->ocr_supported);
        mmc_host_unclaim(host);
    }
    mmc_slot_gpio_cd_irq_request(host);
    mmc_slot_changed(host, 0);
}

// The flag is set before the cancel, so work queued afterwards still returns without scanning. The
// cancel waits for a running scan, and the scan claims the host, so a caller that holds the claim
// would deadlock. A second call returns at once.
static void mmc_host_stop_scan(mmc_host* host) {
    if (host->scan_disabled) return;
    host->scan_disabled = 1;
    cancel_delayed_work_sync(&host->detect);
}

static void mmc_host_pre_shutdown(device* dev) {
    mmc_host_stop_scan(container_of(dev, mmc_host, class_dev));
}

// Scanning stops first, so no new card type can be bound while the old one is removed. The remove
// hook is called without the claim; unbinding and power-down happen under it.
void mmc_host_halt(mmc_host* host) {
    mmc_host_stop_scan(host);
    if (host->card_type_ops) {
        host->card_type_ops->remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
    } else {
        mmc_host_claim(host);
    }
    mmc_slot_power_down(host);
    mmc_host_unclaim(host);
}

// The host leaves sysfs but its memory stays until mmc_host_destroy drops the reference.
void mmc_host_unregister(mmc_host* host) {
    mmc_host_halt(host);
    device_del(&host->class_dev);
    if (host->led) led_trigger_del_named(host->led);
    host->led = nullptr;
}

// Does not shorten a wait: queueing has no effect while the work is already pending. A caller that
// needs the scan sooner has to cancel the pending work first, as mmc_card_gone_check does.
void mmc_slot_changed(mmc_host* host, unsigned long delay) {
    host->slot_change_flag = 1;
    queue_delayed_work(system_freezable_wq, &host->detect, delay);
}

// --- power ---------------------------------------------------------------------------------

static void mmc_settle(unsigned ms) {
    if (ms <= 20) usleep_range_state(ms * 1000, ms * 1250, TASK_UNINTERRUPTIBLE);
    else msleep(ms);
}

// Tries 3.3 V, then 1.8 V, then 1.2 V and stops at the first level the host accepts. If all are
// refused, signal_level keeps its earlier value, because mmc_signalling_set restores it.
static void mmc_signalling_default(mmc_host* host) {
    static const int levels[] = {MMC_SIGNAL_VOLTAGE_330, MMC_SIGNAL_VOLTAGE_180, MMC_SIGNAL_VOLTAGE_120};
    for (int v : levels)
        if (!mmc_signalling_set(host, v)) return;
}

// Does nothing on a slot that is already on, even if ocr or f_init has changed; a new voltage or
// start clock needs a power-down first. The supply goes to the highest bit in ocr: 0x300000 has
// bits 20 and 21, so vdd becomes 21. The clock starts only after the first settling time, and the
// second lets the card see it before any command.
void mmc_slot_power_on(mmc_host* host, u32 ocr) {
    if (host->ios.power_state == MMC_POWER_ON) return;
    mmc_power_seq_pre_on(host);
    host->ios.vdd = (u16)(ocr ? mmc_fls(ocr) - 1 : 0);
    host->ios.power_state = MMC_POWER_UP;
    mmc_bus_reset_state(host);
    mmc_signalling_default(host);
    mmc_settle(host->ios.power_settle_ms);
    mmc_power_seq_post_on(host);
    host->ios.clock = host->f_init;
    host->ios.power_state = MMC_POWER_ON;
    mmc_bus_settings_apply(host);
    mmc_settle(host->ios.power_settle_ms);
}

void mmc_slot_power_down(mmc_host* host) {
    if (host->ios.power_state == MMC_POWER_OFF) return;
    mmc_power_seq_off(host);
    host->ios.clock = 0;
    host->ios.vdd = 0;
    host->ios.power_state = MMC_POWER_OFF;
    mmc_bus_reset_state(host);
    usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
}

// The pause between off and on lets the supply fall, so that the card really restarts. The full
// path always runs, since the power-down leaves the state OFF.
void mmc_slot_power_recycle(mmc_host* host, u32 ocr) {
    mmc_slot_power_down(host);
    msleep(1);
    mmc_slot_power_on(host, ocr);
}

// The 1.8 V switch with the card: VOLTAGE_SWITCH, the card pulls its data
// lines low, the host switches, the lines come back high.  -11 (after a
// power cycle with `ocr`) when any step after the command fails.
int mmc_signalling_uhs_switch(mmc_host* host, u32 ocr) {
    if (!host->ops->signalling_switch) return -EPERM;
    if (!host->ops->card_busy_test) pr_warn("%s: cannot verify signal voltage switch\n", mmc_hostname(host));
    mmc_cmd_record cmd{};
    cmd.opcode = 11;
    cmd.flags = MMC_RSP_R1 | MMC_CMD_AC;
    int err = mmc_cmd_run_sync(host, &cmd, 0);
    if (err) {
        mmc_slot_power_recycle(host, ocr);
        return err;
    }
    if (!mmc_host_is_spi(host) && (cmd.resp[0] & 0x80000u)) return -EIO;  // the card's error bit
    usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    err = 0;
    // A busy card here means data lines held low, which is the card's sign that it has accepted
    // the switch. After the host has changed level the same test must give the opposite answer.
    // Hosts without the hook skip both checks and rely on the delays.
    if (host->ops->card_busy_test && !host->ops->card_busy_test(host)) {
        err = -EAGAIN;  // the card did not take its lines low
    } else if (mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_180)) {
        err = -EAGAIN;
    } else {
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
        if (host->ops->card_busy_test && host->ops->card_busy_test(host)) err = -EAGAIN;
    }
    if (err) mmc_slot_power_recycle(host, ocr);
    return err;
}

// The host alone to 1.8 V, with the card clock gated around the switch.
// -11 when the host cannot switch; the clock comes back either way.
int mmc_signalling_to_1v8(mmc_host* host) {
    u32 clock = host->ios.clock;
    host->ios.clock = 0;
    mmc_bus_settings_apply(host);
    int err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_180) ? -EAGAIN : 0;
    msleep(10);
    host->ios.clock = clock;
    mmc_bus_settings_apply(host);
    return err;
}

// The new level is stored before the hook runs because the hook reads it from ios; on failure the
// old one is put back. Without a hook the level is only recorded and the call succeeds.
int mmc_signalling_set(mmc_host* host, int voltage) {
    int old = host->ios.signal_level;
    host->ios.signal_level = (u8)voltage;
    if (!host->ops->signalling_switch) return 0;
    int err = host->ops->signalling_switch(host, &host->ios);
    if (err) host->ios.signal_level = (u8)old;
    return err;
}

// Reduces the voltages common to card and host to at most two neighbouring bits, or returns 0 if
// there are none. With bits 15 to 23 in common, a host that can fully power-cycle keeps the lowest
// pair, 0x18000, and restarts the card there. Another host keeps the highest pair, 0xc00000,
// without touching the supply.
u32 mmc_ocr_choose(mmc_host* host, u32 ocr) {
    if (ocr & 0x7f) {
        dev_warn(&host->class_dev, "card claims to support voltages below defined range\n");
        ocr &= ~0x7fu;
    }
    ocr &= host->ocr_supported;
    if (!ocr) {
        dev_warn(&host->class_dev, "no support for card's volts\n");
        return 0;
    }
    if (host->caps_word2 & MMC_CAP2_FULL_PWR_CYCLE) {
        int bit = mmc_ffs(ocr) - 1;
        ocr &= 3u << bit;
        // The restart uses the reduced mask, and mmc_slot_power_on takes its higher bit: 0x18000
        // powers the slot at bit 16.
        mmc_slot_power_recycle(host, ocr);
    } else {
        int bit = mmc_fls(ocr) - 1;
        ocr &= 3u << (bit - 1 < 0 ? 0 : bit - 1);
        if (bit != host->ios.vdd) dev_warn(&host->class_dev, "exceeding card's volts\n");
    }
    return ocr;
}

// Bit 7 covers 1.65 to 1.95 V, and from bit 8 each bit covers 100 mV starting at 2.0 V. A limit on
// the edge of two steps takes in both: 3200 to 3400 gives bottom (3200 - 2001) / 100 + 8 = 19 and
// top (3400 - 2000) / 100 + 8 = 22, so 0x780000. At 3600 the formula would give 24, hence the cap
// at 23. An invalid or reversed range gives 0.
u32 mmc_mv_range_to_ocr(int min_mv, int max_mv) {
    if (min_mv < 1650 || max_mv > 3600 || min_mv > max_mv) return 0;
    int top = max_mv <= 1950 ? 7 : (max_mv == 3600 ? 23 : (max_mv - 2000) / 100 + 8);
    int bottom = min_mv <= 1950 ? 7 : (min_mv - 2001) / 100 + 8;
    if (top > 23) top = 23;
    u32 mask = 0;
    for (int b = bottom; b <= top; ++b) mask |= 1u << b;
    return mask;
}

// --- the detect work -----------------------------------------------------------------------

int mmc_card_gone_check(mmc_host* host) {
    WARN_ON(!host->claimed);
    if (!host->card) return 1;
    if (host->caps & MMC_CAP_NONREMOVABLE) return 0;
    if (mmc_card_removed(host->card)) return 1;
    if (!(host->caps & MMC_CAP_NEEDS_POLL) && !host->slot_change_flag) return 0;
    // Cleared before the checks below, since mmc_slot_changed sets it again; clearing it later
    // would lose that new request.
    host->slot_change_flag = 0;
    int ret = host->card_type_ops->alive ? host->card_type_ops->alive(host) : 0;
    if (ret) {
        host->card->state |= MMC_CARD_REMOVED;
    } else if (host->ops->card_detect_get && !host->ops->card_detect_get(host)) {
        mmc_slot_changed(host, msecs_to_jiffies(200));
    }
    ret = mmc_card_removed(host->card);
    if (ret && (host->caps & MMC_CAP_NEEDS_POLL)) {
        // The next poll may be up to a second away, and queueing does not move pending work, so it
        // is cancelled to let the scan run now.
        cancel_delayed_work(&host->detect);
        mmc_slot_changed(host, 0);
    }
    return ret;
}

static const u32 mmc_init_freqs[] = {400000, 300000, 200000, 100000};

// One attempt at one start clock: 0 when the slot is taken, -EIO with the slot powered down
// otherwise. That power-down is what lets the next, slower clock take effect, because
// mmc_slot_power_on ignores a slot that is on.
static int mmc_attach_at(mmc_host* host, u32 freq) {
    host->f_init = max(freq, host->clock_min_hz);
    mmc_slot_power_on(host, host->ocr_supported);
    mmc_power_seq_reset(host);
    if ((host->caps & MMC_CAP_HW_RESET) && host->ops->card_reset_hw) host->ops->card_reset_hw(host);
    // Sent before CMD0 because CMD0 does not reset the I/O part of an SDIO card.
    if (!(host->caps_word2 & MMC_CAP2_NO_SDIO)) sdio_card_reset_io(host);
    mmc_cmd_go_idle(host);
    if (!(host->caps_word2 & MMC_CAP2_NO_SD)) {
        if (host->caps_word2 & 0x80) {
            if (sd_cmd_if_cond_pcie(host, host->ocr_supported)) {
                mmc_slot_power_down(host);
                return -EIO;
            }
            if (host->ios.timing == 11 || host->ios.timing == 12) return 0;  // the card's PCIe driver has it
        } else {
            sd_cmd_if_cond(host, host->ocr_supported);
        }
    }
    // The order matters. A combo card also answers as an SD card, so SDIO has to be tried before
    // SD, and MMC comes last. The first attach that returns 0 ends the attempt.
    if (!(host->caps_word2 & MMC_CAP2_NO_SDIO) && !sdio_card_attach(host)) return 0;
    if (!(host->caps_word2 & MMC_CAP2_NO_SD) && !sd_card_attach(host)) return 0;
    if (!(host->caps_word2 & MMC_CAP2_NO_MMC) && !emmc_card_attach(host)) return 0;
    mmc_slot_power_down(host);
    return -EIO;
}

static void mmc_slot_scan(work_item* work) {
    mmc_host* host = container_of(work, mmc_host, detect.work);
    // This return and the next one skip the requeue at the end, so a stopped host or a fixed slot
    // that was already scanned also stops polling.
    if (host->scan_disabled) return;
    if ((host->caps & MMC_CAP_NONREMOVABLE) && host->scan_done_once) return;
    host->scan_done_once = 1;
    if (host->card_event_pending && host->ops->card_change_event) {
        mmc_host_claim(host);
        host->ops->card_change_event(host);
        mmc_host_unclaim(host);
        host->card_event_pending = 0;
    }
    if (host->card_type_ops && host->card_type_ops->detect) host->card_type_ops->detect(host);
    host->slot_change_flag = 0;
    // Tested again after the detect hook: if the hook has unbound its card type, the same pass
    // goes on to look for a new card.
    if (!host->card_type_ops) {
        mmc_host_claim(host);
        if (!(host->caps & MMC_CAP_NONREMOVABLE) && host->ops->card_detect_get &&
            host->ops->card_detect_get(host) == 0) {
            mmc_slot_power_down(host);
            mmc_host_unclaim(host);
            goto out;
        }
        if (host->ios.timing != 11 && host->ios.timing != 12 && !uhs2_card_attach(host)) {
            mmc_host_unclaim(host);
            goto out;
        }
        for (size_t i = 0; i < ARRAY_SIZE(mmc_init_freqs); ++i) {
            u32 f = mmc_init_freqs[i];
            // Clocks above the host's maximum are skipped, except that the last entry is replaced
            // by the maximum: a 50 kHz host gets one try at 50 kHz.
            if (f > host->clock_max_hz) {
                if (i + 1 < ARRAY_SIZE(mmc_init_freqs)) continue;
                f = host->clock_max_hz;
            }
            if (!mmc_attach_at(host, f)) break;
            // Lower entries would be raised to the same minimum again. With a minimum of 250 kHz
            // the tries run at 400, 300 and 250 kHz, and the 100 kHz entry is not reached.
            if (f <= host->clock_min_hz) break;
        }
        if ((host->caps & MMC_CAP_NONREMOVABLE) && !host->card_type_ops)
            pr_info("%s: Failed to initialize a non-removable card", mmc_hostname(host));
        // Probing sends commands that an absent card or one of another kind leaves unanswered, so
        // those time-outs are not kept as errors.
        host->error_counts[MMC_ERR_CMD_TIMEOUT] = 0;
        mmc_host_unclaim(host);
    }
out:
    if (host->caps & MMC_CAP_NEEDS_POLL) queue_delayed_work(system_freezable_wq, &host->detect, HZ);
}

// "voltage-ranges" of the parent's node: (min, max) pairs in millivolts,
// their OCR bits ORed into the mask.  1 with ranges, 0 without the
// property, -22 for an empty list or a range that gives no bits.
int mmc_dt_voltage_ranges(mmc_host* host, u32* mask) {
    static const char* const prop = "voltage-ranges";
    of_node* np = host->parent ? host->parent->of_node : nullptr;
    int len = 0;
    if (!np || !of_find_property(np, prop, &len)) return 0;
    int cells = len / 4;
    if (cells < 2) {
        pr_err("%s empty\n", prop);
        return -EINVAL;
    }
    for (int i = 0; i + 1 < cells; i += 2) {
        u32 lo = 0, hi = 0;
        of_property_read_u32_at(np, prop, (unsigned)i, &lo);
        of_property_read_u32_at(np, prop, (unsigned)i + 1, &hi);
        u32 bits = mmc_mv_range_to_ocr((int)lo, (int)hi);
        if (!bits) {
            pr_err("range #%d in %s is invalid\n", i / 2, prop);
            return -EINVAL;
        }
        *mask |= bits;
    }
    return 1;
}

// Finds the child whose "reg" equals number. of_get_next_child drops the reference of the node it
// moves on from, so the node returned early still holds one, which the caller has to put.
of_node* mmc_dt_card_node(mmc_host* host, unsigned number) {
    of_node* np = host->parent ? host->parent->of_node : nullptr;
    if (!np) return nullptr;
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c)) {
        u32 reg;
        if (!of_property_read_u32_at(c, "reg", 0, &reg) && reg == number) return c;
    }
    return nullptr;
}

// The returned child carries a reference for the caller to put, as in mmc_dt_card_node.
of_node* mmc_dt_child_compatible(mmc_host* host, const char* compat) {
    of_node* np = host->parent ? host->parent->of_node : nullptr;
    if (!np) return nullptr;
    for (of_node* c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c))
        if (of_device_is_compatible(c, compat)) return c;
    return nullptr;
}

void mmc_card_type_bind(mmc_host* host, const mmc_card_type_ops* ops) { host->card_type_ops = ops; }
void mmc_card_type_unbind(mmc_host* host) { host->card_type_ops = nullptr; }

// --- the card bus --------------------------------------------------------------------------

static const char* mmc_type_name(u32 type) {
    switch (type) {
    case MMC_TYPE_MMC: return "MMC";
    case MMC_TYPE_SD: return "SD";
    case MMC_TYPE_SDIO: return "SDIO";
    case MMC_TYPE_SD_COMBO: return "SDcombo";
    }
    return nullptr;
}

static ssize_t mmc_type_show(device* dev, device_attribute*, char* buf) {
    const char* t = mmc_type_name(dev_to_mmc_card(dev)->type);
    if (!t) return -EFAULT;
    return sysfs_emit(buf, "%s\n", t);
}

static device_attribute mmc_dev_attr_type = {{"type", 0444}, mmc_type_show, nullptr};
static sysfs_attribute* mmc_bus_attrs[] = {&mmc_dev_attr_type.attr, nullptr};
static sysfs_attr_group mmc_bus_group = {nullptr, nullptr, nullptr, nullptr, mmc_bus_attrs, nullptr};
static const sysfs_attr_group* mmc_bus_groups[] = {&mmc_bus_group, nullptr};

// An SDIO card reports only its type here. The others also get the name and the alias by which
// user space loads the block driver.
static int mmc_bus_uevent(const device* dev, uevent_env* env) {
    mmc_card_info* card = dev_to_mmc_card(const_cast<device*>(dev));
    const char* t = mmc_type_name(card->type);
    if (t && add_uevent_var(env, "MMC_TYPE=%s", t)) return -ENOMEM;
    if (card->type == MMC_TYPE_SDIO) return 0;
    if (add_uevent_var(env, "MMC_NAME=%s", card->cid.product_name)) return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=mmc:block")) return -ENOMEM;
    return 0;
}

static mmc_card_driver* to_mmc_driver(dev_driver* d) { return container_of(d, mmc_card_driver, driver); }

static int mmc_bus_probe(device* dev) {
    return to_mmc_driver(dev->driver)->probe(dev_to_mmc_card(dev));
}

static void mmc_bus_remove(device* dev) {
    mmc_card_driver* drv = to_mmc_driver(dev->driver);
    if (drv->remove) drv->remove(dev_to_mmc_card(dev));
}

// The driver goes first, while the card is still usable; then scanning stops, so that nothing
// probes the slot while the card type shuts the card down. If the host's own shutdown callback
// also runs, the later of the two finds scanning already disabled.
static void mmc_bus_shutdown(device* dev) {
    mmc_card_info* card = dev_to_mmc_card(dev);
    mmc_host* host = card->host;
    if (dev->driver && to_mmc_driver(dev->driver)->shutdown) to_mmc_driver(dev->driver)->shutdown(card);
    mmc_host_stop_scan(host);
    if (host->card_type_ops && host->card_type_ops->shutdown) {
        int err = host->card_type_ops->shutdown(host);
        if (err) pr_warn("%s: error %d during shutdown\n", mmc_hostname(host), err);
    }
}

bus_type mmc_card_bus = {
    .name = "mmc",
    .dev_groups = mmc_bus_groups,
    .uevent = mmc_bus_uevent,
    .probe = mmc_bus_probe,
    .remove = mmc_bus_remove,
    .shutdown = mmc_bus_shutdown,
};

int mmc_card_driver_register(mmc_card_driver* drv) {
    drv->driver.bus = &mmc_card_bus;
    return driver_register(&drv->driver);
}

void mmc_card_driver_unregister(mmc_card_driver* drv) { driver_unregister(&drv->driver); }

static void mmc_card_release(device* dev) { kfree(dev_to_mmc_card(dev)); }

// Unlike mmc_host_create, this reports failure as an ERR_PTR, so a null test does not catch it.
// The card is only initialized here; mmc_card_register makes it visible, and put_device frees it.
mmc_card_info* mmc_card_create(mmc_host* host, const device_kind* type) {
    auto* card = (mmc_card_info*)kzalloc(sizeof(mmc_card_info), GFP_KERNEL);
    if (!card) return (mmc_card_info*)ERR_PTR(-ENOMEM);
    card->host = host;
    device_initialize(&card->dev);
    card->dev.parent = &host->class_dev;
    card->dev.bus = &mmc_card_bus;
    card->dev.release = mmc_card_release;
    card->dev.type = type;
    return card;
}

int mmc_card_register(mmc_card_info* card) {
    mmc_host* host = card->host;
    // The bus address is part of the name, so rca must be set before this call: address 1 on mmc0
    // gives "mmc0:0001".
    dev_set_name(&card->dev, "%s:%04x", mmc_hostname(host), card->rca);
    const char* type = "?";
    switch (card->type) {
    case MMC_TYPE_SDIO: type = "SDIO"; break;
    case MMC_TYPE_SD_COMBO: type = mmc_card_blockaddr(card) ? "SDHC-combo" : "SD-combo"; break;
    case MMC_TYPE_SD:
        type = !mmc_card_blockaddr(card) ? "SD"
               : (card->state & MMC_CARD_SDUC) ? "SDUC"
               : (card->state & MMC_CARD_SDXC) ? "SDXC"
                                               : "SDHC";
        break;
    case MMC_TYPE_MMC: type = "MMC"; break;
    }
    static const char* const uhs_modes[] = {"SDR12 ", "SDR25 ", "SDR50 ", "SDR104 ", "DDR50 "};
    const char* speed = "";
    const char* uhs = "";
    u8 t = host->ios.timing;
    if (t == 1 || t == 2) speed = "high speed ";
    else if (t >= 3 && t <= 7) {
        speed = "UHS-I speed ";
        if (card->sd_speed_mode < 5) uhs = uhs_modes[card->sd_speed_mode];
    } else if (t == 8) speed = "high speed DDR ";
    else if (t == 9) speed = "HS200 ";
    else if (t >= 13 && t <= 16) speed = "UHS-II speed ";
    else if (host->ios.strobe_enhanced) speed = "HS400 Enhanced strobe ";
    else if (t == 10) speed = "HS400 ";
    if (mmc_host_is_spi(host))
        pr_info("%s: new %s%s card on SPI\n", mmc_hostname(host), speed, type);
    else
        pr_info("%s: new %s%s%s card at address %04x\n", mmc_hostname(host), speed, uhs, type, card->rca);
    int err = device_add(&card->dev);
    if (err) return err;
    // Set only once device_add has succeeded, because mmc_card_unregister uses it to decide
    // whether there is a device to delete.
    card->state |= MMC_CARD_PRESENT;
    return 0;
}

// Also serves cards that were created but never registered: they skip the removal message and
// device_del, and only lose their reference.
void mmc_card_unregister(mmc_card_info* card) {
    if (card->state & MMC_CARD_PRESENT) {
        if (mmc_host_is_spi(card->host)) pr_info("%s: SPI card removed\n", mmc_hostname(card->host));
        else pr_info("%s: card %04x removed\n", mmc_hostname(card->host), card->rca);
        device_del(&card->dev);
    }
    // The host is fetched and the command queue shut down before put_device, which may free the
    // card.
    mmc_host* host = card->host;
    if (host->cmdq_engine_ready) {
        host->cmdq_engine_ops->disable(host);
        host->cmdq_engine_ready = 0;
        host->sw_queue_on = 0;  // the next card chooses again
    }
    put_device(&card->dev);
}

static int mmc_core_init() {
    int err = bus_register(&mmc_card_bus);
    if (err) return err;
    return class_register(&mmc_host_class);
}
// Runs ahead of ordinary device initcalls, so the bus and the class exist before built-in host and
// card drivers register with them.
subsys_initcall(mmc_core_init);
