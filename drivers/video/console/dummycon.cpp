// The dummy console: stands in while no display is bound; draws nothing
// and keeps an 80x25 screen.
#include <orvex/vt.h>

namespace {

// Supplies a console operations table whose drawing hooks are empty and whose scroll, switch and
// blank hooks return false, so callers can go through the table with no display behind it.
const char* dummy_startup() { return "dummy device"; }

void dummy_init(vc_record* vc, bool init) {
    vc_flag_set(vc, VC_COLOUR, true);
    // Only a console being set up has its size written directly; later calls go through the resize
    // function instead.
    if (init) {
        vc->cols = 80;
        vc->rows = 25;
    } else {
        vt_console_resize_plain(vc, 80, 25, false);
    }
}

void dummy_deinit(vc_record*) {}
void dummy_clear(vc_record*, unsigned, unsigned, unsigned) {}
void dummy_putc(vc_record*, u16, unsigned, unsigned) {}
void dummy_putcs(vc_record*, const u16*, unsigned, unsigned, unsigned) {}
void dummy_cursor(vc_record*, bool) {}
bool dummy_scroll(vc_record*, unsigned, unsigned, int, unsigned) { return false; }
bool dummy_switch(vc_record*) { return false; }
bool dummy_blank(vc_record*, int, bool) { return false; }

}  // namespace

// The extern "C" also gives this const table external linkage, which C++ would otherwise deny it.
extern "C" const con_switch_ops dummy_con_ops = {
    .owner = nullptr,
    .startup = dummy_startup,
    .init = dummy_init,
    .deinit = dummy_deinit,
    .clear = dummy_clear,
    .putc = dummy_putc,
    .putcs = dummy_putcs,
    .cursor = dummy_cursor,
    .scroll = dummy_scroll,
    .switch_to = dummy_switch,
    .blank = dummy_blank,
};
