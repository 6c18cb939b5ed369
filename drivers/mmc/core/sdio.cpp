// The SDIO card type: a card that answers CMD5 is initialised here (its
// CCCR and common CIS read, bus width and speed raised), its I/O functions
// are found through their FBRs and added to the "sdio" bus.  Combined cards
// (I/O functions and SD memory) also get the SD memory set-up.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/sdio_func.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "core.h"

// --- attributes ----------------------------------------------------------------------------

#define SDIO_CARD_ATTR(name, fmt, ...)                                                           \
    static ssize_t sdio_card_##name##_show(device* dev, device_attribute*, char* buf) {          \
        mmc_card_info* card = dev_to_mmc_card(dev);                                              \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                \
    }                                                                                            \
    static device_attribute sdio_card_attr_##name = {{#name, 0444}, sdio_card_##name##_show, nullptr};

// Each use makes a show function and a read-only (0444) attribute. The value expressions are
// evaluated inside that function, where `card` is a local variable, which is why they can name it.
SDIO_CARD_ATTR(vendor, "0x%04x\n", card->cis.vendor)
SDIO_CARD_ATTR(device, "0x%04x\n", card->cis.device)
SDIO_CARD_ATTR(revision, "%u.%u\n", card->rev_major, card->rev_minor)
SDIO_CARD_ATTR(ocr, "0x%08x\n", card->ocr)
SDIO_CARD_ATTR(rca, "0x%04x\n", card->rca)

#define SDIO_CARD_INFO(n)                                                                        \
    static ssize_t sdio_card_info##n##_show(device* dev, device_attribute*, char* buf) {         \
        mmc_card_info* card = dev_to_mmc_card(dev);                                              \
        return sdio_info_show_n(buf, n, card->info_count, card->info);                           \
    }                                                                                            \
    static device_attribute sdio_card_attr_info##n = {{"info" #n, 0444}, sdio_card_info##n##_show, nullptr};
SDIO_CARD_INFO(1)
SDIO_CARD_INFO(2)
SDIO_CARD_INFO(3)
SDIO_CARD_INFO(4)

// The I/O side's attributes come first, on SDIO and on combined cards
// (whose device carries the SD attributes after them).
static sysfs_attribute* sdio_io_attrs[] = {
    &sdio_card_attr_vendor.attr, &sdio_card_attr_device.attr, &sdio_card_attr_revision.attr,
    &sdio_card_attr_info1.attr,  &sdio_card_attr_info2.attr,  &sdio_card_attr_info3.attr,
    &sdio_card_attr_info4.attr,  nullptr,
};
// Returning 0 hides an attribute. The test is needed because the group also hangs on combined
// cards' devices, whose SD kind may equally belong to a card with memory only.
static u16 sdio_io_attr_visible(kobject* kobj, sysfs_attribute* attr, int) {
    u32 type = dev_to_mmc_card(container_of(kobj, device, kobj))->type;
    return type == MMC_TYPE_SDIO || type == MMC_TYPE_SD_COMBO ? attr->mode : 0;
}
const sysfs_attr_group sdio_io_attr_group = {nullptr, sdio_io_attr_visible, nullptr, nullptr, sdio_io_attrs, nullptr};
static sysfs_attribute* sdio_card_attrs[] = {&sdio_card_attr_ocr.attr, &sdio_card_attr_rca.attr, nullptr};
static sysfs_attr_group sdio_card_group = {nullptr, nullptr, nullptr, nullptr, sdio_card_attrs, nullptr};
static const sysfs_attr_group* sdio_card_groups[] = {&sdio_io_attr_group, &sdio_card_group, nullptr};
// New cards start with this kind; sdio_card_init replaces it with sd_card_kind once the memory
// side of a combined card is set up.
static const device_kind sdio_card_kind = {.name = "sdio", .groups = sdio_card_groups};

// --- fix-ups -------------------------------------------------------------------------------

// A non-standard card without CCCR and CIS: what they would say.
static void sdio_fixup_wl1251(mmc_card_info* card, u32 data) {
    // The quirk bit 0x4 passed as `data` makes sdio_card_init skip the CCCR and CIS reads and
    // sdio_function_setup skip the function registers. The values filled in here are what those
    // two use instead, including 24 MHz as the clock.
    dev_info(&card->dev, "found wl1251\n");
    card->quirks |= data;
    card->cccr.flags |= SDIO_CCCR_WIDE_BUS;
    card->cis.vendor = 0x104c;
    card->cis.device = 0x9066;
    card->cis.blksize = 512;
    card->cis.clock_max = 24000000;
}

// The limit is in hertz, and 0 means none. Both clock choices, in sdio_uhs_init and in
// sdio_card_init, are capped by it.
static void sdio_fixup_rate_limit(mmc_card_info* card, u32 data) { card->rate_limit_quirk = data; }

// Applied right after the card record is made (SDIO cards have no CID:
// year and month are 0).
static const mmc_card_fixup_entry sdio_fixups_early[] = {
    {.year = 0, .month = 0, .compatible = "ti,wl1251", .routine = sdio_fixup_wl1251, .data = 0x4},
    {.year = 0, .month = 0, .compatible = "silabs,wf200", .routine = mmc_fixup_quirks_add, .data = 0x103},
    {},
};

// Applied after the common CIS is read.
static const mmc_card_fixup_entry sdio_fixups_late[] = {
    {.vendor = 0x104c, .device = 0x9066, .routine = mmc_fixup_quirks_add, .data = 0x10},
    {.vendor = 0x104c, .device = 0x9066, .routine = mmc_fixup_quirks_add, .data = 0x20},
    {.vendor = 0x0097, .device = 0x4076, .routine = mmc_fixup_quirks_add, .data = 0x10},
    {.vendor = 0x0097, .device = 0x4076, .routine = mmc_fixup_quirks_add, .data = 0x20},
    {.vendor = 0x0020, .device = 0x2280, .routine = mmc_fixup_quirks_add, .data = 0x100},
    {.vendor = 0x02df, .device = 0x9128, .routine = mmc_fixup_quirks_add, .data = 0x800},
    {.vendor = 0x02df, .device = 0x9134, .routine = sdio_fixup_rate_limit, .data = 150000000},
    {},
};

// --- CCCR, width, speed ----------------------------------------------------------------------

#define SDIO_OCR_S18 0x01000000u
// Set in the CMD5 answer when the card also has memory; sdio_card_init then tries to read an SD
// CID.
#define SDIO_OCR_MEMORY 0x08000000u

// `ocr` holds only the bits that card and host have in common, so the 1.8 V bit in it means that
// both sides agreed. Later structure versions add registers, and one is read only if the version
// has it; an error at any read ends the function with the flags gathered so far.
static int sdio_cccr_read(mmc_card_info* card, u32 ocr) {
    u8 data = 0;
    int err = sdio_cmd_direct(card, false, 0, 0x00, 0, &data);
    if (err) return err;
    unsigned rev = data & 0x0f;
    if (rev > 3) {
        pr_err("%s: unrecognised CCCR structure version %d\n", mmc_hostname(card->host), rev);
        return -EINVAL;
    }
    card->cccr.sdio_version = (data >> 4) & 0x0f;
    err = sdio_cmd_direct(card, false, 0, 0x08, 0, &data);
    if (err) return err;
    // Flags are only added here, so whatever an early fix-up has set in the record survives.
    if (data & 0x02) card->cccr.flags |= SDIO_CCCR_MULTI_BLOCK;
    if (data & 0x40) card->cccr.flags |= SDIO_CCCR_LOW_SPEED;
    if (data & 0x80) card->cccr.flags |= SDIO_CCCR_WIDE_BUS;
    if (rev >= 1) {
        err = sdio_cmd_direct(card, false, 0, 0x12, 0, &data);
        if (err) return err;
        if (data & 0x01) card->cccr.flags |= SDIO_CCCR_HIGH_POWER;
    }
    if (rev >= 2) {
        u8 speed = 0;
        err = sdio_cmd_direct(card, false, 0, 0x13, 0, &speed);
        if (err) return err;
        // Cleared first because a reinit reuses the record: modes from an earlier 1.8 V start must
        // not remain when the card now runs without it.
        card->scr.sd_spec3 = 0;
        card->switch_caps.sd3_speed_modes = 0;
        card->switch_caps.sd3_drive_types = 0;
        if (rev >= 3 && (ocr & SDIO_OCR_S18)) {
            card->scr.sd_spec3 = 1;
            err = sdio_cmd_direct(card, false, 0, 0x14, 0, &data);
            if (err) return err;
            // If the host has no UHS-I mode the mask stays 0, and the code further down falls back
            // to the high-speed bit. A mode bit also brings in the slower modes: data 0x02 yields
            // SDR12, SDR25, SDR50 and SDR104.
            if (card->host->caps & MMC_CAP_UHS) {
                u32& modes = card->switch_caps.sd3_speed_modes;
                if (data & 0x04) modes |= SD_MODE_SDR12 | SD_MODE_SDR25 | SD_MODE_SDR50 | SD_MODE_DDR50;
                if (data & 0x01) modes |= SD_MODE_SDR12 | SD_MODE_SDR25 | SD_MODE_SDR50;
                if (data & 0x02) modes |= SD_MODE_SDR12 | SD_MODE_SDR25 | SD_MODE_SDR50 | SD_MODE_SDR104;
            }
            err = sdio_cmd_direct(card, false, 0, 0x15, 0, &data);
            if (err) return err;
            if (data & 0x01) card->switch_caps.sd3_drive_types |= SD_DRIVER_TYPE_A;
            if (data & 0x02) card->switch_caps.sd3_drive_types |= SD_DRIVER_TYPE_C;
            if (data & 0x04) card->switch_caps.sd3_drive_types |= SD_DRIVER_TYPE_D;
        }
        err = sdio_cmd_direct(card, false, 0, 0x16, 0, &data);
        if (err) return err;
        // Bit 0 says that the card has the asynchronous interrupt and bit 1 turns it on; the flag
        // is recorded only after that write succeeded.
        if (data & 0x01) {
            err = sdio_cmd_direct(card, true, 0, 0x16, (u8)(data | 0x02), nullptr);
            if (err) return err;
            card->cccr.flags |= SDIO_CCCR_ASYNC_IRQ;
        }
        // High speed matters only without UHS-I modes. The flag is cleared as well as set, since a
        // reused record may carry the old answer.
        if (!card->switch_caps.sd3_speed_modes) {
            if (speed & 0x01) {
                card->cccr.flags |= SDIO_CCCR_HIGH_SPEED;
                card->switch_caps.hs_clock_max = 50000000;
            } else {
                card->cccr.flags &= ~SDIO_CCCR_HIGH_SPEED;
                card->switch_caps.hs_clock_max = 25000000;
            }
        }
    }
    return 0;
}

// Back to one data line: the width field cleared, the asynchronous
// interrupt bit kept set.
static int sdio_wide_bus_off(mmc_card_info* card) {
    u8 ctrl = 0;
    int err = sdio_cmd_direct(card, false, 0, 0x07, 0, &ctrl);
    // A card that is not on four lines needs no change, and 0 is returned for it. Otherwise 0x42,
    // for example, becomes 0x60: width cleared, 0x20 added, the rest kept.
    if (err || (ctrl & 0x3) != 2) return err;
    err = sdio_cmd_direct(card, true, 0, 0x07, (u8)((ctrl & ~0x3u) | 0x20), nullptr);
    if (err) return err;
    // The host follows only after the card has accepted the write, so the two never differ because
    // of a refused command.
    mmc_bus_width_set(card->host, MMC_BUS_WIDTH_1);
    return 0;
}

static int sdio_wide_bus_on(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!(host->caps & MMC_CAP_4_BIT_DATA)) return 0;
    // A low-speed card has to state its 4-bit support explicitly; a full-speed card is taken to
    // have it. In both skipped cases the result is 0, so callers cannot tell from it that the bus
    // is still one line wide.
    if ((card->cccr.flags & SDIO_CCCR_LOW_SPEED) && !(card->cccr.flags & SDIO_CCCR_WIDE_BUS)) return 0;
    u8 ctrl = 0;
    int err = sdio_cmd_direct(card, false, 0, 0x07, 0, &ctrl);
    if (err) return err;
    if ((ctrl & 0x3) == 1) pr_warn("%s: SDIO_CCCR_IF is invalid: 0x%02x\n", mmc_hostname(host), ctrl);
    ctrl = (u8)((ctrl & ~0x3u) | 0x2);
    err = sdio_cmd_direct(card, true, 0, 0x07, ctrl, nullptr);
    if (err) return err;
    // On a combined card the memory side has its own width setting. If it refuses, the I/O side is
    // put back to one line, so that both sides still agree.
    if (card->type == MMC_TYPE_SD_COMBO && (card->scr.width_options & 0x4)) {
        err = sd_cmd_bus_width(card, MMC_BUS_WIDTH_4);
        if (err) {
            sdio_wide_bus_off(card);
            return err;
        }
    }
    mmc_bus_width_set(host, MMC_BUS_WIDTH_4);
    return 0;
}

// Undoes sdio_high_speed_on for a combined card whose memory stays slow. No result is returned,
// and the host timing needs no change because the caller has not raised it yet.
static void sdio_high_speed_off(mmc_card_info* card) {
    u8 speed = 0;
    if (!sdio_cmd_direct(card, false, 0, 0x13, 0, &speed))
        sdio_cmd_direct(card, true, 0, 0x13, (u8)(speed & ~0x02u), nullptr);
}

// Returns 1 when the card was switched, 0 when card or host lacks high speed, and a negative error
// otherwise. The host's own timing is left to the caller, which may still take the switch back.
static int sdio_high_speed_on(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!(host->caps & MMC_CAP_SD_HIGHSPEED) || !(card->cccr.flags & SDIO_CCCR_HIGH_SPEED)) return 0;
    u8 speed = 0;
    int err = sdio_cmd_direct(card, false, 0, 0x13, 0, &speed);
    if (err) return err;
    err = sdio_cmd_direct(card, true, 0, 0x13, (u8)(speed | 0x02), nullptr);
    if (err) return err;
    return 1;
}

// UHS-I: the 4-bit bus, the driver strength, then the fastest bus speed
// mode that card and host share; SDR50 and SDR104 are tuned.
static int sdio_uhs_init(mmc_card_info* card) {
    mmc_host* host = card->host;
    int err = sdio_wide_bus_on(card);
    if (err) return err;
    u32 modes = card->switch_caps.sd3_speed_modes;
    if (host->ops->drive_strength_choose) {
        int drv_type = 0;
        // Type B is added by hand because sdio_cccr_read records only types A, C and D.
        int card_types = (int)(card->switch_caps.sd3_drive_types | SD_DRIVER_TYPE_B);
        int strength = host->ops->drive_strength_choose(card, card->switch_caps.uhs_clock_max, 0, card_types,
                                                        &drv_type);
        // Only 1 to 3 is written to the card; 0 leaves its setting alone. The value goes into bits
        // 4 and 5, so strength 2 is written as 0x20 with the other bits kept. The host's drive
        // type is set separately, even if the card's is not.
        if (strength > 0 && strength <= 3) {
            u8 v = 0;
            err = sdio_cmd_direct(card, false, 0, 0x15, 0, &v);
            if (!err) err = sdio_cmd_direct(card, true, 0, 0x15, (u8)((v & ~0x30u) | (u32)strength << 4), nullptr);
            if (err) return err;
            card->drive_strength_code = (u32)strength;
        }
        if (drv_type) mmc_bus_drive_type_set(host, (u8)drv_type);
    }
    struct mode_row {
        u32 host_caps, card_mode, hz;
        u8 code, timing;
    };
    // The first matching row wins, so the order is the preference. Lower rows also accept the
    // capability bits of faster host modes: a host with only MMC_CAP_UHS_SDR104 and a card that
    // stops at SDR50 meet in the third row, at 100 MHz.
    static const mode_row rows[] = {
        {MMC_CAP_UHS_SDR104, SD_MODE_SDR104, 208000000, 3, MMC_TIMING_UHS_SDR104},
        {MMC_CAP_UHS_DDR50, SD_MODE_DDR50, 50000000, 4, MMC_TIMING_UHS_DDR50},
        {MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50, SD_MODE_SDR50, 100000000, 2, MMC_TIMING_UHS_SDR50},
        {MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR25, SD_MODE_SDR25, 50000000, 1,
         MMC_TIMING_UHS_SDR25},
    };
    // SDR12 at 25 MHz is what remains when no row matches.
    mode_row pick = {0, SD_MODE_SDR12, 25000000, 0, MMC_TIMING_UHS_SDR12};
    for (const mode_row& r : rows)
        if ((host->caps & r.host_caps) && (modes & r.card_mode)) {
            pick = r;
            break;
        }
    u8 speed = 0;
    err = sdio_cmd_direct(card, false, 0, 0x13, 0, &speed);
    // The mode code occupies bits 1 to 3. For SDR104 the code 3 becomes 0x06, so a register that
    // read 0x01 is written as 0x07.
    if (!err) err = sdio_cmd_direct(card, true, 0, 0x13, (u8)((speed & ~0x0eu) | (u32)pick.code << 1), nullptr);
    if (err) return err;
    card->switch_caps.uhs_clock_max = pick.hz;
    card->sd_speed_mode = pick.code;
    mmc_bus_timing_set(host, pick.timing);
    u32 hz = pick.hz;
    // With a limit of 150000000, SDR104 keeps its timing but runs at 150 MHz in place of 208 MHz.
    if (card->rate_limit_quirk && hz > card->rate_limit_quirk) hz = card->rate_limit_quirk;
    mmc_bus_clock_set(host, hz);
    // Tuning comes last because it has to sample at the final timing, clock and width; its result
    // becomes the result of the whole set-up.
    if (!mmc_host_is_spi(host) && (pick.timing == MMC_TIMING_UHS_SDR50 || pick.timing == MMC_TIMING_UHS_SDR104))
        return mmc_tuning_run(card);
    return 0;
}

// --- initialisation ------------------------------------------------------------------------

// Back to where CMD5 can be sent again, before another attempt.
static void sdio_card_preinit(mmc_host* host, u32 ocr) {
    // The results are ignored on purpose of the sequence: a card that no longer answers is found
    // by the next CMD5 in sdio_card_init, whose error is returned.
    sdio_card_reset_io(host);
    mmc_cmd_go_idle(host);
    sd_cmd_if_cond(host, ocr);
    sdio_cmd_io_op_cond(host, 0, nullptr);
}

// With a null `old` a card record is made here and host->card is set only on success. With `old`
// the record is refilled after a power loss or reset and stays with the caller on error. The host
// must be claimed.
static int sdio_card_init(mmc_host* host, u32 ocr, mmc_card_info* old) {
    WARN_ON(!host->claimed);
    int retries = 10;
    // Hosts with UHS-I modes ask for 1.8 V signalling.
    if (host->caps & MMC_CAP_UHS) ocr |= SDIO_OCR_S18;
    mmc_card_info* card;
    u32 rocr;
    int err;
try_again:
    // Ten -EAGAIN answers use up the retries, and the eleventh attempt then runs without the 1.8 V
    // request. The CCCR failure path sets the count to 0 to get here directly.
    if (!retries) {
        pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
        ocr &= ~SDIO_OCR_S18;
    }
    rocr = 0;
    err = sdio_cmd_io_op_cond(host, ocr, &rocr);
    if (err) return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_cmd_spi_crc(host, mmc_use_spi_crc);
        if (err) return err;
    }
    {
        // Memory beside the I/O functions: a combined card when its SD CID
        // can be read.
        u32 cid[4];
        bool combo = (rocr & SDIO_OCR_MEMORY) && !sd_card_read_cid(host, ocr & ~SDIO_OCR_S18, cid, nullptr);
        u32 type = combo ? MMC_TYPE_SD_COMBO : MMC_TYPE_SDIO;
        // On a reinit the card must be of the same type and, if combined, have the same CID;
        // otherwise a different card is in the slot. `cid` is compared only for a combined card,
        // as it is not filled in otherwise.
        if (old && (old->type != type || (combo && memcmp(cid, old->cid_words, sizeof(cid))))) return -ENOENT;
        if (!old) {
            card = mmc_card_create(host, &sdio_card_kind);
            if (IS_ERR(card)) return (int)PTR_ERR(card);
            card->type = type;
            if (combo) memcpy(card->cid_words, cid, sizeof(cid));
        }
    }
    card = old ? old : card;
    // Done once per record, before the first quirk test below, because the early fix-ups decide
    // whether the card has a CCCR at all.
    if (!old) {
        atomic_set(&card->functions_probed, 0);
        if (host->ops->card_init_hook) host->ops->card_init_hook(host, card);
        mmc_card_fixups_apply(card, sdio_fixups_early);
    }
    // Stored without the 1.8 V bit, so that a later sdio_reinit starts from the plain voltage
    // window and the request is added again from the host's capabilities.
    card->ocr = ocr & ~SDIO_OCR_S18;
    // The card took 1.8 V: switch the signalling before it is addressed.
    if (rocr & ocr & SDIO_OCR_S18) {
        err = mmc_signalling_uhs_switch(host, card->ocr);
        if (err == -EAGAIN) {
            // The next attempt makes a new record, so this one has to go first; a reused record is
            // kept.
            if (!old) {
                mmc_card_unregister(card);
                card = nullptr;
            }
            sdio_card_preinit(host, ocr & ~SDIO_OCR_S18);
            retries--;
            goto try_again;
        }
        // Any other failure is not fatal. Clearing the bit in both masks makes the later tests of
        // rocr & ocr fail, and the card continues on the ordinary path without UHS-I.
        if (err) {
            ocr &= ~SDIO_OCR_S18;
            rocr &= ~SDIO_OCR_S18;
        }
    }
    // SPI has no relative card address and no select command, hence the two checks.
    if (!mmc_host_is_spi(host)) {
        err = sd_cmd_get_rca(host, &card->rca);
        if (err) goto remove;
    }
    // The CSD must be read before the card is selected, as a selected card does not answer that
    // command.
    if (!old && card->type == MMC_TYPE_SD_COMBO) {
        err = sd_card_read_csd(card, false);
        if (err) goto remove;
        sd_cid_decode(card);
    }
    if (!mmc_host_is_spi(host)) {
        err = mmc_cmd_select(card);
        if (err) goto remove;
    }
    // A card with this quirk has no CCCR to read, so its set-up ends here with the clock from
    // sdio_fixup_wl1251.
    if (card->quirks & 0x4) {
        mmc_bus_clock_set(host, card->cis.clock_max);
        if (card->cccr.flags & SDIO_CCCR_HIGH_SPEED) mmc_bus_timing_set(host, MMC_TIMING_SD_HS);
        if (!old) host->card = card;
        return 0;
    }
    err = sdio_cccr_read(card, rocr & ocr);
    if (err) {
        if ((ocr & SDIO_OCR_S18) && retries) {
            // Once more without 1.8 V.
            if (!old) {
                // The parts taken from the CIS are freed before the record that holds them is
                // unregistered; `remove` below keeps the same order.
                sdio_cis_free_common(card);
                mmc_card_unregister(card);
            }
            sdio_card_preinit(host, ocr & ~SDIO_OCR_S18);
            retries = 0;
            goto try_again;
        }
        goto remove;
    }
    if (!old) {
        err = sdio_cis_read_common(card);
        if (err) goto remove;
    }
    // These entries match on the CIS vendor and device numbers, so they can be applied only after
    // the CIS was read.
    mmc_card_fixups_apply(card, sdio_fixups_late);
    if (card->type == MMC_TYPE_SD_COMBO) {
        // A memory side that cannot be set up leaves a plain I/O card.
        if (sd_card_setup(host, card, old != nullptr)) {
            mmc_cmd_go_idle(host);
            if (mmc_host_is_spi(host)) mmc_cmd_spi_crc(host, mmc_use_spi_crc);
            card->type = MMC_TYPE_SDIO;
            // The memory side has just been sent to idle: without its
            // registers the card offers no block commands, so no disk is
            // made on memory that no longer answers them.
            memset(&card->csd, 0, sizeof(card->csd));
            memset(card->csd_words, 0, sizeof(card->csd_words));
        } else {
            card->dev.type = &sd_card_kind;
        }
    }
    if (card->quirks & 0x20) {
        u8 ctrl = 0;
        // Read, then written back with one bit added, so the width field is not disturbed.
        // sdio_wide_bus_on in turn changes only the two width bits, and the 0x80 survives it.
        err = sdio_cmd_direct(card, false, 0, 0x07, 0, &ctrl);
        if (!err) err = sdio_cmd_direct(card, true, 0, 0x07, (u8)(ctrl | 0x80), nullptr);
        if (err) goto remove;
    }
    // UHS-I needs both the agreed 1.8 V and at least one mode reported by the CCCR. sdio_uhs_init
    // then sets width, timing and clock itself, which the other branch does step by step.
    if ((rocr & ocr & SDIO_OCR_S18) && card->switch_caps.sd3_speed_modes) {
        err = sdio_uhs_init(card);
        if (err) goto remove;
    } else {
        err = sdio_high_speed_on(card);
        if (err < 0) goto remove;
        if (err > 0 && card->type == MMC_TYPE_SD_COMBO) {
            // Both sides run at the same clock: memory that stays at default
            // speed takes the I/O side back too.
            int sd_hs = sd_card_high_speed(card);
            // An error from the memory side counts like a refusal: high speed is dropped and the
            // set-up goes on.
            if (sd_hs <= 0) {
                sdio_high_speed_off(card);
                err = 0;
            }
        }
        if (err > 0) mmc_bus_timing_set(host, MMC_TIMING_SD_HS);
        // The lowest limit decides. With high-speed timing the start is 50 MHz; a combined card
        // whose memory allows 25 MHz brings it down to 25 MHz.
        u32 hz = host->ios.timing == MMC_TIMING_SD_HS || host->ios.timing == MMC_TIMING_MMC_HS ? 50000000
                                                                                               : card->cis.clock_max;
        if (card->type == MMC_TYPE_SD_COMBO && sd_card_clock_limit(card) < hz) hz = sd_card_clock_limit(card);
        if (card->rate_limit_quirk && hz > card->rate_limit_quirk) hz = card->rate_limit_quirk;
        mmc_bus_clock_set(host, hz);
        err = sdio_wide_bus_on(card);
        if (err) goto remove;
    }
    // Tested at the end because the signal level is known only now: a host that must avoid 3.3 V
    // gets an error if the switch was refused or never offered.
    if ((host->caps_word2 & MMC_CAP2_AVOID_3_3V) && host->ios.signal_level == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto remove;
    }
    if (!old) host->card = card;
    return 0;
remove:
    // A reused record still belongs to host->card and its functions, so only a record made here is
    // released.
    if (!old) {
        sdio_cis_free_common(card);
        mmc_card_unregister(card);
    }
    return err;
}

// --- card-type operations ------------------------------------------------------------------

static void sdio_remove_functions(mmc_card_info* card) {
    // Slots can be empty when an attach stopped halfway. Clearing the pointers and the count makes
    // a second call do nothing.
    for (unsigned i = 0; i < card->function_count; ++i) {
        if (card->sdio_func[i]) sdio_function_remove(card->sdio_func[i]);
        card->sdio_func[i] = nullptr;
    }
    card->function_count = 0;
}

static void sdio_remove(mmc_host* host) {
    mmc_card_info* card = host->card;
    // Functions go first, while the card they belong to still exists, and the card itself last,
    // after the memory it refers to has been released.
    sdio_remove_functions(card);
    sdio_cis_free_common(card);
    kfree(card->info);
    card->info = nullptr;
    mmc_card_unregister(card);
    host->card = nullptr;
}

static int sdio_alive(mmc_host* host) {
    // SPI has no select command, so reading register 0 serves as the sign of life there.
    if (mmc_host_is_spi(host)) return sdio_cmd_direct(host->card, false, 0, 0x00, 0, nullptr);
    return mmc_cmd_select(host->card);
}

static void sdio_detect(mmc_host* host) {
    mmc_card_claim(host->card, nullptr);
    int gone = mmc_card_gone_check(host);
    // The claim is released before the removal and taken again only for unbinding and power-off.
    mmc_host_unclaim(host);
    if (gone) {
        sdio_remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
        mmc_slot_power_down(host);
        mmc_host_unclaim(host);
    }
}

static int sdio_suspend(mmc_host* host) {
    mmc_card_info* card = host->card;
    if (host->sdio_irq_count && !(host->power_flags & 0x1))
        pr_warn("%s: SDIO interrupts claimed without keeping power in suspend\n", mmc_hostname(host));
    card->state |= MMC_CARD_SUSPENDED;
    // This waits for a running work item, so it comes before the claim: a work item that needed
    // the host could otherwise never finish.
    cancel_work_sync(&host->sdio_irq_work_item);
    mmc_host_claim(host);
    // A card that keeps power to wake the host on its interrupt goes back
    // to one data line, where that interrupt is signalled.
    if ((host->power_flags & 0x3) == 0x3) {
        if (card->type != MMC_TYPE_SD_COMBO) {
            sdio_wide_bus_off(card);
        } else if ((host->caps & MMC_CAP_4_BIT_DATA) && (card->scr.width_options & 0x4)) {
            // The memory side goes first, and the I/O side follows only if that worked, so both
            // sides keep the same width.
            if (!sd_cmd_bus_width(card, MMC_BUS_WIDTH_1)) sdio_wide_bus_off(card);
        }
    }
    if (!(host->power_flags & 0x1)) {
        mmc_slot_power_down(host);
    } else if (host->tuning_period_s) {
        // With power kept, the periodic tuning timer must not fire during sleep; the flag asks for
        // a new tuning afterwards instead.
        timer_delete_sync(&host->tuning_timer);
        if (host->tuning_periodic) host->tuning_needed = 1;
    }
    mmc_host_unclaim(host);
    return 0;
}

static int sdio_reinit(mmc_host* host) {
    // The card may be in any state after a power cycle or reset, so it is first brought to where
    // CMD5 is accepted. Passing host->card as `old` keeps the record and its functions.
    sdio_card_preinit(host, host->card->ocr);
    return sdio_card_init(host, host->card->ocr, host->card);
}

static int sdio_resume(mmc_host* host) {
    mmc_card_info* card = host->card;
    mmc_host_claim(host);
    int err = 0;
    // Lost power needs a full reinit. Kept power with wake-up needs only the wide bus that
    // sdio_suspend took away, with tuning held off meanwhile; kept power alone needs nothing.
    if (!(host->power_flags & 0x1)) {
        mmc_slot_power_on(host, card->ocr);
        err = sdio_reinit(host);
    } else if ((host->power_flags & 0x3) == 0x3) {
        mmc_tuning_hold(host);
        err = sdio_wide_bus_on(card);
        mmc_tuning_unhold(host);
    }
    if (!err) {
        card->state &= ~MMC_CARD_SUSPENDED;
        // Interrupt handling was stopped for the suspend, so it is started again by hand, through
        // the polling thread if there is one and otherwise through the work item.
        if (host->sdio_irq_count) {
            if (host->sdio_irq_poller) wake_up_process(host->sdio_irq_poller);
            else if (host->caps & MMC_CAP_SDIO_IRQ) queue_work(system_wq, &host->sdio_irq_work_item);
        }
    }
    mmc_host_unclaim(host);
    // The request to keep power holds for one suspend only and has to be made again before the
    // next; it is dropped even when the resume failed.
    host->power_flags &= ~0x1u;
    return err;
}

// Power is removed without regard to power_flags, so sdio_rt_resume has to do the full reinit each
// time.
static int sdio_rt_suspend(mmc_host* host) {
    mmc_host_claim(host);
    mmc_slot_power_down(host);
    mmc_host_unclaim(host);
    return 0;
}

static int sdio_rt_resume(mmc_host* host) {
    mmc_host_claim(host);
    mmc_slot_power_on(host, host->card->ocr);
    int err = sdio_reinit(host);
    mmc_host_unclaim(host);
    return err;
}

static int sdio_reset_hw(mmc_host* host) {
    mmc_card_info* card = host->card;
    // With more than one function probed, a reset would pull the card from under the other
    // drivers. The card is marked as removed and the slot reported as changed instead, and 1 tells
    // the caller that no reset was done here.
    if (atomic_read(&card->functions_probed) > 1) {
        card->state |= MMC_CARD_REMOVED;
        host->card_event_pending = 0;
        mmc_slot_changed(host, 0);
        return 1;
    }
    mmc_slot_power_recycle(host, card->ocr);
    return sdio_reinit(host);
}

static int sdio_reset_sw(mmc_host* host) {
    // The clock goes down first, since a card that has been sent to idle must be initialised again
    // at the slow starting rate. Power stays on throughout.
    mmc_bus_clock_set(host, host->f_init);
    sdio_card_reset_io(host);
    mmc_cmd_go_idle(host);
    mmc_bus_reset_state(host);
    mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_330);
    return sdio_reinit(host);
}

static int sdio_suspend_prepare(mmc_host* host) {
    mmc_card_info* card = host->card;
    for (unsigned i = 0; i < card->function_count; ++i) {
        // Only a function that was added and has a driver bound counts. The first such function
        // decides for the whole card: it is removed, or kept with a warning if the slot is
        // non-removable.
        sdio_function* func = card->sdio_func[i];
        // Drivers here have no power-management operations: a bound one cannot keep its card.
        if (!func || !(func->state & SDIO_FUNC_ADDED) || !func->dev.driver) continue;
        if (host->caps & MMC_CAP_NONREMOVABLE) {
            dev_warn(&func->dev, "missing suspend/resume ops for non-removable SDIO card\n");
            return 0;
        }
        sdio_remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
        mmc_slot_power_down(host);
        host->power_flags = 0;
        mmc_host_unclaim(host);
        return 0;
    }
    return 0;
}

static const mmc_card_type_ops sdio_card_ops = {
    .remove = sdio_remove,
    .detect = sdio_detect,
    .suspend_prepare = sdio_suspend_prepare,
    .suspend = sdio_suspend,
    .resume = sdio_resume,
    .rt_suspend = sdio_rt_suspend,
    .rt_resume = sdio_rt_resume,
    .alive = sdio_alive,
    .reset_hw = sdio_reset_hw,
    .reset_sw = sdio_reset_sw,
};

// --- attach --------------------------------------------------------------------------------

static int sdio_function_setup(mmc_card_info* card, unsigned num) {
    sdio_function* func = sdio_function_alloc(card);
    if (IS_ERR(func)) return (int)PTR_ERR(func);
    func->num = num;
    // Entered in the table before its registers are read, so that after an error sdio_card_attach
    // can release it through sdio_remove. Functions are numbered from 1, the table from 0.
    card->sdio_func[num - 1] = func;
    card->function_count++;
    if (card->quirks & 0x4) {
        func->vendor = card->cis.vendor;
        func->device_id = card->cis.device;
        func->block_size_max = card->cis.blksize;
        return 0;
    }
    if (card->quirks & 0x10) {
        func->class_code = 0;
    } else {
        u8 data = 0;
        // Function registers start at 0x100 times the number, so function 2 is read at 0x200. A
        // class of 0xf means that the real code stands in the next register, 0x201.
        int err = sdio_cmd_direct(card, false, 0, num * 0x100, 0, &data);
        if (err) return err;
        func->class_code = data & 0x0f;
        if (func->class_code == 0xf) {
            err = sdio_cmd_direct(card, false, 0, num * 0x100 + 1, 0, &data);
            if (err) return err;
            func->class_code = data;
        }
    }
    return sdio_cis_read_function(func);
}

// The host must be claimed, and it is claimed again on return. Before sdio_card_init succeeds, a
// failure needs only the unbinding; after it, functions and card are removed too.
int sdio_card_attach(mmc_host* host) {
    WARN_ON(!host->claimed);
    u32 ocr = 0;
    int err = sdio_cmd_io_op_cond(host, 0, &ocr);
    if (err) return err;
    mmc_card_type_bind(host, &sdio_card_ops);
    if (host->ocr_supported_sdio) host->ocr_supported = host->ocr_supported_sdio;
    u32 window = mmc_ocr_choose(host, ocr & 0x00ffffffu);
    if (!window) {
        err = -EINVAL;
        goto detach;
    }
    err = sdio_card_init(host, window, nullptr);
    if (err) goto detach;
    {
        mmc_card_info* card = host->card;
        // The function count stands in bits 28 to 30 of the CMD5 answer: 0x20ff8000 gives 2
        // functions and, through the mask above, the voltage range 0xff8000.
        unsigned funcs = (ocr >> 28) & 7;
        for (unsigned i = 1; i <= funcs; ++i) {
            err = sdio_function_setup(card, i);
            if (err) goto remove;
        }
        // Adding a function can bind a driver, whose probe may claim the host, so the claim is
        // released for the registration. The card is registered before its functions, and the
        // first error ends the loop.
        mmc_host_unclaim(host);
        err = mmc_card_register(card);
        if (!err) {
            for (unsigned i = 0; i < card->function_count && !err; ++i) err = sdio_function_add(card->sdio_func[i]);
        }
        mmc_host_claim(host);
        if (err) goto remove;
    }
    return 0;
remove:
    sdio_remove(host);
detach:
    mmc_card_type_unbind(host);
    pr_err("%s: error %d whilst initialising SDIO card\n", mmc_hostname(host), err);
    return err;
}

static int sdio_bus_start() { return sdio_bus_init(); }
// The bus has to exist before drivers register on it and before the first function is added, hence
// the subsystem level.
subsys_initcall(sdio_bus_start);
