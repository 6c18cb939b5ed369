// Virtual consoles: the console table, allocation and reset, attributes and
// the palette, and the screen operations (cursor, scrolling, redraw,
// resizing) that the writer, switching and the screen devices use.
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>

#include "vt_internal.h"

extern "C" {

// Keeps a table of consoles, each with a cell buffer of 16-bit words (attribute high, glyph low)
// and an optional shadow of Unicode code points. Allocation asks the screen driver for the
// geometry, builds the buffers and resets the terminal state; freeing undoes this but leaves the
// record itself to its port's reference count. Cursor moves, scrolling and resizing keep `pos`,
// `origin` and the shadow rows in step, and redraws reach the driver only for the visible,
// unblanked console. One software cursor and one pointer mark are shared by all consoles, and both
// work by altering a cell in place and remembering its real value.
int vt_display_fg;
// vt_screen_redraw sets this together with vt_display_fg. Visibility tests follow vt_display_fg
// through the record's pointer, while vt_cursor_draw and the ioctls compare against this one.
int vt_foreground;
int vt_last_console;
// Zero while the screen is lit. The display-mode ioctl stores the console number plus one, so that
// blanking console 0 still gives a nonzero value.
int vt_console_blanked;

// These three tables are the defaults that new consoles copy; vt_palette_set overwrites them, so
// later consoles and palette resets get the new colours.
unsigned char vt_default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                                    0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
unsigned char vt_default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                                    0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
unsigned char vt_default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                                    0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
const u8 vt_color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

}

int vt_param_color = 7;
int vt_param_underline = 3;
int vt_param_italic = 2;
int vt_param_cur_default = 2;
// -1 means undecided: the first allocation that gets its screen buffer turns it into 1. A value of
// 0 set before that stays and makes vt_terminal_reset hide the cursor.
int vt_param_global_cursor_default = -1;
int vt_param_default_utf8 = 1;

namespace {

// The work item sits in the slot and not in the console record, so the handler can find its slot
// and look up the record again after the console is gone.
struct vt_slot {
    vc_record* vc;
    work_item vt_sak_work;
};
vt_slot vt_consoles[VT_CONSOLES];

// The secure attention key on a console: its line's processes are killed
// and the console returns to its default modes.
void vt_sak_fn(work_item* w) {
    vt_slot* slot = container_of(w, vt_slot, vt_sak_work);
    console_take_lock();
    // The record is read under the console lock; a console freed between scheduling and running
    // shows up here as null and is skipped.
    if (vc_record* vc = slot->vc) {
        if (vc->port.tty) tty_sak_kill(vc->port.tty);
        vt_console_reset_mode(vc);
    }
    console_release_lock();
}

void vt_port_destruct(tty_port* port) {
    vc_record* vc = container_of(port, vc_record, port);
    // The record outlives vt_console_free until the port's last reference goes, so the process
    // reference and the memory are released here and not there.
    if (vc->vt_pid) put_pid(vc->vt_pid);
    kfree(vc);
}
const tty_port_ops vt_port_ops = {.destruct = vt_port_destruct};

}  // namespace

extern "C" {

void vt_sak_foreground() {
    // The kill is deferred to a work item because the handler has to take the console lock.
    if (vt_console_allocated((unsigned)vt_foreground)) schedule_work(&vt_consoles[vt_foreground].vt_sak_work);
}

// Numbers outside the table give null, so callers can pass an unchecked number and test only the
// result.
vc_record* vt_console_get(unsigned num) { return num < VT_CONSOLES ? vt_consoles[num].vc : nullptr; }
bool vt_console_allocated(unsigned num) { return num < VT_CONSOLES && vt_consoles[num].vc; }

bool vt_console_visible(const vc_record* vc) { return *vc->foreground_console == vc->num; }
// A visible console may still be blanked; its cells then change in memory only, and nothing is
// drawn.
bool vt_console_should_update(const vc_record* vc) { return vt_console_visible(vc) && !vt_console_blanked; }

// Binds the console to its driver and derives the buffer geometry. It can be given a record that
// already has a Unicode map, which is dropped before the reference is pointed back at the
// console's own slot.
void vt_visual_setup(vc_record* vc, unsigned num, bool init) {
    vc->num = (u16)num;
    vc->sw = vt_driver_of(num);
    vc->foreground_console = &vt_display_fg;
    vt_unimap_free(vc);
    vc->unimap_reference = &vc->unimap;
    vc->font_512_mask = 0;
    vc->invert_mask = 0;
    vc_flag_set(vc, VC_COLOUR, false);
    vc->cursor_blink_period = 200;
    // The driver's init has to supply cols and rows, as nothing else here sets them. The sizes
    // below therefore have to be computed after this call.
    if (vc->sw && vc->sw->init) vc->sw->init(vc, init);
    // A driver may set its own mask; this is the fallback. The copy lets vt_terminal_reset bring
    // the mask back later.
    if (!vc->invert_mask) vc->invert_mask = vc_flag(vc, VC_COLOUR) ? 0x7700 : 0x0800;
    vc->invert_mask_saved = vc->invert_mask;
    // A cell takes two bytes: 80 by 25 gives a row size of 160 and a buffer of 4000 bytes.
    vc->row_size = vc->cols * 2;
    vc->screen_buffer_bytes = vc->rows * vc->row_size;
}

// Allocating an existing console succeeds without touching it, so callers need not check first.
// The ioctls call this with the console lock held.
int vt_console_alloc(unsigned num) {
    if (num >= VT_CONSOLES) return -ENXIO;
    if (vt_consoles[num].vc) return 0;
    vc_record* vc = (vc_record*)kzalloc(sizeof(vc_record), GFP_KERNEL);
    if (!vc) return -ENOMEM;
    // The slot is filled before the setup is finished, so the failure path has to empty it again
    // before the record is freed.
    vt_consoles[num].vc = vc;
    tty_port_init(&vc->port);
    vc->port.ops = &vt_port_ops;
    INIT_WORK(&vt_consoles[num].vt_sak_work, vt_sak_fn);
    vt_visual_setup(vc, num, true);
    if (!*vc->unimap_reference) vt_unimap_set_default(vc);
    int err = -EINVAL;
    // With no driver, cols and rows stay zero from kzalloc, the byte count is zero and the
    // allocation ends here with -EINVAL. The upper bounds keep the size of the buffer within 4
    // MiB.
    if (vc->cols > 0x7fff || vc->rows > 0x7fff || !vc->screen_buffer_bytes || vc->screen_buffer_bytes > 0x400000)
        goto fail;
    err = -ENOMEM;
    vc->screenbuf = (u16*)kzalloc(vc->screen_buffer_bytes, GFP_KERNEL);
    if (!vc->screenbuf) goto fail;
    if (vt_param_global_cursor_default == -1) vt_param_global_cursor_default = 1;
    // Needs the screen buffer in place, because it points the origin and the cursor into it.
    vt_console_init_state(vc, true);
    vcs_make_nodes(num);
    vt_notify(VT_EVENT_ALLOCATE, vc, 0);
    return 0;
fail:
    // Only the driver state and the Unicode map can exist by now, and no process has been
    // recorded, so the record is freed directly and not through its port.
    if (vc->sw && vc->sw->deinit) vc->sw->deinit(vc);
    vt_unimap_free(vc);
    vt_consoles[num].vc = nullptr;
    kfree(vc);
    return err;
}

// Takes the console out of the table and frees its buffers, but hands the record back. The caller
// must drop the port reference with tty_port_put, which is what finally frees it. Null means there
// was nothing to free.
vc_record* vt_console_free(unsigned num) {
    if (!vt_console_allocated(num)) return nullptr;
    vc_record* vc = vt_consoles[num].vc;
    // Listeners are told while the record and its buffers are still complete.
    vt_notify(VT_EVENT_DEALLOCATE, vc, 0);
    vcs_remove_nodes(num);
    if (vc->sw && vc->sw->deinit) vc->sw->deinit(vc);
    vt_unimap_free(vc);
    vt_uniscr_free(vc->uni_rows, vc->rows);
    vc->uni_rows = nullptr;
    kfree(vc->screenbuf);
    vc->screenbuf = nullptr;
    kfree(vc->alt_cells);
    vc->alt_cells = nullptr;
    // The alternate copy has its own row count, as the screen may have been resized since it was
    // taken.
    vt_uniscr_free(vc->alt_uni_rows, vc->rows_saved);
    vc->alt_uni_rows = nullptr;
    vt_consoles[num].vc = nullptr;
    return vc;
}

// Gives a new console its origin, palette, default colours and modes. The default colours must be
// set before vt_terminal_reset, which copies default_colour into the current state and composes
// the attribute from it.
void vt_console_init_state(vc_record* vc, bool clear) {
    vt_origin_refresh(vc);
    vc->pos = vc->origin;
    vt_console_reset_mode(vc);
    for (int i = 0; i < 16; i++) {
        vc->palette[3 * i] = vt_default_red[i];
        vc->palette[3 * i + 1] = vt_default_grn[i];
        vc->palette[3 * i + 2] = vt_default_blu[i];
    }
    vc->default_colour = (u8)vt_param_color;
    vc->underline_colour = (u8)vt_param_underline;
    vc->italic_colour = (u8)vt_param_italic;
    vc->half_bright_colour = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    vt_terminal_reset(vc, clear);
}

void vt_default_attrs(vc_record* vc) {
    vc->state.intensity = VT_NORMAL;
    vc->state.italic = vc->state.underline = vc->state.blink = vc->state.reverse = 0;
    vc->state.color = vc->default_colour;
}

// Returns the parser, modes, character sets, tabs and cursor to their defaults. The palette and
// the screen size are left alone; the contents are erased only when `clear` is set.
void vt_terminal_reset(vc_record* vc, bool clear) {
    vc->top = 0;
    vc->bottom = vc->rows;
    // A reset in the middle of an escape sequence abandons it; the private-prefix bits cleared
    // next belong to the same unfinished sequence.
    vc->parse_state = VT_STATE_NORMAL;
    vc->flags &= (u16) ~(7u << VC_PRIV_SHIFT);
    vc->translate = vt_set_translate(0, vc);
    vc->state.charset_index[0] = 0;
    vc->state.charset_index[1] = 1;
    vc->state.charset = 0;
    vc->flags &= (u16) ~(VC_WRAP_PENDING | (3u << VC_MOUSE_SHIFT) | VC_SHOW_CONTROLS | VC_META_TOGGLE |
                         VC_SCREEN_INVERTED | VC_ORIGIN_RELATIVE | VC_INSERT | VC_PASTE_BRACKETING);
    vc_flag_set(vc, VC_UTF8, vt_param_default_utf8);
    vc->utf8_remaining = 0;
    vc_flag_set(vc, VC_AUTOWRAP, true);
    vc_flag_set(vc, VC_CURSOR_VISIBLE, vt_param_global_cursor_default > 0);
    // A saved alternate screen is discarded, not restored, so the main screen keeps what is
    // currently shown.
    if (vc->alt_cells) {
        kfree(vc->alt_cells);
        vc->alt_cells = nullptr;
        vt_uniscr_free(vc->alt_uni_rows, vc->rows_saved);
        vc->alt_uni_rows = nullptr;
    }
    vt_kbd_reset(vc->num);
    vc->cursor_shape = (u32)vt_param_cur_default;
    vc->invert_mask = vc->invert_mask_saved;
    vt_default_attrs(vc);
    // Must follow vt_default_attrs, since the attribute byte and the erase cell are computed from
    // the state it sets.
    vt_attr_refresh(vc);
    memset(vc->tab_stop_bits, 0, sizeof(vc->tab_stop_bits));
    // One bit per column, with a stop every eighth: column 40 is bit 8 of word 1. The map covers
    // columns 0 to 255.
    for (unsigned c = 0; c < 256; c += 8) vc->tab_stop_bits[c / 32] |= 1u << (c % 32);
    vc->bell_tone_hz = 750;
    vc->bell_length = 125;
    vc->cursor_blink_period = 200;
    vc->prev_code = 0;
    // The cursor goes home before it is saved, so a later restore without a save returns to the
    // top left with default attributes.
    vt_cursor_goto(vc, 0, 0);
    vt_save_cursor(vc);
    if (clear) vt_erase_display(vc, 2);
}

// Turns the logical attributes into the byte stored in the high half of a cell. A driver with its
// own build_attr decides alone; otherwise the result depends on whether the console has colour.
u8 vt_attr_compose(vc_record* vc, u8 colour, u32 intensity, bool blink, bool underline, bool reverse, bool italic) {
    if (vc->sw && vc->sw->build_attr) return vc->sw->build_attr(vc, colour, intensity, blink, underline, reverse, italic);
    if (!vc_flag(vc, VC_COLOUR))
        return (u8)(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
    u8 a = colour;
    // Italic, underline and half-bright are each shown as a substitute foreground colour, so only
    // one can win, in that order. The background nibble is kept.
    if (italic) a = (u8)((a & 0xf0) | vc->italic_colour);
    else if (underline) a = (u8)((a & 0xf0) | vc->underline_colour);
    else if (intensity == VT_HALF_BRIGHT) a = (u8)((a & 0xf0) | vc->half_bright_colour);
    // Swaps the three-bit foreground and background but leaves bits 3 and 7 where they are: 0x07
    // becomes 0x70.
    if (reverse) a = (u8)((a & 0x88) | (((a >> 4) | (a << 4)) & 0x77));
    if (blink) a ^= 0x80;
    if (intensity == VT_BOLD) a ^= 0x08;
    // With a 512-glyph font, bit 8 of the cell belongs to the glyph number. Shifting the colour
    // left frees that bit: 0x07 becomes 0x0e.
    if (vc->font_512_mask == 0x100) a = (u8)(a << 1);
    return a;
}

// Has to run after a change to the colour state or to screen inversion, because writers use the
// cached attribute and erase cell.
void vt_attr_refresh(vc_record* vc) {
    bool inv = vc_flag(vc, VC_SCREEN_INVERTED);
    vc->attr = vt_attr_compose(vc, vc->state.color, vc->state.intensity, vc->state.blink, vc->state.underline,
                               vc->state.reverse ^ inv, vc->state.italic);
    // Erased areas ignore bold, underline, italic and the reverse attribute, and follow only
    // colour, blink and whole-screen inversion. Colour 0x07 on a colour console with no driver
    // hook gives 0x0720.
    vc->erase_cell = (u16)(vt_attr_compose(vc, vc->state.color, VT_NORMAL, vc->state.blink, false, inv, false) << 8 | ' ');
}

void vt_palette_load(vc_record* vc) {
    // Outside text mode the palette is not loaded; the console keeps its values, and
    // vt_screen_redraw loads them when the console is redrawn.
    if (vc->mode == 0 && vc->sw && vc->sw->set_palette) vc->sw->set_palette(vc, vt_color_table);
}

// The default palette, 16 RGB triples, as the palette ioctls carry it.
int vt_palette_get(user_ptr<void> user) {
    u8 pal[48];
    for (int i = 0; i < 16; i++) {
        pal[3 * i] = vt_default_red[i];
        pal[3 * i + 1] = vt_default_grn[i];
        pal[3 * i + 2] = vt_default_blu[i];
    }
    return copy_to_user(user, pal, 48) ? -EFAULT : 0;
}

// A new default palette, given to every allocated console.
int vt_palette_set(user_ptr<void> user) {
    u8 pal[48];
    // The whole palette is copied in before the lock is taken or a default is changed, so a failed
    // copy leaves the old colours intact.
    if (copy_from_user(pal, user, 48)) return -EFAULT;
    console_take_lock();
    for (int i = 0; i < 16; i++) {
        vt_default_red[i] = pal[3 * i];
        vt_default_grn[i] = pal[3 * i + 1];
        vt_default_blu[i] = pal[3 * i + 2];
    }
    for (unsigned i = 0; i < VT_CONSOLES; i++)
        if (vc_record* c = vt_console_get(i)) {
            memcpy(c->palette, pal, 48);
            vt_palette_load(c);
        }
    console_release_lock();
    return 0;
}

void vt_palette_reset(vc_record* vc) {
    for (int i = 0; i < 16; i++) {
        vc->palette[3 * i] = vt_default_red[i];
        vc->palette[3 * i + 1] = vt_default_grn[i];
        vc->palette[3 * i + 2] = vt_default_blu[i];
    }
    vt_palette_load(vc);
}

// ---- screen operations ----

void vt_cursor_goto(vc_record* vc, int x, int y) {
    // Positions out of range are clamped, not refused: on an 80 by 25 screen, (100, 30) becomes
    // (79, 24) and `pos` points at cell 1999.
    if (x < 0) x = 0;
    else if ((unsigned)x >= vc->cols) x = (int)vc->cols - 1;
    int min_y = 0, max_y = (int)vc->rows;
    // In origin mode the cursor cannot leave the scrolling region: with top 5 and bottom 20, y is
    // held to 5 through 19. Bottom is exclusive.
    if (vc_flag(vc, VC_ORIGIN_RELATIVE)) {
        min_y = (int)vc->top;
        max_y = (int)vc->bottom;
    }
    if (y < min_y) y = min_y;
    else if (y >= max_y) y = max_y - 1;
    vc->state.x = (u32)x;
    vc->state.y = (u32)y;
    vc->pos = vc->origin + (unsigned)y * vc->cols + (unsigned)x;
    // An explicit move cancels the wrap that was held back after a write in the last column.
    vc_flag_set(vc, VC_WRAP_PENDING, false);
}

// Takes y as escape sequences give it: with origin mode on and top at 5, row 0 means screen row 5.
void vt_cursor_goto_rel(vc_record* vc, int x, int y) {
    vt_cursor_goto(vc, x, vc_flag(vc, VC_ORIGIN_RELATIVE) ? (int)vc->top + y : y);
}

// Keeps the shadow rows in step with scrolled cells by moving row pointers, not text. The rows
// pushed out are reused at the other end and blanked. n must be smaller than the region, which
// vt_scroll_lines ensures.
static void vt_uniscr_rotate(vc_record* vc, unsigned top, unsigned bottom, int dir, unsigned n) {
    if (!vc->uni_rows) return;
    unsigned h = bottom - top;
    u32** rows = vc->uni_rows + top;
    // Rotate by n (up: row i takes row i + n).
    u32* tmp[64];
    // Up to 64 pointers fit on the stack; larger scrolls borrow a buffer that is freed at the end.
    u32** saved = n <= 64 ? tmp : (u32**)kmalloc(n * sizeof(u32*), GFP_ATOMIC);
    if (!saved) return;
    if (dir == 0) {
        memcpy(saved, rows, n * sizeof(u32*));
        memmove(rows, rows + n, (h - n) * sizeof(u32*));
        memcpy(rows + h - n, saved, n * sizeof(u32*));
        for (unsigned i = h - n; i < h; i++)
            for (unsigned c = 0; c < vc->cols; c++) rows[i][c] = ' ';
    } else {
        memcpy(saved, rows + h - n, n * sizeof(u32*));
        memmove(rows + n, rows, (h - n) * sizeof(u32*));
        memcpy(rows, saved, n * sizeof(u32*));
        for (unsigned i = 0; i < n; i++)
            for (unsigned c = 0; c < vc->cols; c++) rows[i][c] = ' ';
    }
    if (saved != tmp) kfree(saved);
}

// Scrolls rows top to bottom - 1, up for dir 0 and down otherwise, filling the gap with the erase
// cell.
void vt_scroll_lines(vc_record* vc, unsigned top, unsigned bottom, int dir, unsigned n) {
    // At least one row of the region is kept: asking for 30 in a region of 25 scrolls 24. For an
    // empty region the subtraction wraps, but the next check returns before n is used.
    if (top + n >= bottom) n = bottom - top - 1;
    if (bottom > vc->rows || top >= bottom || n == 0) return;
    vt_uniscr_rotate(vc, top, bottom, dir, n);
    // A driver that returns true has done the whole scroll, cells included. The Unicode rows were
    // rotated just before, because this return skips the rest.
    if (vt_console_visible(vc) && vc->sw && vc->sw->scroll && vc->sw->scroll(vc, top, bottom, dir, n)) return;
    u16* base = vc->origin + top * vc->cols;
    // For 80 columns, rows 0 to 25 and n 1, 1920 cells move and the last 80 are cleared. Source
    // and destination overlap, hence memmove.
    unsigned keep = (bottom - top - n) * vc->cols;
    u16* clear;
    if (dir == 0) {
        memmove(base, base + n * vc->cols, keep * 2);
        clear = base + keep;
    } else {
        memmove(base + n * vc->cols, base, keep * 2);
        clear = base;
    }
    for (unsigned i = 0; i < n * vc->cols; i++) clear[i] = vc->erase_cell;
}

// Scrolls only from the last row of the scrolling region. Below the region the cursor still moves
// down, but stops at the last screen row without scrolling. The column does not change.
void vt_newline(vc_record* vc) {
    if (vc->state.y + 1 == vc->bottom) vt_scroll_lines(vc, vc->top, vc->bottom, 0, 1);
    else if (vc->state.y < vc->rows - 1) {
        vc->state.y++;
        vc->pos += vc->cols;
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
    vt_notify(VT_EVENT_WRITE, vc, '\n');
}

void vt_reverse_index(vc_record* vc) {
    // Mirror of vt_newline: scrolling happens at the region's top, and above the region the cursor
    // climbs to row 0 and stays.
    if (vc->state.y == vc->top) vt_scroll_lines(vc, vc->top, vc->bottom, 1, 1);
    else if (vc->state.y > 0) {
        vc->state.y--;
        vc->pos -= vc->cols;
    }
    vc_flag_set(vc, VC_WRAP_PENDING, false);
}

void vt_carriage_return(vc_record* vc) {
    // `pos` is moved back by the old column, so this must come before x is zeroed.
    vc->pos -= vc->state.x;
    vc->state.x = 0;
    vc_flag_set(vc, VC_WRAP_PENDING, false);
    vt_notify(VT_EVENT_WRITE, vc, '\r');
}

void vt_backspace(vc_record* vc) {
    // In column 0 nothing happens: the cursor does not go back to the previous row, and listeners
    // are not told.
    if (vc->state.x > 0) {
        vc->pos--;
        vc->state.x--;
        vc_flag_set(vc, VC_WRAP_PENDING, false);
        vt_notify(VT_EVENT_WRITE, vc, '\b');
    }
}

// Splits the cells into runs for the driver's putcs, which takes one row and one attribute at a
// time. On an 80-column screen, 85 cells of one attribute starting at column 70 become runs of 10
// and 75. The cells must lie at or after `origin`, from which row and column are computed.
void vt_redraw_cells(vc_record* vc, const u16* first, unsigned count) {
    if (!vc->sw || !vc->sw->putcs || !count) return;
    unsigned off = (unsigned)(first - vc->origin);
    unsigned y = off / vc->cols, x = off % vc->cols;
    const u16* p = first;
    const u16* run = p;
    unsigned run_x = x;
    u16 attr = *p & 0xff00;
    while (count--) {
        u16 a = *p & 0xff00;
        if (a != attr) {
            if (p > run) vc->sw->putcs(vc, run, (unsigned)(p - run), y, run_x);
            run = p;
            run_x = x;
            attr = a;
        }
        p++;
        if (++x == vc->cols) {
            if (p > run) vc->sw->putcs(vc, run, (unsigned)(p - run), y, run_x);
            run = p;
            run_x = x = 0;
            y++;
            // The remaining count is tested first, so the word after the last cell is not read.
            if (count) attr = *p & 0xff00;
        }
    }
    if (p > run) vc->sw->putcs(vc, run, (unsigned)(p - run), y, run_x);
}

void vt_update_cells(vc_record* vc, const u16* first, unsigned count) {
    if (!vt_console_should_update(vc)) return;
    // The cursor is taken off first because its cell may be among those drawn; otherwise its
    // altered colours would be painted as text.
    vt_cursor_hide(vc);
    vt_redraw_cells(vc, first, count);
    vt_cursor_draw(vc);
}

namespace {
// An int, so that -1 stays distinct from every 16-bit cell value.
int sw_cursor_saved = -1;  // saved cell under the software cursor, -1 none
u16* sw_cursor_pos;
}  // namespace

void vt_cursor_hide(vc_record* vc) {
    if (vt_selection_is_on(vc)) vt_selection_clear();
    if (vc->sw && vc->sw->cursor) vc->sw->cursor(vc, false);
    if (sw_cursor_saved != -1) {
        // The saved position may lie in another console's buffer; the cell is written back only if
        // it falls inside this one.
        if (sw_cursor_pos >= vc->origin && sw_cursor_pos < vc->origin + vc->rows * vc->cols) {
            *sw_cursor_pos = (u16)sw_cursor_saved;
            if (vt_console_should_update(vc)) vt_redraw_cells(vc, sw_cursor_pos, 1);
        }
        sw_cursor_saved = -1;
    }
}

static void vt_sw_cursor_add(vc_record* vc) {
    u32 type = vc->cursor_shape;
    // Bit 0x10 of the shape asks for a software cursor. With one already placed nothing is done,
    // as saving again would record the altered cell as the real one.
    if (!(type & 0x10) || sw_cursor_saved != -1) return;
    u16 cell = *vc->pos;
    sw_cursor_saved = cell;
    sw_cursor_pos = vc->pos;
    // Bits 16 to 23 of the shape are set in the attribute, then bits 8 to 15 are toggled. Shape
    // 0x7050 turns 0x0741 into 0x7741; flag 0x40 then sees equal foreground and background and
    // makes it 0x7041.
    cell |= (u16)((type >> 8) & 0xff00);
    cell ^= (u16)(type & 0xff00);
    // Flag 0x20 demands a background that differs from the original, so an unchanged one is
    // inverted.
    if ((type & 0x20) && (cell & 0x7000) == ((u16)sw_cursor_saved & 0x7000)) cell ^= 0x7000;
    if ((type & 0x40) && (cell & 0x7000) == ((cell << 4) & 0x7000)) cell ^= 0x0700;
    *vc->pos = cell;
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, vc->pos, 1);
}

void vt_cursor_draw(vc_record* vc) {
    if (vc->num != vt_foreground || vt_console_blanked || vc->mode != 0) return;
    if (vc_flag(vc, VC_CURSOR_VISIBLE)) {
        if (vt_selection_is_on(vc)) vt_selection_clear();
        vt_sw_cursor_add(vc);
        // A low nibble of 1 keeps the driver's cursor off, leaving only the software one, if any.
        if ((vc->cursor_shape & 0x0f) != 1 && vc->sw && vc->sw->cursor) vc->sw->cursor(vc, true);
    } else {
        vt_cursor_hide(vc);
    }
}

// Lets the driver of a visible console choose where its cells live, and falls back to the private
// buffer. Everything derived from the origin is recomputed, since pointers into the former place
// would no longer match.
void vt_origin_refresh(vc_record* vc) {
    if (vt_console_visible(vc) && vc->sw && vc->sw->set_origin && vc->sw->set_origin(vc)) {
    } else {
        vc->origin = vc->screenbuf;
    }
    vc->view_origin = vc->origin;
    vc->screen_end = vc->origin + vc->screen_buffer_bytes / 2;
    vc->pos = vc->origin + vc->state.y * vc->cols + vc->state.x;
}

void vt_screen_save(vc_record* vc) {
    if (vc->sw && vc->sw->save_screen) vc->sw->save_screen(vc);
}

// Swaps foreground and background over a range given in bytes. The fallback is its own inverse, so
// calling it twice restores the cells.
void vt_screen_invert(vc_record* vc, unsigned offset, unsigned count, bool viewed) {
    u16* p = (viewed ? vc->view_origin : vc->origin) + offset / 2;
    unsigned n = count / 2;
    if (vc->sw && vc->sw->invert_region) {
        vc->sw->invert_region(vc, p, n);
    } else {
        for (unsigned i = 0; i < n; i++) {
            u16 a = p[i];
            // Monochrome toggles one bit. In colour 0x0741 becomes 0x7041; with a 512-glyph font
            // the fields sit one bit higher, and bit 8 stays put because it is part of the glyph.
            if (!vc_flag(vc, VC_COLOUR)) a ^= 0x0800;
            else if (vc->font_512_mask == 0x100)
                a = (u16)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
            else a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
            p[i] = a;
        }
    }
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, p, n);
    vt_notify(VT_EVENT_UPDATE, vc, 0);
}

namespace {
vc_record* pointer_vc;
// A byte offset into the viewed screen, or -1 when no mark is shown.
int pointer_offset = -1;
u16 pointer_saved;
}  // namespace

void vt_pointer_mark_clear() {
    if (pointer_offset < 0 || !pointer_vc) return;
    u16* p = pointer_vc->view_origin + pointer_offset / 2;
    *p = pointer_saved;
    if (vt_console_should_update(pointer_vc)) vt_redraw_cells(pointer_vc, p, 1);
    pointer_offset = -1;
}

void vt_pointer_mark(vc_record* vc, int offset) {
    // The old mark goes first, since only one cell can be remembered. A negative or too large
    // offset therefore just removes the mark.
    vt_pointer_mark_clear();
    if (offset < 0 || (unsigned)offset >= vc->screen_buffer_bytes) return;
    pointer_vc = vc;
    pointer_offset = offset;
    u16* p = vc->view_origin + offset / 2;
    pointer_saved = *p;
    *p = (u16)(*p ^ vc->invert_mask);
    if (vt_console_should_update(vc)) vt_redraw_cells(vc, p, 1);
}

u16 vt_screen_glyph(vc_record* vc, unsigned offset) {
    // Read through vt_screen_word_get so that the software cursor's changed colours do not leak
    // into the result. With mask 0x100, a cell of 0x0141 yields glyph 0x141.
    u16 w = vt_screen_word_get(vc, vc->origin + offset / 2);
    u16 g = w & 0xff;
    if (w & vc->font_512_mask) g |= 0x100;
    return g;
}

u16* vt_screen_pos(vc_record* vc, unsigned cell, bool viewed) { return (viewed ? vc->view_origin : vc->origin) + cell; }

u16 vt_screen_word_get(vc_record* vc, const u16* cell) {
    (void)vc;
    // Under the software cursor the buffer holds the altered cell, so the saved one is returned
    // instead.
    if (sw_cursor_saved != -1 && cell == sw_cursor_pos) return (u16)sw_cursor_saved;
    return *cell;
}

void vt_screen_word_put(vc_record* vc, u16 value, u16* cell) {
    (void)vc;
    if (sw_cursor_saved != -1 && cell == sw_cursor_pos) {
        // The new value goes into the saved cell; written to the buffer, it would be lost when the
        // cursor is hidden and the old cell put back.
        sw_cursor_saved = value;
        return;
    }
    *cell = value;
}

// ---- Unicode shadow screen ----

void vt_uniscr_free(u32** rows, unsigned n) {
    if (!rows) return;
    for (unsigned i = 0; i < n; i++) kfree(rows[i]);
    kfree(rows);
}

u32** vt_uniscr_alloc(unsigned cols, unsigned rows) {
    u32** r = (u32**)kzalloc(rows * sizeof(u32*), GFP_KERNEL);
    if (!r) return nullptr;
    for (unsigned i = 0; i < rows; i++) {
        r[i] = (u32*)kmalloc(cols * 4, GFP_KERNEL);
        if (!r[i]) {
            // The pointer table was zeroed, so rows not yet allocated are null and the partly
            // built table can be freed as a whole.
            vt_uniscr_free(r, rows);
            return nullptr;
        }
        for (unsigned c = 0; c < cols; c++) r[i][c] = ' ';
    }
    return r;
}

// Builds the shadow screen on first need. -ENODATA means the console is not in UTF-8 mode; an
// existing shadow is kept.
int vt_uniscr_check(vc_record* vc) {
    if (!vc_flag(vc, VC_UTF8)) return -ENODATA;
    if (vc->uni_rows) return 0;
    u32** r = vt_uniscr_alloc(vc->cols, vc->rows);
    if (!r) return -ENOMEM;
    for (unsigned y = 0; y < vc->rows; y++)
        for (unsigned x = 0; x < vc->cols; x++) {
            u16 w = vt_screen_word_get(vc, vc->origin + y * vc->cols + x);
            u16 g = (u16)((w & 0xff) | ((w & vc->font_512_mask) ? 0x100 : 0));
            // Only glyphs are known at this point, so the code points are recovered through the
            // font map and may differ from what was originally written.
            r[y][x] = vt_inverse_translate(vc, g, true);
        }
    vc->uni_rows = r;
    return 0;
}

// Copies count code points of a row: from the Unicode screen when the cells
// lie on the screen, by reverse translation when they lie in the scrollback.
void vt_uniscr_copy_line(vc_record* vc, u32* dest, bool viewed, unsigned row, unsigned col, unsigned count) {
    const u16* cell = vt_screen_pos(vc, row * vc->cols + col, viewed);
    const u16* screen_end = vc->origin + vc->rows * vc->cols;
    // The shadow covers the live screen only. Its rows are separate allocations, so a copy must
    // not run past the end of a row.
    if (vc->uni_rows && cell >= vc->origin && cell + count <= screen_end) {
        unsigned at = (unsigned)(cell - vc->origin);
        memcpy(dest, &vc->uni_rows[at / vc->cols][at % vc->cols], count * sizeof(u32));
        return;
    }
    for (unsigned i = 0; i < count; i++) {
        u16 w = vt_screen_word_get(vc, cell + i);
        u16 g = (u16)((w & 0xff) | ((w & vc->font_512_mask) ? 0x100 : 0));
        dest[i] = vt_inverse_translate(vc, g, true);
    }
}

void vt_cursor_pos_get(vc_record* vc, u8 xy[2]) {
    // The position has to fit a byte each way, so larger values are reported as 255.
    xy[0] = (u8)(vc->state.x > 255 ? 255 : vc->state.x);
    xy[1] = (u8)(vc->state.y > 255 ? 255 : vc->state.y);
}

void vt_cursor_pos_put(vc_record* vc, const u8 xy[2]) { vt_cursor_goto(vc, xy[0], xy[1]); }

// ---- resizing ----

int vt_console_resize(tty* t, vc_record* vc, unsigned cols, unsigned rows, bool from_user) {
    // A zero for either dimension means keep the current one.
    if (cols > 0x7fff || rows > 0x7fff) return -EINVAL;
    if (!cols) cols = vc->cols;
    if (!rows) rows = vc->rows;
    // An unchanged size is still passed to the driver, and its answer is returned; no buffer is
    // rebuilt.
    if (cols == vc->cols && rows == vc->rows)
        return vc->sw && vc->sw->resize ? vc->sw->resize(vc, cols, rows, from_user) : 0;
    unsigned row_size = cols * 2, bytes = rows * row_size;
    if (!bytes || bytes > 0x400000) return -EINVAL;
    // Both new buffers are allocated before the driver is asked, so running out of memory or a
    // refusal leaves the old screen in use.
    u16* nb = (u16*)kzalloc(bytes, GFP_KERNEL);
    if (!nb) return -ENOMEM;
    u32** nu = nullptr;
    if (vc->uni_rows) {
        nu = vt_uniscr_alloc(cols, rows);
        if (!nu) {
            kfree(nb);
            return -ENOMEM;
        }
    }
    if (vt_selection_is_on(vc)) vt_selection_clear();
    if (vc->sw && vc->sw->resize) {
        int err = vc->sw->resize(vc, cols, rows, from_user);
        if (err) {
            kfree(nb);
            vt_uniscr_free(nu, rows);
            return err;
        }
    }
    unsigned old_rows = vc->rows, old_cols = vc->cols;
    u16* old = vc->origin;
    unsigned first = 0;
    // When the cursor would fall off, the copied part moves down. From 50 rows to 25 with the
    // cursor on row 40, rows 25 to 49 are kept. From 100 to 25 with it on row 60, copying starts
    // at 48 and the cursor lands on row 12.
    if (vc->state.y > rows) first = old_rows - vc->state.y < rows ? old_rows - rows : vc->state.y - rows / 2;
    unsigned copy_rows = old_rows - first < rows ? old_rows - first : rows;
    unsigned copy_cols = old_cols < cols ? old_cols : cols;
    for (unsigned y = 0; y < rows; y++)
        for (unsigned x = 0; x < cols; x++) {
            bool keep = y < copy_rows && x < copy_cols;
            nb[y * cols + x] = keep ? old[(first + y) * old_cols + x] : vc->erase_cell;
            if (nu && keep) nu[y][x] = vc->uni_rows[first + y][x];
        }
    vt_uniscr_free(vc->uni_rows, old_rows);
    vc->uni_rows = nu;
    // Freed only after the copy, because the old origin may point into this buffer.
    kfree(vc->screenbuf);
    vc->screenbuf = nb;
    vc->cols = cols;
    vc->rows = rows;
    vc->row_size = row_size;
    vc->screen_buffer_bytes = bytes;
    int y = (int)vc->state.y - (int)first;
    // Needs the new buffer, width and byte count stored above. The region is reset next, before
    // vt_cursor_goto clamps against it.
    vt_origin_refresh(vc);
    vc->top = 0;
    vc->bottom = rows;
    vt_cursor_goto(vc, (int)vc->state.x, y);
    vt_save_cursor(vc);
    // No tty means nobody has the console open, so there is no window size to pass on.
    if (t) {
        tty_winsize ws = {(u16)rows, (u16)cols, 0, (u16)vc->scanlines};
        tty_apply_winsize(t, &ws);
    }
    if (vt_console_visible(vc)) vt_screen_redraw(vc, false);
    vt_event_signal(8, vc->num, vc->num);
    vt_notify(VT_EVENT_UPDATE, vc, 0);
    return 0;
}

int vt_console_resize_plain(vc_record* vc, unsigned cols, unsigned rows, bool from_user) {
    return vt_console_resize(vc->port.tty, vc, cols, rows, from_user);
}

// ---- showing a console ----

void vt_screen_redraw(vc_record* vc, bool is_switch) {
    // Shows `vc`, either by switching to it or by repainting the console in place. A switch
    // updates the foreground numbers first, because visibility tests made by the calls below
    // depend on them.
    bool redraw = true;
    if (is_switch) {
        vc_record* old = vt_console_get((unsigned)vt_display_fg);
        if (old == vc) return;
        bool was_visible = vt_console_visible(vc);
        vt_display_fg = vc->num;
        vt_foreground = vc->num;
        if (old) {
            // The old console no longer counts as visible, so its saved cell is put back in memory
            // without being drawn. Its origin then returns to its own buffer.
            vt_cursor_hide(old);
            if (!vt_console_visible(old)) {
                vt_screen_save(old);
                vt_origin_refresh(old);
            }
        }
        vt_notify_active();
        if (was_visible) goto cursor;
    } else {
        vt_cursor_hide(vc);
    }
    vt_origin_refresh(vc);
    // The driver's return value says whether the cells still need painting; without a switch hook
    // they are painted.
    redraw = vc->sw && vc->sw->switch_to ? vc->sw->switch_to(vc) : true;
    vt_palette_load(vc);
    if (redraw && vc->mode == 0) vt_redraw_cells(vc, vc->origin, vc->screen_buffer_bytes / 2);
cursor:
    vt_cursor_draw(vc);
    if (is_switch) vt_kbd_switch_leds();
    vt_notify(VT_EVENT_UPDATE, vc, 0);
}

}
