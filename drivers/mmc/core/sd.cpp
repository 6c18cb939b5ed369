// The SD memory card type: identification, register decoding, voltage,
// bus width and speed, the extension registers (power-off notification,
// cache), and the card-type operations (detect, remove, suspend, runtime
// suspend and resume, reset, cache).
#include <orvex/ctype.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "core.h"

// Brings an SD memory card from identification to full bus speed and takes it through suspend,
// reset and removal. sd_card_attach binds the operations table, picks a voltage and calls
// sd_card_init, which reads and decodes the registers into the card record, applies fix-ups, sets
// width and speed and turns the cache on. Runtime resume and reset call sd_card_init again with
// the existing card, which must show the same CID and keeps most of its decoded registers. Removal
// and suspend share sd_card_suspend, which flushes the cache before the power goes. The set-up
// steps need the host claimed.
bool mmc_use_spi_crc = true;
// Mode 0644 lets root change it at run time; sd_card_setup reads it, so a change reaches an SPI
// card at its next initialisation.
module_param_named_prefix("mmc_core", use_spi_crc, mmc_use_spi_crc, bool, 0644);

// Allocation unit sizes in 512-byte sectors, indexed by the 4-bit code in the SD Status: code 9
// gives 8192 sectors, which is 4 MiB. With 16 entries no 4-bit code can run past the end.
static const unsigned sd_au_size[] = {0,    32,    64,    128,   256,   512,   1024,  2048,
                                      4096, 8192,  16384, 24576, 32768, 49152, 65536, 131072};

// Decodes csd_words into card->csd and sets the state bits that follow from it. Structure 0 spells
// out timing and block sizes; structures 1 and 2 carry a larger size field, and their block size
// and write factor are fixed. An unknown structure gives -EINVAL.
int sd_csd_decode(mmc_card_info* card, bool sduc) {
    mmc_csd_fields* csd = &card->csd;
    const u32* r = card->csd_words;
    unsigned structure = mmc_unstuff_bits(r, 126, 2);
    unsigned e, m;
    switch (structure) {
    case 0:
        m = mmc_unstuff_bits(r, 115, 4);
        e = mmc_unstuff_bits(r, 112, 3);
        // The mantissa table is scaled by ten; adding 9 before dividing rounds up, so the access
        // time is not understated.
        csd->taac_ns = (mmc_taac_exp[e] * mmc_taac_mant[m] + 9) / 10;
        csd->taac_clks = (u16)(mmc_unstuff_bits(r, 104, 8) * 100);
        m = mmc_unstuff_bits(r, 99, 4);
        e = mmc_unstuff_bits(r, 96, 3);
        csd->clock_max = mmc_tran_exp[e] * mmc_taac_mant[m];
        csd->cmdclass = (u16)mmc_unstuff_bits(r, 84, 12);
        csd->read_block_bits = mmc_unstuff_bits(r, 80, 4);
        csd->flag_bits = 0;
        if (mmc_unstuff_bits(r, 79, 1)) csd->flag_bits |= MMC_CSD_READ_PARTIAL;
        if (mmc_unstuff_bits(r, 78, 1)) csd->flag_bits |= MMC_CSD_WRITE_MISALIGN;
        if (mmc_unstuff_bits(r, 77, 1)) csd->flag_bits |= MMC_CSD_READ_MISALIGN;
        if (mmc_unstuff_bits(r, 76, 1)) csd->flag_bits |= MMC_CSD_DSR_IMP;
        e = mmc_unstuff_bits(r, 47, 3);
        m = mmc_unstuff_bits(r, 62, 12);
        // Capacity in blocks of 2^read_block_bits bytes. The largest fields, m = 4095 and e = 7,
        // give 4096 << 9 = 2097152 blocks.
        csd->capacity = (u64)(1 + m) << (e + 2);
        csd->r2w_factor = mmc_unstuff_bits(r, 26, 3);
        csd->write_block_bits = mmc_unstuff_bits(r, 22, 4);
        if (mmc_unstuff_bits(r, 21, 1)) csd->flag_bits |= MMC_CSD_WRITE_PARTIAL;
        // The erase size is kept in 512-byte sectors. A sector field of 127 gives 128 with
        // 512-byte write blocks, and 128 << 1 = 256 with 1024-byte ones.
        if (mmc_unstuff_bits(r, 46, 1)) csd->erase_size = 1;
        else if (csd->write_block_bits >= 9)
            csd->erase_size = (mmc_unstuff_bits(r, 39, 7) + 1) << (csd->write_block_bits - 9);
        else
            csd->erase_size = 0;
        break;
    case 1:
    case 2:
        // These cards take block numbers as addresses, not byte offsets.
        card->state |= MMC_CARD_BLOCKADDR;
        csd->taac_ns = 0;
        csd->taac_clks = 0;
        m = mmc_unstuff_bits(r, 99, 4);
        e = mmc_unstuff_bits(r, 96, 3);
        csd->clock_max = mmc_tran_exp[e] * mmc_taac_mant[m];
        csd->cmdclass = (u16)mmc_unstuff_bits(r, 84, 12);
        csd->c_size = structure == 1 ? mmc_unstuff_bits(r, 48, 22) : mmc_unstuff_bits(r, 48, 28);
        // A 22-bit size ends at 0x3fffff, so just the 28-bit field of structure 2 can reach the
        // first test. A c_size of 0xffff means 65536 * 1024 sectors, or 32 GiB.
        if (csd->c_size >= 0x400000 && sduc) card->state |= MMC_CARD_SDUC;
        else if (csd->c_size >= 0xffff) card->state |= MMC_CARD_SDXC;
        // The size counts units of 1024 sectors. It is widened first, because a 28-bit size times
        // 1024 does not fit in 32 bits.
        csd->capacity = ((u64)csd->c_size + 1) * 1024;
        csd->read_block_bits = 9;
        csd->write_block_bits = 9;
        csd->r2w_factor = 4;
        csd->flag_bits &= MMC_CSD_DSR_IMP;
        if (mmc_unstuff_bits(r, 76, 1)) csd->flag_bits |= MMC_CSD_DSR_IMP;
        csd->erase_size = 1;
        break;
    default:
        pr_err("%s: unrecognised CSD structure version %d\n", mmc_hostname(card->host), structure);
        return -EINVAL;
    }
    csd->structure = (u8)structure;
    if (mmc_unstuff_bits(r, 13, 1)) card->state |= MMC_CARD_READONLY;
    card->erase_size = csd->erase_size;
    return 0;
}

// The raw words also feed the kernel's random pool, as the serial number differs from card to
// card. The record is cleared first, so no field of an earlier decode survives.
void sd_cid_decode(mmc_card_info* card) {
    const u32* r = card->cid_words;
    random_mix_device_data(card->cid_words, sizeof(card->cid_words));
    mmc_cid_fields* cid = &card->cid;
    memset(cid, 0, sizeof(*cid));
    cid->manfid = mmc_unstuff_bits(r, 120, 8);
    cid->oemid = (u16)mmc_unstuff_bits(r, 104, 16);
    for (int i = 0; i < 5; ++i) cid->product_name[i] = (char)mmc_unstuff_bits(r, 96 - 8 * i, 8);
    cid->product_name[5] = 0;
    // Strips trailing blanks and zero bytes so that the name compares equal to the unpadded names
    // in the fix-up table: "SD1  " becomes "SD1". Blanks inside the name stay.
    for (int i = 4; i >= 0 && (cid->product_name[i] == ' ' || !cid->product_name[i]); --i) cid->product_name[i] = 0;
    cid->hwrev = (u8)mmc_unstuff_bits(r, 60, 4);
    cid->fwrev = (u8)mmc_unstuff_bits(r, 56, 4);
    cid->serial = mmc_unstuff_bits(r, 24, 32);
    cid->year = (u16)(mmc_unstuff_bits(r, 12, 8) + 2000);
    cid->month = (u8)mmc_unstuff_bits(r, 8, 4);
}

int sd_scr_decode(mmc_card_info* card) {
    sd_scr_fields* scr = &card->scr;
    // The 64-bit SCR goes into the low half of a 128-bit value, so that the bit numbers below are
    // the register's own, 0 to 63.
    u32 resp[4] = {0, 0, card->scr_words[0], card->scr_words[1]};
    unsigned structure = mmc_unstuff_bits(resp, 60, 4);
    if (structure != 0) {
        pr_err("%s: unrecognised SCR structure version %d\n", mmc_hostname(card->host), structure);
        return -EINVAL;
    }
    scr->sd_spec_version = (u8)mmc_unstuff_bits(resp, 56, 4);
    card->erase_fill_byte = mmc_unstuff_bits(resp, 55, 1) ? 0xff : 0x00;
    scr->width_options = (u8)mmc_unstuff_bits(resp, 48, 4);
    // The later version bits count just when the earlier ones are set: sd_spec3 needs version 2,
    // and sd_spec4 and sd_specx need sd_spec3. Otherwise they stay 0.
    scr->sd_spec3 = scr->sd_spec_version == 2 ? (u8)mmc_unstuff_bits(resp, 47, 1) : 0;
    scr->sd_spec4 = scr->sd_specx = 0;
    if (scr->sd_spec3) {
        scr->sd_spec4 = (u8)mmc_unstuff_bits(resp, 42, 1);
        scr->sd_specx = (u8)mmc_unstuff_bits(resp, 38, 4);
    }
    // The command-support field grew with the specification: four bits are read for sd_spec4 and
    // two for sd_spec3. sd_card_init tests bit 0x4 of it, which a two-bit field cannot hold.
    if (scr->sd_spec4) scr->cmds = (u8)mmc_unstuff_bits(resp, 32, 4);
    else if (scr->sd_spec3) scr->cmds = (u8)mmc_unstuff_bits(resp, 32, 2);
    else scr->cmds = 0;
    // An SD card has to offer both one-bit (0x1) and four-bit (0x4) bus widths; one that does not
    // is refused.
    if (!(scr->width_options & 0x1) || !(scr->width_options & 0x4)) {
        pr_err("%s: invalid bus width\n", mmc_hostname(card->host));
        return -EINVAL;
    }
    return 0;
}

// Nothing here is fatal: a missing or unreadable status is logged and 0 returned, leaving the
// allocation unit and erase timing as they were.
static int sd_ssr_read(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!(card->csd.cmdclass & 0x100)) {
        pr_warn("%s: card lacks mandatory SD Status function\n", mmc_hostname(host));
        return 0;
    }
    u32 raw[16];
    if (sd_cmd_read_status(card, raw)) {
        pr_warn("%s: problem reading SD Status register\n", mmc_hostname(host));
        return 0;
    }
    for (int i = 0; i < 16; ++i) card->ssr_words[i] = mmc_get_be32(&raw[i]);
    // Bit b of the 512-bit status is bit b % 128 of the group of four words
    // holding it; the decoder reads four words at a time.
    auto bits = [&](unsigned start, unsigned size) {
        // Bit 428 gives group 3 - 3 = 0 and bit 44 within words 0 to 3; bit 313 gives group 1 and
        // bit 57 within words 4 to 7. A field must not cross a 128-bit boundary.
        unsigned group = 3 - start / 128;
        return mmc_unstuff_bits(&card->ssr_words[group * 4], start % 128, size);
    };
    unsigned au = bits(428, 4);
    if (au) {
        // Codes above 9 are accepted from sd_spec3 cards on; older cards that report one get a
        // warning and no allocation unit.
        if (au <= 9 || card->scr.sd_spec3) {
            card->ssr.au = sd_au_size[au];
            unsigned es = bits(408, 16), et = bits(402, 6), eo = bits(400, 2);
            // The timeout is per allocation unit, in milliseconds: 2 seconds for 16 units gives 2
            // * 1000 / 16 = 125. The test also keeps a zero es out of the division.
            if (es && et) {
                card->ssr.erase_timeout = et * 1000 / es;
                card->ssr.erase_offset = eo * 1000;
            }
        } else {
            pr_warn("%s: SD Status: Invalid Allocation Unit size\n", mmc_hostname(host));
        }
    }
    card->erase_argument = (card->scr.sd_specx && bits(313, 1)) ? 1 : 0;
    return 0;
}

// Queries the switch function in check mode (first argument 0), which reports the supported
// functions without changing any.
static int sd_switch_caps_read(mmc_card_info* card) {
    if (!card->scr.sd_spec_version) return 0;
    if (!(card->csd.cmdclass & 0x400)) {
        pr_warn("%s: card lacks mandatory switch function, performance might suffer\n", mmc_hostname(card->host));
        return 0;
    }
    u8 status[64];
    int err = sd_cmd_switch_func(card, 0, 0, 0, status);
    if (err) {
        // These three errors mean that host or card cannot do the query; the card then runs at
        // default speed. Other errors end the initialisation.
        if (err != -EINVAL && err != -ENOSYS && err != -EFAULT) return err;
        pr_warn("%s: problem reading Bus Speed modes\n", mmc_hostname(card->host));
        return 0;
    }
    if (status[13] & 0x2) {
        // A host may cap the high-speed clock below or set it apart from the usual 50 MHz.
        // hs_clock_max left at 0 tells sd_card_high_speed that the mode is not offered.
        u32 lim = card->host->sd_hs_clock_limit;
        card->switch_caps.hs_clock_max = lim ? lim : 50000000;
    }
    if (card->scr.sd_spec3) {
        card->switch_caps.sd3_speed_modes = status[13];
        card->switch_caps.sd3_drive_types = status[9];
        card->switch_caps.sd3_current_limits = (u32)status[7] | (u32)status[6] << 8;
    }
    return 0;
}

// Returns a positive value for protected, 0 for writable and a negative one when the host cannot
// tell; sd_card_setup treats the last as writable.
int sd_card_write_protect(mmc_host* host) {
    if (host->caps_word2 & MMC_CAP2_NO_WRITE_PROTECT) return 0;
    if (!host->ops->read_only_get) return -1;
    return host->ops->read_only_get(host);
}

// SCR must be decoded before the SD Status is read, as sd_ssr_read looks at sd_spec3 and sd_specx.
// With reinit set the card record already holds both, so they are not read again.
int sd_card_setup(mmc_host* host, mmc_card_info* card, bool reinit) {
    int err;
    if (!reinit) {
        err = sd_cmd_read_scr(card);
        if (err) return err;
        err = sd_scr_decode(card);
        if (err) return err;
        sd_ssr_read(card);
        mmc_erase_params_init(card);
    }
    // Repeated on reinit too: the speed modes that the card reports can depend on its signalling
    // voltage, which may differ after a power cycle.
    err = sd_switch_caps_read(card);
    if (err) return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_cmd_spi_crc(host, mmc_use_spi_crc);
        if (err) return err;
    }
    if (!reinit) {
        int ro = sd_card_write_protect(host);
        if (ro < 0)
            pr_warn("%s: host does not support reading read-only switch, assuming write-enable\n",
                    mmc_hostname(host));
        else if (ro > 0)
            card->state |= MMC_CARD_READONLY;
    }
    return 0;
}

// Returns 1 if the card has switched, 0 if it stays at default speed and a negative error if the
// command failed. The caller changes the host's timing just for 1, so that both ends stay in step.
int sd_card_high_speed(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!card->scr.sd_spec_version || !(card->csd.cmdclass & 0x400) || !(host->caps & MMC_CAP_SD_HIGHSPEED) ||
        !card->switch_caps.hs_clock_max)
        return 0;
    u8 status[64];
    int err = sd_cmd_switch_func(card, 1, 0, 1, status);
    if (err) return err;
    // The card answers with the function it really selected, so a command without error is not yet
    // proof of the switch.
    if ((status[16] & 0xf) != 1) {
        pr_warn("%s: Problem switching card into high-speed mode!\n", mmc_hostname(host));
        return 0;
    }
    return 1;
}

// Reads the host's present timing, so the caller must set high-speed timing before asking for the
// clock.
u32 sd_card_clock_limit(mmc_card_info* card) {
    if (card->host->ios.timing == MMC_TIMING_SD_HS) return card->switch_caps.hs_clock_max;
    return card->csd.clock_max;
}

// ios.vdd is a bit number in the voltage mask: bit 7 stands for the 1.8 V range, 17 and 18 for
// about 3.0 V, 20 and 21 for about 3.3 V. Other voltages give 0, which claims no extra current.
static u32 sd_host_current_limit(mmc_host* host) {
    int bit = host->ios.vdd;
    if (bit == 7) return host->current_limit_180;
    if (bit == 17 || bit == 18) return host->current_limit_300;
    if (bit == 20 || bit == 21) return host->current_limit_330;
    return 0;
}

// Identification; a host with UHS modes asks for 1.8 V (S18R) and, when
// the card accepts, switches the signalling (retried on -11 up to ten
// times, then given up for this identification).
int sd_card_read_cid(mmc_host* host, u32 ocr, u32* cid, u32* rocr) {
    int budget = 10;
    for (;;) {
        // Each pass starts again from idle, since identification cannot be repeated from the
        // middle.
        mmc_cmd_go_idle(host);
        u32 o = ocr;
        // A card that answers the interface condition knows the newer specification, so the host
        // may announce that it handles high-capacity cards.
        if (!sd_cmd_if_cond(host, ocr)) o |= 0x48000000u;
        if (budget && (host->caps & MMC_CAP_UHS)) o |= 0x01000000u;
        if (sd_host_current_limit(host) > 150) o |= 0x10000000u;
        u32 got = 0;
        int err = sd_cmd_app_op_cond(host, o, &got);
        if (err) return err;
        // Written on each pass, so the caller ends up with the answer to the last one. After a
        // failed voltage switch that is the pass without the 1.8 V request.
        if (rocr) *rocr = got;
        if (!mmc_host_is_spi(host) && (o & 0x01000000u) && (got & 0x01000000u)) {
            err = mmc_signalling_uhs_switch(host, o);
            // The budget starts at 10; the tenth -EAGAIN takes it to 0 and falls through to the
            // give-up branch.
            if (err == -EAGAIN && --budget > 0) continue;
            if (err) {
                pr_warn("%s: Skipping voltage switch\n", mmc_hostname(host));
                // A zero budget keeps the 1.8 V bit out of the next request, so that pass cannot
                // come back here and the loop ends.
                budget = 0;
                continue;
            }
        }
        return mmc_cmd_all_send_cid(host, cid);
    }
}

// UHS-I set-up of a card switched to 1.8 V: four-bit bus, the fastest bus
// speed both sides have, driver strength, current limit, then tuning.
int sd_card_uhs_init(mmc_card_info* card) {
    mmc_host* host = card->host;
    if (!(card->csd.cmdclass & 0x400)) return 0;
    int err = sd_cmd_bus_width(card, MMC_BUS_WIDTH_4);
    if (err) return err;
    mmc_bus_width_set(host, MMC_BUS_WIDTH_4);
    // The mode number is both the function sent to the card and the index into speeds[]. A faster
    // host capability covers slower modes as well: a host with just SDR104 and a card offering
    // SDR50 end up with mode 2.
    u32 caps = host->caps, modes = card->switch_caps.sd3_speed_modes;
    if ((caps & MMC_CAP_UHS_SDR104) && (modes & SD_MODE_SDR104))
        card->sd_speed_mode = 3;
    else if ((caps & MMC_CAP_UHS_DDR50) && (modes & SD_MODE_DDR50))
        card->sd_speed_mode = 4;
    else if ((caps & (MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50)) && (modes & SD_MODE_SDR50))
        card->sd_speed_mode = 2;
    else if ((caps & (MMC_CAP_UHS_SDR104 | MMC_CAP_UHS_SDR50 | MMC_CAP_UHS_SDR25)) && (modes & SD_MODE_SDR25))
        card->sd_speed_mode = 1;
    else if (!(caps & MMC_CAP_UHS) || (modes & SD_MODE_SDR12))
        card->sd_speed_mode = 0;
    u8 status[64];
    card->drive_strength_code = 0;
    if (host->ops->drive_strength_choose) {
        int drv_type = 0;
        int strength = host->ops->drive_strength_choose(card, card->switch_caps.uhs_clock_max, 0,
                                                        (int)(card->switch_caps.sd3_drive_types | SD_DRIVER_TYPE_B),
                                                        &drv_type);
        if (strength) {
            err = sd_cmd_switch_func(card, 1, 2, (u8)strength, status);
            if (err) return err;
            // A refused strength is not fatal; the recorded code stays 0, as set above.
            if ((status[15] & 0xf) != (u8)strength) pr_warn("%s: Problem setting drive strength!\n", mmc_hostname(host));
            else card->drive_strength_code = (u32)strength;
        }
        if (drv_type) mmc_bus_drive_type_set(host, (u8)drv_type);
    }
    u32 mode = card->sd_speed_mode;
    if (mode >= 2) {
        u32 max_ma = sd_host_current_limit(host), limits = card->switch_caps.sd3_current_limits;
        // Both sides must agree: a host limit of 500 with card limits 0xf fails the 800 and 600
        // tests and selects 1. With -1 no command is sent and the card keeps its present limit.
        int limit = max_ma >= 800 && (limits & 0x8)   ? 3
                    : max_ma >= 600 && (limits & 0x4) ? 2
                    : max_ma >= 400 && (limits & 0x2) ? 1
                                                      : -1;
        if (limit >= 0) {
            err = sd_cmd_switch_func(card, 1, 3, (u8)limit, status);
            if (err) return err;
            if ((status[15] >> 4) != (u8)limit) pr_warn("%s: Problem setting current limit!\n", mmc_hostname(host));
        }
    }
    static const struct {
        u8 timing;
        u32 hz;
    } speeds[5] = {{MMC_TIMING_UHS_SDR12, 25000000}, {MMC_TIMING_UHS_SDR25, 50000000},
                   {MMC_TIMING_UHS_SDR50, 100000000}, {MMC_TIMING_UHS_SDR104, 208000000},
                   {MMC_TIMING_UHS_DDR50, 50000000}};
    if (mode > 4) return -EINVAL;
    card->switch_caps.uhs_clock_max = speeds[mode].hz;
    err = sd_cmd_switch_func(card, 1, 0, (u8)mode, status);
    if (err) return err;
    // Host timing and clock follow just when the card confirms the mode. If it does not, the host
    // stays as it was and the card runs on at the old speed.
    if ((status[16] & 0xf) != mode) {
        pr_warn("%s: Problem setting bus speed mode!\n", mmc_hostname(host));
    } else {
        mmc_bus_timing_set(host, speeds[mode].timing);
        mmc_bus_clock_set(host, speeds[mode].hz);
    }
    // Taken from the host after the attempted switch, so a refused mode does not lead to tuning
    // for it.
    u8 timing = host->ios.timing;
    if (mmc_host_is_spi(host)) return 0;
    // Quirk bit 0x40000, set by an entry in sd_fixups, leaves out tuning in DDR50 mode.
    if (timing == MMC_TIMING_UHS_SDR50 || timing == MMC_TIMING_UHS_SDR104 ||
        (timing == MMC_TIMING_UHS_DDR50 && !(card->quirks & 0x40000))) {
        err = mmc_tuning_run(card);
        // DDR50 can work without tuning, so a failure there is just logged. For SDR50 and SDR104
        // the error goes back and ends the initialisation.
        if (err && timing == MMC_TIMING_UHS_DDR50) {
            pr_warn("%s: ddr50 tuning failed\n", mmc_hostname(host));
            err = 0;
        }
    }
    return err;
}

// --- attributes ----------------------------------------------------------------------------

#define SD_ATTR(name, fmt, ...)                                                                  \
    static ssize_t sd_##name##_show(device* dev, device_attribute*, char* buf) {                 \
        mmc_card_info* card = dev_to_mmc_card(dev);                                              \
        (void)card;                                                                              \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                \
    }                                                                                            \
    static device_attribute sd_attr_##name = {{#name, 0444}, sd_##name##_show, nullptr};

// Each line here defines a read-only show function and its attribute. Erase sizes are kept in
// sectors and shown in bytes, so 128 appears as 65536. The dsr value is the host's if the card has
// that register and the host wants it set; otherwise 0x404 is shown.
SD_ATTR(cid, "%08x%08x%08x%08x\n", card->cid_words[0], card->cid_words[1], card->cid_words[2], card->cid_words[3])
SD_ATTR(csd, "%08x%08x%08x%08x\n", card->csd_words[0], card->csd_words[1], card->csd_words[2], card->csd_words[3])
SD_ATTR(scr, "%08x%08x\n", card->scr_words[0], card->scr_words[1])
SD_ATTR(date, "%02d/%04d\n", card->cid.month, card->cid.year)
SD_ATTR(erase_size, "%u\n", card->erase_size << 9)
SD_ATTR(preferred_erase_size, "%u\n", card->erase_preferred << 9)
SD_ATTR(fwrev, "0x%x\n", card->cid.fwrev)
SD_ATTR(hwrev, "0x%x\n", card->cid.hwrev)
SD_ATTR(manfid, "0x%06x\n", card->cid.manfid)
SD_ATTR(name, "%s\n", card->cid.product_name)
SD_ATTR(oemid, "0x%04x\n", card->cid.oemid)
SD_ATTR(serial, "0x%08x\n", card->cid.serial)
SD_ATTR(ocr, "0x%08x\n", card->ocr)
SD_ATTR(rca, "0x%04x\n", card->rca)
SD_ATTR(dsr, "0x%x\n",
        (card->csd.flag_bits & MMC_CSD_DSR_IMP) && card->host->dsr_wanted ? card->host->dsr : 0x404u)

static ssize_t sd_ssr_show(device* dev, device_attribute*, char* buf) {
    mmc_card_info* card = dev_to_mmc_card(dev);
    ssize_t n = 0;
    // n is both the running length and the next write position; 16 words of 8 digits and the
    // newline make 129 characters.
    for (int i = 0; i < 16; ++i) n += sysfs_emit_at(buf, (int)n, "%08x", card->ssr_words[i]);
    n += sysfs_emit_at(buf, (int)n, "\n");
    return n;
}
static device_attribute sd_attr_ssr = {{"ssr", 0444}, sd_ssr_show, nullptr};

// An attribute defined above shows up in sysfs just when it is listed here, and the null entry
// must stay last.
static sysfs_attribute* sd_std_attrs[] = {
    &sd_attr_cid.attr,    &sd_attr_csd.attr,    &sd_attr_scr.attr,    &sd_attr_ssr.attr,
    &sd_attr_date.attr,   &sd_attr_erase_size.attr, &sd_attr_preferred_erase_size.attr,
    &sd_attr_fwrev.attr,  &sd_attr_hwrev.attr,  &sd_attr_manfid.attr, &sd_attr_name.attr,
    &sd_attr_oemid.attr,  &sd_attr_serial.attr, &sd_attr_ocr.attr,    &sd_attr_rca.attr,
    &sd_attr_dsr.attr,    nullptr,
};
static sysfs_attr_group sd_std_group = {nullptr, nullptr, nullptr, nullptr, sd_std_attrs, nullptr};
static const sysfs_attr_group* sd_std_groups[] = {&sdio_io_attr_group, &sd_std_group, nullptr};
const device_kind sd_card_kind = {.name = "sd", .groups = sd_std_groups};

// --- fix-ups -------------------------------------------------------------------------------

static const mmc_card_fixup_entry sd_fixups[] = {
    {.name = "SD64G", .manfid = 0x9f, .oemid = 0x5449, .year = 2019, .month = 11, .routine = mmc_fixup_quirks_add,
     .data = 0x8000},
    {.name = "ASTC", .manfid = 0x12, .oemid = 0x3456, .year = 2022, .month = 2, .routine = mmc_fixup_quirks_add,
     .data = 0x28000},
    {.name = "0016G", .manfid = 0x5d, .oemid = 0x5342, .year = 2019, .month = 1, .routine = mmc_fixup_quirks_add,
     .data = 0x40000},
    {.manfid = 0x3, .oemid = 0x5344, .routine = mmc_fixup_quirks_add, .data = 0x4000},
    {},
};

// --- initialisation ------------------------------------------------------------------------

// Reads the card's CSD and decodes it (SDUC cards with their wider size).
int sd_card_read_csd(mmc_card_info* card, bool sduc) {
    // The raw words are stored in the card first, because the decoder reads them there and the csd
    // attribute shows them.
    int err = mmc_cmd_send_csd(card, card->csd_words);
    if (err) return err;
    return sd_csd_decode(card, sduc);
}

// --- extension registers ------------------------------------------------------------------

enum : u8 {
    // These masks are for features_capable and features_on, not for the card's registers: register
    // bit 0x10 becomes 0x1, for instance. Power and performance masks reuse the same values, so
    // each set belongs to its own record.
    SD_EXT_POWER_OFF_NOTIFY = 0x1, SD_EXT_POWER_SUSTENANCE = 0x2, SD_EXT_POWER_DOWN_MODE = 0x4,
    SD_EXT_PERF_FX_EVENT = 0x1, SD_EXT_PERF_CARD_MAINT = 0x2, SD_EXT_PERF_HOST_MAINT = 0x4, SD_EXT_PERF_CACHE = 0x8,
    SD_EXT_PERF_CMD_QUEUE = 0x10,
};
constexpr unsigned SD_EXT_WRITE_TIMEOUT_MS = 1000;
constexpr unsigned SD_POWEROFF_NOTIFY_TIMEOUT_MS = 1000;

// Reads the power management register set and notes what it supports and where it lies;
// sd_poweroff_notify later uses that address. The record is filled after the read has succeeded,
// so a failure leaves it untouched.
static int sd_ext_power_parse(mmc_card_info* card, u8 fno, u8 page, u16 offset) {
    u8* reg = (u8*)kzalloc(512, GFP_KERNEL);
    if (!reg) return -ENOMEM;
    int err = sd_cmd_ext_read(card, fno, page, offset, 512, reg);
    if (err) {
        pr_err("%s: error %d reading PM func of ext reg\n", mmc_hostname(card->host), err);
        kfree(reg);
        return err;
    }
    sd_ext_reg_fields* e = &card->ext_power;
    e->rev = reg[0] & 0xf;
    e->features_capable = 0;
    // Quirk bit 0x20000 hides the notification from the rest of the driver, so suspend then
    // deselects the card instead.
    if ((reg[1] & 0x10) && !(card->quirks & 0x20000)) e->features_capable |= SD_EXT_POWER_OFF_NOTIFY;
    if (reg[1] & 0x20) e->features_capable |= SD_EXT_POWER_SUSTENANCE;
    if (reg[1] & 0x40) e->features_capable |= SD_EXT_POWER_DOWN_MODE;
    e->fno = fno;
    e->page = page;
    e->offset = offset;
    kfree(reg);
    return 0;
}

// The counterpart for the performance register set, whose address serves the cache enable and
// flush commands.
static int sd_ext_perf_parse(mmc_card_info* card, u8 fno, u8 page, u16 offset) {
    u8* reg = (u8*)kzalloc(512, GFP_KERNEL);
    if (!reg) return -ENOMEM;
    int err = sd_cmd_ext_read(card, fno, page, offset, 512, reg);
    if (err) {
        pr_err("%s: error %d reading PERF func of ext reg\n", mmc_hostname(card->host), err);
        kfree(reg);
        return err;
    }
    sd_ext_reg_fields* e = &card->perf_ext;
    e->rev = reg[0];
    e->features_capable = 0;
    if (reg[1] & 0x1) e->features_capable |= SD_EXT_PERF_FX_EVENT;
    if (reg[2] & 0x1) e->features_capable |= SD_EXT_PERF_CARD_MAINT;
    if (reg[2] & 0x2) e->features_capable |= SD_EXT_PERF_HOST_MAINT;
    // Quirk bit 0x8000 hides the cache; sd_card_init then does not enable it and no flush is sent.
    if ((reg[4] & 0x1) && !(card->quirks & 0x8000)) e->features_capable |= SD_EXT_PERF_CACHE;
    if (reg[6] & 0x1f) e->features_capable |= SD_EXT_PERF_CMD_QUEUE;
    e->fno = fno;
    e->page = page;
    e->offset = offset;
    kfree(reg);
    return 0;
}

// One extension descriptor of the general information at `*next`; the
// offset of the one after it goes back into `*next`.
static int sd_ext_descriptor_parse(mmc_card_info* card, const u8* info, unsigned* next) {
    unsigned at = *next;
    // A descriptor is 48 bytes and the offset comes from the card, so it is checked before use:
    // 464 is the last start at which byte at + 47 is still inside the 512-byte buffer.
    if (at > 512 - 48) return -EFAULT;
    u16 code = (u16)(info[at] | info[at + 1] << 8);
    u8 sets = info[at + 42];
    u32 addr = (u32)info[at + 44] | (u32)info[at + 45] << 8 | (u32)info[at + 46] << 16 | (u32)info[at + 47] << 24;
    *next = (unsigned)(info[at + 40] | info[at + 41] << 8);
    // Descriptors with any other number of register sets are skipped. The next offset is stored
    // already, so the walk carries on behind them.
    if (sets != 1) return 0;
    // The address packs function, page and offset: 0x80400 gives function 2, page 2 and offset 0.
    u8 fno = (u8)((addr >> 18) & 0xf), page = (u8)((addr >> 9) & 0xff);
    u16 offset = (u16)(addr & 0x1ff);
    if (code == 1) return sd_ext_power_parse(card, fno, page, offset);
    if (code == 2) return sd_ext_perf_parse(card, fno, page, offset);
    return 0;
}

// Reads the general information page and walks its chain of descriptors. An unknown layout is not
// an error: the card simply works without extensions. A failed read or a bad descriptor is passed
// up and fails the initialisation.
static int sd_ext_regs_read(mmc_card_info* card) {
    u8* info = (u8*)kzalloc(512, GFP_KERNEL);
    if (!info) return -ENOMEM;
    int err = sd_cmd_ext_read(card, 0, 0, 0, 512, info);
    if (err) {
        pr_err("%s: error %d reading general info of SD ext reg\n", mmc_hostname(card->host), err);
        kfree(info);
        return err;
    }
    u16 rev = (u16)(info[0] | info[1] << 8), len = (u16)(info[2] | info[3] << 8);
    u8 count = info[4];
    if (rev != 0 || len > 512) {
        pr_warn("%s: non-supported SD ext reg layout\n", mmc_hostname(card->host));
        kfree(info);
        return 0;
    }
    unsigned next = 16;
    // The count bounds the walk, so a chain of offsets that loops back on itself still ends.
    for (unsigned i = 0; i < count; ++i) {
        err = sd_ext_descriptor_parse(card, info, &next);
        if (err) {
            pr_err("%s: error %d parsing SD ext reg\n", mmc_hostname(card->host), err);
            break;
        }
    }
    kfree(info);
    return err;
}

// Writes one byte of an extension register set, at an offset relative to its start, and waits
// until the card is no longer busy.
static int sd_ext_write_wait(mmc_card_info* card, const sd_ext_reg_fields* e, u16 at, u8 value) {
    int err = sd_cmd_ext_write(card, e->fno, e->page, (u16)(e->offset + at), value);
    if (err) return err;
    return mmc_poll_for_busy(card, SD_EXT_WRITE_TIMEOUT_MS, false, MMC_BUSY_EXTR_SINGLE);
}

// The flag is cleared first, as a power cycle turns the card's cache off, and set again when the
// card has finished the write. After a failure sd_cache_on thus reports no cache.
static int sd_cache_enable(mmc_card_info* card) {
    card->perf_ext.features_on &= (u8)~SD_EXT_PERF_CACHE;
    int err = sd_cmd_ext_write(card, card->perf_ext.fno, card->perf_ext.page, (u16)(card->perf_ext.offset + 260), 1);
    if (err) {
        pr_warn("%s: error %d writing Cache Enable bit\n", mmc_hostname(card->host), err);
        return err;
    }
    err = mmc_poll_for_busy(card, SD_EXT_WRITE_TIMEOUT_MS, false, MMC_BUSY_EXTR_SINGLE);
    if (!err) card->perf_ext.features_on |= SD_EXT_PERF_CACHE;
    return err;
}

// Carries the card and the last status byte through the void pointer of the polling callback.
struct sd_poweroff_poll {
    mmc_card_info* card;
    u8 status;
};

// One polling step: the card is busy until bit 0 of the status byte at offset 1 is set. A read
// error ends the polling.
static int sd_poweroff_ready_cb(void* p, bool* busy) {
    auto* d = (sd_poweroff_poll*)p;
    const sd_ext_reg_fields* e = &d->card->ext_power;
    int err = sd_cmd_ext_read(d->card, e->fno, e->page, (u16)(e->offset + 1), 1, &d->status);
    if (err) {
        pr_err("%s: error %d reading status reg of PM func\n", mmc_hostname(d->card->host), err);
        return err;
    }
    *busy = !(d->status & 0x1);
    return 0;
}

// Tells the card that its power goes: it finishes what it holds and says
// when it is ready.
static int sd_poweroff_notify(mmc_card_info* card) {
    // Two waits are needed: the first for the register write itself, the second, below, for the
    // card to report that it is ready to lose power.
    int err = sd_ext_write_wait(card, &card->ext_power, 2, 1);
    if (err) {
        pr_err("%s: error %d writing Power Off Notify bit\n", mmc_hostname(card->host), err);
        return err;
    }
    sd_poweroff_poll d{card, 0};
    return __mmc_poll_for_busy(card->host, 0, SD_POWEROFF_NOTIFY_TIMEOUT_MS, sd_poweroff_ready_cb, &d);
}

// Initialises a new card (old null) or brings a known one back after a loss of power. On success
// host->card points to it. On failure a new card is released, while an old one stays with its
// owner.
static int sd_card_init(mmc_host* host, u32 ocr, mmc_card_info* old) {
    WARN_ON(!host->claimed);
    u32 cid[4], rocr = 0;
    int err = sd_card_read_cid(host, ocr, cid, &rocr);
    if (err) return err;
    mmc_card_info* card;
    if (old) {
        // A different CID means that the card was swapped while the power was off; the old record
        // must not be used for it.
        if (memcmp(cid, old->cid_words, sizeof(cid))) return -ENOENT;
        card = old;
    } else {
        card = mmc_card_create(host, &sd_card_kind);
        if (IS_ERR(card)) return (int)PTR_ERR(card);
        card->ocr = ocr;
        card->type = MMC_TYPE_SD;
        memcpy(card->cid_words, cid, sizeof(cid));
    }
    if (host->ops->card_init_hook) host->ops->card_init_hook(host, card);
    if (!mmc_host_is_spi(host)) {
        // The relative address has to be known before the CSD is read and the card selected, since
        // both commands address the card by it. SPI has no such addresses.
        err = sd_cmd_get_rca(host, &card->rca);
        if (err) goto free_card;
    }
    if (!old) {
        // With both 0x48000000 bits in the card's answer, the CSD is decoded as that of an SDUC
        // card.
        err = sd_card_read_csd(card, (rocr & 0x48000000u) == 0x48000000u);
        if (err) goto free_card;
        sd_cid_decode(card);
    }
    if ((card->csd.flag_bits & MMC_CSD_DSR_IMP) && host->dsr_wanted) mmc_cmd_set_dsr(host);
    if (!mmc_host_is_spi(host)) {
        err = mmc_cmd_select(card);
        if (err) goto free_card;
    }
    // Must follow the CID decode, whose fields are matched, and precede the set-up, where the
    // tuning and extension code test the quirk bits.
    mmc_card_fixups_apply(card, sd_fixups);
    err = sd_card_setup(host, card, old != nullptr);
    if (err) goto free_card;
    // The card's answer shows that it accepted 1.8 V signalling. The UHS path sets width, speed
    // and tuning by itself, so the high-speed steps are jumped over.
    if ((rocr & 0x01000000u) && (host->caps & MMC_CAP_UHS)) {
        err = sd_card_uhs_init(card);
        if (err) goto free_card;
        goto speed_set;
    }
    err = sd_card_high_speed(card);
    if (err < 0) goto free_card;
    // Timing comes before the clock, because sd_card_clock_limit picks its limit from the timing
    // now in force.
    if (err > 0) mmc_bus_timing_set(host, MMC_TIMING_SD_HS);
    mmc_bus_clock_set(host, sd_card_clock_limit(card));
    if (host->ios.timing == MMC_TIMING_SD_HS && host->ops->sd_hs_tuning_prepare)
        host->ops->sd_hs_tuning_prepare(host, card);
    if ((host->caps & MMC_CAP_4_BIT_DATA) && (card->scr.width_options & 0x4)) {
        // The card is switched to four bits before the host, since the command that does it still
        // has to go through under the old setting.
        err = sd_cmd_bus_width(card, MMC_BUS_WIDTH_4);
        if (err) goto free_card;
        mmc_bus_width_set(host, MMC_BUS_WIDTH_4);
    }
    if (host->ios.timing == MMC_TIMING_SD_HS && host->ops->sd_hs_tuning_execute) {
        err = host->ops->sd_hs_tuning_execute(host, card);
        if (err) goto free_card;
    }
speed_set:
    // Support for the extension commands is bit 0x4 of scr.cmds. The parsed records stay in the
    // card, so a reinit does not read them again.
    if (!old && !mmc_host_is_spi(host) && (card->scr.cmds & 0x4)) {
        err = sd_ext_regs_read(card);
        if (err) goto free_card;
    }
    // Done on reinit too, unlike the register parsing, because the card forgets the setting when
    // it loses power.
    if (card->perf_ext.features_capable & SD_EXT_PERF_CACHE) {
        err = sd_cache_enable(card);
        if (err) goto free_card;
    }
    // An engine serves SD cards as a software queue of ordinary requests.
    if (!(card->state & MMC_CARD_SDUC) && host->cmdq_engine_ops && !host->cmdq_engine_ready &&
        !host->cmdq_engine_ops->enable(host, card)) {
        // Once set, this keeps a later reinit from enabling the engine a second time.
        host->cmdq_engine_ready = 1;
        host->sw_queue_on = 1;
        pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
    }
    if ((host->caps_word2 & MMC_CAP2_AVOID_3_3V) && host->ios.signal_level == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto free_card;
    }
    host->card = card;
    return 0;
free_card:
    // host->card is not set yet for a new card, so this is its sole cleanup.
    if (!old) mmc_card_unregister(card);
    return err;
}

// --- card-type operations ------------------------------------------------------------------

static int sd_alive(mmc_host* host) { return mmc_cmd_status(host->card, nullptr); }

static int sd_card_suspend(mmc_host* host);

// The card leaves with a power-off notification: it may still hold
// cached writes.
static void sd_remove(mmc_host* host) {
    mmc_card_info* card = host->card;
    // The extra reference keeps the card record alive past mmc_card_unregister, as sd_card_suspend
    // still works on it through host->card. Unregistering comes first so that the card's driver
    // lets go before the power does.
    get_device(&card->dev);
    mmc_card_unregister(card);
    sd_card_suspend(host);
    put_device(&card->dev);
    host->card = nullptr;
}

static void sd_detect(mmc_host* host) {
    mmc_card_claim(host->card, nullptr);
    int gone = mmc_card_gone_check(host);
    mmc_host_unclaim(host);
    if (gone) {
        // sd_remove takes the host claim itself inside sd_card_suspend. Unbinding and the final
        // power-down come after it, as it still needs a powered slot to flush.
        sd_remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
        mmc_slot_power_down(host);
        mmc_host_unclaim(host);
    }
}

static int sd_flush_cache(mmc_host* host);

// Also serves shutdown, removal and runtime suspend. The suspended flag makes a second call
// harmless and tells sd_rt_resume that the card needs a full initialisation; it is set just when
// the power was really cut.
static int sd_card_suspend(mmc_host* host) {
    mmc_host_claim(host);
    int err = 0;
    mmc_card_info* card = host->card;
    if (!(card->state & MMC_CARD_SUSPENDED)) {
        // The card's volatile cache goes to the medium before its power
        // does: what it held would be lost with the power.  A failed flush
        // leaves the card powered, its cache intact.
        err = sd_flush_cache(host);
        // The notification replaces the plain deselect on cards that offer it. Either is skipped
        // after a failed flush, so err still holds the flush error.
        if (!err && (card->ext_power.features_capable & SD_EXT_POWER_OFF_NOTIFY)) err = sd_poweroff_notify(card);
        else if (!err && !mmc_host_is_spi(host)) err = mmc_cmd_deselect(host);
        if (!err) {
            mmc_slot_power_down(host);
            host->card->state |= MMC_CARD_SUSPENDED;
        }
    }
    mmc_host_unclaim(host);
    return err;
}

// Does no work itself: the card stays marked as suspended until sd_rt_resume powers it up.
static int sd_resume(mmc_host*) { return 0; }

// Powering the card off while idle needs the host's MMC_CAP_AGGRESSIVE_PM; without it the card
// stays on and 0 is returned.
static int sd_rt_suspend(mmc_host* host) {
    if (!(host->caps & MMC_CAP_AGGRESSIVE_PM)) return 0;
    int err = sd_card_suspend(host);
    if (err) pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
    return err;
}

// Powers the slot with the voltage mask saved at attach and initialises the same card again. It
// returns 0 even on failure, so errors show up in the log and in later requests to the card.
static int sd_rt_resume(mmc_host* host) {
    mmc_card_info* card = host->card;
    mmc_host_claim(host);
    if (card->state & MMC_CARD_SUSPENDED) {
        mmc_slot_power_on(host, card->ocr);
        int err = sd_card_init(host, card->ocr, card);
        // Cleared whatever the outcome, since the slot has power again and a later suspend must be
        // able to switch it off.
        card->state &= ~MMC_CARD_SUSPENDED;
        if (err && err != -ENOMEDIUM) pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
    }
    mmc_host_unclaim(host);
    return 0;
}

static int sd_cache_on(mmc_host* host) { return (host->card->perf_ext.features_on & SD_EXT_PERF_CACHE) ? 1 : 0; }

// Returns 0 at once if the cache is not on. Otherwise it writes bit 0 of the byte at offset 261,
// waits out the busy time and reads the byte back.
static int sd_flush_cache(mmc_host* host) {
    mmc_card_info* card = host->card;
    if (!sd_cache_on(host)) return 0;
    // A card known to be gone holds nothing we could still save, nor is
    // its going a fault of the flush (it may go while the flush runs: then
    // the slot has seen the change and the card no longer answers).
    if (mmc_card_removed(card)) return -ENOMEDIUM;
    const sd_ext_reg_fields* e = &card->perf_ext;
    int err = sd_ext_write_wait(card, e, 261, 1);
    if (err) {
        // Separates a card pulled during the flush, reported as -ENOMEDIUM without a log line,
        // from a real write error.
        if (mmc_card_gone_check(host)) return -ENOMEDIUM;
        pr_err("%s: error %d writing Cache Flush bit\n", mmc_hostname(host), err);
        return err;
    }
    u8 back = 0;
    err = sd_cmd_ext_read(card, e->fno, e->page, (u16)(e->offset + 261), 1, &back);
    if (err) {
        if (mmc_card_gone_check(host)) return -ENOMEDIUM;
        pr_err("%s: error %d reading Cache Flush bit\n", mmc_hostname(host), err);
        return err;
    }
    // The card clears the bit when the flush is complete; a bit still set after the wait means
    // that data may not be on the medium.
    return (back & 0x1) ? -ETIMEDOUT : 0;
}

// The power cycle loses bus width, speed and cache setting, so the card goes through the whole
// initialisation again with its record kept.
static int sd_reset_hw(mmc_host* host) {
    mmc_slot_power_recycle(host, host->card->ocr);
    return sd_card_init(host, host->card->ocr, host->card);
}

static const mmc_card_type_ops sd_card_ops = {
    .remove = sd_remove,
    .detect = sd_detect,
    .suspend = sd_card_suspend,
    .resume = sd_resume,
    .rt_suspend = sd_rt_suspend,
    .rt_resume = sd_rt_resume,
    .alive = sd_alive,
    .shutdown = sd_card_suspend,
    .reset_hw = sd_reset_hw,
    .cache_on = sd_cache_on,
    .flush_cache = sd_flush_cache,
};

// Called with the host claimed and returns with it claimed. An error from the first command means
// that no SD card answered, and it returns before anything is bound, so nothing needs undoing.
int sd_card_attach(mmc_host* host) {
    WARN_ON(!host->claimed);
    u32 ocr = 0;
    int err = sd_cmd_app_op_cond(host, 0, &ocr);
    if (err) return err;
    mmc_card_type_bind(host, &sd_card_ops);
    if (host->ocr_supported_sd) host->ocr_supported = host->ocr_supported_sd;
    if (mmc_host_is_spi(host)) {
        // SPI reports its voltage range through a command of its own, which replaces the value
        // read above.
        mmc_cmd_go_idle(host);
        err = mmc_cmd_spi_read_ocr(host, 0, &ocr);
        if (err) goto fail;
    }
    // Clears bits 0 to 14, the low-voltage end of the mask, so that a card claiming such a range
    // is not powered at it.
    ocr &= ~0x7fffu;
    {
        u32 window = mmc_ocr_choose(host, ocr);
        if (!window) {
            err = -EINVAL;
            goto fail;
        }
        err = sd_card_init(host, window, nullptr);
        if (err) goto fail;
    }
    // Registering can start the card's driver, which claims the host itself, so the claim is given
    // up meanwhile and taken back for the caller.
    mmc_host_unclaim(host);
    err = mmc_card_register(host->card);
    mmc_host_claim(host);
    if (err) goto remove_card;
    return 0;
remove_card:
    // Reached when registering failed: host->card is set by then, so it is released and cleared
    // here before falling into the common unbind.
    mmc_card_unregister(host->card);
    host->card = nullptr;
fail:
    mmc_card_type_unbind(host);
    pr_err("%s: error %d whilst initialising SD card\n", mmc_hostname(host), err);
    return err;
}
