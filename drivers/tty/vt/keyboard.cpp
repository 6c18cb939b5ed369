// Keyboard state of the consoles: modes, LEDs and the bytes that key
// events put into the foreground console's input.
#include <orvex/tty.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

struct kbd_state {
    u8 lockstate, slockstate;
    u8 ledmode, ledflagstate, default_led_state;
    u8 kbdmode, modeflags;
};
kbd_state kbd_table[VT_CONSOLES];

}  // namespace

extern "C" {

void vt_kbd_reset_console(unsigned num, bool utf8) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    k = {};
    k.kbdmode = utf8 ? 3 : 0;
    k.modeflags = 0x4 | 0x10;
}

void vt_kbd_set_led_state(unsigned num, int leds) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    if (leds == -2) k.ledflagstate |= 1;
    else if (leds == -3) k.ledflagstate &= (u8)~1u;
    else if (leds >= 0) k.ledflagstate = (u8)(leds & 0xf);
}

void vt_kbd_switch_refresh(unsigned) {}

void vt_kbd_put_bytes(vc_record* vc, const u8* bytes, unsigned n) {
    __tty_insert_flip_string_flags(&vc->port, bytes, nullptr, false, n);
    tty_flip_buffer_push(&vc->port);
}

}
