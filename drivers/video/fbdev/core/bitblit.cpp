// The glyph-blitting table of the framebuffer console: cell operations
// become rectangles, copies and 1-bit images in the console's font, and
// the cursor becomes a cursor request, drawn in software when the driver
// has no cursor of its own.
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vt.h>

#include <asm/pixel_expand.h>

#include "fbcon_internal.h"

namespace {

// Multiplies cell positions by the font's width and height and passes the resulting pixel requests
// to the driver's fbops. Text runs through glyph_put_cells, which packs glyphs into the shared
// pixmap buffer and sends one 1-bit image per chunk. The cursor path builds a mask, offers the
// request to the driver and falls back to soft_cursor, which draws through the same pixmap. Cursor
// state is kept between calls, with two heap buffers that fbcon_cursor_state_free releases.
// Allocations are GFP_ATOMIC, and when one fails the text or cursor is simply not drawn.
u32 align_up(u32 v, u32 a) { return a > 1 ? (v + a - 1) / a * a : v; }

unsigned glyph_index(const vc_record* vc, u16 cell) {
    unsigned g = cell & (vc->font_512_mask ? 0x1ffu : 0xffu);
    // A cell may name a glyph the font lacks; glyph 0 is used then, so the lookup stays inside the
    // font data.
    return g < vc->font.glyph_count ? g : 0;
}

// Underline (1), reverse (2) and bold (4) of a cell, which only a 1-bit
// framebuffer shows by rewriting the glyph.
unsigned glyph_attribute(fb_info* info, u16 cell) {
    if (info->var.bits_per_pixel != 1) return 0;
    // Bit 9 of the cell becomes bold, bit 10 underline and bit 11 reverse: cell 0x0e41 has all
    // three set and gives 7.
    return (((unsigned)cell >> 9) << 2 & 4) | (((unsigned)cell >> 10) & 3);
}

void glyph_apply_attribute(const vc_record* vc, u8* dst, const u8* src, unsigned attr) {
    unsigned bpr = (vc->font.width + 7) / 8, fh = vc->font.height;
    for (unsigned r = 0; r < fh; r++)
        for (unsigned b = 0; b < bpr; b++) {
            u8 v = src[r * bpr + b];
            // Underlines the last row, and the one above it in fonts taller than 9: rows 14 and 15
            // of 16. Reverse must come last so that it inverts the underline and the bold too:
            // 0x18 becomes 0x1c when bold, then 0xe3.
            if ((attr & 1) && (r == fh - 1 || (fh > 9 && r == fh - 2))) v = 0xff;
            if (attr & 4) v |= (u8)(v >> 1);
            if (attr & 2) v = (u8)~v;
            dst[r * bpr + b] = v;
        }
}

// Packs the glyphs of n cells side by side into image rows of the given
// pitch, each rewritten for the depth-1 attributes first when attr is set
// (through the glyph-sized scratch buffer). Plain one-byte-wide glyphs
// take the processor's packing routine (see glyph_put_cells).
__attribute__((noinline)) void glyph_pack(const vc_record* vc, u8* dst, u32 pitch, const u16* cells, unsigned n,
                                          unsigned height, unsigned attr, u8* scratch) {
    unsigned fw = vc->font.width, bpr = (fw + 7) / 8, per = vc->font.height * bpr;
    const u8* font = vc->font.data;
    // Glyphs that end inside a byte are merged into their neighbours' bytes.
    if (fw % 8) memset(dst, 0, pitch * height);
    for (unsigned i = 0; i < n; i++) {
        const u8* glyph = font + glyph_index(vc, cells[i]) * per;
        if (attr) {
            glyph_apply_attribute(vc, scratch, glyph, attr);
            glyph = scratch;
        }
        unsigned bit = i * fw;
        if (bit % 8 == 0 && fw % 8 == 0) {
            fb_pad_glyph_aligned(dst + bit / 8, pitch, glyph, bpr, height);
        } else {
            // With 12-pixel glyphs the second starts at bit 12, which is byte 1 with a shift of 4,
            // sharing that byte with the end of the first.
            unsigned shift = bit % 8;
            fb_pad_glyph_unaligned(dst + bit / 8, pitch, glyph, bpr, height, 8 - shift, shift, fw % 8);
        }
    }
}

void glyph_move_cells(vc_record* vc, fb_info* info, int sy, int sx, int dy, int dx, int height, int width) {
    u32 fw = vc->font.width, fh = vc->font.height;
    // The parameters come row first, but the request wants x before y, and the destination before
    // the source.
    fb_copy_req req = {dx * fw, dy * fh, width * fw, height * fh, sx * fw, sy * fh};
    info->fbops->fb_area_copy(info, &req);
}

void glyph_clear(vc_record* vc, fb_info* info, int sy, int sx, int height, int width, u32 colour) {
    u32 fw = vc->font.width, fh = vc->font.height;
    fb_fill_req req = {sx * fw, sy * fh, width * fw, height * fh, colour, 0};
    info->fbops->fb_rect_fill(info, &req);
}

void glyph_put_cells(vc_record* vc, fb_info* info, const u16* cells, int count, int y, int x, u32 fg, u32 bg) {
    unsigned fw = vc->font.width, fh = vc->font.height, per = fh * ((fw + 7) / 8);
    u32 py = (u32)y * fh, xres = info->var.xres, yres = info->var.yres;
    if (!vc->font.data || !per || py >= yres) return;
    u32 h = min(fh, yres - py);
    // The first cell's attributes are applied to the whole run, so a caller must split its text
    // where they change.
    unsigned attr = glyph_attribute(info, cells[0]);
    u8* scratch = nullptr;
    if (attr && !(scratch = (u8*)kmalloc(per, GFP_ATOMIC))) return;
    // One byte a glyph row, every index the mask leaves a glyph: packed by
    // the processor's routine.
    unsigned mask = vc->font_512_mask ? 0x1ffu : 0xffu;
    // A 256-glyph font passes with mask 0xff but not with 0x1ff; in that case glyph_pack is used,
    // whose glyph_index replaces indexes past the end.
    bool byte_glyphs = fw == 8 && !attr && vc->font.glyph_count > mask;
    fb_pixmap_info* pix = &info->pixmap_info;
    unsigned max_glyphs = pix->size / per;
    u32 px = (u32)x * fw;
    while (count > 0 && max_glyphs && px < xres) {
        unsigned n = min((unsigned)count, max_glyphs);
        // With 20 pixels left and 8-pixel glyphs n becomes 2, and the last 4 pixels are left
        // alone.
        if (n * fw > xres - px) n = (xres - px) / fw;  // only whole glyphs
        if (!n) break;
        u32 pitch = (n * fw + 7) / 8, size = pitch * h;
        while (pix->scanline_alignment > 1 || pix->buffer_alignment > 1) {
            // Row alignment may need fewer glyphs than the size says.
            pitch = align_up((n * fw + 7) / 8, pix->scanline_alignment);
            size = align_up(pitch * h, pix->buffer_alignment);
            // For 8x16 glyphs, a 100-byte pixmap and 4-byte row alignment, n starts at 6: the
            // pitch of 8 needs 128 bytes, as it does for 5, and 4 glyphs fit in 64.
            if (size <= pix->size || n == 1) break;
            n--;
        }
        u8* buf = pix->addr + fb_pixmap_offset(info, pix, size);
        if (byte_glyphs) pack_byte_glyphs(buf, pitch, cells, n, h, vc->font.data, per, mask);
        else glyph_pack(vc, buf, pitch, cells, n, h, attr, scratch);
        fb_image_req img = {px, py, n * fw, h, fg, bg, 1, buf};
        info->fbops->fb_image_draw(info, &img);
        px += n * fw;
        cells += n;
        count -= (int)n;
    }
    if (scratch) kfree(scratch);
}

void glyph_margins_clear(vc_record* vc, fb_info* info, u32 colour, bool bottom_only) {
    u32 used_w = vc->cols * vc->font.width, used_h = vc->rows * vc->font.height;
    // The right strip spans the full virtual height and the bottom one stops at used_w, so they do
    // not overlap on the visible screen. The comparisons also keep the unsigned subtractions from
    // wrapping. A 1366-pixel row with 170 columns of 8 leaves a strip of 6.
    if (info->var.xres > used_w && !bottom_only) {
        fb_fill_req f = {used_w + info->var.xoff, 0, info->var.xres - used_w, info->var.yres_virt, colour, 0};
        info->fbops->fb_rect_fill(info, &f);
    }
    if (info->var.yres > used_h) {
        fb_fill_req f = {info->var.xoff, used_h + info->var.yoff, used_w, info->var.yres - used_h, colour, 0};
        info->fbops->fb_rect_fill(info, &f);
    }
}

// Draws the cursor image: the glyph combined with the mask while enabled.
int soft_cursor(fb_info* info, fbcon_cursor_state* c, const fb_cursor_req* req) {
    if (info->state) return 0;
    const fb_image_req& im = req->image;
    u32 bpr = (im.width + 7) / 8, glyph_bytes = bpr * im.height;
    // The buffer holds 56 bytes for the image header, then the glyph bits, so an 8x16 glyph takes
    // 72. It is reused until the size changes; a failed allocation records size 0, which makes the
    // next call try again.
    if (c->image_size != 56 + glyph_bytes) {
        kfree(c->image_buf);
        c->image_buf = (u8*)kmalloc(56 + glyph_bytes, GFP_ATOMIC);
        c->image_size = c->image_buf ? 56 + glyph_bytes : 0;
        if (!c->image_buf) return -ENOMEM;
    }
    memcpy(c->image_buf, &im, min<u32>(sizeof im, 56));
    u8* bits = c->image_buf + 56;
    for (u32 i = 0; i < glyph_bytes; i++) {
        u8 g = im.data[i];
        // A disabled cursor draws the bare glyph, which erases it from the screen. With rop 1, set
        // mask bits invert the glyph.
        bits[i] = !req->enable ? g : req->rop == 1 ? (u8)(g ^ req->mask[i]) : (u8)(g & req->mask[i]);
    }
    fb_pixmap_info* pix = &info->pixmap_info;
    u32 pitch = align_up(bpr, pix->scanline_alignment);
    u32 size = align_up(pitch * im.height, pix->buffer_alignment);
    u8* dst = pix->addr + fb_pixmap_offset(info, pix, size);
    fb_pad_glyph_aligned(dst, pitch, bits, bpr, im.height);
    fb_image_req draw = im;
    draw.data = dst;
    info->fbops->fb_image_draw(info, &draw);
    return 0;
}

void glyph_cursor(vc_record* vc, fb_info* info, bool enable, u32 fg, u32 bg) {
    fbcon_dev_rec* r = info->fbcon_state;
    if (!vc->font.data || !r) return;
    fbcon_cursor_state* c = &r->cursor;
    unsigned fw = vc->font.width, fh = vc->font.height, bpr = (fw + 7) / 8, per = fh * bpr;
    u16 cell = vt_screen_word_get(vc, vc->pos);
    const u8* glyph = vc->font.data + glyph_index(vc, cell) * per;
    unsigned attr = glyph_attribute(info, cell);
    if (attr) {
        u8* buf = (u8*)kmalloc(per, GFP_ATOMIC);
        if (!buf) return;
        glyph_apply_attribute(vc, buf, glyph, attr);
        glyph = buf;
    }
    fb_cursor_req req = {};
    // These comparisons find what changed since the last call, so they must run before the new
    // values are stored in c below.
    if (c->glyph != glyph) req.set |= 0x01;
    if (c->fg != fg || c->bg != bg) req.set |= 0x08;
    if (c->x != (int)vc->state.x || c->y != (int)vc->state.y) req.set |= 0x02;
    if (c->width != fw || c->height != fh) req.set |= 0x20 | 0x10;
    if (c->hot_reset) req.set |= 0x04;
    if (c->reset) req.set = 0x3f;
    // A rewritten glyph sits in a temporary buffer freed at the end, so its address is not
    // remembered; a later allocation could reuse it and look unchanged.
    c->glyph = attr ? nullptr : glyph;
    c->fg = fg;
    c->bg = bg;
    c->x = (int)vc->state.x;
    c->y = (int)vc->state.y;
    c->width = fw;
    c->height = fh;
    c->hot_reset = false;
    if ((req.set & 0x10) || c->shape != vc->cursor_shape || !c->mask) {
        kfree(c->mask);
        c->mask = (u8*)kmalloc(per, GFP_ATOMIC);
        c->shape = vc->cursor_shape;
        if (!c->mask) {
            if (attr) kfree((void*)glyph);
            return;
        }
        // k counts the solid rows at the bottom of the cell. For a 16-row font, shapes 1 to 5 give
        // 0, 2, 5, 8 and 10, and other values fill all 16.
        unsigned k;
        switch (vc->cursor_shape & 0x0f) {
        case 1: k = 0; break;
        case 2: k = fh <= 9 ? 1 : 2; break;
        case 3: k = fh / 3; break;
        case 4: k = fh / 2; break;
        case 5: k = 2 * fh / 3; break;
        default: k = fh;
        }
        memset(c->mask, 0, (fh - k) * bpr);
        memset(c->mask + (fh - k) * bpr, 0xff, k * bpr);
    }
    req.enable = enable && !(vc->cursor_shape & 0x10);
    req.rop = 1;
    req.mask = c->mask;
    req.image = {vc->state.x * fw, vc->state.y * fh, fw, fh, fg, bg, 1, glyph};
    // A nonzero result from the driver's cursor hook means it did not take the request, so the
    // cursor is drawn in software.
    if (!info->fbops->fb_hw_cursor || info->fbops->fb_hw_cursor(info, &req)) soft_cursor(info, c, &req);
    c->reset = false;
    if (attr) kfree((void*)glyph);
}

void glyph_start_update(vc_record*, fb_info* info) {
    fbcon_dev_rec* r = info->fbcon_state;
    // Pan first, then copy: r->var must record the offsets that info->var holds after the pan.
    fb_pan_view(info, &r->var);
    r->var.xoff = info->var.xoff;
    r->var.yoff = info->var.yoff;
    r->var.scan_mode = info->var.scan_mode;
}

}  // namespace

const fbcon_glyph_ops fbcon_bitblit = {
    .move_cells = glyph_move_cells,
    .clear = glyph_clear,
    .put_cells = glyph_put_cells,
    .margins_clear = glyph_margins_clear,
    .cursor = glyph_cursor,
    .start_update = glyph_start_update,
    .font_rotate = nullptr,
};

// Frees the two buffers but not c->glyph, which only points into font data. Clearing the record
// makes a repeated call harmless and lets the next cursor draw allocate afresh.
extern "C" void fbcon_cursor_state_free(fbcon_cursor_state* c) {
    kfree(c->mask);
    kfree(c->image_buf);
    *c = {};
}
