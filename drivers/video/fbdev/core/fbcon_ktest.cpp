// The framebuffer console across switches: a driver that wants its state
// set on every switch gets it, and its errors are reported by name.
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
int set_par_error;
int refusing_set_par(fb_info*) { return set_par_error; }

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
