// Blanking levels: a request blanks at level 1 while a power-down interval
// is set, the power-down level (mode + 1) follows after the interval, and
// unblanking gives level 0; without an interval the power-down level comes
// at once.  The foreground console's driver is wrapped to see the levels.
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

const con_switch_ops* real_ops;
int levels[8];
unsigned nlevels;

bool recording_blank(vc_record* vc, int level, bool mode_switch) {
    if (nlevels < 8) levels[nlevels++] = level;
    return real_ops->blank ? real_ops->blank(vc, level, mode_switch) : false;
}

}  // namespace

KTEST(vt_blanking, power_down_follows_the_blank_after_its_interval) {
    local_irq_enable();
    console_take_lock();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (!fg || fg->mode != 0 || vt_console_blanked) {
        console_release_lock();
        KT_ASSERT(false);
    }
    static con_switch_ops wrapped;
    real_ops = fg->sw;
    wrapped = *real_ops;
    wrapped.blank = recording_blank;
    fg->sw = &wrapped;
    nlevels = 0;
    struct {
        unsigned long interval;
        unsigned mode;
        int first, later;  // level at the blank, level after the interval (-1 none)
    } cases[] = {
        {50, 2, 1, 3},
        {0, 3, 4, -1},
        {50, 0, 1, -1},  // no power-down mode: the blank stays at level 1
        {0, 7, 1, -1},   // a mode above 3 counts as 0
    };
    bool ok = true;
    for (auto& c : cases) {
        nlevels = 0;
        vt_set_powerdown_interval(c.interval);
        vt_set_powerdown_mode(c.mode);
        vt_blank_ignoring_pokes();
        bool blanked = vt_console_blanked == vt_foreground + 1;
        console_release_lock();
        msleep(120);
        console_take_lock();
        unsigned want = c.later >= 0 ? 2 : 1;
        ok &= blanked && nlevels == want && levels[0] == c.first && (c.later < 0 || levels[1] == c.later);
        vt_unblank(false);
        ok &= nlevels == want + 1 && levels[want] == 0 && !vt_console_blanked;
    }
    vt_set_powerdown_interval(0);
    vt_set_powerdown_mode(0);
    fg->sw = real_ops;
    console_release_lock();
    KT_CHECK(ok);
}

namespace {
int hook_calls[4];
unsigned nhook;
int hook_answer;
int recording_hook(int blank) {
    if (nhook < 4) hook_calls[nhook++] = blank;
    return hook_answer;
}
}  // namespace

// The blank hook hears 1 on blank and 0 on unblank; when it answers that
// it took care of the blank, no power-down step follows.
KTEST(vt_blanking, the_blank_hook_can_take_over_the_power_down) {
    local_irq_enable();
    console_take_lock();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (!fg || fg->mode != 0 || vt_console_blanked) {
        console_release_lock();
        KT_ASSERT(false);
    }
    static con_switch_ops wrapped;
    real_ops = fg->sw;
    wrapped = *real_ops;
    wrapped.blank = recording_blank;
    fg->sw = &wrapped;
    vt_blank_hook = recording_hook;
    bool ok = true;
    const int answers[] = {1, 0};
    for (int answer : answers) {
        nlevels = nhook = 0;
        hook_answer = answer;
        vt_set_powerdown_interval(50);
        vt_set_powerdown_mode(2);
        vt_blank_ignoring_pokes();
        console_release_lock();
        msleep(120);
        console_take_lock();
        unsigned want = answer ? 1 : 2;  // the level-3 step only without the hook's say
        ok &= nlevels == want && levels[0] == 1;
        vt_unblank(false);
        ok &= nhook == 2 && hook_calls[0] == 1 && hook_calls[1] == 0 && !vt_console_blanked;
    }
    vt_blank_hook = nullptr;
    vt_set_powerdown_interval(0);
    vt_set_powerdown_mode(0);
    fg->sw = real_ops;
    console_release_lock();
    KT_CHECK(ok);
}
