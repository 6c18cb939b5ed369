// The MMC (eMMC) card type: identification, CSD, CID and EXT_CSD decoding,
// the boot, general-purpose and RPMB partitions, bus width and timing
// selection (legacy, high speed, DDR52, HS200, HS400, HS400 with enhanced
// strobe), the optional features (erase groups, power-off notification,
// high-priority interrupt, cache, command queue, power class), the sysfs
// attributes and the suspend, shutdown, reset and removal paths.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/time.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "core.h"

// --- CSD and CID ---------------------------------------------------------------------------

static int emmc_csd_decode(mmc_card_info* card) {
    // Fills card->csd from the raw words that emmc_card_init has read. It has to run before the
    // CID and EXT_CSD decoders, which choose their layout by mmca_version and structure.
    mmc_csd_fields* csd = &card->csd;
    const u32* r = card->csd_words;
    unsigned structure = mmc_unstuff_bits(r, 126, 2);
    if (structure == 0) {
        pr_err("%s: unrecognised CSD structure version %d\n", mmc_hostname(card->host), structure);
        return -EINVAL;
    }
    csd->structure = (u8)structure;
    csd->mmca_version = (u8)mmc_unstuff_bits(r, 122, 4);
    unsigned m = mmc_unstuff_bits(r, 115, 4), e = mmc_unstuff_bits(r, 112, 3);
    // Mantissas are stored times ten, hence the division, and the + 9 rounds up: exponent code 0
    // with mantissa code 2 gives (1 * 12 + 9) / 10 = 2 ns.
    csd->taac_ns = (mmc_taac_exp[e] * mmc_taac_mant[m] + 9) / 10;
    csd->taac_clks = (u16)(mmc_unstuff_bits(r, 104, 8) * 100);
    m = mmc_unstuff_bits(r, 99, 4);
    e = mmc_unstuff_bits(r, 96, 3);
    // The rate exponents are already divided by ten, so nothing is divided here: exponent code 2
    // and mantissa code 6 give 1000000 * 25 = 25 MHz. Exponent codes from 4 on give 0.
    csd->clock_max = mmc_tran_exp[e] * mmc_taac_mant[m];
    csd->cmdclass = (u16)mmc_unstuff_bits(r, 84, 12);
    e = mmc_unstuff_bits(r, 47, 3);
    m = mmc_unstuff_bits(r, 62, 12);
    csd->c_size = m;
    // Counted in read blocks. The largest fields, 4095 and 7, give 4096 << 9 = 2097152, the value
    // that emmc_ext_csd_read_decode treats as a possible high-capacity card.
    csd->capacity = (u64)(1 + m) << (e + 2);
    csd->read_block_bits = mmc_unstuff_bits(r, 80, 4);
    csd->flag_bits = 0;
    if (mmc_unstuff_bits(r, 79, 1)) csd->flag_bits |= MMC_CSD_READ_PARTIAL;
    if (mmc_unstuff_bits(r, 78, 1)) csd->flag_bits |= MMC_CSD_WRITE_MISALIGN;
    if (mmc_unstuff_bits(r, 77, 1)) csd->flag_bits |= MMC_CSD_READ_MISALIGN;
    if (mmc_unstuff_bits(r, 76, 1)) csd->flag_bits |= MMC_CSD_DSR_IMP;
    csd->r2w_factor = mmc_unstuff_bits(r, 26, 3);
    csd->write_block_bits = mmc_unstuff_bits(r, 22, 4);
    if (mmc_unstuff_bits(r, 21, 1)) csd->flag_bits |= MMC_CSD_WRITE_PARTIAL;
    // The erase group is converted to 512-byte sectors: both fields at 31 with 10 block bits give
    // 1024 << 1 = 2048. Below 9 bits the shift would be negative, so the size is set to 0.
    if (csd->write_block_bits >= 9) {
        unsigned a = mmc_unstuff_bits(r, 42, 5), b = mmc_unstuff_bits(r, 37, 5);
        csd->erase_size = ((a + 1) * (b + 1)) << (csd->write_block_bits - 9);
        csd->wp_grp_size = mmc_unstuff_bits(r, 32, 5);
    } else {
        csd->erase_size = 0;
    }
    return 0;
}

static int emmc_cid_decode(mmc_card_info* card) {
    const u32* r = card->cid_words;
    mmc_cid_fields* cid = &card->cid;
    memset(cid, 0, sizeof(*cid));
    // The CID differs from card to card, so it is stirred into the random pool, even if its
    // version is refused below.
    random_mix_device_data(card->cid_words, sizeof(card->cid_words));
    int n;
    // Versions 0 and 1 have a 24-bit manufacturer id and a 7-character name. Versions 2 to 4 split
    // that id into 8 bits plus a 16-bit OEM id and keep 6 characters.
    switch (card->csd.mmca_version) {
    case 0:
    case 1:
        cid->manfid = mmc_unstuff_bits(r, 104, 24);
        n = 7;
        for (int i = 0; i < n; ++i) cid->product_name[i] = (char)mmc_unstuff_bits(r, 96 - 8 * i, 8);
        cid->hwrev = (u8)mmc_unstuff_bits(r, 44, 4);
        cid->fwrev = (u8)mmc_unstuff_bits(r, 40, 4);
        cid->serial = mmc_unstuff_bits(r, 16, 24);
        break;
    case 2:
    case 3:
    case 4:
        cid->manfid = mmc_unstuff_bits(r, 120, 8);
        cid->oemid = (u16)mmc_unstuff_bits(r, 104, 16);
        n = 6;
        for (int i = 0; i < n; ++i) cid->product_name[i] = (char)mmc_unstuff_bits(r, 96 - 8 * i, 8);
        cid->prv = (u8)mmc_unstuff_bits(r, 48, 8);
        cid->serial = mmc_unstuff_bits(r, 16, 32);
        break;
    default:
        pr_err("%s: card has unknown MMCA version %d\n", mmc_hostname(card->host), card->csd.mmca_version);
        return -EINVAL;
    }
    cid->product_name[n] = 0;
    // Trims blanks and zero bytes from the end only, so a space inside the name stays. A name made
    // up of blanks becomes empty.
    for (int i = n - 1; i >= 0 && (cid->product_name[i] == ' ' || !cid->product_name[i]); --i)
        cid->product_name[i] = 0;
    cid->month = (u8)mmc_unstuff_bits(r, 12, 4);
    // Four bits cover 1997 to 2012. emmc_ext_csd_decode moves the year forward for later
    // revisions, so the CID has to be decoded first.
    cid->year = (u16)(mmc_unstuff_bits(r, 8, 4) + 1997);
    return 0;
}

// --- EXT_CSD -------------------------------------------------------------------------------

static u32 le32_at(const u8* e, unsigned at) {
    // Built byte by byte, so neither the alignment of the buffer nor the byte order of the CPU
    // matters.
    return (u32)e[at] | (u32)e[at + 1] << 8 | (u32)e[at + 2] << 16 | (u32)e[at + 3] << 24;
}

static void emmc_part_add(mmc_card_info* card, u64 size, u32 cfg, const char* name, int idx, bool ro, u32 area) {
    // Partitions beyond the end of the array are dropped without a message.
    if (card->nr_parts >= MMC_MAX_PARTS) return;
    mmc_card_part* p = &card->parts[card->nr_parts++];
    p->size = size;
    p->part_config_byte = cfg;
    // With an index, name is a format such as boot%d; with -1 it is copied as plain text.
    if (idx >= 0) snprintf(p->name, sizeof(p->name), name, idx);
    else snprintf(p->name, sizeof(p->name), "%s", name);
    p->force_ro = ro;
    p->area_type = area;
}

// Entries match on CID fields and the EXT_CSD revision, so both must be known before the table is
// applied. In emmc_ext_csd_decode, 0x2000 keeps the high-priority interrupt off and 0x80000 allows
// a correction of the year.
static const mmc_card_fixup_entry emmc_fixups[] = {
    {.manfid = 0x90, .oemid = 0x14a, .ext_csd_rev = 5, .routine = mmc_fixup_quirks_add, .data = 0x2000},
    {.manfid = 0xfe, .oemid = 0x14e, .ext_csd_rev = 6, .routine = mmc_fixup_quirks_add, .data = 0x2000},
    {.manfid = 0x45, .routine = mmc_fixup_quirks_mmc, .data = 0x80000},
    {},
};

static bool emmc_dt_broken_hpi(mmc_host* host) {
    // The device tree can rule out the high-priority interrupt for a board; without a matching
    // child node it is not ruled out here.
    of_node* c = mmc_dt_child_compatible(host, "mmc-card");
    return c && of_property_read_bool(c, "broken-hpi");
}

// Card type bits the host can use (from byte 196 and the host's caps).
static void emmc_card_type_select(mmc_card_info* card, u8 card_type) {
    // A mode enters the mask only if both card and host offer it, and emmc_card_init picks its
    // mode from that mask. The tests run from slow to fast, so a card with bits 0x1 and 0x2 ends
    // with hs at 52 MHz.
    mmc_host* host = card->host;
    u32 caps = host->caps, caps2 = host->caps_word2, mask = 0, hs = 0, hs200 = 0;
    if ((caps & MMC_CAP_MMC_HIGHSPEED) && (card_type & 0x1)) { hs = 26000000; mask |= MMC_TYPE_HS26; }
    if ((caps & MMC_CAP_MMC_HIGHSPEED) && (card_type & 0x2)) { hs = 52000000; mask |= MMC_TYPE_HS52; }
    if ((caps & (MMC_CAP_1_8V_DDR | MMC_CAP_3_3V_DDR)) && (card_type & 0x4)) { hs = 52000000; mask |= MMC_TYPE_DDR52_18; }
    if ((caps & MMC_CAP_1_2V_DDR) && (card_type & 0x8)) { hs = 52000000; mask |= MMC_TYPE_DDR52_12; }
    if ((caps2 & MMC_CAP2_HS200_1_8V_SDR) && (card_type & 0x10)) { hs200 = 200000000; mask |= MMC_TYPE_HS200_18; }
    if ((caps2 & MMC_CAP2_HS200_1_2V_SDR) && (card_type & 0x20)) { hs200 = 200000000; mask |= MMC_TYPE_HS200_12; }
    if ((caps2 & MMC_CAP2_HS400_1_8V) && (card_type & 0x40)) { hs200 = 200000000; mask |= MMC_TYPE_HS400_18; }
    if ((caps2 & MMC_CAP2_HS400_1_2V) && (card_type & 0x80)) { hs200 = 200000000; mask |= MMC_TYPE_HS400_12; }
    // Enhanced strobe is a form of HS400, so an HS400 bit must already be in the mask.
    // strobe_capable has to be filled in before this function is called.
    if ((caps2 & MMC_CAP2_HS400_ES) && card->ext.strobe_capable && (mask & MMC_TYPE_HS400)) mask |= MMC_TYPE_HS400ES;
    card->ext.hs_clock_max = hs;
    card->ext.hs200_clock_max = hs200;
    card->mmc_type_mask = mask;
}

static int emmc_ext_csd_decode(mmc_card_info* card, const u8* e) {
    mmc_host* host = card->host;
    mmc_ext_csd_fields* x = &card->ext;
    // The caller frees e after decoding, while the width check, the power class and the attributes
    // still read bytes from raw later.
    memcpy(x->raw, e, 512);
    if (card->csd.structure == 3 && e[194] > 2) {
        pr_err("%s: unrecognised EXT_CSD structure version %d\n", mmc_hostname(host), e[194]);
        return -EINVAL;
    }
    x->rev = e[192];
    if (emmc_dt_broken_hpi(host)) card->quirks |= 0x2000;
    // Placed after rev is set, because entries can match on it, and before the feature bytes whose
    // use depends on the quirks.
    mmc_card_fixups_apply(card, emmc_fixups);
    x->strobe_capable = e[184];
    // A default in milliseconds, which a card of revision 6 or later can replace below.
    x->cmd6_time_limit = 500;
    if (x->rev >= 2) {
        x->sectors = le32_at(e, 212);
        // 0x400000 sectors of 512 bytes are 2 GiB. Larger cards are addressed by sector; one of
        // exactly 2 GiB is not marked by this test.
        if (x->sectors > 0x400000) card->state |= MMC_CARD_BLOCKADDR;
    }
    emmc_card_type_select(card, e[196]);
    x->enhanced_area_offset = -EINVAL;
    x->enhanced_area_size = (u32)-EINVAL;
    if (x->rev >= 3) {
        x->part_config_value = e[179];
        x->part_switch_time = e[199] * 10;
        u8 sa = e[217];
        if (sa > 0 && sa < 0x17) x->sleep_awake_time_limit = 1u << sa;
        x->hc_erase_time_limit = e[223] * 300;
        // The unit of 512 KiB is turned into sectors, so a value of 1 gives 1024.
        x->hc_erase_unit = (u32)e[224] << 10;
        x->rel_sectors = e[222];
        // The size counts 128 KiB units: 32 gives 32 << 17 = 4 MiB for each boot partition. Their
        // access codes are 1 and 2, and both start out read-only.
        if (e[226] && !(host->caps_word2 & MMC_CAP2_BOOTPART_NOACC)) {
            for (int i = 0; i < 2; ++i)
                emmc_part_add(card, (u64)e[226] << 17, (u32)(i + 1), "boot%d", i, true, MMC_AREA_BOOT);
            card->boot_partitions_ro = 1;
        }
    }
    x->reliable_write_param = e[166];
    x->reset_pin_function = e[162];
    if (x->rev >= 4) {
        x->partition_setup_done = e[155] & 1;
        u8 hc_wp = e[221], hc_erase = e[224];
        bool enhanced = (e[160] & 0x2) && (e[156] & 0x1);
        if (enhanced) {
            if (!x->partition_setup_done)
                pr_warn("%s: defines enhanced area without partition setting complete\n", mmc_hostname(host));
            x->enhanced_area_offset = (s64)le32_at(e, 136);
            if (mmc_card_blockaddr(card)) x->enhanced_area_offset <<= 9;
            x->enhanced_area_size = ((u32)e[140] | (u32)e[141] << 8 | (u32)e[142] << 16) * hc_erase * hc_wp * 512;
        }
        if (e[160] & 0x1) {
            // Each general-purpose partition has three size bytes, starting at 143. A size of 4
            // with erase unit 1 and write-protect unit 8 gives 32 << 19 = 16 MiB. The access codes
            // run from 4 to 7.
            for (int i = 0; i < 4; ++i) {
                u32 mult = (u32)e[143 + 3 * i] | (u32)e[144 + 3 * i] << 8 | (u32)e[145 + 3 * i] << 16;
                if (!mult) continue;
                // Sizes do not count until the partition setup is marked complete, so the
                // remaining entries are not looked at either.
                if (!x->partition_setup_done) {
                    pr_warn("%s: has partition size defined without partition complete\n", mmc_hostname(host));
                    break;
                }
                emmc_part_add(card, (u64)mult * hc_erase * hc_wp << 19, (u32)(4 + i), "gp%d", i, false, MMC_AREA_GP);
            }
        }
        x->secure_trim_mult = e[229];
        x->secure_erase_mult = e[230];
        x->security_features = e[231];
        x->trim_time_limit = e[232] * 300;
    }
    if (x->rev >= 5) {
        // The four-bit year code is used again for newer cards: 2005 becomes 2021, while 2010 to
        // 2012 stay as they are.
        if (card->cid.year < 2010) card->cid.year = (u16)(card->cid.year + 16);
        x->bkops = e[502] & 1;
        if (x->bkops) {
            x->bkops_manual_on = e[163] & 1;
            x->bkops_auto_on = (e[163] >> 1) & 1;
            x->raw[246] = e[246];
        }
        if (!(card->quirks & 0x2000) && (e[503] & 1)) {
            x->hpi = 1;
            // Bit 1 chooses the command that interrupts the card: 12 (stop transmission) when set,
            // 13 (send status) when clear.
            x->hpi_command = (e[503] & 2) ? 12 : 13;
            x->hpi_oot_ms = (u8)(e[198] * 10);
        }
        // RPMB is offered only if card and host can both announce a block count with command 23.
        // Its access code is 3, and the index -1 keeps the name free of a number.
        if (e[168] && mmc_card_has_block_count_cmd(card) && (host->caps & MMC_CAP_CMD23))
            emmc_part_add(card, (u64)e[168] << 17, 3, "rpmb", -1, false, MMC_AREA_RPMB);
    }
    card->erase_fill_byte = e[181] ? 0xff : 0;
    if (x->rev >= 6) {
        x->features_capable |= MMC_DISCARD_FEATURE;
        x->power_off_long_ms = e[247] * 10;
        // The unit is 10 ms. A zero byte keeps the 500 ms default instead of leaving switches
        // without any time.
        if (e[248]) x->cmd6_time_limit = e[248] * 10;
        x->cache_size = le32_at(e, 249);
        x->data_sector_bytes = e[61] == 1 ? 4096 : 512;
        // The code is a power of two in data sectors: 3 with 512-byte sectors gives 4096. Codes
        // above 8 are ignored, and 0 stands for no tag unit.
        x->data_tag_unit = ((e[499] & 1) && e[498] <= 8) ? x->data_sector_bytes << e[498] : 0;
    } else {
        x->data_sector_bytes = 512;
    }
    // This follows the revision 6 block because cmd6_time_limit can change there. A card that
    // names no time takes that limit, and no partition switch gets less than 300 ms.
    if (!x->part_switch_time) x->part_switch_time = x->cmd6_time_limit;
    if (x->part_switch_time < 300) x->part_switch_time = 300;
    if (x->rev >= 7) {
        // Eight raw bytes without a terminator; emmc_fwrev_show prints them as hex, not as a
        // string.
        memcpy(x->fw_version, &e[254], 8);
        x->ffu_capable = (e[493] & 1) && !(e[169] & 1);
    }
    if (x->rev >= 8) {
        x->enhanced_rpmb_supported = (x->reliable_write_param >> 4) & 1;
        x->cmdq_capable = e[308] & 1;
        if (x->cmdq_capable) {
            // The field holds the depth minus one, so 0 to 31 stand for 1 to 32 slots. A queue of
            // one or two slots is treated as no queue.
            x->cmdq_slots = (e[307] & 0x1f) + 1;
            if (x->cmdq_slots < 3) {
                x->cmdq_capable = 0;
                x->cmdq_slots = 0;
            }
        }
    }
    u16 y = card->cid.year;
    // This sees the year after the first correction. Above revision 8, 2015 becomes 2031 and 2023
    // stays, so the years span 2023 to 2038. At revision 8 only cards with quirk 0x80000 and years
    // 2010 to 2012 move.
    if ((x->rev == 8 && (card->quirks & 0x80000) && y >= 2010 && y <= 2012) || (x->rev > 8 && y <= 2022))
        card->cid.year = (u16)(y + 16);
    x->boot_wp_state = e[173];
    x->boot_wp_lockable = 1;
    return 0;
}

static int emmc_ext_csd_read_decode(mmc_card_info* card) {
    mmc_host* host = card->host;
    // Cards up to version 3 have no EXT_CSD, which counts as success with nothing decoded.
    if (card->csd.mmca_version <= 3) return 0;
    u8* e = nullptr;
    int err = mmc_ext_csd_read(card, &e);
    if (err) {
        // With these three errors the card may still be usable from its CSD alone; other errors
        // end the initialisation.
        if (err != -EOPNOTSUPP && err != -EINVAL && err != -EFAULT) return err;
        // The CSD size field is at its maximum, so the true size cannot be known without EXT_CSD
        // and the card is refused.
        if (card->csd.capacity == 2097152) {
            pr_err("%s: unable to read EXT_CSD on a possible high capacity card. Card will be ignored.\n",
                   mmc_hostname(host));
            return err;
        }
        pr_warn("%s: unable to read EXT_CSD, performance might suffer\n", mmc_hostname(host));
        return 0;
    }
    err = emmc_ext_csd_decode(card, e);
    // The decoder has copied the register into ext.raw, so the buffer is no longer needed, whether
    // decoding worked or not.
    kfree(e);
    return err;
}

// --- bus width, driver type, timing ----------------------------------------------------------

static const unsigned emmc_widths[] = {MMC_BUS_WIDTH_8, MMC_BUS_WIDTH_4, MMC_BUS_WIDTH_1};
// The three arrays share one index, widest first: the host's value, the code written to the card,
// and the number of lines for messages.
static const u8 emmc_width_codes[] = {2, 1, 0};
static const unsigned emmc_width_bits[] = {8, 4, 1};

// The bytes that do not change with the bus settings: a read at a new
// width must give them back as read at initialisation.
static const u16 emmc_stable_bytes[] = {160, 181, 192, 194, 196, 217, 221, 223, 224, 229, 230, 231,
                                        232, 212, 213, 214, 215, 200, 201, 202, 203, 236, 237, 238, 239, 253};

static int emmc_width_compare(mmc_card_info* card, unsigned width) {
    if (width == MMC_BUS_WIDTH_1) return 0;
    u8* e = nullptr;
    int err = mmc_ext_csd_read(card, &e);
    if (err) return err;
    // A width the wiring cannot carry can show up as wrong bytes although the read itself reports
    // success, so the contents are compared with the copy from initialisation.
    for (u16 at : emmc_stable_bytes)
        if (e[at] != card->ext.raw[at]) err = -EINVAL;
    kfree(e);
    return err;
}

int emmc_bus_width_choose(mmc_card_info* card) {
    mmc_host* host = card->host;
    // The result is positive for a chosen width, 0 for one bit or when there is nothing to choose,
    // and negative on failure. Callers test for > 0, so these cases must stay apart.
    if (card->csd.mmca_version < 4 || !(host->caps & (MMC_CAP_4_BIT_DATA | MMC_CAP_8_BIT_DATA))) return 0;
    unsigned idx = (host->caps & MMC_CAP_8_BIT_DATA) ? 0 : 1;
    int err = 0;
    // Goes from wide to narrow, starting at 8 lines or, if the host lacks them, at 4. The card is
    // switched before the host, so both use the new width when it is tested; a refusal or a failed
    // test moves on to the next one.
    for (; idx < ARRAY_SIZE(emmc_widths); ++idx) {
        err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, emmc_width_codes[idx],
                             card->ext.cmd6_time_limit);
        if (!err) {
            mmc_bus_width_set(host, (u8)emmc_widths[idx]);
            if (host->caps & MMC_CAP_BUS_WIDTH_TEST) err = mmc_bus_width_test(card, emmc_widths[idx]);
            else err = emmc_width_compare(card, emmc_widths[idx]);
            // The one-bit bus is the fall-back, not a selection (its value is 0).
            if (!err) return (int)emmc_widths[idx];
        }
        pr_warn("%s: switch to bus width %d failed\n", mmc_hostname(host), emmc_width_bits[idx]);
    }
    return err;
}

void emmc_drive_type_choose(mmc_card_info* card) {
    // The | 1 counts type 0 as supported whatever byte 197 says. strength is meant for the card
    // and drv_type for the host. A fixed type that the card does not offer falls back to 0.
    mmc_host* host = card->host;
    int card_types = card->ext.raw[197] | 1, drv_type = 0, strength = 0;
    if (host->fixed_drive_type >= 0) {
        strength = (card_types & (1 << host->fixed_drive_type)) ? host->fixed_drive_type : 0;
        drv_type = strength;
    } else if (host->ops->drive_strength_choose) {
        strength = host->ops->drive_strength_choose(card, card->ext.hs200_clock_max, 0, card_types, &drv_type);
    }
    // Only stored here; the card receives it later in the upper four bits of an HS_TIMING switch.
    card->drive_strength_code = (u32)strength;
    if (drv_type) mmc_bus_drive_type_set(host, (u8)drv_type);
}

// The limit follows the host's present timing, so the timing must be set before this is called. A
// mode limit of 0 falls back to the rate from the CSD.
void emmc_bus_speed_set(mmc_card_info* card) {
    mmc_host* host = card->host;
    u32 hz;
    u8 t = host->ios.timing;
    if (t == MMC_TIMING_MMC_HS200 || t == MMC_TIMING_MMC_HS400) hz = card->ext.hs200_clock_max;
    else if (t == MMC_TIMING_MMC_HS || t == MMC_TIMING_SD_HS) hz = card->ext.hs_clock_max;
    else hz = card->csd.clock_max;
    if (hz == UINT32_MAX || !hz) hz = card->csd.clock_max;
    mmc_bus_clock_set(host, hz);
}

static int emmc_select_hs(mmc_card_info* card) {
    // The host timing is handed to the switch call here, whereas the HS200 and HS400 paths pass 0
    // and set the host's timing themselves.
    int err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 1, card->ext.cmd6_time_limit,
                                 MMC_TIMING_MMC_HS, true, true, 3);
    if (err) pr_warn("%s: switch to high-speed failed, err:%d\n", mmc_hostname(card->host), err);
    return err;
}

static int emmc_select_ddr52(mmc_card_info* card, int width) {
    mmc_host* host = card->host;
    // Codes 6 and 5 mean eight and four lines with data on both clock edges; the plain codes for
    // these widths are 2 and 1.
    u8 code = width == MMC_BUS_WIDTH_8 ? 6 : 5;
    int err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, code, card->ext.cmd6_time_limit,
                                 MMC_TIMING_MMC_DDR52, true, true, 3);
    if (err) {
        pr_err("%s: switch to bus width %d ddr failed\n", mmc_hostname(host), width == MMC_BUS_WIDTH_8 ? 8 : 4);
        return err;
    }
    err = -EINVAL;
    if (card->mmc_type_mask & MMC_TYPE_DDR52_12) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_120);
    if (err && (card->mmc_type_mask & MMC_TYPE_DDR52_18) && (host->caps & MMC_CAP_3_3V_DDR))
        err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_180);
    if (err) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_330);
    return err;
}

int mmc_select_hs200(mmc_card_info* card) {
    mmc_host* host = card->host;
    // Kept so that a failed attempt can put the signal level back at the end.
    u8 old_signal = host->ios.signal_level;
    int err = -EINVAL;
    if (card->mmc_type_mask & MMC_TYPE_HS200_12) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_120);
    // 1.8 V is tried only if 1.2 V is not offered or fails. With neither on offer, the initial
    // -EINVAL is returned.
    if (err && (card->mmc_type_mask & MMC_TYPE_HS200_18)) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_180);
    if (err) return err;
    // The drive type has to be chosen before val is built from drive_strength_code below.
    emmc_drive_type_choose(card);
    err = emmc_bus_width_choose(card);
    // A one-bit bus gives 0 and skips the switch, since HS200 needs four or eight lines. The
    // function then still returns 0, so callers have to look at ios.timing to learn whether HS200
    // is in use.
    if (err > 0) {
        u8 old_timing = host->ios.timing;
        u32 old_clock = host->ios.clock;
        // Drive strength goes in the upper four bits and the timing in the lower: strength 1 gives
        // 0x12. In this byte 1 is high speed, 2 HS200 and 3 HS400.
        u8 val = (u8)(card->drive_strength_code << 4 | 2);
        err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, val, card->ext.cmd6_time_limit, 0,
                                 false, true, 3);
        if (!err) {
            mmc_bus_timing_set(host, MMC_TIMING_MMC_HS200);
            // The status is asked at the high-speed clock, not yet at the HS200 rate;
            // emmc_card_init raises the clock afterwards and then tunes.
            mmc_bus_clock_set(host, card->ext.hs_clock_max);
            err = mmc_cmd_switch_check(card, false);
            // -EBADMSG says that the card refused the switch and kept its old timing, so the host
            // goes back to match it. emmc_card_init can then try plain high speed.
            if (err == -EBADMSG) {
                mmc_bus_clock_set(host, old_clock);
                mmc_bus_timing_set(host, old_timing);
            }
        }
    }
    if (err) {
        // If the old level cannot be restored, the error becomes -EIO, which keeps emmc_card_init
        // from falling back to high speed at the wrong voltage.
        if (mmc_signalling_set(host, old_signal)) err = -EIO;
        pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs200", err);
    }
    return err;
}

int mmc_select_hs400(mmc_card_info* card) {
    mmc_host* host = card->host;
    // Returns success without a change when HS400 is not possible, so the card simply stays at
    // HS200.
    if (!(card->mmc_type_mask & MMC_TYPE_HS400) || host->ios.data_width != MMC_BUS_WIDTH_8) return 0;
    // The way from HS200 leads back through high speed: the card changes timing, the clock drops,
    // the bus becomes eight lines at dual data rate, and only then is HS400 selected. In each step
    // the card is switched first and the host follows.
    int err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 1, card->ext.cmd6_time_limit, 0,
                                 false, true, 3);
    if (err) {
        pr_err("%s: switch to high-speed from hs200 failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    if (host->ops->hs400_step_down) host->ops->hs400_step_down(host);
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS);
    mmc_bus_clock_set(host, card->ext.hs_clock_max);
    // Confirms that the card answers at high speed before the bus width is changed.
    err = mmc_cmd_switch_check(card, true);
    if (err) goto fail;
    if (host->ops->hs400_ddr_prepare) {
        err = host->ops->hs400_ddr_prepare(host);
        if (err) goto fail;
    }
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, 6, card->ext.cmd6_time_limit, 0,
                             false, true, 3);
    if (err) {
        pr_err("%s: switch to bus width for hs400 failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                             (u8)(card->drive_strength_code << 4 | 3), card->ext.cmd6_time_limit, 0, false, true, 3);
    if (err) {
        pr_err("%s: switch to hs400 failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS400);
    // With the host's timing now at HS400, this raises the clock from the high-speed limit to
    // hs200_clock_max.
    emmc_bus_speed_set(card);
    if (host->ops->hs400_tuning_execute) {
        mmc_tuning_hold(host);
        err = host->ops->hs400_tuning_execute(host, card);
        mmc_tuning_unhold(host);
        if (err) goto fail;
    }
    if (host->ops->hs400_finish) host->ops->hs400_finish(host);
    // A status read at the final speed shows that both sides agree; until it passes, the mode does
    // not count as selected.
    err = mmc_cmd_switch_check(card, true);
    if (!err) return 0;
fail:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs400", err);
    return err;
}

int emmc_hs200_into_hs400(mmc_card_info* card) { return mmc_select_hs400(card); }

int mmc_select_hs400es(mmc_card_info* card) {
    mmc_host* host = card->host;
    int err = -EINVAL;
    if (card->mmc_type_mask & MMC_TYPE_HS400_12) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_120);
    if (err && (card->mmc_type_mask & MMC_TYPE_HS400_18)) err = mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_180);
    if (err) goto fail;
    err = emmc_bus_width_choose(card);
    // This mode needs eight lines. A narrower result is 0 or positive and would pass for success
    // further up, so it is turned into -ENOTSUPP.
    if (err != MMC_BUS_WIDTH_8) {
        pr_err("%s: switch to 8bit bus width failed, err:%d\n", mmc_hostname(host), err);
        if (err >= 0) err = -ENOTSUPP;
        goto fail;
    }
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 1, card->ext.cmd6_time_limit, 0,
                             false, true, 3);
    if (err) {
        pr_err("%s: switch to hs for hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS);
    // The host is at high-speed timing here, so this sets hs_clock_max, and the status check below
    // runs at that rate.
    emmc_bus_speed_set(card);
    err = mmc_cmd_switch_check(card, true);
    if (err) goto fail;
    // 0x86 is code 6, eight lines at dual data rate, with bit 7 added to ask for the enhanced
    // strobe.
    err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, 0x86, card->ext.cmd6_time_limit);
    if (err) {
        pr_err("%s: switch to bus width for hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    // Has to come before the next switch, whose value carries drive_strength_code in its upper
    // bits.
    emmc_drive_type_choose(card);
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                             (u8)(card->drive_strength_code << 4 | 3), card->ext.cmd6_time_limit, 0, false, true, 3);
    if (err) {
        pr_err("%s: switch to hs400es failed, err:%d\n", mmc_hostname(host), err);
        goto fail;
    }
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS400);
    // Together with the HS400 timing, this flag lets emmc_card_init recognise the mode and skip
    // HS200 tuning. mmc_bus_reset_state clears it again.
    host->ios.strobe_enhanced = true;
    if (host->ops->hs400_strobe_enhanced) host->ops->hs400_strobe_enhanced(host, &host->ios);
    err = mmc_cmd_switch_check(card, true);
    if (!err) return 0;
fail:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_select_hs400es", err);
    return err;
}

int mmc_hs400_to_hs200(mmc_card_info* card) {
    mmc_host* host = card->host;
    // Takes the steps of mmc_select_hs400 backwards, then enters HS200. The clock drops first
    // because the modes in between cannot run at the HS400 rate. Each step is followed by a status
    // check, and the first failure ends the walk where it stands.
    mmc_bus_clock_set(host, card->ext.hs_clock_max);
    int err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 1, card->ext.cmd6_time_limit, 0,
                                 false, true, 3);
    if (err) goto fail;
    if (host->ops->hs400_step_down) host->ops->hs400_step_down(host);
    // The card's bus width is still set to dual data rate, so high-speed timing on the card
    // amounts to DDR52 until code 2 is written below.
    mmc_bus_timing_set(host, MMC_TIMING_MMC_DDR52);
    err = mmc_cmd_switch_check(card, true);
    if (err) goto fail;
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, 2, card->ext.cmd6_time_limit, 0,
                             false, true, 3);
    if (err) goto fail;
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS);
    err = mmc_cmd_switch_check(card, true);
    if (err) goto fail;
    err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING,
                             (u8)(card->drive_strength_code << 4 | 2), card->ext.cmd6_time_limit, 0, false, true, 3);
    if (err) goto fail;
    mmc_bus_timing_set(host, MMC_TIMING_MMC_HS200);
    err = mmc_cmd_switch_check(card, false);
    if (err) goto fail;
    // The clock goes back up only now, when both sides are at HS200 and the status check has
    // passed.
    emmc_bus_speed_set(card);
    if (host->ops->hs400_tuning_prepare) host->ops->hs400_tuning_prepare(host, &host->ios);
    return 0;
fail:
    pr_err("%s: %s failed, error %d\n", mmc_hostname(host), "mmc_hs400_to_hs200", err);
    return err;
}

// --- power class ---------------------------------------------------------------------------

static void emmc_power_class_select(mmc_card_info* card, unsigned width) {
    mmc_host* host = card->host;
    if (card->csd.mmca_version < 4 || width == MMC_BUS_WIDTH_1) return;
    bool ddr = host->ios.timing == MMC_TIMING_MMC_DDR52;
    unsigned code = width == MMC_BUS_WIDTH_8 ? (ddr ? 6 : 2) : (ddr ? 5 : 1);
    const u8* e = card->ext.raw;
    u32 clock = host->ios.clock;
    u8 pwr = 0;
    unsigned vdd = host->ios.vdd;
    // Each supply range and clock band has its own byte: vdd 7 at 52 MHz without DDR reads byte
    // 200, and vdd 15 to 23 reads byte 202. A clock above 200 MHz matches no band and leaves pwr
    // at 0.
    if (vdd == 7) {
        if (clock <= 26000000) pwr = e[201];
        else if (clock <= 52000000) pwr = ddr ? e[238] : e[200];
        else if (clock <= 200000000) pwr = e[236];
    } else if (vdd >= 15 && vdd <= 23) {
        if (clock <= 26000000) pwr = e[203];
        else if (clock <= 52000000) pwr = ddr ? e[239] : e[202];
        else if (clock <= 200000000) pwr = code == 6 ? e[253] : e[237];
    } else {
        pr_warn("%s: Voltage range not supported for power class\n", mmc_hostname(host));
        return;
    }
    pwr = (code & 0x6) ? (u8)(pwr >> 4) : (u8)(pwr & 0xf);
    // Class 0 asks for nothing, so no switch is sent.
    if (!pwr) return;
    int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_CLASS, pwr, card->ext.cmd6_time_limit);
    // A failed switch is only logged, and initialisation goes on.
    if (err)
        pr_warn("%s: power class selection to bus width %d ddr %d failed\n", mmc_hostname(host),
                1 << (width == MMC_BUS_WIDTH_8 ? 3 : 2), ddr ? 1 : 0);
}

// --- initialisation ------------------------------------------------------------------------

extern const device_kind emmc_card_kind;

// A switch whose refusal (-74) leaves the feature off.
static int emmc_optional_switch(mmc_card_info* card, u8 index, u8 value, unsigned timeout_ms, bool* on) {
    int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, index, value, timeout_ms);
    *on = !err;
    // Only the refusal is swallowed. A time-out or other error is passed up, and the callers end
    // the initialisation with it.
    return err == -EBADMSG ? 0 : err;
}

int emmc_card_init(mmc_host* host, u32 ocr, mmc_card_info* old) {
    // Takes a card from idle to its final bus mode. Without old, a card object is created and its
    // registers are read. With old, as on resume or reset, the object and its decoded registers
    // are kept and the settings are sent to the card again.
    WARN_ON(!host->claimed);
    mmc_card_info* card;
    u32 cid[4], rocr = 0;
    int err;
    bool on;
    // During identification the card answers on an open-drain line; push-pull follows once it has
    // an address.
    if (!mmc_host_is_spi(host)) mmc_bus_mode_set(host, MMC_BUSMODE_OPENDRAIN);
    mmc_cmd_go_idle(host);
    // Bit 30 tells the card that the host can address by sector. The card's reply in rocr is
    // tested for the same bit further down.
    err = mmc_cmd_op_cond(host, ocr | 0x40000000u, &rocr);
    if (err) return err;
    if (mmc_host_is_spi(host)) {
        err = mmc_cmd_spi_crc(host, mmc_use_spi_crc);
        if (err) return err;
    }
    err = mmc_cmd_all_send_cid(host, cid);
    if (err) return err;
    if (old) {
        // A different CID means another card sits in the slot, so the registers kept in old would
        // not describe it.
        if (memcmp(cid, old->cid_words, sizeof(cid))) return -ENOENT;
        card = old;
    } else {
        card = mmc_card_create(host, &emmc_card_kind);
        if (IS_ERR(card)) return (int)PTR_ERR(card);
        card->ocr = ocr;
        card->type = MMC_TYPE_MMC;
        // On MMC the host chooses the address, and mmc_cmd_set_rca below gives it to the card.
        card->rca = 1;
        memcpy(card->cid_words, cid, sizeof(cid));
    }
    if (host->ops->card_init_hook) host->ops->card_init_hook(host, card);
    if (!mmc_host_is_spi(host)) {
        err = mmc_cmd_set_rca(card);
        if (err) goto free_card;
        mmc_bus_mode_set(host, MMC_BUSMODE_PUSHPULL);
    }
    if (!old) {
        // The CSD can be read only while the card is not selected, so this comes before
        // mmc_cmd_select. The CID decoder then needs the version from the CSD.
        err = mmc_cmd_send_csd(card, card->csd_words);
        if (err) goto free_card;
        err = emmc_csd_decode(card);
        if (err) goto free_card;
        err = emmc_cid_decode(card);
        if (err) goto free_card;
    }
    if ((card->csd.flag_bits & MMC_CSD_DSR_IMP) && host->dsr_wanted) mmc_cmd_set_dsr(host);
    if (!mmc_host_is_spi(host)) {
        err = mmc_cmd_select(card);
        if (err) goto free_card;
    }
    if (!old) {
        err = emmc_ext_csd_read_decode(card);
        if (err) goto free_card;
        // Besides the sector count in EXT_CSD, the card's own answer during start-up is enough to
        // mark it as sector-addressed.
        if (rocr & 0x40000000u) card->state |= MMC_CARD_BLOCKADDR;
        // A block-addressed card's CSD capacity is a placeholder; its size is
        // the EXT_CSD sector count (the erase geometry depends on it).
        if (mmc_card_blockaddr(card) && card->ext.sectors && card->csd.read_block_bits >= 9)
            card->csd.capacity = card->ext.sectors >> (card->csd.read_block_bits - 9);
        card->erase_size = card->ext.erase_group_mode ? card->ext.hc_erase_unit : card->csd.erase_size;
        mmc_erase_params_init(card);
    }
    if (card->ext.rev >= 3) {
        // Sent on each initialisation, because the card loses the setting with its power. On
        // success, erases count in the high-capacity unit. On refusal, the CSD size stays and the
        // enhanced area, which is measured in those units, is marked as absent.
        err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_ERASE_GROUP_DEF, 1, card->ext.cmd6_time_limit);
        if (!err) {
            card->ext.erase_group_mode = 1;
            card->erase_size = card->ext.hc_erase_unit;
            mmc_erase_params_init(card);
        } else if (err == -EBADMSG) {
            card->ext.enhanced_area_offset = -EINVAL;
            card->ext.enhanced_area_size = (u32)-EINVAL;
        } else {
            goto free_card;
        }
    }
    // Counted in sectors: an erase unit of 1024 with byte 221 at 8 gives 8192, or 4 MiB. The CSD
    // stores its group count less one, hence the + 1.
    card->wp_grp_size = card->ext.erase_group_mode ? card->ext.hc_erase_unit * card->ext.raw[221]
                                                   : card->csd.erase_size * (card->csd.wp_grp_size + 1);
    // The low three bits name the partition being accessed, and 0 is the user area. A value left
    // at 0x49 would send ordinary reads and writes to a boot partition; it becomes 0x48.
    if (card->ext.part_config_value & 7) {
        u8 v = card->ext.part_config_value & ~7u;
        err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_PART_CONFIG, v, card->ext.part_switch_time);
        if (err && err != -EBADMSG) goto free_card;
        if (!err) card->ext.part_config_value = v;
    }
    if (card->ext.rev >= 6) {
        err = emmc_optional_switch(card, EXT_CSD_POWER_OFF_NOTIFICATION, 1, card->ext.cmd6_time_limit, &on);
        if (err) goto free_card;
        // emmc_card_suspend sends a power-off notice only while this is 1, that is, after the card
        // has accepted the powered-on state here.
        card->ext.power_off_notify = on;
    }
    // Takes the best erase method on offer: discard (3), then trim (1), then a plain erase (0).
    card->erase_argument = mmc_card_has_discard(card) ? 3 : mmc_card_has_trim(card) ? 1 : 0;
    if (card->csd.mmca_version >= 4 && card->ext.rev) {
        err = 0;
        // The fastest mode comes first. A card that refuses HS200 loses those mask bits and gets a
        // try at high speed, and one that refuses high speed stays at its basic timing.
        if (card->mmc_type_mask & MMC_TYPE_HS400ES) {
            err = mmc_select_hs400es(card);
        } else {
            if (card->mmc_type_mask & MMC_TYPE_HS200) {
                err = mmc_select_hs200(card);
                if (err == -EBADMSG) {
                    card->mmc_type_mask &= ~MMC_TYPE_HS200;
                    err = 0;
                }
            }
            // Looks at the timing and not at err, because mmc_select_hs200 also returns 0 when a
            // one-bit bus made it skip the switch.
            if (host->ios.timing != MMC_TIMING_MMC_HS200 && (card->mmc_type_mask & MMC_TYPE_HS)) {
                err = emmc_select_hs(card);
                if (err == -EBADMSG) err = 0;
            }
        }
        if (err) goto free_card;
        emmc_bus_speed_set(card);
    }
    if (host->ios.timing == MMC_TIMING_MMC_HS200) {
        // HS400 is reached only from a tuned HS200, so tuning runs before mmc_select_hs400. The
        // flag is cleared before err is looked at, so it does not stay set after a failure.
        host->flag_bits |= MMC_HOST_TUNING_INITIAL;
        if ((card->mmc_type_mask & MMC_TYPE_HS400) && host->ios.data_width == MMC_BUS_WIDTH_8 &&
            host->ops->hs400_tuning_prepare)
            host->ops->hs400_tuning_prepare(host, &host->ios);
        err = mmc_tuning_run(card);
        if (!err) err = mmc_select_hs400(card);
        host->flag_bits &= ~MMC_HOST_TUNING_INITIAL;
        if (err) goto free_card;
    } else if (host->ios.timing == MMC_TIMING_MMC_HS400 && host->ios.strobe_enhanced) {
        if (host->ops->hs400_tuning_execute) {
            err = host->ops->hs400_tuning_execute(host, card);
            if (err) goto free_card;
        }
    } else {
        // In the slower modes the width has not been chosen yet. DDR52 needs a positive result, as
        // dual data rate works only on four or eight lines.
        err = emmc_bus_width_choose(card);
        if (err < 0) goto free_card;
        if (err > 0 && host->ios.timing == MMC_TIMING_MMC_HS && (card->mmc_type_mask & MMC_TYPE_DDR52)) {
            err = emmc_select_ddr52(card, host->ios.data_width);
            if (err) goto free_card;
        }
        err = 0;
    }
    // Comes after the mode selection because timing, clock and width together decide which class
    // is read.
    if (card->ext.rev) emmc_power_class_select(card, host->ios.data_width);
    if (card->ext.hpi) {
        err = emmc_optional_switch(card, EXT_CSD_HPI_MGMT, 1, card->ext.cmd6_time_limit, &on);
        if (err) goto free_card;
        if (!on) pr_warn("%s: Enabling HPI failed\n", mmc_hostname(host));
        card->ext.hpi_on = on;
    }
    if (card->ext.cache_size) {
        // Turning the cache on can take longer than an ordinary switch, so at least 1600 ms are
        // allowed.
        unsigned t = max(card->ext.cmd6_time_limit, 1600u);
        err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_CACHE_CTRL, 1, t);
        if (err && err != -EBADMSG) goto free_card;
        if (err) pr_warn("%s: Cache is supported, but failed to turn on (%d)\n", mmc_hostname(host), err);
        // emmc_flush_cache and emmc_cache_on test this, so a card that refused its cache is never
        // sent a flush.
        card->ext.cache_control = !err;
        err = 0;
    }
    // A card that was reset has its queue off, whatever the kept object still says.
    card->ext.cmdq_en = 0;
    if (card->ext.cmdq_capable && (host->caps_word2 & MMC_CAP2_CQE)) {
        err = mmc_cmdq_switch_on(card);
        if (err && err != -EBADMSG) goto free_card;
        if (err) {
            pr_warn("%s: Enabling CMDQ failed\n", mmc_hostname(host));
            card->ext.cmdq_capable = 0;
            card->ext.cmdq_slots = 0;
        }
        err = 0;
    }
    card->cmdq_reenable = card->ext.cmdq_en;
    // The engine is enabled once; a later initialisation finds cmdq_engine_ready set and skips it.
    // If the card's own queue is off, the same interface serves as a software queue. A failed
    // enable does not fail the card.
    if (host->cmdq_engine_ops && !host->cmdq_engine_ready && !host->cmdq_engine_ops->enable(host, card)) {
        host->cmdq_engine_ready = 1;
        if (card->ext.cmdq_en) {
            pr_info("%s: Command Queue Engine enabled\n", mmc_hostname(host));
        } else {
            host->sw_queue_on = 1;
            pr_info("%s: Host Software Queue enabled\n", mmc_hostname(host));
        }
    }
    // Checked at the end, when the mode selection has had its chances to lower the voltage.
    if ((host->caps_word2 & MMC_CAP2_AVOID_3_3V) && host->ios.signal_level == MMC_SIGNAL_VOLTAGE_330) {
        pr_err("%s: Host failed to negotiate down from 3.3V\n", mmc_hostname(host));
        err = -EINVAL;
        goto free_card;
    }
    // Set only after complete success. When emmc_card_attach brings up a first card, host->card is
    // null until here, and mmc_tuning_redo does nothing without a card.
    host->card = card;
    return 0;
free_card:
    // An old card still belongs to the caller, so only an object created by this call is dropped.
    if (!old) mmc_card_unregister(card);
    return err;
}

// --- attributes ----------------------------------------------------------------------------

#define EMMC_ATTR(name, fmt, ...)                                                                \
    static ssize_t emmc_##name##_show(device* dev, device_attribute*, char* buf) {               \
        mmc_card_info* card = dev_to_mmc_card(dev);                                              \
        (void)card;                                                                              \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                \
    }                                                                                            \
    static device_attribute emmc_attr_##name = {{#name, 0444}, emmc_##name##_show, nullptr};

// Each line creates a read-only sysfs file that formats values from the card object at the time of
// reading. Sizes kept in sectors are shifted by 9 to show bytes, so an erase size of 1024 reads as
// 524288.
EMMC_ATTR(cid, "%08x%08x%08x%08x\n", card->cid_words[0], card->cid_words[1], card->cid_words[2], card->cid_words[3])
EMMC_ATTR(csd, "%08x%08x%08x%08x\n", card->csd_words[0], card->csd_words[1], card->csd_words[2], card->csd_words[3])
EMMC_ATTR(date, "%02d/%04d\n", card->cid.month, card->cid.year)
EMMC_ATTR(erase_size, "%u\n", card->erase_size << 9)
EMMC_ATTR(preferred_erase_size, "%u\n", card->erase_preferred << 9)
EMMC_ATTR(wp_grp_size, "%u\n", card->wp_grp_size << 9)
EMMC_ATTR(ffu_capable, "%d\n", card->ext.ffu_capable)
EMMC_ATTR(hwrev, "0x%x\n", card->cid.hwrev)
EMMC_ATTR(manfid, "0x%06x\n", card->cid.manfid)
EMMC_ATTR(name, "%s\n", card->cid.product_name)
EMMC_ATTR(oemid, "0x%04x\n", card->cid.oemid)
EMMC_ATTR(prv, "0x%x\n", card->cid.prv)
EMMC_ATTR(rev, "0x%x\n", card->ext.rev)
EMMC_ATTR(pre_eol_info, "0x%02x\n", card->ext.raw[267])
EMMC_ATTR(life_time, "0x%02x 0x%02x\n", card->ext.raw[268], card->ext.raw[269])
EMMC_ATTR(serial, "0x%08x\n", card->cid.serial)
EMMC_ATTR(enhanced_area_offset, "%llu\n", (unsigned long long)card->ext.enhanced_area_offset)
EMMC_ATTR(enhanced_area_size, "%u\n", card->ext.enhanced_area_size)
EMMC_ATTR(raw_rpmb_size_mult, "%#x\n", card->ext.raw[168])
EMMC_ATTR(enhanced_rpmb_supported, "%#x\n", card->ext.enhanced_rpmb_supported)
EMMC_ATTR(rel_sectors, "%#x\n", card->ext.rel_sectors)
EMMC_ATTR(ocr, "0x%08x\n", card->ocr)
EMMC_ATTR(rca, "0x%04x\n", card->rca)
EMMC_ATTR(dsr, "0x%x\n",
          (card->csd.flag_bits & MMC_CSD_DSR_IMP) && card->host->dsr_wanted ? card->host->dsr : 0x404u)
EMMC_ATTR(cmdq_en, "%d\n", card->ext.cmdq_en)

static ssize_t emmc_fwrev_show(device* dev, device_attribute*, char* buf) {
    mmc_card_info* card = dev_to_mmc_card(dev);
    // The eight-byte version is filled in from revision 7 on; older cards show the four-bit number
    // from the CID.
    if (card->ext.rev < 7) return sysfs_emit(buf, "0x%x\n", card->cid.fwrev);
    return sysfs_emit(buf, "0x%*phN\n", 8, card->ext.fw_version);
}
static device_attribute emmc_attr_fwrev = {{"fwrev", 0444}, emmc_fwrev_show, nullptr};

// An attribute defined above appears in sysfs only if it is listed here, and the null pointer ends
// the list.
static sysfs_attribute* emmc_std_attrs[] = {
    &emmc_attr_cid.attr, &emmc_attr_csd.attr, &emmc_attr_date.attr, &emmc_attr_erase_size.attr,
    &emmc_attr_preferred_erase_size.attr, &emmc_attr_wp_grp_size.attr, &emmc_attr_fwrev.attr,
    &emmc_attr_ffu_capable.attr, &emmc_attr_hwrev.attr, &emmc_attr_manfid.attr, &emmc_attr_name.attr,
    &emmc_attr_oemid.attr, &emmc_attr_prv.attr, &emmc_attr_rev.attr, &emmc_attr_pre_eol_info.attr,
    &emmc_attr_life_time.attr, &emmc_attr_serial.attr, &emmc_attr_enhanced_area_offset.attr,
    &emmc_attr_enhanced_area_size.attr, &emmc_attr_raw_rpmb_size_mult.attr,
    &emmc_attr_enhanced_rpmb_supported.attr, &emmc_attr_rel_sectors.attr, &emmc_attr_ocr.attr,
    &emmc_attr_rca.attr, &emmc_attr_dsr.attr, &emmc_attr_cmdq_en.attr, nullptr,
};
static sysfs_attr_group emmc_std_group = {nullptr, nullptr, nullptr, nullptr, emmc_std_attrs, nullptr};
static const sysfs_attr_group* emmc_std_groups[] = {&emmc_std_group, nullptr};
const device_kind emmc_card_kind = {.name = "mmc", .groups = emmc_std_groups};

// --- card-type operations ------------------------------------------------------------------

static int emmc_flush_cache(mmc_host* host) {
    mmc_card_info* card = host->card;
    // A card without an active cache reports success, so callers need not test for one first.
    if (!card->ext.cache_size || !card->ext.cache_control) return 0;
    // Cards with this quirk are sent a flush only if something was written since the last
    // successful one.
    if ((card->quirks & 0x10000) && !card->data_written) return 0;
    if (mmc_card_removed(card)) return -ENOMEDIUM;
    int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_FLUSH_CACHE, 1, 30000);
    // A device gone while the flush ran is no fault of the flush: the slot
    // has seen the change, or the device no longer answers.
    if (err && (mmc_card_removed(card) || mmc_card_gone_check(host))) return -ENOMEDIUM;
    // data_written is cleared only on success, so a failed flush will be tried again on the next
    // call.
    if (err) pr_err("%s: cache flush error %d\n", mmc_hostname(host), err);
    else card->data_written = 0;
    return err;
}

static int emmc_cache_on(mmc_host* host) {
    mmc_card_info* card = host->card;
    return card->ext.cache_size && card->ext.cache_control;
}

static int emmc_sleep(mmc_host* host) {
    mmc_card_info* card = host->card;
    int err = mmc_cmd_deselect(host);
    if (err) return err;
    // The limit counts units of 100 ns and is rounded up to milliseconds: 131072 gives (131072 +
    // 9999) / 10000 = 14.
    unsigned ms = (card->ext.sleep_awake_time_limit + 9999) / 10000;
    mmc_tuning_hold(host);
    mmc_cmd_record cmd{};
    cmd.opcode = 5;
    // The card's address goes in the upper half. Bit 15 asks for sleep; without it the same
    // command wakes the card.
    cmd.arg = card->rca << 16 | 0x8000;
    bool use_r1b = mmc_busy_cmd_prepare(host, &cmd, ms);
    err = mmc_cmd_run_sync(host, &cmd, 0);
    // A host that waits out the busy signal itself is finished here. Others watch the busy line
    // or, without such a test, sleep for the whole time, since a card going to sleep cannot be
    // asked for its status.
    if (!err && !((host->caps & MMC_CAP_WAIT_WHILE_BUSY) && use_r1b)) {
        if (host->ops->card_busy_test) {
            unsigned long deadline = jiffies + msecs_to_jiffies(ms) + 1;
            while (host->ops->card_busy_test(host) && time_before(jiffies, deadline)) usleep_range_state(100, 200, TASK_UNINTERRUPTIBLE);
        } else {
            msleep(ms);
        }
    }
    mmc_tuning_unhold(host);
    return err;
}

// Flushes the cache, prepares the card for losing power and then switches the slot off. If a step
// fails, the slot keeps its power and the card is not marked as suspended.
int emmc_card_suspend(mmc_host* host, int kind) {
    mmc_card_info* card = host->card;
    int err = 0;
    mmc_host_claim(host);
    // A card that is already suspended has no power, so a second suspend must not send it
    // commands.
    if (card->state & MMC_CARD_SUSPENDED) goto out;
    // When the supply is failing there is no time for a flush that may take up to 30 s.
    if (kind != EMMC_UNDERVOLTAGE) {
        err = emmc_flush_cache(host);
        if (err) goto out;
    }
    // A shutdown sends the long notice (3); the other cases send the short one (2), and only if
    // the host's flags allow it. Without a notice, cards from revision 3 on are put to sleep and
    // older ones are just deselected.
    if (card->ext.power_off_notify == 1 &&
        ((host->caps_word2 & MMC_CAP2_FULL_PWR_CYCLE) ||
         ((host->caps_word2 & MMC_CAP2_POWEROFF_NOTIFY) && kind == EMMC_SUSPEND) || kind == EMMC_SHUTDOWN)) {
        bool lng = kind == EMMC_SHUTDOWN;
        unsigned t = lng ? card->ext.power_off_long_ms : card->ext.cmd6_time_limit;
        err = mmc_cmd_switch_ext(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_POWER_OFF_NOTIFICATION, lng ? 3 : 2, t, 0,
                                 false, false, 3);
        if (err) pr_err("%s: Power Off Notification timed out, %u\n", mmc_hostname(host), t);
        // Cleared even after an error; emmc_card_init sets it again once the card is back.
        card->ext.power_off_notify = 0;
    } else if (card->ext.rev < 3) {
        if (!mmc_host_is_spi(host)) err = mmc_cmd_deselect(host);
    } else {
        err = emmc_sleep(host);
    }
    if (!err) {
        mmc_slot_power_down(host);
        card->state |= MMC_CARD_SUSPENDED;
    }
out:
    mmc_host_unclaim(host);
    return err;
}

static int emmc_alive(mmc_host* host) { return mmc_cmd_status(host->card, nullptr); }

static void emmc_remove(mmc_host* host) {
    mmc_card_info* card = host->card;
    // mmc_card_unregister may drop the last reference, yet emmc_card_suspend still works on the
    // card through host->card. The extra reference keeps it alive, and the pointer is cleared
    // last.
    get_device(&card->dev);
    mmc_card_unregister(card);
    emmc_card_suspend(host, EMMC_REMOVAL);
    put_device(&card->dev);
    host->card = nullptr;
}

static void emmc_detect(mmc_host* host) {
    mmc_card_claim(host->card, nullptr);
    int gone = mmc_card_gone_check(host);
    // The claim covers only the check. It is released before the card is removed and taken again
    // to unbind the type and cut the power.
    mmc_host_unclaim(host);
    if (gone) {
        emmc_remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
        mmc_slot_power_down(host);
        mmc_host_unclaim(host);
    }
}

static int emmc_suspend(mmc_host* host) { return emmc_card_suspend(host, EMMC_SUSPEND); }
// Nothing is done here: the card keeps its suspended mark, and emmc_rt_resume brings it back.
static int emmc_resume(mmc_host*) { return 0; }

static int emmc_rt_suspend(mmc_host* host) {
    // Without this capability the card stays powered while idle, which counts as success.
    if (!(host->caps & MMC_CAP_AGGRESSIVE_PM)) return 0;
    int err = emmc_card_suspend(host, EMMC_SUSPEND);
    if (err) pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
    return err;
}

static int emmc_rt_resume(mmc_host* host) {
    mmc_card_info* card = host->card;
    mmc_host_claim(host);
    if (card->state & MMC_CARD_SUSPENDED) {
        mmc_slot_power_on(host, card->ocr);
        int err = emmc_card_init(host, card->ocr, card);
        // The mark goes away even if initialisation failed, because the slot has power again. The
        // caller gets 0 in either case, and a missing card is not logged.
        card->state &= ~MMC_CARD_SUSPENDED;
        if (err && err != -ENOMEDIUM) pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
    }
    mmc_host_unclaim(host);
    return 0;
}

static int emmc_shutdown(mmc_host* host) {
    mmc_card_info* card = host->card;
    if (mmc_card_removed(card)) return 0;
    // A card suspended without a notice still has power_off_notify at 1. It is powered up again so
    // that it can receive the long notice. If it was not suspended, emmc_rt_resume changes
    // nothing.
    if (card->ext.power_off_notify == 1 && !(host->caps_word2 & (MMC_CAP2_FULL_PWR_CYCLE | MMC_CAP2_POWEROFF_NOTIFY)))
        emmc_rt_resume(host);
    return emmc_card_suspend(host, EMMC_SHUTDOWN);
}

static int emmc_reset_hw(mmc_host* host) {
    mmc_card_info* card = host->card;
    // The result is ignored on purpose: a card that needs a reset may not be able to flush, and
    // the reset has to go on.
    emmc_flush_cache(host);
    // The reset line works only if the card has it enabled, which is the value 1 in the low two
    // bits. Otherwise the power is cycled.
    if ((host->caps & MMC_CAP_HW_RESET) && host->ops->card_reset_hw && (card->ext.reset_pin_function & 3) == 1) {
        // After a reset the card is back in its initial state, so the host returns to the start
        // clock and basic bus settings before identification begins again.
        mmc_bus_clock_set(host, host->f_init);
        host->ops->card_reset_hw(host);
        mmc_bus_reset_state(host);
    } else {
        mmc_slot_power_recycle(host, card->ocr);
        mmc_power_seq_reset(host);
    }
    return emmc_card_init(host, card->ocr, card);
}

static void emmc_undervoltage(mmc_host* host) {
    int err = emmc_card_suspend(host, EMMC_UNDERVOLTAGE);
    if (err) pr_err("%s: undervoltage suspend failed: %pe\n", mmc_hostname(host), ERR_PTR(err));
    // Set whether or not the suspend worked, so later requests end with -ENOMEDIUM in
    // mmc_req_begin and do not reach a card without power.
    host->card->state |= MMC_CARD_REMOVED;
}

// emmc_card_attach binds this table to the host, and mmc_card_hard_reset, for one, reaches
// emmc_reset_hw through it.
static const mmc_card_type_ops emmc_card_ops = {
    .remove = emmc_remove,
    .detect = emmc_detect,
    .suspend = emmc_suspend,
    .resume = emmc_resume,
    .rt_suspend = emmc_rt_suspend,
    .rt_resume = emmc_rt_resume,
    .alive = emmc_alive,
    .shutdown = emmc_shutdown,
    .reset_hw = emmc_reset_hw,
    .cache_on = emmc_cache_on,
    .flush_cache = emmc_flush_cache,
    .undervoltage_handle = emmc_undervoltage,
};

int emmc_card_attach(mmc_host* host) {
    // The caller must hold the claim, and it is held again on return, whether the card was
    // attached or not.
    WARN_ON(!host->claimed);
    u32 ocr = 0;
    if (!mmc_host_is_spi(host)) mmc_bus_mode_set(host, MMC_BUSMODE_OPENDRAIN);
    // A zero argument only asks for the supported voltages. If nothing answers, the host is left
    // unbound and no error is logged.
    int err = mmc_cmd_op_cond(host, 0, &ocr);
    if (err) return err;
    mmc_card_type_bind(host, &emmc_card_ops);
    // A separate voltage range for MMC replaces the general one before a window is chosen.
    if (host->ocr_supported_mmc) host->ocr_supported = host->ocr_supported_mmc;
    if (mmc_host_is_spi(host)) {
        err = mmc_cmd_spi_read_ocr(host, 1, &ocr);
        if (err) goto fail;
    }
    {
        u32 window = mmc_ocr_choose(host, ocr);
        // An empty window means that card and host share no voltage.
        if (!window) {
            err = -EINVAL;
            goto fail;
        }
        err = emmc_card_init(host, window, nullptr);
        // emmc_card_init has already dropped its card object and not set host->card, so only the
        // binding has to be undone.
        if (err) goto fail;
    }
    // The claim is dropped during registration, so that a driver bound to the new device can claim
    // the host, and is taken back before the result is looked at.
    mmc_host_unclaim(host);
    err = mmc_card_register(host->card);
    mmc_host_claim(host);
    if (err) {
        mmc_card_unregister(host->card);
        host->card = nullptr;
        goto fail;
    }
    return 0;
fail:
    mmc_card_type_unbind(host);
    pr_err("%s: error %d whilst initialising MMC card\n", mmc_hostname(host), err);
    return err;
}
