// Keyboard translation: the input handler "kbd" turns key events into
// input for the foreground console through per-console keyboard state and
// the keymaps (a US layout by default, changeable by ioctl), function-key
// strings, dead keys and compose with the accent table, numeric character
// entry, cursor and keypad keys, modifiers and locks, braille chords,
// console switches, raw and medium-raw scancodes, the LED triggers and the
// bell.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/input.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/leds.h>
#include <orvex/moduleparam.h>
#include <orvex/notifier.h>
#include <orvex/mm.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timer.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>
#include <asm/switch_to.h>
#include <asm/traps.h>

#include "vt_internal.h"

// Turns key events from input devices into bytes for the foreground console's tty. kbd_on_event
// takes kbd_event_lock and calls kbd_keycode, which picks a keymap by the modifier state, reads a
// keysym and dispatches on its type through kbd_key_handlers; a handler may send bytes, change
// modifiers or locks, or switch consoles. LED changes are worked out by leds_update, called
// directly or from a tasklet. The extern "C" functions change keymaps, strings and accents under
// the same event lock. kbd_init builds the tables before it registers the input handler, since
// events may follow at once.
void sched_print_task_states(unsigned int filter);

namespace {

// One console's keyboard state. lockstate and slockstate hold a bit per modifier, numbered like
// the SH_ values: the first stays until toggled, the second lasts until the next ordinary key.
// ledflagstate also steers translation (caps and num lock), so it counts even while ledmode makes
// the LEDs show kbd_ledioctl.
struct kbd_state {
    u8 lockstate, slockstate;
    u8 ledmode, ledflagstate, default_led_state;
    u8 kbdmode, modeflags;
};
kbd_state kbd_table[VT_CONSOLES];
// kbd_keycode points this at the foreground console's entry. The handlers read their modes here
// and not from their vc argument, so they must be given the foreground console.
kbd_state* kbd_current = &kbd_table[0];

enum : u8 { KBD_XLATE = 0, KBD_MEDIUMRAW = 1, KBD_RAW = 2, KBD_UNICODE = 3, KBD_OFF = 4 };
enum : u8 { MF_APPKEY = 0x1, MF_CURSOR = 0x2, MF_REPEAT = 0x4, MF_CRLF = 0x8, MF_META = 0x10 };
// Bit numbers, not masks. A keymap's index is the sum of 1 << n over the active modifiers: control
// and alt give 4 + 8 = 12.
enum : unsigned { SH_SHIFT = 0, SH_ALTGR = 1, SH_CTRL = 2, SH_ALT = 3, SH_CAPSSHIFT = 8 };
enum : u8 { LED_SCROLL = 1, LED_NUM = 2, LED_CAPS = 4 };
// Keysym types (the high byte minus 0xf0).
enum : unsigned {
    // Also the index into kbd_key_handlers and kbd_max_vals, so the order is fixed. Keysym 0xf702
    // has type 0xf7 - 0xf0 = 7, KT_SHIFT, and value 2, SH_CTRL.
    KT_LATIN = 0, KT_FN, KT_SPEC, KT_PAD, KT_DEAD, KT_CONS, KT_CUR, KT_SHIFT, KT_META, KT_ASCII, KT_LOCK,
    KT_LETTER, KT_SLOCK, KT_DEAD2, KT_BRL, KT_CSI, KT_TYPES
};
// K_HOLE and K_ALLOCATED are in the stored form. K_NOSUCHMAP and K_SAK_USER are in the form the
// ioctl exchanges, which differs by an exclusive or with 0xf000.
constexpr u16 K_HOLE = 0xf200, K_NOSUCHMAP = 0x027f, K_ALLOCATED = 0xf27e, K_SAK_USER = 0x020f;
constexpr unsigned KEY_BRL_DOT1 = 497, KEY_BRL_DOT8 = 504;

// Held during translation, and by the ioctls that touch the keymaps, function strings and accent
// table.
DEFINE_SPINLOCK(kbd_event_lock);
DEFINE_SPINLOCK(kbd_led_lock);
DEFINE_SPINLOCK(kbd_spawn_lock);
unsigned kbd_shift_state;
// Counts held keys per modifier, so that releasing one of two shift keys leaves shift active.
unsigned kbd_shift_down[9];
// One bit for each key code 0-767, the range kbd_on_event lets through.
u32 kbd_key_down[768 / 32];
// The pending dead key or composed first character; 0 means none.
u32 kbd_diacr;
bool kbd_dead_key_next;
u32 kbd_npadch_value;
bool kbd_npadch_active;
bool kbd_rep;
// All ones means no state has been worked out yet; kbd_led_activate and kbd_on_start then leave
// the LEDs alone.
unsigned kbd_ledstate = ~0u;
// One value shared by all consoles; only the ledmode switch is per console.
u8 kbd_ledioctl;
bool kbd_switch_refresh;
u32 kbd_brl_pressed, kbd_brl_committing, kbd_brl_chords, kbd_brl_committed;
unsigned long kbd_brl_releasestart;
pid* kbd_spawn_pid;
int kbd_spawn_sig;

// Listeners of the key stream: events 1 key code, 2 unbound key code,
// 3 Unicode character, 4 keysym, 5 after the keysym; NOTIFY_STOP
// suppresses the step.
ATOMIC_NOTIFIER_HEAD(kbd_notifier_list);

int notify(unsigned event, vc_record* vc, bool down, unsigned shift, unsigned value) {
    kbd_notifier_param p = {vc, down, shift, kbd_current->ledflagstate, value};
    return atomic_notifier_invoke(&kbd_notifier_list, event, &p);
}

unsigned brl_timeout = 300;
unsigned brl_nbchords = 1;

// Keymaps by modifier combination: 0 plain, 1 shift, 2 altgr, 4 control,
// 5 shift+control, 8 alt, 12 control+alt.  Entries are keysyms: 0xf000 | c
// characters, 0xfb00 | c letters, typed values from 0xf100 up; values
// below 0xf000 are code points.  Other slots are made at run time.
u16 keymap_plain[256], keymap_shift[256], keymap_altgr[256], keymap_ctrl[256], keymap_shift_ctrl[256],
    keymap_alt[256], keymap_ctrl_alt[256];
// Indexed by the modifier sum; null means the combination has no map.
u16* kbd_keymaps[256];
u32 kbd_map_allocated[256 / 32];
unsigned kbd_keymap_count;

// The position is the key code: entry 30 is 'a' here and 'A' in the shifted row. NUL marks keys
// that keymaps_init skips here.
const char row_plain[] = "\0\0331234567890-=\x7f\tqwertyuiop[]\0\0asdfghjkl;'`\0\\zxcvbnm,./";
const char row_shift[] = "\0\033!@#$%^&*()_+\x7f\tQWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?";

// Function-key strings; a bit per slot tells a string made at run time.
char* kbd_func_table[256];
// A clear bit means the pointer is a string literal, which must be neither written nor freed.
u32 kbd_func_allocated[256 / 32];
const char* const kbd_func_defaults[30] = {
    "\033[[A", "\033[[B", "\033[[C", "\033[[D", "\033[[E", "\033[17~", "\033[18~", "\033[19~", "\033[20~", "\033[21~",
    "\033[23~", "\033[24~", "\033[25~", "\033[26~", "\033[28~", "\033[29~", "\033[31~", "\033[32~", "\033[33~",
    "\033[34~", "\033[1~", "\033[2~", "\033[3~", "\033[4~", "\033[5~", "\033[6~", "\033[M", nullptr, nullptr, "\033[P",
};

struct accent {
    u32 diacr, base, result;
};
accent kbd_accent_table[256];
unsigned kbd_accent_size;

// The characters of the dead keys 0-26.
const char kbd_ret_diacr[] = "`'^~\",_U.*=cki#o!?+-)(:n;$@";
const u8 kbd_max_vals[KT_TYPES] = {255, 255, 19, 19, 26, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10, 99};

// PC scancodes of key codes 85-239 for raw mode (0x100: after 0xe0); key
// codes 1-84 and 86-88 are their own scancodes.
const u16 x86_high[] = {
    0x76, 0, 0, 0, 0x73, 0x78, 0x77, 0x79, 0x70, 0x7b, 0x5c, 0x11c, 0x11d, 0x135, 0, 0x138, 0x5b, 0x147, 0x148,
    0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153, 0x16f, 0x120, 0x12e, 0x130, 0x15e, 0x59, 0x14e, 0x146,
    0x10b, 0x7e, 0x10c, 0x10d, 0x7d, 0x15b, 0x15c, 0x15d, 0x168, 0x105, 0x106, 0x107, 0x10c, 0x178, 0x64, 0x65,
    0x141, 0x13c, 0x175, 0x11e, 0x121, 0x66, 0x15f, 0x163, 0x67, 0x68, 0x69, 0x113, 0x11f, 0x117, 0x102, 0x6a,
    0x112, 0x6b, 0x126, 0x16c, 0x166, 0x16b, 0x16a, 0x169, 0x123, 0x6c, 0x17d, 0x119, 0x122, 0x110, 0x124, 0x131,
    0x118, 0x63, 0x70, 0x101, 0x132, 0x167, 0x71, 0x72, 0x108, 0x75, 0x10f, 0x176, 0x17b, 0x109, 0x10a, 0x5d, 0x5e,
    0x5f, 0x55, 0x103, 0x177, 0x104, 0x5a, 0x74, 0x179, 0x6d, 0x6f, 0x115, 0x116, 0x11a, 0x11b, 0x127, 0x128,
    0x129, 0x12b, 0x12c, 0x12d, 0x125, 0x12f, 0x133, 0x134, 0x136, 0x139, 0x13a, 0x13b, 0x13d, 0x13e, 0x13f, 0x140,
    0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14a, 0x14c, 0x154, 0x16d, 0x156, 0x157, 0x158, 0x159, 0x15a, 0x164,
    0x10e, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174,
};
static_assert(sizeof(x86_high) / sizeof(x86_high[0]) == 239 - 85 + 1, "one entry per key code 85-239");

u16 kbd_x86_keycodes[256];

void x86_keycodes_init() {
    for (unsigned code = 1; code < 240; code++) {
        // Key code 99 has no single scancode; emulate_raw sends its sequence itself.
        if (code == 99) continue;
        kbd_x86_keycodes[code] = code < 85 || (code >= 86 && code <= 88) ? (u16)code : x86_high[code - 85];
    }
}

void accents_init() {
    struct rule {
        char diacr;
        const char* bases;
        const u8* results;
    };
    // Results pair with the rule's base characters by position, so each array needs at least as
    // many entries as the string has characters.
    static const u8 grave[] = {0xc0, 0xe0, 0xc8, 0xe8, 0xcc, 0xec, 0xd2, 0xf2, 0xd9, 0xf9};
    static const u8 acute[] = {0xc1, 0xe1, 0xc9, 0xe9, 0xcd, 0xed, 0xd3, 0xf3, 0xda, 0xfa, 0xdd, 0xfd};
    static const u8 circ[] = {0xc2, 0xe2, 0xca, 0xea, 0xce, 0xee, 0xd4, 0xf4, 0xdb, 0xfb};
    static const u8 tilde[] = {0xc3, 0xe3, 0xd5, 0xf5, 0xd1, 0xf1};
    static const u8 diaer[] = {0xc4, 0xe4, 0xcb, 0xeb, 0xcf, 0xef, 0xd6, 0xf6, 0xdc, 0xfc, 0xff};
    static const u8 ring[] = {0xc5, 0xe5};
    static const u8 ae[] = {0xc6}, ae_l[] = {0xe6}, ced[] = {0xc7, 0xe7}, eth[] = {0xd0, 0xf0};
    static const u8 slash[] = {0xd8, 0xf8}, thorn[] = {0xde}, thorn_l[] = {0xfe}, sz[] = {0xdf, 0xdf};
    static const u8 ij[] = {0xff};
    // The first rule yields {'`', 'A', 0xc0}, then {'`', 'a', 0xe0}, and so on.
    static const rule rules[] = {
        {'`', "AaEeIiOoUu", grave}, {'\'', "AaEeIiOoUuYy", acute}, {'^', "AaEeIiOoUu", circ},
        {'~', "AaOoNn", tilde}, {'"', "AaEeIiOoUuy", diaer}, {'o', "Aa", ring}, {'0', "Aa", ring},
        {'A', "Aa", ring}, {'A', "E", ae}, {'a', "e", ae_l}, {',', "Cc", ced}, {'-', "Dd", eth},
        {'/', "Oo", slash}, {'T', "H", thorn}, {'t', "h", thorn_l}, {'s', "sz", sz}, {'i', "j", ij},
    };
    kbd_accent_size = 0;
    for (const rule& r : rules)
        for (unsigned i = 0; r.bases[i]; i++)
            kbd_accent_table[kbd_accent_size++] = {(u8)r.diacr, (u8)r.bases[i], r.results[i]};
}

void keymaps_init() {
    // Keys not set below stay holes, which do nothing. The shift+control map is left out because
    // it is copied whole at the end.
    for (int i = 0; i < 256; i++)
        keymap_plain[i] = keymap_shift[i] = keymap_altgr[i] = keymap_ctrl[i] = keymap_alt[i] = keymap_ctrl_alt[i] = 0xf200;
    for (int k = 1; k < (int)sizeof(row_plain) - 1 + 1 && k < 54; k++) {
        u8 p = (u8)row_plain[k], s = (u8)row_shift[k];
        if (!p) continue;
        // Letters get their own type so that caps lock affects them and not digits. Key 30 becomes
        // 0xfb61 plain, 0xfb41 shifted, 0xf001 with control, 0xf861 with alt and 0xf801 with both.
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
    u16* all[] = {keymap_plain, keymap_shift, keymap_altgr, keymap_ctrl, keymap_alt, keymap_ctrl_alt};
    // Keys that mean the same in these six maps. The single entries set further down replace some
    // of them, so this loop has to run first.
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
    // Key 59 gives string 0 plain, string 10 with shift and console 0 with alt.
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
    for (int f = 0; f < 10; f++) keymap_altgr[59 + f] = (u16)(0xf50c + f);  // consoles 13-22
    keymap_alt[105] = 0xf210;  // alt-left: previous console
    keymap_alt[106] = 0xf211;  // alt-right: next console
    keymap_ctrl_alt[111] = 0xf20c;  // control-alt-delete: reboot
    // Alt with the keypad's digits enters a character by its number.
    for (int i = 0; i < 13; i++) {
        u16 pad = keymap_plain[71 + i];
        // Only the digits are changed: 0xf307 becomes 0xf907, while the signs keep their keypad
        // keysyms.
        if ((pad >> 8) == 0xf3 && (pad & 0xff) <= 9) keymap_alt[71 + i] = keymap_ctrl_alt[71 + i] = (u16)(0xf900 | (pad & 0xff));
    }
    // Copied once the control map is complete, so later changes to one do not reach the other.
    memcpy(keymap_shift_ctrl, keymap_ctrl, sizeof keymap_ctrl);
    kbd_keymaps[0] = keymap_plain;
    kbd_keymaps[1] = keymap_shift;
    kbd_keymaps[2] = keymap_altgr;
    kbd_keymaps[4] = keymap_ctrl;
    kbd_keymaps[5] = keymap_shift_ctrl;
    kbd_keymaps[8] = keymap_alt;
    kbd_keymaps[12] = keymap_ctrl_alt;
}

void tables_init() {
    keymaps_init();
    x86_keycodes_init();
    accents_init();
    // The bits in kbd_func_allocated stay clear for these literals, which is what protects them
    // from kfree.
    for (unsigned i = 0; i < ARRAY_SIZE(kbd_func_defaults); i++) kbd_func_table[i] = (char*)kbd_func_defaults[i];
}

bool bit_test(const u32* map, unsigned n) { return map[n / 32] & (1u << (n % 32)); }
void bit_set(u32* map, unsigned n, bool on) {
    if (on) map[n / 32] |= 1u << (n % 32);
    else map[n / 32] &= ~(1u << (n % 32));
}

vc_record* fg_console() { return vt_console_get((unsigned)vt_foreground); }

void put_bytes(vc_record* vc, const char* s, unsigned n) {
    // Input for a console that has no tty is dropped.
    if (vc && vc->port.tty) vt_kbd_put_bytes(vc, (const u8*)s, n);
}
void put_str(vc_record* vc, const char* s) {
    if (s) put_bytes(vc, s, (unsigned)strlen(s));
}
void put_char(vc_record* vc, char c) { put_bytes(vc, &c, 1); }

// A code point as UTF-8 (nothing for surrogates, U+FFFF and beyond U+10FFFF).
void put_utf8(vc_record* vc, u32 c) {
    char b[4];
    unsigned n;
    // The lead byte carries the high bits and each following byte six more: U+20AC goes out as
    // 0xe2 0x82 0xac.
    if (c < 0x80) { b[0] = (char)c; n = 1; }
    else if (c < 0x800) { b[0] = (char)(0xc0 | c >> 6); b[1] = (char)(0x80 | (c & 0x3f)); n = 2; }
    else if (c < 0x10000) {
        if ((c >= 0xd800 && c <= 0xdfff) || c == 0xffff) return;
        b[0] = (char)(0xe0 | c >> 12); b[1] = (char)(0x80 | ((c >> 6) & 0x3f)); b[2] = (char)(0x80 | (c & 0x3f)); n = 3;
    } else if (c <= 0x10ffff) {
        b[0] = (char)(0xf0 | c >> 18); b[1] = (char)(0x80 | ((c >> 12) & 0x3f));
        b[2] = (char)(0x80 | ((c >> 6) & 0x3f)); b[3] = (char)(0x80 | (c & 0x3f)); n = 4;
    } else return;
    put_bytes(vc, b, n);
}

// A character in the console's keyboard mode: UTF-8, or the byte the user
// map gives for it.
void put_code(vc_record* vc, u32 c) {
    if (kbd_current->kbdmode == KBD_UNICODE) {
        put_utf8(vc, c);
    } else {
        int b = vt_uni_to_8bit(c);
        // A character the user map cannot express is dropped without a substitute.
        if (b != -1) put_char(vc, (char)b);
    }
}

// The pending dead key combined with c: the composed character to put, after
// putting the dead key itself when they do not combine.
u32 kbd_handle_diacr(vc_record* vc, u32 c) {
    // Taken and cleared first, so a dead key is used up whether or not it combines.
    u32 d = kbd_diacr;
    kbd_diacr = 0;
    // Braille patterns combine by joining their dots: 0x2801 and 0x2802 give 0x2803. They do not
    // use the accent table.
    if ((d & ~0xffu) == 0x2800) {
        if ((c & ~0xffu) == 0x2800) return d | c;
    } else {
        for (unsigned i = 0; i < kbd_accent_size; i++)
            if (kbd_accent_table[i].diacr == d && kbd_accent_table[i].base == c) return kbd_accent_table[i].result;
    }
    // A space, a blank pattern or the same character again yields the dead character itself: '^'
    // then space types '^'.
    if (c == ' ' || c == 0x2800 || c == d) return d;
    put_code(vc, d);
    return c;
}

void k_put_unicode(vc_record* vc, u32 c, bool up) {
    if (up) return;
    // A pending character is combined before the compose flag is looked at. After compose, the
    // first character is held in kbd_diacr and the next one completes it: compose, '`', 'a' gives
    // 0xe0.
    if (kbd_diacr) c = kbd_handle_diacr(vc, c);
    if (kbd_dead_key_next) {
        kbd_dead_key_next = false;
        kbd_diacr = c;
        return;
    }
    put_code(vc, c);
}

void k_dead_unicode(vc_record* vc, u32 c, bool up) {
    if (up) return;
    // A second dead key is combined with the first, and the result waits as the new dead key.
    kbd_diacr = kbd_diacr ? kbd_handle_diacr(vc, c) : c;
}

// Rebuilds the modifier counts and mask from the keys held down. It looks keys up in the plain map
// only, so a modifier has to be defined there to be found. Needed whenever the counts may have
// gone stale, such as after a keymap change or a console switch.
void compute_shiftstate() {
    kbd_shift_state = 0;
    memset(kbd_shift_down, 0, sizeof kbd_shift_down);
    for (unsigned k = 0; k < 256; k++) {
        if (!bit_test(kbd_key_down, k) || !kbd_keymaps[0]) continue;
        u16 sym = kbd_keymaps[0][k];
        unsigned type = (sym >> 8) - 0xf0;
        // The sym test matters because the subtraction wraps for values below 0xf000.
        if (sym < 0xf000 || (type != KT_SHIFT && type != KT_SLOCK)) continue;
        unsigned v = sym & 0xff;
        if (v == SH_CAPSSHIFT) v = SH_SHIFT;
        if (v >= 9) continue;
        kbd_shift_down[v]++;
        kbd_shift_state |= 1u << v;
    }
}

// The LED state shown: the ioctl's value or the flags, with the locks.
unsigned leds_wanted() {
    vc_record* vc = fg_console();
    kbd_state& k = kbd_table[vc ? vc->num : 0];
    unsigned leds = k.ledmode ? kbd_ledioctl : k.ledflagstate;
    // The locks sit above the LED byte: lockstate bit 0 becomes 0x100, the mask of
    // "kbd-shiftlock".
    return leds | (unsigned)k.lockstate << 8;
}

struct kbd_led_trigger {
    led_trigger_def trigger;
    unsigned mask;
};
int kbd_led_activate(led_dev* led);
kbd_led_trigger kbd_led_triggers[] = {
    {{.name = "kbd-scrolllock", .activate = kbd_led_activate}, 0x1},
    {{.name = "kbd-numlock", .activate = kbd_led_activate}, 0x2},
    {{.name = "kbd-capslock", .activate = kbd_led_activate}, 0x4},
    {{.name = "kbd-kanalock", .activate = kbd_led_activate}, 0x8},
    {{.name = "kbd-shiftlock", .activate = kbd_led_activate}, 0x100},
    {{.name = "kbd-altgrlock", .activate = kbd_led_activate}, 0x200},
    {{.name = "kbd-ctrllock", .activate = kbd_led_activate}, 0x400},
    {{.name = "kbd-altlock", .activate = kbd_led_activate}, 0x800},
    {{.name = "kbd-shiftllock", .activate = kbd_led_activate}, 0x1000},
    {{.name = "kbd-shiftrlock", .activate = kbd_led_activate}, 0x2000},
    {{.name = "kbd-ctrlllock", .activate = kbd_led_activate}, 0x4000},
    {{.name = "kbd-ctrlrlock", .activate = kbd_led_activate}, 0x8000},
};
// Only triggers that registered successfully receive events.
bool kbd_triggers_registered[ARRAY_SIZE(kbd_led_triggers)];

int kbd_led_activate(led_dev* led) {
    for (kbd_led_trigger& t : kbd_led_triggers)
        if (led->trigger == &t.trigger) {
            // A LED that joins a trigger late takes the present state at once instead of waiting
            // for the next change.
            unsigned state = kbd_ledstate;
            if (state != ~0u) led_set_brightness(led, (state & t.mask) ? 255 : 0);
        }
    return 0;
}

// Brings the triggers to the wanted LED state.
void leds_update() {
    unsigned leds, old;
    {
        spinlock_irqsave_guard g(&kbd_led_lock);
        leds = leds_wanted();
        // After a console switch the old state is made the complement of the new one, so that each
        // trigger bit counts as changed and is sent again.
        old = kbd_switch_refresh ? ~leds : kbd_ledstate;
        kbd_switch_refresh = false;
        kbd_ledstate = leds;
    }
    // The triggers fire after the lock is released.
    if (leds == old) return;
    for (unsigned i = 0; i < ARRAY_SIZE(kbd_led_triggers); i++)
        if (kbd_triggers_registered[i] && ((leds ^ old) & kbd_led_triggers[i].mask))
            led_trigger_event(&kbd_led_triggers[i].trigger, (leds & kbd_led_triggers[i].mask) ? 255 : 0);
}

void kbd_led_fn(tasklet*) { leds_update(); }
tasklet kbd_led_tasklet;
bool kbd_led_tasklet_ready;

void set_leds() {
    // Before kbd_init has finished this does nothing; kbd_init calls leds_update itself to catch
    // up.
    if (kbd_led_tasklet_ready) tasklet_schedule(&kbd_led_tasklet);
}

void k_cursor(vc_record* vc, unsigned v) {
    static const char letters[] = "BDCA";
    if (v > 3) return;
    // 1 plus 1 for shift, 2 for alt and 4 for control. Shift with control gives 6, so the up key
    // sends ESC [ 1 ; 6 A, while no modifier gives the short three-byte form.
    unsigned mod = 1 + ((kbd_shift_state >> SH_SHIFT) & 1) + 2 * ((kbd_shift_state >> SH_ALT) & 1) +
                   4 * ((kbd_shift_state >> SH_CTRL) & 1);
    char buf[8];
    if (mod < 2) {
        buf[0] = 033;
        buf[1] = (kbd_current->modeflags & MF_CURSOR) ? 'O' : '[';
        buf[2] = letters[v];
        put_bytes(vc, buf, 3);
    } else {
        buf[0] = 033; buf[1] = '['; buf[2] = '1'; buf[3] = ';'; buf[4] = (char)('0' + mod); buf[5] = letters[v];
        put_bytes(vc, buf, 6);
    }
}

void k_keypad(vc_record* vc, unsigned v) {
    static const char chars[] = "0123456789+-*/\r,.?()#";
    static const char app[] = "pqrstuvwxylSRQMnnmPQS";
    kbd_state& k = *kbd_current;
    if (v > 20) return;
    // Application mode applies only without modifiers; a held modifier falls through to the normal
    // keypad handling.
    if ((k.modeflags & MF_APPKEY) && !kbd_shift_state) {
        char b[3] = {033, 'O', app[v]};
        put_bytes(vc, b, 3);
        return;
    }
    // With num lock off, the digits, comma and point act as editing and cursor keys. The operators
    // and enter reach the default case and are still sent as characters.
    if (!(k.ledflagstate & LED_NUM) && v <= 16) {
        switch (v) {
        case 0: put_str(vc, kbd_func_table[21]); return;
        case 1: put_str(vc, kbd_func_table[23]); return;
        case 3: put_str(vc, kbd_func_table[25]); return;
        case 7: put_str(vc, kbd_func_table[20]); return;
        case 9: put_str(vc, kbd_func_table[24]); return;
        case 15:
        case 16: put_str(vc, kbd_func_table[22]); return;
        case 2: k_cursor(vc, 0); return;
        case 4: k_cursor(vc, 1); return;
        case 6: k_cursor(vc, 2); return;
        case 8: k_cursor(vc, 3); return;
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

// The next (delta 1) or previous (-1) allocated console after `from`.
void switch_relative(int from, int delta) {
    int i = from;
    // Wraps at both ends. When no other console is allocated, the last step comes back to the
    // starting one, so the loop always ends.
    for (int n = 0; n < VT_CONSOLES; n++) {
        i = (i + delta + VT_CONSOLES) % VT_CONSOLES;
        if (vt_console_allocated((unsigned)i)) break;
    }
    vt_set_console(i);
}

void k_modifier(vc_record*, unsigned v, bool up) {
    // A repeat is not a second press and would raise the count with no release to match.
    if (kbd_rep) return;
    unsigned old = kbd_shift_state;
    // This key acts as shift and also switches caps lock off when pressed.
    if (v == SH_CAPSSHIFT) {
        v = SH_SHIFT;
        if (!up) {
            kbd_current->ledflagstate &= (u8)~LED_CAPS;
            set_leds();
        }
    }
    if (v >= 9) return;
    if (up) {
        // A release without a counted press, possible after the state was rebuilt, must not wrap
        // the unsigned count.
        if (kbd_shift_down[v]) kbd_shift_down[v]--;
    } else {
        kbd_shift_down[v]++;
    }
    // The bit follows the count: with both shift keys down, the first release leaves 1 and the bit
    // set.
    if (kbd_shift_down[v]) kbd_shift_state |= 1u << v;
    else kbd_shift_state &= ~(1u << v);
    // A release ends numeric entry: the accumulated character is typed.
    if (up && kbd_shift_state != old && kbd_npadch_active) {
        vc_record* vc = fg_console();
        if (kbd_current->kbdmode == KBD_UNICODE) put_utf8(vc, kbd_npadch_value);
        else put_char(vc, (char)(kbd_npadch_value & 0xff));
        kbd_npadch_active = false;
    }
}

void k_braille_commit(vc_record* vc, u32 pattern) {
    // With no chord count the pattern becomes a dead key, so later patterns add their dots until
    // something else is typed.
    if (!brl_nbchords) {
        k_dead_unicode(vc, 0x2800 | pattern, false);
        return;
    }
    kbd_brl_chords |= pattern;
    // With brl_nbchords at 2, chords 0x01 and 0x02 are joined and typed as one U+2803.
    if (++kbd_brl_committed >= brl_nbchords) {
        k_put_unicode(vc, 0x2800 | kbd_brl_chords, false);
        kbd_brl_chords = 0;
        kbd_brl_committed = 0;
    }
}

void k_braille(vc_record* vc, unsigned v, bool up) {
    if (kbd_current->kbdmode != KBD_UNICODE) {
        if (!up) pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    if (!v) {
        k_put_unicode(vc, 0x2800, up);
        return;
    }
    if (v > 8) return;
    // Values 1-8 map to bits 0-7, the dot order of the patterns from U+2800.
    u32 dot = 1u << (v - 1);
    if (!up) {
        kbd_brl_pressed |= dot;
        // Without a timeout the chord is recorded at each press, and the first release commits it.
        // Further releases find nothing to commit until a new press.
        if (!brl_timeout) kbd_brl_committing = kbd_brl_pressed;
        return;
    }
    if (brl_timeout) {
        // The first release takes a snapshot of the dots still down, including this one. Releases
        // within the timeout keep it; a later one takes a new snapshot. With dots 1 and 2 at 300
        // ms, letting go of them 100 ms apart types 0x2803, 400 ms apart only the dot released
        // last.
        if (!kbd_brl_committing || time_after(jiffies, kbd_brl_releasestart + msecs_to_jiffies(brl_timeout))) {
            kbd_brl_committing = kbd_brl_pressed;
            kbd_brl_releasestart = jiffies;
        }
        kbd_brl_pressed &= ~dot;
        if (!kbd_brl_pressed && kbd_brl_committing) {
            k_braille_commit(vc, kbd_brl_committing);
            kbd_brl_committing = 0;
        }
    } else {
        if (kbd_brl_committing) {
            k_braille_commit(vc, kbd_brl_committing);
            kbd_brl_committing = 0;
        }
        kbd_brl_pressed &= ~dot;
    }
}

void fn_compute_shift(vc_record*) { compute_shiftstate(); }
void fn_enter(vc_record* vc) {
    // A dead key still waiting is typed before the line ends, so it cannot combine with the next
    // line's first character.
    if (kbd_diacr) {
        put_code(vc, kbd_diacr);
        kbd_diacr = 0;
    }
    put_char(vc, '\r');
    if (kbd_current->modeflags & MF_CRLF) put_char(vc, '\n');
}
void fn_show_registers(vc_record*) {
    // Saved registers are used only in hard interrupt context and when present.
    if (in_hardirq() && irq_regs) dump_registers_and_trace(irq_regs);
}
void fn_show_memory(vc_record*) { memory_state_report(0, nullptr, MAX_NR_ZONES - 1); }
void fn_show_tasks(vc_record*) { sched_print_task_states(0); }
void fn_interrupt(vc_record* vc) {
    if (!vc->port.tty) return;
    // The byte's value is not the point: the TTY_BREAK flag makes the tty layer treat it as a
    // break.
    u8 nul = 0, flag = TTY_BREAK;
    __tty_insert_flip_string_flags(&vc->port, &nul, &flag, false, 1);
    tty_flip_buffer_push(&vc->port);
}
void fn_last_console(vc_record*) { vt_set_console(vt_last_console); }
void fn_caps_toggle(vc_record*) {
    // Repeats are ignored, or holding the key would flip the lock over and over.
    if (kbd_rep) return;
    kbd_current->ledflagstate ^= LED_CAPS;
    set_leds();
}
void fn_num_toggle(vc_record*) {
    if (kbd_rep) return;
    kbd_current->ledflagstate ^= LED_NUM;
    set_leds();
}
void fn_num(vc_record* vc) {
    if (kbd_current->modeflags & MF_APPKEY) put_str(vc, "\033OP");
    else fn_num_toggle(vc);
}
void fn_hold(vc_record* vc) {
    tty* t = vc->port.tty;
    if (kbd_rep || !t) return;
    if (t->flow.stopped) start_tty(t);
    else stop_tty(t);
}
void fn_scroll_forward(vc_record* vc) { vt_scroll_front(vc, 0); }
void fn_scroll_back(vc_record* vc) { vt_scroll_back(vc); }
void fn_boot(vc_record*) { reboot_on_ctrl_alt_del(); }
void fn_caps_on(vc_record*) {
    if (kbd_rep) return;
    kbd_current->ledflagstate |= LED_CAPS;
    set_leds();
}
void fn_compose(vc_record*) { kbd_dead_key_next = true; }
void fn_sak(vc_record*) { vt_sak_foreground(); }
// Counts from vt_want_console when it is not negative, else from the foreground console.
void fn_previous_console(vc_record*) { switch_relative(vt_want_console >= 0 ? vt_want_console : vt_foreground, -1); }
void fn_next_console(vc_record*) { switch_relative(vt_want_console >= 0 ? vt_want_console : vt_foreground, 1); }
void fn_spawn(vc_record*) {
    spinlock_irqsave_guard g(&kbd_spawn_lock);
    // When the signal cannot be sent, the registration is dropped along with its reference, so
    // later presses do nothing.
    if (kbd_spawn_pid && signal_send_to_pid(kbd_spawn_pid, kbd_spawn_sig, 1)) {
        put_pid(kbd_spawn_pid);
        kbd_spawn_pid = nullptr;
    }
}

// The actions of type-2 keysyms by value.
void (*const kbd_fn_handlers[20])(vc_record*) = {
    fn_compute_shift, fn_enter,     fn_show_registers, fn_show_memory,   fn_show_tasks,
    fn_interrupt,     fn_last_console, fn_caps_toggle, fn_num,           fn_hold,
    fn_scroll_forward, fn_scroll_back, fn_boot,        fn_caps_on,       fn_compose,
    fn_sak,           fn_previous_console, fn_next_console, fn_spawn,    fn_num_toggle,
};

void k_special(vc_record* vc, unsigned v, bool up) {
    if (up || v >= ARRAY_SIZE(kbd_fn_handlers)) return;
    u8 mode = kbd_current->kbdmode;
    // In the raw modes and in off mode the program handles the keys itself; only value 15, fn_sak,
    // still works.
    if ((mode == KBD_RAW || mode == KBD_MEDIUMRAW || mode == KBD_OFF) && v != 15) return;
    kbd_fn_handlers[v](vc);
}

void k_csi(vc_record* vc, unsigned v) {
    char buf[12];
    unsigned n = 0;
    buf[n++] = 033;
    buf[n++] = '[';
    // Two digits at most, matching the limit of 99 for this type in kbd_max_vals. Value 11 sends
    // ESC [ 1 1 ~, and with shift ESC [ 1 1 ; 2 ~.
    if (v >= 10) buf[n++] = (char)('0' + v / 10);
    buf[n++] = (char)('0' + v % 10);
    unsigned mod = 1 + ((kbd_shift_state >> SH_SHIFT) & 1) + 2 * ((kbd_shift_state >> SH_ALT) & 1) +
                   4 * ((kbd_shift_state >> SH_CTRL) & 1);
    if (mod >= 2) {
        buf[n++] = ';';
        buf[n++] = (char)('0' + mod);
    }
    buf[n++] = '~';
    put_bytes(vc, buf, n);
}

// The low byte is an 8-bit character, so it passes through the user map before composing.
void k_latin(vc_record* vc, unsigned v, bool up) { k_put_unicode(vc, vt_8bit_to_uni(v), up); }
void k_function(vc_record* vc, unsigned v, bool up) {
    if (!up) put_str(vc, kbd_func_table[v & 0xff]);
}
void k_keypad_key(vc_record* vc, unsigned v, bool up) {
    if (!up) k_keypad(vc, v);
}
void k_dead_key(vc_record* vc, unsigned v, bool up) {
    // The last character index is 26; larger values are ignored.
    if (v < sizeof(kbd_ret_diacr) - 1) k_dead_unicode(vc, (u8)kbd_ret_diacr[v], up);
}
void k_console(vc_record*, unsigned v, bool up) {
    if (!up) vt_set_console((int)v);
}
void k_cursor_key(vc_record* vc, unsigned v, bool up) {
    if (!up) k_cursor(vc, v);
}
void k_meta_key(vc_record* vc, unsigned v, bool up) {
    if (up) return;
    // Meta is either an ESC prefix or the top bit: 'a' goes out as 0x1b 0x61 or as 0xe1.
    if (kbd_current->modeflags & MF_META) {
        char b[2] = {033, (char)v};
        put_bytes(vc, b, 2);
    } else {
        put_char(vc, (char)(v | 0x80));
    }
}
void k_ascii_digit(vc_record*, unsigned v, bool up) {
    if (up) return;
    unsigned base = 10;
    // Values 0-9 are decimal digits and 10-25 are hexadecimal ones. Keys 14 and 11 give 4 * 16 + 1
    // = 65. The number is typed by k_modifier when a modifier is released.
    if (v >= 10) {
        v -= 10;
        base = 16;
    }
    if (kbd_npadch_active) {
        kbd_npadch_value = kbd_npadch_value * base + v;
    } else {
        kbd_npadch_value = v;
        kbd_npadch_active = true;
    }
}
void k_lock_toggle(vc_record*, unsigned v, bool up) {
    // kbd_keycode applies locks by exclusive or, so a locked shift and a held shift cancel out.
    if (!up && !kbd_rep) kbd_current->lockstate ^= (u8)(1u << v);
}
// kbd_keycode turns KT_LETTER into KT_LATIN before the dispatch, so this entry only fills the
// table.
void k_lowercase(vc_record*, unsigned, bool) { pr_err("keyboard: k_lowercase was called - impossible\n"); }
void k_sticky_lock(vc_record* vc, unsigned v, bool up) {
    kbd_state& k = *kbd_current;
    // The key also works as an ordinary modifier while held; the sticky bit is what remains for
    // the next key after its release.
    k_modifier(vc, v, up);
    if (up || kbd_rep) return;
    k.slockstate ^= (u8)(1u << v);
    // No map for the new combination: the sticky key alone.
    if (!kbd_keymaps[(k.lockstate ^ k.slockstate) & 0xff]) k.slockstate = (u8)(1u << v);
}
void k_dead_char(vc_record* vc, unsigned v, bool up) { k_dead_unicode(vc, v, up); }
void k_csi_key(vc_record* vc, unsigned v, bool up) {
    if (!up) k_csi(vc, v);
}

// The handlers of the keysym types 0-15.
void (*const kbd_key_handlers[KT_TYPES])(vc_record*, unsigned, bool) = {
    k_latin,       k_function,    k_special,   k_keypad_key, k_dead_key,    k_console,
    k_cursor_key,  k_modifier,    k_meta_key,  k_ascii_digit, k_lock_toggle, k_lowercase,
    k_sticky_lock, k_dead_char,   k_braille,   k_csi_key,
};

// Raw mode without the device's own scancodes: PC scancodes.
void emulate_raw(vc_record* vc, unsigned code, u8 upflag) {
    auto put = [&](unsigned b) { put_char(vc, (char)b); };
    switch (code) {
    case 119:  // pause
        put(0xe1);
        put(0x1d | upflag);
        put(0x45 | upflag);
        return;
    case 122:
        if (!upflag) put(0xf2);
        return;
    case 123:
        if (!upflag) put(0xf1);
        return;
    case 99:  // SysRq
        // With either alt key down (56 or 100) this key has a one-byte code; otherwise it is sent
        // as two prefixed pairs.
        if (bit_test(kbd_key_down, 56) || bit_test(kbd_key_down, 100)) {
            put(0x54 | upflag);
        } else {
            put(0xe0);
            put(0x2a | upflag);
            put(0xe0);
            put(0x37 | upflag);
        }
        return;
    default: break;
    }
    // Keeps the index within kbd_x86_keycodes; higher key codes send nothing.
    if (code > 255) return;
    u16 sc = kbd_x86_keycodes[code];
    if (!sc) {
        if (__printk_ratelimit(__func__)) pr_warn("keyboard: can't emulate rawmode for keycode %d\n", code);
        return;
    }
    // An entry of 0x11c is sent as 0xe0 0x1c on press and 0xe0 0x9c on release.
    if (sc & 0x100) put(0xe0);
    put((sc & 0x7f) | upflag);
}

bool hw_raw_device(const input_dev* dev) { return dev->id.bustype == 0x11 && dev->id.vendor == 1 && dev->id.product == 1; }

// Handles one key event; down is 0 for release, 1 for press and 2 for repeat. Runs under
// kbd_event_lock. Raw output goes out first, and translation then continues even in raw mode so
// that modifiers and special keys stay tracked.
void kbd_keycode(unsigned code, int down, bool hw_raw) {
    vc_record* vc = fg_console();
    if (!vc) return;
    tty* t = vc->port.tty;
    kbd_current = &kbd_table[vc->num];
    kbd_state& k = *kbd_current;
    kbd_rep = down == 2;
    bool raw = k.kbdmode == KBD_RAW;
    // A device that delivers its own scancodes has them passed on by kbd_on_event, so emulating
    // them as well would send the key twice.
    if (raw && !hw_raw) emulate_raw(vc, code, down ? 0 : 0x80);
    if (k.kbdmode == KBD_MEDIUMRAW) {
        u8 upflag = down ? 0 : 0x80;
        if (code < 128) {
            put_char(vc, (char)(code | upflag));
        } else {
            // Longer codes take three bytes, seven bits in each of the last two: pressing 300
            // sends 0x00 0x82 0xac.
            char b[3] = {(char)upflag, (char)(0x80 | (code >> 7)), (char)(0x80 | (code & 0x7f))};
            put_bytes(vc, b, 3);
        }
        raw = true;
    }
    // Recorded before the early returns below, since compute_shiftstate relies on this map being
    // complete.
    bit_set(kbd_key_down, code, down != 0);
    // Repeats are dropped when the console does not want them. They are also dropped while a tty
    // without echo still has output waiting, so that a held key does not run ahead of a slow
    // program.
    if (kbd_rep && (!(k.modeflags & MF_REPEAT) ||
                    (t && !(t->termios.c_lflag & ECHO) && t->ops && t->ops->chars_in_buffer && t->ops->chars_in_buffer(t))))
        return;
    // Held and sticky modifiers add up, then locks invert them: shift held with shift locked gives
    // 0, the plain map.
    unsigned shift_final = ((kbd_shift_state | k.slockstate) ^ k.lockstate) & 0xff;
    u16* map = kbd_keymaps[shift_final];
    int rc = notify(1, vc, down != 0, shift_final, code);
    // Cursor and CSI keys missing from the chosen map are taken from the plain one. Their handlers
    // put the modifiers into the sequence, so shift+control+alt with an arrow still works without
    // a map of its own.
    if (shift_final && code < 256 && (!map || map[code] == K_HOLE) && kbd_keymaps[0]) {
        unsigned ptype = (kbd_keymaps[0][code] >> 8) - 0xf0;
        if (kbd_keymaps[0][code] >= 0xf000 && (ptype == KT_CUR || ptype == KT_CSI)) map = kbd_keymaps[0];
    }
    if (rc == NOTIFY_STOP || !map) {
        notify(2, vc, down != 0, shift_final, code);
        // Without a map the key cannot reach k_modifier, so a modifier's press or release is
        // picked up by recounting the held keys.
        compute_shiftstate();
        k.slockstate = 0;
        return;
    }
    u16 sym;
    // Keymaps cover 256 codes. The braille dot keys lie above them and get a fixed keysym: 497
    // becomes 0xfe01, dot 1.
    if (code < 256) sym = map[code];
    else if (code >= KEY_BRL_DOT1 && code <= KEY_BRL_DOT8) sym = (u16)(0xf000 | KT_BRL << 8 | (code - KEY_BRL_DOT1 + 1));
    else return;
    // Values below 0xf000 are code points, typed without a type handler.
    if (sym < 0xf000) {
        rc = notify(3, vc, down != 0, shift_final, sym);
        if (rc != NOTIFY_STOP && down && !raw && k.kbdmode != KBD_OFF) k_put_unicode(vc, sym, false);
        return;
    }
    unsigned type = (sym >> 8) - 0xf0;
    if (type == KT_LETTER) {
        type = KT_LATIN;
        // Caps lock swaps to the map with shift inverted: plain 'a' (0xfb61) becomes 0xfb41 from
        // map 1, and with shift held it turns back into 'a'.
        if ((k.ledflagstate & LED_CAPS) && code < 256) {
            u16* other = kbd_keymaps[shift_final ^ (1u << SH_SHIFT)];
            if (other) sym = other[code];
        }
    }
    rc = notify(4, vc, down != 0, shift_final, sym);
    if (rc == NOTIFY_STOP) return;
    // In the raw modes and off mode only special keys and modifiers go further; k_special then
    // lets a single one through.
    if ((raw || k.kbdmode == KBD_OFF) && type != KT_SPEC && type != KT_SHIFT) return;
    kbd_key_handlers[type](vc, sym & 0xff, !down);
    notify(5, vc, down != 0, shift_final, sym);
    // A sticky modifier is used up by this key, unless the key is itself sticky, which allows
    // several to be collected.
    if (type != KT_SLOCK) k.slockstate = 0;
}

void kbd_on_event(input_binding* h, unsigned type, unsigned code, int value) {
    bool hw_raw = hw_raw_device(h->dev);
    {
        spinlock_irqsave_guard g(&kbd_event_lock);
        // In raw mode the device's own scancode byte goes straight to the console.
        if (type == EV_MSC && code == 0x03 && hw_raw) {
            vc_record* vc = fg_console();
            if (vc && kbd_table[vc->num].kbdmode == KBD_RAW) put_char(vc, (char)value);
        }
        // The limit matches the 768 bits of kbd_key_down.
        if (type == EV_KEY && code <= 767) kbd_keycode(code, value, hw_raw);
    }
    if (type == EV_SYN) return;
    // Done after the lock is released and for each event other than EV_SYN, because a key may have
    // changed the lock flags.
    set_leds();
    vt_poke_pending = true;
    vt_schedule_callback();
}

bool kbd_on_match(input_listener*, input_dev* dev) {
    // Devices that only make sound are wanted for the bell, even without keys.
    if (input_test_bit(EV_SND, dev->evbit)) return true;
    if (!input_test_bit(EV_KEY, dev->evbit)) return false;
    for (unsigned i = 1; i < 256; i++)
        if (input_test_bit(i, dev->keybit)) return true;
    for (unsigned i = KEY_BRL_DOT1; i <= 506; i++)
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
        // Each failure undoes the steps before it: the handle is unregistered if opening fails and
        // freed in both cases.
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

// A device that starts gets the LED state shown (once there is one).
void kbd_on_start(input_binding* h) {
    if (!input_test_bit(EV_LED, h->dev->evbit)) return;
    // Keeps the LED tasklet from running between reading the state and sending it to this device.
    tasklet_disable(&kbd_led_tasklet);
    unsigned state = kbd_ledstate;
    if (state != ~0u) {
        for (unsigned led = 0; led < 4; led++) input_inject_event(h, EV_LED, led, (state >> led) & 1);
        input_inject_event(h, EV_SYN, 0, 0);
    }
    tasklet_enable(&kbd_led_tasklet);
}

const input_dev_match_id kbd_ids[] = {{.flags = 0x10, .evbit = {1u << EV_KEY}}, {.flags = 0x10, .evbit = {1u << EV_SND}}, {}};

input_listener kbd_handler = {
    .event = kbd_on_event,
    .match = kbd_on_match,
    .connect = kbd_on_connect,
    .disconnect = kbd_on_disconnect,
    .start = kbd_on_start,
    .name = "kbd",
    .id_table = kbd_ids,
};

// The bell: a tone on devices that have one, else the bell on or off.
int bell_helper(input_binding* h, void* data) {
    unsigned hz = *(unsigned*)data;
    input_dev* dev = h->dev;
    if (!input_test_bit(EV_SND, dev->evbit)) return 0;
    if (input_test_bit(SND_TONE, dev->sndbit)) {
        input_inject_event(h, EV_SND, SND_TONE, (int)hz);
        // A tone of 0 goes on to the bell as well, so silencing reaches both on a device that has
        // both.
        if (hz) return 0;
    }
    // Returning 0 lets the walk continue to the next device.
    if (input_test_bit(SND_BELL, dev->sndbit)) input_inject_event(h, EV_SND, SND_BELL, hz ? 1 : 0);
    return 0;
}

void bell_timer_fn(wheel_timer*) {
    unsigned zero = 0;
    input_handler_walk_handles(&kbd_handler, &zero, bell_helper);
}
wheel_timer kbd_bell_timer;

int kbd_init() {
    // Tables, timer and tasklet have to be ready before input_register_handler: connected devices
    // can deliver events and kbd_on_start disables the tasklet.
    tables_init();
    timer_setup(&kbd_bell_timer, bell_timer_fn, 0);
    tasklet_setup(&kbd_led_tasklet, kbd_led_fn);
    for (unsigned i = 0; i < ARRAY_SIZE(kbd_led_triggers); i++) {
        int err = led_trigger_add(&kbd_led_triggers[i].trigger);
        // A trigger that fails to register is reported and skipped; the keyboard works without it.
        if (err) pr_err("keyboard: error %d while registering trigger %s\n", err, kbd_led_triggers[i].trigger.name);
        else kbd_triggers_registered[i] = true;
    }
    int err = input_register_handler(&kbd_handler);
    // Set after registration; requests made through set_leds before this were dropped, and the
    // direct update makes up for them.
    kbd_led_tasklet_ready = true;
    leds_update();
    return err;
}
device_initcall(kbd_init);

}  // namespace

module_param_named_prefix("keyboard", brl_timeout, brl_timeout, uint, 0644);
module_param_named_prefix("keyboard", brl_nbchords, brl_nbchords, uint, 0644);

extern "C" {

void vt_kbd_reset(unsigned num) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    // Clears locks, sticky bits and LED flags too, so that only repeat and meta-as-ESC are on
    // afterwards.
    k = {};
    k.kbdmode = vt_param_default_utf8 ? KBD_UNICODE : KBD_XLATE;
    k.modeflags = MF_REPEAT | MF_META;
    set_leds();
}

// The keyboard mode "vt.default_utf8" gives (a console's modes reset).
void vt_kbd_reset_unicode(unsigned num) {
    if (num < VT_CONSOLES) kbd_table[num].kbdmode = vt_param_default_utf8 ? KBD_UNICODE : KBD_XLATE;
}

// Output stopped / started: the scroll-lock flag.
void vt_kbd_con_stop(unsigned num) {
    if (num >= VT_CONSOLES) return;
    {
        // The block ends before leds_update, which takes the same spinlock and would deadlock if
        // it were still held.
        spinlock_irqsave_guard g(&kbd_led_lock);
        kbd_table[num].ledflagstate |= LED_SCROLL;
    }
    leds_update();
}
void vt_kbd_con_start(unsigned num) {
    if (num >= VT_CONSOLES) return;
    {
        spinlock_irqsave_guard g(&kbd_led_lock);
        kbd_table[num].ledflagstate &= (u8)~LED_SCROLL;
    }
    leds_update();
}

// 0-7: show that value on the LEDs; anything else: show the flags again.
void vt_kbd_set_led_state(unsigned num, int leds) {
    if (num >= VT_CONSOLES) return;
    kbd_state& k = kbd_table[num];
    {
        spinlock_irqsave_guard g(&kbd_led_lock);
        // The value is shared between consoles, but ledmode decides for each one whether it is
        // shown instead of its flags.
        if (leds >= 0 && leds <= 7) {
            kbd_ledioctl = (u8)leds;
            k.ledmode = 1;
        } else {
            k.ledmode = 0;
        }
    }
    leds_update();
}

void vt_kbd_switch_leds() {
    {
        spinlock_irqsave_guard g(&kbd_event_lock);
        // Recounts the modifiers from the keys held at this moment.
        compute_shiftstate();
    }
    // Makes the next leds_update send all triggers, even if the new console's LEDs equal the old
    // one's.
    kbd_switch_refresh = true;
    set_leds();
}

// Needs no tty check of its own because put_bytes makes it; any other caller has to see that the
// port is ready. The push hands the bytes over after they are queued.
void vt_kbd_put_bytes(vc_record* vc, const u8* bytes, unsigned n) {
    __tty_insert_flip_string_flags(&vc->port, bytes, nullptr, false, n);
    tty_flip_buffer_push(&vc->port);
}

int vt_kbd_get_mode(unsigned num) {
    // The numbers programs use differ from the internal ones; this is the inverse of the table in
    // vt_kbd_set_mode. Internal KBD_RAW, 2, is reported as 0, and setting 0 stores KBD_RAW again.
    // num must be below VT_CONSOLES.
    static const int user_of[5] = {1, 2, 0, 3, 4};
    return user_of[kbd_table[num].kbdmode % 5];
}

int vt_kbd_set_mode(unsigned num, unsigned mode) {
    static const u8 internal_of[5] = {KBD_RAW, KBD_XLATE, KBD_MEDIUMRAW, KBD_UNICODE, KBD_OFF};
    if (mode > 4) return -EINVAL;
    spinlock_irqsave_guard g(&kbd_event_lock);
    kbd_table[num].kbdmode = internal_of[mode];
    // The two translating modes depend on correct modifiers, so these are rebuilt from the keys
    // now held.
    if (mode == 1 || mode == 3) compute_shiftstate();
    return 0;
}

void vt_kbd_mode_bit_set(unsigned num, u8 bit) {
    if (num < VT_CONSOLES) kbd_table[num].modeflags |= bit;
}
void vt_kbd_mode_bit_clear(unsigned num, u8 bit) {
    if (num < VT_CONSOLES) kbd_table[num].modeflags &= (u8)~bit;
}

bool vt_kbd_mode_bit_get(unsigned num, u8 bit) { return num < VT_CONSOLES && (kbd_table[num].modeflags & bit); }

// 4 stands for the ESC prefix and 3 for the top bit, the same values vt_kbd_set_meta accepts.
u32 vt_kbd_get_meta(unsigned num) { return (kbd_table[num].modeflags & MF_META) ? 4 : 3; }

int vt_kbd_set_meta(unsigned num, unsigned meta) {
    if (meta != 3 && meta != 4) return -EINVAL;
    if (meta == 4) kbd_table[num].modeflags |= MF_META;
    else kbd_table[num].modeflags &= (u8)~MF_META;
    return 0;
}

// LED state read / set (0x4B31 / 0x4B32) and LED flags (0x4B64 / 0x4B65).
int vt_kbd_led_ioctl(unsigned cmd, user_ptr<void> arg, bool perm, unsigned num) {
    kbd_state& k = kbd_table[num];
    switch (cmd) {
    case 0x4B31: {
        // Only the low byte, the LEDs; the lock bits above it are left out.
        u8 v = (u8)(kbd_ledstate & 0xff);
        return copy_to_user(arg, &v, 1) ? -EFAULT : 0;
    }
    case 0x4B32:
        if (!perm) return -EPERM;
        // The argument is the value itself, not a pointer. A low byte above 7 returns the LEDs to
        // the flags.
        vt_kbd_set_led_state(num, (int)(user_ptr_addr(arg) & 0xff));
        return 0;
    case 0x4B64: {
        // The default flags take the high half and the current ones the low half: default 2 with
        // current 1 reads as 0x21.
        u8 v = (u8)(k.default_led_state << 4 | k.ledflagstate);
        return copy_to_user(arg, &v, 1) ? -EFAULT : 0;
    }
    case 0x4B65:
        if (!perm) return -EPERM;
        // Three bits are allowed in each half, so 0x08 or 0x80 is refused before anything is
        // stored.
        if (user_ptr_addr(arg) & ~0x77ul) return -EINVAL;
        {
            spinlock_irqsave_guard g(&kbd_led_lock);
            k.ledflagstate = (u8)(user_ptr_addr(arg) & 7);
            k.default_led_state = (u8)((user_ptr_addr(arg) >> 4) & 7);
        }
        leds_update();
        return 0;
    default: return -ENOIOCTLCMD;
    }
}

unsigned vt_kbd_shift_state() { return kbd_shift_state; }

int kbd_notifier_register(notifier_entry* n) { return atomic_notifier_add(&kbd_notifier_list, n); }
int kbd_notifier_unregister(notifier_entry* n) { return atomic_notifier_remove(&kbd_notifier_list, n); }

void kbd_mksound(unsigned hz, unsigned ticks) {
    // Removed first, and waited for, so that the end of an earlier bell cannot cut off the new
    // one.
    timer_delete_sync(&kbd_bell_timer);
    input_handler_walk_handles(&kbd_handler, &hz, bell_helper);
    // With ticks at 0 the sound has no end set and lasts until a call with hz 0.
    if (hz && ticks) mod_timer(&kbd_bell_timer, jiffies + ticks);
}

// Auto-repeat on every keyboard that repeats; the last one's values.
struct repeat_rate {
    int delay, period;
};
static int repeat_helper(input_binding* h, void* data) {
    repeat_rate* r = (repeat_rate*)data;
    input_dev* dev = h->dev;
    if (!input_test_bit(EV_REP, dev->evbit)) return 0;
    // r[0] is the request and r[1] the answer. A value of 0 or less leaves that setting alone, so
    // both can be read without changing them.
    if (r[0].delay > 0) input_inject_event(h, EV_REP, REP_DELAY, r[0].delay);
    if (r[0].period > 0) input_inject_event(h, EV_REP, REP_PERIOD, r[0].period);
    r[1].delay = dev->rep[REP_DELAY];
    r[1].period = dev->rep[REP_PERIOD];
    return 0;
}
int kbd_repeat_rate(int* delay, int* period) {
    // The answer starts as the request, which is what the caller gets back when no device repeats.
    repeat_rate r[2] = {{*delay, *period}, {*delay, *period}};
    input_handler_walk_handles(&kbd_handler, r, repeat_helper);
    *delay = r[1].delay;
    *period = r[1].period;
    return 0;
}

int vt_kbd_spawn(int sig) {
    if (sig < 1 || sig > 64 || sig == 9) return -EINVAL;
    // The reference taken here is held until fn_spawn finds the process gone or another call
    // replaces it.
    pid* p = get_task_pid(current, PIDTYPE_TGID);
    spinlock_irqsave_guard g(&kbd_spawn_lock);
    if (kbd_spawn_pid) put_pid(kbd_spawn_pid);
    kbd_spawn_pid = p;
    kbd_spawn_sig = sig;
    return 0;
}

// Key codes of the bound devices' scan-code tables (0x4B4C / 0x4B4D).
struct keycode_request {
    input_keymap_rec ke;
    int error;
};
static int getkeycode_helper(input_binding* h, void* data) {
    keycode_request* r = (keycode_request*)data;
    r->error = input_keycode_get(h->dev, &r->ke);
    // A non-zero return ends the walk, so the first device that knows the scancode answers.
    return r->error == 0;
}
static int setkeycode_helper(input_binding* h, void* data) {
    keycode_request* r = (keycode_request*)data;
    r->error = input_keycode_set(h->dev, &r->ke);
    return r->error == 0;
}
int vt_kbd_keycode_ioctl(unsigned cmd, user_ptr<void> user, bool perm) {
    u32 kk[2];
    if (copy_from_user(kk, user, sizeof kk)) return -EFAULT;
    keycode_request r = {};
    r.ke.len = 4;
    memcpy(r.ke.scancode, &kk[0], 4);
    // Remains the result when no device is bound and the helper is never called.
    r.error = -ENODEV;
    if (cmd == 0x4B4C) {
        input_handler_walk_handles(&kbd_handler, &r, getkeycode_helper);
        if (r.error) return r.error;
        // Only the second word, the key code, is written back; the scancode stays as the caller
        // gave it.
        return copy_to_user(user_ptr_cast<u32>(user) + 1, &r.ke.keycode, 4) ? -EFAULT : 0;
    }
    if (!perm) return -EPERM;
    r.ke.keycode = kk[1];
    input_handler_walk_handles(&kbd_handler, &r, setkeycode_helper);
    return r.error;
}

// Keymap entries (0x4B46 / 0x4B47): {table, index, value}.
int vt_kbd_entry_ioctl(unsigned cmd, user_ptr<void> user, bool perm, unsigned num) {
    struct {
        u8 table, index;
        u16 value;
    } e;
    if (copy_from_user(&e, user, sizeof e)) return -EFAULT;
    unsigned s = e.table, i = e.index;
    bool unicode = kbd_table[num].kbdmode == KBD_UNICODE;
    if (cmd == 0x4B46) {
        u16 val;
        {
            spinlock_irqsave_guard g(&kbd_event_lock);
            u16* map = kbd_keymaps[s];
            if (map) {
                // Programs see the stored value with the top four bits inverted: the letter 0xfb61
                // is read as 0x0b61, the code point 0x0041 as 0xf041.
                val = (u16)(map[i] ^ 0xf000);
                // Code points look like types above 15 in this form. A console that is not in
                // Unicode mode gets a hole instead.
                if (!unicode && (val >> 8) >= KT_TYPES) val = K_HOLE ^ 0xf000;
            } else {
                // Index 0 of a missing map tells the caller that the map does not exist; other
                // indexes read as holes.
                val = i ? (u16)(K_HOLE ^ 0xf000) : K_NOSUCHMAP;
            }
        }
        return copy_to_user(user_ptr_cast<u8>(user) + 2, &val, 2) ? -EFAULT : 0;
    }
    if (!perm) return -EPERM;
    u16 v = e.value;
    // Writing this value to index 0 removes the whole map.
    if (!i && v == K_NOSUCHMAP) {
        u16* old = nullptr;
        {
            spinlock_irqsave_guard g(&kbd_event_lock);
            // The plain map stays, as compute_shiftstate and the cursor fallback read it; such a
            // request succeeds without effect. Built-in maps are only unlinked, and only maps made
            // at run time are freed.
            if (s && kbd_keymaps[s]) {
                if (bit_test(kbd_map_allocated, s)) {
                    old = kbd_keymaps[s];
                    bit_set(kbd_map_allocated, s, false);
                    kbd_keymap_count--;
                }
                kbd_keymaps[s] = nullptr;
            }
        }
        kfree(old);
        return 0;
    }
    // Typed keysyms have a largest value per type; anything else is a code point and needs Unicode
    // mode.
    if ((v >> 8) < KT_TYPES) {
        if ((v & 0xff) > kbd_max_vals[v >> 8]) return -EINVAL;
    } else if (!unicode) {
        return -EINVAL;
    }
    // Allocated before the spinlock, since GFP_KERNEL may sleep, and given back when the map
    // already exists.
    u16* fresh = (u16*)kmalloc(256 * sizeof(u16), GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    bool need_resource = kbd_keymap_count >= 256 && !capable(CAP_SYS_RESOURCE);
    bool admin = capable(CAP_SYS_ADMIN);
    spinlock_irqsave_guard g(&kbd_event_lock);
    u16* map = kbd_keymaps[s];
    if (!map) {
        if (need_resource) {
            kfree(fresh);
            return -EPERM;
        }
        map = fresh;
        // Entry 0 marks a map made at run time; the rest start as holes, so keys do nothing until
        // they are set.
        map[0] = K_ALLOCATED;
        for (unsigned j = 1; j < 256; j++) map[j] = K_HOLE;
        kbd_keymaps[s] = map;
        bit_set(kbd_map_allocated, s, true);
        kbd_keymap_count++;
    } else {
        kfree(fresh);
    }
    u16 ov = (u16)(map[i] ^ 0xf000);
    if (v == ov) return 0;
    // Both placing and replacing the keysym of fn_sak need the administrator capability.
    if ((ov == K_SAK_USER || v == K_SAK_USER) && !admin) return -EPERM;
    map[i] = (u16)(v ^ 0xf000);
    // Modifiers are looked up in the plain map only, so a change there can alter what the held
    // keys mean.
    if (!s && ((ov >> 8) == KT_SHIFT || (v >> 8) == KT_SHIFT)) compute_shiftstate();
    return 0;
}

// Function-key strings (0x4B48 / 0x4B49): {number, 512 bytes}.
int vt_kbd_string_ioctl(unsigned cmd, user_ptr<void> user, bool perm) {
    u8 fn;
    if (copy_from_user(&fn, user, 1)) return -EFAULT;
    user_ptr<char> ustr = user_ptr_cast<char>(user) + 1;
    if (cmd == 0x4B48) {
        char* buf = (char*)kmalloc(512, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        size_t len;
        {
            spinlock_irqsave_guard g(&kbd_event_lock);
            // Copied to a private buffer under the lock, because a concurrent set may overwrite or
            // free the string and copy_to_user may sleep. An unset slot reads as empty.
            const char* s = kbd_func_table[fn] ? kbd_func_table[fn] : "";
            len = strlen(s);
            if (len < 512) memcpy(buf, s, len + 1);
        }
        // A string that does not fit with its terminator is refused whole, not cut short.
        int err = len >= 512 ? -ENOSPC : copy_to_user(ustr, buf, len + 1) ? -EFAULT : 0;
        kfree(buf);
        return err;
    }
    if (!perm || !capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
    char* fresh = (char*)kmalloc(512, GFP_KERNEL);
    if (!fresh) return -ENOMEM;
    long n = strncpy_from_user(fresh, ustr, 512);
    if (n < 0 || n >= 512) {  // a fault, or no terminator within the 512 bytes
        kfree(fresh);
        return n < 0 ? -EFAULT : -EINVAL;
    }
    fresh[n] = 0;
    char* old = nullptr;
    {
        spinlock_irqsave_guard g(&kbd_event_lock);
        char* cur = kbd_func_table[fn];
        // A run-time string at least as long is overwritten in place, and the new buffer is freed
        // instead. A default string never qualifies, because its bit is clear.
        if (cur && bit_test(kbd_func_allocated, fn) && strlen(cur) >= (size_t)n) {
            memcpy(cur, fresh, (size_t)n + 1);
            old = fresh;
        } else {
            // Only a string made at run time is handed to kfree; a literal is just replaced.
            if (bit_test(kbd_func_allocated, fn)) old = cur;
            kbd_func_table[fn] = fresh;
            bit_set(kbd_func_allocated, fn, true);
        }
    }
    // Freed after the lock is released; old is null when a default or empty slot was filled, which
    // kfree accepts.
    kfree(old);
    return 0;
}

// The accent table (0x4B4A / 0x4B4B bytes, 0x4BFA / 0x4BFB code points):
// a 32-bit count and the entries.
int vt_kbd_diacrit_ioctl(unsigned cmd, user_ptr<void> user, bool perm) {
    bool uni = cmd == 0x4BFA || cmd == 0x4BFB;
    // Three 32-bit code points per entry, or three 8-bit characters in the older form.
    unsigned width = uni ? 12 : 3;
    if (cmd == 0x4B4A || cmd == 0x4BFA) {
        // Sized for a full table in the wider form, because the count is not known until the lock
        // is held.
        u8* buf = (u8*)kmalloc(256 * 12, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        u32 count;
        {
            spinlock_irqsave_guard g(&kbd_event_lock);
            // Count and entries are read under one lock hold, so they belong together.
            count = kbd_accent_size;
            for (unsigned i = 0; i < count; i++) {
                const accent& a = kbd_accent_table[i];
                if (uni) {
                    memcpy(buf + 12 * i, &a, 12);
                } else {
                    buf[3 * i] = (u8)vt_uni_to_8bit(a.diacr);
                    buf[3 * i + 1] = (u8)vt_uni_to_8bit(a.base);
                    buf[3 * i + 2] = (u8)vt_uni_to_8bit(a.result);
                }
            }
        }
        int err = copy_to_user(user, &count, 4) || copy_to_user(user_ptr_cast<u8>(user) + 4, buf, count * width) ? -EFAULT : 0;
        kfree(buf);
        return err;
    }
    if (!perm) return -EPERM;
    u32 count;
    if (copy_from_user(&count, user, 4)) return -EFAULT;
    // Checked before the multiplication and the copy; at most 255 entries can be set.
    if (count >= 256) return -EINVAL;
    // An empty table is allowed and clears all accents; the one byte avoids an allocation of size
    // zero.
    u8* buf = (u8*)kmalloc(count ? count * width : 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    if (copy_from_user(buf, user_ptr_cast<u8>(user) + 4, count * width)) {
        kfree(buf);
        return -EFAULT;
    }
    {
        spinlock_irqsave_guard g(&kbd_event_lock);
        for (unsigned i = 0; i < count; i++) {
            accent& a = kbd_accent_table[i];
            if (uni) {
                memcpy(&a, buf + 12 * i, 12);
            } else {
                // Byte entries are stored as code points through the user map, since
                // kbd_handle_diacr compares code points.
                a.diacr = vt_8bit_to_uni(buf[3 * i]);
                a.base = vt_8bit_to_uni(buf[3 * i + 1]);
                a.result = vt_8bit_to_uni(buf[3 * i + 2]);
            }
        }
        // Set in the same lock hold as the entries, so that a lookup never sees the new count with
        // old entries.
        kbd_accent_size = count;
    }
    kfree(buf);
    return 0;
}

}
