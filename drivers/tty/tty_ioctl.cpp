// Termios changes, mode ioctls, throttling and the speed codes.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>

namespace {

// Changes a line's settings and flow state and answers the mode commands that reach
// n_tty_ioctl_helper. The termios, termio and sgttyb set commands overlay the user's record on a
// copy of the current settings and end in tty_change_termios, which applies the lock mask and
// tells the driver and then the discipline. termios_rwsem guards the settings, throttle_lock the
// checked throttling and flow.lock the stopped state. A speed exists both as a code in c_cflag and
// as a number, and the rate helpers convert between the two.
constexpr u32 baud_table[] = {0,      50,      75,      110,     134,     150,     200,     300,
                              600,    1200,    1800,    2400,    4800,    9600,    19200,   38400,
                              57600,  115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
// The position in baud_table is the speed code, so code 13 is 9600. A code at or past this count
// has no rate and reads as 0, unless it is BOTHER.
constexpr unsigned n_baud = sizeof(baud_table) / sizeof(baud_table[0]);

// Mode commands on the master side of a pseudo-terminal act on the slave, where the settings that
// matter are kept.
tty* mode_target(tty* t) {
    if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER && t->link) return t->link;
    return t;
}

int copy_out(user_ptr<void> arg, const void* src, unsigned long n) {
    return copy_to_user(arg, src, n) ? -EFAULT : 0;
}
int copy_in(void* dst, user_ptr<void> arg, unsigned long n) {
    return copy_from_user(dst, arg, n) ? -EFAULT : 0;
}

// The short settings record holds the low 16 bits of each mode word, the first ten control
// characters and no numeric speeds. User space sees this layout, hence the size check below.
struct termio_rec {
    u16 c_iflag, c_oflag, c_cflag, c_lflag;
    u8 c_line;
    u8 c_cc[10];
    u8 pad;
};
static_assert(sizeof(termio_rec) == 20, "termio record is 20 bytes");

// The old mode record: speeds, erase and kill with the mode flags.
struct sgttyb_rec {
    u8 ispeed, ospeed;
    u8 erase, kill;
    u16 flags;
};
static_assert(sizeof(sgttyb_rec) == 6, "sgttyb record is 6 bytes");

constexpr u16 sg_cbreak = 0x02, sg_echo = 0x08, sg_crmod = 0x10, sg_raw = 0x20;

// With ICANON off, ISIG decides between cbreak (0x02) and raw (0x20), so the two are not reported
// together. With ICANON on neither appears.
u16 sgttyb_flags(const ktermios& k) {
    u16 f = 0;
    if (!(k.c_lflag & ICANON)) f |= (k.c_lflag & ISIG) ? sg_cbreak : sg_raw;
    if (k.c_lflag & ECHO) f |= sg_echo;
    if ((k.c_oflag & OPOST) && (k.c_oflag & ONLCR)) f |= sg_crmod;
    return f;
}

// Input, output and local modes are rebuilt from nothing, so settings this record cannot express
// are lost; c_cflag is left alone. Raw comes after cbreak and wins: 0x22 ends with ISIG and ICANON
// both off and reads back as 0x20.
void sgttyb_apply_flags(ktermios* k, u16 f) {
    k->c_iflag = ICRNL | IXON;
    k->c_oflag = 0;
    k->c_lflag = ISIG | ICANON;
    if (f & sg_cbreak) {
        k->c_iflag = 0;
        k->c_lflag &= ~ICANON;
    }
    if (f & sg_echo) k->c_lflag |= ECHO | ECHOE | ECHOK | lflag_echo_ctl | lflag_echo_ke | IEXTEN;
    if (f & sg_crmod) k->c_oflag |= OPOST | ONLCR;
    if (f & sg_raw) {
        k->c_iflag = 0;
        k->c_lflag &= ~(ISIG | ICANON);
    }
    if (!(k->c_lflag & ICANON)) {
        // Outside canonical mode these two slots govern reads: one byte is enough to return, and
        // no timer runs.
        k->c_cc[VMIN] = 1;
        k->c_cc[VTIME] = 0;
    }
}

int sgttyb_get(tty* t, user_ptr<void> arg) {
    down_read(&t->termios_rwsem);
    const ktermios& k = t->termios;
    sgttyb_rec r = {(u8)k.c_ispeed, (u8)k.c_ospeed, k.c_cc[VERASE], k.c_cc[VKILL], sgttyb_flags(k)};
    up_read(&t->termios_rwsem);
    return copy_out(arg, &r, sizeof(r));
}

int sgttyb_set(tty* t, user_ptr<void> arg) {
    int bg = tty_bg_check(t);
    if (bg) return bg;
    sgttyb_rec r;
    if (copy_in(&r, arg, sizeof(r))) return -EFAULT;
    down_read(&t->termios_rwsem);
    ktermios k = t->termios;
    up_read(&t->termios_rwsem);
    sgttyb_apply_flags(&k, r.flags);
    k.c_cc[VERASE] = r.erase;
    k.c_cc[VKILL] = r.kill;
    // The speeds in the user's record are not used. The line keeps its rates and their codes are
    // worked out again.
    termios_encode_speeds(&k, k.c_ispeed, k.c_ospeed);
    return tty_change_termios(t, &k);
}

// The discipline keeps its own view of the modes and special characters:
// every change, made under the write lock, tells it.
void ldisc_termios_told(tty* t, const ktermios* old) {
    tty_ldisc_instance* ld = tty_ldisc_ref(t);
    // Having no discipline to tell is not an error; the change itself stands.
    if (!ld) return;
    if (ld->ops->termios_changed) ld->ops->termios_changed(t, old);
    tty_ldisc_deref(ld);
}

// The control characters each byte of a tchars or ltchars record stands
// for.  The delayed suspend has no character of its own: it reads as the
// suspend character and a set leaves it out.
constexpr u8 cc_none = 0xff;
constexpr u8 tchars_slots[6] = {VINTR, VQUIT, VSTART, VSTOP, VEOF, cc_eol2};
// cc_none must not appear in a table used for reading, because cc_record_get takes the entries as
// indexes without a test. Slot 1 repeats VSUSP for that reason.
constexpr u8 ltchars_get_slots[6] = {VSUSP, VSUSP, cc_reprint, cc_eol2, cc_word_erase, cc_literal_next};
constexpr u8 ltchars_set_slots[6] = {VSUSP, cc_none, cc_reprint, cc_eol2, cc_word_erase, cc_literal_next};

int cc_record_get(tty* t, user_ptr<void> arg, const u8 (&slots)[6]) {
    u8 r[6];
    down_read(&t->termios_rwsem);
    for (unsigned k = 0; k < 6; k++) r[k] = t->termios.c_cc[slots[k]];
    up_read(&t->termios_rwsem);
    return copy_out(arg, r, sizeof(r));
}

// These set the same control characters a termios record holds, so a
// background job meets the same check.
int cc_record_set(tty* t, user_ptr<void> arg, const u8 (&slots)[6]) {
    int bg = tty_bg_check(t);
    if (bg) return bg;
    u8 r[6];
    if (copy_in(r, arg, sizeof(r))) return -EFAULT;
    down_write(&t->termios_rwsem);
    // Taken under the same write lock as the change, so that the discipline can compare against
    // exactly the settings that were replaced.
    ktermios old = t->termios;
    for (unsigned k = 0; k < 6; k++)
        if (slots[k] != cc_none) t->termios.c_cc[slots[k]] = r[k];
    ldisc_termios_told(t, &old);
    up_write(&t->termios_rwsem);
    return 0;
}

// OPT_TERMIOS selects the full record, and its absence the short one. OPT_WAIT and OPT_FLUSH both
// wait for queued output to go; OPT_WAIT adds the driver's own drain, and OPT_FLUSH discards what
// the discipline has buffered.
constexpr unsigned OPT_FLUSH = 1, OPT_WAIT = 2, OPT_TERMIO = 4, OPT_TERMIOS = 8;

int termios_ioctl_set(tty* t, user_ptr<void> arg, unsigned opt) {
    // A background job may not change the settings under the foreground.
    int bg = tty_bg_check(t);
    if (bg) return bg;
    ktermios nt;
    down_read(&t->termios_rwsem);
    // The short record replaces only parts of this copy, while the full one overwrites it whole.
    nt = t->termios;
    up_read(&t->termios_rwsem);
    if (opt & OPT_TERMIOS) {
        if (copy_in(&nt, arg, sizeof(nt))) return -EFAULT;
    } else {
        termio_rec r;
        if (copy_in(&r, arg, sizeof(r))) return -EFAULT;
        // The upper halves stay as they were: 0x00012345 with 0x0500 from the user becomes
        // 0x00010500.
        nt.c_iflag = (nt.c_iflag & 0xffff0000u) | r.c_iflag;
        nt.c_oflag = (nt.c_oflag & 0xffff0000u) | r.c_oflag;
        nt.c_cflag = (nt.c_cflag & 0xffff0000u) | r.c_cflag;
        nt.c_lflag = (nt.c_lflag & 0xffff0000u) | r.c_lflag;
        nt.c_line = r.c_line;
        memcpy(nt.c_cc, r.c_cc, 10);
    }
    // The numeric rates are derived again, because the user's numbers count only where the speed
    // code is BOTHER; otherwise the code decides.
    nt.c_ispeed = termios_input_rate(&nt);
    nt.c_ospeed = tty_termios_baud_rate(&nt);
    if (opt & (OPT_FLUSH | OPT_WAIT)) {
        for (;;) {
            if (wait_event_interruptible(t->write_wait, !tty_chars_in_buffer(t))) return -ERESTARTSYS;
            if (!mutex_trylock(&t->write_serial_lock)) continue;
            // A writer may have queued more between the end of the wait and taking the mutex. Once
            // the buffer is found empty with the mutex held, tty_file_write cannot add output
            // before the settings change.
            if (tty_chars_in_buffer(t)) {
                mutex_unlock(&t->write_serial_lock);
                continue;
            }
            break;
        }
        if (opt & OPT_FLUSH) {
            tty_ldisc_instance* ld = tty_ldisc_ref(t);
            if (ld) {
                if (ld->ops->flush_buffer) ld->ops->flush_buffer(t);
                tty_ldisc_deref(ld);
            }
        }
        if ((opt & OPT_WAIT) && t->ops->drain_output) {
            t->ops->drain_output(t, 0);
            if (signal_pending(current)) {
                // The settings are still untouched here, though buffered input may already have
                // been discarded.
                mutex_unlock(&t->write_serial_lock);
                return -ERESTARTSYS;
            }
        }
        tty_change_termios(t, &nt);
        mutex_unlock(&t->write_serial_lock);
        return 0;
    }
    tty_change_termios(t, &nt);
    return 0;
}

}  // namespace

extern "C" {

int put_user_u32(u32 v, user_ptr<void> arg) { return copy_out(arg, &v, sizeof(v)); }

unsigned tty_get_char_size(u32 cflag) {
    switch (cflag & CSIZE) {
    case 0: return 5;
    case 0x100: return 6;
    case 0x200: return 7;
    default: return 8;
    }
}

u32 tty_termios_baud_rate(const ktermios* t) {
    u32 code = t->c_cflag & CBAUD;
    // Tested ahead of the table, since this code means that the rate is the number stored beside
    // it.
    if (code == BOTHER) return t->c_ospeed;
    return code < n_baud ? baud_table[code] : 0;
}

u32 termios_input_rate(const ktermios* t) {
    u32 code = (t->c_cflag & CIBAUD) >> IBSHIFT;
    // Input code 0 means the same rate as output: with output code 13 the result is 9600.
    if (code == 0) return tty_termios_baud_rate(t);
    if (code == BOTHER) return t->c_ispeed;
    return code < n_baud ? baud_table[code] : 0;
}

// Stores both rates as numbers and picks codes for them. A rate within 2 percent of a table entry
// takes its code: 9700 allows 194 either way, and 9506 to 9894 contains 9600. For 10000 the range
// is 9800 to 10200, which contains no entry, so the code becomes BOTHER. The numbers themselves
// are not rounded to the table.
void termios_encode_speeds(ktermios* t, u32 ibaud, u32 obaud) {
    bool ibinput = (t->c_cflag & CIBAUD) != 0;
    u32 oclose = obaud / 50, iclose = ibaud / 50;
    if (!obaud) ibaud = 0;
    t->c_ispeed = ibaud;
    t->c_ospeed = obaud;
    if ((t->c_cflag & CBAUD) == BOTHER) {
        // Settings that already used BOTHER asked for an exact rate, so only an exact match may
        // turn it into a table code.
        oclose = 0;
        if (!ibinput) iclose = 0;
    }
    if (((t->c_cflag & CIBAUD) >> IBSHIFT) == BOTHER) iclose = 0;
    // The tests above read the old codes, so they have to come before this line clears them.
    t->c_cflag &= ~(CBAUD | CIBAUD);
    int ifound = -1, ofound = -1;
    for (unsigned i = 0; i < n_baud; i++) {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            t->c_cflag |= i;
            ofound = (int)i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            // When both directions match the same entry and no input code was set before, the
            // input code stays 0, which already means the output rate.
            if (!(ofound == (int)i && !ibinput)) t->c_cflag |= i << IBSHIFT;
            ifound = (int)i;
        }
    }
    if (ofound == -1) t->c_cflag |= BOTHER;
    // The same rule without a table entry: equal rates and no earlier input code leave the input
    // code at 0.
    if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty* t, u32 ibaud, u32 obaud) { termios_encode_speeds(&t->termios, ibaud, obaud); }

// Puts back what the hardware was running with, speeds included, and keeps the new values of
// HUPCL, CREAD and CLOCAL. tty_change_termios uses it for drivers that have no method to apply a
// change.
void tty_termios_copy_hw(ktermios* n, const ktermios* old) {
    constexpr u32 soft = HUPCL | CREAD | CLOCAL;
    n->c_cflag = (old->c_cflag & ~soft) | (n->c_cflag & soft);
    n->c_ispeed = old->c_ispeed;
    n->c_ospeed = old->c_ospeed;
}

// Ignores the three bits that tty_termios_copy_hw leaves to software, so a change in those alone
// returns false.
bool tty_termios_hw_change(const ktermios* a, const ktermios* b) {
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return true;
    return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

// Takes termios_rwsem for writing, so the caller must not hold it. The result is 0 even when
// locked bits or the driver kept part of the request from taking effect; a caller that needs to
// know has to read the settings again.
int tty_change_termios(tty* t, const ktermios* n) {
    if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER)
        pr_warn("%s %s: setting the termios of a pseudo-terminal master\n", tty_drv_name_of(t), t->name);
    down_write(&t->termios_rwsem);
    ktermios old = t->termios;
    t->termios = *n;
    const ktermios& m = t->termios_lock_mask;
    // Bits in the lock mask keep their old value: with mask 0x8 and old flags 0xb, a request for
    // 0x1 ends as 0x9.
    t->termios.c_iflag = (t->termios.c_iflag & ~m.c_iflag) | (old.c_iflag & m.c_iflag);
    t->termios.c_oflag = (t->termios.c_oflag & ~m.c_oflag) | (old.c_oflag & m.c_oflag);
    t->termios.c_cflag = (t->termios.c_cflag & ~m.c_cflag) | (old.c_cflag & m.c_cflag);
    t->termios.c_lflag = (t->termios.c_lflag & ~m.c_lflag) | (old.c_lflag & m.c_lflag);
    if (m.c_line) t->termios.c_line = old.c_line;
    for (unsigned i = 0; i < NCCS; i++)
        if (m.c_cc[i]) t->termios.c_cc[i] = old.c_cc[i];
    t->termios.c_cflag = (t->termios.c_cflag & ~cflag_kept) | (old.c_cflag & cflag_kept);
    // The driver goes first because it may correct settings it cannot meet, and the discipline
    // should see the final ones.
    if (t->ops->termios_changed)
        t->ops->termios_changed(t, &old);
    else
        tty_termios_copy_hw(&t->termios, &old);
    ldisc_termios_told(t, &old);
    up_write(&t->termios_rwsem);
    return 0;
}

unsigned tty_chars_in_buffer(tty* t) { return t->ops->chars_in_buffer ? t->ops->chars_in_buffer(t) : 0; }
unsigned tty_room_for_output(tty* t) { return t->ops->write_room ? t->ops->write_room(t) : 2048; }
void tty_drv_flush_output(tty* t) {
    if (t->ops->flush_buffer) t->ops->flush_buffer(t);
}

// flow_event is tested under the lock because the reason for throttling may have passed meanwhile.
// False means that it had and nothing was changed; a line that is already throttled counts as
// success.
bool tty_throttle_checked(tty* t) {
    mutex_lock(&t->throttle_lock);
    bool ok = true;
    if (!tty_flag(t, TTY_THROTTLED)) {
        if (t->flow_event != TTY_THROTTLE_SAFE) {
            ok = false;
        } else {
            tty_flag_set(t, TTY_THROTTLED);
            if (t->ops->throttle) t->ops->throttle(t);
        }
    }
    mutex_unlock(&t->throttle_lock);
    return ok;
}

// The reverse of tty_throttle_checked: false means that flow_event no longer asks for this, and
// the line stays throttled.
bool tty_unthrottle_checked(tty* t) {
    mutex_lock(&t->throttle_lock);
    bool ok = true;
    if (tty_flag(t, TTY_THROTTLED)) {
        if (t->flow_event != TTY_UNTHROTTLE_SAFE) {
            ok = false;
        } else {
            tty_flag_clear(t, TTY_THROTTLED);
            if (t->ops->unthrottle) t->ops->unthrottle(t);
        }
    }
    mutex_unlock(&t->throttle_lock);
    return ok;
}

// Lets input flow whatever flow_event says, and resets it. It takes termios_rwsem for writing, so
// a holder of that lock must not call it.
void tty_unthrottle(tty* t) {
    down_write(&t->termios_rwsem);
    if (tty_flag(t, TTY_THROTTLED)) {
        tty_flag_clear(t, TTY_THROTTLED);
        if (t->ops->unthrottle) t->ops->unthrottle(t);
    }
    t->flow_event = TTY_FLOW_NONE;
    up_write(&t->termios_rwsem);
}

void tty_output_wakeup(tty* t) {
    if (tty_flag(t, TTY_DO_WRITE_WAKEUP)) {
        tty_ldisc_instance* ld = tty_ldisc_ref(t);
        if (ld) {
            if (ld->ops->writer_wakeup) ld->ops->writer_wakeup(t);
            tty_ldisc_deref(ld);
        }
    }
    // Done whether or not the discipline asked to be told, since tty_wait_drained and
    // termios_ioctl_set sleep on this queue.
    wake_up_interruptible(&t->write_wait);
}

void stop_tty_locked(tty* t) {
    // The caller holds flow.lock. Stopping a stopped line does nothing, so the driver's stop
    // method is not called twice in a row.
    if (t->flow.stopped) return;
    t->flow.stopped = true;
    if (t->ops->stop) t->ops->stop(t);
}

void start_tty_locked(tty* t) {
    // tco_stopped marks a stop made by the flow command, which an ordinary start does not lift.
    if (!t->flow.stopped || t->flow.tco_stopped) return;
    t->flow.stopped = false;
    if (t->ops->start) t->ops->start(t);
    tty_output_wakeup(t);
}

void stop_tty(tty* t) {
    spinlock_irqsave_guard g(&t->flow.lock);
    stop_tty_locked(t);
}

void start_tty(tty* t) {
    spinlock_irqsave_guard g(&t->flow.lock);
    start_tty_locked(t);
}

int tty_flush_selected(tty* t, int sel) {
    if (sel < 0 || sel > 2) return -EINVAL;
    if (sel == 0 || sel == 2) {
        tty_ldisc_instance* ld = tty_ldisc_ref(t);
        if (ld) {
            if (ld->ops->flush_buffer) ld->ops->flush_buffer(t);
            tty_ldisc_deref(ld);
        }
        // Discarded input leaves room again, so a line that was throttled for lack of it may
        // receive.
        tty_unthrottle(t);
    }
    if (sel == 1 || sel == 2) tty_drv_flush_output(t);
    return 0;
}

int tty_mode_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) {
    tty* real = mode_target(t);
    switch (cmd) {
    case 0x402c7413: {
        down_read(&real->termios_rwsem);
        ktermios k = real->termios;
        up_read(&real->termios_rwsem);
        return copy_out(arg, &k, sizeof(k));
    }
    case 0x802c7414: return termios_ioctl_set(real, arg, OPT_TERMIOS);
    case 0x802c7415: return termios_ioctl_set(real, arg, OPT_TERMIOS | OPT_WAIT);
    case 0x802c7416: return termios_ioctl_set(real, arg, OPT_TERMIOS | OPT_WAIT | OPT_FLUSH);
    case 0x40147417: {
        // Zeroed so that the pad byte reaches user space as 0.
        termio_rec r{};
        down_read(&real->termios_rwsem);
        const ktermios& k = real->termios;
        r.c_iflag = (u16)k.c_iflag;
        r.c_oflag = (u16)k.c_oflag;
        r.c_cflag = (u16)k.c_cflag;
        r.c_lflag = (u16)k.c_lflag;
        r.c_line = k.c_line;
        memcpy(r.c_cc, k.c_cc, 10);
        up_read(&real->termios_rwsem);
        return copy_out(arg, &r, sizeof(r));
    }
    case 0x80147418: return termios_ioctl_set(real, arg, OPT_TERMIO);
    case 0x80147419: return termios_ioctl_set(real, arg, OPT_TERMIO | OPT_WAIT);
    case 0x8014741c: return termios_ioctl_set(real, arg, OPT_TERMIO | OPT_WAIT | OPT_FLUSH);
    case 0x40067408: return sgttyb_get(real, arg);
    case 0x80067409:
    case 0x8006740a: return sgttyb_set(real, arg);
    case 0x40067412: return cc_record_get(real, arg, tchars_slots);
    case 0x80067411: return cc_record_set(real, arg, tchars_slots);
    case 0x40067474: return cc_record_get(real, arg, ltchars_get_slots);
    case 0x80067475: return cc_record_set(real, arg, ltchars_set_slots);
    case 0x5419: {
        down_read(&real->termios_rwsem);
        u32 v = (real->termios.c_cflag & CLOCAL) ? 1 : 0;
        up_read(&real->termios_rwsem);
        return put_user_u32(v, arg);
    }
    case 0x541a: {
        u32 v;
        if (copy_in(&v, arg, sizeof(v))) return -EFAULT;
        down_write(&real->termios_rwsem);
        ktermios old = real->termios;
        real->termios.c_cflag = (real->termios.c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
        if (real->ops->termios_changed) real->ops->termios_changed(real, &old);
        // The driver may have put the bit back. Comparing under the lock lets the caller learn of
        // that through -EINVAL.
        bool differs = !!(real->termios.c_cflag & CLOCAL) != !!v;
        up_write(&real->termios_rwsem);
        return differs ? -EINVAL : 0;
    }
    case 0x5456: {
        down_read(&real->termios_rwsem);
        ktermios k = real->termios_lock_mask;
        up_read(&real->termios_rwsem);
        return copy_out(arg, &k, sizeof(k));
    }
    case 0x5457: {
        if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN)) return -EPERM;
        ktermios k;
        if (copy_in(&k, arg, sizeof(k))) return -EFAULT;
        down_write(&real->termios_rwsem);
        // The mask is applied by later calls of tty_change_termios; the current settings do not
        // change here.
        real->termios_lock_mask = k;
        up_write(&real->termios_rwsem);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int n_tty_ioctl_helper(tty* t, unsigned cmd, user_ptr<void> arg) {
    // Flow control acts on the foreground's output: a background job is
    // stopped first.  (A flush was checked by the file's ioctl, before it
    // emptied the flip buffer.)
    if (cmd == 0x2000741e) {
        int bg = tty_bg_check(t);
        if (bg) return bg;
    }
    switch (cmd) {
    case 0x2000741e:
        switch (user_ptr_addr(arg)) {
        case 0: {
            spinlock_irqsave_guard g(&t->flow.lock);
            if (!t->flow.tco_stopped) {
                t->flow.tco_stopped = true;
                stop_tty_locked(t);
            }
            return 0;
        }
        case 1: {
            spinlock_irqsave_guard g(&t->flow.lock);
            if (t->flow.tco_stopped) {
                // Cleared first, because start_tty_locked returns early while it is set.
                t->flow.tco_stopped = false;
                start_tty_locked(t);
            }
            return 0;
        }
        case 2:
        case 3: {
            // A slot holding 0 has no character assigned: nothing is sent and the call still
            // returns 0.
            u8 c = t->termios.c_cc[user_ptr_addr(arg) == 2 ? VSTOP : VSTART];
            if (c && t->ops->send_priority_char) t->ops->send_priority_char(t, c);
            else if (c && t->ops->write) t->ops->write(t, &c, 1);
            return 0;
        }
        default:
            return -EINVAL;
        }
    case 0x2000741f:
        return tty_flush_selected(t, (int)user_ptr_addr(arg));
    default:
        return tty_mode_ioctl(t, cmd, arg);
    }
}

}

// Waits until the driver's buffer is empty and then lets the driver drain what it has taken. A
// timeout of 0 means no limit. Nothing tells the caller how the wait ended, so one that cares
// about signals has to test for them afterwards.
extern "C" void tty_wait_drained(tty* t, long timeout) {
    long left = timeout ? timeout : MAX_SCHEDULE_TIMEOUT;
    waitqueue_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // The task is queued before the buffer is tested; in the other order a wake-up between
        // test and sleep would be lost.
        prepare_to_wait(&t->write_wait, &w, TASK_INTERRUPTIBLE);
        if (!tty_chars_in_buffer(t)) break;
        if (signal_pending(current) || left <= 0) {
            finish_wait(&t->write_wait, &w);
            return;
        }
        left = schedule_timeout(left);
    }
    finish_wait(&t->write_wait, &w);
    if (left <= 0) return;
    // The driver gets the rest of the time: of 100 jiffies with 30 spent waiting, 70 are left.
    // Without a limit it is passed 0 again.
    if (t->ops->drain_output) t->ops->drain_output(t, timeout ? (int)left : 0);
}
