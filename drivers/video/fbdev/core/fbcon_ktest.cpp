// The framebuffer console across framebuffers and switches: a console
// mapped to a second framebuffer takes its size and sets its driver state
// once, mapping it back releases the emptied framebuffer and sets the state
// of the one it returns to, and a driver that wants its state set on every
// switch gets it; driver errors on those paths are reported by name.
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/vt.h>

#include "../../../../tests/ktest/log_watch.h"
#include "fbcon_internal.h"

namespace {

// A driver whose state cannot be set: each call is counted and refused.
int set_par_calls;
int set_par_error;
int refusing_set_par(fb_info*) {
    set_par_calls++;
    return set_par_error;
}

// A console other than the foreground one, allocated (caller holds the lock).
int other_console() {
    int n = vt_foreground == 6 ? 7 : 6;
    if (!vt_console_allocated((unsigned)n) && vt_console_alloc((unsigned)n)) return -1;
    return n;
}

// Switches the foreground console and waits for the switch to be done.
bool switch_to(int n) {
    if (vt_set_console(n)) return false;
    for (int i = 0; i < 50 && vt_foreground != n; i++) {
        console_release_lock();
        msleep(10);
        console_take_lock();
    }
    return vt_foreground == n;
}

}  // namespace

KTEST(fbcon_switch, a_driver_wanting_its_state_on_every_switch_gets_it) {
    local_irq_enable();
    fb_info* fb0 = fb_info_get(0);
    KT_ASSERT(fb0 && !IS_ERR(fb0));
    console_take_lock();
    int fg = vt_foreground;
    int n = other_console();
    vc_record* vc = vt_console_get((unsigned)fg);
    if (n < 0 || !vc || vc->mode != 0 || vt_console_blanked) {
        console_release_lock();
        fb_info_put(fb0);
        KT_ASSERT(false);
    }
    const fb_ops_table* real = fb0->fbops;
    static fb_ops_table refusing;
    refusing = *real;
    refusing.fb_set_par = refusing_set_par;
    fb0->fbops = &refusing;
    set_par_error = -EIO;
    const char* msg = "fbcon_switch: detected unhandled fb_set_par error, error code -5\n";
    ktest_log::log_watch log;
    // Without the flag a switch between consoles of one framebuffer leaves
    // the driver's state alone.
    bool plain = switch_to(n) && switch_to(fg);
    int plain_reports = log.count(msg);
    u32 flags = fb0->flags;
    fb0->flags |= FBINFO_SET_PAR_ON_SWITCH;
    bool there = switch_to(n);
    int reports_there = log.count(msg);
    bool home = switch_to(fg);
    int reports_home = log.count(msg);
    fb0->flags = flags;
    fb0->fbops = real;
    console_release_lock();
    fb_info_put(fb0);
    KT_CHECK(plain && there && home);
    KT_CHECK_EQ(plain_reports, 0);
    KT_CHECK_EQ(reports_there, 1);
    KT_CHECK_EQ(reports_home, 1);
}

namespace {

const fb_ops_table second_ops = {
    .fb_set_par = refusing_set_par,
    .fb_rect_fill = sys_fillrect,
    .fb_area_copy = sys_copyarea,
    .fb_image_draw = sys_imageblit,
};

fb_info* second_framebuffer() {
    fb_info* info = fb_info_create(0, nullptr);
    if (!info) return nullptr;
    info->fbops = &second_ops;
    info->flags = FBINFO_SYSTEM_MEMORY;
    fb_var_info& v = info->var;
    v.xres = v.xres_virt = 320;
    v.yres = v.yres_virt = 224;
    v.bits_per_pixel = 16;
    v.red = {11, 5, 0};
    v.green = {5, 6, 0};
    v.blue = {0, 5, 0};
    strscpy(info->fix.id, "ktest-fb", sizeof info->fix.id);
    info->fix.visual_kind = 2;
    info->fix.line_bytes = 320 * 2;
    info->screen_bytes = 320 * 224 * 2;
    info->screen_vaddr = (u8*)kzalloc(info->screen_bytes, GFP_KERNEL);
    info->fix.mem_len = info->screen_bytes;
    if (!info->screen_vaddr) {
        fb_info_destroy(info);
        return nullptr;
    }
    return info;
}

}  // namespace

KTEST(fbcon_map, a_console_moves_to_a_second_framebuffer_and_back) {
    local_irq_enable();
    fb_info* fb0 = fb_info_get(0);
    KT_ASSERT(fb0 && !IS_ERR(fb0));
    fb_info* fb1 = second_framebuffer();
    KT_ASSERT(fb1 != nullptr);
    set_par_calls = 0;
    set_par_error = -EPERM;
    ktest_log::log_watch init_log, release_log;
    int reg = fb_register(fb1);
    KT_ASSERT(reg == 0 && fb1->node == 1);
    console_take_lock();
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    bool ok = vc && vc->font.width && vc->font.height && fbcon_console_fb(n) == 0;
    unsigned fw = ok ? vc->font.width : 1, fh = ok ? vc->font.height : 1;
    unsigned cols0 = ok ? vc->cols : 0, rows0 = ok ? vc->rows : 0;
    // To the second framebuffer: its size, its state set once.
    int to1 = ok ? fbcon_map_console(n, 1, true) : -1;
    bool on1 = fbcon_console_fb(n) == 1 && fb1->fbcon_state != nullptr;
    unsigned cols1 = vc ? vc->cols : 0, rows1 = vc ? vc->rows : 0;
    int calls_to1 = set_par_calls;
    int again = ok ? fbcon_map_console(n, 1, true) : -1;
    int calls_again = set_par_calls;
    int unknown = fbcon_map_console(n, 9, true);
    // Back: the second framebuffer shows no console and is let go; the
    // first one's state is set again.
    const fb_ops_table* real = fb0->fbops;
    static fb_ops_table refusing;
    refusing = *real;
    refusing.fb_set_par = refusing_set_par;
    fb0->fbops = &refusing;
    set_par_calls = 0;
    set_par_error = -EIO;
    int to0 = ok ? fbcon_map_console(n, 0, true) : -1;
    int calls_to0 = set_par_calls;
    fb0->fbops = real;
    bool released = fb1->fbcon_state == nullptr && fbcon_console_fb(n) == 0;
    unsigned cols_back = vc ? vc->cols : 0, rows_back = vc ? vc->rows : 0;
    console_release_lock();
    fb_unregister(fb1);
    kfree(fb1->screen_vaddr);
    fb_info_destroy(fb1);
    fb_info_put(fb0);
    KT_ASSERT(ok);
    KT_CHECK_EQ(to1, 0);
    KT_CHECK(on1);
    KT_CHECK_EQ(cols1, 320 / fw);
    KT_CHECK_EQ(rows1, 224 / fh);
    KT_CHECK_EQ(calls_to1, 1);
    KT_CHECK_EQ(init_log.count_record("con2fb_init_display: detected unhandled fb_set_par error, error code -1\n"), 1);
    KT_CHECK_EQ(again, 0);
    KT_CHECK_EQ(calls_again, 1);
    KT_CHECK_EQ(unknown, -EINVAL);
    KT_CHECK_EQ(to0, 0);
    KT_CHECK(released);
    KT_CHECK_EQ(calls_to0, 1);  // the first framebuffer was initialised before
    KT_CHECK_EQ(release_log.count_record("con2fb_release_oldinfo: detected unhandled fb_set_par error, error code -5\n"), 1);
    KT_CHECK_EQ(cols_back, cols0);
    KT_CHECK_EQ(rows_back, rows0);
}

KTEST(fbcon_map, consoles_of_a_leaving_framebuffer_return_with_the_size_of_the_one_they_go_to) {
    local_irq_enable();
    fb_info* fb1 = second_framebuffer();
    KT_ASSERT(fb1 != nullptr);
    set_par_error = 0;
    int reg = fb_register(fb1);
    KT_ASSERT(reg == 0 && fb1->node == 1);
    console_take_lock();
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    bool ok = vc && vc->font.width && fbcon_console_fb(n) == 0;
    unsigned cols0 = ok ? vc->cols : 0, rows0 = ok ? vc->rows : 0;
    int to1 = ok ? fbcon_map_console(n, 1, false) : -1;
    unsigned cols1 = vc ? vc->cols : 0;
    console_release_lock();
    fb_unregister(fb1);
    console_take_lock();
    int node_after = fbcon_console_fb(n);
    unsigned cols_after = vc ? vc->cols : 0, rows_after = vc ? vc->rows : 0;
    bool bound = vt_driver_of((unsigned)n) == vt_driver_of((unsigned)vt_foreground);
    console_release_lock();
    bool released = fb1->fbcon_state == nullptr;
    kfree(fb1->screen_vaddr);
    fb_info_destroy(fb1);
    KT_ASSERT(ok);
    KT_CHECK_EQ(to1, 0);
    KT_CHECK_EQ(cols1, 320 / vc->font.width);
    KT_CHECK_EQ(node_after, 0);
    KT_CHECK_EQ(cols_after, cols0);
    KT_CHECK_EQ(rows_after, rows0);
    KT_CHECK(bound);
    KT_CHECK(released);
}

namespace {

// A driver that keeps the last mode it was asked to check.
fb_var_info checked_var;
int checked_count;
u32 forced_xres;  // the visible width of the last mode asked for forced (0x80)
int recording_var_check(fb_var_info* var, fb_info*) {
    checked_var = *var;
    checked_count++;
    if (var->activation & 0x80) forced_xres = var->xres;
    return 0;
}
int accepting_set_par(fb_info*) { return 0; }
const fb_ops_table recording_ops = {
    .fb_var_check = recording_var_check,
    .fb_set_par = accepting_set_par,
    .fb_rect_fill = sys_fillrect,
    .fb_area_copy = sys_copyarea,
    .fb_image_draw = sys_imageblit,
};

// The second framebuffer with a recording driver, registered, and a
// console other than the foreground one moved to it and shown; undone by
// leave_recording_framebuffer. The caller holds the console lock after.
struct recording_setup {
    fb_info* fb;
    vc_record* vc;
    int n, home;
    bool ok;
};

recording_setup enter_recording_framebuffer(void (*before_map)(fb_info*)) {
    recording_setup s = {};
    s.fb = second_framebuffer();
    if (!s.fb) return s;
    s.fb->fbops = &recording_ops;
    if (fb_register(s.fb) || s.fb->node != 1) return s;
    console_take_lock();
    s.home = vt_foreground;
    s.n = other_console();
    s.vc = s.n >= 0 ? vt_console_get((unsigned)s.n) : nullptr;
    if (!s.vc || fbcon_console_fb(s.n) != 0) return s;
    if (before_map) before_map(s.fb);
    if (fbcon_map_console(s.n, 1, false)) return s;
    s.ok = true;
    return s;
}

void leave_recording_framebuffer(recording_setup& s) {
    if (s.vc) {
        switch_to(s.home);
        fbcon_map_console(s.n, 0, false);
    }
    console_release_lock();
    if (s.fb) {
        if (s.fb->node == 1) fb_unregister(s.fb);
        kfree(s.fb->screen_vaddr);
        fb_info_destroy(s.fb);
    }
}

void give_mode_details(fb_info* fb) {
    fb->var.pixel_clock = 40000;
    fb->var.colour_space = 5;
    fb->var.height_mm = 100;
    fb->var.width_mm = 150;
}

}  // namespace

// A switch applies a mode built from what the console keeps: its timing
// (the pixel clock it had), the framebuffer's upper scan-mode bits and
// physical size, and nothing of the rest (colour space, offsets,
// activation).
KTEST(fbcon_switch, the_switched_to_console_applies_the_mode_it_keeps) {
    local_irq_enable();
    recording_setup s = enter_recording_framebuffer(give_mode_details);
    bool shown = false;
    if (s.ok) {
        s.fb->var.pixel_clock = 50000;
        s.fb->var.scan_mode = 0x100;
        checked_count = 0;
        shown = switch_to(s.n);
    }
    int checks = checked_count;
    fb_var_info v = checked_var;
    leave_recording_framebuffer(s);
    KT_ASSERT(s.ok && shown);
    KT_ASSERT(checks >= 1);
    KT_CHECK_EQ(v.pixel_clock, 40000u);
    KT_CHECK_EQ(v.scan_mode, 0x100u);
    KT_CHECK_EQ(v.activation, 0u);
    KT_CHECK_EQ(v.colour_space, 0u);
    KT_CHECK_EQ(v.height_mm, 100u);
    KT_CHECK_EQ(v.width_mm, 150u);
    KT_CHECK_EQ(v.xres, 320u);
    KT_CHECK_EQ(v.yres_virt, 224u);
    KT_CHECK_EQ(v.bits_per_pixel, 16u);
    KT_CHECK_EQ(v.green.length, 6u);
}

namespace {
bool screen_is(const fb_info* fb, u8 byte) {
    for (u32 i = 0; i < fb->screen_bytes; i++)
        if (fb->screen_vaddr[i] != byte) return false;
    return true;
}
}  // namespace

// Blanking a framebuffer that cannot blank clears the text to the
// background, once per level change; unblanking asks for a redraw; leaving
// graphics sets the text mode again, forced.
KTEST(fbcon_blank, a_framebuffer_that_cannot_blank_is_cleared_once_per_level) {
    local_irq_enable();
    recording_setup s = enter_recording_framebuffer(nullptr);
    bool shown = s.ok && switch_to(s.n);
    fbcon_dev_rec* r = s.fb ? s.fb->fbcon_state : nullptr;
    bool cleared = false, kept = false, redraw_off = true, redraw_on = false, text_shown = false;
    int level_blanked = -1, level_back = -1;
    u32 activation = 0;
    if (shown && r) {
        // The console's text covers 320x224 only with a glyph height that
        // divides 224; the check looks at the rows the text covers.
        memset(s.fb->screen_vaddr, 0xff, s.fb->screen_bytes);
        redraw_off = s.vc->sw->blank(s.vc, 1, false);
        level_blanked = r->fb_blank_level;
        u32 text_bytes = s.vc->rows * s.vc->font.height * s.fb->fix.line_bytes;
        u32 all = s.fb->screen_bytes;
        s.fb->screen_bytes = text_bytes;
        cleared = screen_is(s.fb, 0);
        memset(s.fb->screen_vaddr, 0xff, all);
        s.vc->sw->blank(s.vc, 1, false);
        kept = screen_is(s.fb, 0xff);
        s.fb->screen_bytes = all;
        redraw_on = s.vc->sw->blank(s.vc, 0, false);
        level_back = r->fb_blank_level;
        checked_count = 0;
        s.vc->sw->blank(s.vc, 1, true);
        s.vc->sw->blank(s.vc, 0, true);
        activation = checked_count ? checked_var.activation : 0;
        text_shown = !r->text_hidden;
        vt_screen_redraw(s.vc, false);
    }
    leave_recording_framebuffer(s);
    KT_ASSERT(shown && r);
    KT_CHECK(!redraw_off);
    KT_CHECK_EQ(level_blanked, 1);
    KT_CHECK(cleared);
    KT_CHECK(kept);
    KT_CHECK(redraw_on);
    KT_CHECK_EQ(level_back, 0);
    KT_CHECK_EQ(activation, 0x280u);
    KT_CHECK(text_shown);
}

// A size the mode does not hold takes the best listed mode for it, set
// forced on the shown console; a size no listed mode holds is refused.
KTEST(fbcon_resize, a_size_takes_the_best_listed_mode) {
    local_irq_enable();
    recording_setup s = enter_recording_framebuffer(nullptr);
    bool shown = s.ok && switch_to(s.n);
    int smaller = -1, too_big = 0, same = -1;
    unsigned fw = 0, fh = 0, xres = 0, yres = 0, cols = 0;
    u32 forced = 0;
    if (shown) {
        fb_video_mode m;
        fb_mode_from_var(&m, &s.fb->var);
        m.xres = 256;
        m.yres = 192;
        fb_mode_list_add(&m, &s.fb->mode_list);
        fw = s.vc->font.width;
        fh = s.vc->font.height;
        checked_count = 0;
        forced_xres = 0;
        same = vt_console_resize_plain(s.vc, 320 / fw, 224 / fh, false);
        int checks_same = checked_count;
        too_big = vt_console_resize_plain(s.vc, 320 / fw + 1, 224 / fh, false);
        smaller = vt_console_resize_plain(s.vc, 256 / fw, 192 / fh, false);
        forced = forced_xres;
        xres = s.fb->var.xres;
        yres = s.fb->var.yres;
        cols = s.vc->cols;
        // Back to the framebuffer's first mode before it goes.
        vt_console_resize_plain(s.vc, 320 / fw, 224 / fh, false);
        if (checks_same) same = -100;
    }
    leave_recording_framebuffer(s);
    KT_ASSERT(shown && fw && fh);
    KT_CHECK_EQ(same, 0);
    KT_CHECK_EQ(too_big, -EINVAL);
    KT_CHECK_EQ(smaller, 0);
    KT_CHECK_EQ(forced, 256u);
    KT_CHECK_EQ(xres, 256u);
    KT_CHECK_EQ(yres, 192u);
    KT_CHECK_EQ(cols, 256 / fw);
}

// Start-up opens the primary framebuffer with its text hidden, no console
// shown, the framebuffer's rotation hint and the cursor blinking.
KTEST(fbcon_startup, the_primary_framebuffer_is_opened_with_its_text_hidden) {
    local_irq_enable();
    fb_info* fb0 = fb_info_get(0);
    KT_ASSERT(fb0 && !IS_ERR(fb0));
    console_take_lock();
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    fbcon_dev_rec* r = fb0->fbcon_state;
    const char* desc = nullptr;
    bool hidden = false, blinking = false;
    int shown_console = 0, rotate = -1;
    if (vc && r) {
        cancel_delayed_work(&r->blink_work);
        int hint = fb0->rotate_hint;
        fb0->rotate_hint = 2;
        desc = vc->sw->startup();
        hidden = r->text_hidden;
        shown_console = r->current_console;
        rotate = r->rotate;
        blinking = work_pending(&r->blink_work.work);
        fb0->rotate_hint = hint;
        r->rotate = 0;
        r->text_hidden = false;
        r->current_console = vt_foreground;
    }
    console_release_lock();
    fb_info_put(fb0);
    KT_ASSERT(vc && r);
    KT_CHECK_STREQ(desc, "frame buffer device");
    KT_CHECK(hidden);
    KT_CHECK_EQ(shown_console, -1);
    KT_CHECK_EQ(rotate, 2);
    KT_CHECK(blinking);
}

// Deinit drops the console's font and returns it from 512-glyph
// attributes; when no console is left on fbcon, every console is unmapped
// and the framebuffers let go, and binding again takes them back.
KTEST(fbcon_deinit, the_last_console_lets_the_framebuffers_go) {
    local_irq_enable();
    console_take_lock();
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    bool colour = vc && vc_flag(vc, VC_COLOUR);
    u16 wide_cell = 0, mask = 0xffff;
    bool fontless = false;
    if (vc && colour) {
        // The first cell as a 512-glyph font keeps it: attribute one bit up.
        vc->origin[0] = 0x1c41;
        vc->font_512_mask = 0x100;
        vc->sw->deinit(vc);
        wide_cell = vc->origin[0];
        mask = vc->font_512_mask;
        fontless = vc->font.data == nullptr;
        vc->sw->init(vc, false);
    }
    fb_info* fb0 = fb_info_get(0);
    const con_switch_ops* fbcon = vc ? vc->sw : nullptr;
    bool had_state = fb0 && !IS_ERR(fb0) && fb0->fbcon_state;
    int unbound = had_state ? vt_unbind_driver(fbcon, 0, VT_CONSOLES - 1, false) : -1;
    bool released = had_state && !fb0->fbcon_state;
    bool unmapped = true;
    for (int i = 0; i < VT_CONSOLES; i++) unmapped = unmapped && fbcon_console_fb(i) == -1;
    int rebound = unbound == 0 ? vt_bind_driver(fbcon, 0, VT_CONSOLES - 1, true) : -1;
    bool back = had_state && fb0->fbcon_state && fbcon_console_fb(vt_foreground) == 0 &&
                vt_driver_of((unsigned)vt_foreground) == fbcon;
    console_release_lock();
    if (fb0 && !IS_ERR(fb0)) fb_info_put(fb0);
    KT_ASSERT(vc && colour && had_state);
    KT_CHECK_EQ(wide_cell, 0x0e41);
    KT_CHECK_EQ(mask, 0);
    KT_CHECK(fontless);
    KT_CHECK_EQ(unbound, 0);
    KT_CHECK(released);
    KT_CHECK(unmapped);
    KT_CHECK_EQ(rebound, 0);
    KT_CHECK(back);
}

// Init paces the blink by the console's own period, and a console whose
// framebuffer mode is not in the list stays as it was, undrawn there.
KTEST(fbcon_init, the_consoles_blink_period_and_an_unlisted_mode) {
    local_irq_enable();
    fb_info* fb0 = fb_info_get(0);
    KT_ASSERT(fb0 && !IS_ERR(fb0));
    console_take_lock();
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    fbcon_dev_rec* r0 = fb0->fbcon_state;
    unsigned period = 0, interval = 0;
    if (vc && r0 && fbcon_console_fb(n) == 0) {
        vc->cursor_blink_period = 500;
        vc->sw->init(vc, false);
        period = vc->cursor_blink_period;
        interval = r0->blink_interval;
        vc->cursor_blink_period = 200;
        vc->sw->init(vc, false);
    }
    console_release_lock();
    fb_info_put(fb0);
    recording_setup s = enter_recording_framebuffer(nullptr);
    unsigned cols_before = 0, cols_after = 0;
    if (s.ok) {
        cols_before = s.vc->cols;
        s.fb->var.xres = 256;
        s.fb->var.yres = 192;
        s.vc->sw->init(s.vc, false);
        cols_after = s.vc->cols;
        s.fb->var.xres = 320;
        s.fb->var.yres = 224;
    }
    leave_recording_framebuffer(s);
    KT_ASSERT(vc && r0);
    KT_CHECK_EQ(period, 500u);
    KT_CHECK_EQ(interval, (unsigned)msecs_to_jiffies(500));
    KT_ASSERT(s.ok);
    KT_CHECK_EQ(cols_before, 320 / s.vc->font.width);
    KT_CHECK_EQ(cols_after, cols_before);
}

// Showing or hiding the cursor of a console that does not ask for a
// steady one keeps the blink work queued.
KTEST(fbcon_cursor, hiding_the_cursor_keeps_the_blink_queued) {
    local_irq_enable();
    fb_info* fb0 = fb_info_get(0);
    KT_ASSERT(fb0 && !IS_ERR(fb0));
    console_take_lock();
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    fbcon_dev_rec* r = fb0->fbcon_state;
    bool queued = false, ok = vc && r && vc->mode == 0 && !vt_console_blanked && !(vc->cursor_shape & 0x10);
    if (ok) {
        cancel_delayed_work(&r->blink_work);
        vc->sw->cursor(vc, false);
        queued = work_pending(&r->blink_work.work);
        vc->sw->cursor(vc, true);
    }
    console_release_lock();
    fb_info_put(fb0);
    KT_ASSERT(ok);
    KT_CHECK(queued);
}

// Init sets a framebuffer's driver state once, for the shown console,
// and reports the driver's refusal by its own name.
KTEST(fbcon_init, the_driver_state_is_set_once_for_the_shown_console) {
    local_irq_enable();
    fb_info* fb1 = second_framebuffer();
    KT_ASSERT(fb1 != nullptr);
    set_par_error = 0;
    int reg = fb_register(fb1);
    KT_ASSERT(reg == 0 && fb1->node == 1);
    console_take_lock();
    int home = vt_foreground;
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    bool ok = vc && fbcon_console_fb(n) == 0 && fbcon_map_console(n, 1, false) == 0 && switch_to(n) &&
              fb1->fbcon_state;
    int first = 0, again = 0, calls_first = 0, calls_again = 0;
    if (ok) {
        ktest_log::log_watch log;
        fb1->fbcon_state->initialized = false;
        set_par_calls = 0;
        set_par_error = -EIO;
        vc->sw->init(vc, false);
        calls_first = set_par_calls;
        first = log.count_record("fbcon_init: detected unhandled fb_set_par error, error code -5\n");
        vc->sw->init(vc, false);
        calls_again = set_par_calls;
        again = log.count_record("fbcon_init: detected unhandled fb_set_par error, error code -5\n");
        set_par_error = 0;
    }
    if (vc) {
        switch_to(home);
        fbcon_map_console(n, 0, false);
    }
    console_release_lock();
    fb_unregister(fb1);
    kfree(fb1->screen_vaddr);
    fb_info_destroy(fb1);
    KT_ASSERT(ok);
    KT_CHECK_EQ(first, 1);
    KT_CHECK_EQ(again, 0);
    KT_CHECK_EQ(calls_first, 1);
    KT_CHECK_EQ(calls_again, calls_first);
}

namespace {
module fake_driver_module;
fb_ops_table owned_ops;
}  // namespace

// While fbcon draws on a framebuffer it holds its driver's module; a
// module on its way out cannot be drawn on.
KTEST(fbcon_map, the_drawn_framebuffer_holds_its_drivers_module) {
    local_irq_enable();
    fb_info* fb1 = second_framebuffer();
    KT_ASSERT(fb1 != nullptr);
    owned_ops = second_ops;
    owned_ops.owner = &fake_driver_module;
    fake_driver_module.state = MODULE_STATE_LIVE;
    fake_driver_module.refcnt = 1;
    fb1->fbops = &owned_ops;
    set_par_error = 0;
    int reg = fb_register(fb1);
    KT_ASSERT(reg == 0 && fb1->node == 1);
    console_take_lock();
    int n = other_console();
    bool ok = n >= 0 && fbcon_console_fb(n) == 0;
    int held = -1, back = -1, refused = 0, going_map = 0;
    if (ok) {
        int to1 = fbcon_map_console(n, 1, false);
        held = to1 == 0 ? fake_driver_module.refcnt : -1;
        fbcon_map_console(n, 0, false);
        back = fake_driver_module.refcnt;
        fake_driver_module.state = MODULE_STATE_GOING;
        going_map = fbcon_map_console(n, 1, false);
        refused = fbcon_console_fb(n);
        fake_driver_module.state = MODULE_STATE_LIVE;
        if (refused != 0) fbcon_map_console(n, 0, false);
    }
    console_release_lock();
    fb_unregister(fb1);
    kfree(fb1->screen_vaddr);
    fb_info_destroy(fb1);
    KT_ASSERT(ok);
    KT_CHECK_EQ(held, 2);
    KT_CHECK_EQ(back, 1);
    KT_CHECK_EQ(going_map, -ENODEV);
    KT_CHECK_EQ(refused, 0);
}

// A console with a 512-glyph font on a one-bit framebuffer keeps the
// monochrome complement mask when it is switched to.
KTEST(fbcon_switch, a_wide_font_on_a_monochrome_framebuffer_keeps_its_mask) {
    local_irq_enable();
    fb_info* fb1 = second_framebuffer();
    KT_ASSERT(fb1 != nullptr);
    fb_var_info& v = fb1->var;
    v.bits_per_pixel = 1;
    v.red = v.green = v.blue = {0, 1, 0};
    fb1->fix.visual_kind = 1;
    fb1->fix.line_bytes = 320 / 8;
    fb1->screen_bytes = 320 / 8 * 224;
    set_par_error = 0;
    int reg = fb_register(fb1);
    KT_ASSERT(reg == 0 && fb1->node == 1);
    u8* glyphs = (u8*)kzalloc(512 * 32, GFP_KERNEL);
    KT_ASSERT(glyphs);
    console_take_lock();
    int home = vt_foreground;
    int n = other_console();
    vc_record* vc = n >= 0 ? vt_console_get((unsigned)n) : nullptr;
    bool ok = vc && fbcon_console_fb(n) == 0 && fbcon_map_console(n, 1, false) == 0;
    bool mono = ok && !vc_flag(vc, VC_COLOUR);
    vc_font wide = {8, 16, 512, glyphs};
    int loaded = ok ? vc->sw->font_load(vc, &wide, 32, 0) : -1;
    bool shown = loaded == 0 && switch_to(n);
    u16 mask = vc ? vc->invert_mask : 0, wide_mask = vc ? vc->font_512_mask : 0;
    if (vc) {
        switch_to(home);
        fbcon_map_console(n, 0, false);
        vc_font back = {};
        vc->sw->font_set_default(vc, &back, nullptr);
    }
    console_release_lock();
    fb_unregister(fb1);
    kfree(glyphs);
    kfree(fb1->screen_vaddr);
    fb_info_destroy(fb1);
    KT_ASSERT(ok && mono);
    KT_CHECK_EQ(loaded, 0);
    KT_CHECK(shown);
    KT_CHECK_EQ(wide_mask, 0x100);
    KT_CHECK_EQ(mask, 0x0800);
}

namespace {

// What a scroll drew: each image (a run of glyphs) and each fill, in order.
struct drawn {
    char kind;  // 'i' image, 'f' fill, 'c' copy
    u32 dx, dy, width, height, fg, bg;
    bool operator==(const drawn& o) const {
        return kind == o.kind && dx == o.dx && dy == o.dy && width == o.width && height == o.height && fg == o.fg &&
               bg == o.bg;
    }
};
drawn drawn_log[64];
unsigned drawn_count;
void log_drawn(const drawn& d) {
    if (drawn_count < ARRAY_SIZE(drawn_log)) drawn_log[drawn_count] = d;
    drawn_count++;
}
void recording_image(fb_info* info, const fb_image_req* img) {
    log_drawn({'i', img->dx, img->dy, img->width, img->height, img->fg_colour, img->bg_colour});
    sys_imageblit(info, img);
}
void recording_fill(fb_info* info, const fb_fill_req* f) {
    log_drawn({'f', f->dx, f->dy, f->width, f->height, f->colour, 0});
    sys_fillrect(info, f);
}
void recording_copy(fb_info* info, const fb_copy_req* c) {
    log_drawn({'c', c->dx, c->dy, c->width, c->height, c->sx, c->sy});
    sys_copyarea(info, c);
}

// Screen contents before a scroll: the cell of each row and column.
using screen_fill = u16 (*)(unsigned row, unsigned col);
u16 every_row_alike(unsigned, unsigned col) { return (u16)(0x0700 | ('a' + col % 26)); }
// Rows alternate, so every cell changes when the screen scrolls by one; in
// the odd rows cells 10-19 are white on blue.
u16 rows_alternate(unsigned row, unsigned col) {
    if (!(row & 1)) return 0x0700 | 'a';
    return (u16)((col >= 10 && col < 20 ? 0x1f00 : 0x0700) | 'b');
}

}  // namespace

// A scroll redraws: only cells that differ from what the buffer holds at
// their destination are drawn, in runs that also end where the attribute
// changes; nothing moves pixels, and the vacated row is cleared and
// filled with the erase cell in the buffer.
KTEST(fbcon_scroll, only_changed_runs_are_drawn_and_a_run_ends_at_an_attribute_change) {
    local_irq_enable();
    recording_setup s = enter_recording_framebuffer(nullptr);
    bool shown = s.ok && switch_to(s.n) && s.vc->cols >= 20 && s.vc->rows >= 4 && s.vc->font.width == 8;
    static const screen_fill fills[] = {every_row_alike, rows_alternate};
    static drawn got[2][64];
    unsigned got_count[2] = {};
    bool returned[2] = {}, buffer_ok[2] = {};
    unsigned cols = 0, rows = 0, fw = 0, fh = 0;
    if (shown) {
        vc_record* vc = s.vc;
        cols = vc->cols;
        rows = vc->rows;
        fw = vc->font.width;
        fh = vc->font.height;
        vc->sw->cursor(vc, false);  // no cursor cell to take away during the scroll
        static fb_ops_table drawing;
        drawing = *s.fb->fbops;
        drawing.fb_image_draw = recording_image;
        drawing.fb_rect_fill = recording_fill;
        drawing.fb_area_copy = recording_copy;
        const fb_ops_table* plain = s.fb->fbops;
        s.fb->fbops = &drawing;
        for (unsigned c = 0; c < ARRAY_SIZE(fills); c++) {
            for (unsigned r = 0; r < rows; r++)
                for (unsigned x = 0; x < cols; x++) vc->origin[r * cols + x] = fills[c](r, x);
            drawn_count = 0;
            returned[c] = vc->sw->scroll(vc, 0, rows, 0, 1);
            got_count[c] = drawn_count;
            memcpy(got[c], drawn_log, sizeof drawn_log);
            buffer_ok[c] = true;
            for (unsigned r = 0; r < rows; r++)
                for (unsigned x = 0; x < cols; x++)
                    if (vc->origin[r * cols + x] != (r + 1 < rows ? fills[c](r + 1, x) : vc->erase_cell))
                        buffer_ok[c] = false;
        }
        s.fb->fbops = plain;
        vt_screen_redraw(vc, false);
    }
    leave_recording_framebuffer(s);
    KT_ASSERT(shown);
    const drawn cleared = {'f', 0, (rows - 1) * fh, cols * fw, fh, 0, 0};
    // Every row holds the same text: only the cleared last row is drawn.
    KT_CHECK(returned[0]);
    KT_CHECK(buffer_ok[0]);
    KT_ASSERT(got_count[0] == 1);
    KT_CHECK(got[0][0] == cleared);
    // Alternating rows: every row is drawn; a row taking the odd rows'
    // cells is three runs, split where white on blue begins and ends.
    KT_CHECK(returned[1]);
    KT_CHECK(buffer_ok[1]);
    unsigned want = 0;
    static drawn expect[64];
    for (unsigned r = 0; r + 1 < rows; r++) {
        if ((r + 1) & 1) {
            expect[want++] = {'i', 0, r * fh, 10 * fw, fh, 7, 0};
            expect[want++] = {'i', 10 * fw, r * fh, 10 * fw, fh, 15, 1};
            expect[want++] = {'i', 20 * fw, r * fh, (cols - 20) * fw, fh, 7, 0};
        } else {
            expect[want++] = {'i', 0, r * fh, cols * fw, fh, 7, 0};
        }
    }
    expect[want++] = cleared;
    KT_ASSERT(want <= 64);
    KT_CHECK_EQ(got_count[1], want);
    for (unsigned i = 0; i < want && i < got_count[1]; i++) KT_CHECK(got[1][i] == expect[i]);
}

namespace {

// Cells of varied colours and letters, different for each case.
u16 mixed_cell(unsigned row, unsigned col, unsigned k) {
    static const u16 attrs[] = {0x0700, 0x1f00, 0x7000, 0x4e00, 0x0700};
    return (u16)(attrs[(row * 7 + col * 3 + k) % 5] | ('a' + (row + col + k) % 26));
}

}  // namespace

// Scrolls of the whole screen and of regions, up and down, by one line up
// to the region's height (the terminal layer keeps one row of it), move
// the buffer's rows, fill the vacated ones with the erase cell and leave
// the picture that drawing the buffer whole gives: with the 8x16 font, a
// 6x10 one and a 12x16 one of 512 glyphs.
KTEST(fbcon_scroll, the_picture_after_a_scroll_is_the_buffer_drawn_whole) {
    local_irq_enable();
    recording_setup s = enter_recording_framebuffer(nullptr);
    bool shown = s.ok && switch_to(s.n);
    struct scroll_case {
        unsigned top, bottom;
        int dir;
        unsigned lines;
    };
    struct font_case {
        unsigned width, height, glyphs;
    };
    static const font_case fonts[] = {{8, 16, 0}, {6, 10, 256}, {12, 16, 512}};
    constexpr unsigned kCases = 10;
    bool loaded[ARRAY_SIZE(fonts)] = {}, same[ARRAY_SIZE(fonts)][kCases] = {}, moved[ARRAY_SIZE(fonts)][kCases] = {};
    scroll_case cases[ARRAY_SIZE(fonts)][kCases] = {};
    u8* before = shown ? (u8*)kmalloc(s.fb->screen_bytes, GFP_KERNEL) : nullptr;
    u8* glyphs = before ? (u8*)kmalloc(512 * 32 * 2, GFP_KERNEL) : nullptr;
    bool drawn_ok = glyphs;
    for (unsigned f = 0; glyphs && f < ARRAY_SIZE(fonts); f++) {
        vc_record* vc = s.vc;
        if (fonts[f].glyphs) {
            // Rows of bits of the glyph's width, the rest of each row clear.
            unsigned bpr = (fonts[f].width + 7) / 8, tail = fonts[f].width % 8;
            for (unsigned i = 0; i < 512 * 32 * 2; i++) {
                u8 b = (u8)(i * 2654435761u >> 13);
                if (tail && i % bpr == bpr - 1) b &= (u8)(0xff << (8 - tail));
                glyphs[i] = b;
            }
            // The erase cell's space is blank, as a clear draws it.
            memset(glyphs + ' ' * 32 * bpr, 0, 32 * bpr);
            memset(glyphs + (0x100 + ' ') * 32 * bpr, 0, 32 * bpr);
            vc_font font = {fonts[f].width, fonts[f].height, fonts[f].glyphs, glyphs};
            if (vc->sw->font_load(vc, &font, 32, 0)) continue;
        }
        loaded[f] = vc->font.width == fonts[f].width && vc->font.height == fonts[f].height && vc->rows >= 10;
        if (!loaded[f]) continue;
        unsigned rows = vc->rows, cols = vc->cols;
        const scroll_case list[kCases] = {
            {0, rows, 0, 1}, {0, rows, 1, 1}, {2, 7, 0, 2}, {2, 7, 1, 3}, {1, rows - 1, 0, rows},
            {1, rows - 1, 1, rows}, {3, 5, 1, 1}, {0, rows, 0, rows - 1}, {4, rows, 1, 5}, {0, 9, 0, 4},
        };
        memcpy(cases[f], list, sizeof list);
        vc->sw->cursor(vc, false);
        for (unsigned k = 0; k < kCases; k++) {
            const scroll_case& c = list[k];
            for (unsigned r = 0; r < rows; r++)
                for (unsigned x = 0; x < cols; x++) vc->origin[r * cols + x] = mixed_cell(r, x, k);
            vt_redraw_cells(vc, vc->origin, rows * cols);
            // The new text the terminal layer would write after a scroll
            // differs from what the rows held.
            vt_scroll_lines(vc, c.top, c.bottom, c.dir, c.lines);
            memcpy(before, s.fb->screen_vaddr, s.fb->screen_bytes);
            vt_redraw_cells(vc, vc->origin, rows * cols);
            same[f][k] = !memcmp(before, s.fb->screen_vaddr, s.fb->screen_bytes);
            unsigned n = min(c.lines, c.bottom - c.top - 1);
            moved[f][k] = true;
            for (unsigned r = 0; r < rows; r++)
                for (unsigned x = 0; x < cols; x++) {
                    u16 want = mixed_cell(r, x, k);
                    if (r >= c.top && r < c.bottom) {
                        int from = c.dir == 0 ? (int)(r + n) : (int)r - (int)n;
                        want = from >= (int)c.top && from < (int)c.bottom ? mixed_cell((unsigned)from, x, k)
                                                                          : vc->erase_cell;
                    }
                    if (vc->origin[r * cols + x] != want) moved[f][k] = false;
                }
        }
    }
    if (glyphs) {
        vc_font plain = {};
        s.vc->sw->font_set_default(s.vc, &plain, "VGA8x16");
        vt_screen_redraw(s.vc, false);
    }
    kfree(glyphs);
    kfree(before);
    leave_recording_framebuffer(s);
    KT_ASSERT(shown && drawn_ok);
    for (unsigned f = 0; f < ARRAY_SIZE(fonts); f++) {
        KT_CHECK(loaded[f]);
        for (unsigned k = 0; loaded[f] && k < kCases; k++) {
            const scroll_case& c = cases[f][k];
            if (!same[f][k] || !moved[f][k])
                ktest_diag("  font %ux%u, case %u: top %u bottom %u dir %d lines %u", fonts[f].width,
                           fonts[f].height, k, c.top, c.bottom, c.dir, c.lines);
            KT_CHECK(same[f][k]);
            KT_CHECK(moved[f][k]);
        }
    }
}
