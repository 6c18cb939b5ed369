// Drawing into framebuffers in system memory: rectangle fills, area copies
// and image blits, and the device file's reads and writes of the screen.
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include <asm/pixel_expand.h>

namespace {

void warn_not_sysmem(fb_info* info, const char* routine, bool* said) {
    if (info->flags & FBINFO_SYSTEM_MEMORY || *said) return;
    *said = true;
    printk(KERN_WARNING "fb%d: %s: framebuffer is not in virtual address space.\n", info->node, routine);
}

u32 pixel_of(fb_info* info, u32 colour) {
    if ((info->fix.visual_kind == 2 || info->fix.visual_kind == 4) && info->console_palette && colour < 16)
        return info->console_palette[colour];
    return colour;
}

// Pixels of b bits, the first pixel of a big-endian word in its most
// significant bits: for whole-byte depths that is the natural array order.
void put_px(fb_info* info, u32 x, u32 y, u32 v) {
    u8* line = info->screen_vaddr + y * info->fix.line_bytes;
    switch (info->var.bits_per_pixel) {
    case 8: line[x] = (u8)v; break;
    case 16: ((u16*)line)[x] = (u16)v; break;
    case 32: ((u32*)line)[x] = v; break;
    default: {
        u32 b = info->var.bits_per_pixel, bit = x * b;
        u8* p = line + bit / 8;
        unsigned shift = 8 - b - bit % 8;
        u8 mask = (u8)(((1u << b) - 1) << shift);
        *p = (u8)((*p & ~mask) | ((v << shift) & mask));
        break;
    }
    }
}

u32 get_px(fb_info* info, u32 x, u32 y) {
    u8* line = info->screen_vaddr + y * info->fix.line_bytes;
    switch (info->var.bits_per_pixel) {
    case 8: return line[x];
    case 16: return ((u16*)line)[x];
    case 32: return ((u32*)line)[x];
    default: {
        u32 b = info->var.bits_per_pixel, bit = x * b;
        return (line[bit / 8] >> (8 - b - bit % 8)) & ((1u << b) - 1);
    }
    }
}

// The bytes the device file reaches (0 without screen memory), warning once
// per routine when the memory is not ordinary system memory.
u64 screen_total(fb_info* info, bool* said) {
    if (!(info->flags & FBINFO_SYSTEM_MEMORY) && !*said) {
        *said = true;
        printk(KERN_WARNING "fb%d: Framebuffer is not in virtual address space.", info->node);
    }
    if (!info->screen_vaddr) return 0;
    return info->screen_bytes ? info->screen_bytes : info->fix.mem_len;
}

bool clip(fb_info* info, u32 dx, u32 dy, u32& w, u32& h) {
    u32 xmax = info->var.xres_virt, ymax = info->var.yres_virt;
    if (dx >= xmax || dy >= ymax) return false;
    if (w > xmax - dx) w = xmax - dx;
    if (h > ymax - dy) h = ymax - dy;
    return w && h;
}

// The four words of each image byte at 16 bits a pixel, for the colours
// last drawn: text mostly keeps its colours, so the table is made again
// only when they change. One drawing uses it at a time: text drawn from an
// interrupt (a panic's report on the console) while the drawing it
// interrupted reads the table goes pixel by pixel and leaves the table to
// that drawing.
struct mono16_words {
    bool made;
    u32 fg, bg;
    u32 words[256][4];
};
mono16_words mono16_table;
u32 mono16_in_use;

void mono16_table_make(u32 fg, u32 bg) {
    // The pixel pairs of two bits: 00, 01, 10, 11.
    const u32 pair[4] = {bg << 16 | bg, bg << 16 | fg, fg << 16 | bg, fg << 16 | fg};
    for (unsigned b = 0; b < 256; b++) {
        u32* w = mono16_table.words[b];
        w[0] = pair[b >> 6];
        w[1] = pair[(b >> 4) & 3];
        w[2] = pair[(b >> 2) & 3];
        w[3] = pair[b & 3];
    }
    mono16_table.fg = fg;
    mono16_table.bg = bg;
    mono16_table.made = true;
}

// A 1-bit image at 16 bits a pixel: word-aligned rows through the table,
// the rest pixel by pixel.
void blit_mono16(fb_info* info, const fb_image_req* img, u32 w, u32 h, u32 fg, u32 bg) {
    fg &= 0xffff;
    bg &= 0xffff;
    u32 pitch = (img->width + 7) / 8, line = info->fix.line_bytes;
    bool aligned = !((unsigned long)info->screen_vaddr & 3) && !(line & 3) && !(img->dx & 1);
    u32 whole = aligned ? w / 8 : 0;
    u8* top = info->screen_vaddr + img->dy * line + img->dx * 2;
    if (whole && __atomic_exchange_n(&mono16_in_use, 1u, __ATOMIC_ACQUIRE)) whole = 0;
    if (whole) {
        if (!mono16_table.made || mono16_table.fg != fg || mono16_table.bg != bg) mono16_table_make(fg, bg);
        expand_mono16_rows(top, line, img->data, pitch, h, whole, mono16_table.words);
        __atomic_store_n(&mono16_in_use, 0u, __ATOMIC_RELEASE);
    }
    if (whole * 8 == w) return;
    u8* row = top;
    const u8* src = img->data;
    for (u32 y = 0; y < h; y++, row += line, src += pitch) {
        u16* p = (u16*)row;
        for (u32 x = whole * 8; x < w; x++) p[x] = (u16)((src[x / 8] >> (7 - x % 8)) & 1 ? fg : bg);
    }
}

// A 1-bit image at any other depth, pixel by pixel.
__attribute__((noinline)) void blit_mono_any(fb_info* info, const fb_image_req* img, u32 w, u32 h, u32 fg, u32 bg) {
    u32 pitch = (img->width + 7) / 8;
    for (u32 y = 0; y < h; y++) {
        const u8* src = img->data + y * pitch;
        for (u32 x = 0; x < w; x++) put_px(info, img->dx + x, img->dy + y, (src[x / 8] >> (7 - x % 8)) & 1 ? fg : bg);
    }
}

// An image of the framebuffer's own whole-byte depth, pixel by pixel.
__attribute__((noinline)) void blit_same_depth(fb_info* info, const fb_image_req* img, u32 w, u32 h) {
    u32 bytes = img->depth / 8;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const u8* s = img->data + (y * img->width + x) * bytes;
            u32 v = 0;
            for (u32 b = 0; b < bytes; b++) v = v << 8 | s[b];
            put_px(info, img->dx + x, img->dy + y, bytes == 1 ? v : pixel_of(info, v));
        }
}

}  // namespace

extern "C" {

void sys_fillrect(fb_info* info, const fb_fill_req* r) {
    static bool said;
    warn_not_sysmem(info, "sys_fillrect", &said);
    u32 w = r->width, h = r->height;
    if (!clip(info, r->dx, r->dy, w, h)) return;
    u32 v = pixel_of(info, r->colour);
    if (info->var.bits_per_pixel == 16 && r->rop == 0) {
        u32 both = v << 16 | (v & 0xffff);
        for (u32 y = 0; y < h; y++) {
            u16* p = (u16*)(info->screen_vaddr + (r->dy + y) * info->fix.line_bytes) + r->dx;
            u32 x = 0;
            if ((unsigned long)p & 2) p[x++] = (u16)v;
            u32* q = (u32*)(p + x);
            for (; x + 8 <= w; x += 8, q += 4) q[0] = q[1] = q[2] = q[3] = both;
            for (; x + 2 <= w; x += 2) *q++ = both;
            if (x < w) p[x] = (u16)v;
        }
        return;
    }
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u32 px = r->rop ? get_px(info, r->dx + x, r->dy + y) ^ v : v;
            put_px(info, r->dx + x, r->dy + y, px);
        }
}

void sys_copyarea(fb_info* info, const fb_copy_req* r) {
    static bool said;
    warn_not_sysmem(info, "sys_copyarea", &said);
    u32 w = r->width, h = r->height;
    if (!clip(info, r->dx, r->dy, w, h) || !clip(info, r->sx, r->sy, w, h)) return;
    u32 bpp = info->var.bits_per_pixel;
    bool backwards = r->dy > r->sy || (r->dy == r->sy && r->dx > r->sx);
    if (bpp % 8 == 0) {
        u32 bytes = w * bpp / 8;
        for (u32 i = 0; i < h; i++) {
            u32 y = backwards ? h - 1 - i : i;
            u8* d = info->screen_vaddr + (r->dy + y) * info->fix.line_bytes + r->dx * bpp / 8;
            u8* s = info->screen_vaddr + (r->sy + y) * info->fix.line_bytes + r->sx * bpp / 8;
            memmove(d, s, bytes);
        }
        return;
    }
    for (u32 i = 0; i < h; i++) {
        u32 y = backwards ? h - 1 - i : i;
        for (u32 j = 0; j < w; j++) {
            u32 x = backwards ? w - 1 - j : j;
            put_px(info, r->dx + x, r->dy + y, get_px(info, r->sx + x, r->sy + y));
        }
    }
}

void sys_imageblit(fb_info* info, const fb_image_req* img) {
    static bool said;
    warn_not_sysmem(info, "sys_imageblit", &said);
    u32 w = img->width, h = img->height;
    if (!clip(info, img->dx, img->dy, w, h)) return;
    if (img->depth == 1) {
        u32 fg = pixel_of(info, img->fg_colour), bg = pixel_of(info, img->bg_colour);
        if (info->var.bits_per_pixel == 16) blit_mono16(info, img, w, h, fg, bg);
        else blit_mono_any(info, img, w, h, fg, bg);
    } else if (img->depth == info->var.bits_per_pixel && img->depth % 8 == 0) {
        blit_same_depth(info, img, w, h);
    }
}

long fb_sysmem_read(fb_info* info, user_ptr<char> buf, size_t count, s64* ppos) {
    static bool said;
    u64 total = screen_total(info, &said);
    if (!total) return -ENODEV;
    u64 p = (u64)*ppos;
    if (p >= total) return 0;
    if (count > total) count = (size_t)total;
    if (count > total - p) count = (size_t)(total - p);
    if (info->fbops->fb_engine_sync) info->fbops->fb_engine_sync(info);
    size_t left = copy_to_user(buf, info->screen_vaddr + p, count);
    size_t done = count - left;
    if (!done && count) return -EFAULT;
    *ppos += (s64)done;
    return (long)done;
}

long fb_sysmem_write(fb_info* info, user_ptr<const char> buf, size_t count, s64* ppos) {
    static bool said;
    u64 total = screen_total(info, &said);
    if (!total) return -ENODEV;
    u64 p = (u64)*ppos;
    long pending = 0;
    if (p > total) return -EFBIG;
    if (count > total) {
        count = (size_t)total;
        pending = -EFBIG;
    }
    if (p + count > total) {
        if (!pending) pending = -ENOSPC;
        count = (size_t)(total - p);
    }
    if (info->fbops->fb_engine_sync) info->fbops->fb_engine_sync(info);
    // Straight onto the screen: a short copy leaves the screen bytes past
    // it as they were (copy_from_user would clear them, as it clears the
    // rest of a kernel buffer).
    size_t left = copy_from_user_keep_rest(info->screen_vaddr + p, buf, count);
    size_t done = count - left;
    *ppos += (s64)done;
    if (done) return (long)done;
    if (left) return -EFAULT;
    return pending;
}

}
