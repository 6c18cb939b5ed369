// Card fix-up tables: each field of an entry narrows the match, and the
// block driver's table adds its quirks by card type.
#include <orvex/kernel.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "block.h"

namespace {

// Builds a card record for each case and runs it through the fix-up matcher alone, or through the
// block driver's whole table. card_of refills one static record and returns its address, so a
// pointer from an earlier call sees the later card's data. The tests therefore finish with one
// card before they ask for the next.
mmc_card_info card_rec;

// The memset also clears quirks and the CIS ids, so nothing carries over from the previous case.
// The date, the revisions and ext.rev are the same for each card, and the expectations of the
// first test are written against them.
mmc_card_info* card_of(u32 type, const char* name, u32 manfid, u16 oemid) {
    memset(&card_rec, 0, sizeof(card_rec));
    card_rec.type = type;
    // The copy stops at the size of the field. A shorter name is zero-padded by the memset, while
    // one that fills the field gets no terminator.
    memcpy(card_rec.cid.product_name, name, min(strlen(name), sizeof(card_rec.cid.product_name)));
    card_rec.cid.manfid = manfid;
    card_rec.cid.oemid = oemid;
    card_rec.cid.year = 2015;
    card_rec.cid.month = 6;
    card_rec.cid.hwrev = 1;
    card_rec.cid.fwrev = 2;
    card_rec.ext.rev = 7;
    return &card_rec;
}

}  // namespace

KTEST(mmc_fixup, each_field_narrows_the_match) {
    // Uses the hwrev, fwrev, year and month that card_of stores. With key as both rev_low and
    // rev_high the entry must still match, so both ends of the range are inclusive; key + 1 as the
    // low end must not.
    const u64 key = mmc_fixup_rev_key(1, 2, 2015, 6);
    struct {
        mmc_card_fixup_entry f;
        bool match;
    } cases[] = {
        {{.routine = mmc_fixup_quirks_add}, true},  // every field "any"
        {{.name = "ABCDEF", .routine = mmc_fixup_quirks_add}, true},
        {{.name = "ABCDE", .routine = mmc_fixup_quirks_add}, false},  // a prefix is not the name
        {{.rev_low = key, .rev_high = key, .routine = mmc_fixup_quirks_add}, true},
        {{.rev_low = key + 1, .routine = mmc_fixup_quirks_add}, false},
        {{.rev_high = mmc_fixup_rev_key(1, 1, 2030, 12), .routine = mmc_fixup_quirks_add}, false},  // fwrev ranks above the date
        {{.manfid = 0x15, .routine = mmc_fixup_quirks_add}, true},
        {{.manfid = 0x16, .routine = mmc_fixup_quirks_add}, false},
        {{.oemid = 0x100, .routine = mmc_fixup_quirks_add}, true},
        {{.oemid = 0x101, .routine = mmc_fixup_quirks_add}, false},
        {{.year = 2015, .month = 6, .routine = mmc_fixup_quirks_add}, true},
        {{.year = 2016, .routine = mmc_fixup_quirks_add}, false},
        {{.month = 7, .routine = mmc_fixup_quirks_add}, false},
        {{.vendor = 0x104c, .device = 0x9066, .routine = mmc_fixup_quirks_add}, false},
        {{.ext_csd_rev = 7, .routine = mmc_fixup_quirks_add}, true},
        {{.ext_csd_rev = 8, .routine = mmc_fixup_quirks_add}, false},
    };
    for (auto& c : cases) {
        mmc_card_info* card = card_of(MMC_TYPE_MMC, "ABCDEF", 0x15, 0x100);
        KT_CHECK(mmc_card_fixup_matches(card, &c.f) == c.match);
    }
    // SDIO identity comes from the CIS.
    mmc_card_info* card = card_of(MMC_TYPE_SDIO, "", 0, 0);
    card->cis.vendor = 0x104c;
    card->cis.device = 0x9066;
    // The same ids fail in the table above, where the card is an MMC card with an empty CIS.
    mmc_card_fixup_entry sdio = {.vendor = 0x104c, .device = 0x9066, .routine = mmc_fixup_quirks_add};
    KT_CHECK(mmc_card_fixup_matches(card, &sdio));
}

// Every matching entry runs in table order; the routine decides by card type.
KTEST(mmc_fixup, block_table_by_card_type) {
    struct {
        u32 type;
        const char* name;
        u32 manfid;
        u16 oemid;
        u32 quirks;
    } cases[] = {
        {MMC_TYPE_MMC, "SEM02G", 0x2, 0x100, 0x40},
        {MMC_TYPE_SD, "SEM32G", 0x2, 0x100, 0x40},    // any card
        {MMC_TYPE_SD, "SEM32G", 0x2, 0x101, 0},       // oemid differs
        {MMC_TYPE_MMC, "SDMB-32", 0x2, 0x1234, 0x80},
        {MMC_TYPE_SD, "SDMB-32", 0x2, 0x1234, 0},     // MMC only
        {MMC_TYPE_SD, "AF SD", 0x9, 0x0, 0x80},
        {MMC_TYPE_MMC, "AF SD", 0x9, 0x0, 0},         // SD only
        {MMC_TYPE_MMC, "WHATEV", 0x13, 0x200, 0x200}, // any name
        {MMC_TYPE_MMC, "Q2J54A", 0x13, 0x14e, 0x11000},
        {MMC_TYPE_MMC, "IB2932", 0x70, 0x100, 0x100000},
        {MMC_TYPE_MMC, "VZL00M", 0x15, 0x1, 0x400},
        {MMC_TYPE_MMC, "VZL00N", 0x15, 0x1, 0},
    };
    for (auto& c : cases) {
        mmc_card_info* card = card_of(c.type, c.name, c.manfid, c.oemid);
        mmc_card_fixups_apply(card, mmcblk_fixups);
        // Compares the whole mask, so a bit added by an unexpected entry fails the case as much as
        // a missing one.
        KT_CHECK(card->quirks == c.quirks);
    }
}
