// Console drivers: the registry of up to sixteen drivers, the driver of
// each console, binding and unbinding ranges of consoles, and the class
// "vtconsole" with a "vtcon%i" device per driver.
#include <orvex/console.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/kstrtox.h>
#include <orvex/sysfs.h>
#include <orvex/vt.h>
#include <orvex/workqueue.h>

#include "vt_internal.h"

namespace {

// Keeps which con_switch_ops serves each console and moves ranges of consoles between drivers
// while they are in use. vt_take_over_console claims a slot in vt_con_drivers and then binds; a
// write to the sysfs "bind" file goes through rebind_runs to the same vt_bind_driver and
// vt_unbind_driver, which rewrite vt_con_driver_map and set the affected consoles up again. A
// driver must hold no console and must not be the default before vt_unregister_driver retires its
// slot. The slot is cleared later by a work item, which also removes its device.
enum : unsigned { CON_DRIVER_MODULE = 0x1, CON_DRIVER_STARTED = 0x2, CON_DRIVER_ATTR = 0x4, CON_DRIVER_ZOMBIE = 0x8 };

struct con_driver_entry {
    const con_switch_ops* ops;
    const char* desc;
    device* dev;
    int node;
    int first, last;
    // Zero in a free slot. MODULE marks a driver that may be unbound, STARTED that startup() need
    // not run before the next bind, and ATTR that the sysfs device exists. ZOMBIE stands alone,
    // with ops null, and keeps a retired slot from reuse until the work item has run.
    unsigned flags;
};

con_driver_entry vt_con_drivers[16];
// A null entry falls back to vt_default_driver in vt_driver_of.
const con_switch_ops* vt_con_driver_map[VT_CONSOLES];
const con_switch_ops* vt_default_driver;
bool vtconsole_class_ready;

// Takes a non-null ops: null would match the first unused slot.
con_driver_entry* entry_of(const con_switch_ops* ops) {
    for (auto& e : vt_con_drivers)
        if (e.ops == ops) return &e;
    return nullptr;
}

ssize_t bind_show(device* dev, device_attribute*, char* buf) {
    con_driver_entry* e = (con_driver_entry*)dev_get_drvdata(dev);
    return sprintf(buf, "%i\n", e && e->ops ? (int)vt_driver_bound(e->ops) : 0);
}

// The first registered driver without the MODULE flag, normally slot 0 from vt_con_drivers_start.
con_driver_entry* system_driver() {
    for (auto& e : vt_con_drivers)
        if (e.ops && !(e.flags & CON_DRIVER_MODULE)) return &e;
    return nullptr;
}

// Binds (or unbinds) the runs of consecutive consoles in the entry's range
// held by `holder`.
void rebind_runs(con_driver_entry* e, const con_switch_ops* holder, bool bind) {
    // With a range of 0-5 and the holder on 0, 1 and 4, this makes two calls: 0-1 and 4-4. The end
    // of a run is found before the call, because the call changes the map being scanned.
    int i = e->first;
    while (i <= e->last) {
        if (vt_con_driver_map[i] != holder) {
            i++;
            continue;
        }
        int j = i;
        while (j + 1 <= e->last && vt_con_driver_map[j + 1] == holder) j++;
        // A bind makes the driver the default only when one run covers all consoles.
        int err = bind ? vt_bind_driver(e->ops, i, j, i == 0 && j == VT_CONSOLES - 1)
                       : vt_unbind_driver(e->ops, i, j, false);
        // Runs already moved stay moved when a later one fails.
        if (err) return;
        i = j + 1;
    }
}

ssize_t bind_store(device* dev, device_attribute*, const char* buf, size_t count) {
    con_driver_entry* e = (con_driver_entry*)dev_get_drvdata(dev);
    unsigned long v = 0;
    // Text that is no number and does not begin with a digit is ignored, yet the write reports
    // success.
    if (kstrtoul(buf, 0, &v) && !(buf[0] >= '0' && buf[0] <= '9')) return (ssize_t)count;
    console_take_lock();
    if (e && e->ops && (e->flags & CON_DRIVER_MODULE)) {
        if (v) {
            // Only consoles now on the system driver are taken; those held by another module
            // driver stay where they are.
            if (con_driver_entry* sys = system_driver()) rebind_runs(e, sys->ops, true);
        } else {
            rebind_runs(e, e->ops, false);
        }
    }
    console_release_lock();
    return (ssize_t)count;
}

ssize_t name_show(device* dev, device_attribute*, char* buf) {
    con_driver_entry* e = (con_driver_entry*)dev_get_drvdata(dev);
    if (!e || !e->ops) return 0;
    return sprintf(buf, "%s %s\n", (e->flags & CON_DRIVER_MODULE) ? "(M)" : "(S)", e->desc);
}

device_attribute bind_attr = {{"bind", 0644}, bind_show, bind_store};
device_attribute name_attr = {{"name", 0444}, name_show, nullptr};
sysfs_attribute* con_attrs[] = {&bind_attr.attr, &name_attr.attr, nullptr};
sysfs_attr_group con_group = {nullptr, nullptr, nullptr, nullptr, con_attrs, nullptr};
const sysfs_attr_group* con_groups[] = {&con_group, nullptr};
device_class vtconsole_class = {.name = "vtconsole"};

void entry_device(con_driver_entry* e) {
    // Drivers that arrive before the class exists get their device from vtconsole_class_init.
    if (!vtconsole_class_ready) return;
    e->dev = device_create_with_groups(&vtconsole_class, nullptr, 0, e, con_groups, "vtcon%i", e->node);
    if (IS_ERR(e->dev)) {
        printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", e->desc, PTR_ERR(e->dev));
        // unregister_work_fn tests dev against null, so an error pointer must not stay here.
        e->dev = nullptr;
    } else {
        e->flags |= CON_DRIVER_ATTR;
    }
}

void unregister_work_fn(work_item*) {
    for (auto& e : vt_con_drivers) {
        // Exactly ZOMBIE: vt_unregister_driver overwrites all other flags.
        if (e.flags != CON_DRIVER_ZOMBIE || e.ops) continue;
        if (e.dev) device_unregister(e.dev);
        // Frees the slot. This comes after device_unregister because the device's attributes use
        // this entry as their driver data.
        e = {};
    }
}
VT_DECLARE_WORK(vt_driver_unregister_work, unregister_work_fn);

int vtconsole_class_init() {
    int err = class_register(&vtconsole_class);
    if (err) {
        printk(KERN_WARNING "Unable to create vt console class; errno = %d\n", err);
        // A missing class costs only the sysfs devices, so the failure is not passed on.
        return 0;
    }
    vtconsole_class_ready = true;
    // Catches up on drivers registered before the class; the ATTR test prevents a second device.
    for (auto& e : vt_con_drivers)
        if (e.ops && !(e.flags & CON_DRIVER_ATTR)) entry_device(&e);
    return 0;
}
postcore_initcall(vtconsole_class_init);

}  // namespace

extern "C" {

const con_switch_ops* vt_driver_of(unsigned num) {
    const con_switch_ops* ops = num < VT_CONSOLES ? vt_con_driver_map[num] : nullptr;
    return ops ? ops : vt_default_driver;
}

void vt_con_drivers_start(const con_switch_ops* ops, const char* desc) {
    if (!vt_default_driver) vt_default_driver = ops;
    con_driver_entry& e = vt_con_drivers[0];
    // Without CON_DRIVER_MODULE this driver is refused by vt_unbind_driver and serves as the
    // system driver.
    e = {ops, desc, nullptr, 0, 0, VT_CONSOLES - 1, CON_DRIVER_STARTED};
    for (auto& m : vt_con_driver_map) m = ops;
}

bool vt_driver_bound(const con_switch_ops* ops) {
    for (auto* m : vt_con_driver_map)
        if (m == ops) return true;
    return false;
}

int vt_bind_driver(const con_switch_ops* ops, int first, int last, bool default_choice) {
    con_driver_entry* e = entry_of(ops);
    if (!e) return -ENODEV;
    // vt_unbind_driver clears STARTED when the last console leaves, so a later bind runs startup()
    // again.
    if (!(e->flags & CON_DRIVER_STARTED)) {
        ops->startup();
        e->flags |= CON_DRIVER_STARTED;
    }
    if (default_choice) vt_default_driver = ops;
    // The request is cut to the range the driver registered for; an empty result leaves the loop
    // with nothing to do.
    if (first < e->first) first = e->first;
    if (last > e->last) last = e->last;
    vc_record* last_bound = nullptr;
    vc_record* visible = nullptr;
    for (int i = first; i <= last; i++) {
        vt_con_driver_map[i] = ops;
        vc_record* vc = vt_console_get((unsigned)i);
        // The map entry is already set, so a console that is set up later still finds the new
        // driver through vt_driver_of.
        if (!vc || !vc->sw) continue;
        last_bound = vc;
        if (vt_console_visible(vc)) {
            visible = vc;
            vt_cursor_hide(vc);
        }
        // The cursor is hidden and the screen saved before the old driver's deinit runs.
        vt_screen_save(vc);
        bool old_colour = vc_flag(vc, VC_COLOUR);
        if (vc->sw->deinit) vc->sw->deinit(vc);
        vc->origin = vc->screenbuf;
        unsigned old_cols = vc->cols, old_rows = vc->rows;
        uni_dict* map = vc->unimap;
        vc->unimap = nullptr;  // the map stays with the console
        vt_visual_setup(vc, (unsigned)i, false);
        vc->unimap = map;
        // The driver's init may ask for another size through the resize
        // path; keep the buffer consistent with the geometry it reported.
        if (vc->cols != old_cols || vc->rows != old_rows) {
            // The old size is put back first so that the resize sees a real change and a buffer
            // that matches it. Going from 80x25 to 128x48, row_size returns to 160 and the buffer
            // to 4000 bytes before 128x48 is requested.
            unsigned nc = vc->cols, nr = vc->rows;
            vc->cols = old_cols;
            vc->rows = old_rows;
            vc->row_size = old_cols * 2;
            vc->screen_buffer_bytes = old_cols * old_rows * 2;
            vt_console_resize(vc->port.tty, vc, nc, nr, false);
        }
        vt_origin_refresh(vc);
        vt_attr_refresh(vc);
        // Attributes made for colour do not suit mono and the reverse, so each cell keeps its
        // character and takes the erase attribute: 0x1741 with erase_cell 0x0720 becomes 0x0741.
        if (old_colour != vc_flag(vc, VC_COLOUR)) {
            for (u16* p = vc->origin; p < vc->origin + vc->rows * vc->cols; p++)
                *p = (u16)((*p & 0xff) | (vc->erase_cell & 0xff00));
        }
    }
    printk(KERN_INFO "Console: switching ");
    // Messages count consoles from 1, so the range 0-5 is printed as 1-6.
    if (!default_choice) printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
    if (last_bound)
        printk(KERN_CONT "to %s %s %ux%u\n", vc_flag(last_bound, VC_COLOUR) ? "colour" : "mono", e->desc,
               last_bound->cols, last_bound->rows);
    else
        printk(KERN_CONT "to %s\n", e->desc);
    if (visible) vt_screen_redraw(visible, false);
    return 0;
}

int vt_unbind_driver(const con_switch_ops* ops, int first, int last, bool) {
    con_driver_entry* e = entry_of(ops);
    if (!e || !(e->flags & CON_DRIVER_MODULE)) return -ENODEV;
    con_driver_entry* repl = nullptr;
    // The lowest other slot takes over, whether or not it is a module.
    for (auto& o : vt_con_drivers)
        if (o.ops && o.ops != ops) {
            repl = &o;
            break;
        }
    if (!repl) return -ENODEV;
    if (!vt_driver_bound(ops)) return 0;
    if (first < e->first) first = e->first;
    if (last > e->last) last = e->last;
    // Cleared before the checks below, so that vt_driver_bound tells whether ops still holds
    // consoles outside the range.
    for (int i = first; i <= last; i++)
        if (vt_con_driver_map[i] == ops) vt_con_driver_map[i] = nullptr;
    if (!vt_driver_bound(repl->ops) && !(repl->flags & CON_DRIVER_STARTED)) {
        repl->ops->startup();
        repl->flags |= CON_DRIVER_STARTED;
    }
    if (!vt_driver_bound(ops)) e->flags &= ~CON_DRIVER_STARTED;
    // The default must not remain the leaving driver, or vt_unregister_driver would refuse it with
    // -EINVAL.
    const con_switch_ops* keep = vt_default_driver;
    if (keep == ops) keep = repl->ops;
    int err = vt_bind_driver(repl->ops, first, last, false);
    vt_default_driver = keep;
    return err;
}

int vt_take_over_console(const con_switch_ops* ops, int first, int last, bool default_choice) {
    int err = 0;
    if (entry_of(ops)) {
        err = -EBUSY;
    } else {
        const char* desc = ops->startup ? ops->startup() : nullptr;
        if (!desc) return -ENODEV;
        con_driver_entry* e = nullptr;
        // A zombie slot has null ops too, but its device may still exist, so it is passed over.
        for (int i = 0; i < 16; i++)
            if (!vt_con_drivers[i].ops && !(vt_con_drivers[i].flags & CON_DRIVER_ZOMBIE)) {
                e = &vt_con_drivers[i];
                e->node = i;
                break;
            }
        if (!e) return -EINVAL;
        e->ops = ops;
        e->desc = desc;
        e->flags = CON_DRIVER_MODULE | CON_DRIVER_STARTED;
        e->first = first;
        e->last = last;
        entry_device(e);
    }
    // -EBUSY only means the driver was registered before; its consoles are still bound.
    if (!err || err == -EBUSY) err = vt_bind_driver(ops, first, last, default_choice);
    return err;
}

int vt_unregister_driver(const con_switch_ops* ops) {
    con_driver_entry* e = entry_of(ops);
    if (!e) return -ENODEV;
    if (vt_driver_bound(ops)) return -EBUSY;
    if (ops == vt_default_driver) return -EINVAL;
    // From here entry_of no longer finds the driver, while the ZOMBIE flag holds the slot for the
    // work item.
    e->ops = nullptr;
    e->flags = CON_DRIVER_ZOMBIE;
    schedule_work(&vt_driver_unregister_work);
    return 0;
}

}
