// "gcn-vifb": the framebuffer driver of the console's video interface.
// Clients draw into an RGB565 shadow buffer; once per frame the threaded
// display interrupt has the graphics engine convert it into the YUV 4:2:2
// display buffer that the video interface scans out.
#include <asm/io.h>
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/device.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/i2c.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/kernel.h>
#include <orvex/mm_area.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/platform_device.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "gcn-vifb.h"

extern "C" {
// Set once the first device is fully attached; until then vi_ave_probe() defers.
vifb_par* vifb_current;
// Outlives a detach of the display device, so that the next vifb_attach() can pick the encoder up
// again.
i2c_client_dev* vifb_pending_ave;
// When the first frame was converted (monotonic), for the boot's figures.
s64 vifb_first_picture_ns;
}

namespace {

// The fields are name, flags (1 for PAL, 2 for progressive), width, height and total lines.
// vifb_pick_format() selects entries by index, so their order must not change.
const vifb_mode vifb_modes[5] = {
    {"NTSC 480i", 0, 640, 448, 525}, {"NTSC 480p", 2, 640, 448, 525}, {"PAL 576i", 1, 640, 574, 625},
    {"PAL 480i 60Hz", 1, 640, 448, 525}, {"PAL 480p", 3, 672, 448, 525},
};

// Zero means automatic for the first three. opt_tv is 1 for NTSC and 2 for PAL, opt_rate 1 for 50
// Hz and 2 for 60 Hz, opt_scan 1 for interlaced and 2 for progressive.
int opt_tv, opt_rate, opt_scan, opt_pan = 1;

enum : unsigned { VI_VTR = 0x00, VI_DCR = 0x02, VI_TFBL = 0x1c, VI_BFBL = 0x24, VI_DI0 = 0x30, VI_DI1 = 0x34,
                  VI_DI2 = 0x38, VI_DI3 = 0x3c, VI_HSW = 0x48, VI_CABLE = 0x6e };

u16 vi_rd16(vifb_par* p, unsigned off) { return in_be16(p->vi_regs + off); }
void vi_wr16(vifb_par* p, unsigned off, u16 v) { out_be16(p->vi_regs + off, v); }
u32 vi_rd32(vifb_par* p, unsigned off) { return in_be32(p->vi_regs + off); }
void vi_wr32(vifb_par* p, unsigned off, u32 v) { out_be32(p->vi_regs + off, v); }

vifb_shadow* shadow_alloc(device* dev, u32 size) {
    vifb_shadow* s = (vifb_shadow*)kzalloc(sizeof(vifb_shadow), GFP_KERNEL);
    if (!s) return nullptr;
    dma_addr_t dma;
    s->vaddr = (u8*)dma_alloc_coherent(dev, size, &dma, GFP_KERNEL);
    if (!s->vaddr) {
        kfree(s);
        return nullptr;
    }
    memset(s->vaddr, 0, size);
    s->dma = (u32)dma;
    s->size = size;
    // The first reference belongs to the driver and each mapping adds another. The device
    // reference taken below lasts as long as the buffer, because the final shadow_put() still
    // needs the device to free the memory.
    s->refs = 1;
    s->dev = get_device(dev);
    return s;
}

void shadow_put(vifb_shadow* s) {
    // Accepts null. Only the caller that drops the last reference goes on to free.
    if (!s || __atomic_sub_fetch(&s->refs, 1, __ATOMIC_SEQ_CST)) return;
    dma_free_coherent(s->dev, s->size, s->vaddr, s->dma);
    put_device(s->dev);
    kfree(s);
}

// Copies the buffer's fields into p without touching the reference count, so the caller must hand
// over or keep a reference of its own.
void use_shadow(vifb_par* p, vifb_shadow* s) {
    p->shadow = s;
    p->shadow_vaddr = s->vaddr;
    p->shadow_dma = s->dma;
    p->shadow_size = s->size;
}

void fill_black(u8* buf, u32 size) {
    // Each word is two black YUV 4:2:2 pixels, with luma 0x10 and chroma 0x80. Clearing to zero
    // would not give black here, unlike in the RGB565 shadow.
    for (u32 i = 0; i + 4 <= size; i += 4) *(u32*)(buf + i) = 0x10801080;
}

int vifb_pick_format(vifb_par* p) {
    u16 dcr = vi_rd16(p, VI_DCR);
    bool cable = vi_rd16(p, VI_CABLE) & 1;
    // Replaces only the cable bit, 0x80, and keeps the lower seven flags.
    p->flags = (u8)((p->flags & 0x7f) | (cable ? 0x80 : 0));
    bool prog = cable && (opt_scan == 2 || (opt_scan == 0 && (dcr & 4)));
    unsigned fmt = (dcr >> 8) & 3;
    // cand is the PAL choice and ntsc the NTSC one. With no options, no cable and fmt 0, cand is 3
    // and ntsc is 0; an encoder format of 2 then selects "PAL 480i 60Hz", any other value "NTSC
    // 480i".
    int cand = prog ? 4 : opt_rate == 1 ? 2 : opt_rate == 2 ? 3 : fmt == 1 ? 2 : 3;
    int ntsc = prog ? 1 : 0;
    int pick = -1;
    const char* source = "forced";
    if (opt_tv == 2) pick = cand;
    else if (opt_tv == 1) pick = ntsc;
    else if (cand == 2) pick = cand;
    else {
        if (p->ave) {
            int v = vifb_ave_read_format(p->ave);
            if (v >= 0) {
                source = "AVE";
                pick = (v & 0x1f) == 2 ? cand : ntsc;
            }
        }
        // Reached with no encoder or after a failed read. The DCR format then decides: 0 gives
        // NTSC, 1 gives the PAL candidate, and other values fail with p->mode unchanged.
        if (pick < 0) {
            dev_warn(p->dev, "could not get video format from AVE: %d\n", -ENODEV);
            source = "DCR";
            if (fmt == 0) pick = ntsc;
            else if (fmt == 1) pick = cand;
            else return -EINVAL;
        }
    }
    p->mode = &vifb_modes[pick];
    dev_info(p->dev, "format picked is: %d (source: %s)\n", (p->mode->flags & 1) ? 1 : 0, source);
    dev_info(p->dev, "%s%s\n", p->mode->name, source);
    return 0;
}

// The horizontal timing of a standard for the rounded width w.
struct htiming_rule {
    u32 total;  // widths from this up do not fit
    u16 hlw;
    u8 hcs;
    u16 hbs_base, hbe_base, di_hpos, left_margin_base, right_margin_base;
};
const htiming_rule htiming_ntsc = {715, 429, 71, 409, 124, 430, 60, 20};
const htiming_rule htiming_pal = {703, 432, 75, 410, 140, 433, 76, 22};

int htiming(vifb_timing* t, fb_var_info* var, u32 w, const htiming_rule& r) {
    if (w >= r.total) return -EINVAL;
    // Splits the unused width between the two sides, with an odd pixel going to the right. For
    // NTSC at 640, spare is 715 - 1 - 640 = 74 and both sides get 37. The margins become 97 and
    // 57, and 97 + 640 + 57 + 64 is 858, twice the half-line width hlw of 429.
    u32 spare = r.total - 1 - w, left = (spare >> 1) & 0x7fff, right = spare - left;
    t->hlw = r.hlw;
    t->hsy = 64;
    t->hcs = r.hcs;
    t->hce = 105;
    t->hbs = (u16)(r.hbs_base - left);
    t->hbe = (u16)(right + r.hbe_base);
    t->di_hpos = r.di_hpos;
    var->margin_left = (right + r.left_margin_base) & 0xffff;
    var->margin_right = left + r.right_margin_base;
    var->hsync_len = 64;
    return 0;
}

// NTSC interlaced and every progressive mode share the NTSC line.
int vifb_htiming_ntsc(vifb_timing* t, fb_var_info* var, u32 w) { return htiming(t, var, w, htiming_ntsc); }

int vifb_vtiming(vifb_timing* t, fb_var_info* var, u32 y, u32 M, u32 P, u32 Q) {
    if (y > M) return -EINVAL;
    bool interlaced = var->scan_mode != 0;
    // M is the largest height that fits. For 448 interlaced lines with M = 484, P = 22 and Q = 6,
    // spare is 36 and top and bottom are 18 each.
    u32 spare = M - y, top = (spare >> 1) & 0x7fff, bottom = spare - top;
    u32 s = interlaced ? 0 : 1, i = interlaced ? 1 : 0;
    t->active_lines = (u16)(interlaced ? y >> 1 : y);
    t->di_vpos = interlaced ? (y + top) >> 1 : y + top;
    t->equ = (u8)(Q << s);
    var->vsync_len = ((Q << s) * 3) >> 1;
    t->top_border = top;
    // In half-lines, these pairs fill up the field. The same example gives v1 + v2 = 41 + 18 and
    // v3 + v4 = 40 + 19, both 59, and 3 * 6 + 448 + 59 = 525. A progressive frame doubles the
    // terms through s.
    u32 v1 = (i + P + top) << s, v2 = ((1 - i) + bottom) << s, v3 = (P + top) << s, v4 = (bottom + 1) << s;
    // An odd top border swaps the two fields' values. vifb_set_xfb_addr() makes the same test to
    // swap the start lines, so the two must stay in step.
    if (top & 1) {
        t->vto_pre = (u16)v1; t->vto_post = (u16)v2; t->vte_pre = (u16)v3; t->vte_post = (u16)v4;
    } else {
        t->vte_pre = (u16)v1; t->vte_post = (u16)v2; t->vto_pre = (u16)v3; t->vto_post = (u16)v4;
    }
    var->margin_upper = (top + 1) >> 1;
    var->margin_lower = (P + bottom) >> 1;
    return 0;
}

// Serves both as the check callback and as a step of vifb_program_mode(). It rounds the request in
// place, checks it against the current mode and shadow size, and on success stores the timing in
// p. A failed call may leave var partly changed.
int vifb_var_validate(fb_var_info* var, fb_info* info) {
    vifb_par* p = (vifb_par*)info->par;
    device* dev = p->dev;
    if (var->xoff || var->yoff) {
        dev_err(dev, "Non-zero x/y offsets are not supported\n");
        return -EINVAL;
    }
    if (var->gray > 1) return -EINVAL;
    var->nonstd_format = 0;
    if (var->bits_per_pixel != 16) {
        dev_err(dev, "unsupported depth %u\n", var->bits_per_pixel);
        return -EINVAL;
    }
    var->gray = 0;
    var->red = {11, 5, 0};
    var->green = {5, 6, 0};
    var->blue = {0, 5, 0};
    var->alpha = {0, 0, 0};
    u32 yres = (var->yres + 1) & ~1u;
    if (yres > p->mode->height) {
        dev_err(dev, "yres %u out of bounds\n", yres);
        return -EINVAL;
    }
    if (yres < 16) {
        dev_err(dev, "yres %u < 16 is too small\n", yres);
        return -EINVAL;
    }
    u32 yvirt = var->yres_virt < yres ? yres : var->yres_virt;
    // Rounds up to whole groups of 16 pixels, or 32 bytes, so 630 becomes 640. A width of 0 passes
    // the bound check and then becomes the full mode width.
    u32 xres = (var->xres + 15) & ~15u;
    if (xres > p->mode->width) {
        dev_err(dev, "xres %u (%u) out of bounds (max %u)\n", var->xres, xres, p->mode->width);
        return -EINVAL;
    }
    if (!var->xres) xres = p->mode->width;
    u32 xvirt = (var->xres_virt + 15) & ~15u;
    if (xvirt < xres) xvirt = xres;
    // The 64-bit product keeps large virtual sizes from wrapping and passing the test.
    if ((u64)xvirt * yvirt * 2 > p->shadow_size) {
        dev_err(dev, "not enough memory for virtual resolution (%ux%ux%u)\n", xvirt, yvirt, 16);
        return -EINVAL;
    }
    var->xres = xres;
    var->yres = yres;
    var->xres_virt = xvirt;
    var->yres_virt = yvirt;
    var->scan_mode = 1;
    // Progressive needs the cable, a progressive mode and no "interlaced" option; otherwise
    // scan_mode stays 1.
    if (opt_scan != 1 && (p->flags & 0x80)) var->scan_mode = (p->mode->flags & 2) ? 0 : 1;
    vifb_timing t = {};
    int err;
    if (!var->scan_mode) {
        err = vifb_htiming_ntsc(&t, var, xres);
        if (!err) err = vifb_vtiming(&t, var, yres, 484, 22, 6);
        t.bs1 = t.bs2 = t.bs3 = t.bs4 = 0x18;
        t.be1 = t.be2 = t.be3 = t.be4 = 0x040e;
    } else if (p->mode->lines == 625) {
        err = htiming(&t, var, xres, htiming_pal);
        if (!err) err = vifb_vtiming(&t, var, yres, 574, 35, 5);
        t.bs1 = 0x0c; t.bs2 = 0x0b; t.bs3 = 0x0a; t.bs4 = 0x0d;
        t.be1 = 0x026a; t.be2 = 0x0269; t.be3 = 0x026c; t.be4 = 0x026b;
    } else {
        err = vifb_htiming_ntsc(&t, var, xres);
        if (!err) err = vifb_vtiming(&t, var, yres, 484, 22, 6);
        t.bs1 = 0x0c; t.bs2 = 0x0d; t.bs3 = 0x0c; t.bs4 = 0x0d;
        t.be1 = 0x0208; t.be2 = 0x0207; t.be3 = 0x0208; t.be4 = 0x0207;
    }
    if (err) return err;
    // Stored only after both timing steps succeeded, so a rejected request leaves the previous
    // timing in place.
    p->timing = t;
    // The period of a 13.5 MHz pixel clock in picoseconds.
    var->pixel_clock = 74074;
    var->sync_flags = 16;
    return 0;
}

void vifb_display_irqs(vifb_par* p, bool on) {
    if (on) {
        // DI1 fires at the end of the active picture and is the one that starts a conversion. With
        // di_vpos 233 and di_hpos 430 the word is 0x90e901ae. The position comes from p->timing,
        // so it must be armed again after a mode change.
        vi_wr32(p, VI_DI1, 0x90000000 | ((p->timing.di_vpos << 16) & 0x3ff0000) | (p->timing.di_hpos & 0x3ff));
        vi_wr32(p, VI_DI0, 0x90010001);
    } else {
        vi_wr32(p, VI_DI0, 0);
        vi_wr32(p, VI_DI1, 0);
    }
    vi_wr32(p, VI_DI2, 0);
    vi_wr32(p, VI_DI3, 0);
    p->disp_irqs_on = on;
}

void vifb_set_xfb_addr(vifb_par* p, u32 a) {
    u32 b = a;
    // An interlaced frame starts its two fields one line apart, and the parity of the top border
    // decides which field gets the first line. In progressive mode both registers get the same
    // address.
    if (p->info->var.scan_mode) {
        if (p->timing.top_border & 1) {
            b = a;
            a = a + p->dbuf_stride;
        } else {
            b = a + p->dbuf_stride;
        }
    }
    vi_wr32(p, VI_TFBL, 0x10000000 | ((a >> 5) & 0xffffff) | (((a >> 1) & 0xf) << 24));
    vi_wr32(p, VI_BFBL, 0x10000000 | ((b >> 5) & 0xffffff));
}

void wait_handlers(vifb_par* p) {
    // Waits for the handler and its render thread to finish. Display interrupts must be off first,
    // or a new one could start right away.
    if (p->irqs_requested) synchronize_irq((unsigned)p->vi_irq);
}

}  // namespace

// Changes the mode as one transaction: it saves the old state, stops the frame interrupts,
// replaces buffers if their size changes, and programs the engine, the video interface and the
// encoder. A failure before the video interface is reset jumps to fail, which restores the saved
// state. It takes p->lock itself, so callers must not hold it.
extern "C" int vifb_program_mode(vifb_par* p, bool redetect) {
    mutex_lock(&p->lock);
    fb_info* info = p->info;
    vifb_timing old_timing = p->timing;
    fb_var_info old_var = info->var;
    fb_fix_info old_fix = info->fix;
    u8* old_screen = info->screen_vaddr;
    u32 old_screen_bytes = info->screen_bytes;
    u8 old_flags = p->flags;
    const vifb_mode* old_mode = p->mode;
    vifb_shadow* old_shadow = p->shadow;
    u8* old_dbuf = p->dbuf;
    u32 old_dbuf_dma = p->dbuf_dma, old_dbuf_size = p->dbuf_size, old_stride = p->dbuf_stride;
    bool irqs_were = p->disp_irqs_on;
    bool replaced = false;
    int err = 0;
    u16 dcr_old;
    vifb_display_irqs(p, false);
    // After this no conversion is running, so the buffers and the engine state can change.
    wait_handlers(p);
    if (p->gx_disabled) {
        err = -EIO;
        goto fail;
    }
    // Without redetect, a new format is picked only when the cable was plugged in or pulled since
    // the last pick.
    if (redetect || ((p->flags >> 7) & 1) != (vi_rd16(p, VI_CABLE) & 1)) {
        err = vifb_pick_format(p);
        if (err) goto fail;
    }
    {
        u32 stride = 2u * p->mode->width, size = stride * p->mode->height;
        // A switch between "NTSC 480i" and "NTSC 480p" keeps its buffers; going to "PAL 576i"
        // grows them from 573440 to 734720 bytes.
        if (stride != p->dbuf_stride || size != p->dbuf_size) {
            // Clients that mapped the shadow would keep drawing into the old pages, so a mapped
            // buffer is not replaced.
            if (p->shadow && __atomic_load_n(&p->shadow->map_count, __ATOMIC_SEQ_CST)) {
                err = -EBUSY;
                goto fail;
            }
            dma_addr_t dma;
            u8* dbuf = (u8*)dma_alloc_coherent(p->dev, size, &dma, GFP_KERNEL);
            if (!dbuf) {
                err = -ENOMEM;
                goto fail;
            }
            vifb_shadow* s = shadow_alloc(p->dev, p->mode->width * p->mode->height * 2);
            if (!s) {
                dma_free_coherent(p->dev, size, dbuf, dma);
                err = -ENOMEM;
                goto fail;
            }
            fill_black(dbuf, size);
            // Carries the old picture over, cut to the smaller height and line length. Source and
            // target step by their own line sizes.
            u32 rows = p->mode->height < old_var.yres ? p->mode->height : old_var.yres;
            u32 line = old_fix.line_bytes < stride ? old_fix.line_bytes : stride;
            for (u32 r = 0; r < rows && old_shadow; r++)
                memcpy(s->vaddr + r * stride, old_shadow->vaddr + r * old_fix.line_bytes, line);
            p->dbuf = dbuf;
            p->dbuf_dma = (u32)dma;
            p->dbuf_size = size;
            p->dbuf_stride = stride;
            // The old buffers are kept until the new mode is in place, because the fail path may
            // need them.
            use_shadow(p, s);
            replaced = true;
        }
    }
    if (p->mode != old_mode) {
        info->var.xres = info->var.xres_virt = p->mode->width;
        info->var.yres = info->var.yres_virt = p->mode->height;
        info->var.xoff = info->var.yoff = 0;
    }
    // Must follow the buffer swap, since it checks against p->shadow_size and computes the timing
    // used below.
    err = vifb_var_validate(&info->var, info);
    if (err) goto fail;
    info->fix.mem_start = p->shadow_dma;
    info->fix.line_bytes = info->var.xres_virt * 2;
    info->fix.visual_kind = 2;
    info->fix.mem_len = info->fix.line_bytes * info->var.yres_virt;
    info->screen_vaddr = p->shadow_vaddr;
    info->screen_bytes = info->fix.mem_len;
    dcr_old = vi_rd16(p, VI_DCR);
    // Turns the display off while the engine is set up; dcr_old allows this to be undone.
    vi_wr16(p, VI_DCR, (u16)(dcr_old & ~1u));
    vifb_gx_setup_stream(p);
    vifb_gx_flush(p);
    // Once idle, the engine has taken in the new addresses, so the old buffers can be freed
    // further down.
    err = vifb_gx_wait_idle(p);
    if (err) {
        p->gx_disabled = 1;
        vi_wr16(p, VI_DCR, dcr_old);
        goto fail;
    }
    p->flip_addr[0] = p->flip_addr[1] = p->dbuf_dma;
    p->flip_index = p->flip_pending = 0;
    vi_wr16(p, VI_DCR, 0x0002);
    udelay(2);
    vi_wr16(p, VI_DCR, 0);
    // Uses scan_mode and the top border, so it comes after the validation.
    vifb_set_xfb_addr(p, p->dbuf_dma);
    {
        const vifb_timing& t = p->timing;
        // For 448 interlaced lines, equ is 6 and active_lines 224, which gives 0x0e06.
        vi_wr16(p, VI_VTR, (u16)(t.equ | ((t.active_lines << 4) & 0x3ff0)));
        vi_wr32(p, 0x04, (t.hlw & 0x1ff) | ((u32)t.hce << 16 & 0x7f0000) | ((u32)t.hcs << 24 & 0x7f000000));
        vi_wr32(p, 0x08, (t.hsy & 0x7f) | ((u32)t.hbe << 7 & 0x1ff80) | ((u32)t.hbs << 17 & 0x7fe0000));
        vi_wr32(p, 0x0c, (t.vto_pre & 0x3ff) | ((u32)t.vto_post << 16 & 0x3ff0000));
        vi_wr32(p, 0x10, (t.vte_pre & 0x3ff) | ((u32)t.vte_post << 16 & 0x3ff0000));
        vi_wr32(p, 0x14, (t.bs1 & 0x1f) | ((u32)t.be1 << 5 & 0xffe0) | ((u32)t.bs3 << 16 & 0x1f0000) | ((u32)t.be3 << 21));
        vi_wr32(p, 0x18, (t.bs2 & 0x1f) | ((u32)t.be2 << 5 & 0xffe0) | ((u32)t.bs4 << 16 & 0x1f0000) | ((u32)t.be4 << 21));
        vi_wr32(p, 0x20, 0);
        vi_wr32(p, 0x28, 0);
        u32 fetch = p->dbuf_stride >> 5;
        // The step is in 32-byte units, 40 for a 1280-byte line. Interlaced modes double it to 80
        // so that each field skips the other field's lines.
        if (!(p->mode->flags & 2)) fetch *= 2;
        // The high byte counts groups of 16 pixels: 640 gives 0x28, and with an interlaced step of
        // 80 the register gets 0x2850.
        vi_wr16(p, VI_HSW, (u16)((((info->var.xres + 15 + (info->var.xoff & 15)) << 4) & 0xff00) | (fetch & 0xff)));
        vi_wr16(p, 0x4a, 0x0100);
        static const u32 coeff[7] = {0x1ae771f0, 0x0db4a574, 0x00c1188e, 0xc4c0cbe2, 0xfcecdecf, 0x13130f08, 0x00080c0f};
        for (int i = 0; i < 7; i++) vi_wr32(p, 0x4c + 4 * i, coeff[i]);
        vi_wr32(p, 0x68, 0x00ff0000);
        vi_wr16(p, 0x6c, (p->mode->flags & 2) ? 1 : 0);
        vi_wr16(p, 0x72, 0);
        vi_wr16(p, 0x74, 0);
        vi_wr16(p, 0x76, 0x00ff);
        vi_wr32(p, 0x78, 0x00ff00ff);
        vi_wr32(p, 0x7c, 0x00ff00ff);
    }
    // Sets scan type and line standard with the enable bit still clear. vifb_pick_format() reads
    // these bits back when it picks again.
    vi_wr16(p, VI_DCR, (u16)(((p->mode->flags & 2) ? 4 : 0) | (p->mode->lines == 625 ? 0x100 : 0)));
    if (p->ave) {
        int e = vifb_ave_setup(p);
        if (e) {
            dev_err(p->dev, "AVE setup failed: %d\n", e);
            // An encoder error is returned to the caller, but the new mode stays in effect.
            err = e;
        }
    }
    vi_wr16(p, VI_DCR, (u16)(vi_rd16(p, VI_DCR) | 1));
    // Nothing uses the old buffers any more. The shadow is released through its count, which frees
    // it at the last reference.
    if (replaced) {
        if (old_dbuf) dma_free_coherent(p->dev, old_dbuf_size, old_dbuf, old_dbuf_dma);
        shadow_put(old_shadow);
    }
    // Restores the earlier on or off state, so a call made during registration does not start
    // frames too soon.
    vifb_display_irqs(p, irqs_were);
    mutex_unlock(&p->lock);
    return err;
fail:
    // p points at the new buffers here, so they are released before the old pointers go back in.
    if (replaced) {
        dma_free_coherent(p->dev, p->dbuf_size, p->dbuf, p->dbuf_dma);
        shadow_put(p->shadow);
        p->dbuf = old_dbuf;
        p->dbuf_dma = old_dbuf_dma;
        p->dbuf_size = old_dbuf_size;
        p->dbuf_stride = old_stride;
        if (old_shadow) use_shadow(p, old_shadow);
    }
    p->mode = old_mode;
    p->flags = old_flags;
    p->timing = old_timing;
    info->var = old_var;
    info->fix = old_fix;
    info->screen_vaddr = old_screen;
    info->screen_bytes = old_screen_bytes;
    vifb_display_irqs(p, irqs_were);
    mutex_unlock(&p->lock);
    return err;
}

namespace {

int vifb_par_apply(fb_info* info) {
    vifb_par* p = (vifb_par*)info->par;
    if (opt_pan) {
        info->fix.xpan_step = 2;
        info->fix.ypan_step = 1;
        info->flags |= FBINFO_PAN_VERTICAL;
    } else {
        info->fix.xpan_step = info->fix.ypan_step = 0;
    }
    // Passing false keeps the current format unless the cable state changed.
    return vifb_program_mode(p, false);
}

int vifb_colour_reg_set(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info* info) {
    if (regno >= info->colour_map.len) return 1;
    u32 depth = info->var.bits_per_pixel;
    if (depth < 8 || depth > 32) return 0;
    u32* pal = info->console_palette;
    if (depth == 16) {
        // Colour components are 16 bits wide and keep their top bits. In the 5-6-5 branch red
        // 0xffff, green 0x8000 and blue 0 give 0xf800 | 0x0400 = 0xfc00.
        if (info->var.red.offset == 10) pal[regno] = ((green >> 6) & 0x3e0) | (blue >> 11) | ((red >> 1) & 0x7c00);
        else pal[regno] = ((green >> 5) & 0x7e0) | (red & 0xf800) | (blue >> 11);
    } else {
        pal[regno] = (green & 0xff00) | (blue >> 8) | ((red << 8) & 0xffff0000);
    }
    return 0;
}

long vifb_mem_read(fb_info* info, user_ptr<char> buf, size_t count, s64* pos) {
    vifb_par* p = (vifb_par*)info->par;
    // Holds off vifb_program_mode(), which could otherwise replace the shadow in the middle of the
    // read.
    mutex_lock(&p->lock);
    long r = fb_sysmem_read(info, buf, count, pos);
    mutex_unlock(&p->lock);
    return r;
}

long vifb_mem_write(fb_info* info, user_ptr<const char> buf, size_t count, s64* pos) {
    vifb_par* p = (vifb_par*)info->par;
    // Taken for the same reason as in vifb_mem_read().
    mutex_lock(&p->lock);
    long r = fb_sysmem_write(info, buf, count, pos);
    mutex_unlock(&p->lock);
    return r;
}

void shadow_area_open(vm_area_struct* vma) {
    vifb_shadow* s = (vifb_shadow*)vma->vm_private_data;
    // Two counts with two jobs: refs keeps the memory alive, while map_count makes
    // vifb_program_mode() refuse to replace a mapped shadow.
    __atomic_add_fetch(&s->refs, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&s->map_count, 1, __ATOMIC_SEQ_CST);
}

void shadow_area_close(vm_area_struct* vma) {
    vifb_shadow* s = (vifb_shadow*)vma->vm_private_data;
    // Drops map_count first, because shadow_put() may free s.
    __atomic_sub_fetch(&s->map_count, 1, __ATOMIC_SEQ_CST);
    shadow_put(s);
}

const vm_area_operations shadow_area_ops = {.open = shadow_area_open, .close = shadow_area_close};

int vifb_map_memory(fb_info* info, vm_area_struct* vma) {
    vifb_par* p = (vifb_par*)info->par;
    mutex_lock(&p->lock);
    vifb_shadow* s = p->shadow;
    int err = dma_mmap_attrs(p->dev, vma, s->vaddr, s->dma, s->size, 0);
    if (!err) {
        vma->vm_private_data = s;
        vma->vm_ops = &shadow_area_ops;
        // The open callback is not run for the first mapping, so it is called by hand to balance
        // the later close. The lock makes the new count visible before a mode change can test it.
        shadow_area_open(vma);
    }
    mutex_unlock(&p->lock);
    return err;
}

const fb_ops_table vifb_ops = {
    .fb_read = vifb_mem_read,
    .fb_write = vifb_mem_write,
    .fb_var_check = vifb_var_validate,
    .fb_set_par = vifb_par_apply,
    .fb_colreg_set = vifb_colour_reg_set,
    .fb_rect_fill = sys_fillrect,
    .fb_area_copy = sys_copyarea,
    .fb_image_draw = sys_imageblit,
    .fb_mmap = vifb_map_memory,
};

irqreturn_t vifb_vi_interrupt(int, void* cookie) {
    vifb_par* p = (vifb_par*)cookie;
    u32 v = vi_rd32(p, VI_DI0);
    // DI0 is only acknowledged. If DI1 is pending as well, its status bit stays set for the next
    // run of this handler.
    if (v & 0x80000000) {
        p->irq_source = 0;
        vi_wr32(p, VI_DI0, v & ~0x80000000u);
        return IRQ_CLAIMED;
    }
    v = vi_rd32(p, VI_DI1);
    if (v & 0x80000000) {
        p->irq_source = 1;
        // Writes the word back with bit 31 cleared, which acknowledges the event and keeps its
        // position and enable bits. Only this interrupt wakes the render thread.
        vi_wr32(p, VI_DI1, v & ~0x80000000u);
        return IRQ_WAKE_THREAD;
    }
    return IRQ_UNCLAIMED;
}

irqreturn_t vifb_render_thread(int, void* cookie) {
    vifb_par* p = (vifb_par*)cookie;
    // The conversion sleeps, which is why it runs in the thread. The time is taken once, after the
    // first successful frame.
    if (!p->gx_disabled && !vifb_gx_convert_frame(p) && !vifb_first_picture_ns) vifb_first_picture_ns = ktime_get();
    {
        // Keeps the thread from being scheduled out between the two address writes, which would
        // leave the fields pointing at different frames for longer.
        preempt_guard g;
        if (p->flip_pending) {
            p->flip_index ^= 1;
            vifb_set_xfb_addr(p, p->flip_addr[p->flip_index]);
            p->flip_pending = 0;
        }
    }
    // Waiters are woken every frame, even when the conversion failed or is disabled.
    wake_up_all(&p->vtrace_waitq);
    return IRQ_CLAIMED;
}

of_node* find_compatible(const char* compat) { return of_next_compatible_node(nullptr, nullptr, compat); }

void* map_node(of_node* np, u32* phys) {
    // A null node gives a null mapping, so the result of find_compatible() can be passed straight
    // in.
    if (!np) return nullptr;
    resource r;
    if (of_reg_to_resource(np, 0, &r)) return nullptr;
    if (phys) *phys = (u32)r.start;
    return ioremap(r.start, r.end - r.start + 1);
}

int vifb_attach(platform_dev* pdev) {
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    u32 v;
    // The EFB properties only have to be present; their values are not used.
    if (!np || of_property_read_u32_at(np, "efb-start", 0, &v) || of_property_read_u32_at(np, "efb-size", 0, &v)) {
        dev_err(dev, "missing EFB description\n");
        return -ENODEV;
    }
    fb_info* info = fb_info_create(sizeof(vifb_par), dev);
    if (!info) return -ENOMEM;
    vifb_par* p = (vifb_par*)info->par;
    p->info = info;
    p->dev = dev;
    info->fbops = &vifb_ops;
    info->var.bits_per_pixel = 16;
    info->var.height_mm = 448;
    info->var.width_mm = 640;
    info->var.scan_mode = 1;
    strscpy(info->fix.id, "gcn-vifb", sizeof info->fix.id);
    info->fix.visual_kind = 2;
    info->fix.caps = 1;
    int err = -ENODEV;
    p->vi_irq = platform_irq_by_index(pdev, 0);
    of_node* pe = find_compatible("nintendo,flipper-gx-pe");
    p->pe_irq = pe ? (int)irq_of_parse_and_map(pe, 1) : 0;
    resource* res = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    p->vi_regs = res ? (u8*)ioremap(res->start, res->end - res->start + 1) : nullptr;
    if (!p->vi_regs) goto free_info;
    p->cp_regs = (u8*)map_node(find_compatible("nintendo,flipper-gx-cp"), nullptr);
    p->pe_regs = (u8*)map_node(pe, nullptr);
    p->pi_regs = (u8*)map_node(find_compatible("nintendo,flipper-pi"), nullptr);
    p->gx_fifo = (u8*)map_node(find_compatible("nintendo,flipper-gx-fifo"), &p->gx_fifo_phys);
    // All mappings and both interrupts are checked together; a PE interrupt of 0 counts as absent.
    if (!p->cp_regs || !p->pe_regs || !p->pi_regs || !p->gx_fifo || p->pe_irq <= 0 || p->vi_irq < 0) {
        dev_err(dev, "unable to map GX registers\n");
        goto free_info;
    }
    p->clock_hz = 243000000;
    if (np->parent) of_property_read_u32_at(np->parent, "clock-frequency", 0, &p->clock_hz);
    mutex_init(&p->lock);
    init_waitqueue_head(&p->vtrace_waitq);
    // Pulses bit 1 by read-modify-write, which keeps the format and scan bits that
    // vifb_pick_format() reads next.
    vi_wr16(p, VI_DCR, (u16)(vi_rd16(p, VI_DCR) | 2));
    vi_wr16(p, VI_DCR, (u16)(vi_rd16(p, VI_DCR) & ~2u));
    err = vifb_pick_format(p);
    if (err) goto free_info;
    // Limits buffers to 29-bit addresses, which after the shift by 5 fit the 24-bit address fields
    // of the engine.
    dma_set_mask(dev, 0x1fffffff);
    dma_set_coherent_mask(dev, 0x1fffffff);
    err = -ENOMEM;
    {
        dma_addr_t dma;
        p->dbuf_stride = 2u * p->mode->width;
        p->dbuf_size = p->dbuf_stride * p->mode->height;
        p->dbuf = (u8*)dma_alloc_coherent(dev, p->dbuf_size, &dma, GFP_KERNEL);
        if (!p->dbuf) goto free_info;
        p->dbuf_dma = (u32)dma;
        vifb_shadow* s = shadow_alloc(dev, p->mode->width * p->mode->height * 2);
        if (!s) goto free_dbuf;
        use_shadow(p, s);
        p->lut = (u8*)dma_alloc_coherent(dev, 256, &dma, GFP_KERNEL);
        if (!p->lut) goto free_shadow;
        p->lut_dma = (u32)dma;
        vifb_lut_fill(p->lut);
        if (vifb_dma_noncoherent(p)) __dma_sync_single_for_device(dev, p->lut_dma, 256, 1);
        info->fix.mem_start = p->shadow_dma;
        info->fix.mem_len = p->shadow_size;
        info->fix.line_bytes = p->dbuf_stride;
        info->screen_vaddr = p->shadow_vaddr;
        info->screen_bytes = p->shadow_size;
        info->flags |= FBINFO_SYSTEM_MEMORY;
        p->cmd_ring = (u8*)dma_alloc_coherent(dev, 4096, &dma, GFP_KERNEL);
        if (!p->cmd_ring) goto free_lut;
        p->cmd_ring_dma = (u32)dma;
    }
    // Needs the ring, both frame buffers and the lookup table, because the setup stream carries
    // their addresses.
    err = vifb_gx_bringup(p);
    if (err) goto free_ring;
    if (vifb_pending_ave) {
        int e = vifb_ave_attach(p, vifb_pending_ave);
        // Not fatal: the display also works without the encoder attached.
        if (e) dev_err(dev, "unable to attach AVE: error %d\n", e);
    }
    info->var.xres = p->mode->width;
    info->var.yres = p->mode->height;
    p->flip_index = 0;
    p->gx_disabled = 0;
    // Must be ready before the PE interrupt is requested, as its handler completes it.
    init_completion(&p->gx_done);
    info->console_palette = p->pseudo_palette;
    err = fb_cmap_create(&info->colour_map, 16, false);
    if (err) goto free_ring;
    // Fills p->timing, from which the interrupt positions are taken.
    err = vifb_var_validate(&info->var, info);
    if (err) goto free_cmap;
    info->fix.mem_len = info->fix.line_bytes * info->var.yres_virt;
    info->screen_bytes = info->fix.mem_len;
    memset(p->shadow_vaddr, 0, p->shadow_size);
    fill_black(p->dbuf, p->dbuf_size);
    vifb_display_irqs(p, false);
    err = request_threaded_irq((unsigned)p->vi_irq, vifb_vi_interrupt, vifb_render_thread, IRQ_REQ_ONESHOT, "gcn-vifb", p);
    if (err) goto free_cmap;
    // Stays a hard interrupt handler, because the render thread sleeps until it signals.
    err = request_irq((unsigned)p->pe_irq, vifb_pe_irq, IRQ_REQ_NO_THREAD | IRQ_REQ_COND_ONESHOT, "gcn-vifb-pe", p);
    if (err) {
        free_irq((unsigned)p->vi_irq, p);
        goto free_cmap;
    }
    p->irqs_requested = 1;
    dev_set_drvdata(&pdev->dev, p);
    // Clients can call in from here on, so the interrupts and buffers they rely on are already set
    // up.
    err = fb_register(info);
    if (err) {
        vi_wr16(p, VI_DCR, 0);
        free_irq((unsigned)p->vi_irq, p);
        free_irq((unsigned)p->pe_irq, p);
        goto free_cmap;
    }
    printk(KERN_INFO "gcn-vifb: fb%d: %s frame buffer device (GX indirect RGB565)\n", info->node, info->fix.id);
    // Frames start only after registration has succeeded.
    vifb_display_irqs(p, true);
    if (!vifb_current) vifb_current = p;
    return 0;
// The labels undo the steps in reverse order, each falling through to the next.
free_cmap:
    fb_cmap_free(&info->colour_map);
free_ring:
    dma_free_coherent(dev, 4096, p->cmd_ring, p->cmd_ring_dma);
free_lut:
    dma_free_coherent(dev, 256, p->lut, p->lut_dma);
free_shadow:
    shadow_put(p->shadow);
free_dbuf:
    dma_free_coherent(dev, p->dbuf_size, p->dbuf, p->dbuf_dma);
free_info:
    fb_info_destroy(info);
    return err;
}

void vifb_detach(platform_dev* pdev) {
    vifb_par* p = (vifb_par*)dev_get_drvdata(&pdev->dev);
    if (!p) return;
    // Interrupts are stopped and freed first, so no handler can touch the buffers released below.
    vifb_display_irqs(p, false);
    free_irq((unsigned)p->vi_irq, p);
    free_irq((unsigned)p->pe_irq, p);
    fb_unregister(p->info);
    vi_wr16(p, VI_DCR, 0);
    fb_cmap_free(&p->info->colour_map);
    dma_free_coherent(p->dev, 4096, p->cmd_ring, p->cmd_ring_dma);
    dma_free_coherent(p->dev, 256, p->lut, p->lut_dma);
    // A client's mapping may still hold the shadow, which then lives on until that mapping closes.
    shadow_put(p->shadow);
    dma_free_coherent(p->dev, p->dbuf_size, p->dbuf, p->dbuf_dma);
    vifb_ave_detach(p);
    if (vifb_current == p) vifb_current = nullptr;
    // Comes last, because p lies inside info.
    fb_info_destroy(p->info);
}

void vifb_power_down(platform_dev* pdev) {
    vifb_par* p = (vifb_par*)dev_get_drvdata(&pdev->dev);
    if (!p) return;
    // Stops frames and resets the video interface but frees nothing.
    vifb_display_irqs(p, false);
    wait_handlers(p);
    vi_wr16(p, VI_DCR, 2);
    vi_wr16(p, VI_DCR, 0);
}

const of_match_entry vifb_of_match[] = {{.compatible = "nintendo,flipper-vi"}, {}};
platform_drv vifb_driver = {
    .probe = vifb_attach,
    .remove = vifb_detach,
    .shutdown = vifb_power_down,
    .driver = {.name = "gcn-vifb", .of_match_table = vifb_of_match},
};

void parse_options(char* opts) {
    for (char* tok = opts; tok;) {
        char* next = strchr(tok, ',');
        // Cuts the string in place at each comma. Unknown and empty words are ignored, and a later
        // option overrides an earlier one.
        if (next) *next++ = 0;
        if (!*tok) {
        } else if (!strcmp(tok, "redraw")) opt_pan = 0;
        else if (!strcmp(tok, "interlaced")) opt_scan = 1;
        else if (!strcmp(tok, "progressive")) opt_scan = 2;
        else if (!strcmp(tok, "50Hz")) opt_rate = 1;
        else if (!strcmp(tok, "60Hz")) opt_rate = 2;
        else if (!strncmp(tok, "tv=", 3)) {
            if (!strncmp(tok + 3, "PAL", 3)) opt_tv = 2;
            else if (!strncmp(tok + 3, "NTSC", 4)) opt_tv = 1;
        }
        tok = next;
    }
}

int vifb_module_start() {
    printk(KERN_INFO "gcn-vifb: %s - version %s\n", "Nintendo GameCube/Wii Video Interface (VI) driver", "2.5t");
    char* opts = nullptr;
    if (fb_options_for("gcn-vifb", &opts)) return -ENODEV;
    // The second name is tried only when the first gave no options.
    if (!opts && fb_options_for("gcnfb", &opts)) return -ENODEV;
    if (opts && *opts) {
        printk(KERN_INFO "gcn-vifb: options: %s\n", opts);
        parse_options(opts);
    }
    // The options now live in plain integers, so the string can go.
    kfree(opts);
    // The table has no 50 Hz mode that is progressive or NTSC, so the rate option gives way.
    if (opt_rate == 1 && (opt_scan == 2 || opt_tv == 1)) {
        printk(KERN_INFO "gcn-vifb: ignoring forced 50Hz setting\n");
        opt_rate = 0;
    }
    int ave = vifb_ave_register();
    if (ave) printk(KERN_ERR "gcn-vifb: failed to register AVE (%d)\n", ave);
    int err = platform_driver_register(&vifb_driver);
    if (err) {
        printk(KERN_ERR "gcn-vifb: failed to register driver (%d)\n", err);
        // Unregisters the encoder driver only if its own registration succeeded.
        if (!ave) vifb_ave_unregister();
    }
    return err;
}
device_initcall(vifb_module_start);

}  // namespace
