// Console fonts: the built-in bitmap fonts and the counted glyph blocks in
// which the framebuffer console keeps every font in use.
#pragma once

#include <orvex/types.h>

struct console_font_desc {
    int idx;
    const char* name;
    unsigned width, height, glyph_count;
    const u8* data;
    int pref;
};

// A caller's font: glyph rows with a glyph pitch chosen by the caller.
struct font_desc_in {
    unsigned width, height, glyph_count;
    u8* data;
};

extern "C" {
const console_font_desc* font_pick_default(unsigned xres, unsigned yres, const u32* widths, const u32* heights);
const console_font_desc* font_lookup_name(const char* name);
// Returns the glyph data of a new block, or an error pointer.
u8* font_data_import(const font_desc_in* font, unsigned pitch, u32 (*checksum)(u32, const u8*, unsigned));
int font_data_export(const u8* block, font_desc_in* font, unsigned pitch);
void font_data_ref(u8* block);
int font_data_unref(u8* block);
unsigned font_data_size(const u8* block);
int font_data_equal(const u8* a, const u8* b);
// The built-in block of a font (refs 0).
u8* font_builtin_block(const console_font_desc* f);
}
