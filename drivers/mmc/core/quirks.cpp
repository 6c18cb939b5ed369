// Card fix-up tables: card models recognised by their identification
// registers (or a device-tree child of the host's parent) whose quirk bits
// the card types and the block driver set.
#include <orvex/string.h>

#include "core.h"

// Sets quirk bits on cards that match entries of a fix-up table. An entry matches when each of its
// criteria either equals the card's value or holds its wildcard, with the revision key inside an
// inclusive range. The routine of a matching entry then receives the entry's data, which the
// routines here OR into card->quirks.
bool mmc_card_fixup_matches(const mmc_card_info* card, const mmc_card_fixup_entry* f) {
    const mmc_cid_fields& cid = card->cid;
    if (f->name && strncmp(f->name, cid.product_name, sizeof(cid.product_name))) return false;
    u64 rev = mmc_fixup_rev_key(cid.hwrev, cid.fwrev, cid.year, cid.month);
    if (rev < f->rev_low || rev > f->rev_high) return false;
    if (f->manfid != MMC_FIXUP_ANY_ID && f->manfid != cid.manfid) return false;
    if (f->oemid != MMC_FIXUP_ANY16 && f->oemid != cid.oemid) return false;
    if (f->year != MMC_FIXUP_ANY16 && f->year != cid.year) return false;
    if (f->month != MMC_FIXUP_ANY8 && f->month != cid.month) return false;
    if (f->vendor != MMC_FIXUP_ANY16 && f->vendor != card->cis.vendor) return false;
    if (f->device != MMC_FIXUP_ANY16 && f->device != card->cis.device) return false;
    if (f->ext_csd_rev != -1 && f->ext_csd_rev != (int)card->ext.rev) return false;
    if (f->compatible && !mmc_dt_child_compatible(card->host, f->compatible)) return false;
    return true;
}

// The table ends at the first entry without a routine. The walk goes on after a match, so the bits
// of several matching entries add up.
void mmc_card_fixups_apply(mmc_card_info* card, const mmc_card_fixup_entry* table) {
    for (const mmc_card_fixup_entry* f = table; f->routine; ++f)
        if (mmc_card_fixup_matches(card, f)) f->routine(card, f->data);
}

void mmc_fixup_quirks_add(mmc_card_info* card, u32 data) { card->quirks |= data; }
// The type test lets one table serve several card types.
void mmc_fixup_quirks_mmc(mmc_card_info* card, u32 data) {
    if (card->type == MMC_TYPE_MMC) card->quirks |= data;
}
void mmc_fixup_quirks_sd(mmc_card_info* card, u32 data) {
    if (card->type == MMC_TYPE_SD) card->quirks |= data;
}
