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

// A glyph block is named by the address of its first glyph byte; its
// header (checksum, size, reference count) lies just before it.
using font_data = u8;

extern "C" {
const console_font_desc* font_pick_default(unsigned xres, unsigned yres, const u32* widths, const u32* heights);
const console_font_desc* font_lookup_name(const char* name);
// Returns the glyph data of a new block, or an error pointer.
font_data* font_data_import(const font_desc_in* font, unsigned pitch, u32 (*checksum)(u32, const u8*, unsigned));
int font_data_export(const font_data* block, font_desc_in* font, unsigned pitch);
void font_data_ref(font_data* block);
int font_data_unref(font_data* block);
unsigned font_data_size(const font_data* block);
int font_data_equal(const font_data* a, const font_data* b);
// The built-in block of a font (refs 0).
font_data* font_builtin_block(const console_font_desc* f);
}
