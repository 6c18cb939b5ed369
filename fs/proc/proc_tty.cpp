// /proc/tty: the registered terminal drivers with their device numbers
// and types, and a file per driver that has a report of its own.
#include <orvex/mutex.h>
#include <orvex/seq_file.h>
#include <orvex/tty.h>

#include "internal.h"

extern "C" {
// The listing below walks tty_driver_list with this mutex held from proc_tty_drivers_start to
// proc_tty_drivers_stop.
extern mutex tty_registry_mutex;
extern list_head tty_driver_list;
}

// Parent directory of the per-driver files. It stays null until proc_tty_setup has made it, and
// tty_proc_add_driver adds nothing while it is null.
static proc_dir_entry* proc_tty_driver;

static void proc_tty_range_line(seq_file* m, tty_drv* d, u32 first, unsigned count) {
    seq_printf(m, "%-20s ", d->driver_name ? d->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", d->name);
    // The driver's total d->num, not the count of this piece, picks the form. Major 4, first minor
    // 64 and four devices give first = 0x400040 and the text "4 64-67".
    if (d->num < 2) seq_printf(m, "%3d %7d ", (int)(first >> 20), (int)(first & 0xfffff));
    else seq_printf(m, "%3d %d-%d ", (int)(first >> 20), (int)(first & 0xfffff), (int)(first & 0xfffff) + (int)count - 1);
    switch (d->type) {
    case 0:
        seq_puts(m, "system");
        if (d->subtype == 1) seq_puts(m, ":/dev/tty");
        else if (d->subtype == 2) seq_puts(m, ":vtmaster");
        else if (d->subtype == 3) seq_puts(m, ":console");
        break;
    case 1:
        seq_puts(m, "console");
        break;
    case 2:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        seq_puts(m, d->subtype == PTY_TYPE_MASTER ? "pty:master" : d->subtype == PTY_TYPE_SLAVE ? "pty:slave" : "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", d->type, d->subtype);
    }
    seq_putc(m, '\n');
}

static int proc_tty_drivers_show(seq_file* m, void* v) {
    tty_drv* d = list_entry((list_head*)v, tty_drv, list);
    // The fixed lines belong to the record of the first driver, so they come out once per full
    // listing, and not at all when the list is empty. Their type strings carry their own newline.
    if (&d->list == tty_driver_list.next) {
        static const struct {
            const char* path;
            const char* node;
            int major, minor;
            const char* type;
        } fixed[] = {
            {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
            {"/dev/console", "console", 5, 1, "system:console\n"},
            {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
            {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
        };
        for (auto& f : fixed) {
            seq_printf(m, "%-20s /dev/%-8s ", f.path, f.node);
            seq_printf(m, "%3d %7d ", f.major, f.minor);
            seq_puts(m, f.type);
        }
    }
    // One line per major the driver's numbers span.
    u32 first = ((u32)d->major << 20) | (u32)d->first_minor;
    unsigned left = d->num;
    // Each pass stops at the end of a major. With first minor 0xffffe and four devices, the first
    // line covers two minors and the second starts at minor 0 of the next major. The test comes
    // last so that a driver with num 0 still gets a line.
    do {
        u32 next_major = ((first >> 20) + 1) << 20;
        unsigned n = next_major - first < left ? next_major - first : left;
        proc_tty_range_line(m, d, first, n);
        first += n;
        left -= n;
    } while (left);
    return 0;
}

static void* proc_tty_drivers_start(seq_file*, s64* pos) {
    // The lock is taken even when no record is left, because seq_file calls stop after start in
    // that case too.
    mutex_lock(&tty_registry_mutex);
    return seq_list_nth(&tty_driver_list, *pos);
}
static void* proc_tty_drivers_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &tty_driver_list, pos); }
static void proc_tty_drivers_stop(seq_file*, void*) { mutex_unlock(&tty_registry_mutex); }

static const seq_ops proc_tty_drivers_seq_ops = {proc_tty_drivers_start, proc_tty_drivers_stop, proc_tty_drivers_next,
                                                 proc_tty_drivers_show};

static int proc_tty_driver_show(seq_file* m, void*) {
    tty_drv* d = (tty_drv*)m->sf_private;
    return d->ops->proc_print(m, d);
}

void tty_proc_add_driver(tty_drv* d) {
    // A second call for a driver that already has its file does nothing, and proc_tty_driver_show
    // can call proc_print unchecked because no file is made without it.
    if (!d->driver_name || d->proc_node || !d->ops || !d->ops->proc_print || !proc_tty_driver) return;
    d->proc_node = proc_create_single_data(d->driver_name, 0, proc_tty_driver, proc_tty_driver_show, d);
}

void tty_proc_remove_driver(tty_drv* d) {
    if (!d->proc_node) return;
    remove_proc_entry(d->driver_name, proc_tty_driver);
    // Clearing the pointer makes a repeated removal harmless and lets the driver be added again.
    d->proc_node = nullptr;
}

void proc_tty_setup() {
    // "tty" has to exist before the paths below it can be resolved, so nothing else is tried if it
    // fails.
    if (!proc_mkdir("tty", nullptr)) return;
    proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
    proc_create_seq("tty/drivers", 0, nullptr, &proc_tty_drivers_seq_ops);
    proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
}
