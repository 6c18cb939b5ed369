// Virtual consoles: the records of the 63 text screens, the console drivers
// that draw them and the services the terminal layer offers those drivers.
#pragma once

#include <orvex/tty.h>
#include <orvex/types.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

struct module;
struct tty;
struct vc_record;

#define VT_CONSOLES 63
#define VT_MAX_PARAMS 16

// The current drawing state; a second copy holds the saved cursor.
struct vc_cursor_state {
    u32 x, y;
    u8 color;
    u8 charset_index[2];
    u8 charset;
    u32 intensity;  // 0 half-bright, 1 normal, 2 bold
    u8 italic, underline, blink, reverse;
};

enum : u32 { VT_HALF_BRIGHT = 0, VT_NORMAL = 1, VT_BOLD = 2 };

struct vc_font {
    u32 width, height, glyph_count;
    u8* data;
};

// A console driver's table: the owner and twenty operations, called with
// the console lock held.
struct con_switch_ops {
    module* owner;
    const char* (*startup)();
    void (*init)(vc_record* vc, bool init);
    void (*deinit)(vc_record* vc);
    void (*clear)(vc_record* vc, unsigned row, unsigned col, unsigned count);
    void (*putc)(vc_record* vc, u16 cell, unsigned row, unsigned col);
    void (*putcs)(vc_record* vc, const u16* cells, unsigned count, unsigned row, unsigned col);
    void (*cursor)(vc_record* vc, bool enable);
    bool (*scroll)(vc_record* vc, unsigned top, unsigned bottom, int dir, unsigned lines);
    bool (*switch_to)(vc_record* vc);
    bool (*blank)(vc_record* vc, int level, bool mode_switch);
    int (*font_load)(vc_record* vc, const vc_font* font, unsigned vpitch, unsigned flags);
    int (*font_read)(vc_record* vc, vc_font* font, unsigned vpitch);
    int (*font_set_default)(vc_record* vc, vc_font* font, const char* name);
    int (*resize)(vc_record* vc, unsigned cols, unsigned rows, bool from_user);
    void (*set_palette)(vc_record* vc, const u8* table);
    void (*scrolldelta)(vc_record* vc, int lines);
    bool (*set_origin)(vc_record* vc);
    void (*save_screen)(vc_record* vc);
    u8 (*build_attr)(vc_record* vc, u8 colour, u32 intensity, bool blink, bool underline, bool reverse, bool italic);
    void (*invert_region)(vc_record* vc, u16* cells, unsigned count);
};

struct uni_dict;

// Flag bits of vc_record::flags.
enum : u16 {
    VC_UTF8 = 1u << 0,
    VC_PASTE_BRACKETING = 1u << 1,
    VC_MOUSE_SHIFT = 2,  // two bits
    VC_COLOUR = 1u << 4,
    VC_WRAP_PENDING = 1u << 5,
    VC_PRIV_SHIFT = 6,  // three bits
    VC_INSERT = 1u << 9,
    VC_CURSOR_VISIBLE = 1u << 10,
    VC_AUTOWRAP = 1u << 11,
    VC_ORIGIN_RELATIVE = 1u << 12,
    VC_SCREEN_INVERTED = 1u << 13,
    VC_META_TOGGLE = 1u << 14,
    VC_SHOW_CONTROLS = 1u << 15,
};

struct vt_switch_mode {
    s8 mode, waitv;
    s16 relsig, acqsig, frsig;
};
static_assert(sizeof(vt_switch_mode) == 8, "switch mode record is 8 bytes");

struct vc_record {
    tty_port port;
    vc_cursor_state state, state_saved;
    u16 num;
    u32 cols, rows, row_size;
    u32 scanlines, glyph_height_px;
    u16* origin;
    u16* screen_end;
    u16* view_origin;
    u32 top, bottom;
    const con_switch_ops* sw;
    u16* screenbuf;
    u32 screen_buffer_bytes;
    u8 mode;  // 0 text, 1 graphics
    u8 attr, default_colour, underline_colour, italic_colour, half_bright_colour;
    u32 cursor_shape;
    u16 invert_mask, invert_mask_saved;
    u16* pos;
    u16 font_512_mask;
    vc_font font;
    u16 erase_cell;
    u32 parse_state, npar;
    u32 par[VT_MAX_PARAMS];
    vt_switch_mode switch_mode;
    struct pid* vt_pid;  // the controlling process of process-controlled switching
    int vt_newvt;
    waitqueue_head paste_wait;
    u16 flags;
    u8 utf8_remaining;
    u32 utf8_value;
    u32 tab_stop_bits[8];
    u8 palette[16 * 3];
    const u16* translate;
    u32 bell_tone_hz, bell_length;
    u16 cursor_blink_period;
    int* foreground_console;
    uni_dict* unimap;
    uni_dict** unimap_reference;
    u32** uni_rows;
    u16* alt_cells;
    u32** alt_uni_rows;
    u32 cols_saved, rows_saved;
    u32 prev_code;  // the code point printed last (for combining marks)
};

static inline bool vc_flag(const vc_record* vc, u16 f) { return vc->flags & f; }
static inline void vc_flag_set(vc_record* vc, u16 f, bool on) {
    if (on) vc->flags |= f; else vc->flags &= (u16)~f;
}
static inline unsigned vc_private_marker(const vc_record* vc) { return (vc->flags >> VC_PRIV_SHIFT) & 7; }

extern "C" {
extern int vt_display_fg;
extern int vt_foreground;
extern int vt_last_console;
extern int vt_console_blanked;
extern const u8 vt_color_table[16];
extern unsigned char vt_default_red[16], vt_default_grn[16], vt_default_blu[16];
extern const con_switch_ops dummy_con_ops;
extern tty_drv* vt_tty_driver;

vc_record* vt_console_get(unsigned num);
// A console's Unicode-to-glyph map: the default font's, or shared with
// another console's (-EINVAL when that one has none).
int vt_unimap_set_default(vc_record* vc);
int vt_unimap_copy(vc_record* dst, vc_record* src);
int vt_console_alloc(unsigned num);
vc_record* vt_console_free(unsigned num);
bool vt_console_allocated(unsigned num);
void vt_visual_setup(vc_record* vc, unsigned num, bool init);
void vt_console_init_state(vc_record* vc, bool clear);
void vt_terminal_reset(vc_record* vc, bool clear);
u8 vt_attr_compose(vc_record* vc, u8 colour, u32 intensity, bool blink, bool underline, bool reverse, bool italic);
void vt_attr_refresh(vc_record* vc);
void vt_palette_reset(vc_record* vc);
int vt_palette_get(user_ptr<void> user);
int vt_palette_set(user_ptr<void> user);
// Listeners of console events (allocation, writes, updates).
struct notifier_entry;
int vt_notify_register(notifier_entry* n);
int vt_notify_unregister(notifier_entry* n);
void vt_palette_load(vc_record* vc);
bool vt_console_visible(const vc_record* vc);
bool vt_console_should_update(const vc_record* vc);

// Screen operations.
int vt_console_resize(tty* t, vc_record* vc, unsigned cols, unsigned rows, bool from_user);
int vt_console_resize_plain(vc_record* vc, unsigned cols, unsigned rows, bool from_user);
void vt_cursor_goto(vc_record* vc, int x, int y);
void vt_cursor_goto_rel(vc_record* vc, int x, int y);
void vt_scroll_lines(vc_record* vc, unsigned top, unsigned bottom, int dir, unsigned count);
void vt_newline(vc_record* vc);
void vt_reverse_index(vc_record* vc);
void vt_carriage_return(vc_record* vc);
void vt_backspace(vc_record* vc);
void vt_redraw_cells(vc_record* vc, const u16* first, unsigned count);
void vt_update_cells(vc_record* vc, const u16* first, unsigned count);
void vt_cursor_hide(vc_record* vc);
void vt_cursor_draw(vc_record* vc);
void vt_origin_refresh(vc_record* vc);
void vt_screen_save(vc_record* vc);
void vt_screen_redraw(vc_record* vc, bool is_switch);
void vt_screen_invert(vc_record* vc, unsigned offset, unsigned count, bool viewed);
u16 vt_screen_glyph(vc_record* vc, unsigned offset);
u16* vt_screen_pos(vc_record* vc, unsigned cell, bool viewed);
u16 vt_screen_word_get(vc_record* vc, const u16* cell);
void vt_screen_word_put(vc_record* vc, u16 value, u16* cell);
int vt_uniscr_check(vc_record* vc);
void vt_uniscr_copy_line(vc_record* vc, u32* dest, bool viewed, unsigned row, unsigned col, unsigned count);
void vt_cursor_pos_get(vc_record* vc, u8 xy[2]);
void vt_cursor_pos_put(vc_record* vc, const u8 xy[2]);

// The writer.
int con_write(tty* t, const u8* buf, int count);

// Console drivers.
int vt_take_over_console(const con_switch_ops* ops, int first, int last, bool default_choice);
int vt_bind_driver(const con_switch_ops* ops, int first, int last, bool default_choice);
int vt_unbind_driver(const con_switch_ops* ops, int first, int last, bool default_choice);
bool vt_driver_bound(const con_switch_ops* ops);
int vt_unregister_driver(const con_switch_ops* ops);
const con_switch_ops* vt_driver_of(unsigned num);
// Registers the dummy console as the system driver of every console
// (start-up, before the first console is allocated).
void vt_con_drivers_start(const con_switch_ops* ops, const char* desc);

// Switching.
int vt_set_console(int num);
void vt_switch_complete(vc_record* vc);
void vt_schedule_callback();
void vt_blank(bool graphics_enter);
void vt_unblank(bool graphics_leave);
void unblank_screen();
// A display that powers itself down on a blank: called with 1 on blank
// (non-zero answers that it took care of the rest) and 0 on unblank.
extern int (*vt_blank_hook)(int blank);
void vt_poke_blanked();
void vt_scroll_front(vc_record* vc, int lines);

// Keyboard pieces used by the writer and the ioctls.
void vt_kbd_reset(unsigned num);
void vt_kbd_set_led_state(unsigned num, int leds);
void vt_kbd_put_bytes(vc_record* vc, const u8* bytes, unsigned n);
int vt_ioctl(tty* t, unsigned cmd, user_ptr<void> arg);
void vt_console_reset_mode(vc_record* vc);
void vt_notify_active();
}
