// The ioctls of the virtual consoles: display and keyboard modes, LEDs,
// fonts, screen maps, the palette, console allocation and switching with
// its events, sizes, and the multiplexed console requests.
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>
#include <orvex/wait.h>

#include "vt_internal.h"

namespace {

// Answers the ioctls made on a console's tty, mostly by checking permission, copying the arguments
// in and passing the work to the console, keyboard or map code. Console state is changed under the
// console lock, while copies to and from the user are mostly kept outside it. Processes that wait
// for switches or other events queue a record on a shared list; vt_event_signal fills in the
// matching records and wakes the sleepers. User-visible console numbers start at 1, and the table
// behind them at 0.
DECLARE_WAIT_QUEUE_HEAD(vt_event_wq);
// Guards the waiter list and the results written into its entries.
DEFINE_SPINLOCK(vt_event_lock);

// A process waiting for VT events: the mask, then the event delivered.
struct vt_event_waiter {
    // Lives on the sleeper's stack, so it must be off the list before the sleeping function
    // returns. `event` is the wanted mask going in and the event that came coming out.
    list_head link;
    u32 event, oldev, newev;
    bool done;
};
LIST_HEAD(vt_event_list);

void vt_event_queue(vt_event_waiter* w) {
    // Cleared before the record is linked, since a signaller may complete it as soon as it is on
    // the list.
    w->done = false;
    spinlock_irqsave_guard g(&vt_event_lock);
    list_add(&w->link, &vt_event_list);
}

void vt_event_dequeue(vt_event_waiter* w) {
    // Results are filled in under this same lock, so once it is released no signaller can still
    // write to the record.
    spinlock_irqsave_guard g(&vt_event_lock);
    list_del(&w->link);
}

// 0 once an event came, -EINTR when a signal came first.
int vt_event_wait(vt_event_waiter* w) {
    // The acquire load pairs with the release store in vt_event_signal: seeing `done` means the
    // event and console numbers are visible too.
    return wait_event_interruptible(vt_event_wq, __atomic_load_n(&w->done, __ATOMIC_ACQUIRE)) ? -EINTR : 0;
}

int vt_event_sleep(vt_event_waiter* w) {
    vt_event_queue(w);
    int err = vt_event_wait(w);
    vt_event_dequeue(w);
    // `done` is looked at again after the dequeue, so an event that arrives together with a signal
    // counts as delivered.
    return w->done ? 0 : err;
}

struct font_op {
    u32 op, flags, width, height, charcount;
    u32 data;  // user pointer
};
// The record is copied to and from user space as it stands, so its size is part of the interface.
static_assert(sizeof(font_op) == 24, "font operation record");

struct vt_mode_rec {
    s8 mode, waitv;
    s16 relsig, acqsig, frsig;
};
static_assert(sizeof(vt_mode_rec) == 8, "vt mode record");

// These helpers return true on success, the reverse of copy_to_user, which returns the bytes left
// over.
bool put_u32(user_ptr<void> arg, u32 v) { return !copy_to_user(arg, &v, 4); }
bool put_u16(user_ptr<void> arg, u16 v) { return !copy_to_user(arg, &v, 2); }
bool put_u8(user_ptr<void> arg, u8 v) { return !copy_to_user(arg, &v, 1); }

bool vt_console_in_use(unsigned n) {
    vc_record* vc = vt_console_get(n);
    // One reference belongs to the console table; more than one means that somebody else holds the
    // port, such as an open tty.
    return vc && atomic_read(&vc->port.kref) > 1;
}

bool vt_console_busy(unsigned n) { return vt_console_in_use(n) || (int)n == vt_foreground; }

// Frees every console 1-62 that is not busy (console lock held).
void vt_free_all() {
    // Starts at 1, so console 0 is never freed here. The put drops the table's reference, which
    // vt_console_free leaves to its caller.
    for (unsigned i = 1; i < VT_CONSOLES; i++)
        if (!vt_console_busy(i))
            if (vc_record* f = vt_console_free(i)) tty_port_put(&f->port);
}

int vt_font_op(vc_record* vc, font_op* op) {
    switch (op->op) {
    case 0:
    case 4: {
        // Operation 0 has a fixed 32 bytes per glyph column, operation 4 packs glyphs to their
        // height. 256 glyphs of 8 by 16 take 8192 bytes in the first form and 4096 in the second.
        unsigned pitch = op->op == 0 ? 32 : op->height;
        if (!op->data) return -EINVAL;
        if (op->charcount > 512 || op->width < 1 || op->width > 64 || op->height < 1 || op->height > 128 ||
            op->height > pitch)
            return -EINVAL;
        u32 size = op->charcount * ((op->width + 7) / 8) * pitch;
        if (size > 0x400000) return -ENOSPC;
        u8* buf = (u8*)kmalloc(size ? size : 1, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        // Copied before the console lock is taken, so a slow or failing user page does not hold up
        // the consoles.
        if (copy_from_user(buf, user_ptr_from_addr<void>(op->data), size)) {
            kfree(buf);
            return -EFAULT;
        }
        vc_font f = {op->width, op->height, op->charcount, buf};
        console_take_lock();
        int err;
        // Fonts can only be changed in text mode. The mode is tested under the lock, as another
        // process may change it.
        if (vc->mode != 0) err = -EINVAL;
        else if (!vc->sw || !vc->sw->font_load) err = -ENOSYS;
        else {
            // A selection refers to what is on the screen, so it is dropped before the font
            // changes.
            if (vt_selection_is_on(vc)) vt_selection_clear();
            err = vc->sw->font_load(vc, &f, pitch, op->flags);
        }
        console_release_lock();
        kfree(buf);
        return err;
    }
    case 1:
    case 5: {
        unsigned pitch = op->op == 1 ? 32 : op->height;
        if (pitch > 128) return -EINVAL;
        u8* buf = nullptr;
        if (op->data) {
            buf = (u8*)kmalloc(0x400000, GFP_KERNEL);
            if (!buf) return -ENOMEM;
        }
        vc_font f = {0, 0, 0, buf};
        console_take_lock();
        int err;
        if (vc->mode != 0) err = -EINVAL;
        else if (!vc->sw || !vc->sw->font_read) err = -ENOSYS;
        else err = vc->sw->font_read(vc, &f, pitch);
        console_release_lock();
        // On input the caller's fields are the limits of what it can take; a larger font is
        // refused with -ENOSPC. The glyph count matters only if data was requested.
        if (!err && ((op->data && f.glyph_count > op->charcount) || f.width > op->width || f.height > op->height))
            err = -ENOSPC;
        if (!err) {
            // Without a data pointer the caller still learns the font's dimensions.
            op->width = f.width;
            op->height = f.height;
            op->charcount = f.glyph_count;
            if (op->data && copy_to_user(user_ptr_from_addr<void>(op->data), buf, f.glyph_count * ((f.width + 7) / 8) * pitch))
                err = -EFAULT;
        }
        kfree(buf);
        return err;
    }
    case 2: {
        char name[32];
        const char* np = nullptr;
        if (op->data) {
            // One byte is held back, so there is room for the terminator even when the name is cut
            // at 31 characters. A null pointer passes no name at all.
            long n = strncpy_from_user(name, user_ptr_from_addr<const char>(op->data), sizeof name - 1);
            if (n < 0) return -EFAULT;
            name[n] = 0;
            np = name;
        }
        vc_font f = {};
        console_take_lock();
        int err;
        if (vc->mode != 0) err = -EINVAL;
        else if (!vc->sw || !vc->sw->font_set_default) err = -ENOSYS;
        else err = vc->sw->font_set_default(vc, &f, np);
        console_release_lock();
        if (!err) {
            op->width = f.width;
            op->height = f.height;
        }
        return err;
    }
    case 3: return -EINVAL;
    default: return -ENOSYS;
    }
}

// Sleeps until console n, counted from 1, is in the foreground. A switch to some other console
// starts another round; a signal ends the wait with -EINTR.
int vt_wait_active(unsigned n) {
    vt_event_waiter w;
    do {
        w.event = 1;
        // Queued before the foreground is tested: a switch that happens between the test and the
        // sleep then still completes the record and is not missed.
        vt_event_queue(&w);
        if (vt_foreground == (int)n - 1) {
            vt_event_dequeue(&w);
            return 0;
        }
        vt_event_wait(&w);
        vt_event_dequeue(&w);
        if (!w.done) return -EINTR;
    } while (w.newev != n);
    return 0;
}

// The first byte of the argument selects the request, and the rest of the layout depends on it.
// Some answers overwrite that byte, others come back as the return value.
int vt_console_request(tty* t, user_ptr<void> arg) {
    u8 sub;
    if (copy_from_user(&sub, arg, 1)) return -EFAULT;
    tty* cur = tty_get_current();
    bool own = cur == t;
    if (cur) tty_kref_put(cur);
    // Using another terminal than one's own needs CAP_SYS_ADMIN. Several requests below ask for it
    // even on the caller's own terminal.
    if (!own && !capable(CAP_SYS_ADMIN)) return -EPERM;
    vc_record* vc = (vc_record*)t->drv_private;
    switch (sub) {
    case 2: return vt_selection_set_user(arg + 1, t);
    case 3:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        return vt_selection_paste(t);
    case 5:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // The table starts four bytes in, leaving the selector in an aligned word of its own.
        return vt_selection_load_lut(arg + 4);
    case 4:
        console_take_lock();
        vt_unblank(false);
        console_release_lock();
        return 0;
    case 6: return put_u8(arg, (u8)vt_kbd_shift_state()) ? 0 : -EFAULT;
    case 7: return put_u8(arg, (u8)vt_mouse_reporting()) ? 0 : -EFAULT;
    case 11: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        u8 b[2];
        if (copy_from_user(b, arg, 2)) return -EFAULT;
        vt_kmsg_target(b[1]);
        return 0;
    }
    case 10: {
        u8 b[2];
        if (copy_from_user(b, arg, 2)) return -EFAULT;
        console_take_lock();
        vt_set_powerdown_mode(b[1]);
        console_release_lock();
        return 0;
    }
    case 12: return vt_foreground;
    case 14:
        console_take_lock();
        vt_blank_ignoring_pokes();
        console_release_lock();
        return 0;
    case 13: {
        s32 lines;
        if (copy_from_user(&lines, arg + 4, 4)) return -EFAULT;
        console_take_lock();
        // Scrolls whatever console is in the foreground, which need not be the one the request was
        // made on.
        vt_scroll_front(vt_console_get((unsigned)vt_foreground), lines);
        console_release_lock();
        return 0;
    }
    case 15: return vt_console_blanked;
    case 17: {
        return put_u8(arg, (u8)vt_kmsg_target(-1)) ? 0 : -EFAULT;
    }
    case 18: return vc && vc_flag(vc, VC_PASTE_BRACKETING) ? 1 : 0;
    default: return -EINVAL;
    }
}

}  // namespace

extern "C" {

void vt_event_signal(u32 event, int old, int nw) {
    {
        spinlock_irqsave_guard g(&vt_event_lock);
        vt_event_waiter* w;
        list_for_each_entry(w, &vt_event_list, link) {
            // A record already completed keeps its first event until its owner wakes up, and is
            // not overwritten by later ones.
            if (w->done || !(w->event & event)) continue;
            w->event = event;
            // Table indexes become the user's numbers: a switch from 0 to 2 is reported as 1 and
            // 3.
            w->oldev = (u32)old + 1;
            w->newev = (u32)nw + 1;
            __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
        }
    }
    // Everyone is woken, and each sleeper checks its own `done` flag; those without an event go
    // back to sleep.
    wake_up_all(&vt_event_wq);
}

// `perm` is the ordinary right to change things: the tty is the caller's controlling terminal, or
// the caller has CAP_SYS_TTY_CONFIG. Requests that only read mostly skip it. Unknown commands
// return -ENOIOCTLCMD.
int vt_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) {
    vc_record* vc = (vc_record*)t->drv_private;
    if (!vc) return -ENOIOCTLCMD;
    tty* cur = tty_get_current();
    bool perm = cur == t || capable(CAP_SYS_TTY_CONFIG);
    if (cur) tty_kref_put(cur);
    unsigned num = vc->num;
    switch (cmd) {
    case 0x4B2F:
        if (!perm) return -EPERM;
        // The argument is a clock divisor, not a frequency: 1193 gives 1000 Hz. Zero is tested
        // first, which both avoids the division and turns the sound off.
        kbd_mksound(user_ptr_addr(arg) ? 1193182 / (unsigned)user_ptr_addr(arg) : 0, 0);
        return 0;
    case 0x4B30: {
        if (!perm) return -EPERM;
        // The high half is the length in milliseconds and the low half the divisor: 0x00fa04a9
        // asks for 1000 Hz during 250 ms.
        unsigned ticks = (unsigned)msecs_to_jiffies((unsigned)(user_ptr_addr(arg) >> 16) & 0xffff);
        unsigned hz = (user_ptr_addr(arg) & 0xffff) ? 1193182 / (unsigned)(user_ptr_addr(arg) & 0xffff) : 0;
        // A zero length must not start a tone, as the request above passes zero ticks for a sound
        // with no set end.
        if (!ticks) hz = 0;
        kbd_mksound(hz, ticks);
        return 0;
    }
    case 0x4B46:
    case 0x4B47:
        // Owning the terminal is not enough to change the key map here; the capability is needed
        // as well.
        return vt_kbd_entry_ioctl(cmd, arg, perm && capable(CAP_SYS_TTY_CONFIG), num);
    case 0x4B48:
    case 0x4B49:
        return vt_kbd_string_ioctl(cmd, arg, perm);
    case 0x4B4A:
    case 0x4B4B:
    case 0x4BFA:
    case 0x4BFB:
        return vt_kbd_diacrit_ioctl(cmd, arg, perm);
    case 0x4B4C:
    case 0x4B4D:
        // The first of the two commands is content with the ordinary permission, the second also
        // needs the capability.
        return vt_kbd_keycode_ioctl(cmd, arg, perm && (cmd == 0x4B4C || capable(CAP_SYS_TTY_CONFIG)));
    case 0x4B4E:
        if (!perm || !capable(CAP_KILL)) return -EPERM;
        return vt_kbd_spawn((int)user_ptr_addr(arg));
    case 0x4B52: {
        if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        int rate[2];
        if (copy_from_user(rate, arg, sizeof rate)) return -EFAULT;
        // The array goes both ways: the values in it after the call are copied back to the caller.
        kbd_repeat_rate(&rate[0], &rate[1]);
        return copy_to_user(arg, rate, sizeof rate) ? -EFAULT : 0;
    }
    case 0x4B40: return vt_trans_get_8bit(arg);
    case 0x4B41:
        if (!perm) return -EPERM;
        return vt_trans_set_8bit(arg);
    case 0x4B69: return vt_trans_get_uni(arg);
    case 0x4B6A:
        if (!perm) return -EPERM;
        return vt_trans_set_uni(arg);
    case 0x4B66:
    case 0x4B67: {
        struct {
            u16 count, pad;
            u32 entries;
        } desc;
        if (copy_from_user(&desc, arg, sizeof desc)) return -EFAULT;
        if (cmd == 0x4B66) {
            // Without permission the map can still be read while this console is in the
            // foreground.
            if (!perm && (int)num != vt_foreground) return -EPERM;
            return vt_unimap_get(vc, desc.count, arg, user_ptr_from_addr<void>((unsigned long)desc.entries));
        }
        if (!perm) return -EPERM;
        return vt_unimap_set(vc, desc.count, user_ptr_from_addr<void>((unsigned long)desc.entries));
    }
    case 0x4B68: {
        if (!perm) return -EPERM;
        console_take_lock();
        int err = vt_unimap_clear(vc);
        console_release_lock();
        return err;
    }
    case 0x4B31:
    case 0x4B32:
    case 0x4B64:
    case 0x4B65:
        return vt_kbd_led_ioctl(cmd, arg, perm, num);
    case 0x4B33: return put_u8(arg, 2) ? 0 : -EFAULT;
    case 0x4B3A: {
        if (!perm) return -EPERM;
        unsigned m = (unsigned)user_ptr_addr(arg);
        // Modes 2 and 3 are accepted as other names for mode 0, so only 0 and 1 are ever stored.
        if (m == 2 || m == 3) m = 0;
        if (m > 1) return -EINVAL;
        console_take_lock();
        if (vc->mode != m) {
            vc->mode = (u8)m;
            // A background console just records its mode; the screen is touched when the console
            // is in the foreground.
            if ((int)num == vt_foreground) {
                if (m == 0) {
                    // Unblanking comes first, because drawing is skipped while the screen counts
                    // as blanked.
                    vt_unblank(true);
                    vt_screen_redraw(vc, false);
                } else {
                    // The cursor is removed while the screen is still in use, so its altered cell
                    // is put back before the display is given up.
                    vt_cursor_hide(vc);
                    if (vc->sw && vc->sw->blank) vc->sw->blank(vc, 1, true);
                    vt_console_blanked = vt_foreground + 1;
                }
            }
        }
        console_release_lock();
        return 0;
    }
    case 0x4B3B: return put_u32(arg, vc->mode) ? 0 : -EFAULT;
    case 0x4B3C:
    case 0x4B3D: return -EINVAL;
    case 0x4B44: return put_u32(arg, (u32)vt_kbd_get_mode(num)) ? 0 : -EFAULT;
    case 0x4B45:
        if (!perm) return -EPERM;
        return vt_kbd_set_mode(num, (unsigned)user_ptr_addr(arg));
    case 0x4B62: return put_u32(arg, vt_kbd_get_meta(num)) ? 0 : -EFAULT;
    case 0x4B63:
        if (!perm) return -EPERM;
        return vt_kbd_set_meta(num, (unsigned)user_ptr_addr(arg));
    case 0x4B72: {
        font_op op;
        if (copy_from_user(&op, arg, sizeof op)) return -EFAULT;
        // Operation 1 is the only font request open to callers without permission.
        if (!perm && op.op != 1) return -EPERM;
        int err = vt_font_op(vc, &op);
        // The record is written back only after success, so a failed request leaves the caller's
        // copy as it was.
        if (!err && copy_to_user(arg, &op, sizeof op)) err = -EFAULT;
        return err;
    }
    case 0x4B70: return vt_palette_get(arg);
    case 0x4B71:
        if (!perm) return -EPERM;
        return vt_palette_set(arg);
    case 0x541C: return vt_console_request(t, arg);
    case 0x5600: {
        console_take_lock();
        // Reports the first console nobody holds open, whether or not it is allocated, or -1 when
        // all are taken.
        int first = -1;
        for (unsigned i = 0; i < VT_CONSOLES; i++)
            if (!vt_console_in_use(i)) {
                first = (int)i + 1;
                break;
            }
        console_release_lock();
        return put_u32(arg, (u32)first) ? 0 : -EFAULT;
    }
    case 0x5601: {
        vt_mode_rec m = {vc->switch_mode.mode, vc->switch_mode.waitv, vc->switch_mode.relsig, vc->switch_mode.acqsig,
                         vc->switch_mode.frsig};
        return copy_to_user(arg, &m, sizeof m) ? -EFAULT : 0;
    }
    case 0x5602:
    case 0x560F: {
        if (!perm) return -EPERM;
        vt_mode_rec m;
        // Both commands set the switching mode; the second names another console and afterwards
        // switches to it.
        unsigned target = num;
        if (cmd == 0x560F) {
            u32 rec[3];
            if (copy_from_user(rec, arg, 12)) return -EFAULT;
            if (rec[0] < 1 || rec[0] > 63) return -ENXIO;
            target = rec[0] - 1;
            // The console number takes the first word and the mode record the following eight
            // bytes.
            memcpy(&m, &rec[1], 8);
        } else if (copy_from_user(&m, arg, sizeof m)) {
            return -EFAULT;
        }
        // The cast makes negative modes large, so one comparison rejects everything except 0 and
        // 1.
        if ((u8)m.mode > 1) return -EINVAL;
        console_take_lock();
        // The target may not exist yet. On failure `tv` can be null, so it is used only when there
        // was no error.
        int err = vt_console_alloc(target);
        vc_record* tv = vt_console_get(target);
        if (!err) {
            tv->switch_mode = {m.mode, m.waitv, m.relsig, m.acqsig, 0};
            // The reference to the former controlling process is dropped before the caller takes
            // its place; the final one goes in vt_port_destruct.
            if (tv->vt_pid) put_pid(tv->vt_pid);
            tv->vt_pid = get_task_pid(current, PIDTYPE_PID);
            // A switch still waiting for the former process's answer is forgotten.
            tv->vt_newvt = -1;
        }
        console_release_lock();
        if (!err && cmd == 0x560F) err = vt_set_console((int)target);
        return err;
    }
    case 0x5603: {
        // {active, signal, state}: the signal word stays as the caller left it.
        u16 state = 1;
        for (unsigned i = 0; i < 15; i++)
            if (vt_console_allocated(i)) state |= (u16)(1u << (i + 1));
        return put_u16(arg, (u16)(vt_foreground + 1)) && put_u16(arg + 4, state) ? 0 : -EFAULT;
    }
    case 0x5605: {
        if (!perm) return -EPERM;
        console_take_lock();
        int err = 0;
        // An answer makes sense only in mode 1. With no switch pending, only argument 2 is
        // accepted, and it changes nothing.
        if (vc->switch_mode.mode != 1) err = -EINVAL;
        else if (vc->vt_newvt < 0) err = user_ptr_addr(arg) == 2 ? 0 : -EINVAL;
        else {
            int target = vc->vt_newvt;
            // Cleared before the switch goes on, so the same request cannot be answered twice. An
            // argument of 0 stops here and refuses the switch.
            vc->vt_newvt = -1;
            if (user_ptr_addr(arg)) {
                // The target may have been freed while the process was making up its mind, so it
                // is allocated again if needed.
                err = vt_console_alloc((unsigned)target);
                if (!err) vt_switch_complete(vt_console_get((unsigned)target));
            }
        }
        console_release_lock();
        return err;
    }
    case 0x5606: {
        if (!perm) return -EPERM;
        if (user_ptr_addr(arg) < 1 || user_ptr_addr(arg) > 63) return -ENXIO;
        console_take_lock();
        int err = vt_console_alloc((unsigned)user_ptr_addr(arg) - 1);
        console_release_lock();
        if (!err) err = vt_set_console((int)user_ptr_addr(arg) - 1);
        return err;
    }
    case 0x5607:
        if (!perm) return -EPERM;
        if (user_ptr_addr(arg) < 1 || user_ptr_addr(arg) > 63) return -ENXIO;
        return vt_wait_active((unsigned)user_ptr_addr(arg));
    case 0x5608: {
        // Zero means every idle console. Console 1 is accepted, but when idle it is left allocated
        // and the call still succeeds.
        if (user_ptr_addr(arg) > 63) return -ENXIO;
        console_take_lock();
        int err = 0;
        if (user_ptr_addr(arg) == 0) {
            vt_free_all();
        } else if (vt_console_busy((unsigned)user_ptr_addr(arg) - 1)) {
            err = -EBUSY;
        } else if (user_ptr_addr(arg) > 1) {
            if (vc_record* f = vt_console_free((unsigned)user_ptr_addr(arg) - 1)) tty_port_put(&f->port);
        }
        console_release_lock();
        return err;
    }
    case 0x5609: {
        if (!perm) return -EPERM;
        u16 sz[3];
        if (copy_from_user(sz, arg, sizeof sz)) return -EFAULT;
        console_take_lock();
        int err = 0;
        // The user gives rows first and columns second, the resize takes them the other way round.
        // The first failure ends the loop, and consoles already resized keep their new size.
        for (unsigned i = 0; i < VT_CONSOLES && !err; i++)
            if (vc_record* c = vt_console_get(i)) err = vt_console_resize_plain(c, sz[1], sz[0], true);
        console_release_lock();
        return err;
    }
    case 0x560A: {
        if (!perm) return -EPERM;
        u16 cs[6];  // rows, cols, vlin, clin, vcol, ccol
        if (copy_from_user(cs, arg, sizeof cs)) return -EFAULT;
        unsigned rows = cs[0], cols = cs[1], vlin = cs[2] ? cs[2] : vc->scanlines, clin = cs[3];
        if (clin) {
            // Rows can be given directly or follow from the scan lines: 400 lines with 16-line
            // characters give 25. If both are given they have to agree.
            unsigned r = vlin / clin;
            if (rows != r) {
                if (rows) return -EINVAL;
                rows = r;
            }
        }
        // The same for columns: a width of 640 with 8-pixel characters gives 80. A zero in either
        // field skips the check.
        if (cs[4] && cs[5]) {
            unsigned c = (unsigned)cs[4] / cs[5];
            if (cols != c) {
                if (cols) return -EINVAL;
                cols = c;
            }
        }
        if (clin > 32) return -EINVAL;
        for (unsigned i = 0; i < VT_CONSOLES; i++) {
            // Taken anew for each console, so others can use the consoles between two resizes.
            console_take_lock();
            vc_record* c = vt_console_get(i);
            int err = 0;
            if (c) {
                // Kept for the failure case, because the resize reads the new scan lines while it
                // runs. Only the failing console is put back; earlier ones stay resized.
                u32 scan = c->scanlines, height = c->glyph_height_px;
                if (vlin) c->scanlines = vlin;
                if (clin) c->glyph_height_px = clin;
                err = vt_console_resize_plain(c, cols, rows, true);
                if (err) {
                    c->scanlines = scan;
                    c->glyph_height_px = height;
                }
            }
            console_release_lock();
            if (err) return err;
        }
        return 0;
    }
    case 0x560B:
    case 0x560C:
        if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
        vt_switch_lock(cmd == 0x560B);
        return 0;
    case 0x560D: return put_u16(arg, vc->font_512_mask) ? 0 : -EFAULT;
    case 0x560E: {
        u32 ev[7];
        if (copy_from_user(ev, arg, sizeof ev)) return -EFAULT;
        // Only the low four event bits exist for callers, so anything beyond them is refused.
        if (ev[0] > 15) return -EINVAL;
        vt_event_waiter w;
        w.event = ev[0];
        if (vt_event_sleep(&w)) return -EINTR;
        ev[0] = w.event;
        ev[1] = w.oldev;
        ev[2] = w.newev;
        return copy_to_user(arg, ev, sizeof ev) ? -EFAULT : 0;
    }
    case 0x40085610: {
        console_take_lock();
        // Size and cursor are read under one hold of the lock, so they belong together. The cursor
        // is counted from 0, row before column.
        u16 r[4] = {(u16)vc->rows, (u16)vc->cols, (u16)vc->state.y, (u16)vc->state.x};
        console_release_lock();
        return copy_to_user(arg, r, sizeof r) ? -EFAULT : 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

}
