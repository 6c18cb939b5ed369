// Keyboard translation: the input handler "kbd" turns key events into
// input for the foreground console through per-console keyboard state and
// the keymaps (a US layout), function-key strings, cursor and keypad keys,
// modifiers and locks, and console switches.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/input.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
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

enum : u8 { KBD_XLATE = 0, KBD_MEDIUMRAW = 1, KBD_RAW = 2, KBD_UNICODE = 3, KBD_OFF = 4 };
enum : u8 { MF_APPKEY = 0x1, MF_CURSOR = 0x2, MF_REPEAT = 0x4, MF_CRLF = 0x8, MF_META = 0x10 };
enum : unsigned { SH_SHIFT = 0, SH_ALTGR = 1, SH_CTRL = 2, SH_ALT = 3, SH_CAPSSHIFT = 8 };

DEFINE_SPINLOCK(kbd_event_lock);
unsigned kbd_shift_state;
unsigned kbd_shift_down[9];
u32 kbd_key_down[768 / 32];
u32 kbd_diacr;
bool kbd_rep;

// Keymaps by modifier combination: 0 plain, 1 shift, 4 control, 8 alt,
// 12 control+alt.  Entries are keysyms: 0xf000 | c characters, 0xfb00 | c
// letters, typed values from 0xf100 up.
u16 keymap_plain[256], keymap_shift[256], keymap_ctrl[256], keymap_alt[256], keymap_ctrl_alt[256];
u16* kbd_keymaps[256];

const char row_plain[] = "\0\0331234567890-=\x7f\tqwertyuiop[]\0\0asdfghjkl;'`\0\\zxcvbnm,./";
const char row_shift[] = "\0\033!@#$%^&*()_+\x7f\tQWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?";

const char* const kbd_func_table[30] = {
    "\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E", "\033[17~", "\033[18~", "\033[19~", "\033[20~", "\033[21~",
    "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~", "\033[31~", "\033[32~", "\033[33~",
    "\033[34~", "\033[1~", "\033[2~", "\033[3~", "\033[4~", "\033[5~", "\033[6~", "\033[M", nullptr, nullptr, "\033[P",
};

void keymaps_init() {
    for (int i = 0; i < 256; i++)
        keymap_plain[i] = keymap_shift[i] = keymap_ctrl[i] = keymap_alt[i] = keymap_ctrl_alt[i] = 0xf200;
    for (int k = 1; k < (int)sizeof(row_plain) - 1 + 1 && k < 54; k++) {
        u8 p = (u8)row_plain[k], s = (u8)row_shift[k];
        if (!p) continue;
        bool letter = p >= 'a' && p <= 'z';
        keymap_plain[k] = (u16)((letter ? 0xfb00 : 0xf000) | p);
        keymap_shift[k] = (u16)((letter ? 0xfb00 : 0xf000) | s);
        keymap_ctrl[k] = letter ? (u16)(0xf000 | (p & 0x1f)) : keymap_plain[k];
        keymap_alt[k] = (u16)(0xf800 | p);
        keymap_ctrl_alt[k] = letter ? (u16)(0xf800 | (p & 0x1f)) : keymap_alt[k];
    }
    keymap_plain[57] = keymap_shift[57] = keymap_ctrl[57] = 0xf020;
    keymap_ctrl[3] = 0xf000;   // ctrl-2: NUL
    keymap_ctrl[14] = 0xf008;  // ctrl-backspace
    keymap_alt[57] = 0xf820;
    u16* all[] = {keymap_plain, keymap_shift, keymap_ctrl, keymap_alt, keymap_ctrl_alt};
    for (u16* m : all) {
        m[28] = m[96] = 0xf201;  // enter
        m[29] = 0xf702;
        m[97] = 0xf702;
        m[42] = 0xf700;
        m[54] = 0xf700;
        m[56] = 0xf703;
        m[100] = 0xf701;
        m[58] = 0xf207;
        m[69] = 0xf208;
        m[70] = 0xf209;
        m[103] = 0xf603;
        m[105] = 0xf601;
        m[106] = 0xf602;
        m[108] = 0xf600;
        m[102] = 0xf114;
        m[110] = 0xf115;
        m[111] = 0xf116;
        m[107] = 0xf117;
        m[104] = 0xf118;
        m[109] = 0xf119;
        static const u16 pad[13] = {0xf307, 0xf308, 0xf309, 0xf30b, 0xf304, 0xf305, 0xf306,
                                    0xf30a, 0xf301, 0xf302, 0xf303, 0xf300, 0xf310};
        for (int i = 0; i < 13; i++) m[71 + i] = pad[i];
        m[55] = 0xf30c;
        m[98] = 0xf30d;
    }
    for (int f = 0; f < 10; f++) {
        keymap_plain[59 + f] = (u16)(0xf100 + f);
        keymap_shift[59 + f] = (u16)(0xf10a + f);
        keymap_ctrl[59 + f] = (u16)(0xf100 + f);
        keymap_alt[59 + f] = (u16)(0xf500 + f);
        keymap_ctrl_alt[59 + f] = (u16)(0xf500 + f);
    }
    keymap_plain[87] = 0xf10a;
    keymap_plain[88] = 0xf10b;
    keymap_alt[87] = keymap_ctrl_alt[87] = 0xf50a;
    keymap_alt[88] = keymap_ctrl_alt[88] = 0xf50b;
    keymap_alt[105] = 0xf50c;  // alt-left: previous console
    keymap_alt[106] = 0xf50d;  // alt-right: next console
    kbd_keymaps[0] = keymap_plain;
    kbd_keymaps[1] = keymap_shift;
    kbd_keymaps[4] = keymap_ctrl;
    kbd_keymaps[8] = keymap_alt;
    kbd_keymaps[12] = keymap_ctrl_alt;
}

vc_record* fg_console() { return vt_console_get((unsigned)vt_foreground); }

void put_bytes(vc_record* vc, const char* s, unsigned n) {
    if (vc && vc->port.tty) vt_kbd_put_bytes(vc, (const u8*)s, n);
}
void put_str(vc_record* vc, const char* s) { put_bytes(vc, s, (unsigned)strlen(s)); }
void put_char(vc_record* vc, char c) { put_bytes(vc, &c, 1); }

void put_unicode(vc_record* vc, kbd_state& k, u32 c) {
    if (k.kbdmode == KBD_UNICODE) {
        char b[4];
        unsigned n;
        if (c < 0x80) { b[0] = (char)c; n = 1; }
        else if (c < 0x800) { b[0] = (char)(0xc0 | c >> 6); b[1] = (char)(0x80 | (c & 0x3f)); n = 2; }
        else if (c < 0x10000) {
            if (c >= 0xd800 && c <= 0xdfff) return;
            b[0] = (char)(0xe0 | c >> 12); b[1] = (char)(0x80 | ((c >> 6) & 0x3f)); b[2] = (char)(0x80 | (c & 0x3f)); n = 3;
        } else if (c <= 0x10ffff) {
            b[0] = (char)(0xf0 | c >> 18); b[1] = (char)(0x80 | ((c >> 12) & 0x3f));
            b[2] = (char)(0x80 | ((c >> 6) & 0x3f)); b[3] = (char)(0x80 | (c & 0x3f)); n = 4;
        } else return;
        put_bytes(vc, b, n);
    } else if (c < 0x100) {
        put_char(vc, (char)c);
    }
}

void compute_shiftstate() {
    kbd_shift_state = 0;
    for (unsigned i = 0; i < 9; i++)
        if (kbd_shift_down[i]) kbd_shift_state |= 1u << i;
}

void k_cursor(vc_record* vc, kbd_state& k, unsigned v) {
    static const char letters[] = "BDCA";
    if (v > 3) return;
    unsigned mod = 1 + ((kbd_shift_state >> SH_SHIFT) & 1) + 2 * ((kbd_shift_state >> SH_ALT) & 1) +
                   4 * ((kbd_shift_state >> SH_CTRL) & 1);
    char buf[8];
    if (mod < 2) {
        buf[0] = 033;
        buf[1] = (k.modeflags & MF_CURSOR) ? 'O' : '[';
        buf[2] = letters[v];
        put_bytes(vc, buf, 3);
    } else {
        buf[0] = 033; buf[1] = '['; buf[2] = '1'; buf[3] = ';'; buf[4] = (char)('0' + mod); buf[5] = letters[v];
        put_bytes(vc, buf, 6);
    }
}

void k_keypad(vc_record* vc, kbd_state& k, unsigned v) {
    static const char chars[] = "0123456789+-*/\r,.?()#";
    static const char app[] = "pqrstuvwxylSRQMnnmPQS";
    if (v > 20) return;
    if ((k.modeflags & MF_APPKEY) && !kbd_shift_state) {
        char b[3] = {033, 'O', app[v]};
        put_bytes(vc, b, 3);
        return;
    }
    if (!(k.ledflagstate & 2) && v <= 16) {
        switch (v) {
        case 0: put_str(vc, kbd_func_table[21]); return;
        case 1: put_str(vc, kbd_func_table[23]); return;
        case 3: put_str(vc, kbd_func_table[25]); return;
        case 7: put_str(vc, kbd_func_table[20]); return;
        case 9: put_str(vc, kbd_func_table[24]); return;
        case 15:
        case 16: put_str(vc, kbd_func_table[22]); return;
        case 2: k_cursor(vc, k, 0); return;
        case 4: k_cursor(vc, k, 1); return;
        case 6: k_cursor(vc, k, 2); return;
        case 8: k_cursor(vc, k, 3); return;
        case 5: {
            char b[3] = {033, (k.modeflags & MF_APPKEY) ? 'O' : '[', 'G'};
            put_bytes(vc, b, 3);
            return;
        }
        default: break;
        }
    }
    put_char(vc, chars[v]);
    if (v == 14 && (k.modeflags & MF_CRLF)) put_char(vc, '\n');
}

void switch_relative(int delta) {
    int i = vt_foreground;
    for (int n = 0; n < VT_CONSOLES; n++) {
        i = (i + delta + VT_CONSOLES) % VT_CONSOLES;
        if (vt_console_allocated((unsigned)i)) {
            vt_set_console(i);
            return;
        }
    }
}

void handle_key(vc_record* vc, kbd_state& k, u16 sym, bool up) {
    unsigned type = (sym >> 8) - 0xf0, value = sym & 0xff;
    if (sym < 0xf000) {
        if (!up && k.kbdmode == KBD_UNICODE) put_unicode(vc, k, sym);
        return;
    }
    if (type == 11) type = 0;
    bool raw = k.kbdmode == KBD_RAW || k.kbdmode == KBD_MEDIUMRAW || k.kbdmode == KBD_OFF;
    if (raw && type != 2 && type != 7) return;
    switch (type) {
    case 0:
        if (!up) put_unicode(vc, k, value);
        break;
    case 1:
        if (!up && value < 30 && kbd_func_table[value]) put_str(vc, kbd_func_table[value]);
        break;
    case 2:
        if (up) break;
        if (value == 1) {
            put_char(vc, '\r');
            if (k.modeflags & MF_CRLF) put_char(vc, '\n');
        } else if (value == 7 && !kbd_rep) {
            k.ledflagstate ^= 4;
        } else if (value == 8 || value == 19) {
            if (!kbd_rep) k.ledflagstate ^= 2;
        } else if (value == 9 && !kbd_rep) {
            k.ledflagstate ^= 1;
        } else if (value == 16) {
            switch_relative(-1);
        } else if (value == 17) {
            switch_relative(1);
        } else if (value == 6) {
            vt_set_console(vt_last_console);
        }
        break;
    case 3:
        if (!up) k_keypad(vc, k, value);
        break;
    case 5:
        if (!up) {
            if (value == 0x0c) switch_relative(-1);
            else if (value == 0x0d) switch_relative(1);
            else vt_set_console((int)value);
        }
        break;
    case 6:
        if (!up) k_cursor(vc, k, value);
        break;
    case 7: {
        if (kbd_rep) break;
        unsigned bit = value;
        if (bit == SH_CAPSSHIFT) {
            bit = SH_SHIFT;
            if (!up) k.ledflagstate &= (u8)~4u;
        }
        if (bit >= 9) break;
        if (up) {
            if (kbd_shift_down[bit]) kbd_shift_down[bit]--;
        } else {
            kbd_shift_down[bit]++;
        }
        if (kbd_shift_down[bit]) kbd_shift_state |= 1u << bit;
        else kbd_shift_state &= ~(1u << bit);
        break;
    }
    case 8:
        if (!up) {
            if (k.modeflags & MF_META) {
                char b[2] = {033, (char)value};
                put_bytes(vc, b, 2);
            } else {
                put_char(vc, (char)(value | 0x80));
            }
        }
        break;
    case 10:
        if (!up && !kbd_rep) k.lockstate ^= (u8)(1u << value);
        break;
    default: break;
    }
}

void kbd_keycode(unsigned code, int down) {
    vc_record* vc = fg_console();
    if (!vc) return;
    kbd_state& k = kbd_table[vc->num];
    kbd_rep = down == 2;
    if (k.kbdmode == KBD_MEDIUMRAW) {
        u8 upflag = down ? 0 : 0x80;
        if (code < 128) {
            char c = (char)(code | upflag);
            put_bytes(vc, &c, 1);
        } else {
            char b[3] = {(char)upflag, (char)(0x80 | (code >> 7)), (char)(0x80 | (code & 0x7f))};
            put_bytes(vc, b, 3);
        }
        return;
    }
    if (down) kbd_key_down[code / 32] |= 1u << (code % 32);
    else kbd_key_down[code / 32] &= ~(1u << (code % 32));
    if (kbd_rep && !(k.modeflags & MF_REPEAT)) return;
    unsigned shift_index = (kbd_shift_state | k.slockstate) ^ k.lockstate;
    u16* map = kbd_keymaps[shift_index & 0xff];
    if (code >= 256) return;
    if (shift_index && (!map || map[code] == 0xf200)) {
        u16 plain = keymap_plain[code];
        if ((plain >> 8) == 0xf6 || (plain >> 8) == 0xff) map = keymap_plain;
    }
    if (!map) {
        compute_shiftstate();
        k.slockstate = 0;
        return;
    }
    u16 sym = map[code];
    if ((sym >> 8) == 0xfb && (k.ledflagstate & 4)) {
        u16* other = kbd_keymaps[(shift_index ^ 1) & 0xff];
        if (other) sym = other[code];
    }
    handle_key(vc, k, sym, !down);
    k.slockstate = 0;
}

void kbd_on_event(input_binding*, unsigned type, unsigned code, int value) {
    if (type != EV_KEY || code > 767) return;
    spinlock_irqsave_guard g(&kbd_event_lock);
    kbd_keycode(code, value);
    if (value) vt_poke_blanked();
}

bool kbd_on_match(input_listener*, input_dev* dev) {
    if (input_test_bit(EV_SND, dev->evbit)) return true;
    if (!input_test_bit(EV_KEY, dev->evbit)) return false;
    for (unsigned i = 1; i < 256; i++)
        if (input_test_bit(i, dev->keybit)) return true;
    return false;
}

int kbd_on_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    input_binding* h = (input_binding*)kzalloc(sizeof(input_binding), GFP_KERNEL);
    if (!h) return -ENOMEM;
    h->dev = dev;
    h->handler = handler;
    h->name = "kbd";
    int err = input_register_handle(h);
    if (!err) {
        err = input_open_device(h);
        if (err) input_unregister_handle(h);
    }
    if (err) kfree(h);
    return err;
}

void kbd_on_disconnect(input_binding* h) {
    input_close_device(h);
    input_unregister_handle(h);
    kfree(h);
}

const input_dev_match_id kbd_ids[] = {{.flags = 0x10, .evbit = {1u << EV_KEY}}, {.flags = 0x10, .evbit = {1u << EV_SND}}, {}};

input_listener kbd_handler = {
    .event = kbd_on_event,
    .match = kbd_on_match,
    .connect = kbd_on_connect,
    .disconnect = kbd_on_disconnect,
    .name = "kbd",
    .id_table = kbd_ids,
};

int kbd_init() {
    keymaps_init();
    return input_register_handler(&kbd_handler);
}
device_initcall(kbd_init);

}  // namespace

extern "C" {

void vt_kbd_reset_console(unsigned num, bool utf8) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    k = {};
    k.kbdmode = utf8 ? KBD_UNICODE : KBD_XLATE;
    k.modeflags = MF_REPEAT | MF_META;
}

void vt_kbd_set_led_state(unsigned num, int leds) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    if (leds == -2) k.ledflagstate |= 1;
    else if (leds == -3) k.ledflagstate &= (u8)~1u;
    else if (leds >= 0 && leds <= 7) {
        k.ledmode = 1;
        k.ledflagstate = (u8)leds;
    } else {
        k.ledmode = 0;
    }
}

void vt_kbd_switch_refresh(unsigned) { compute_shiftstate(); }

void vt_kbd_put_bytes(vc_record* vc, const u8* bytes, unsigned n) {
    __tty_insert_flip_string_flags(&vc->port, bytes, nullptr, false, n);
    tty_flip_buffer_push(&vc->port);
}

int vt_kbd_get_mode(unsigned num) {
    static const int user_of[5] = {1, 2, 0, 3, 4};
    return user_of[kbd_table[num].kbdmode % 5];
}

int vt_kbd_set_mode(unsigned num, unsigned mode) {
    static const u8 internal_of[5] = {KBD_RAW, KBD_XLATE, KBD_MEDIUMRAW, KBD_UNICODE, KBD_OFF};
    if (mode > 4) return -EINVAL;
    spinlock_irqsave_guard g(&kbd_event_lock);
    kbd_table[num].kbdmode = internal_of[mode];
    if (mode == 1 || mode == 3) compute_shiftstate();
    return 0;
}

void vt_kbd_mode_bit(unsigned num, u8 bit, bool on) {
    if (num >= VT_CONSOLES) return;
    if (on) kbd_table[num].modeflags |= bit;
    else kbd_table[num].modeflags &= (u8)~bit;
}

bool vt_kbd_mode_bit_get(unsigned num, u8 bit) { return num < VT_CONSOLES && (kbd_table[num].modeflags & bit); }

u32 vt_kbd_get_meta(unsigned num) { return (kbd_table[num].modeflags & MF_META) ? 4 : 3; }

int vt_kbd_set_meta(unsigned num, unsigned meta) {
    if (meta != 3 && meta != 4) return -EINVAL;
    if (meta == 4) kbd_table[num].modeflags |= MF_META;
    else kbd_table[num].modeflags &= (u8)~MF_META;
    return 0;
}

int vt_kbd_get_leds(unsigned num) { return kbd_table[num].ledflagstate; }
int vt_kbd_get_led_flags(unsigned num) { return kbd_table[num].default_led_state << 4 | kbd_table[num].ledflagstate; }
void vt_kbd_set_led_flags(unsigned num, unsigned flags) {
    kbd_table[num].ledflagstate = (u8)(flags & 7);
    kbd_table[num].default_led_state = (u8)((flags >> 4) & 7);
}

}
