// Selection and paste: text marked on the foreground console by
// characters, words or lines is shown inverted and kept for pasting into
// any console's input; the pointer mark and mouse reports go the same way.
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {

struct selection_state {
    vc_record* vc;
    int start = -1, end = 0;  // byte offsets of cells
    u8* buf;
    unsigned len;
};
selection_state sel;
DEFINE_MUTEX(sel_lock);
u32 vt_inword_lut[4] = {0x00000000, 0x03ffe000, 0x87fffffe, 0x07fffffe};

bool inword(u32 c) { return c >= 128 || ((vt_inword_lut[c >> 5] >> (c & 31)) & 1); }

u32 cell_char(vc_record* vc, int off, bool unicode) {
    u16 g = vt_screen_glyph(vc, (unsigned)off);
    if (unicode && vc->uni_rows) {
        unsigned cell = (unsigned)off / 2;
        return vc->uni_rows[cell / vc->cols][cell % vc->cols];
    }
    return vt_inverse_translate(vc, g, unicode);
}

void highlight(int from, int to) { vt_screen_invert(sel.vc, (unsigned)from, (unsigned)(to - from + 2), true); }

void clear_locked() {
    vt_pointer_mark_clear();
    if (sel.start != -1 && sel.vc) {
        highlight(sel.start, sel.end);
        sel.start = -1;
    }
}

bool is_space(vc_record* vc, int off) { return cell_char(vc, off, false) == ' '; }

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

int selection_set(const u16 req[5], tty* t) {
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    if (!vc) return -EINVAL;
    unsigned mode = req[4];
    if (mode == 4) {
        clear_locked();
        return 0;
    }
    auto clampc = [](int v, unsigned max) { v -= 1; return v < 0 || (unsigned)v > max ? (int)max : v; };
    int xs = clampc(req[0], vc->cols - 1), ys = clampc(req[1], vc->rows - 1);
    int xe = clampc(req[2], vc->cols - 1), ye = clampc(req[3], vc->rows - 1);
    if ((mode & 0x10) && ((vc->flags >> VC_MOUSE_SHIFT) & 3)) {
        u8 rep[6] = {033, '[', 'M', (u8)((mode & 0xf) + 32), (u8)(xs + 33), (u8)(ys + 33)};
        if (t) vt_kbd_put_bytes(vc, rep, 6);
        return 0;
    }
    int row = (int)vc->row_size;
    int ps = ys * row + xs * 2, pe = ye * row + xe * 2;
    if (ps > pe) {
        int x = ps;
        ps = pe;
        pe = x;
    }
    if (sel.vc != vc) {
        clear_locked();
        sel.vc = vc;
    }
    bool unicode = vt_kbd_get_mode(vc->num) == 3;
    int new_start, new_end;
    switch (mode) {
    case 0:
        new_start = ps;
        new_end = pe;
        break;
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
        new_start = ps - ps % row;
        new_end = pe + row - pe % row - 2;
        break;
    case 3:
        vt_pointer_mark(vc, pe);
        return 0;
    default: return -EINVAL;
    }
    vt_pointer_mark_clear();
    if (new_end > new_start && (new_end + 2) % row && new_end % row && is_space(vc, new_end)) {
        int pe2 = new_end;
        while (is_space(vc, pe2) && (pe2 + 2) % row) pe2 += 2;
        if (is_space(vc, pe2)) new_end = pe2;
    }
    if (sel.start == -1) {
        highlight(new_start, new_end);
    } else if (new_start == sel.start) {
        if (new_end == sel.end) return 0;
        if (new_end > sel.end) highlight(sel.end + 2, new_end);
        else highlight(new_end + 2, sel.end);
    } else if (new_end == sel.end) {
        if (new_start < sel.start) highlight(new_start, sel.start - 2);
        else highlight(sel.start, new_start - 2);
    } else {
        clear_locked();
        highlight(new_start, new_end);
    }
    sel.start = new_start;
    sel.end = new_end;
    unsigned cells = (unsigned)(new_end - new_start) / 2 + 1;
    u8* buf = (u8*)kmalloc(unicode ? cells * 4 + 1 : cells + 1, GFP_KERNEL);
    if (!buf) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        clear_locked();
        return -ENOMEM;
    }
    kfree(sel.buf);
    sel.buf = buf;
    u8* bp = buf;
    u8* obp = buf;
    for (int i = new_start; i <= new_end; i += 2) {
        u32 c = cell_char(vc, i, unicode);
        if (unicode) bp += put_utf8(bp, c);
        else *bp++ = (u8)c;
        if (c != ' ') obp = bp;
        if (!((i + 2) % row)) {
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

void vt_selection_clear_if(vc_record* vc) {
    if (sel.vc == vc && sel.start != -1) clear_locked();
}

int vt_selection_set_user(const void* user, tty* t) {
    u16 req[5];
    if (copy_from_user(req, user, sizeof req)) return -EFAULT;
    unsigned mode = req[4] & 0xf;
    if (!(req[4] & 0x10) && mode != 3 && mode != 4 && !capable(CAP_SYS_ADMIN)) return -EPERM;
    mutex_lock(&sel_lock);
    console_take_lock();
    int err = selection_set(req, t);
    console_release_lock();
    mutex_unlock(&sel_lock);
    return err;
}

int vt_selection_paste(tty* t) {
    vc_record* vc = (vc_record*)t->drv_private;
    if (!vc) return -EIO;
    mutex_lock(&sel_lock);
    if (vc_flag(vc, VC_PASTE_BRACKETING)) vt_kbd_put_bytes(vc, (const u8*)"\033[200~", 6);
    if (sel.buf && sel.len) vt_kbd_put_bytes(vc, sel.buf, sel.len);
    if (vc_flag(vc, VC_PASTE_BRACKETING)) vt_kbd_put_bytes(vc, (const u8*)"\033[201~", 6);
    mutex_unlock(&sel_lock);
    return 0;
}

int vt_selection_load_lut(const void* user) {
    u32 lut[4];
    if (copy_from_user(lut, user, sizeof lut)) return -EFAULT;
    console_take_lock();
    memcpy(vt_inword_lut, lut, sizeof lut);
    console_release_lock();
    return 0;
}

}
