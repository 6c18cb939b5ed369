// The virtual consoles as terminals: the tty driver "tty" (4:1-63),
// /dev/tty0, the kernel-message console "tty", the notifier chain,
// switching, blanking and the start-up of the whole layer.
#include <orvex/cdev.h>
#include <orvex/console.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/kobject.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/vt.h>
#include <orvex/moduleparam.h>
#include <orvex/jiffies.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>

#include "vt_internal.h"

extern "C" {
tty_drv* vt_tty_driver;
int vt_want_console = -1;
bool vt_poke_pending;
}

int (*vt_blank_hook)(int blank);

namespace {

ATOMIC_NOTIFIER_HEAD(vt_notify_chain);
int vt_scroll_delta;
bool vt_no_switch;
int vt_kmsg_console;  // 0 the foreground console, else number + 1
device* tty0_device;

// Blanking after inactivity ("consoleblank=", seconds; 0 never), then,
// after the power-down interval (ticks), the power-down level.
unsigned vt_blank_interval;
bool vt_blank_timer_expired;
wheel_timer vt_blank_timer;
unsigned vt_blank_state;  // 0 off, 1 waiting to blank, 2 waiting to power down
unsigned long vt_powerdown_interval;
unsigned vt_powerdown_mode;  // 0-3
bool vt_ignore_poke;

int consoleblank_setup(char* str) {
    vt_blank_interval = (unsigned)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("consoleblank=", consoleblank_setup);

void vt_console_callback(work_item*);
VT_DECLARE_WORK(vt_console_work, vt_console_callback);

void vt_poke_fn(work_item*) {
    console_take_lock();
    vt_unblank(false);
    console_release_lock();
}
VT_DECLARE_WORK(vt_poke_work, vt_poke_fn);

void vt_blank_timer_fn(wheel_timer*) {
    vt_blank_timer_expired = true;
    schedule_work(&vt_console_work);
}


}  // namespace

void vt_blank(bool graphics_enter) {
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    if (!vc) return;
    if (vt_console_blanked) {
        if (vt_blank_state == 2) {
            vt_blank_state = 0;
            if (vc->sw && vc->sw->blank) vc->sw->blank(vc, (int)vt_powerdown_mode + 1, false);
        }
        return;
    }
    if (graphics_enter) {
        vt_cursor_hide(vc);
        vt_screen_save(vc);
        if (vc->sw && vc->sw->blank) vc->sw->blank(vc, 1, true);
        vt_console_blanked = vt_foreground + 1;
        vt_blank_state = 0;
        vt_origin_refresh(vc);
        return;
    }
    vt_blank_state = 0;
    if (vc->mode != 0) {
        vt_console_blanked = vt_foreground + 1;
        return;
    }
    vt_cursor_hide(vc);
    timer_delete_sync(&vt_blank_timer);
    vt_blank_timer_expired = false;
    vt_screen_save(vc);
    bool asked = vc->sw && vc->sw->blank &&
                 vc->sw->blank(vc, vt_powerdown_interval ? 1 : (int)vt_powerdown_mode + 1, false);
    vt_console_blanked = vt_foreground + 1;
    if (asked) vt_origin_refresh(vc);
    if (vt_blank_hook && vt_blank_hook(1)) return;
    if (vt_powerdown_interval && vt_powerdown_mode) {
        vt_blank_state = 2;
        mod_timer(&vt_blank_timer, jiffies + vt_powerdown_interval);
    }
    vt_event_signal(2, vt_foreground, vt_foreground);
}

namespace {

// ---- kernel messages ----

void kmsg_flush(vc_record* vc, u16* start, u16* end, unsigned x) {
    if (end > start && vt_console_should_update(vc) && vc->sw && vc->sw->putcs)
        vc->sw->putcs(vc, start, (unsigned)(end - start), vc->state.y, x);
}

void vt_kmsg_write(console*, const char* text, unsigned len) {
    preempt_guard pg;
    int num = vt_foreground;
    if (vt_kmsg_console > 0 && vt_console_allocated((unsigned)vt_kmsg_console - 1)) num = vt_kmsg_console - 1;
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    if (!vc) return;
    vc = vt_console_get((unsigned)num);
    if (!vc || vc->mode != 0) return;
    if (num == vt_foreground) vt_cursor_hide(vc);
    u16* start = vc->pos;
    unsigned start_x = vc->state.x;
    for (unsigned i = 0; i < len; i++) {
        u8 c = (u8)text[i];
        if (c == '\n' || c == '\r' || c == '\b' || vc_flag(vc, VC_WRAP_PENDING)) {
            kmsg_flush(vc, start, vc->pos + (vc_flag(vc, VC_WRAP_PENDING) ? 1 : 0), start_x);
            if (c == '\b') {
                vt_backspace(vc);
            } else if (c == '\n') {
                vt_newline(vc);
                vt_carriage_return(vc);
            } else if (c == '\r') {
                vt_carriage_return(vc);
            } else {
                vt_newline(vc);
                vt_carriage_return(vc);
            }
            start = vc->pos;
            start_x = vc->state.x;
            if (c == '\n' || c == '\r' || c == '\b') continue;
        }
        *vc->pos = (u16)(vc->attr << 8 | c);
        if (vc->uni_rows) vc->uni_rows[vc->state.y][vc->state.x] = c;
        vt_notify(VT_EVENT_WRITE, vc, c);
        if (vc->state.x == vc->cols - 1) {
            vc_flag_set(vc, VC_WRAP_PENDING, true);
        } else {
            vc->state.x++;
            vc->pos++;
        }
    }
    kmsg_flush(vc, start, vc->pos + (vc_flag(vc, VC_WRAP_PENDING) ? 1 : 0), start_x);
    vt_cursor_draw(vc);
    vt_notify(VT_EVENT_UPDATE, vc, 0);
}

tty_drv* vt_kmsg_device(console* con, int* index) {
    *index = con->index ? con->index - 1 : vt_foreground;
    return vt_tty_driver;
}

int vt_kmsg_setup(console* con, char*) { return con->index < VT_CONSOLES ? 0 : -EINVAL; }

console vt_kmsg_con = {
    .name = "tty",
    .write = vt_kmsg_write,
    .device = vt_kmsg_device,
    .unblank = unblank_screen,
    .setup = vt_kmsg_setup,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// ---- the tty driver ----

int vt_tty_install(tty_drv* d, tty* t) {
    unsigned num = (unsigned)t->index;
    console_take_lock();
    int err = vt_console_alloc(num);
    if (err) {
        console_release_lock();
        return err;
    }
    vc_record* vc = vt_console_get(num);
    if (vc->port.tty) {
        console_release_lock();
        return -ERESTARTSYS;
    }
    err = port_install(&vc->port, d, t);
    if (err) {
        console_release_lock();
        return err;
    }
    t->drv_private = vc;
    vc->port.tty = t;
    atomic_inc(&vc->port.kref);
    if (!t->winsize.ws_row && !t->winsize.ws_col) {
        t->winsize.ws_row = (u16)vc->rows;
        t->winsize.ws_col = (u16)vc->cols;
    }
    if (vc_flag(vc, VC_UTF8)) t->termios.c_iflag |= iflag_utf8;
    else t->termios.c_iflag &= ~iflag_utf8;
    console_release_lock();
    return 0;
}

int vt_tty_open(tty*, file*) { return 0; }
void vt_tty_close(tty*, file*) {}

void vt_tty_shutdown(tty* t) {
    console_take_lock();
    if (vc_record* vc = (vc_record*)t->drv_private) vc->port.tty = nullptr;
    console_release_lock();
}

void vt_tty_cleanup(tty* t) {
    if (vc_record* vc = (vc_record*)t->drv_private) tty_port_put(&vc->port);
}

void vt_tty_flush_chars(tty* t) {
    if (in_interrupt()) return;
    console_take_lock();
    if (vc_record* vc = (vc_record*)t->drv_private) vt_cursor_draw(vc);
    console_release_lock();
}

ssize_t vt_tty_write(tty* t, const u8* buf, size_t count) {
    int n = con_write(t, buf, (int)count);
    vt_tty_flush_chars(t);
    return n;
}

int vt_tty_put_char(tty* t, u8 ch) { return con_write(t, &ch, 1); }
unsigned vt_tty_write_room(tty* t) { return t->flow.stopped ? 0 : 32768; }

void vt_tty_unthrottle(tty* t) {
    if (vc_record* vc = (vc_record*)t->drv_private) wake_up_interruptible(&vc->paste_wait);
}

void vt_tty_stop(tty* t) {
    if (vc_record* vc = (vc_record*)t->drv_private) vt_kbd_con_stop(vc->num);
}
void vt_tty_start(tty* t) {
    if (vc_record* vc = (vc_record*)t->drv_private) vt_kbd_con_start(vc->num);
}

int vt_tty_ldisc_ok(tty*, int ldisc) { return ldisc == N_TTY ? 0 : -EINVAL; }

int vt_tty_resize(tty* t, tty_winsize* ws) {
    console_take_lock();
    vc_record* vc = (vc_record*)t->drv_private;
    int err = vc ? vt_console_resize(t, vc, ws->ws_col, ws->ws_row, false) : -ENXIO;
    console_release_lock();
    return err;
}

int vt_tty_ioctl(tty* t, unsigned cmd, user_ptr<void> arg) { return vt_ioctl(t, cmd, arg); }

const tty_driver_ops vt_tty_ops = {
    .install = vt_tty_install,
    .open = vt_tty_open,
    .close = vt_tty_close,
    .shutdown = vt_tty_shutdown,
    .cleanup = vt_tty_cleanup,
    .write = vt_tty_write,
    .put_one = vt_tty_put_char,
    .flush_chars = vt_tty_flush_chars,
    .write_room = vt_tty_write_room,
    .ioctl = vt_tty_ioctl,
    .unthrottle = vt_tty_unthrottle,
    .stop = vt_tty_stop,
    .start = vt_tty_start,
    .ldisc_allowed = vt_tty_ldisc_ok,
    .resize = vt_tty_resize,
};

ssize_t tty0_active_show(device*, device_attribute*, char* buf) { return sprintf(buf, "tty%d\n", vt_foreground + 1); }
device_attribute tty0_active_attr = {{"active", 0444}, tty0_active_show, nullptr};
sysfs_attribute* tty0_attrs[] = {&tty0_active_attr.attr, nullptr};
sysfs_attr_group tty0_group = {nullptr, nullptr, nullptr, nullptr, tty0_attrs, nullptr};
const sysfs_attr_group* tty0_groups[] = {&tty0_group, nullptr};

// ---- switching ----

// A signal to a console's controlling process; false when it cannot be sent.
bool vt_signal_controller(vc_record* vc, int sig) {
    return vc->vt_pid && sig > 0 && signal_send_to_pid(vc->vt_pid, sig, 1) == 0;
}

// A switch away from a process-controlled console waits for its process to
// release it (0x5605); one away from a console in graphics mode is dropped.
void vt_switch_begin(vc_record* vc) {
    if (!vc || vc->num == vt_foreground || vt_no_switch) return;
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (fg && fg->switch_mode.mode == 1) {
        fg->vt_newvt = vc->num;
        if (vt_signal_controller(fg, fg->switch_mode.relsig)) return;
        vt_console_reset_mode(fg);
    }
    if (fg && fg->mode == 1) return;
    vt_switch_complete(vc);
}

void vt_console_callback(work_item*) {
    console_take_lock();
    if (vt_want_console >= 0) {
        if (vt_want_console != vt_foreground && vt_console_allocated((unsigned)vt_want_console)) {
            if (vc_record* fg = vt_console_get((unsigned)vt_foreground)) vt_cursor_hide(fg);
            vt_switch_begin(vt_console_get((unsigned)vt_want_console));
        }
        vt_want_console = -1;
    }
    if (vt_poke_pending) {
        vt_poke_pending = false;
        vt_poke_blanked();
    }
    if (vt_scroll_delta) {
        if (vc_record* fg = vt_console_get((unsigned)vt_foreground)) {
            if (vt_selection_is_on(fg)) vt_selection_clear();
            if (fg->mode == 0 && fg->sw && fg->sw->scrolldelta) fg->sw->scrolldelta(fg, vt_scroll_delta);
        }
        vt_scroll_delta = 0;
    }
    if (vt_blank_timer_expired) {
        vt_blank_timer_expired = false;
        vt_blank(false);
    }
    if (vc_record* fg = vt_console_get((unsigned)vt_foreground)) vt_notify(VT_EVENT_UPDATE, fg, 0);
    console_release_lock();
}

}  // namespace

extern "C" {

int vt_notify(unsigned event, vc_record* vc, unsigned c) {
    vt_notifier_param p = {vc, c};
    return atomic_notifier_invoke(&vt_notify_chain, event, &p);
}

int vt_notify_register(notifier_entry* n) { return atomic_notifier_add(&vt_notify_chain, n); }
int vt_notify_unregister(notifier_entry* n) { return atomic_notifier_remove(&vt_notify_chain, n); }

void vt_notify_active() {
    if (tty0_device) sysfs_notify(&tty0_device->kobj, nullptr, "active");
}

void vt_switch_complete(vc_record* vc) {
    int old = vt_foreground;
    vc_record* from = vt_console_get((unsigned)old);
    u8 old_mode = from ? from->mode : 0;
    vt_last_console = vt_foreground;
    vt_screen_redraw(vc, true);
    auto modes_differ = [&] {
        if (old_mode == vc->mode) return;
        if (vc->mode == 1) vt_blank(true);
        else vt_unblank(true);
    };
    modes_differ();
    // The new console's process learns that it has the screen.
    if (vc->switch_mode.mode == 1 && !vt_signal_controller(vc, vc->switch_mode.acqsig)) {
        vt_console_reset_mode(vc);
        modes_differ();
    }
    vt_event_signal(1, old, vc->num);
}

void vt_switch_lock(bool locked) { vt_no_switch = locked; }

void vt_schedule_callback() { schedule_work(&vt_console_work); }

// Scrollback requests go to the console driver from the console work.
void vt_scroll_front(vc_record* vc, int lines) {
    if (!vc) return;
    vt_scroll_delta += lines ? lines : (int)vc->rows / 2;
    vt_schedule_callback();
}

void vt_scroll_back(vc_record* vc) {
    if (!vc) return;
    vt_scroll_delta -= (int)vc->rows / 2;
    vt_schedule_callback();
}

int vt_set_console(int num) {
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (num < 0 || !vt_console_allocated((unsigned)num) || vt_no_switch || (fg && fg->mode == 1 && fg->switch_mode.mode == 0))
        return -EINVAL;
    vt_want_console = num;
    vt_schedule_callback();
    return 0;
}

void vt_unblank(bool graphics_leave) {
    vt_ignore_poke = false;
    if (!vt_console_blanked) return;
    vc_record* vc = vt_console_get((unsigned)vt_foreground);
    if (!vc) {
        printk(KERN_WARNING "unblank_screen: tty %d not allocated ??\n", vt_foreground + 1);
        return;
    }
    if (vc->mode != 0) return;
    if (vt_blank_interval) {
        mod_timer(&vt_blank_timer, jiffies + vt_blank_interval * HZ);
        vt_blank_state = 1;
    }
    vt_console_blanked = 0;
    if (vc->sw && vc->sw->blank && vc->sw->blank(vc, 0, graphics_leave)) vt_screen_redraw(vc, false);
    if (vt_blank_hook) vt_blank_hook(0);
    vt_palette_load(vc);
    vt_cursor_draw(vc);
    vt_event_signal(4, vt_foreground, vt_foreground);
    vt_notify(VT_EVENT_UPDATE, vc, 0);
}

void unblank_screen() { vt_unblank(false); }

// Every key press: the screen wakes, and the blank interval starts again.
void vt_poke_blanked() {
    timer_delete(&vt_blank_timer);
    vt_blank_timer_expired = false;
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    if (vt_ignore_poke || !fg || fg->mode != 0) return;
    if (vt_console_blanked) {
        schedule_work(&vt_poke_work);
    } else if (vt_blank_interval) {
        mod_timer(&vt_blank_timer, jiffies + vt_blank_interval * HZ);
        vt_blank_state = 1;
    }
}

// Blanking requests of the console settings and ioctls.
void vt_set_blank_interval(unsigned seconds) {
    vt_blank_interval = seconds;
    vt_poke_blanked();
}
void vt_set_powerdown_interval(unsigned long ticks) { vt_powerdown_interval = ticks; }
void vt_set_powerdown_mode(unsigned mode) { vt_powerdown_mode = mode < 4 ? mode : 0; }
void vt_blank_ignoring_pokes() {
    vt_ignore_poke = true;
    vt_blank(false);
}

void vt_console_reset_mode(vc_record* vc) {
    vc->mode = 0;
    vt_kbd_reset_unicode(vc->num);
    vc->switch_mode = {};
    if (vc->vt_pid) put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    vc->vt_newvt = -1;
    vt_palette_reset(vc);
}

int vt_kmsg_target(int c) {
    if (c == -1) return __atomic_load_n(&vt_kmsg_console, __ATOMIC_SEQ_CST);
    return __atomic_exchange_n(&vt_kmsg_console, c, __ATOMIC_SEQ_CST);
}

}

namespace {

int vt_console_init() {
    timer_setup(&vt_blank_timer, vt_blank_timer_fn, 0);
    if (vt_blank_interval) mod_timer(&vt_blank_timer, jiffies + vt_blank_interval * HZ);
    console_take_lock();
    const char* desc = dummy_con_ops.startup();
    vt_con_drivers_start(&dummy_con_ops, desc);
    int err = vt_console_alloc(0);
    if (err) {
        console_release_lock();
        printk(KERN_ERR "vt: no first console: %d\n", err);
        return err;
    }
    vc_record* vc = vt_console_get(0);
    vt_display_fg = vt_foreground = 0;
    vt_origin_refresh(vc);
    vt_screen_save(vc);
    vt_cursor_goto(vc, 0, 0);
    vt_erase_display(vc, 0);
    vt_screen_redraw(vc, false);
    printk(KERN_INFO "Console: %s %s %ux%u\n", vc_flag(vc, VC_COLOUR) ? "colour" : "mono", desc, vc->cols, vc->rows);
    console_release_lock();
    console_add_driver(&vt_kmsg_con);
    return 0;
}
core_initcall(vt_console_init);

int vt_tty_init() {
    static cdev* tty0_cdev;
    tty0_cdev = cdev_alloc();
    if (!tty0_cdev || (tty0_cdev->ops = &console_file_ops, cdev_add(tty0_cdev, (4u << 20), 1)) ||
        register_chrdev_region((4u << 20), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0_device = device_create_with_groups(&tty_class, nullptr, (4u << 20), nullptr, tty0_groups, "tty0");
    if (IS_ERR(tty0_device)) tty0_device = nullptr;
    tty_drv* d = __tty_alloc_driver(VT_CONSOLES, nullptr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR_OR_NULL(d)) panic("Couldn't allocate console driver\n");
    d->driver_name = "vt";
    d->name = "tty";
    d->name_offset = 1;
    d->major = 4;
    d->first_minor = 1;
    d->type = 1;  // console
    d->default_termios = tty_std_termios;
    if (vt_param_default_utf8) d->default_termios.c_iflag |= iflag_utf8;
    d->ops = &vt_tty_ops;
    if (tty_register_driver(d)) panic("Couldn't register console driver\n");
    for (unsigned i = 0; i < VT_CONSOLES; i++) tty_register_line_device_plain(d, i, nullptr);
    vt_tty_driver = d;
    vcs_setup();
    console_take_lock();
    for (unsigned i = 0; i < VT_CONSOLES; i++) {
        vc_record* vc = vt_console_get(i);
        if (vc && !*vc->unimap_reference) vt_unimap_set_default(vc);
    }
    console_release_lock();
    return 0;
}
fs_initcall(vt_tty_init);

}  // namespace
