// The processor's routines for drawing text into framebuffers in memory:
// packing one-byte-wide glyphs into a 1-bit image, and drawing 1-bit
// images into 16-bit framebuffers.
#pragma once

#include <orvex/types.h>

extern "C" {
// The glyphs of n cells (cell & mask, each a glyph of the font, per bytes
// apart) side by side: each gives its first rows bytes to one column of
// dst, rows pitch apart.
void pack_byte_glyphs(u8* dst, u32 pitch, const u16* cells, unsigned n, unsigned rows, const u8* font, unsigned per,
                      unsigned mask);
// rows rows of bytes image bytes at src (pitch apart) become 16-bit pixels
// at the word-aligned dst (line bytes apart), two a word: image byte b is
// the four words words[b].
void expand_mono16_rows(u8* dst, u32 line, const u8* src, u32 pitch, u32 rows, u32 bytes, const u32 (*words)[4]);
}
