// Selection and paste: text marked on the foreground console by
// characters, words or lines is shown inverted and kept for pasting into
// any console's input; the pointer mark and mouse reports go the same way.
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/tty.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>
#include <orvex/vt.h>

#include "vt_internal.h"

// The one selection of the system: who holds it, the marked range as byte
// offsets of cells, and the text kept for pasting.
struct vt_selection_state {
    // Taken before the console lock. Paste drops it while it sleeps on a throttled line, so buf
    // and len may change across that sleep.
    mutex lock;  // serialises set and paste
    vc_record* vc;
    // Both ends are inclusive, even byte offsets, two bytes per cell. A start of -1 means nothing
    // is marked, though vc, buf and len may still be set.
    int start = -1, end = 0;
    u8* buf;
    unsigned len;
};
vt_selection_state vt_selection{__MUTEX_INITIALIZER(vt_selection.lock), nullptr, -1, 0, nullptr, 0};

namespace {

u32 vt_inword_lut[4] = {0x00000000, 0x03ffe000, 0x87fffffe, 0x07fffffe};

// The table holds one bit per character below 128: the upper bits of c pick the word, the low five
// the bit. 'A' (65) tests bit 1 of word 2, which is set. Codes from 128 up always count as part of
// a word.
bool inword(u32 c) { return c >= 128 || ((vt_inword_lut[c >> 5] >> (c & 31)) & 1); }

// off is a byte offset, so with 80 columns offset 164 is cell 82, row 1, column 2. Without stored
// code points the glyph on screen is translated back to a character.
u32 cell_char(vc_record* vc, int off, bool unicode) {
    u16 g = vt_screen_glyph(vc, (unsigned)off);
    if (unicode && vc->uni_rows) {
        unsigned cell = (unsigned)off / 2;
        return vc->uni_rows[cell / vc->cols][cell % vc->cols];
    }
    return vt_inverse_translate(vc, g, unicode);
}

// Inverting the same range twice restores it, so this both marks and unmarks. The + 2 takes in the
// cell at to itself.
void highlight(int from, int to) {
    vt_screen_invert(vt_selection.vc, (unsigned)from, (unsigned)(to - from + 2), true);
}

bool is_space(vc_record* vc, int off) { return cell_char(vc, off, false) == ' '; }

// Writes one to four bytes and returns how many, which is why the caller reserves four per cell.
// 0xe9 becomes 0xc3 0xa9; values past 0x10ffff become U+FFFD.
int put_utf8(u8* p, u32 c) {
    if (c > 0x10ffff) c = 0xfffd;
    if (c < 0x80) { p[0] = (u8)c; return 1; }
    if (c < 0x800) { p[0] = (u8)(0xc0 | c >> 6); p[1] = (u8)(0x80 | (c & 0x3f)); return 2; }
    if (c < 0x10000) {
        p[0] = (u8)(0xe0 | c >> 12); p[1] = (u8)(0x80 | ((c >> 6) & 0x3f)); p[2] = (u8)(0x80 | (c & 0x3f));
        return 3;
    }
    p[0] = (u8)(0xf0 | c >> 18); p[1] = (u8)(0x80 | ((c >> 12) & 0x3f));
    p[2] = (u8)(0x80 | ((c >> 6) & 0x3f)); p[3] = (u8)(0x80 | (c & 0x3f));
    return 4;
}

// Sets the selection with the selection mutex and the console lock held.
int selection_set_locked(const u16 req[5], tty* t) {
    // Only the console in front can be marked, whichever terminal t is.
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    if (!vc) return -EINVAL;
    vt_poke_blanked();
    unsigned mode = req[4];
    if (mode == 4) {
        vt_selection_clear();
        return 0;
    }
    // Coordinates arrive counted from 1 and leave counted from 0. With 80 columns, 1 gives 0 and
    // 80 gives 79; both 0 and 200 land on the last column, 79.
    auto clampc = [](int v, unsigned max) { v -= 1; return v < 0 || (unsigned)v > max ? (int)max : v; };
    int xs = clampc(req[0], vc->cols - 1), ys = clampc(req[1], vc->rows - 1);
    int xe = clampc(req[2], vc->cols - 1), ye = clampc(req[3], vc->rows - 1);
    // While the console has mouse reporting on, a mode with bit 0x10 becomes a report whose button
    // is the low four bits. With reporting off, it falls through to the switch and is refused
    // there.
    if ((mode & 0x10) && ((vc->flags >> VC_MOUSE_SHIFT) & 3)) {
        vt_mouse_report(t, (int)(mode & 0xf), xs, ys);
        return 0;
    }
    int row = (int)vc->row_size;
    int ps = ys * row + xs * 2, pe = ye * row + xe * 2;
    if (ps > pe) {
        int x = ps;
        ps = pe;
        pe = x;
    }
    // The old highlight must go before vc changes, because highlight() inverts cells on whatever
    // console vc names.
    if (vt_selection.vc != vc) {
        vt_selection_clear();
        vt_selection.vc = vc;
    }
    bool unicode = vt_kbd_get_mode(vc->num) == 3;
    int new_start, new_end;
    switch (mode) {
    case 0:
        new_start = ps;
        new_end = pe;
        break;
    // Grows both ends over cells of the same kind as the one under them, blanks or word
    // characters, without leaving the row. In "ls foo" a click on column 4 walks back to column 3
    // and forward to column 5. A cell that is neither blank nor a word character is still selected
    // by itself.
    case 1: {
        bool sp = is_space(vc, ps);
        for (new_start = ps;; ps -= 2) {
            bool here = is_space(vc, ps);
            if ((sp && !here) || (!sp && (here || !inword(cell_char(vc, ps, false))))) break;
            new_start = ps;
            if (!(ps % row)) break;
        }
        sp = is_space(vc, pe);
        for (new_end = pe;; pe += 2) {
            bool here = is_space(vc, pe);
            if ((sp && !here) || (!sp && (here || !inword(cell_char(vc, pe, false))))) break;
            new_end = pe;
            if (!((pe + 2) % row)) break;
        }
        break;
    }
    case 2:
        // Widens to whole rows: with a 160-byte row, offset 330 as both ends gives 320 to 478, the
        // first and last cells of row 2.
        new_start = ps - ps % row;
        new_end = pe + row - pe % row - 2;
        break;
    case 3:
        vt_pointer_mark(vc, pe);
        return 0;
    default: return -EINVAL;
    }
    vt_pointer_mark_clear();
    // If a selection of several cells ends on a blank and only blanks follow in that row, it is
    // stretched to the row's last cell. The copy below then sees a row end and turns those blanks
    // into a line break.
    if (new_end > new_start && (new_end + 2) % row && new_end % row && is_space(vc, new_end)) {
        int pe2 = new_end;
        while (is_space(vc, pe2) && (pe2 + 2) % row) pe2 += 2;
        if (is_space(vc, pe2)) new_end = pe2;
    }
    vt_selection_state& sel = vt_selection;
    // When one end stays put, only the cells that differ are inverted, so a drag does not redraw
    // the whole range. Growing 10..20 to 10..26 inverts 22..26.
    if (sel.start == -1) {
        highlight(new_start, new_end);
    } else if (new_start == sel.start) {
        // An unchanged range keeps the text copied earlier; the screen is not read again.
        if (new_end == sel.end) return 0;
        if (new_end > sel.end) highlight(sel.end + 2, new_end);
        else highlight(new_end + 2, sel.end);
    } else if (new_end == sel.end) {
        if (new_start < sel.start) highlight(new_start, sel.start - 2);
        else highlight(sel.start, new_start - 2);
    } else {
        // With both ends moved, the old range is unmarked in full before the new one is marked.
        vt_selection_clear();
        highlight(new_start, new_end);
    }
    sel.start = new_start;
    sel.end = new_end;
    unsigned cells = (unsigned)(new_end - new_start) / 2 + 1;
    // The new buffer is obtained before the old one is freed, so a failure removes the highlight
    // but leaves the earlier text available for pasting.
    u8* buf = (u8*)kmalloc(unicode ? cells * 4 + 1 : cells + 1, GFP_KERNEL | __GFP_NOWARN);
    if (!buf) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        vt_selection_clear();
        return -ENOMEM;
    }
    kfree(sel.buf);
    sel.buf = buf;
    u8* bp = buf;
    // obp stays just past the last non-blank character of the row, so trailing blanks can be cut
    // at the row's end.
    u8* obp = buf;
    for (int i = new_start; i <= new_end; i += 2) {
        u32 c = cell_char(vc, i, unicode);
        if (unicode) bp += put_utf8(bp, c);
        else *bp++ = (u8)c;
        if (c != ' ') obp = bp;
        if (!((i + 2) % row)) {
            // Only a row that ended in blanks gets a '\r': "ab" in a wide row yields "ab\r", while
            // a row filled to its last column joins the next one. The '\r' replaces at least one
            // blank, so the text cannot outgrow the buffer.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    sel.len = (unsigned)(bp - buf);
    return 0;
}

}  // namespace

extern "C" {

// Removes the marks only. The copied text stays, so it can be pasted after its highlight has gone.
void vt_selection_clear() {
    vt_pointer_mark_clear();
    if (vt_selection.start != -1 && vt_selection.vc) {
        highlight(vt_selection.start, vt_selection.end);
        vt_selection.start = -1;
    }
}

// The start test is needed because vc keeps its value after a clear.
bool vt_selection_is_on(const vc_record* vc) { return vt_selection.vc == vc && vt_selection.start != -1; }

// x and y count from 0. The xterm-style report sends them counted from 1 with 32 added, so column
// 0 goes out as 33.
void vt_mouse_report(tty* t, int button, int x, int y) {
    vc_record* vc = t ? (vc_record*)t->drv_private : nullptr;
    if (!vc) return;
    u8 rep[6] = {033, '[', 'M', (u8)(button + 32), (u8)(x + 33), (u8)(y + 33)};
    vt_kbd_put_bytes(vc, rep, sizeof rep);
}

int vt_mouse_reporting() {
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    return fg ? (int)((fg->flags >> VC_MOUSE_SHIFT) & 3) : 0;
}

int vt_selection_set(const u16 req[5], tty* t) {
    // The selection mutex comes first, then the console lock; any other path that needs both must
    // keep this order.
    mutex_lock(&vt_selection.lock);
    console_take_lock();
    int err = selection_set_locked(req, t);
    console_release_lock();
    mutex_unlock(&vt_selection.lock);
    return err;
}

int vt_selection_set_user(user_ptr<void> user, tty* t) {
    u16 req[5];
    if (copy_from_user(req, user, sizeof req)) return -EFAULT;
    // Modes 3 and 4, which only place the pointer mark or clear the selection, are open to every
    // caller; the others need CAP_SYS_ADMIN. The test uses the kernel's copy of the request, which
    // is also the one acted on.
    if (req[4] != 3 && req[4] != 4 && !capable(CAP_SYS_ADMIN)) return -EPERM;
    return vt_selection_set(req, t);
}

// Hands the brackets and the text to the line discipline as typed input,
// waiting while the line is throttled (unthrottling wakes paste_wait).
int vt_selection_paste(tty* t) {
    vc_record* vc = (vc_record*)t->drv_private;
    if (!vc) return -EIO;
    console_take_lock();
    vt_poke_blanked();
    console_release_lock();
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    if (!ld) return -EIO;
    flip_lock_exclusive(t->port);
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&vc->paste_wait, &wait);
    mutex_lock(&vt_selection.lock);
    static const u8 open_bracket[] = "\033[200~", close_bracket[] = "\033[201~";
    bool bracketed = vc_flag(vc, VC_PASTE_BRACKETING);
    // Each counter is the number of bytes already accepted, so a partial delivery resumes where it
    // stopped. Without bracketing both bracket counters start at 6, the full length, and are
    // skipped.
    unsigned opened = bracketed ? 0 : 6, offset = 0, closed = bracketed ? 0 : 6;
    int ret = 0;
    // With no text ever copied, buf is null and nothing is sent, not even the brackets.
    while (vt_selection.buf && (opened < 6 || offset < vt_selection.len || closed < 6)) {
        // The state is set before the throttle flag is tested, so a wake-up arriving between the
        // test and schedule() is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            ret = -EINTR;
            break;
        }
        if (tty_flag(t, TTY_THROTTLED)) {
            // Sleeping without the mutex lets a new selection be made meanwhile. The loop reads
            // buf and len afresh after retaking it, since the old buffer may have been freed.
            mutex_unlock(&vt_selection.lock);
            schedule();
            mutex_lock(&vt_selection.lock);
            continue;
        }
        __set_current_state(TASK_RUNNING);
        size_t taken;
        if (opened < 6) opened += (unsigned)(taken = ldisc_deliver(ld, open_bracket + opened, nullptr, 6 - opened));
        else if (offset < vt_selection.len)
            offset += (unsigned)(taken = ldisc_deliver(ld, vt_selection.buf + offset, nullptr, vt_selection.len - offset));
        else closed += (unsigned)(taken = ldisc_deliver(ld, close_bracket + closed, nullptr, 6 - closed));
        // When nothing was accepted, a one-tick sleep keeps the loop from spinning.
        if (!taken) schedule_timeout_interruptible(1);  // full but not yet throttled
    }
    mutex_unlock(&vt_selection.lock);
    remove_wait_queue(&vc->paste_wait, &wait);
    __set_current_state(TASK_RUNNING);
    flip_unlock_exclusive(t->port);
    tty_ldisc_deref(ld);
    return ret;
}

int vt_selection_load_lut(user_ptr<void> user) {
    u32 lut[4];
    // Copying to a local array first means a bad pointer leaves the table untouched. The console
    // lock then keeps a word selection from seeing it half replaced.
    if (copy_from_user(lut, user, sizeof lut)) return -EFAULT;
    console_take_lock();
    memcpy(vt_inword_lut, lut, sizeof lut);
    console_release_lock();
    return 0;
}

}
