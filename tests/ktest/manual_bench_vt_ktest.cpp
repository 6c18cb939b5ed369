// Figures of the virtual terminals and the television picture, from the
// time base (the console model runs 12 instructions per tick; while the
// processor waits the time base runs on without instructions, so waits
// count as time): one frame conversion of the frame thread, characters
// written to the first console with scrolling, one full-screen scroll, and
// the boot's first picture.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_vt
#include <asm/time.h>
#include <orvex/console.h>
#include <orvex/irq.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/tty.h>
#include <orvex/vt.h>

#include "../../drivers/video/fbdev/gcn-vifb.h"

extern "C" s64 vifb_first_picture_ns;

namespace {
unsigned long ticks_since(unsigned long start) { return get_tbl() - start; }
}  // namespace

KTEST(manual_bench_vt, frame_text_scroll_and_first_picture) {
    vifb_par* p = vifb_current;
    KT_ASSERT(p);
    // A frame conversion, as the frame thread runs it (its interrupt is
    // one-shot, so the thread is not running meanwhile).
    irq_disable_and_wait((unsigned)p->vi_irq);
    unsigned long start = get_tbl();
    int err = vifb_gx_convert_frame(p);
    unsigned long frame = ticks_since(start);
    enable_irq((unsigned)p->vi_irq);
    KT_CHECK_EQ(err, 0);
    // Text with scrolling on the shown console.
    console_take_lock();
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    console_release_lock();
    KT_ASSERT(vc);
    tty t = {};
    t.drv_private = vc;
    t.index = vc->num;
    static char line[81];
    memset(line, 'x', 78);
    line[78] = '\r';
    line[79] = '\n';
    const unsigned lines = 112;  // four screens
    start = get_tbl();
    for (unsigned i = 0; i < lines; i++) con_write(&t, (const u8*)line, 80);
    unsigned long text = ticks_since(start);
    // One scroll of the whole screen.
    console_take_lock();
    for (unsigned r = 0; r < vc->rows; r++) vc->origin[r * vc->cols] = (u16)(0x0700 | ('a' + r % 26));
    start = get_tbl();
    vt_scroll_lines(vc, 0, vc->rows, 0, 1);
    unsigned long scroll = ticks_since(start);
    console_release_lock();
    unsigned long chars_per_s = (unsigned long)(80ull * lines * 60750000ull / (text ? text : 1));
    printk("bench vt: frame conversion %lu us (%lu cycles), %lu characters a second written with scrolling, "
           "full-screen scroll %lu cycles, first picture at %lld ms after the kernel started\n",
           frame / 61, frame * 12, chars_per_s, scroll * 12, vifb_first_picture_ns / 1000000);
    KT_CHECK(frame > 0 && text > 0 && vifb_first_picture_ns > 0);
}
