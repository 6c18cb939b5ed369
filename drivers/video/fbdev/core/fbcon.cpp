// The framebuffer console: draws the virtual consoles on framebuffers with
// bitmap fonts, takes the consoles over when the first framebuffer
// registers, keeps per-console fonts and geometry, scrolls by redrawing and
// loads the terminal palette into the framebuffer's colour map; a delayed
// work item blinks the cursor, and the class device "fbcon" shows the
// rotation and the blinking.
#include <orvex/console.h>
#include <orvex/crc.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/font.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/time.h>
#include <orvex/vt.h>
#include <orvex/workqueue.h>

#include "fbcon_internal.h"

namespace {

struct fbcon_console_rec {
    font_data* font;  // none when the console has no font yet
    unsigned font_w, font_h, font_count;
    fb_var_info var;
    const fb_video_mode* mode;  // the mode of the framebuffer's list the console uses, or none
    // The visible window inside the virtual area, in text rows. Scrolling
    // redraws, so the window stays at the top.
    s16 scroll_offset;
    u32 virtual_rows;
};

u32 virtual_rows_of(const fb_info* info, unsigned fh) {
    u32 rows = fh ? info->var.yres_virt / fh : 0;
    return rows ? rows : 1;
}

fbcon_console_rec fbcon_consoles[VT_CONSOLES];
fb_info* fbcon_fb_table[FB_MAX];
int fbcon_fb_count;
int fbcon_primary = -1;
s8 fbcon_con_map[VT_CONSOLES];
u8 fbcon_boot_map[VT_CONSOLES];
int fbcon_first_vc = 0, fbcon_last_vc = VT_CONSOLES - 1;
bool fbcon_default_bind = true;
bool fbcon_bound;
char fbcon_font_name[40];
u16 pal_red[16], pal_green[16], pal_blue[16];
fb_colour_map fbcon_palette = {0, 16, pal_red, pal_green, pal_blue, nullptr};
bool fbcon_map_ready;
bool fbcon_blink_enabled = true;
int fbcon_boot_rotation = -1;
u32 fbcon_margin_colour;
// -1 no logo reserved yet, -2 a reservation made by init, -3 never; a
// console number while that console shows the reservation.
int fbcon_logo_state = -1;
device* fbcon_device;

extern const con_switch_ops fbcon_ops;

int fbcon_setup(char* str) {
    for (char* item = str; item && *item;) {
        char* next = strchr(item, ',');
        if (next) *next++ = 0;
        if (!strncmp(item, "font:", 5)) strscpy(fbcon_font_name, item + 5, sizeof fbcon_font_name);
        else if (!strncmp(item, "scrollback:", 11)) printk(KERN_WARNING "Ignoring scrollback size option\n");
        else if (!strncmp(item, "map:", 4)) {
            const char* digits = item + 4;
            size_t n = strlen(digits);
            if (n)
                for (int i = 0; i < VT_CONSOLES; i++) fbcon_boot_map[i] = (u8)((digits[i % n] - '0') % 32);
        } else if (!strncmp(item, "vc:", 3)) {
            char* end;
            unsigned long first = simple_strtoul(item + 3, &end, 10);
            fbcon_first_vc = first >= 1 && first <= 63 ? (int)first - 1 : 0;
            if (*end == '-') {
                long last = (long)simple_strtoul(end + 1, nullptr, 10) - 1;
                fbcon_last_vc = last < fbcon_first_vc || last > 62 ? 62 : (int)last;
            }
            fbcon_default_bind = false;
        } else if (!strncmp(item, "margin:", 7)) {
            fbcon_margin_colour = (u32)simple_strtoul(item + 7, nullptr, 0);
        } else if (!strncmp(item, "rotate:", 7)) {
            unsigned long r = simple_strtoul(item + 7, nullptr, 0);
            fbcon_boot_rotation = r > 3 ? 0 : (int)r;
        }
        item = next;
    }
    return 1;
}
__setup("fbcon=", fbcon_setup);

void map_init() {
    if (fbcon_map_ready) return;
    for (auto& m : fbcon_con_map) m = -1;
    fbcon_map_ready = true;
}

fb_info* info_of(vc_record* vc) {
    int node = vc->num < VT_CONSOLES ? fbcon_con_map[vc->num] : -1;
    return node >= 0 ? fbcon_fb_table[node] : nullptr;
}

fbcon_dev_rec* rec_of(fb_info* info) { return info ? info->fbcon_state : nullptr; }

bool active(vc_record* vc, fb_info* info) {
    fbcon_dev_rec* r = rec_of(info);
    return info && r && !info->state && vc->mode == 0 && !r->text_hidden && vt_console_visible(vc) &&
           vc->num < VT_CONSOLES && fbcon_consoles[vc->num].font;
}

void blink_fn(work_item* w);

void fb_release_locked(fb_info* info) {
    if (!info->fbops->fb_release) return;
    mutex_lock(&info->lock);
    info->fbops->fb_release(info, 0);
    mutex_unlock(&info->lock);
}

// The driver's module stays while fbcon draws on its framebuffer.
int fbcon_fb_open(fb_info* info) {
    if (info->fbcon_state) return 0;
    if (!try_module_get(info->fbops->owner)) return -ENODEV;
    if (info->fbops->fb_open_hook) {
        mutex_lock(&info->lock);
        int err = info->fbops->fb_open_hook(info, 0);
        mutex_unlock(&info->lock);
        if (err) {
            module_put(info->fbops->owner);
            return -ENODEV;
        }
    }
    fbcon_dev_rec* r = (fbcon_dev_rec*)kzalloc(sizeof(fbcon_dev_rec), GFP_KERNEL);
    if (!r) {
        fb_release_locked(info);
        module_put(info->fbops->owner);
        return -ENOMEM;
    }
    r->info = info;
    INIT_DELAYED_WORK(&r->blink_work, blink_fn);
    r->rotate = fbcon_boot_rotation >= 0 ? fbcon_boot_rotation : 0;
    r->blink_interval = 200;
    r->current_console = -1;
    r->cursor_x = r->cursor_y = -1;
    r->glyph_ops = &fbcon_bitblit;
    r->cursor.reset = true;
    info->fbcon_state = r;
    return 0;
}

// Undoes fbcon_fb_open: the blink work is stopped (and waited for) before
// the record goes.
void fbcon_fb_release(fb_info* info) {
    fbcon_dev_rec* r = info->fbcon_state;
    if (!r) return;
    cancel_delayed_work_sync(&r->blink_work);
    fbcon_cursor_state_free(&r->cursor);
    kfree(r);
    info->fbcon_state = nullptr;
    fb_release_locked(info);
    module_put(info->fbops->owner);
}

void give_font(vc_record* vc, fb_info* info) {
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    if (c.font) return;
    fbcon_console_rec& fg = fbcon_consoles[vt_foreground];
    if (fg.font && vc->num != vt_foreground) {
        c.font = fg.font;
        c.font_w = fg.font_w;
        c.font_h = fg.font_h;
        c.font_count = fg.font_count;
    } else {
        const console_font_desc* f = fbcon_font_name[0] ? font_lookup_name(fbcon_font_name) : nullptr;
        if (!f)
            f = font_pick_default(info->var.xres, info->var.yres, (const u32*)&info->pixmap_info.glyph_widths_ok,
                                  info->pixmap_info.glyph_heights_ok);
        c.font = font_builtin_block(f);
        c.font_w = f->width;
        c.font_h = f->height;
        c.font_count = f->glyph_count;
    }
    font_data_ref(c.font);
    vc->font = {c.font_w, c.font_h, c.font_count, c.font};
}

// The colour index of a cell's foreground or background at the
// framebuffer's depth; a blanked screen draws everything in colour 0.
u32 fbcon_colour_of(vc_record* vc, fb_info* info, u16 cell, bool foreground) {
    bool wide = vc->font_512_mask == 0x100;
    if (vt_console_blanked) cell = (u16)(vc->erase_cell & (wide ? 0x1ff : 0xff));
    u32 depth = fb_colour_depth(&info->var, &info->fix);
    if (depth == 1) {
        u32 len = max(info->var.red.length, max(info->var.green.length, info->var.blue.length));
        u32 on = ~(0xfffu << len) & 0xff, fg = on, bg = 0;
        if (info->fix.visual_kind == 0) fg = 0, bg = on;
        if (vt_console_blanked) fg = bg;
        return foreground ? fg : bg;
    }
    u32 c = foreground ? (wide ? (cell >> 9) & 0xf : (cell >> 8) & 0xf) : (wide ? (cell >> 13) & 0x7 : (cell >> 12) & 0xf);
    if (depth == 2) {
        static const u8 four[9] = {0, 2, 2, 2, 2, 2, 2, 1, 1};
        return c > 8 ? 3 : four[c];
    }
    return depth == 3 ? c & 7 : c;
}

// Draws count cells of one row with the colours of the first.
void put_cells(vc_record* vc, fb_info* info, const u16* cells, unsigned count, unsigned y, unsigned x) {
    info->fbcon_state->glyph_ops->put_cells(vc, info, cells, (int)count, (int)y, (int)x,
                                            fbcon_colour_of(vc, info, cells[0], true),
                                            fbcon_colour_of(vc, info, cells[0], false));
}

void blink_queue(fbcon_dev_rec* r);
void blink_stop(fbcon_dev_rec* r);

int rotation_of(const fb_info* info) {
    if (fbcon_boot_rotation >= 0) return fbcon_boot_rotation;
    return info->rotate_hint >= 0 ? info->rotate_hint : 0;
}

// The primary framebuffer is opened for the foreground console, which gets
// a font and the size the framebuffer gives it; the text stays hidden
// until a console is initialised on it.
const char* fbcon_startup() {
    if (!fbcon_fb_count || fbcon_primary < 0) return "frame buffer device";
    fb_info* info = fbcon_fb_table[fbcon_primary];
    if (!info || fbcon_fb_open(info)) return nullptr;
    fbcon_dev_rec* r = info->fbcon_state;
    r->current_console = -1;
    r->text_hidden = true;
    r->rotate = rotation_of(info);
    r->glyph_ops = &fbcon_bitblit;
    if (vc_record* vc = vt_console_get((unsigned)vt_foreground)) {
        give_font(vc, info);
        const fbcon_console_rec& c = fbcon_consoles[vc->num];
        vt_console_resize_plain(vc, info->var.xres / c.font_w, info->var.yres / c.font_h, false);
    }
    blink_queue(r);
    return "frame buffer device";
}

void fbcon_init(vc_record* vc, bool init) {
    map_init();
    if (fbcon_primary < 0) {
        printk(KERN_WARNING "fbcon: no primary framebuffer\n");
        return;
    }
    if (fbcon_con_map[vc->num] < 0) fbcon_con_map[vc->num] = (s8)fbcon_primary;
    fb_info* info = info_of(vc);
    if (!info) return;
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    // A mode the framebuffer does not list leaves the console undrawn there.
    c.var = info->var;
    c.mode = fb_mode_match(&info->var, &info->mode_list);
    if (!c.mode || fbcon_fb_open(info)) return;
    fbcon_dev_rec* r = info->fbcon_state;
    r->glyph_ops = &fbcon_bitblit;
    give_font(vc, info);
    c.scroll_offset = 0;
    c.virtual_rows = virtual_rows_of(info, c.font_h);
    vc_flag_set(vc, VC_COLOUR, info->var.bits_per_pixel != 1);
    vc->invert_mask = info->var.bits_per_pixel == 1 ? 0x0800 : 0x7700;
    if (c.font_count != 256) {
        vc->font_512_mask = 0x100;
        if (vc_flag(vc, VC_COLOUR)) vc->invert_mask <<= 1;
    }
    // A new console shows text as the foreground console does.
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (fg && fg != vc && vc->unimap_reference) {
        if (!*fg->unimap_reference) vt_unimap_set_default(fg);
        vt_unimap_copy(vc, fg);
    }
    // The console's own blink period (set by its terminal) paces the blink.
    r->blink_interval = msecs_to_jiffies(vc->cursor_blink_period ? vc->cursor_blink_period : 200);
    r->rotate = rotation_of(info);
    if (vt_console_visible(vc) && vc->mode == 0 && !r->initialized) {
        r->initialized = true;
        if (info->fbops->fb_set_par) {
            int err = info->fbops->fb_set_par(info);
            if (err) printk(KERN_ERR "fbcon_init: detected unhandled fb_set_par error, error code %d\n", err);
        }
    }
    r->text_hidden = false;
    unsigned cols = info->var.xres / c.font_w, rows = info->var.yres / c.font_h;
    vc->scanlines = info->var.yres;
    vc->glyph_height_px = c.font_h;
    if (init) {
        vc->cols = cols;
        vc->rows = rows;
    } else {
        vt_console_resize_plain(vc, cols, rows, false);
    }
}

void set_512(vc_record* vc, bool on);

void fbcon_deinit(vc_record* vc) {
    fb_info* info = info_of(vc);
    if (info && info->fbcon_state && vt_console_visible(vc)) blink_stop(info->fbcon_state);
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    if (c.font) font_data_unref(c.font);
    c.font = nullptr;
    c.font_w = c.font_h = c.font_count = 0;
    c.mode = nullptr;
    vc->font = {};
    if (vc->font_512_mask == 0x100 && vc->origin) set_512(vc, false);
    // With no console left on fbcon, the framebuffers are let go.
    if (!vt_driver_bound(&fbcon_ops)) {
        for (auto& m : fbcon_con_map) m = -1;
        for (fb_info* fi : fbcon_fb_table)
            if (fi && fi->fbcon_state) fbcon_fb_release(fi);
    }
}

void fbcon_clear(vc_record* vc, unsigned row, unsigned col, unsigned count) {
    fb_info* info = info_of(vc);
    if (!active(vc, info) || !count) return;
    info->fbcon_state->glyph_ops->clear(vc, info, (int)row, (int)col, 1, (int)count,
                                        fbcon_colour_of(vc, info, vc->erase_cell, false));
}

void fbcon_putcs(vc_record* vc, const u16* cells, unsigned count, unsigned row, unsigned col) {
    fb_info* info = info_of(vc);
    if (!active(vc, info)) return;
    const fbcon_console_rec& c = fbcon_consoles[vc->num];
    put_cells(vc, info, cells, count, (row + (unsigned)c.scroll_offset) % c.virtual_rows, col);
    fbcon_dev_rec* r = info->fbcon_state;
    if ((int)row == r->cursor_y && (int)col <= r->cursor_x && r->cursor_x < (int)(col + count)) r->cursor_x = r->cursor_y = -1;
}

void fbcon_putc(vc_record* vc, u16 cell, unsigned row, unsigned col) { fbcon_putcs(vc, &cell, 1, row, col); }

void blink_queue(fbcon_dev_rec* r) {
    if (fbcon_blink_enabled && r) schedule_delayed_work(&r->blink_work, r->blink_interval);
}

void blink_stop(fbcon_dev_rec* r) {
    if (r) cancel_delayed_work(&r->blink_work);
}

// Draws (on) or takes away the cursor cell of the console.
void cursor_paint(vc_record* vc, fb_info* info, fbcon_dev_rec* r, bool on);

void fbcon_cursor(vc_record* vc, bool enable) {
    fb_info* info = info_of(vc);
    if (!active(vc, info)) return;
    fbcon_dev_rec* r = info->fbcon_state;
    r->blink_interval = msecs_to_jiffies(vc->cursor_blink_period ? vc->cursor_blink_period : 200);
    if (vc->cursor_shape & 0x10) blink_stop(r);
    else blink_queue(r);
    r->cursor_on_phase = enable;
    cursor_paint(vc, info, r, enable);
}

void cursor_paint(vc_record* vc, fb_info* info, fbcon_dev_rec* r, bool enable) {
    // Take the old cursor away.
    if (r->cursor_x >= 0 && (unsigned)r->cursor_y < vc->rows && (unsigned)r->cursor_x < vc->cols) {
        u16 cell = vt_screen_word_get(vc, vc->origin + r->cursor_y * vc->cols + r->cursor_x);
        put_cells(vc, info, &cell, 1, (unsigned)r->cursor_y, (unsigned)r->cursor_x);
    }
    r->cursor_x = r->cursor_y = -1;
    if (!enable || (vc->cursor_shape & 0x10) || (vc->cursor_shape & 0x0f) == 1) return;
    u16 cell = vt_screen_word_get(vc, vc->pos);
    r->glyph_ops->cursor(vc, info, true, fbcon_colour_of(vc, info, cell, true), fbcon_colour_of(vc, info, cell, false));
    r->cursor_x = (int)vc->state.x;
    r->cursor_y = (int)vc->state.y;
}

// The blink: while the shown console shows its cursor, the cursor cell is
// drawn and taken away in turn; the work stops when the console lock is
// busy or there is nothing to blink (a cursor update queues it again).
void blink_fn(work_item* w) {
    fbcon_dev_rec* r = container_of(w, fbcon_dev_rec, blink_work.work);
    if (!console_try_take_lock()) return;
    vc_record* vc = r->current_console >= 0 ? vt_console_get((unsigned)r->current_console) : nullptr;
    bool ok = vc && vt_console_visible(vc) && info_of(vc) == r->info && active(vc, r->info) &&
              vc_flag(vc, VC_CURSOR_VISIBLE) && !(vc->cursor_shape & 0x10) && r->cursor_on_phase &&
              !vt_console_blanked;
    if (ok) cursor_paint(vc, r->info, r, r->cursor_x < 0);
    console_release_lock();
    if (ok) blink_queue(r);
}

// Redraws rows [dst, dst + n) with the cells of rows [src, src + n) and
// stores them in the buffer. Only cells that differ from what the buffer
// holds at the destination are drawn, in runs that also end where the
// attribute byte changes; upwards walks from the last row (a scroll down,
// whose sources lie above their destinations).
void redraw_rows(vc_record* vc, fb_info* info, unsigned dst, unsigned src, unsigned n, bool upwards) {
    const fbcon_glyph_ops* ops = info->fbcon_state->glyph_ops;
    unsigned cols = vc->cols;
    // The attribute byte: above the glyph's ninth bit with 512 glyphs. The
    // colours depend on it only.
    const u32 attr_bits = vc->font_512_mask ? 0xfe00u : 0xff00u;
    u32 colours_of = ~0u, fg = 0, bg = 0;
    for (unsigned k = 0; k < n; k++) {
        unsigned i = upwards ? n - 1 - k : k;
        u16* d = vc->origin + (dst + i) * cols;
        const u16* s = vc->origin + (src + i) * cols;
        for (unsigned x = 0;;) {
            while (x < cols && d[x] == s[x]) x++;
            if (x == cols) break;
            unsigned start = x;
            u32 attr = s[x] & attr_bits;
            do {
                d[x] = s[x];
                x++;
            } while (x < cols && d[x] != s[x] && (s[x] & attr_bits) == attr);
            if (attr != colours_of) {
                fg = fbcon_colour_of(vc, info, d[start], true);
                bg = fbcon_colour_of(vc, info, d[start], false);
                colours_of = attr;
            }
            ops->put_cells(vc, info, d + start, (int)(x - start), (int)(dst + i), (int)start, fg, bg);
        }
    }
}

// Scrolling redraws: the window stays at the top of the virtual area.
bool fbcon_scroll(vc_record* vc, unsigned top, unsigned bottom, int dir, unsigned lines) {
    fb_info* info = info_of(vc);
    if (!active(vc, info)) return true;
    fbcon_cursor(vc, false);
    if (dir != 0 && dir != 1) return false;
    unsigned h = bottom - top, n = min(min(lines, vc->rows), h);
    unsigned src = dir == 0 ? top + n : top, dst = dir == 0 ? top : top + n;
    unsigned clear_from = dir == 0 ? bottom - n : top;
    redraw_rows(vc, info, dst, src, h - n, dir == 1);
    info->fbcon_state->glyph_ops->clear(vc, info, (int)clear_from, 0, (int)n, (int)vc->cols,
                                        fbcon_colour_of(vc, info, vc->erase_cell, false));
    u16* p = vc->origin + clear_from * vc->cols;
    for (unsigned i = 0; i < n * vc->cols; i++) p[i] = vc->erase_cell;
    return true;
}

// Text rows of the virtual area; the last row is not counted when it would
// reach into the part of the virtual height the visible height leaves unused.
u32 virtual_rows_on_switch(const fb_info* info, unsigned fh) {
    if (!fh) return 1;
    u32 rows = info->var.yres_virt / fh;
    if ((info->var.yres % fh) && info->var.yres_virt % fh < info->var.yres % fh && rows) rows--;
    return rows ? rows : 1;
}

// The mode a console keeps: its geometry, colour layout and timing; the
// rest (offsets, activation, colour space) starts from zero, and the
// screen's physical size is the framebuffer's.
fb_var_info var_of_console(const fbcon_console_rec& c, const fb_info* info) {
    const fb_var_info& k = c.var;
    fb_var_info v = {};
    v.xres = k.xres;
    v.yres = k.yres;
    v.xres_virt = k.xres_virt;
    v.yres_virt = k.yres_virt;
    v.bits_per_pixel = k.bits_per_pixel;
    v.gray = k.gray;
    v.red = k.red;
    v.green = k.green;
    v.blue = k.blue;
    v.alpha = k.alpha;
    v.nonstd_format = k.nonstd_format;
    v.accel_hint = k.accel_hint;
    v.pixel_clock = k.pixel_clock;
    v.margin_left = k.margin_left;
    v.margin_right = k.margin_right;
    v.margin_upper = k.margin_upper;
    v.margin_lower = k.margin_lower;
    v.hsync_len = k.hsync_len;
    v.vsync_len = k.vsync_len;
    v.sync_flags = k.sync_flags;
    v.scan_mode = k.scan_mode;
    v.rotate = k.rotate;
    v.height_mm = info->var.height_mm;
    v.width_mm = info->var.width_mm;
    return v;
}

bool fbcon_switch(vc_record* vc) {
    fb_info* info = info_of(vc);
    if (!info || !info->fbcon_state) return true;
    fbcon_dev_rec* r = info->fbcon_state;
    int prev = r->current_console;
    fb_info* old_info = nullptr;
    if (prev >= 0) {
        vc_record* pvc = vt_console_get((unsigned)prev);
        old_info = pvc ? info_of(pvc) : nullptr;
    }
    // A console that showed the logo reservation gets its whole screen back.
    if (fbcon_logo_state >= 0) {
        vc_record* lvc = vt_console_get((unsigned)fbcon_logo_state);
        if (lvc && lvc->top == 0 && lvc->bottom == lvc->rows) lvc->top = 0;
        fbcon_logo_state = -1;
    }
    // Every framebuffer follows the shown console.
    for (fb_info* fi : fbcon_fb_table)
        if (fi && fi->fbcon_state) fi->fbcon_state->current_console = vc->num;
    r->cursor_x = r->cursor_y = -1;
    fb_var_info var = var_of_console(fbcon_consoles[vc->num], info);
    var.scan_mode |= info->var.scan_mode & ~0xffu;
    fb_var_apply(info, &var);
    r->var = info->var;
    // The driver's state is set again when the previous console was on
    // another framebuffer, or when the driver wants it on every switch.
    if (old_info && (old_info != info || (info->flags & FBINFO_SET_PAR_ON_SWITCH))) {
        if (info->fbops->fb_set_par) {
            int err = info->fbops->fb_set_par(info);
            if (err) printk(KERN_ERR "fbcon_switch: detected unhandled fb_set_par error, error code %d\n", err);
        }
        if (old_info != info) blink_stop(old_info->fbcon_state);
    }
    if (active(vc, info) && !vt_console_blanked) blink_queue(r);
    else blink_stop(r);
    r->glyph_ops = &fbcon_bitblit;
    r->cursor_redo = true;
    r->cursor.reset = true;
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    vc_flag_set(vc, VC_COLOUR, fb_colour_depth(&info->var, &info->fix) != 1);
    vc->invert_mask = vc_flag(vc, VC_COLOUR) ? 0x7700 : 0x0800;
    if (c.font_count != 256 && vc_flag(vc, VC_COLOUR)) vc->invert_mask <<= 1;
    c.virtual_rows = virtual_rows_on_switch(info, c.font_h);
    if (active(vc, info)) {
        c.scroll_offset = 0;
        r->var.xoff = r->var.yoff = 0;
        r->glyph_ops->start_update(vc, info);
        vt_palette_load(vc);
        r->glyph_ops->margins_clear(vc, info, fbcon_margin_colour, false);
    }
    if (fbcon_logo_state == -2) {
        // The zero-line logo reservation made by init: the console's
        // scrolling region is drawn here and the terminal layer need not.
        fbcon_logo_state = vc->num;
        if (vc->bottom > vc->top) vt_redraw_cells(vc, vc->origin + vc->top * vc->cols, (vc->bottom - vc->top) * vc->cols);
        return false;
    }
    return true;
}

// Leaving graphics (a mode switch to level 0) sets the text mode again.
// A level change hides or shows the cursor and blanks the framebuffer; one
// that cannot blank gets its text cleared to the background instead.
// True asks the terminal layer to redraw the console.
bool fbcon_blank(vc_record* vc, int level, bool mode_switch) {
    fb_info* info = info_of(vc);
    fbcon_dev_rec* r = rec_of(info);
    if (!r) return false;
    if (mode_switch) {
        r->text_hidden = true;
        if (level == 0) {
            fb_var_info var = info->var;
            var.activation = 0x280;
            fb_var_apply(info, &var);
            r->text_hidden = false;
            r->var = info->var;
        }
    }
    bool on = active(vc, info);
    if (on && r->fb_blank_level != level) {
        r->fb_blank_level = level;
        fbcon_cursor(vc, level == 0);
        r->cursor_on_phase = level == 0;
        if (fb_blank_screen(info, level) && level) {
            u16 erase = (u16)(vc->erase_cell & (vc->font_512_mask == 0x100 ? 0x1ff : 0xff));
            r->glyph_ops->clear(vc, info, 0, 0, (int)vc->rows, (int)vc->cols, fbcon_colour_of(vc, info, erase, false));
        }
    }
    if (mode_switch || !on || r->fb_blank_level != 0) blink_stop(r);
    else blink_queue(r);
    return on && level == 0;
}

void fbcon_set_palette(vc_record* vc, const u8* table) {
    fb_info* info = info_of(vc);
    if (!active(vc, info)) return;
    if (info->var.bits_per_pixel < 4) {
        fb_cmap_apply(fb_cmap_default(1u << info->var.bits_per_pixel), info);
        return;
    }
    for (int i = 0; i < 16; i++) {
        unsigned j = table[i];
        pal_red[j] = (u16)(vc->palette[3 * i] * 0x101);
        pal_green[j] = (u16)(vc->palette[3 * i + 1] * 0x101);
        pal_blue[j] = (u16)(vc->palette[3 * i + 2] * 0x101);
    }
    fb_cmap_apply(&fbcon_palette, info);
}

void set_512(vc_record* vc, bool on) {
    u16* p = vc->origin;
    unsigned n = vc->rows * vc->cols;
    if (on && vc->font_512_mask != 0x100) {
        vc->font_512_mask = 0x100;
        if (vc_flag(vc, VC_COLOUR)) {
            for (unsigned i = 0; i < n; i++) p[i] = (u16)(((p[i] & 0xff00) << 1) | (p[i] & 0xff));
            vc->erase_cell = (u16)(((vc->erase_cell & 0xff00) << 1) | (vc->erase_cell & 0xff));
            vc->invert_mask <<= 1;
            vc->invert_mask_saved <<= 1;
        } else {
            for (unsigned i = 0; i < n; i++) p[i] &= (u16)~0x100u;
        }
    } else if (!on && vc->font_512_mask == 0x100) {
        vc->font_512_mask = 0;
        if (vc_flag(vc, VC_COLOUR)) {
            for (unsigned i = 0; i < n; i++) p[i] = (u16)(((p[i] & 0xfe00) >> 1) | (p[i] & 0xff));
            vc->erase_cell = (u16)(((vc->erase_cell & 0xfe00) >> 1) | (vc->erase_cell & 0xff));
            vc->invert_mask >>= 1;
            vc->invert_mask_saved >>= 1;
        }
    }
    vt_attr_refresh(vc);
}

int apply_font(vc_record* vc, unsigned w, unsigned h, unsigned count, u8* block) {
    fb_info* info = info_of(vc);
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    font_data_ref(block);
    fbcon_console_rec old = c;
    c.font = block;
    c.font_w = w;
    c.font_h = h;
    c.font_count = count;
    vc->font = {w, h, count, block};
    bool was512 = vc->font_512_mask == 0x100;
    if ((count > 256) != was512) set_512(vc, count > 256);
    if (info && (old.font_w != w || old.font_h != h)) {
        int err = vt_console_resize_plain(vc, info->var.xres / w, info->var.yres / h, false);
        if (err) {
            c = old;
            vc->font = {old.font_w, old.font_h, old.font_count, old.font};
            if ((count > 256) != was512) set_512(vc, was512);
            font_data_unref(block);
            return err;
        }
        vc->glyph_height_px = h;
    } else if (vt_console_visible(vc) && vc->mode == 0) {
        vt_screen_redraw(vc, false);
    }
    if (old.font) font_data_unref(old.font);
    return 0;
}

bool size_ok(fb_info* info, unsigned w, unsigned h) {
    return w >= 1 && h >= 1 && w <= 64 && h <= 128 && w <= info->var.xres && h <= info->var.yres &&
           ((info->pixmap_info.glyph_widths_ok >> (w - 1)) & 1) &&
           ((info->pixmap_info.glyph_heights_ok[(h - 1) / 32] >> ((h - 1) % 32)) & 1);
}

u32 font_crc(u32 seed, const u8* data, unsigned len) { return crc32_le(seed, data, len); }

int fbcon_font_load(vc_record* vc, const vc_font* font, unsigned pitch, unsigned) {
    fb_info* info = info_of(vc);
    if (!info) return -EINVAL;
    if ((font->glyph_count != 256 && font->glyph_count != 512) || !size_ok(info, font->width, font->height))
        return -EINVAL;
    font_desc_in in = {font->width, font->height, font->glyph_count, font->data};
    u8* block = font_data_import(&in, pitch, font_crc);
    if (IS_ERR(block)) return (int)PTR_ERR(block);
    for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++) {
        u8* other = fbcon_consoles[i].font;
        if (other && other != block && font_data_equal(other, block)) {
            font_data_unref(block);
            block = other;
            font_data_ref(block);
            int err = apply_font(vc, font->width, font->height, font->glyph_count, block);
            font_data_unref(block);
            return err;
        }
    }
    int err = apply_font(vc, font->width, font->height, font->glyph_count, block);
    font_data_unref(block);
    return err;
}

int fbcon_font_read(vc_record* vc, vc_font* font, unsigned pitch) {
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    if (!c.font) return -EINVAL;
    font->width = c.font_w;
    font->height = c.font_h;
    if (pitch < c.font_h) return -ENOSPC;
    font->glyph_count = vc->font_512_mask == 0x100 ? 512 : 256;
    if (!font->data) return 0;
    font_desc_in out = {font->width, font->height, font->glyph_count, font->data};
    return font_data_export(c.font, &out, pitch);
}

int fbcon_font_default(vc_record* vc, vc_font* font, const char* name) {
    fb_info* info = info_of(vc);
    if (!info) return -EINVAL;
    const console_font_desc* f = name ? font_lookup_name(name)
                                      : font_pick_default(info->var.xres, info->var.yres, nullptr, nullptr);
    if (!f) return -ENOENT;
    font->width = f->width;
    font->height = f->height;
    return apply_font(vc, f->width, f->height, f->glyph_count, font_builtin_block(f));
}

// A size the framebuffer's mode holds (to within a glyph) changes nothing
// but the rows of the virtual area; another takes the best listed mode
// for it, set at once when the console is shown.
int fbcon_resize(vc_record* vc, unsigned cols, unsigned rows, bool) {
    fb_info* info = info_of(vc);
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    if (!info || !c.font) return 0;
    unsigned need = c.font_count * c.font_h * ((c.font_w + 7) / 8);
    if (!need || font_data_size(c.font) < need) return -EINVAL;
    fbcon_dev_rec* r = info->fbcon_state;
    bool swap = r && (r->rotate & 1);
    u32 fw = swap ? c.font_h : c.font_w, fh = swap ? c.font_w : c.font_h;
    u32 vcols = swap ? rows : cols, vrows = swap ? cols : rows;
    fb_var_info want = info->var;
    want.xres = vcols * fw;
    want.yres = vrows * fh;
    if (want.xres <= info->var.xres && info->var.xres - want.xres <= fw && want.yres <= info->var.yres &&
        info->var.yres - want.yres <= fh) {
        c.virtual_rows = virtual_rows_on_switch(info, c.font_h);
        return 0;
    }
    const fb_video_mode* mode = fb_mode_best(&want, &info->mode_list);
    if (!mode) return -EINVAL;
    fb_var_info var = var_of_console(c, info);
    fb_var_from_mode(&var, mode);
    if (vcols > var.xres / fw || vrows > var.yres / fh) return -EINVAL;
    if (vt_console_visible(vc) && vc->mode == 0) {
        var.activation = 0x80;
        fb_var_apply(info, &var);
    }
    c.var = info->var;
    if (r) r->var = info->var;
    c.virtual_rows = virtual_rows_on_switch(info, c.font_h);
    return 0;
}

void fbcon_invert(vc_record* vc, u16* cells, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        u16 a = cells[i];
        if (!vc_flag(vc, VC_COLOUR)) a ^= 0x0800;
        else if (vc->font_512_mask == 0x100) a = (u16)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
        else a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
        cells[i] = a;
    }
}

const con_switch_ops fbcon_ops = {
    .owner = nullptr,
    .startup = fbcon_startup,
    .init = fbcon_init,
    .deinit = fbcon_deinit,
    .clear = fbcon_clear,
    .putc = fbcon_putc,
    .putcs = fbcon_putcs,
    .cursor = fbcon_cursor,
    .scroll = fbcon_scroll,
    .switch_to = fbcon_switch,
    .blank = fbcon_blank,
    .font_load = fbcon_font_load,
    .font_read = fbcon_font_read,
    .font_set_default = fbcon_font_default,
    .resize = fbcon_resize,
    .set_palette = fbcon_set_palette,
    .invert_region = fbcon_invert,
};

// Whether a console of the fbcon range is mapped to the node (any node
// for -1).
bool fb_mapped_in_range(int node) {
    for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++)
        if (fbcon_con_map[i] >= 0 && (node < 0 || fbcon_con_map[i] == node)) return true;
    return false;
}

// The console takes the framebuffer's mode: its record, font (the
// foreground console's when it has none), colours, size and picture.
void console_take_var(vc_record* vc, fb_info* info) {
    fbcon_console_rec& c = fbcon_consoles[vc->num];
    c.var = info->var;
    c.mode = fb_mode_match(&info->var, &info->mode_list);
    give_font(vc, info);
    vc_flag_set(vc, VC_COLOUR, fb_colour_depth(&info->var, &info->fix) != 1);
    vc->invert_mask = vc_flag(vc, VC_COLOUR) ? 0x7700 : 0x0800;
    if (vc->font_512_mask == 0x100 && vc_flag(vc, VC_COLOUR)) vc->invert_mask <<= 1;
    c.scroll_offset = 0;
    c.virtual_rows = virtual_rows_of(info, c.font_h);
    vc->scanlines = info->var.yres;
    vc->glyph_height_px = c.font_h;
    vt_console_resize_plain(vc, info->var.xres / c.font_w, info->var.yres / c.font_h, false);
    if (vt_console_visible(vc) && vc->mode == 0) {
        vt_palette_load(vc);
        vt_screen_redraw(vc, false);
    }
}

int fbcon_claim_consoles() {
    if (!fbcon_fb_count) return -ENODEV;
    fbcon_logo_state = -3;  // no logo image is built in
    for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++) fbcon_con_map[i] = (s8)fbcon_primary;
    int err = vt_take_over_console(&fbcon_ops, fbcon_first_vc, fbcon_last_vc, fbcon_default_bind);
    if (err) {
        for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++) fbcon_con_map[i] = -1;
        fbcon_primary = -1;
        return err;
    }
    fbcon_bound = true;
    return 0;
}

}  // namespace

extern "C" {

int fbcon_on_fb_added(fb_info* info) {
    map_init();
    fbcon_fb_table[info->node] = info;
    fbcon_fb_count++;
    if (!fbcon_bound) {
        for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++)
            if (fbcon_boot_map[i] == info->node) {
                fbcon_primary = info->node;
                return fbcon_claim_consoles();
            }
        return 0;
    }
    // Consoles that the boot map gives to this framebuffer move to it.
    for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++)
        if (fbcon_boot_map[i] == info->node && fbcon_con_map[i] != info->node) fbcon_map_console(i, info->node, false);
    return 0;
}

// The framebuffer is going: its consoles move to another framebuffer that
// a console shows, taking its mode, or, with none left, fbcon lets go of
// the terminals.
void fbcon_release_fb(fb_info* info) {
    int other = -1;
    for (int i = 0; i < VT_CONSOLES && other < 0; i++)
        if (fbcon_con_map[i] >= 0 && fbcon_con_map[i] != info->node && fbcon_fb_table[fbcon_con_map[i]])
            other = fbcon_con_map[i];
    if (other >= 0) {
        for (int i = 0; i < VT_CONSOLES; i++)
            if (fbcon_con_map[i] == info->node) fbcon_map_console(i, other, false);
        return;
    }
    for (auto& m : fbcon_con_map)
        if (m == info->node) m = -1;
    if (fbcon_bound) {
        vt_unbind_driver(&fbcon_ops, 0, VT_CONSOLES - 1, false);
        fbcon_bound = false;
    }
}

void fbcon_on_fb_removed(fb_info* info) {
    fbcon_fb_table[info->node] = nullptr;
    fbcon_fb_count--;
    for (auto& m : fbcon_con_map)
        if (m == info->node) m = -1;
    if (fbcon_primary == info->node) {
        fbcon_primary = -1;
        for (int n = 0; n < FB_MAX && fbcon_primary < 0; n++)
            if (fbcon_fb_table[n]) fbcon_primary = n;
        if (fbcon_primary >= 0)
            for (int i = fbcon_first_vc; i <= fbcon_last_vc; i++)
                if (fbcon_con_map[i] < 0) fbcon_con_map[i] = (s8)fbcon_primary;
    }
    if (!fbcon_fb_count && fbcon_bound) {
        vt_unbind_driver(&fbcon_ops, 0, VT_CONSOLES - 1, false);
        fbcon_bound = false;
    }
    fbcon_fb_release(info);
}

void fbcon_on_suspend(fb_info* info) {
    fbcon_dev_rec* r = rec_of(info);
    vc_record* vc = r && r->current_console >= 0 ? vt_console_get((unsigned)r->current_console) : nullptr;
    if (!vc) return;
    if (r->cursor_x >= 0) cursor_paint(vc, info, r, false);
    blink_stop(r);
}

// Back from suspend, the console the framebuffer shows is drawn again.
void fbcon_on_resume(fb_info* info) {
    fbcon_dev_rec* r = rec_of(info);
    vc_record* vc = r && r->current_console >= 0 ? vt_console_get((unsigned)r->current_console) : nullptr;
    if (vc && vt_console_visible(vc) && vc->mode == 0) vt_screen_redraw(vc, true);
}

void fbcon_on_blank(fb_info* info, int level) {
    fbcon_dev_rec* r = rec_of(info);
    if (r) r->fb_blank_level = level;
    vc_record* vc = r && r->current_console >= 0 ? vt_console_get((unsigned)r->current_console) : nullptr;
    if (!vc || !vt_console_visible(vc) || vc->mode != 0) return;
    if (level) vt_blank(false);
    else vt_unblank(false);
}

// A new mode list: every console that used a listed mode takes the
// nearest mode of the new list.
void fbcon_on_new_modes(fb_info* info) {
    for (int i = 0; i < VT_CONSOLES; i++) {
        fbcon_console_rec& c = fbcon_consoles[i];
        vc_record* vc = vt_console_get((unsigned)i);
        if (!vc || fbcon_con_map[i] != info->node || !c.mode) continue;
        const fb_video_mode* m = fb_mode_nearest(c.mode, &info->mode_list);
        c.mode = m;
        if (!m) continue;
        fb_var_info var = c.var;
        fb_var_from_mode(&var, m);
        var.activation = 0x80;
        if (vt_console_visible(vc)) fb_var_apply(info, &var);
        c.var = var;
    }
}

// What the consoles on the framebuffer need of its driver: their glyph
// sizes and the largest glyph count (all of them, or the foreground one).
void fbcon_query_needs(fb_info* info, fb_glyph_caps* caps, bool all) {
    *caps = {};
    for (int i = 0; i < VT_CONSOLES; i++) {
        if (fbcon_con_map[i] != info->node || !vt_console_allocated((unsigned)i)) continue;
        if (!all && i != vt_foreground) continue;
        const fbcon_console_rec& c = fbcon_consoles[i];
        if (!c.font || !c.font_w || c.font_w > 64 || !c.font_h || c.font_h > 128) continue;
        caps->widths |= 1ull << (c.font_w - 1);
        caps->heights[(c.font_h - 1) / 32] |= 1u << ((c.font_h - 1) % 32);
        caps->glyph_count = max(caps->glyph_count, c.font_count);
    }
}

int fbcon_mode_in_use(fb_info* info, const fb_video_mode* mode) {
    for (int i = 0; i < VT_CONSOLES; i++) {
        if (fbcon_con_map[i] != info->node || !vt_console_allocated((unsigned)i)) continue;
        fb_video_mode m;
        fb_mode_from_var(&m, &fbcon_consoles[i].var);
        if (fb_modes_equal(&m, mode)) return 1;
    }
    return 0;
}

// The modes of a leaving list must not stay referenced by a console.
void fbcon_drop_mode_list(list_head* head) {
    for (auto& c : fbcon_consoles) {
        fb_mode_node* n;
        list_for_each_entry(n, head, link) if (c.mode == &n->mode) c.mode = nullptr;
    }
}

int fbcon_mode_change_ok(fb_info* info, fb_var_info* var) {
    for (int i = 0; i < VT_CONSOLES; i++) {
        if (fbcon_con_map[i] != info->node || !vt_console_allocated((unsigned)i)) continue;
        const fbcon_console_rec& c = fbcon_consoles[i];
        if (c.font && (var->xres < c.font_w || var->yres < c.font_h)) return -EINVAL;
    }
    return 0;
}

void fbcon_resize_consoles(fb_info* info, bool all) {
    for (int i = 0; i < VT_CONSOLES; i++) {
        vc_record* vc = vt_console_get((unsigned)i);
        if (!vc || fbcon_con_map[i] != info->node || (!all && !vt_console_visible(vc))) continue;
        fbcon_consoles[i].var = info->var;
        fbcon_consoles[i].mode = fb_mode_match(&info->var, &info->mode_list);
        fbcon_console_rec& c = fbcon_consoles[i];
        c.virtual_rows = virtual_rows_of(info, c.font_h);
        if (!c.font) continue;
        vc->scanlines = info->var.yres;
        vt_console_resize_plain(vc, info->var.xres / c.font_w, info->var.yres / c.font_h, false);
        if (vt_console_visible(vc)) vt_screen_redraw(vc, false);
    }
}

int fbcon_console_fb(int console) { return console >= 0 && console < VT_CONSOLES ? fbcon_con_map[console] : -1; }

int fbcon_map_console(int console, int node, bool) {
    if (console < 0 || console >= VT_CONSOLES) return -EINVAL;
    int old_node = fbcon_con_map[console];
    if (old_node == node) return 0;
    if (node < 0 || node >= FB_MAX || !fbcon_fb_table[node]) return -EINVAL;
    fb_info* info = fbcon_fb_table[node];
    if (!fb_mapped_in_range(-1) || !fbcon_bound) {
        fbcon_primary = node;
        return fbcon_claim_consoles();
    }
    fb_info* old_info = old_node >= 0 ? fbcon_fb_table[old_node] : nullptr;
    vc_record* vc = vt_console_get((unsigned)console);
    if (!fb_mapped_in_range(node)) {
        int err = fbcon_fb_open(info);
        if (err) return err;
        blink_queue(info->fbcon_state);
    }
    fbcon_dev_rec* r = info->fbcon_state;
    if (!r) {
        int err = fbcon_fb_open(info);
        if (err) return err;
        r = info->fbcon_state;
    }
    r->glyph_ops = &fbcon_bitblit;
    fbcon_con_map[console] = (s8)node;
    // The old framebuffer shows no console any more: let it go and set the
    // new one's state.
    if (old_info && !fb_mapped_in_range(old_node)) {
        fbcon_fb_release(old_info);
        if (info->fbops->fb_set_par) {
            int err = info->fbops->fb_set_par(info);
            if (err) printk(KERN_ERR "con2fb_release_oldinfo: detected unhandled fb_set_par error, error code %d\n", err);
        }
    }
    r->current_console = vt_foreground;
    fbcon_boot_map[console] = (u8)node;
    if (!r->initialized) {
        r->initialized = true;
        if (info->fbops->fb_set_par) {
            int err = info->fbops->fb_set_par(info);
            if (err) printk(KERN_ERR "con2fb_init_display: detected unhandled fb_set_par error, error code %d\n", err);
        }
    }
    r->text_hidden = false;
    if (vc) console_take_var(vc, info);
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (fg && fg != vc && vt_console_visible(fg) && fg->mode == 0) vt_screen_redraw(fg, false);
    if (fbcon_primary < 0 || !fb_mapped_in_range(fbcon_primary)) fbcon_primary = node;
    return 0;
}

fbcon_dev_rec* fg_rec() {
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    fb_info* info = vc ? info_of(vc) : nullptr;
    return info ? info->fbcon_state : nullptr;
}

ssize_t show_rotate(device*, device_attribute*, char* buf) {
    console_take_lock();
    fbcon_dev_rec* r = fg_rec();
    int rotate = r ? r->rotate : 0;
    console_release_lock();
    return sprintf(buf, "%d\n", rotate);
}

// Rotated drawing is not part of this console: the value is read and kept
// nowhere.
ssize_t store_rotate(device*, device_attribute*, const char* buf, size_t count) {
    long v;
    if (kstrtol(buf, 0, &v)) return -EINVAL;
    return (ssize_t)count;
}

ssize_t show_blink(device*, device_attribute*, char* buf) {
    console_take_lock();
    fbcon_dev_rec* r = fg_rec();
    int v = r ? (work_pending(&r->blink_work.work) ? 1 : 0) : -1;
    console_release_lock();
    return sprintf(buf, "%d\n", v);
}

ssize_t store_blink(device*, device_attribute*, const char* buf, size_t count) {
    long v;
    if (kstrtol(buf, 0, &v)) return -EINVAL;
    console_take_lock();
    fbcon_dev_rec* r = fg_rec();
    if (v) {
        fbcon_blink_enabled = true;
        blink_queue(r);
    } else {
        fbcon_blink_enabled = false;
        blink_stop(r);
    }
    console_release_lock();
    return (ssize_t)count;
}

device_attribute fbcon_attr_rotate = {{"rotate", 0644}, show_rotate, store_rotate};
device_attribute fbcon_attr_rotate_all = {{"rotate_all", 0200}, nullptr, store_rotate};
device_attribute fbcon_attr_blink = {{"cursor_blink", 0644}, show_blink, store_blink};
sysfs_attribute* fbcon_attrs[] = {&fbcon_attr_rotate.attr, &fbcon_attr_rotate_all.attr, &fbcon_attr_blink.attr, nullptr};
sysfs_attr_group fbcon_group = {nullptr, nullptr, nullptr, nullptr, fbcon_attrs, nullptr};
const sysfs_attr_group* fbcon_groups[] = {&fbcon_group, nullptr};

void fbcon_init_class(device_class* cls) {
    fbcon_device = device_create_with_groups(cls, nullptr, 0, nullptr, fbcon_groups, "fbcon");
    if (IS_ERR(fbcon_device)) {
        printk(KERN_WARNING "Unable to create device for fbcon; errno = %ld\n", PTR_ERR(fbcon_device));
        fbcon_device = nullptr;
    }
    console_take_lock();
    map_init();
    console_release_lock();
}

}
