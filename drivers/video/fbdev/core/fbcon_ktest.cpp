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
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vt.h>

#include "../../../../tests/ktest/log_watch.h"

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
    KT_CHECK_EQ(init_log.count("con2fb_init_display: detected unhandled fb_set_par error, error code -1\n"), 1);
    KT_CHECK_EQ(again, 0);
    KT_CHECK_EQ(calls_again, 1);
    KT_CHECK_EQ(unknown, -EINVAL);
    KT_CHECK_EQ(to0, 0);
    KT_CHECK(released);
    KT_CHECK_EQ(calls_to0, 1);  // the first framebuffer was initialised before
    KT_CHECK_EQ(release_log.count("con2fb_release_oldinfo: detected unhandled fb_set_par error, error code -5\n"), 1);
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
