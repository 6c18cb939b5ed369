// The terminal language of the virtual consoles: UTF-8 or 8-bit
// translation, glyph lookup, control characters and the escape, CSI,
// DEC-private, console-setting and palette sequences.
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

constexpr u32 vt_ctrl_action = 0x0d00ff81;
constexpr u32 vt_ctrl_always = 0x0800f501;
constexpr u32 vt_utf8_limits[4] = {0x7f, 0x7ff, 0xffff, 0x10ffff};

// A run of printed cells on one row, flushed to the driver at once.
struct draw_run {
    u16* from = nullptr;
    u16* to = nullptr;
    int x = -1;
};

void run_flush(vc_record* vc, draw_run& r) {
    if (r.x < 0) return;
    if (vc->sw && vc->sw->putcs && r.to > r.from)
        vc->sw->putcs(vc, r.from, (unsigned)(r.to - r.from), vc->state.y, (unsigned)r.x);
    r.x = -1;
}

void respond(vc_record* vc, const char* s) {
    tty_port* port = &vc->port;
    __tty_insert_flip_string_flags(port, (const u8*)s, nullptr, false, strlen(s));
    tty_flip_buffer_push(port);
}

bool tab_stop(vc_record* vc, unsigned x) { return x < 256 && (vc->tab_stop_bits[x / 32] >> (x % 32)) & 1; }

void uni_clear(vc_record* vc, unsigned y, unsigned x, unsigned n) {
    if (!vc->uni_rows) return;
    for (unsigned i = 0; i < n; i++) vc->uni_rows[y][x + i] = ' ';
}

void erase_cells(vc_record* vc, u16* from, unsigned count) {
    for (unsigned i = 0; i < count; i++) from[i] = vc->erase_cell;
    unsigned off = (unsigned)(from - vc->origin);
    if (vc->uni_rows)
        for (unsigned i = 0; i < count; i++) vc->uni_rows[(off + i) / vc->cols][(off + i) % vc->cols] = ' ';
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, from, count);
}

void erase_line(vc_record* vc, unsigned mode) {
    u16* row = vc->origin + vc->state.y * vc->cols;
    switch (mode) {
    case 0: erase_cells(vc, vc->pos, vc->cols - vc->state.x); break;
    case 1: erase_cells(vc, row, vc->state.x + 1); break;
    case 2: erase_cells(vc, row, vc->cols); break;
    default: return;
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
}

void insert_cells(vc_record* vc, unsigned n) {
    unsigned room = vc->cols - vc->state.x;
    if (n > room) n = room;
    if (!n) n = 1;
    u16* p = vc->pos;
    memmove(p + n, p, (room - n) * 2);
    for (unsigned i = 0; i < n; i++) p[i] = vc->erase_cell;
    if (vc->uni_rows) {
        u32* u = vc->uni_rows[vc->state.y] + vc->state.x;
        memmove(u + n, u, (room - n) * 4);
        for (unsigned i = 0; i < n; i++) u[i] = ' ';
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, p, room);
}

void delete_cells(vc_record* vc, unsigned n) {
    unsigned room = vc->cols - vc->state.x;
    if (n > room) n = room;
    u16* p = vc->pos;
    memmove(p, p + n, (room - n) * 2);
    for (unsigned i = room - n; i < room; i++) p[i] = vc->erase_cell;
    if (vc->uni_rows) {
        u32* u = vc->uni_rows[vc->state.y] + vc->state.x;
        memmove(u, u + n, (room - n) * 4);
        for (unsigned i = room - n; i < room; i++) u[i] = ' ';
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, p, room);
}

// Insert (dir 1) or delete (dir 0) lines at the cursor row, within the
// rows from there to the bottom margin.  A count that reaches the margin
// blanks them all: the scroll itself always keeps one row.
void scroll_region(vc_record* vc, int dir, unsigned n) {
    vc_flag_set(vc, VC_WRAP_PENDING, false);
    unsigned y = vc->state.y;
    if (y >= vc->bottom) return;
    unsigned room = vc->bottom - y;
    if (n > room) n = room;
    if (!n) n = 1;
    if (n == room) {
        erase_cells(vc, vc->origin + y * vc->cols, room * vc->cols);
        return;
    }
    vt_scroll_lines(vc, y, vc->bottom, dir, n);
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, vc->origin + y * vc->cols, room * vc->cols);
}

void restore_cursor(vc_record* vc) {
    u32 x = vc->state_saved.x, y = vc->state_saved.y;
    vc->state = vc->state_saved;
    vt_cursor_goto(vc, (int)x, (int)y);
    vc->translate = vt_set_translate(vc->state.charset_index[vc->state.charset], vc);
    vt_attr_refresh(vc);
    vc_flag_set(vc, VC_WRAP_PENDING, false);
}

// The foreground from an RGB triple.
void rgb_foreground(vc_record* vc, u8 r, u8 g, u8 b) {
    u8 m = r > g ? r : g;
    if (b > m) m = b;
    u8 hue = (u8)((r > m / 2 ? 4 : 0) | (g > m / 2 ? 2 : 0) | (b > m / 2 ? 1 : 0));
    if (hue == 7 && m < 86) {
        hue = 0;
        vc->state.intensity = VT_BOLD;
    } else {
        vc->state.intensity = m > 170 ? VT_BOLD : VT_NORMAL;
    }
    vc->state.color = (u8)((vc->state.color & 0xf0) | hue);
}

void rgb_background(vc_record* vc, u8 r, u8 g, u8 b) {
    vc->state.color = (u8)((vc->state.color & 0x0f) | ((r & 0x80) >> 1) | ((g & 0x80) >> 2) | ((b & 0x80) >> 3));
}

// Extended colour (38 or 48) at par[i]; returns the index of the last
// parameter used.
unsigned extended_colour(vc_record* vc, unsigned i, bool fg) {
    if (i + 1 > vc->npar) return i;
    unsigned form = vc->par[i + 1];
    u8 r, g, b;
    if (form == 5 && i + 2 <= vc->npar) {
        unsigned idx = vc->par[i + 2];
        if (idx < 8) {
            r = idx & 1 ? 170 : 0; g = idx & 2 ? 170 : 0; b = idx & 4 ? 170 : 0;
        } else if (idx < 16) {
            r = idx & 1 ? 255 : 85; g = idx & 2 ? 255 : 85; b = idx & 4 ? 255 : 85;
        } else if (idx < 232) {
            unsigned v = idx - 16;
            r = (u8)(v / 36 * 255 / 6); g = (u8)(v / 6 % 6 * 255 / 6); b = (u8)(v % 6 * 255 / 6);
        } else {
            r = g = b = (u8)((idx - 232) * 10 + 8);
        }
        i += 2;
    } else if (form == 2 && i + 4 <= vc->npar) {
        r = (u8)vc->par[i + 2]; g = (u8)vc->par[i + 3]; b = (u8)vc->par[i + 4];
        i += 4;
    } else {
        return i;
    }
    if (fg) rgb_foreground(vc, r, g, b);
    else rgb_background(vc, r, g, b);
    return i;
}

void select_rendition(vc_record* vc) {
    for (unsigned i = 0; i <= vc->npar; i++) {
        unsigned p = vc->par[i];
        switch (p) {
        case 0: vt_default_attrs(vc); break;
        case 1: vc->state.intensity = VT_BOLD; break;
        case 2: vc->state.intensity = VT_HALF_BRIGHT; break;
        case 3: vc->state.italic = 1; break;
        case 21:
        case 4: vc->state.underline = 1; break;
        case 5: vc->state.blink = 1; break;
        case 7: vc->state.reverse = 1; break;
        case 10:
            vc->translate = vt_set_translate(vc->state.charset_index[vc->state.charset], vc);
            vc_flag_set(vc, VC_SHOW_CONTROLS, false);
            vc_flag_set(vc, VC_META_TOGGLE, false);
            break;
        case 11:
        case 12:
            vc->translate = vt_set_translate(2, vc);
            vc_flag_set(vc, VC_SHOW_CONTROLS, true);
            vc_flag_set(vc, VC_META_TOGGLE, p == 12);
            break;
        case 22: vc->state.intensity = VT_NORMAL; break;
        case 23: vc->state.italic = 0; break;
        case 24: vc->state.underline = 0; break;
        case 25: vc->state.blink = 0; break;
        case 27: vc->state.reverse = 0; break;
        case 38: i = extended_colour(vc, i, true); break;
        case 39: vc->state.color = (u8)((vc->default_colour & 0x0f) | (vc->state.color & 0xf0)); break;
        case 48: i = extended_colour(vc, i, false); break;
        case 49: vc->state.color = (u8)((vc->default_colour & 0xf0) | (vc->state.color & 0x0f)); break;
        default:
            if (p >= 30 && p <= 37) vc->state.color = (u8)((vc->state.color & 0xf0) | vt_color_table[p - 30]);
            else if (p >= 40 && p <= 47) vc->state.color = (u8)((vc->state.color & 0x0f) | vt_color_table[p - 40] << 4);
            else if (p >= 90 && p <= 97) {
                vc->state.intensity = VT_BOLD;
                vc->state.color = (u8)((vc->state.color & 0xf0) | vt_color_table[p - 90]);
            } else if (p >= 100 && p <= 107)
                vc->state.color = (u8)((vc->state.color & 0x0f) | vt_color_table[p - 100] << 4);
            break;
        }
    }
    vt_attr_refresh(vc);
}

void cursor_report(vc_record* vc) {
    char buf[40];
    unsigned y = vc->state.y + 1;
    if (vc_flag(vc, VC_ORIGIN_RELATIVE)) y = vc->state.y + vc->top + 1;
    snprintf(buf, sizeof buf, "\033[%u;%uR", y, vc->state.x + 1);
    respond(vc, buf);
}

void alternate_screen(vc_record* vc, bool on) {
    if (on) {
        if (vc->alt_cells) return;
        u16* copy = (u16*)kmalloc(vc->rows * vc->cols * 2, GFP_KERNEL);
        if (!copy) return;
        memcpy(copy, vc->origin, vc->rows * vc->cols * 2);
        vc->alt_cells = copy;
        vc->alt_uni_rows = vc->uni_rows;
        vc->uni_rows = nullptr;
        vc->rows_saved = vc->rows;
        vc->cols_saved = vc->cols;
        vt_save_cursor(vc);
        vt_erase_display(vc, 3);
        return;
    }
    if (!vc->alt_cells) return;
    unsigned rows = vc->rows_saved < vc->rows ? vc->rows_saved : vc->rows;
    unsigned cols = vc->cols_saved < vc->cols ? vc->cols_saved : vc->cols;
    for (unsigned y = 0; y < rows; y++) memcpy(vc->origin + y * vc->cols, vc->alt_cells + y * vc->cols_saved, cols * 2);
    if (vc->alt_uni_rows) {
        if (vc->rows_saved == vc->rows && vc->cols_saved == vc->cols) {
            vt_uniscr_free(vc->uni_rows, vc->rows);
            vc->uni_rows = vc->alt_uni_rows;
        } else {
            u32** nu = vt_uniscr_alloc(vc->cols, vc->rows);
            if (nu)
                for (unsigned y = 0; y < rows; y++)
                    for (unsigned x = 0; x < cols; x++) nu[y][x] = vc->alt_uni_rows[y][x];
            vt_uniscr_free(vc->alt_uni_rows, vc->rows_saved);
            if (nu) {
                vt_uniscr_free(vc->uni_rows, vc->rows);
                vc->uni_rows = nu;
            }
        }
        vc->alt_uni_rows = nullptr;
    }
    restore_cursor(vc);
    if (vt_console_should_update(vc)) vt_update_cells(vc, vc->origin, vc->rows * vc->cols);
    kfree(vc->alt_cells);
    vc->alt_cells = nullptr;
}

void dec_modes(vc_record* vc, bool set) {
    for (unsigned i = 0; i <= vc->npar; i++) {
        switch (vc->par[i]) {
        case 1: set ? vt_kbd_mode_bit_set(vc->num, 0x2) : vt_kbd_mode_bit_clear(vc->num, 0x2); break;
        case 5:
            if (vc_flag(vc, VC_SCREEN_INVERTED) != set) {
                vc_flag_set(vc, VC_SCREEN_INVERTED, set);
                vt_screen_invert(vc, 0, vc->screen_buffer_bytes, false);
                vt_attr_refresh(vc);
            }
            break;
        case 6:
            vc_flag_set(vc, VC_ORIGIN_RELATIVE, set);
            vt_cursor_goto_rel(vc, 0, 0);
            break;
        case 7: vc_flag_set(vc, VC_AUTOWRAP, set); break;
        case 8: set ? vt_kbd_mode_bit_set(vc->num, 0x4) : vt_kbd_mode_bit_clear(vc->num, 0x4); break;
        case 9:
            vc->flags = (u16)((vc->flags & ~(3u << VC_MOUSE_SHIFT)) | ((set ? 1u : 0u) << VC_MOUSE_SHIFT));
            break;
        case 25: vc_flag_set(vc, VC_CURSOR_VISIBLE, set); break;
        case 1000:
            vc->flags = (u16)((vc->flags & ~(3u << VC_MOUSE_SHIFT)) | ((set ? 2u : 0u) << VC_MOUSE_SHIFT));
            break;
        case 1049: alternate_screen(vc, set); break;
        case 2004: vc_flag_set(vc, VC_PASTE_BRACKETING, set); break;
        default: break;
        }
    }
}

void console_settings(vc_record* vc) {
    bool has_q = vc->npar >= 1;
    unsigned q = vc->par[1];
    switch (vc->par[0]) {
    case 1:
        if (vc_flag(vc, VC_COLOUR) && q <= 15) {
            vc->underline_colour = vt_color_table[q];
            if (vc->state.underline) vt_attr_refresh(vc);
        }
        break;
    case 2:
        if (vc_flag(vc, VC_COLOUR) && q <= 15) {
            vc->half_bright_colour = vt_color_table[q];
            if (vc->state.intensity == VT_HALF_BRIGHT) vt_attr_refresh(vc);
        }
        break;
    case 8:
        vc->default_colour = vc->font_512_mask == 0x100 ? (u8)(vc->attr >> 1) : vc->attr;
        vt_default_attrs(vc);
        vt_attr_refresh(vc);
        break;
    case 9: vt_set_blank_interval((q < 60 ? q : 60) * 60); break;
    case 10: vc->bell_tone_hz = has_q ? q : 750; break;
    case 11: vc->bell_length = has_q ? (q < 2000 ? q : 0) : 125; break;
    case 12:
        if (q >= 1 && vt_console_allocated(q - 1)) vt_set_console((int)q - 1);
        break;
    case 13: vt_unblank(false); break;
    case 14: vt_set_powerdown_interval((q < 60 ? q : 60) * 60000ul); break;
    case 15: vt_set_console(vt_last_console); break;
    case 16: vc->cursor_blink_period = (u16)(has_q && q >= 50 && q <= 65535 ? q : 200); break;
    default: break;
    }
}

// Parameters are unsigned 32-bit and a move clamps at the screen's edge,
// so any number past the largest screen (0x7fff cells) acts as this one;
// bounding it keeps the signed position arithmetic from wrapping.
int par_bounded(unsigned v) { return v < 0x10000 ? (int)v : 0x10000; }

// A 1-based position parameter as a 0-based coordinate (0 stays 0).
int par_position(unsigned v) { return v ? par_bounded(v - 1) : 0; }

void csi_ecma(vc_record* vc, u8 c) {
    unsigned n = vc->par[0] ? vc->par[0] : 1;
    int step = par_bounded(n);
    int x = (int)vc->state.x, y = (int)vc->state.y;
    switch (c) {
    case '@': insert_cells(vc, n); break;
    case 'A': vt_cursor_goto(vc, x, y - step); break;
    case 'B':
    case 'e': vt_cursor_goto(vc, x, y + step); break;
    case 'C':
    case 'a': vt_cursor_goto(vc, x + step, y); break;
    case 'D': vt_cursor_goto(vc, x - step, y); break;
    case 'E': vt_cursor_goto(vc, 0, y + step); break;
    case 'F': vt_cursor_goto(vc, 0, y - step); break;
    case 'G':
    case '`': vt_cursor_goto(vc, par_position(vc->par[0]), y); break;
    case 'H':
    case 'f': vt_cursor_goto_rel(vc, par_position(vc->par[1]), par_position(vc->par[0])); break;
    case 'J': vt_erase_display(vc, vc->par[0]); break;
    case 'K': erase_line(vc, vc->par[0]); break;
    case 'L': scroll_region(vc, 1, n); break;
    case 'M': scroll_region(vc, 0, n); break;
    case 'P': delete_cells(vc, n); break;
    case 'X': {
        unsigned room = vc->cols - vc->state.x;
        if (n > room) n = room;
        for (unsigned i = 0; i < n; i++) vc->pos[i] = vc->erase_cell;
        uni_clear(vc, vc->state.y, vc->state.x, n);
        if (vt_console_should_update(vc) && vc->sw && vc->sw->clear) vc->sw->clear(vc, vc->state.y, vc->state.x, n);
        vc_flag_set(vc, VC_WRAP_PENDING, false);
        break;
    }
    case 'c':
        if (!vc->par[0]) respond(vc, "\033[?6c");
        break;
    case 'd': vt_cursor_goto_rel(vc, x, par_position(vc->par[0])); break;
    case 'g':
        if (vc->par[0] == 0 && vc->state.x < 256) vc->tab_stop_bits[vc->state.x / 32] &= ~(1u << (vc->state.x % 32));
        else if (vc->par[0] == 3) memset(vc->tab_stop_bits, 0, sizeof vc->tab_stop_bits);
        break;
    case 'h':
    case 'l':
        for (unsigned i = 0; i <= vc->npar; i++) {
            bool set = c == 'h';
            if (vc->par[i] == 3) vc_flag_set(vc, VC_SHOW_CONTROLS, set);
            else if (vc->par[i] == 4) vc_flag_set(vc, VC_INSERT, set);
            else if (vc->par[i] == 20) set ? vt_kbd_mode_bit_set(vc->num, 0x8) : vt_kbd_mode_bit_clear(vc->num, 0x8);
        }
        break;
    case 'm': select_rendition(vc); break;
    case 'n':
        if (vc->par[0] == 5) respond(vc, "\033[0n");
        else if (vc->par[0] == 6) cursor_report(vc);
        break;
    case 'q':
        if (vc->par[0] <= 3) vt_kbd_set_led_state(vc->num, vc->par[0] == 3 ? 4 : (int)vc->par[0]);
        break;
    case 'r': {
        unsigned t = vc->par[0] ? vc->par[0] : 1;
        unsigned b = vc->npar >= 1 && vc->par[1] ? vc->par[1] : vc->rows;
        if (t < b && b <= vc->rows) {
            vc->top = t - 1;
            vc->bottom = b;
            vt_cursor_goto_rel(vc, 0, 0);
        }
        break;
    }
    case 's': vt_save_cursor(vc); break;
    case 'u': restore_cursor(vc); break;
    case ']': console_settings(vc); break;
    default: break;
    }
}

void csi_dec(vc_record* vc, u8 c) {
    switch (c) {
    case 'h': dec_modes(vc, true); break;
    case 'l': dec_modes(vc, false); break;
    case 'c':
        vc->cursor_shape = vc->par[0] ? (vc->par[0] | vc->par[1] << 8 | vc->par[2] << 16) : (u32)vt_param_cur_default;
        break;
    case 'm':
        if (vt_selection_is_on(vc)) vt_selection_clear();
        vc->invert_mask = vc->par[0] ? (u16)(vc->par[0] << 8 | vc->par[1]) : vc->invert_mask_saved;
        break;
    case 'n':
        if (vc->par[0] == 5) respond(vc, "\033[0n");
        else if (vc->par[0] == 6) cursor_report(vc);
        break;
    default: break;
    }
}

void set_charset_slot(vc_record* vc, unsigned slot, u8 c) {
    int map = c == '0' ? 1 : c == 'B' ? 0 : c == 'U' ? 2 : c == 'K' ? 3 : -1;
    if (map < 0) return;
    vc->state.charset_index[slot] = (u8)map;
    if (vc->state.charset == slot) vc->translate = vt_set_translate((unsigned)map, vc);
}

int hexval(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void csi_param(vc_record* vc, u8 c) {
    if (c == ':' && (vc->parse_state == VT_STATE_CSI_SUB ||
                     vc->par[vc->npar] == 38 || vc->par[vc->npar] == 48 || vc->par[vc->npar] == 58)) {
        if (vc->npar >= VT_MAX_PARAMS - 1) {
            vc->parse_state = VT_STATE_CSI_SKIP;
            return;
        }
        vc->npar++;
        vc->parse_state = VT_STATE_CSI_SUB;
        return;
    }
    if (c == ':') {
        vc->parse_state = VT_STATE_CSI_SKIP;
        return;
    }
    if (c == ';') {
        if (vc->npar >= VT_MAX_PARAMS - 1) {
            vc->parse_state = VT_STATE_CSI_SKIP;
            return;
        }
        vc->npar++;
        if (vc->parse_state == VT_STATE_CSI_SUB) vc->parse_state = VT_STATE_CSI_SUB;
        return;
    }
    if (c >= '0' && c <= '9') {
        vc->par[vc->npar] = vc->par[vc->npar] * 10 + (c - '0');
        return;
    }
    if (c >= 0x20 && c <= 0x3f) {
        vc->parse_state = VT_STATE_CSI_SKIP;
        return;
    }
    vc->parse_state = VT_STATE_NORMAL;
    switch (vc_private_marker(vc)) {
    case 0: csi_ecma(vc, c); break;
    case 1: csi_dec(vc, c); break;
    default: break;
    }
}

// Controls and sequence states.
void do_control(vc_record* vc, u8 c) {
    u32 st = vc->parse_state;
    if (st >= VT_STATE_OSC && st <= VT_STATE_DCS) {
        switch (c) {
        case 7:
        case 24:
        case 26: vc->parse_state = VT_STATE_NORMAL; return;
        case 27: vc->parse_state = VT_STATE_ESCAPE; return;
        case 14:
        case 15: break;
        case 0x9b: vc->parse_state = VT_STATE_CSI_BEGIN; return;
        default: return;
        }
    }
    switch (c) {
    case 0: return;
    case 7:
        if (vc->bell_length) kbd_mksound(vc->bell_tone_hz, vc->bell_length);
        return;
    case 8: vt_backspace(vc); return;
    case 9: {
        unsigned limit = vc->cols - 1 < 256 ? vc->cols - 1 : 256;
        unsigned x = vc->state.x + 1;
        while (x < limit && !tab_stop(vc, x)) x++;
        if (x > vc->cols - 1) x = vc->cols - 1;
        vc->pos += x - vc->state.x;
        vc->state.x = x;
        vt_notify(VT_EVENT_WRITE, vc, '\t');
        return;
    }
    case 10:
    case 11:
    case 12:
        vt_newline(vc);
        if (vt_kbd_mode_bit_get(vc->num, 0x8)) vt_carriage_return(vc);
        return;
    case 13: vt_carriage_return(vc); return;
    case 14:
        vc->state.charset = 1;
        vc->translate = vt_set_translate(vc->state.charset_index[1], vc);
        vc_flag_set(vc, VC_SHOW_CONTROLS, true);
        return;
    case 15:
        vc->state.charset = 0;
        vc->translate = vt_set_translate(vc->state.charset_index[0], vc);
        vc_flag_set(vc, VC_SHOW_CONTROLS, false);
        return;
    case 24:
    case 26: vc->parse_state = VT_STATE_NORMAL; return;
    case 27: vc->parse_state = VT_STATE_ESCAPE; return;
    case 127: return;
    case 0x9b: vc->parse_state = VT_STATE_CSI_BEGIN; return;
    default: break;
    }
    switch (st) {
    case VT_STATE_NORMAL: return;
    case VT_STATE_ESCAPE:
        vc->parse_state = VT_STATE_NORMAL;
        switch (c) {
        case '(': vc->parse_state = VT_STATE_G0; return;
        case ')': vc->parse_state = VT_STATE_G1; return;
        case '#': vc->parse_state = VT_STATE_HASH; return;
        case '%': vc->parse_state = VT_STATE_PERCENT; return;
        case '[': vc->parse_state = VT_STATE_CSI_BEGIN; return;
        case ']': vc->parse_state = VT_STATE_NONSTD; return;
        case 'P': vc->parse_state = VT_STATE_DCS; return;
        case '^': vc->parse_state = VT_STATE_PM; return;
        case '_': vc->parse_state = VT_STATE_APC; return;
        case '7': vt_save_cursor(vc); return;
        case '8': restore_cursor(vc); return;
        case '=': vt_kbd_mode_bit_set(vc->num, 0x1); return;
        case '>': vt_kbd_mode_bit_clear(vc->num, 0x1); return;
        case 'D': vt_newline(vc); return;
        case 'E':
            vt_carriage_return(vc);
            vt_newline(vc);
            return;
        case 'H':
            if (vc->state.x < 256) vc->tab_stop_bits[vc->state.x / 32] |= 1u << (vc->state.x % 32);
            return;
        case 'M': vt_reverse_index(vc); return;
        case 'Z': respond(vc, "\033[?6c"); return;
        case 'c': vt_terminal_reset(vc, true); return;
        default: return;
        }
    case VT_STATE_CSI_BEGIN:
        memset(vc->par, 0, sizeof vc->par);
        vc->npar = 0;
        vc->flags &= (u16) ~(7u << VC_PRIV_SHIFT);
        vc->parse_state = VT_STATE_CSI_PARAMS;
        if (c == '?' || c == '=' || c == '>' || c == '<') {
            unsigned m = c == '?' ? 1 : c == '=' ? 2 : c == '>' ? 3 : 4;
            vc->flags |= (u16)(m << VC_PRIV_SHIFT);
            return;
        }
        if (c == '[') {
            vc->parse_state = VT_STATE_FN_KEY;
            return;
        }
        csi_param(vc, c);
        return;
    case VT_STATE_CSI_PARAMS:
    case VT_STATE_CSI_SUB: csi_param(vc, c); return;
    case VT_STATE_CSI_SKIP:
        if (c < 0x20 || c > 0x3f) vc->parse_state = VT_STATE_NORMAL;
        return;
    case VT_STATE_FN_KEY: vc->parse_state = VT_STATE_NORMAL; return;
    case VT_STATE_HASH:
        vc->parse_state = VT_STATE_NORMAL;
        if (c == '8') {
            vc->erase_cell = (u16)((vc->erase_cell & 0xff00) | 'E');
            vt_erase_display(vc, 2);
            vc->erase_cell = (u16)((vc->erase_cell & 0xff00) | ' ');
        }
        return;
    case VT_STATE_G0:
    case VT_STATE_G1:
        vc->parse_state = VT_STATE_NORMAL;
        set_charset_slot(vc, st == VT_STATE_G0 ? 0 : 1, c);
        return;
    case VT_STATE_PERCENT:
        vc->parse_state = VT_STATE_NORMAL;
        if (c == '@') vc_flag_set(vc, VC_UTF8, false);
        else if (c == 'G' || c == '8') vc_flag_set(vc, VC_UTF8, true);
        return;
    case VT_STATE_NONSTD:
        if (c == 'P') {
            memset(vc->par, 0, sizeof vc->par);
            vc->npar = 0;
            vc->parse_state = VT_STATE_PALETTE;
        } else if (c >= '0' && c <= '9') {
            vc->parse_state = VT_STATE_OSC;
        } else {
            if (c == 'R') vt_palette_reset(vc);
            vc->parse_state = VT_STATE_NORMAL;
        }
        return;
    case VT_STATE_PALETTE: {
        int h = hexval(c);
        if (h < 0) {
            vc->parse_state = VT_STATE_NORMAL;
            return;
        }
        vc->par[vc->npar++] = (u32)h;
        if (vc->npar == 7) {
            unsigned i = vc->par[0] * 3;
            vc->palette[i] = (u8)(vc->par[1] << 4 | vc->par[2]);
            vc->palette[i + 1] = (u8)(vc->par[3] << 4 | vc->par[4]);
            vc->palette[i + 2] = (u8)(vc->par[5] << 4 | vc->par[6]);
            vt_palette_load(vc);
            vc->parse_state = VT_STATE_NORMAL;
        }
        return;
    }
    default: return;
    }
}

// Decodes one byte; returns the code point, or -1 when the byte produced
// nothing yet, or -2 when it must be processed again after a U+FFFD.
int utf8_decode(vc_record* vc, u8 b, u32* out) {
    if ((b & 0xc0) == 0x80) {
        if (!vc->utf8_remaining) {
            *out = 0xfffd;
            return 0;
        }
        vc->utf8_value = vc->utf8_value << 6 | (b & 0x3f);
        vc->npar++;
        if (--vc->utf8_remaining) return -1;
        u32 v = vc->utf8_value;
        unsigned n = vc->npar;
        if (n < 1 || n > 3 || v <= vt_utf8_limits[n - 1] || v > vt_utf8_limits[n] || (v >= 0xd800 && v <= 0xdfff))
            v = 0xfffd;
        *out = v;
        return 0;
    }
    if (vc->utf8_remaining) {
        vc->utf8_remaining = 0;
        *out = 0xfffd;
        return -2;
    }
    if (b < 0x80) {
        *out = b;
        return 0;
    }
    if ((b & 0xe0) == 0xc0) {
        vc->utf8_remaining = 1;
        vc->utf8_value = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
        vc->utf8_remaining = 2;
        vc->utf8_value = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
        vc->utf8_remaining = 3;
        vc->utf8_value = b & 0x07;
    } else {
        *out = 0xfffd;
        return 0;
    }
    vc->npar = 0;
    return -1;
}

void put_cell(vc_record* vc, draw_run& run, u32 code, int glyph, u8 attr) {
    if (vc_flag(vc, VC_WRAP_PENDING) || vc_flag(vc, VC_INSERT)) run_flush(vc, run);
    if (vc_flag(vc, VC_WRAP_PENDING)) {
        vt_carriage_return(vc);
        vt_newline(vc);
    }
    if (vc_flag(vc, VC_INSERT)) insert_cells(vc, 1);
    if (vc->uni_rows) vc->uni_rows[vc->state.y][vc->state.x] = code;
    u16 a = (u16)((u16)attr << 8);
    if (vc->font_512_mask) a &= (u16)~vc->font_512_mask;
    u16 cell = (u16)(a | (glyph & 0xff) | ((glyph & 0x100) ? vc->font_512_mask : 0));
    *vc->pos = cell;
    if (vt_console_should_update(vc) && run.x < 0) {
        run.from = run.to = vc->pos;
        run.x = (int)vc->state.x;
    }
    if (run.x >= 0) run.to = vc->pos + 1;
    if (vc->state.x == vc->cols - 1) {
        vc_flag_set(vc, VC_WRAP_PENDING, vc_flag(vc, VC_AUTOWRAP));
    } else {
        vc->state.x++;
        vc->pos++;
    }
}

void print_char(vc_record* vc, draw_run& run, u32 c, u32 tc, bool utf8) {
    unsigned width = 1;
    if (utf8) {
        width = ucs_width(c);
        if (width == 2) vt_uniscr_check(vc);
        if (width == 0) {
            u32 prev = vc->prev_code;
            u32 composed = prev ? ucs_compose_pair(prev, c) : 0;
            if (composed && (vc->state.x > 0 || vc_flag(vc, VC_WRAP_PENDING))) {
                run_flush(vc, run);
                if (!vc_flag(vc, VC_WRAP_PENDING)) {
                    vc->state.x--;
                    vc->pos--;
                }
                vc_flag_set(vc, VC_WRAP_PENDING, false);
                c = tc = composed;
                width = 1;
            } else {
                vt_notify(VT_EVENT_WRITE, vc, c);
                return;
            }
        }
    }
    u16 mask = vc->font_512_mask ? 0x1ff : 0xff;
    int glyph = vt_uni_to_glyph(vc, tc);
    bool inverse = false;
    if (glyph >= 0 && glyph <= mask) {
    } else if (glyph == -1) {
        return;
    } else if ((!utf8 || c < 0x80) && c <= mask) {
        glyph = (int)c;
    } else {
        vt_uniscr_check(vc);
        u32 f = c;
        glyph = -4;
        while ((f = ucs_fallback(f)) != 0) {
            glyph = vt_uni_to_glyph(vc, f);
            if (glyph >= 0 && glyph <= mask) break;
        }
        if (glyph < 0 || glyph > mask) glyph = vt_uni_to_glyph(vc, 0xfffd);
        if (glyph < 0 || glyph > mask) {
            glyph = vt_uni_to_glyph(vc, '?');
            if (glyph < 0) glyph = '?';
            inverse = true;
        }
    }
    u8 attr = vc->attr;
    if (inverse) {
        if (!vc_flag(vc, VC_COLOUR)) attr ^= 0x08;
        else if (vc->font_512_mask == 0x100)
            attr = (u8)((attr & 0x11) | ((attr << 4) & 0xe0) | ((attr >> 4) & 0x0e));
        else attr = (u8)((attr & 0x88) | ((attr << 4) & 0x70) | ((attr >> 4) & 0x07));
    }
    for (unsigned i = 0; i < width; i++) {
        put_cell(vc, run, i ? 0x200b : c, i ? vt_uni_to_glyph(vc, ' ') : glyph, attr);
    }
    vc->prev_code = c;
    vt_notify(VT_EVENT_WRITE, vc, c);
    if (inverse) run_flush(vc, run);
}

}  // namespace

extern "C" {

void vt_save_cursor(vc_record* vc) { vc->state_saved = vc->state; }

void vt_erase_display(vc_record* vc, unsigned mode) {
    switch (mode) {
    case 0: erase_cells(vc, vc->pos, (unsigned)(vc->origin + vc->rows * vc->cols - vc->pos)); break;
    case 1: erase_cells(vc, vc->origin, (unsigned)(vc->pos - vc->origin) + 1); break;
    case 3:
        if (vt_console_visible(vc) && vc->sw && vc->sw->switch_to) {
            vt_cursor_hide(vc);
            vt_origin_refresh(vc);
            vc->sw->switch_to(vc);
        }
        [[fallthrough]];
    case 2: erase_cells(vc, vc->origin, vc->rows * vc->cols); break;
    default: return;
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
}

int con_write(tty* t, const u8* buf, int count) {
    if (in_interrupt()) return count;
    console_take_lock();
    vc_record* vc = (vc_record*)t->drv_private;
    if (!vc || !vt_console_allocated(vc->num) || vt_console_get(vc->num) != vc) {
        static bool said;
        if (!said) {
            said = true;
            printk(KERN_WARNING "con_write: tty %d not allocated\n", t->index + 1);
        }
        console_release_lock();
        return 0;
    }
    if (vc->num == vt_foreground) vt_cursor_hide(vc);
    draw_run run;
    int n = 0;
    while (n < count && !t->flow.stopped) {
        u8 b = buf[n];
        u32 c = b, tc = b;
        bool utf8 = false;
        if (vc->parse_state == VT_STATE_NORMAL) {
            if (vc_flag(vc, VC_UTF8) && !vc_flag(vc, VC_SHOW_CONTROLS)) {
                utf8 = true;
                int r = utf8_decode(vc, b, &c);
                if (r == -1) {
                    n++;
                    continue;
                }
                if (r == 0) n++;
                tc = c;
            } else {
                u8 bb = vc_flag(vc, VC_META_TOGGLE) ? (u8)(b | 0x80) : b;
                tc = vc->translate[bb];
                n++;
            }
        } else {
            n++;
        }
        if (vt_notify(VT_EVENT_PREWRITE, vc, tc) == 0x8001) continue;
        bool ctrl;
        if (vc->parse_state != VT_STATE_NORMAL || tc == 0) ctrl = true;
        else if (c < 32) {
            if (vc_flag(vc, VC_SHOW_CONTROLS)) ctrl = (vt_ctrl_always >> c) & 1;
            else ctrl = utf8 || ((vt_ctrl_action >> c) & 1);
        } else if (c == 0x7f) ctrl = !vc_flag(vc, VC_SHOW_CONTROLS);
        else if (c == 0x9b && !utf8) ctrl = true;
        else ctrl = false;
        if (ctrl) {
            run_flush(vc, run);
            // In UTF-8 mode, controls 1-6 and the like are swallowed.
            if (c < 0x100) do_control(vc, (u8)c);
            continue;
        }
        print_char(vc, run, c, tc, utf8);
    }
    run_flush(vc, run);
    vt_notify(VT_EVENT_UPDATE, vc, 0);
    console_release_lock();
    return n;
}

}
