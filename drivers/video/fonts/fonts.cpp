// The console font library: the two built-in fonts, the default choice for
// a screen size, lookup by name and the counted glyph blocks.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/font.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {
// Each block: the 16-byte header, then the glyphs.
extern const u8 font_vga8x8_data[16 + 2048];
extern const u8 font_vga8x16_data[16 + 4096];
}

namespace {

// Lies directly in front of the glyphs. Callers hold a pointer to the glyphs alone, and header_of
// steps back 16 bytes to get here. A refs of 0 marks a block that is not counted.
struct font_header {
    u32 checksum, unused, size, refs;
};
static_assert(sizeof(font_header) == 16, "glyph blocks carry a 16-byte header");

const console_font_desc builtin_fonts[2] = {
    {0, "VGA8x8", 8, 8, 256, font_vga8x8_data + sizeof(font_header), 0},
    {1, "VGA8x16", 8, 16, 256, font_vga8x16_data + sizeof(font_header), 0},
};

font_header* header_of(const u8* block) { return (font_header*)(block - sizeof(font_header)); }

// Bit v - 1 stands for size v, so width 8 is bit 7 of the first word. A null set allows every
// size; v must not be 0.
bool allowed(const u32* set, unsigned v) { return !set || (set[(v - 1) / 32] >> ((v - 1) % 32)) & 1; }

}  // namespace

extern "C" {

// Keeps the first font with the highest score. At 640x480 the 8x16 font gets 1000 for its height
// and 1000 more if both its sizes are allowed, while 8x8 can get only the latter.
const console_font_desc* font_pick_default(unsigned xres, unsigned yres, const u32* widths, const u32* heights) {
    int best = -10000;
    const console_font_desc* pick = nullptr;
    for (const console_font_desc& f : builtin_fonts) {
        int score = f.pref;
        if ((yres >= 400 && f.height > 8) || (yres < 400 && f.height <= 8)) score += 1000;
        unsigned cells = (xres / f.width) * (yres / f.height);
        // Very many cells cost points: 3840x2160 with 8x16 makes 480 * 135 = 64800 cells and adds
        // 20 - 64 = -44.
        if (cells > 20999) score += 20 - (int)(cells / 1000);
        if (allowed(widths, f.width) && allowed(heights, f.height)) score += 1000;
        if (score > best) {
            best = score;
            pick = &f;
        }
    }
    return pick;
}

const console_font_desc* font_lookup_name(const char* name) {
    for (const console_font_desc& f : builtin_fonts)
        if (!strcmp(f.name, name)) return &f;
    return nullptr;
}

// A built-in block is never counted or freed, so it is never written.
u8* font_builtin_block(const console_font_desc* f) { return const_cast<u8*>(f->data); }

// Packs glyphs that lie pitch rows apart into a new block with one reference. Returns the address
// of the glyphs, not of the allocation, or an error pointer.
u8* font_data_import(const font_desc_in* font, unsigned pitch, u32 (*checksum)(u32, const u8*, unsigned)) {
    u64 row_bytes = (font->width + 7) / 8;
    u64 per_glyph = (u64)font->height * row_bytes;
    u64 total = per_glyph * font->glyph_count;
    if (per_glyph > 0xffffffffu || total >= 0x7ffffff0u) return (u8*)ERR_PTR(-EINVAL);
    u8* mem = (u8*)kmalloc((size_t)total + sizeof(font_header), GFP_KERNEL);
    if (!mem) return (u8*)ERR_PTR(-ENOMEM);
    font_header* h = (font_header*)mem;
    *h = {};
    u8* data = mem + sizeof(font_header);
    for (unsigned g = 0; g < font->glyph_count; g++)
        memcpy(data + g * per_glyph, font->data + (u64)g * pitch * row_bytes, (size_t)per_glyph);
    h->checksum = checksum ? checksum(0, data, (unsigned)total) : 0;
    h->size = (u32)total;
    h->refs = 1;
    return data;
}

int font_data_export(const u8* block, font_desc_in* font, unsigned pitch) {
    if (!font->width || !font->height || !font->glyph_count || !font->data) return 0;
    unsigned row_bytes = (font->width + 7) / 8;
    unsigned per_glyph = font->height * row_bytes;
    if (header_of(block)->size < (u64)font->glyph_count * per_glyph) return -EINVAL;
    for (unsigned g = 0; g < font->glyph_count; g++) {
        u8* dst = font->data + g * pitch * row_bytes;
        memcpy(dst, block + g * per_glyph, per_glyph);
        // Clears the rows between the glyph's height and pitch, so pitch must be at least the
        // height.
        memset(dst + per_glyph, 0, pitch * row_bytes - per_glyph);
    }
    return 0;
}

void font_data_ref(u8* block) {
    font_header* h = header_of(block);
    if (h->refs) h->refs++;
}

// Returns 1 only when this call freed the block.
int font_data_unref(u8* block) {
    font_header* h = header_of(block);
    if (!h->refs) return 0;
    if (--h->refs) return 0;
    kfree(h);
    return 1;
}

unsigned font_data_size(const u8* block) { return header_of(block)->size; }

// A built-in block never equals a counted one, even with the same glyphs. Checksums decide only
// when both are non-zero, as 0 means that none was computed.
int font_data_equal(const u8* a, const u8* b) {
    font_header* ha = header_of(a);
    font_header* hb = header_of(b);
    if (!ha->refs != !hb->refs) return 0;
    if (ha->size != hb->size) return 0;
    if (ha->checksum && hb->checksum && ha->checksum != hb->checksum) return 0;
    return !memcmp(a, b, ha->size);
}

}
