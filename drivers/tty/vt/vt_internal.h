// What the parts of the virtual-console layer share among themselves.
#pragma once

#include <orvex/vt.h>
#include <orvex/workqueue.h>

// States of the escape-sequence parser.
enum vt_parse_state : u32 {
    VT_STATE_NORMAL = 0, VT_STATE_ESCAPE, VT_STATE_CSI_BEGIN, VT_STATE_CSI_PARAMS, VT_STATE_CSI_SUB,
    VT_STATE_FN_KEY, VT_STATE_HASH, VT_STATE_G0, VT_STATE_G1, VT_STATE_PERCENT, VT_STATE_CSI_SKIP,
    VT_STATE_NONSTD, VT_STATE_PALETTE, VT_STATE_OSC, VT_STATE_APC, VT_STATE_PM, VT_STATE_DCS,
};

enum : unsigned {
    VT_EVENT_ALLOCATE = 1, VT_EVENT_DEALLOCATE = 2, VT_EVENT_WRITE = 3, VT_EVENT_UPDATE = 4, VT_EVENT_PREWRITE = 5,
};

extern int vt_param_color, vt_param_underline, vt_param_italic, vt_param_cur_default;
extern int vt_param_global_cursor_default, vt_param_default_utf8;

extern "C" {
// What a console notifier receives: the console and, for writes, the character.
struct vt_notifier_param {
    vc_record* vc;
    unsigned c;
};
int vt_notify(unsigned event, vc_record* vc, unsigned c);
void vt_default_attrs(vc_record* vc);
void vt_save_cursor(vc_record* vc);
void vt_erase_display(vc_record* vc, unsigned mode);
void vt_uniscr_free(u32** rows, unsigned n);
u32** vt_uniscr_alloc(unsigned cols, unsigned rows);

// Console maps and Unicode.
const u16* vt_set_translate(unsigned map, vc_record* vc);
int vt_uni_to_glyph(vc_record* vc, u32 c);
u32 vt_inverse_translate(vc_record* vc, u16 glyph, bool unicode);
void vt_unimap_free(vc_record* vc);
unsigned ucs_width(u32 c);
u32 ucs_compose_pair(u32 base, u32 mark);
u32 ucs_fallback(u32 c);

// Screen devices and selection.
void vcs_make_nodes(unsigned num);
void vcs_remove_nodes(unsigned num);
void vt_selection_clear();
bool vt_selection_is_on(const vc_record* vc);
int vt_selection_set(const u16 req[5], tty* t);
void vt_mouse_report(tty* t, int button, int x, int y);
int vt_mouse_reporting();
int vt_selection_set_user(user_ptr<void> user, tty* t);
int vt_selection_paste(tty* t);
int vt_selection_load_lut(user_ptr<void> user);
void vt_pointer_mark(vc_record* vc, int offset);
void vt_pointer_mark_clear();
void vcs_setup();

// Keyboard state the switch refreshes.
void vt_kbd_switch_leds();

// The user map and the Unicode maps (the ioctls).
u32 vt_8bit_to_uni(unsigned b);
int vt_uni_to_8bit(u32 c);
int vt_trans_set_8bit(user_ptr<void> user);
int vt_trans_get_8bit(user_ptr<void> user);
int vt_trans_set_uni(user_ptr<void> user);
int vt_trans_get_uni(user_ptr<void> user);
int vt_unimap_clear(vc_record* vc);
int vt_unimap_set(vc_record* vc, unsigned count, user_ptr<void> user_pairs);
int vt_unimap_get(vc_record* vc, unsigned capacity, user_ptr<void> user_count, user_ptr<void> user_pairs);

// Keyboard ioctls, the bell and the secure attention key.
int vt_kbd_keycode_ioctl(unsigned cmd, user_ptr<void> user, bool perm);
int vt_kbd_entry_ioctl(unsigned cmd, user_ptr<void> user, bool perm, unsigned num);
int vt_kbd_string_ioctl(unsigned cmd, user_ptr<void> user, bool perm);
int vt_kbd_diacrit_ioctl(unsigned cmd, user_ptr<void> user, bool perm);
int vt_kbd_spawn(int sig);
int kbd_repeat_rate(int* delay, int* period);
void kbd_mksound(unsigned hz, unsigned ticks);
unsigned vt_kbd_shift_state();
// The key stream's listeners (NOTIFY_STOP suppresses a step).
struct kbd_notifier_param {
    vc_record* vc;
    bool down;
    unsigned shift, ledstate, value;
};
struct notifier_entry;
int kbd_notifier_register(notifier_entry* n);
int kbd_notifier_unregister(notifier_entry* n);
void vt_sak_foreground();
void vt_scroll_back(vc_record* vc);
extern int vt_want_console;
extern bool vt_poke_pending;  // a key came: the console work pokes the blanked screen
// Blanking settings (console lock held for the blank itself).
void vt_set_blank_interval(unsigned seconds);
void vt_set_powerdown_interval(unsigned long ticks);
void vt_set_powerdown_mode(unsigned mode);
void vt_blank_ignoring_pokes();
}

// A statically initialised work item.
#define VT_DECLARE_WORK(name, fn) work_item name = {WORK_DATA_INIT, {&name.entry, &name.entry}, fn}

extern "C" {
// Keyboard modes and LEDs of a console (the keyboard ioctls).
int vt_kbd_get_mode(unsigned num);
void vt_kbd_mode_bit_set(unsigned num, u8 bit);
void vt_kbd_mode_bit_clear(unsigned num, u8 bit);
void vt_kbd_reset_unicode(unsigned num);
void vt_kbd_con_stop(unsigned num);
void vt_kbd_con_start(unsigned num);
int vt_kbd_led_ioctl(unsigned cmd, user_ptr<void> arg, bool perm, unsigned num);
bool vt_kbd_mode_bit_get(unsigned num, u8 bit);
int vt_kbd_set_mode(unsigned num, unsigned mode);
u32 vt_kbd_get_meta(unsigned num);
int vt_kbd_set_meta(unsigned num, unsigned meta);
// Switching control.
void vt_switch_lock(bool locked);
void vt_event_signal(u32 event, int old, int nw);
int vt_kmsg_target(int c);
}
