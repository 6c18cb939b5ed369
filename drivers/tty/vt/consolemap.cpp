// Console maps: the four 8-bit translation tables, the shared
// Unicode-to-glyph maps with their reverse tables, and the small Unicode
// property tables of the writer (width, recomposition, fallback).
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

// Code page 437: the glyph each byte shows.
const u16 cp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640,
    0x266a, 0x266b, 0x263c, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x2302,
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// The default font: for each of its 256 glyphs the number of code points
// it shows, then those code points glyph by glyph.  The glyphs are code
// page 437's; some also stand for characters that look the same (Greek and
// Cyrillic capitals, dashes, spaces and quotation marks).
const u8 vt_dfont_unicount[256] = {
    1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    4, 1, 4, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 3, 3, 2, 1, 3, 1, 1, 3, 3, 1, 3, 1, 3, 1, 3, 3, 1, 1, 1, 3, 1, 1, 1, 3, 2, 2, 1, 1, 1, 1, 1,
    2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1,
};
// The entries lie in glyph order without separators, so this table is read only in step with
// vt_dfont_unicount, whose 256 counts add up to the 303 entries here. Glyph 4, for instance, has
// count 2 and owns 0x2666 and 0x25c6. Changing a count without changing the entries shifts each
// later glyph.
const u16 vt_dfont_unitable[303] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x25c6, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
    0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x00a4, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7,
    0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x2002,
    0x2003, 0x2007, 0x0021, 0x0022, 0x201c, 0x201d, 0x2033, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x2019, 0x2032, 0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x00ad, 0x2010, 0x2011, 0x2012,
    0x2013, 0x2212, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040, 0x0041, 0x0391, 0x0410,
    0x0042, 0x0392, 0x0412, 0x0043, 0x0421, 0x0044, 0x0045, 0x0395, 0x0415, 0x0046, 0x0047, 0x0048,
    0x0397, 0x041d, 0x0049, 0x0399, 0x0406, 0x004a, 0x004b, 0x039a, 0x041a, 0x004c, 0x004d, 0x039c,
    0x041c, 0x004e, 0x004f, 0x039f, 0x041e, 0x0050, 0x03a1, 0x0420, 0x0051, 0x0052, 0x0053, 0x0054,
    0x03a4, 0x0422, 0x0055, 0x0056, 0x0057, 0x0058, 0x03a7, 0x0425, 0x0059, 0x03a5, 0x005a, 0x0396,
    0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x2018, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065,
    0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f, 0x0070, 0x0071,
    0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d,
    0x007e, 0x2302, 0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb,
    0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
    0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed,
    0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1,
    0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563,
    0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c,
    0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c,
    0x2590, 0x2580, 0x03b1, 0x00df, 0x03b2, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6,
    0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x2205, 0x00f8, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265,
    0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0,
    0x25fe, 0xfffd, 0x00a0,
};

// DEC special graphics for 0x5f-0x7e.
const u16 dec_graphics[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

// Byte to code point, one table per map number: 0 is the identity, 1 has line graphics at
// 0x5f-0x7e, 2 is code page 437, and 3 is the one user space can replace. An entry from 0xf000 to
// 0xf1ff is not looked up in a Unicode map; its low nine bits are the glyph number itself.
u16 vt_translations[4][256];
bool translations_ready;

// Entry points that read or replace the tables call this first. The flag makes later calls do
// nothing, which keeps a table 3 loaded by the user from being reset to its default.
void translations_init() {
    if (translations_ready) return;
    for (unsigned i = 0; i < 256; i++) {
        vt_translations[0][i] = (u16)i;
        // Byte 0x71, for example, picks dec_graphics[0x12], which is 0x2500, the horizontal line.
        vt_translations[1][i] = i >= 0x5f && i <= 0x7e ? dec_graphics[i - 0x5f] : (u16)i;
        vt_translations[2][i] = cp437[i];
        // By default the user table names glyphs directly: byte 0x41 becomes 0xf041, which shows
        // glyph 0x41 whatever Unicode map the console has.
        vt_translations[3][i] = (u16)(0xf000 | i);
    }
    translations_ready = true;
}

// The table number each console last chose through vt_set_translate; vt_inverse_translate uses it
// to pick the matching reverse table.
u8 vt_inv_map[VT_CONSOLES];

}  // namespace

// A Unicode-to-glyph map that several consoles can share. It covers code points below 0x10000 in
// three steps of 32 rows, 32 blocks and 64 glyphs, and allocates only the rows and blocks in use.
// Code point 0x2500 is row 4, block 20, slot 0.
struct uni_dict {
    u16** rows[32];
    // Counts the consoles that point at this map. vt_default_dict is not counted, so it has to be
    // cleared whenever the map it names is freed or changed.
    u32 refcount;
    // Running sum over the inserted pairs, used to rule out different maps cheaply before
    // dict_equal compares them in full.
    u32 sum;
    // Glyph to byte, 512 entries for each translation table. A null pointer means the table was
    // not built, and readers then fall back to the glyph number.
    u8* inverse[4];
    u16* inverse_uni;
};

namespace {

// The map built from the built-in font table, kept so that further consoles can share it. Null
// until it is built, and again once that map is freed, cleared or edited.
uni_dict* vt_default_dict;

// Stores one pair, creating the row and block on first use. A code point that is already present
// gets the new glyph. Code points from 0x10000 up are ignored and still count as success. After
// -ENOMEM the map stays valid, just without this pair.
int vt_unipair_insert(uni_dict* d, u32 c, u16 glyph) {
    if (c >= 0x10000) return 0;
    u16**& row = d->rows[c >> 11];
    if (!row) {
        row = (u16**)kzalloc(32 * sizeof(u16*), GFP_KERNEL);
        if (!row) return -ENOMEM;
    }
    u16*& block = row[(c >> 6) & 31];
    if (!block) {
        block = (u16*)kmalloc(64 * 2, GFP_KERNEL);
        if (!block) return -ENOMEM;
        // 0xffff marks an empty slot. Zeroed memory would not do, because 0 is a valid glyph
        // number.
        for (int i = 0; i < 64; i++) block[i] = 0xffff;
    }
    block[c & 63] = glyph;
    d->sum += ((u32)glyph << 20) + c;
    return 0;
}

// Returns the glyph, or -4 when the map has none for the code point. The test against 512 covers
// both the 0xffff of empty slots and stored glyph numbers beyond the largest font.
int dict_lookup(const uni_dict* d, u32 c) {
    if (c >= 0x10000) return -4;
    u16** row = d->rows[c >> 11];
    if (!row) return -4;
    u16* block = row[(c >> 6) & 31];
    if (!block) return -4;
    u16 g = block[c & 63];
    return g >= 512 ? -4 : g;
}

// Frees everything the map owns but not the map itself, and leaves it as a usable empty map with
// its refcount unchanged. vt_unimap_clear relies on that; callers that are done with the map
// follow up with kfree.
void dict_free(uni_dict* d) {
    for (auto& row : d->rows) {
        if (!row) continue;
        for (int i = 0; i < 32; i++) kfree(row[i]);
        kfree(row);
        row = nullptr;
    }
    for (auto& inv : d->inverse) {
        kfree(inv);
        inv = nullptr;
    }
    kfree(d->inverse_uni);
    d->inverse_uni = nullptr;
    d->sum = 0;
}

// Rebuilds the glyph-to-byte table for one translation table by running its 256 bytes forward
// through the map. It has to run again after a change to either the map or that translation table.
// If the allocation fails the pointer stays null and nothing else changes.
void vt_inverse_build(vc_record* vc, uni_dict* d, unsigned table) {
    if (!d->inverse[table]) d->inverse[table] = (u8*)kmalloc(512, GFP_KERNEL);
    u8* inv = d->inverse[table];
    if (!inv) return;
    memset(inv, 0, 512);
    for (unsigned i = 0; i < 256; i++) {
        u16 t = vt_translations[table][i];
        int g = (t & 0xfe00) == 0xf000 ? (t & 0x1ff) : dict_lookup(d, t);
        // An entry below 32 counts as free, so the first byte from 32 up that shows a glyph keeps
        // it and later ones don't replace it. A control code stays only if no such byte shows the
        // same glyph.
        if (g >= 0 && g < 512 && inv[g] < 32) inv[g] = (u8)i;
    }
    (void)vc;
}

// Builds the glyph-to-code-point table. When several code points share a glyph, the lowest one
// from 32 up wins: in the built-in map glyph 0x41 stands for 0x41, 0x391 and 0x410, and 0x41 is
// kept.
void vt_inverse_unicode_build(uni_dict* d) {
    if (!d->inverse_uni) d->inverse_uni = (u16*)kmalloc(512 * 2, GFP_KERNEL);
    u16* inv = d->inverse_uni;
    if (!inv) return;
    memset(inv, 0, 1024);
    for (u32 c = 0; c < 0x10000; c++) {
        if (!d->rows[c >> 11]) {
            // Moves to the last code point of the missing row, so the loop's increment lands on
            // the next row. The block case below does the same in steps of 64.
            c |= 0x7ff;
            continue;
        }
        if (!d->rows[c >> 11][(c >> 6) & 31]) {
            c |= 63;
            continue;
        }
        int g = dict_lookup(d, c);
        if (g >= 0 && inv[g] < 32) inv[g] = (u16)c;
    }
}


// A fresh empty map for the console; the previous one loses this
// console's reference (it is shared, so it stays).
uni_dict* vt_unimap_new(vc_record* vc) {
    uni_dict* d = (uni_dict*)kzalloc(sizeof(uni_dict), GFP_KERNEL);
    // Nothing has been touched yet, so on failure the console keeps its old map and reference.
    if (!d) return nullptr;
    d->refcount = 1;
    uni_dict* old = *vc->unimap_reference;
    if (old) old->refcount--;
    *vc->unimap_reference = d;
    return d;
}

// Compares the stored pairs only; the reverse tables follow from them. A block that exists but is
// empty differs from a missing one, which at worst leaves two equivalent maps unshared.
bool dict_equal(const uni_dict* a, const uni_dict* b) {
    for (unsigned r = 0; r < 32; r++) {
        if (!a->rows[r] != !b->rows[r]) return false;
        if (!a->rows[r]) continue;
        for (unsigned k = 0; k < 32; k++) {
            const u16* x = a->rows[r][k];
            const u16* y = b->rows[r][k];
            if (!x != !y) return false;
            if (x && memcmp(x, y, 64 * sizeof(u16))) return false;
        }
    }
    return true;
}

// Shares another console's identical map instead of this one.
bool vt_unimap_unify(vc_record* vc, uni_dict* d) {
    // The map passed in must belong to this console alone, because a match frees it. After a true
    // result the caller may no longer use its pointer.
    for (unsigned i = 0; i < VT_CONSOLES; i++) {
        vc_record* other = vt_console_get(i);
        if (!other || !other->unimap_reference) continue;
        uni_dict* o = *other->unimap_reference;
        // The cheap sum test comes before the full comparison, which alone decides whether the
        // maps are equal.
        if (!o || o == d || o->sum != d->sum || !dict_equal(o, d)) continue;
        o->refcount++;
        *vc->unimap_reference = o;
        dict_free(d);
        kfree(d);
        return true;
    }
    return false;
}

// Needed after the pairs of a map change, since each of the five reverse tables depends on them.
void dict_build_inverses(vc_record* vc, uni_dict* d) {
    for (unsigned t = 0; t < 4; t++) vt_inverse_build(vc, d, t);
    vt_inverse_unicode_build(d);
}

// Walks the stored pairs in code-point order.
template <typename F>
void dict_for_each(const uni_dict* d, F fn) {
    for (unsigned r = 0; r < 32; r++) {
        if (!d->rows[r]) continue;
        for (unsigned k = 0; k < 32; k++) {
            const u16* block = d->rows[r][k];
            if (!block) continue;
            // Slots with a glyph of 512 or more, the empty ones included, are skipped, so a copy
            // made through this walk carries only usable pairs.
            for (unsigned j = 0; j < 64; j++)
                if (block[j] < 512) fn((u32)(r << 11 | k << 6 | j), block[j]);
        }
    }
}

// The user map's reverse tables of every distinct map in use.
void vt_user_maps_update() {
    // Remembers just the previous console's map. That avoids most repeated work when neighbours
    // share one; a map met again later is simply rebuilt with the same result.
    uni_dict* last = nullptr;
    for (unsigned i = 0; i < VT_CONSOLES; i++) {
        vc_record* vc = vt_console_get(i);
        if (!vc || !vc->unimap_reference) continue;
        uni_dict* d = *vc->unimap_reference;
        if (d && d != last) {
            last = d;
            // Only table 3 can be replaced by the user, so the reverse tables of the three fixed
            // ones stay valid.
            vt_inverse_build(vc, d, 3);
            vt_inverse_unicode_build(d);
        }
    }
}

}  // namespace

namespace {

// An inclusive range of code points and the number of cells each takes: 0 for combining and
// invisible characters, 2 for wide ones.
struct width_range {
    u32 first, last;
    u8 width;
};
// Must stay sorted and free of overlaps for the binary search in ucs_width. Only widths other than
// 1 need an entry.
const width_range width_table[] = {
    {0x00ad, 0x00ad, 0}, {0x0300, 0x036f, 0}, {0x0483, 0x0489, 0}, {0x0591, 0x05bd, 0},
    {0x1100, 0x115f, 2}, {0x200b, 0x200f, 0}, {0x202a, 0x202e, 0}, {0x2060, 0x2064, 0},
    {0x231a, 0x231b, 2}, {0x2e80, 0x303e, 2}, {0x3041, 0x33ff, 2}, {0x3400, 0x4dbf, 2},
    {0x4e00, 0x9fff, 2}, {0xa000, 0xa4cf, 2}, {0xac00, 0xd7a3, 2}, {0xf900, 0xfaff, 2},
    {0xfe00, 0xfe0f, 0}, {0xfe30, 0xfe4f, 2}, {0xff01, 0xff60, 2}, {0xffe0, 0xffe6, 2},
    {0xfff9, 0xfffb, 0}, {0x1f300, 0x1f64f, 2}, {0x1f900, 0x1f9ff, 2}, {0x20000, 0x2fffd, 2},
    {0x30000, 0x3fffd, 2}, {0xe0001, 0xe007f, 0}, {0xe0100, 0xe01ef, 0},
};

struct compose_entry {
    u16 base, mark, result;
};
// Must stay sorted by base and then by mark, the order ucs_compose_pair searches in.
const compose_entry compose_table[] = {
    {0x41, 0x300, 0xc0}, {0x41, 0x301, 0xc1}, {0x41, 0x302, 0xc2}, {0x41, 0x303, 0xc3}, {0x41, 0x308, 0xc4},
    {0x43, 0x327, 0xc7}, {0x45, 0x300, 0xc8}, {0x45, 0x301, 0xc9}, {0x45, 0x302, 0xca}, {0x45, 0x308, 0xcb},
    {0x49, 0x300, 0xcc}, {0x49, 0x301, 0xcd}, {0x49, 0x302, 0xce}, {0x49, 0x308, 0xcf}, {0x4e, 0x303, 0xd1},
    {0x4f, 0x300, 0xd2}, {0x4f, 0x301, 0xd3}, {0x4f, 0x302, 0xd4}, {0x4f, 0x303, 0xd5}, {0x4f, 0x308, 0xd6},
    {0x55, 0x300, 0xd9}, {0x55, 0x301, 0xda}, {0x55, 0x302, 0xdb}, {0x55, 0x308, 0xdc}, {0x59, 0x301, 0xdd},
    {0x61, 0x300, 0xe0}, {0x61, 0x301, 0xe1}, {0x61, 0x302, 0xe2}, {0x61, 0x303, 0xe3}, {0x61, 0x308, 0xe4},
    {0x63, 0x327, 0xe7}, {0x65, 0x300, 0xe8}, {0x65, 0x301, 0xe9}, {0x65, 0x302, 0xea}, {0x65, 0x308, 0xeb},
    {0x69, 0x300, 0xec}, {0x69, 0x301, 0xed}, {0x69, 0x302, 0xee}, {0x69, 0x308, 0xef}, {0x6e, 0x303, 0xf1},
    {0x6f, 0x300, 0xf2}, {0x6f, 0x301, 0xf3}, {0x6f, 0x302, 0xf4}, {0x6f, 0x303, 0xf5}, {0x6f, 0x308, 0xf6},
    {0x75, 0x300, 0xf9}, {0x75, 0x301, 0xfa}, {0x75, 0x302, 0xfb}, {0x75, 0x308, 0xfc}, {0x79, 0x301, 0xfd},
    {0x79, 0x308, 0xff},
};

struct fallback_entry {
    u16 first, last;
    u8 plain;
};
const fallback_entry fallback_table[] = {
    {0x00c0, 0x00c5, 'A'}, {0x00c7, 0x00c7, 'C'}, {0x00c8, 0x00cb, 'E'}, {0x00cc, 0x00cf, 'I'},
    {0x00d1, 0x00d1, 'N'}, {0x00d2, 0x00d6, 'O'}, {0x00d9, 0x00dc, 'U'}, {0x00dd, 0x00dd, 'Y'},
    {0x00e0, 0x00e5, 'a'}, {0x00e7, 0x00e7, 'c'}, {0x00e8, 0x00eb, 'e'}, {0x00ec, 0x00ef, 'i'},
    {0x00f1, 0x00f1, 'n'}, {0x00f2, 0x00f6, 'o'}, {0x00f9, 0x00fc, 'u'}, {0x00fd, 0x00fd, 'y'},
    {0x00ff, 0x00ff, 'y'}, {0x2010, 0x2015, '-'}, {0x2018, 0x201b, '\''}, {0x201c, 0x201f, '"'},
    {0x2022, 0x2022, '*'}, {0x2026, 0x2026, '.'}, {0x2039, 0x2039, '<'}, {0x203a, 0x203a, '>'},
};

}  // namespace

extern "C" {

// Records the console's choice for the reverse direction and returns the live table, not a copy,
// so a caller that keeps the pointer to table 3 sees later user changes. Map numbers above 3
// select table 0.
const u16* vt_set_translate(unsigned map, vc_record* vc) {
    translations_init();
    if (map > 3) map = 0;
    if (vc->num < VT_CONSOLES) vt_inv_map[vc->num] = (u8)map;
    return vt_translations[map];
}

// Returns a glyph number or a negative reason: -1 for control codes, -3 when the console has no
// map, -4 when the map lacks the character. Direct glyph codes are handled before the map is
// needed, so 0xf141 gives glyph 0x141 even without one.
int vt_uni_to_glyph(vc_record* vc, u32 c) {
    if (c < 0x20) return -1;
    if (c >= 0xf000 && c <= 0xf1ff) return (int)(c & 0x1ff);
    uni_dict* d = vc->unimap_reference ? *vc->unimap_reference : nullptr;
    if (!d) return -3;
    return dict_lookup(d, c);
}

// Turns a glyph on screen back into a code point or a byte of the console's current table. Without
// a map or a built reverse table the glyph number itself is the answer; glyphs above 511 give 0.
u32 vt_inverse_translate(vc_record* vc, u16 glyph, bool unicode) {
    if (glyph > 511) return 0;
    uni_dict* d = vc->unimap_reference ? *vc->unimap_reference : nullptr;
    if (!d) return glyph;
    if (unicode) return d->inverse_uni ? d->inverse_uni[glyph] : glyph;
    u8* inv = d->inverse[vt_inv_map[vc->num]];
    return inv ? inv[glyph] : glyph;
}

// Drops this console's reference and frees the map with the last one. The console is left without
// a map, so callers install another if it needs one.
void vt_unimap_free(vc_record* vc) {
    if (!vc->unimap_reference) return;
    uni_dict* d = *vc->unimap_reference;
    *vc->unimap_reference = nullptr;
    if (!d || --d->refcount) return;
    dict_free(d);
    // The default pointer holds no reference of its own and would otherwise dangle.
    if (d == vt_default_dict) vt_default_dict = nullptr;
    kfree(d);
}

int vt_unimap_set_default(vc_record* vc) {
    translations_init();
    if (vt_default_dict) {
        // The new reference is taken before the old one is dropped. If this console is the only
        // holder of the default map, the count goes 1, 2, 1; in the other order it would reach 0
        // and free the map about to be installed.
        vt_default_dict->refcount++;
        vt_unimap_free(vc);
        *vc->unimap_reference = vt_default_dict;
        return 0;
    }
    vt_unimap_free(vc);
    uni_dict* d = (uni_dict*)kzalloc(sizeof(uni_dict), GFP_KERNEL);
    if (!d) return -ENOMEM;
    d->refcount = 1;
    int err = 0;
    const u16* cp = vt_dfont_unitable;
    for (unsigned g = 0; g < 256; g++) {
        // The cursor runs on across glyphs, so each takes up where the last one stopped: glyph
        // 0x20 takes four entries, glyph 0x21 the next one. Code point 0 is skipped and gets no
        // pair.
        for (unsigned k = 0; k < vt_dfont_unicount[g]; k++, cp++)
            if (*cp && vt_unipair_insert(d, *cp, (u16)g)) err = -ENOMEM;
    }
    for (unsigned t = 0; t < 4; t++) vt_inverse_build(vc, d, t);
    vt_inverse_unicode_build(d);
    *vc->unimap_reference = d;
    vt_default_dict = d;
    return err;
}

u32 vt_8bit_to_uni(unsigned b) {
    translations_init();
    u16 u = vt_translations[3][b & 0xff];
    // An entry still at its default direct glyph code is reported as the plain byte: 0x41 with
    // entry 0xf041 gives 0x41. Any other entry is returned as stored.
    return u == (0xf000 | (b & 0xff)) ? (b & 0xff) : u;
}

// The reverse of vt_8bit_to_uni, by a scan of the user table. The lowest matching byte wins, and
// -1 means no byte produces the character.
int vt_uni_to_8bit(u32 c) {
    translations_init();
    for (unsigned i = 0; i < 256; i++) {
        u16 t = vt_translations[3][i];
        if (t == c || (t == (0xf000 | i) && c == i)) return (int)i;
    }
    return -1;
}

int vt_trans_set_8bit(user_ptr<void> user) {
    u8 b[256];
    // Copying to the stack first means a bad user pointer leaves the table unchanged and the
    // console lock untaken.
    if (copy_from_user(b, user, sizeof b)) return -EFAULT;
    translations_init();
    console_take_lock();
    // The user's bytes are glyph numbers here, so they are stored as direct glyph codes that
    // bypass the Unicode map.
    for (unsigned i = 0; i < 256; i++) vt_translations[3][i] = (u16)(0xf000 | b[i]);
    vt_user_maps_update();
    console_release_lock();
    return 0;
}

int vt_trans_get_8bit(user_ptr<void> user) {
    u8 b[256];
    translations_init();
    console_take_lock();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    for (unsigned i = 0; i < 256; i++) {
        // The answer depends on the foreground console's map. Entries with no glyph, or with one
        // above 0xff that doesn't fit a byte, are reported as 0.
        int g = fg ? vt_uni_to_glyph(fg, vt_translations[3][i]) : -3;
        b[i] = (g < 0 || g > 0xff) ? 0 : (u8)g;
    }
    console_release_lock();
    return copy_to_user(user, b, sizeof b) ? -EFAULT : 0;
}

int vt_trans_set_uni(user_ptr<void> user) {
    u16 u[256];
    if (copy_from_user(u, user, sizeof u)) return -EFAULT;
    translations_init();
    console_take_lock();
    memcpy(vt_translations[3], u, sizeof u);
    // The reverse tables for table 3 were built from the old contents, so they are redone under
    // the same hold of the lock.
    vt_user_maps_update();
    console_release_lock();
    return 0;
}

int vt_trans_get_uni(user_ptr<void> user) {
    u16 u[256];
    translations_init();
    console_take_lock();
    memcpy(u, vt_translations[3], sizeof u);
    console_release_lock();
    return copy_to_user(user, u, sizeof u) ? -EFAULT : 0;
}

// Leaves the console with an empty map. A map used by others is left to them and replaced by a
// fresh one; a map of its own is emptied in place, reverse tables included.
int vt_unimap_clear(vc_record* vc) {
    uni_dict* d = *vc->unimap_reference;
    if (!d || d->refcount > 1) return vt_unimap_new(vc) ? 0 : -ENOMEM;
    // Once emptied, this map must not be handed out by vt_unimap_set_default as the built-in one.
    if (d == vt_default_dict) vt_default_dict = nullptr;
    dict_free(d);
    return 0;
}

// Adds or replaces pairs in the console's map, each given as two u16 values, code point then
// glyph. The pairs are fetched before the lock is taken. A console without a map gets -EINVAL, and
// a count of 0 succeeds without doing anything.
int vt_unimap_set(vc_record* vc, unsigned count, user_ptr<void> user_pairs) {
    if (!count) return 0;
    u16* pairs = (u16*)kmalloc(count * 4, GFP_KERNEL);
    if (!pairs) return -ENOMEM;
    if (copy_from_user(pairs, user_pairs, count * 4)) {
        kfree(pairs);
        return -EFAULT;
    }
    console_take_lock();
    int err = 0;
    uni_dict* d = *vc->unimap_reference;
    if (!d) {
        err = -EINVAL;
    } else if (d->refcount > 1) {
        // A shared map is copied before it changes.
        uni_dict* shared = d;
        // This gives up the console's reference to the shared map, but at least one other console
        // still holds it, so it can be read for the copy below.
        d = vt_unimap_new(vc);
        if (!d) {
            err = -ENOMEM;
        } else {
            dict_for_each(shared, [&](u32 c, u16 g) {
                if (!err && vt_unipair_insert(d, c, g)) err = -ENOMEM;
            });
            // Undoes the copy: the partial map goes away and the console gets back its old map
            // along with the reference dropped above.
            if (err) {
                dict_free(d);
                kfree(d);
                shared->refcount++;
                *vc->unimap_reference = shared;
            }
        }
    } else if (d == vt_default_dict) {
        // The map is about to change in place and will no longer match the built-in font, so the
        // next request for the default builds a new one.
        vt_default_dict = nullptr;
    }
    if (!err) {
        for (unsigned i = 0; i < count; i++)
            if (vt_unipair_insert(d, pairs[2 * i], pairs[2 * i + 1])) err = -ENOMEM;
        // If an identical map exists, the console switches to it and d is already freed; that map
        // brings its own reverse tables. Otherwise those of d are rebuilt to match the new pairs.
        if (!vt_unimap_unify(vc, d)) dict_build_inverses(vc, d);
    }
    console_release_lock();
    kfree(pairs);
    return err;
}

// Returns the pairs in code-point order. With 300 pairs and a capacity of 100, the first 100 are
// copied, the count reads 300 and the result is -ENOMEM, so the caller can retry with enough room.
int vt_unimap_get(vc_record* vc, unsigned capacity, user_ptr<void> user_count, user_ptr<void> user_pairs) {
    u16* out = (u16*)kmalloc(capacity ? capacity * 4 : 4, GFP_KERNEL);
    if (!out) return -ENOMEM;
    unsigned found = 0;
    console_take_lock();
    if (uni_dict* d = *vc->unimap_reference)
        dict_for_each(d, [&](u32 c, u16 g) {
            if (found < capacity) {
                out[2 * found] = (u16)c;
                out[2 * found + 1] = g;
            }
            // Counts past the capacity too, because the caller is told the full number.
            found++;
        });
    console_release_lock();
    unsigned n = found < capacity ? found : capacity;
    u16 cnt = (u16)(found > 0xffff ? 0xffff : found);
    int err = 0;
    if ((n && copy_to_user(user_pairs, out, n * 4)) || copy_to_user(user_count, &cnt, 2)) err = -EFAULT;
    else if (found > capacity) err = -ENOMEM;
    kfree(out);
    return err;
}

// Makes both consoles share one map rather than duplicating it; vt_unimap_set splits them again if
// either is changed.
int vt_unimap_copy(vc_record* dst, vc_record* src) {
    uni_dict* s = src->unimap_reference ? *src->unimap_reference : nullptr;
    if (!s) return -EINVAL;
    if (*dst->unimap_reference == s) return 0;
    // The two maps are known to differ here, so dropping the old one can't free the source's.
    vt_unimap_free(dst);
    s->refcount++;
    *dst->unimap_reference = s;
    return 0;
}

// Cells a character takes, by binary search. For 0x4e2d the search tries entries 13, 6, 10 and 12
// and finds the range 0x4e00-0x9fff, width 2. Characters outside the table take one cell.
unsigned ucs_width(u32 c) {
    if (c < 0xad) return 1;
    unsigned lo = 0, hi = ARRAY_SIZE(width_table);
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (c < width_table[mid].first) hi = mid;
        else if (c > width_table[mid].last) lo = mid + 1;
        else return width_table[mid].width;
    }
    return 1;
}

// Joins a base letter and a combining mark into one character, or returns 0 if the table has no
// such pair: 0x65 with 0x301 gives 0xe9. The range check spares most characters the search.
u32 ucs_compose_pair(u32 base, u32 mark) {
    if (base < 0x41 || base > 0x443 || mark < 0x300 || mark > 0x327) return 0;
    unsigned lo = 0, hi = ARRAY_SIZE(compose_table);
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        const compose_entry& e = compose_table[mid];
        if (base < e.base || (base == e.base && mark < e.mark)) hi = mid;
        else if (base > e.base || mark > e.mark) lo = mid + 1;
        else return e.result;
    }
    return 0;
}

u32 ucs_fallback(u32 c) {
    if (c > 0xffff) return 0;
    // Full-width forms sit at a fixed distance from ASCII: 0xff21 minus 0xfee0 is 0x41, the letter
    // A.
    if (c >= 0xff01 && c <= 0xff5e) return c - 0xfee0;
    for (const fallback_entry& e : fallback_table)
        if (c >= e.first && c <= e.last) return e.plain;
    return 0;
}

}
