// Screen-memory devices (major 7): "vcs" characters, "vcsa" cells with a
// header, "vcsu" code points, of the foreground console (minor 0) or of
// console n - 1 (minor n), with polling for updates.
#include <orvex/cdev.h>
#include <orvex/console.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/poll.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/vt.h>
#include <orvex/wait.h>

#include "vt_internal.h"

namespace {

// The two top bits of an 8-bit minor choose the format and the low six the console: 0x83 is cells
// with attributes of console index 2. Both format bits together are refused.
constexpr unsigned kUni = 0x40, kAttr = 0x80;
constexpr u32 kMajor = 7;
u32 vcs_dev(unsigned minor) { return kMajor << 20 | minor; }
unsigned file_minor(file* f) { return f->inode->i_devnum & 0xfffff; }

device_class vc_class = {.name = "vc"};
// Stays false until vcs_setup() has registered the class. Node requests before that do nothing,
// and setup then makes the nodes for consoles that already exist.
bool vc_class_ready;

// Callers hold the console lock and look the console up again whenever they have dropped it,
// because it may be removed, or for minor 0 switched, in between. *viewed is true only for minor
// 0, even if a numbered console happens to be in front.
vc_record* vcs_target(unsigned minor, bool* viewed) {
    unsigned c = minor & 0x3f;
    *viewed = c == 0;
    return vt_console_get(c ? c - 1 : (unsigned)vt_foreground);
}

// Size in bytes for the format: an 80 by 25 screen gives 2000 for characters, 4004 for cells with
// the four-byte header, and 8000 for code points.
long vcs_data_size(vc_record* vc, unsigned minor) {
    if ((minor & kUni) && (minor & kAttr)) return -EOPNOTSUPP;
    long cells = (long)vc->rows * vc->cols;
    if (minor & kAttr) return cells * 2 + 4;
    if (minor & kUni) return cells * 4;
    return cells;
}

// Attached to an open file the first time it polls or asks for SIGIO: it
// listens on the console notifier for updates and removal of its console.
struct vcs_poll_record {
    notifier_entry nb;
    unsigned console;  // minor bits 0-5: 0 follows the foreground console
    // The last event not yet acknowledged by a read, or 0 for none.
    u32 event;
    waitqueue_head waitq;
    fasync_entry* fasync;
};

int vcs_event_notify(notifier_entry* nb, unsigned long event, void* data) {
    if (event != VT_EVENT_UPDATE && event != VT_EVENT_DEALLOCATE) return NOTIFY_OK;
    vcs_poll_record* rec = container_of(nb, vcs_poll_record, nb);
    vc_record* vc = ((vt_notifier_param*)data)->vc;
    // Worked out at each event, so a record for minor 0 follows console switches. A record for
    // minor 3 waits for console index 2.
    unsigned want = rec->console ? rec->console - 1 : (unsigned)vt_foreground;
    if (!vc || vc->num != want) return NOTIFY_OK;
    // The event is stored before the wake-up, so a woken poller finds it.
    rec->event = (u32)event;
    wake_up_interruptible(&rec->waitq);
    kill_fasync(&rec->fasync, SIGPOLL, event == VT_EVENT_UPDATE ? POLL_PRI : POLL_HUP);
    return NOTIFY_OK;
}

// Returns the file's record, creating it on first use, or null when memory runs out.
vcs_poll_record* vcs_poll_data_get(file* f) {
    if (f->private_data) return (vcs_poll_record*)f->private_data;
    vcs_poll_record* rec = (vcs_poll_record*)kzalloc(sizeof *rec, GFP_KERNEL);
    if (!rec) return nullptr;
    rec->console = file_minor(f) & 0x3f;
    // Starts as an update, so the first poll reports something to read.
    rec->event = VT_EVENT_UPDATE;
    init_waitqueue_head(&rec->waitq);
    rec->nb.notifier_call = vcs_event_notify;
    // Two pollers of one file may race to attach a record; one wins.
    void* prev = __sync_val_compare_and_swap(&f->private_data, (void*)nullptr, (void*)rec);
    if (prev) {
        // The losing record was never registered on the notifier, so it can simply be freed.
        kfree(rec);
        return (vcs_poll_record*)prev;
    }
    // Only the winner registers, and only once its fields are set, since events can arrive from
    // here on.
    vt_notify_register(&rec->nb);
    return rec;
}

int vcs_file_open(inode* i, file* f) {
    unsigned minor = i->i_devnum & 0xfffff;
    if ((minor & kUni) && (minor & kAttr)) return -EOPNOTSUPP;
    console_take_lock();
    // Minor 0 can be opened at any time. A numbered console must exist now, but may still go away
    // later, so the other calls check again.
    bool ok = (minor & 0x3f) == 0 || vt_console_allocated((minor & 0x3f) - 1);
    console_release_lock();
    if (!ok) return -ENXIO;
    // Null means no poll record yet; vcs_poll_data_get() takes any other value for a record.
    f->private_data = nullptr;
    return 0;
}

int vcs_file_release(inode*, file* f) {
    if (vcs_poll_record* rec = (vcs_poll_record*)f->private_data) {
        // Unregistering comes first, so that no event can reach the record once it is freed.
        vt_notify_unregister(&rec->nb);
        kfree(rec);
    }
    return 0;
}

int vcs_file_fasync(int fd, file* f, int on) {
    // Turning notification off on a file that never had a record has nothing to undo, so none is
    // allocated for it.
    if (!on && !f->private_data) return 0;
    vcs_poll_record* rec = vcs_poll_data_get(f);
    if (!rec) return -ENOMEM;
    return fasync_helper(fd, f, on, &rec->fasync);
}

s64 vcs_file_seek(file* f, s64 offset, int whence) {
    console_take_lock();
    bool viewed;
    vc_record* vc = vcs_target(file_minor(f), &viewed);
    long size = vc ? vcs_data_size(vc, file_minor(f)) : -ENXIO;
    console_release_lock();
    if (size < 0) return size;
    // The size is that of the screen at this moment, so a seek from the end follows a resize.
    return generic_file_llseek_size(f, offset, whence, size, size);
}

long vcs_file_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) {
    unsigned minor = file_minor(f);
    // Data goes through this buffer in pieces of up to 256 bytes, so that the console lock is not
    // held while user memory is touched, which may fault and sleep. A long read is therefore not
    // one snapshot of the screen.
    u8* page = (u8*)kmalloc(256, GFP_KERNEL);
    if (!page) return -ENOMEM;
    s64 pos = *ppos;
    long done = 0, err = 0;
    if (pos < 0) err = -EINVAL;
    else if ((minor & kUni) && ((pos & 3) || (count & 3))) err = -EINVAL;
    // Cleared before the screen is read, so an update that arrives during the read is still
    // reported by the next poll.
    if (count && f->private_data) ((vcs_poll_record*)f->private_data)->event = 0;
    while (!err && count) {
        console_take_lock();
        bool viewed;
        vc_record* vc = vcs_target(minor, &viewed);
        if (!vc) {
            console_release_lock();
            // Once some bytes have been handed over, losing the console ends the read with a short
            // count instead of an error.
            err = done ? 0 : -ENXIO;
            break;
        }
        long size = vcs_data_size(vc, minor);
        if (size < 0 || pos >= size) {
            console_release_lock();
            if (size < 0) err = size;
            break;
        }
        unsigned n = count > 256 ? 256 : (unsigned)count;
        if (pos + n > size) n = (unsigned)(size - pos);
        // Minor 0 reads what is on display, from view_origin; a numbered console reads from its
        // origin.
        const u16* base = viewed ? vc->view_origin : vc->origin;
        if (minor & kUni) {
            int e = vt_uniscr_check(vc);
            if (e) {
                console_release_lock();
                err = done ? 0 : e;
                break;
            }
            // Position and count are multiples of 4 here, and so is the 256-byte limit, so each
            // piece holds whole code points.
            unsigned cell = (unsigned)(pos / 4), left = n / 4;
            u32* out = (u32*)page;
            while (left) {
                // A run stops at the row's end: 64 code points from column 70 of 80 are copied as
                // 10 and then 54.
                unsigned col = cell % vc->cols, run = min(left, vc->cols - col);
                vt_uniscr_copy_line(vc, out, viewed, cell / vc->cols, col, run);
                out += run;
                cell += run;
                left -= run;
            }
        } else if (minor & kAttr) {
            // The header is rows, columns and two cursor bytes. Rows and columns are capped at 255
            // to fit a byte.
            u8 header[4] = {(u8)min(vc->rows, 255u), (u8)min(vc->cols, 255u)};
            vt_cursor_pos_get(vc, header + 2);
            for (unsigned i = 0; i < n; i++) {
                s64 p = pos + i;
                u8 b;
                if (p < 4) {
                    b = header[p];
                } else {
                    u16 w = vt_screen_word_get(vc, base + (p - 4) / 2);
                    // Each cell gives its high byte first: offset 4 is the high byte of cell 0 and
                    // offset 5 its low byte. The write path uses the same order.
                    b = (p - 4) & 1 ? (u8)w : (u8)(w >> 8);
                }
                page[i] = b;
            }
        } else {
            for (unsigned i = 0; i < n; i++) page[i] = (u8)vt_screen_word_get(vc, base + pos + i);
        }
        console_release_lock();
        unsigned left = (unsigned)copy_to_user(ubuf + done, page, n);
        // left counts the bytes that could not be copied. A fault midway returns what got through,
        // and -EFAULT is given only when nothing did.
        done += n - left;
        pos += n - left;
        count -= n - left;
        if (left) {
            if (!done) err = -EFAULT;
            break;
        }
    }
    kfree(page);
    *ppos = pos;
    return err ? err : done;
}

long vcs_file_write(file* f, user_ptr<const char> ubuf, size_t count, s64* ppos) {
    unsigned minor = file_minor(f);
    if (minor & kUni) return -EOPNOTSUPP;
    u8* page = (u8*)kmalloc(256, GFP_KERNEL);
    if (!page) return -ENOMEM;
    s64 pos = *ppos;
    long done = 0, err = 0;
    console_take_lock();
    bool viewed;
    vc_record* vc = vcs_target(minor, &viewed);
    long size = vc ? vcs_data_size(vc, minor) : -ENXIO;
    console_release_lock();
    if (size < 0) err = size;
    else if (pos < 0 || pos > size) err = -EINVAL;
    else if (pos + (s64)count > size) count = (size_t)(size - pos);
    while (!err && count) {
        unsigned n = count > 256 ? 256 : (unsigned)count;
        // User memory is read before the console lock is taken, since the copy may sleep.
        unsigned left = (unsigned)copy_from_user(page, ubuf + done, n);
        n -= left;
        if (!n) {
            if (!done) err = -EFAULT;
            break;
        }
        console_take_lock();
        // The lock was free during the copy, so the console and its size are fetched again; a
        // shrunken screen shortens or ends the write.
        vc = vcs_target(minor, &viewed);
        if (!vc) {
            console_release_lock();
            if (!done) err = -ENXIO;
            break;
        }
        size = vcs_data_size(vc, minor);
        if (pos >= size) {
            console_release_lock();
            break;
        }
        if (pos + n > size) n = (unsigned)(size - pos);
        u16* base = viewed ? vc->view_origin : vc->origin;
        u8 xy[2];
        // The current position is loaded first, so writing just one of the two cursor bytes keeps
        // the other coordinate.
        vt_cursor_pos_get(vc, xy);
        bool moved = false;
        u16* first = nullptr;
        u16* last = nullptr;
        for (unsigned i = 0; i < n; i++) {
            s64 p = pos + i;
            u16* cell;
            u16 w;
            if (minor & kAttr) {
                if (p < 4) {
                    // Header bytes 0 and 1, the screen size, are accepted and counted but change
                    // nothing; bytes 2 and 3 set the cursor.
                    if (p >= 2) xy[p - 2] = page[i], moved = true;
                    continue;
                }
                cell = base + (p - 4) / 2;
                w = vt_screen_word_get(vc, cell);
                // Only half of the cell is replaced and the other half is kept, so a write may
                // begin or end in the middle of a cell.
                if ((p - 4) & 1) w = (u16)((w & 0xff00) | page[i]);
                else w = (u16)((w & 0x00ff) | page[i] << 8);
            } else {
                cell = base + p;
                // Plain character writes keep the cell's high byte.
                w = (u16)((vt_screen_word_get(vc, cell) & 0xff00) | page[i]);
            }
            vt_screen_word_put(vc, w, cell);
            if (!first) first = cell;
            last = cell;
        }
        // Cursor bytes written through minor 0 are consumed without moving the cursor.
        if (moved && !viewed) vt_cursor_pos_put(vc, xy);
        // Cells are visited in ascending order, so first and last bound everything touched and one
        // redraw covers it. Offsets 5 to 8 touch cells 0 to 2, three cells.
        if (first) vt_update_cells(vc, first, (unsigned)(last - first) + 1);
        console_release_lock();
        done += n;
        pos += n;
        count -= n;
        // A short user copy means the next byte faults, so the write ends with what was stored.
        if (left) break;
    }
    if (done) {
        console_take_lock();
        // One update event per write call, however many pieces it took. It also reaches the poll
        // records of this file's own devices.
        if ((vc = vcs_target(minor, &viewed))) vt_notify(VT_EVENT_UPDATE, vc, 0);
        console_release_lock();
    }
    kfree(page);
    *ppos = pos;
    return err ? err : done;
}

// The file always counts as readable and writable, so a caller waiting for changes must watch
// POLLPRI. That stays set until a read with a nonzero count clears the event.
u32 vcs_file_poll(file* f, poll_table* pt) {
    vcs_poll_record* rec = vcs_poll_data_get(f);
    u32 mask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (!rec) return mask | POLLERR;
    // Joining the queue before looking at the event means an update in between still wakes the
    // caller.
    poll_wait(f, &rec->waitq, pt);
    switch (rec->event) {
    case 0: break;
    case VT_EVENT_UPDATE: mask |= POLLPRI; break;
    case VT_EVENT_DEALLOCATE: mask |= POLLHUP | POLLERR; break;
    default: mask |= POLLERR;
    }
    return mask;
}

const file_ops vcs_fops = {
    .seek = vcs_file_seek,
    .read = vcs_file_read,
    .write = vcs_file_write,
    .poll = vcs_file_poll,
    .open = vcs_file_open,
    .release = vcs_file_release,
    .fasync = vcs_file_fasync,
};

}  // namespace

extern "C" {

// num counts from 0 while names and minors count from 1: console 0 gets vcs1, vcsu1 and vcsa1 at
// minors 1, 65 and 129.
void vcs_make_nodes(unsigned num) {
    if (!vc_class_ready) return;
    device_create(&vc_class, nullptr, vcs_dev(num + 1), nullptr, "vcs%u", num + 1);
    device_create(&vc_class, nullptr, vcs_dev(num + 65), nullptr, "vcsu%u", num + 1);
    device_create(&vc_class, nullptr, vcs_dev(num + 129), nullptr, "vcsa%u", num + 1);
}

// Uses the same three minors as vcs_make_nodes(), so the two must change together.
void vcs_remove_nodes(unsigned num) {
    if (!vc_class_ready) return;
    device_destroy(&vc_class, vcs_dev(num + 1));
    device_destroy(&vc_class, vcs_dev(num + 65));
    device_destroy(&vc_class, vcs_dev(num + 129));
}

void vcs_setup() {
    // The number range and the class come before any node, as each node needs both. 256 minors
    // cover both format bits and the six console bits.
    if (__register_chrdev(kMajor, 0, 256, "vcs", &vcs_fops)) panic("unable to get major %d for vcs device", kMajor);
    if (class_register(&vc_class)) panic("unable to create vc_class");
    // Must be set before the loop below, because vcs_make_nodes() returns at once while it is
    // false.
    vc_class_ready = true;
    device_create(&vc_class, nullptr, vcs_dev(0), nullptr, "vcs");
    device_create(&vc_class, nullptr, vcs_dev(64), nullptr, "vcsu");
    device_create(&vc_class, nullptr, vcs_dev(128), nullptr, "vcsa");
    console_take_lock();
    for (unsigned i = 0; i < VT_CONSOLES; i++)
        if (vt_console_allocated(i)) vcs_make_nodes(i);
    console_release_lock();
}

}
