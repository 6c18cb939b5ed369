// The device files of USB devices, /dev/bus/usb/BBB/DDD (major 189): a
// program reads the descriptors, claims interfaces for the "usbfs" driver,
// runs control and bulk transfers, queues and reaps URBs of every type,
// maps DMA-able transfer memory, and resets endpoints, interfaces and the
// device.  All memory used on behalf of these files is charged against one
// limit, "usbcore.usbfs_memory_mb".
#include <orvex/cdev.h>
#include <orvex/cred.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/mm_area.h>
#include <orvex/delay.h>
#include <orvex/moduleparam.h>
#include <orvex/time.h>
#include <orvex/sprintf.h>
#include <orvex/mutex.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/scatterlist.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

// Serves each open device file with one usbfs_dev_state, through which read, poll, mmap and the
// ioctl dispatch reach the device. An asynchronous request becomes a usbfs_async record that waits
// on the pending list, is moved by the completion callback to the completed list, and is freed
// once a reap command or the release of the file takes it off. The device lock serialises the
// commands and is dropped while one sleeps; the state's spinlock guards the lists against
// completions. On removal a notifier kills the pending requests, wakes the sleepers and unhooks
// the files.
#define USBFS_MINORS (64 * 128)
// Large bulk requests may be split into separately allocated pieces of this size, which avoids one
// big contiguous allocation. Submission, the snoop dump and the copy back to the program all cut
// at this boundary and must agree on it.
#define USBFS_SG_CHUNK 16384u
// Together the two limits keep the total of an isochronous request small enough for the signed
// buffer_length: 128 packets of 98304 bytes are 12,582,912 bytes.
#define USBFS_MAX_ISO_PACKETS 128
#define USBFS_MAX_ISO_PACKET_BYTES 98304u

// In mebibytes, with 0 meaning no limit. It is read afresh at each charge, so a new value affects
// later charges and leaves what is already counted alone.
static unsigned usbfs_memory_mb = 16;
module_param_named_prefix("usbcore", usbfs_memory_mb, usbfs_memory_mb, uint, 0644);
static bool usbfs_snoop;
module_param_named_prefix("usbcore", usbfs_snoop, usbfs_snoop, bool, 0644);
// Caps the bytes dumped per call of snoop_dump. A scatter-gather request calls it once per piece,
// so there the cap applies to each piece and not to the whole request.
static unsigned usbfs_snoop_max = 65536;
module_param_named_prefix("usbcore", usbfs_snoop_max, usbfs_snoop_max, uint, 0644);

#define usbfs_dbg(dev, fmt, ...) _dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
#define snoop(dev, fmt, ...)                                   \
    do {                                                       \
        if (usbfs_snoop) dev_info(dev, fmt, ##__VA_ARGS__);    \
    } while (0)

// Created by open, freed by release. It holds a reference on the device and on the opener's pid
// and credentials, so these outlive a disconnect for as long as the file stays open.
struct usbfs_dev_state {
    list_head list;  // on the device's list of open files
    usb_device* dev;
    file* file;
    spinlock_t lock;
    // Guarded by lock. A request is on at most one of the first two lists, linked through the same
    // asynclist node; mapping_list holds the buffers made by mmap.
    list_head pending_list, completed_list, mapping_list;
    waitqueue_head wait, wait_for_resume;
    // Zero means that no signal is sent on removal. The receiver is the task that opened the file,
    // whichever task sets the signal later.
    int disconnect_signal;
    pid* disconnect_pid;
    const cred* cred;
    u32 disconnect_cookie;
    // Bit n of the claimed and allowed masks stands for interface n, hence the refusal of numbers
    // from 32 up. The stopped mask is indexed by bulk_endpoint instead: bits 0 to 15 for OUT and
    // 16 to 31 for IN.
    u32 claimed_intf_mask, stopped_bulk_mask, allowed_intf_mask, resume_pending;
    bool may_suspend, restricted;
};

// One buffer shared between a program's mapping and the controller. It lives until both counters
// are zero, so unmapping it during a transfer does not free the pages under the URB.
struct usbfs_memory {
    list_head memlist;
    int mapping_refs, urb_refs;
    size_t size;
    void* mem;
    dma_addr_t dma_handle;
    // The user address at the time of the mmap. The distance of a request's buffer from it is also
    // the offset into mem and from dma_handle.
    unsigned long vm_start;
    usbfs_dev_state* ps;
};

// Owns the URB, the setup packet and either the private data buffer or one count in
// usbm->urb_refs. free_async gives all of it back together with the memory charge.
struct usbfs_async {
    list_head asynclist;
    usbfs_dev_state* ps;
    pid* pid;
    const cred* cred;
    int completion_signal;
    // Stays -1 for a control request on endpoint 0, so cancelling the requests of one interface
    // passes it over.
    int intf_number;
    // Set only for an IN request with data in a private kernel buffer. Null tells processcompl to
    // copy no data, as for OUT requests and for mapped memory, which the program sees directly.
    user_ptr<u8> user_buffer;
    user_ptr<void> userurb;
    u32 userurb_sigval;
    urb* urb;
    usbfs_memory* usbm;
    unsigned charged_bytes;
    // Taken from the URB in the completion callback; valid once the record is on the completed
    // list.
    int status;
    // The endpoint number, plus 16 for IN: 0x02 gives 2 and 0x82 gives 18. Zero marks a request
    // that is not bulk, which is unambiguous because endpoint 0 is a control endpoint.
    u8 bulk_endpoint;
    // 0 for an ordinary request, 1 for one submitted as a continuation, 2 for one that
    // cancel_bulk_urbs has marked for unlinking.
    u8 continuation_state;
};

// The records programs pass (processor byte order, 32-bit pointers).
struct usbfs_ctrltransfer {
    u8 bRequestType, bRequest;
    u16 wValue, wIndex, wLength;
    u32 timeout;
    u32 data;
};
// Programs fill these records in themselves, so a field cannot be moved or resized without
// breaking them; the assertions catch a change in total size.
static_assert(sizeof(usbfs_ctrltransfer) == 16);
struct usbfs_bulktransfer {
    u32 ep, len, timeout, data;
};
struct usbfs_setinterface {
    u32 interface, altsetting;
};
struct usbfs_disconnectsignal {
    u32 signr, context;
};
struct usbfs_connectinfo {
    u32 devnum;
    u8 slow, pad[3];
};
struct usbfs_getdriver {
    u32 interface;
    char driver[256];
};
struct usbfs_ioctl {
    s32 ifno, ioctl_code;
    u32 data;
};
struct usbfs_disconnect_claim {
    u32 interface, flags;
    char driver[256];
};
struct usbfs_conninfo_ex {
    u32 size, busnum, devnum, speed;
    u8 num_ports, ports[7];
};
static_assert(sizeof(usbfs_conninfo_ex) == 24);
// Read at submission; on reaping only status, actual_length and error_count are written back. For
// an isochronous request the array of usbfs_iso_packet follows directly, starting at byte 44.
struct usbfs_urb {
    u8 type, endpoint, pad[2];
    s32 status;
    u32 flags;
    u32 buffer;
    // On a bulk endpoint with streams, number_of_packets carries the stream id instead of a packet
    // count.
    s32 buffer_length, actual_length, start_frame, number_of_packets, error_count;
    u32 signr;
    u32 usercontext;
};
static_assert(sizeof(usbfs_urb) == 44);
struct usbfs_iso_packet {
    u32 length, actual_length, status;
};

#define USBFS_URB_SHORT_NOT_OK 0x01u
#define USBFS_URB_ISO_ASAP 0x02u
#define USBFS_URB_BULK_CONTINUATION 0x04u
#define USBFS_URB_NO_FSBR 0x20u
#define USBFS_URB_ZERO_PACKET 0x40u
#define USBFS_URB_NO_INTERRUPT 0x80u

#define USBFS_URB_TYPE_ISO 0
#define USBFS_URB_TYPE_INTERRUPT 1
#define USBFS_URB_TYPE_CONTROL 2
#define USBFS_URB_TYPE_BULK 3

#define USBFS_CAP_ZERO_PACKET 0x01u
#define USBFS_CAP_BULK_CONTINUATION 0x02u
#define USBFS_CAP_NO_PACKET_SIZE_LIM 0x04u
#define USBFS_CAP_BULK_SCATTER_GATHER 0x08u
#define USBFS_CAP_REAP_AFTER_DISCONNECT 0x10u
#define USBFS_CAP_MMAP 0x20u
#define USBFS_CAP_DROP_PRIVILEGES 0x40u
#define USBFS_CAP_CONNINFO_EX 0x80u

// Guards the filelist of the devices. Open and release take it while holding the device lock, so
// code that holds it must not go on to take a device lock.
static DEFINE_MUTEX(usbfs_mutex);

static inline void usb_lock_device(usb_device* udev) { mutex_lock(&udev->dev.lock); }
static inline void usb_unlock_device(usb_device* udev) { mutex_unlock(&udev->dev.lock); }
// An empty list node means that usbfs_device_gone has already unhooked this file. The state test
// also catches a detached device whose notifier has not reached the file yet.
static inline bool connected(usbfs_dev_state* ps) {
    return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED;
}

// --- memory accounting -------------------------------------------------------------------

static DEFINE_SPINLOCK(usbfs_memory_lock);
static u64 usbfs_memory_usage;

// Either counts the whole amount or changes nothing. With the limit at 16, which is 16,777,216
// bytes, a usage of 16,777,000 refuses a charge of 300 with -ENOMEM. Each success must be matched
// by one uncharge of the same amount, or the budget shared by all files shrinks for good.
static int usbfs_memory_charge(u64 amount) {
    u64 limit = (u64)READ_ONCE(usbfs_memory_mb) << 20;
    spinlock_irqsave_guard g(&usbfs_memory_lock);
    if (limit && usbfs_memory_usage + amount > limit) return -ENOMEM;
    usbfs_memory_usage += amount;
    return 0;
}

static void usbfs_memory_uncharge(u64 amount) {
    spinlock_irqsave_guard g(&usbfs_memory_lock);
    // Stops at zero, since wrapping the unsigned counter would make later charges fail.
    usbfs_memory_usage = amount > usbfs_memory_usage ? 0 : usbfs_memory_usage - amount;
}

// --- signals -------------------------------------------------------------------------------

static void usbfs_signal(int sig, int err, u32 value, pid* p, const cred* c) {
    signal_send_to_pid_with_cred(sig, err, value, p, c);
}

// --- reading the descriptors ----------------------------------------------------------------

static long usbfs_file_read(file* f, user_ptr<char> buf, size_t nbytes, s64* ppos) {
    auto* ps = (usbfs_dev_state*)f->private_data;
    usb_device* dev = ps->dev;
    s64 pos = *ppos;
    long ret = 0;
    usb_lock_device(dev);
    if (!connected(ps)) {
        ret = -ENODEV;
        goto out;
    }
    if (pos < 0) {
        ret = -EINVAL;
        goto out;
    }
    if (pos < (s64)sizeof(usb_device_desc)) {
        // Works on a copy, because the byte order is changed for the reader and the device's own
        // descriptor must stay as it was received.
        usb_device_desc d = dev->descriptor;
        // Multi-byte fields in the processor's byte order.
        u16 words[4] = {usb_le16(d.bcdUSB), usb_le16(d.idVendor), usb_le16(d.idProduct), usb_le16(d.bcdDevice)};
        memcpy(d.bcdUSB, &words[0], 2);
        memcpy(d.idVendor, &words[1], 2);
        memcpy(d.idProduct, &words[2], 2);
        memcpy(d.bcdDevice, &words[3], 2);
        // What is left of the descriptor from pos on: it has 18 bytes, so at position 10 at most 8
        // are copied here and the loop below continues with the configurations.
        size_t len = sizeof d - (size_t)pos;
        if (len > nbytes) len = nbytes;
        if (copy_to_user(buf, (u8*)&d + pos, len)) {
            ret = -EFAULT;
            goto out;
        }
        *ppos += (s64)len;
        buf += len;
        nbytes -= len;
        ret += (long)len;
    }
    {
        // File offset at which configuration i begins. If the first has a wTotalLength of 32, it
        // covers offsets 18 to 49 and the second begins at 50.
        s64 anypos = sizeof(usb_device_desc);
        for (unsigned i = 0; nbytes && i < dev->descriptor.bNumConfigurations && dev->config; i++) {
            usb_config_desc* cd = &dev->config[i].desc;
            s64 total = usb_le16(cd->wTotalLength);
            // A configuration that lies wholly before the position is skipped and only moves
            // anypos forward.
            if (*ppos < anypos + total) {
                s64 off = *ppos - anypos;
                size_t len = (size_t)(total - off);
                if (len > nbytes) len = nbytes;
                // Only what was stored of the configuration is copied.
                s64 stored = usb_le16(((usb_config_desc*)dev->rawdescriptors[i])->wTotalLength);
                if (stored > total) stored = total;
                // The position, the remaining count and the result advance by len and not by alen,
                // so the offsets of later configurations depend on wTotalLength alone.
                if (off < stored) {
                    size_t alen = (size_t)(stored - off);
                    if (alen > len) alen = len;
                    if (copy_to_user(buf, dev->rawdescriptors[i] + off, alen)) {
                        ret = -EFAULT;
                        goto out;
                    }
                }
                *ppos += (s64)len;
                buf += len;
                nbytes -= len;
                ret += (long)len;
            }
            anypos += total;
        }
    }
out:
    usb_unlock_device(dev);
    return ret;
}

// --- asynchronous requests: records ---------------------------------------------------------

static usbfs_async* alloc_async(unsigned numisoframes) {
    auto* as = (usbfs_async*)kzalloc(sizeof(usbfs_async), GFP_KERNEL);
    if (!as) return nullptr;
    as->urb = usb_alloc_urb((int)numisoframes, GFP_KERNEL);
    if (!as->urb) {
        kfree(as);
        return nullptr;
    }
    return as;
}

// count points at one of the two counters in usbm, which is lowered under the lock that also
// protects the test of both. Whoever drops the last reference frees the buffer, so a caller must
// not touch usbm afterwards.
static void usbfs_dec_memory_use_count(usbfs_memory* usbm, int* count) {
    usbfs_dev_state* ps = usbm->ps;
    usb_host_ctrl* hcd = bus_to_hcd(ps->dev->bus);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    --*count;
    if (usbm->urb_refs == 0 && usbm->mapping_refs == 0) {
        // Once it is off the list, find_memory_area can no longer hand it out, so the pages can be
        // freed after the lock is dropped.
        list_del(&usbm->memlist);
        spin_unlock_irqrestore(&ps->lock, flags);
        usb_host_pages_free(hcd, usbm->size, usbm->mem, usbm->dma_handle);
        usbfs_memory_uncharge(usbm->size + sizeof(usbfs_memory));
        kfree(usbm);
        return;
    }
    spin_unlock_irqrestore(&ps->lock, flags);
}

// Expects a record that is on no list and whose URB is not in flight: one taken by
// async_getcompleted, or one whose submission failed.
static void free_async(usbfs_async* as) {
    put_pid(as->pid);
    if (as->cred) cred_put(as->cred);
    urb* u = as->urb;
    // num_sgs counts the pieces attached so far, not the size of the table, so a table whose
    // filling broke off halfway is freed correctly.
    for (int i = 0; i < u->num_sgs; i++) {
        scatterlist* sg = &((scatterlist*)u->sg)[i];
        kfree(sg_virt(sg));
    }
    kfree(u->sg);
    // A buffer inside mapped memory belongs to the mapping; only this request's count on it is
    // dropped.
    if (!as->usbm)
        kfree(u->transfer_buffer);
    else
        usbfs_dec_memory_use_count(as->usbm, &as->usbm->urb_refs);
    kfree(u->setup_packet);
    usb_free_urb(u);
    usbfs_memory_uncharge(as->charged_bytes);
    kfree(as);
}

static void async_newpending(usbfs_async* as) {
    usbfs_dev_state* ps = as->ps;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_add_tail(&as->asynclist, &ps->pending_list);
    spin_unlock_irqrestore(&ps->lock, flags);
}

static void async_removepending(usbfs_async* as) {
    usbfs_dev_state* ps = as->ps;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    list_del_init(&as->asynclist);
    spin_unlock_irqrestore(&ps->lock, flags);
}

// Hands over the oldest completed request. Once off the list it belongs to the caller, who must
// end with free_async; two threads reaping at once cannot get the same one.
static usbfs_async* async_getcompleted(usbfs_dev_state* ps) {
    unsigned long flags;
    usbfs_async* as = nullptr;
    spin_lock_irqsave(&ps->lock, flags);
    if (!list_empty(&ps->completed_list)) {
        as = list_first_entry(&ps->completed_list, usbfs_async, asynclist);
        list_del_init(&as->asynclist);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    return as;
}

// The caller must hold ps->lock and keep it until it has its own reference on the URB, or a reaper
// could free the record in between. A request that has already completed is not found here.
static usbfs_async* async_getpending(usbfs_dev_state* ps, user_ptr<void> userurb) {
    usbfs_async* as;
    list_for_each_entry(as, &ps->pending_list, asynclist) if (as->userurb == userurb) {
        list_del_init(&as->asynclist);
        return as;
    }
    return nullptr;
}

static const char* pipe_type_name(unsigned pipe) {
    static const char* const names[4] = {"isoc", "int", "ctrl", "bulk"};
    return names[usb_pipetype(pipe)];
}

// Sixteen bytes at three characters each take 48 characters, and the terminator fills the 49th.
static void snoop_dump(usb_device* dev, const u8* data, unsigned len) {
    if (!usbfs_snoop) return;
    if (len > usbfs_snoop_max) len = usbfs_snoop_max;
    for (unsigned off = 0; off < len; off += 16) {
        char line[16 * 3 + 1];
        unsigned n = len - off < 16 ? len - off : 16, p = 0;
        for (unsigned i = 0; i < n; i++) p += (unsigned)snprintf(line + p, sizeof line - p, "%02x ", data[off + i]);
        line[p] = 0;
        usbfs_dbg(&dev->dev, "data: %s\n", line);
    }
}

// Takes the pieces of a scatter-gather request in order, each of full chunk size except possibly
// the last, until len is used up.
static void snoop_urb_data(urb* u, unsigned len) {
    if (!usbfs_snoop) return;
    if (u->num_sgs == 0) {
        snoop_dump(u->dev, (const u8*)u->transfer_buffer, len);
        return;
    }
    for (int i = 0; i < u->num_sgs && len; i++) {
        unsigned n = len > USBFS_SG_CHUNK ? USBFS_SG_CHUNK : len;
        snoop_dump(u->dev, (const u8*)sg_virt(&((scatterlist*)u->sg)[i]), n);
        len -= n;
    }
}

// Unlinks the continuation requests a failed bulk request left behind,
// newest first, dropping the lock around each unlink.
static void cancel_bulk_urbs(usbfs_dev_state* ps, unsigned bulk_addr, unsigned long* flags) {
    usbfs_async* as;
    list_for_each_entry(as, &ps->pending_list, asynclist) {
        if (as->bulk_endpoint == bulk_addr) {
            // An ordinary request on the same endpoint begins a new transfer, so marking stops
            // there. With continuations A and B followed by an ordinary C, A and B are marked, C
            // is left to run, and the endpoint is not stopped.
            if (as->continuation_state != 1) goto rescan;
            as->continuation_state = 2;
        }
    }
    // Reached only when no new transfer was queued behind the failed one. Continuations submitted
    // from now on are refused until an ordinary request on this endpoint clears the bit.
    ps->stopped_bulk_mask |= 1u << bulk_addr;
rescan:
    list_for_each_entry_reverse(as, &ps->pending_list, asynclist) {
        if (as->continuation_state == 2) {
            // Cleared before the lock is dropped, so that the rescan does not pick the same
            // request again while its unlink is still in progress.
            as->continuation_state = 0;
            urb* u = as->urb;
            // Without this reference the request could complete, be reaped and be freed while the
            // lock is open.
            usb_get_urb(u);
            spin_unlock_irqrestore(&ps->lock, *flags);
            usb_unlink_urb(u);
            usb_free_urb(u);
            spin_lock_irqsave(&ps->lock, *flags);
            // The list may have changed while the lock was open, so the old position in it cannot
            // be trusted and the walk starts over.
            goto rescan;
        }
    }
}

// Called when a URB finishes, fails or is cancelled. It files the record for reaping, stops the
// rest of a failed bulk transfer, wakes reapers and pollers, and signals the submitter if that was
// asked for.
static void usbfs_async_completed(urb* u) {
    auto* as = (usbfs_async*)u->context;
    usbfs_dev_state* ps = as->ps;
    pid* p = nullptr;
    const cred* c = nullptr;
    int signr = 0, errno_ = 0;
    u32 value = 0;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    // Works whether the record is still pending, sits on a private kill list, or was taken off and
    // points at itself, as after usbfs_destroy_async.
    list_move_tail(&as->asynclist, &ps->completed_list);
    as->status = u->status;
    signr = as->completion_signal;
    // All that the signal needs is collected here with references of its own: after the unlock
    // another thread may reap the request and free the record.
    if (signr) {
        errno_ = as->status;
        value = as->userurb_sigval;
        p = pid_get(as->pid);
        c = get_cred(as->cred);
    }
    snoop(&u->dev->dev, "urb complete\n");
    snoop(&u->dev->dev, "userurb %px, ep%d %s-%s, actual_length %u status %d\n", (void*)user_ptr_addr(as->userurb),
          usb_pipeendpoint(u->pipe), pipe_type_name(u->pipe), usb_pipein(u->pipe) ? "in" : "out", u->actual_length,
          u->status);
    if (usb_pipein(u->pipe) && !usb_pipeisoc(u->pipe)) snoop_urb_data(u, u->actual_length);
    // -ECONNRESET and -ENOENT are what unlinked and killed URBs report. Leaving them out keeps a
    // cancellation from being treated as a new transfer error that cancels still more requests.
    if (as->status < 0 && as->bulk_endpoint && as->status != -ECONNRESET && as->status != -ENOENT)
        cancel_bulk_urbs(ps, as->bulk_endpoint, &flags);
    wake_up(&ps->wait);
    spin_unlock_irqrestore(&ps->lock, flags);
    // Sent only after the lock is released, from the local copies and not from the record.
    if (signr) {
        usbfs_signal(signr, errno_, value, p, c);
        put_pid(p);
        cred_put(c);
    }
}

// Kills every request on the list, newest first.
static void usbfs_destroy_async(usbfs_dev_state* ps, list_head* list) {
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    while (!list_empty(list)) {
        usbfs_async* as = list_last_entry(list, usbfs_async, asynclist);
        // Taken off before the lock opens, so that each round shortens the list and the loop ends.
        list_del_init(&as->asynclist);
        urb* u = as->urb;
        // Keeps the URB valid through the kill, as a reaper may free the record as soon as the
        // completion has run.
        usb_get_urb(u);
        spin_unlock_irqrestore(&ps->lock, flags);
        usb_kill_urb(u);
        usb_free_urb(u);
        spin_lock_irqsave(&ps->lock, flags);
    }
    spin_unlock_irqrestore(&ps->lock, flags);
}

// The matching requests are first gathered on a list on the stack, since the lock is dropped for
// every kill and a walk over pending_list could not go on across that. The kill loop empties the
// list before this function returns.
static void usbfs_destroy_async_on_interface(usbfs_dev_state* ps, unsigned ifnum) {
    LIST_HEAD(hitlist);
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    usbfs_async *as, *n;
    list_for_each_entry_safe(as, n, &ps->pending_list, asynclist) if (as->intf_number == (int)ifnum)
        list_move_tail(&as->asynclist, &hitlist);
    spin_unlock_irqrestore(&ps->lock, flags);
    usbfs_destroy_async(ps, &hitlist);
}

static void destroy_all_async(usbfs_dev_state* ps) { usbfs_destroy_async(ps, &ps->pending_list); }

// --- the interface driver "usbfs" -----------------------------------------------------------

static int usbfs_driver_probe(usb_interface*, const usb_id_entry*) { return -ENODEV; }

// Clears the claim when the interface is unbound, also when another path than usbfs_releaseintf
// caused it, and then kills the requests still pending on it. The state read here is the pointer
// passed at claim time.
static void usbfs_driver_disconnect(usb_interface* intf) {
    auto* ps = (usbfs_dev_state*)usb_get_intfdata(intf);
    unsigned ifnum = intf->altsetting->desc.bInterfaceNumber;
    if (!ps) return;
    if (ifnum < 32)
        ps->claimed_intf_mask &= ~(1u << ifnum);
    else
        dev_warn(&intf->dev, "interface number %u out of range\n", ifnum);
    usb_set_intfdata(intf, nullptr);
    usbfs_destroy_async_on_interface(ps, ifnum);
}

usb_iface_driver usbfs_driver = {
    .name = "usbfs",
    .probe = usbfs_driver_probe,
    .disconnect = usbfs_driver_disconnect,
};

// Claiming an interface twice from the same file succeeds. That test comes before the restriction,
// so claims made before the file was restricted stay usable.
static int usbfs_claimintf(usbfs_dev_state* ps, unsigned ifnum) {
    if (ifnum >= 32) return -EINVAL;
    if (ps->claimed_intf_mask & (1u << ifnum)) return 0;
    if (ps->restricted && !(ps->allowed_intf_mask & (1u << ifnum))) return -EACCES;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
    if (!intf) return -ENOENT;
    // Keeps the bind from being announced to user space; the release does the same.
    intf->dev.kobj.uevent_suppress = 1;
    int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
    intf->dev.kobj.uevent_suppress = 0;
    if (!err) ps->claimed_intf_mask |= 1u << ifnum;
    return err;
}

// Gives back only what this file has claimed; an interface held by another file or a kernel driver
// yields -EINVAL and is left alone.
static int usbfs_releaseintf(usbfs_dev_state* ps, unsigned ifnum) {
    if (ifnum >= 32) return -EINVAL;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
    if (!intf) return -ENOENT;
    if (!(ps->claimed_intf_mask & (1u << ifnum))) return -EINVAL;
    ps->claimed_intf_mask &= ~(1u << ifnum);
    intf->dev.kobj.uevent_suppress = 1;
    usb_driver_release_interface(&usbfs_driver, intf);
    intf->dev.kobj.uevent_suppress = 0;
    return 0;
}

// Gate for commands that use an interface. An unclaimed one is claimed on the spot with a warning,
// so a program that skips the claim step still works, unless another driver holds the interface or
// the file is restricted.
static int usbfs_checkintf(usbfs_dev_state* ps, unsigned ifnum) {
    if (ps->dev->state != USB_STATE_CONFIGURED) return -EHOSTUNREACH;
    if (ifnum >= 32) return -EINVAL;
    if (ps->claimed_intf_mask & (1u << ifnum)) return 0;
    dev_warn(&ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
             task_pid_nr_ns(current, nullptr), current->comm, ifnum);
    return usbfs_claimintf(ps, ifnum);
}

// Returns the number of the interface that has this endpoint address, or a negative error. It
// searches every alternate setting, so an endpoint of a setting that is not selected is found as
// well.
static int usbfs_findintfep(usb_device* dev, unsigned ep) {
    // Only the direction bit and the four number bits may be set: 0x81 passes, 0x91 is refused.
    if (ep & ~(USB_DIR_IN | 0xfu)) return -EINVAL;
    if (!dev->actconfig) return -ESRCH;
    for (unsigned i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
        usb_interface* intf = dev->actconfig->interface[i];
        if (!intf) continue;
        for (unsigned j = 0; j < intf->num_altsetting; j++) {
            usb_altsetting_rec* alt = &intf->altsetting[j];
            for (unsigned k = 0; k < alt->desc.bNumEndpoints; k++)
                if (alt->endpoint[k].desc.bEndpointAddress == ep) return alt->desc.bInterfaceNumber;
        }
    }
    return -ENOENT;
}

// Decides whether this file may send a control request, by the recipient named in it. Requests to
// an interface or an endpoint need a claim on the interface concerned; other recipients pass.
static int check_ctrlrecip(usbfs_dev_state* ps, unsigned requesttype, unsigned request, unsigned index) {
    usb_device* dev = ps->dev;
    if (dev->state != USB_STATE_UNAUTHENTICATED && dev->state != USB_STATE_ADDRESS &&
        dev->state != USB_STATE_CONFIGURED)
        return -EHOSTUNREACH;
    // Vendor-type requests pass without a claim, because the meaning of their index is up to the
    // device.
    if ((requesttype & 0x60) == 0x40) return 0;
    // A printer-class setting's GET_DEVICE_ID names (interface, setting).
    if (requesttype == 0xa1 && request == 0) {
        // Here the interface is in the high byte. For index 0x0100 this looks up interface 1,
        // setting 0, whereas the general rule below would read the low byte and check interface 0.
        usb_altsetting_rec* alt = dev->actconfig ? usb_find_altsetting_in_config(dev->actconfig, index >> 8, index & 0xff)
                                                 : nullptr;
        if (alt && alt->desc.bInterfaceClass == 7) return 0;
    }
    int ret = 0;
    switch (requesttype & 0x1f) {
    case 1:  // interface
        ret = usbfs_checkintf(ps, index & 0xff);
        break;
    case 2:  // endpoint
        // Endpoint 0 in either direction, 0x00 or 0x80, belongs to no interface.
        if ((index & 0x7f) == 0) return 0;
        ret = usbfs_findintfep(dev, index & 0xff);
        if (ret < 0) {
            // Tolerates a wrong direction bit: if index 0x01 is asked for and only 0x81 exists,
            // the interface of 0x81 is checked. The request itself is sent with the index
            // unchanged.
            int alt = usbfs_findintfep(dev, (index ^ 0x80) & 0xff);
            if (alt >= 0) {
                pr_info("%s: process %i (%s) requesting ep %02x but needs %02x\n", "check_ctrlrecip",
                        task_pid_nr_ns(current, nullptr), current->comm, index & 0xff, (index ^ 0x80) & 0xff);
                ret = alt;
            }
        }
        if (ret >= 0) ret = usbfs_checkintf(ps, (unsigned)ret);
        break;
    }
    return ret;
}

// May return null for an endpoint that is not active at present, even if usbfs_findintfep found
// its address in another setting; callers test for that.
static usb_endpoint_rec* ep_to_host_endpoint(usb_device* dev, unsigned ep) {
    unsigned n = ep & 0xf;
    return (ep & USB_DIR_IN) ? dev->ep_in[n] : dev->ep_out[n];
}

// Only logs a warning; the command that called it goes ahead even with URBs queued on the
// endpoint.
static void check_reset_of_active_ep(usb_device* dev, unsigned epnum, const char* ioctl_name) {
    usb_endpoint_rec* ep = ep_to_host_endpoint(dev, epnum);
    if (ep && !list_empty(&ep->urb_list))
        dev_warn(&dev->dev, "Process %d (%s) called USBDEVFS_%s for active endpoint 0x%02x\n",
                 task_pid_nr_ns(current, nullptr), current->comm, ioctl_name, epnum);
}

// --- open, release, poll ---------------------------------------------------------------------

static int match_devt(device* dev, const void* data) {
    return dev->type == &usb_device_type && dev->devt == *(const u32*)data;
}

// Finds the device by its number, builds the state and hooks it into the device's file list. The
// reference from the lookup is kept in ps->dev until release.
static int usbfs_file_open(inode* i, file* f) {
    auto* ps = (usbfs_dev_state*)kzalloc(sizeof(usbfs_dev_state), GFP_KERNEL);
    if (!ps) return -ENOMEM;
    usb_device* dev = nullptr;
    if (DEVT_MAJOR(i->i_devnum) == USB_DEVICE_MAJOR) {
        u32 devt = i->i_devnum;
        device* d = bus_find_device(&usb_bus_type, nullptr, &devt, match_devt);
        if (d) dev = to_usb_device(d);
    }
    if (!dev) {
        kfree(ps);
        return -ENODEV;
    }
    usb_lock_device(dev);
    // The device may have been detached between the lookup and the moment the lock was obtained.
    if (dev->state == USB_STATE_NOTATTACHED) {
        usb_unlock_device(dev);
        usb_put_dev(dev);
        kfree(ps);
        return -ENODEV;
    }
    ps->dev = dev;
    ps->file = f;
    // All bits set: each interface may be claimed until the drop-privileges command narrows the
    // mask.
    ps->allowed_intf_mask = ~0u;
    spin_lock_init(&ps->lock);
    INIT_LIST_HEAD(&ps->list);
    INIT_LIST_HEAD(&ps->pending_list);
    INIT_LIST_HEAD(&ps->completed_list);
    INIT_LIST_HEAD(&ps->mapping_list);
    init_waitqueue_head(&ps->wait);
    init_waitqueue_head(&ps->wait_for_resume);
    ps->disconnect_pid = get_task_pid(current, PIDTYPE_PID);
    ps->cred = get_cred(current_cred());
    mutex_lock(&usbfs_mutex);
    // From here on the removal notifier can find this file. The lists, lock and wait queues above
    // must be initialised first, since it uses them at once.
    list_add_tail(&ps->list, &dev->filelist);
    mutex_unlock(&usbfs_mutex);
    f->private_data = ps;
    usb_unlock_device(dev);
    snoop(&dev->dev, "opened by process %d: %s\n", task_pid_nr_ns(current, nullptr), current->comm);
    return 0;
}

// Order matters: the file leaves the device's list first, then the claims are given back, the
// pending requests are killed, and finally the completed list, which by then also holds the killed
// ones, is drained. Draining earlier would leave those records behind.
static int usbfs_file_release(inode*, file* f) {
    auto* ps = (usbfs_dev_state*)f->private_data;
    usb_device* dev = ps->dev;
    usb_lock_device(dev);
    usb_hub_drop_port_claims(dev, ps);
    mutex_lock(&usbfs_mutex);
    list_del_init(&ps->list);
    mutex_unlock(&usbfs_mutex);
    // Stops as soon as the mask is empty, so a file without claims does no work here.
    for (unsigned ifnum = 0; ps->claimed_intf_mask && ifnum < 32; ifnum++)
        if (ps->claimed_intf_mask & (1u << ifnum)) usbfs_releaseintf(ps, ifnum);
    destroy_all_async(ps);
    usb_unlock_device(dev);
    put_pid(ps->disconnect_pid);
    cred_put(ps->cred);
    while (usbfs_async* as = async_getcompleted(ps)) free_async(as);
    // Comes after the records are freed, since freeing one that used mapped memory still reaches
    // the bus through ps->dev.
    usb_put_dev(dev);
    // Every mapping holds the file, so none is left here.
    kfree(ps);
    return 0;
}

// A finished request is reported as writable, not readable, and only to a file opened for writing,
// as the reap commands demand that mode.
static u32 usbfs_file_poll(file* f, poll_table* wait) {
    auto* ps = (usbfs_dev_state*)f->private_data;
    u32 mask = 0;
    poll_wait(f, &ps->wait, wait);
    if ((f->mode & FM_WRITE) && !list_empty(&ps->completed_list)) mask |= POLLOUT | POLLWRNORM;
    if (!connected(ps)) mask |= POLLHUP;
    if (list_empty(&ps->list)) mask |= POLLERR;
    return mask;
}

// Detaches each open file from the vanished device. The states themselves stay allocated until
// release, so that programs can still reap what was killed here.
static void usbfs_device_gone(usb_device* udev) {
    mutex_lock(&usbfs_mutex);
    while (!list_empty(&udev->filelist)) {
        usbfs_dev_state* ps = list_first_entry(&udev->filelist, usbfs_dev_state, list);
        // Killing comes before the wake-up, so that a woken reaper finds the cancelled requests
        // already on the completed list.
        destroy_all_async(ps);
        wake_up_all(&ps->wait);
        WRITE_ONCE(ps->resume_pending, 0u);
        wake_up_all(&ps->wait_for_resume);
        // Makes connected() false for good, and lets the loop move on to the next file.
        list_del_init(&ps->list);
        if (ps->disconnect_signal)
            usbfs_signal(ps->disconnect_signal, EPIPE, ps->disconnect_cookie, ps->disconnect_pid, ps->cred);
    }
    mutex_unlock(&usbfs_mutex);
}

static int usbfs_notify(notifier_entry*, unsigned long action, void* dev) {
    if (action == USB_DEVICE_REMOVE) usbfs_device_gone((usb_device*)dev);
    return NOTIFY_OK;
}

static notifier_entry usbfs_nb = {.notifier_call = usbfs_notify};

// --- synchronous transfers -------------------------------------------------------------------

static void usbfs_sync_complete(urb* u) { complete((completion*)u->context); }

// Submits a prepared URB and sleeps until it ends, at most timeout_ms, or without limit if that is
// 0. Callers drop the device lock first. The completion lives on this stack, so the function must
// not return while the URB can still finish.
static int usbfs_sync_urb_wait(urb* u, unsigned timeout_ms, unsigned* actual) {
    completion done;
    init_completion(&done);
    u->context = &done;
    u->complete = usbfs_sync_complete;
    int ret = usb_submit_urb(u, GFP_KERNEL);
    if (ret) {
        *actual = 0;
        return ret;
    }
    unsigned long tmo = timeout_ms ? msecs_to_jiffies(timeout_ms) : MAX_SCHEDULE_TIMEOUT;
    // Positive when the URB finished in time, 0 when the time ran out, negative when a fatal
    // signal arrived; ordinary signals do not interrupt the wait.
    long left = completion_wait_killable_timed(&done, tmo);
    if (left <= 0) {
        usb_kill_urb(u);
        // -ENOENT shows that the kill really stopped the transfer, which is then reported as
        // -ETIMEDOUT or -EINTR. With another status the URB finished just before the kill and its
        // own result is kept.
        ret = u->status == -ENOENT ? (left == 0 ? -ETIMEDOUT : -EINTR) : u->status;
    } else {
        ret = u->status;
    }
    *actual = u->actual_length;
    return ret;
}

// Runs one control transfer on endpoint 0 and returns the number of bytes moved or a negative
// error. Called with the device lock held and returns with it held.
static long proc_control(usbfs_dev_state* ps, user_ptr<void> arg) {
    usb_device* dev = ps->dev;
    usbfs_ctrltransfer ctrl;
    if (copy_from_user(&ctrl, arg, sizeof ctrl)) return -EFAULT;
    int ret = check_ctrlrecip(ps, ctrl.bRequestType, ctrl.bRequest, ctrl.wIndex);
    if (ret) return ret;
    unsigned wLength = ctrl.wLength;
    if (wLength > PAGE_SIZE) return -EINVAL;
    // A whole page is allocated and charged whatever wLength is, which is why the length is
    // limited to one page.
    unsigned charge = PAGE_SIZE + sizeof(urb) + sizeof(usb_ctrlrequest);
    ret = usbfs_memory_charge(charge);
    if (ret) return ret;
    u8* tbuf = (u8*)kzalloc(PAGE_SIZE, GFP_KERNEL);
    auto* dr = (usb_ctrlrequest*)kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO);
    urb* u = usb_alloc_urb(0, GFP_NOIO);
    unsigned actual = 0;
    long result;
    if (!tbuf || !dr || !u) {
        result = -ENOMEM;
        goto done;
    }
    dr->bRequestType = ctrl.bRequestType;
    dr->bRequest = ctrl.bRequest;
    // The setup packet is little-endian, so each 16-bit value is stored low byte first: 0x0100
    // becomes 00 01.
    dr->wValue[0] = (u8)ctrl.wValue;
    dr->wValue[1] = (u8)(ctrl.wValue >> 8);
    dr->wIndex[0] = (u8)ctrl.wIndex;
    dr->wIndex[1] = (u8)(ctrl.wIndex >> 8);
    dr->wLength[0] = (u8)wLength;
    dr->wLength[1] = (u8)(wLength >> 8);
    snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
          ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, wLength);
    {
        // A request without data uses the OUT pipe even when its direction bit says IN, as there
        // is no data stage to receive.
        bool in = (ctrl.bRequestType & USB_DIR_IN) && wLength;
        unsigned pipe = in ? usb_rcvctrlpipe(dev, 0) : usb_sndctrlpipe(dev, 0);
        if (!in && wLength && copy_from_user(tbuf, user_ptr_from_addr<void>(ctrl.data), wLength)) {
            result = -EFAULT;
            goto done;
        }
        usb_fill_control_urb(u, dev, pipe, (u8*)dr, tbuf, wLength, nullptr, nullptr);
        snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", 0, "ctrl", in ? "in" : "out", wLength,
              (int)ctrl.timeout);
        if (!in) snoop_dump(dev, tbuf, wLength);
        // Released for the wait, so that a slow device or a long timeout does not block other
        // users of the device.
        usb_unlock_device(dev);
        int status = usbfs_sync_urb_wait(u, ctrl.timeout, &actual);
        if (dev->quirks & UQ_CONTROL_DELAY) msleep(200);
        usb_lock_device(dev);
        snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", 0, "ctrl", in ? "in" : "out", actual, status);
        // Data that arrived before a timeout or an error is still handed out, although the result
        // is then the error. Only the bytes received are copied, not wLength.
        if (in && actual) {
            snoop_dump(dev, tbuf, actual);
            if (copy_to_user(user_ptr_from_addr<void>(ctrl.data), tbuf, actual)) {
                result = -EFAULT;
                goto done;
            }
        }
        result = status ? status : (long)actual;
        if (status < 0 && status != -EPIPE)
            usbfs_dbg(&dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
                    current->comm, ctrl.bRequestType, ctrl.bRequest, wLength, status);
    }
done:
    usb_free_urb(u);
    kfree(dr);
    kfree(tbuf);
    usbfs_memory_uncharge(charge);
    return result;
}

// Synchronous transfer on a bulk endpoint, or on an interrupt endpoint, which is recognised from
// its descriptor. The interface is claimed first if need be.
static long proc_bulk(usbfs_dev_state* ps, user_ptr<void> arg) {
    usb_device* dev = ps->dev;
    usbfs_bulktransfer bulk;
    if (copy_from_user(&bulk, arg, sizeof bulk)) return -EFAULT;
    int ret = usbfs_findintfep(dev, bulk.ep);
    if (ret < 0) return ret;
    ret = usbfs_checkintf(ps, (unsigned)ret);
    if (ret) return ret;
    unsigned len = bulk.len;
    if (len >= 0x7fffff7fu) return -EINVAL;
    usb_endpoint_rec* ep = ep_to_host_endpoint(dev, bulk.ep);
    if (!ep || !usb_endpoint_maxp(&ep->desc)) return -EINVAL;
    bool in = bulk.ep & USB_DIR_IN;
    unsigned epnum = bulk.ep & 0xf;
    u64 charge = (u64)len + sizeof(urb);
    ret = usbfs_memory_charge(charge);
    if (ret) return ret;
    // A zero-length transfer is allowed and has no buffer, hence the test of len together with
    // tbuf below.
    void* tbuf = len ? kmalloc(len, GFP_KERNEL | __GFP_NOWARN) : nullptr;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    unsigned actual = 0;
    long result;
    if ((len && !tbuf) || !u) {
        result = -ENOMEM;
        goto done;
    }
    if (usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_INT) {
        int interval = ep->desc.bInterval;
        // From high speed up bInterval is an exponent: 4 gives 1 << 3 = 8 units. The clamp to
        // 1..16 keeps the shift between 0 and 15. At lower speeds the value is used as it is.
        if (dev->speed >= USB_SPEED_HIGH) {
            interval = interval < 1 ? 1 : interval > 16 ? 16 : interval;
            interval = 1 << (interval - 1);
        }
        usb_fill_int_urb(u, dev, in ? usb_rcvintpipe(dev, epnum) : usb_sndintpipe(dev, epnum), tbuf, len, nullptr,
                         nullptr, interval);
    } else {
        usb_fill_bulk_urb(u, dev, in ? usb_rcvbulkpipe(dev, epnum) : usb_sndbulkpipe(dev, epnum), tbuf, len,
                          nullptr, nullptr);
    }
    if (!in && len && copy_from_user(tbuf, user_ptr_from_addr<void>(bulk.data), len)) {
        result = -EFAULT;
        goto done;
    }
    snoop(&dev->dev, "ep%d %s-%s, length %u, timeout %d\n", epnum, pipe_type_name(u->pipe), in ? "in" : "out", len,
          (int)bulk.timeout);
    if (!in) snoop_dump(dev, (const u8*)tbuf, len);
    {
        usb_unlock_device(dev);
        int status = usbfs_sync_urb_wait(u, bulk.timeout, &actual);
        usb_lock_device(dev);
        snoop(&dev->dev, "ep%d %s-%s, actual_length %u, status %d\n", epnum, pipe_type_name(u->pipe),
              in ? "in" : "out", actual, status);
        if (in && actual) {
            snoop_dump(dev, (const u8*)tbuf, actual);
            if (copy_to_user(user_ptr_from_addr<void>(bulk.data), tbuf, actual)) {
                result = -EFAULT;
                goto done;
            }
        }
        // The error wins over a partial count, so the program is not told how many bytes were
        // copied above.
        result = status ? status : (long)actual;
    }
done:
    usb_free_urb(u);
    kfree(tbuf);
    usbfs_memory_uncharge(charge);
    return result;
}

static long proc_resetep(usbfs_dev_state* ps, user_ptr<void> arg) {
    u32 ep;
    if (copy_from_user(&ep, arg, sizeof ep)) return -EFAULT;
    int ret = usbfs_findintfep(ps->dev, ep);
    if (ret < 0) return ret;
    ret = usbfs_checkintf(ps, (unsigned)ret);
    if (ret) return ret;
    check_reset_of_active_ep(ps->dev, ep, "RESETEP");
    usb_endpoint_reset_toggle(ps->dev, ep);
    return 0;
}

static long proc_clearhalt(usbfs_dev_state* ps, user_ptr<void> arg) {
    u32 ep;
    if (copy_from_user(&ep, arg, sizeof ep)) return -EFAULT;
    int ret = usbfs_findintfep(ps->dev, ep);
    if (ret < 0) return ret;
    ret = usbfs_checkintf(ps, (unsigned)ret);
    if (ret) return ret;
    check_reset_of_active_ep(ps->dev, ep, "CLEAR_HALT");
    // A bulk pipe is built whatever the endpoint's type; its number and direction come from ep.
    unsigned pipe = (ep & USB_DIR_IN) ? usb_rcvbulkpipe(ps->dev, ep & 0xf) : usb_sndbulkpipe(ps->dev, ep & 0xf);
    return usb_clear_halt(ps->dev, pipe);
}

static long proc_getdriver(usbfs_dev_state* ps, user_ptr<void> arg) {
    usbfs_getdriver gd;
    if (copy_from_user(&gd, arg, sizeof gd)) return -EFAULT;
    // Needs no claim: a program can ask which driver holds an interface before it tries to take
    // it. -ENODATA covers both an unknown interface and one without a driver.
    usb_interface* intf = usb_ifnum_to_if(ps->dev, gd.interface);
    if (!intf || !intf->dev.driver) return -ENODATA;
    strscpy(gd.driver, intf->dev.driver->name, sizeof gd.driver);
    return copy_to_user(arg, &gd, sizeof gd) ? -EFAULT : 0;
}

static long proc_connectinfo(usbfs_dev_state* ps, user_ptr<void> arg) {
    // Zeroed as a whole, so that the padding bytes carry no stack contents to the program.
    usbfs_connectinfo ci = {};
    ci.devnum = (u32)ps->dev->devnum;
    ci.slow = ps->dev->speed == USB_SPEED_LOW;
    return copy_to_user(arg, &ci, sizeof ci) ? -EFAULT : 0;
}

// size comes from the command number, so a program with a shorter record gets just the part it has
// room for, while ci.size reports the full 24 bytes.
static long proc_conninfo_ex(usbfs_dev_state* ps, user_ptr<void> arg, size_t size) {
    if (size < 4) return -EINVAL;
    usbfs_conninfo_ex ci = {};
    usb_device* udev = ps->dev;
    ci.size = sizeof ci;
    ci.busnum = (u32)udev->bus->busnum;
    ci.devnum = (u32)udev->devnum;
    ci.speed = udev->speed;
    u8 ports[8];
    int n = 0;
    // Climbs from the device towards the root hub, so the ports are collected in reverse and
    // turned round below. A device on port 3 of a hub on root port 1 is collected as 3, 1 and
    // reported as 1, 3. A root hub has no parent and reports no ports.
    for (usb_device* d = udev; d->parent && n < 8; d = d->parent) ports[n++] = d->portnum;
    ci.num_ports = (u8)n;
    for (int i = 0; i < n && i < 7; i++) ci.ports[i] = ports[n - 1 - i];
    return copy_to_user(arg, &ci, size < sizeof ci ? size : sizeof ci) ? -EFAULT : 0;
}

static long proc_resetdevice(usbfs_dev_state* ps) {
    usb_device* dev = ps->dev;
    // A reset hits the whole device, so a restricted file may do it only if each interface with a
    // driver is one that it claimed itself.
    if (ps->restricted && dev->actconfig) {
        for (unsigned i = 0; i < dev->actconfig->desc.bNumInterfaces; i++) {
            usb_interface* intf = dev->actconfig->interface[i];
            if (!intf || !intf->dev.driver) continue;
            unsigned number = intf->cur_altsetting->desc.bInterfaceNumber;
            // Numbers from 32 up cannot be claimed here, so such an interface with a driver makes
            // the reset fail.
            if (number < 32 && (ps->claimed_intf_mask & (1u << number))) continue;
            dev_warn(&dev->dev, "usbfs: interface %d claimed by %s while '%s' resets device\n", number,
                     intf->dev.driver->name, current->comm);
            return -EACCES;
        }
    }
    return usb_reset_device(dev);
}

static long proc_setintf(usbfs_dev_state* ps, user_ptr<void> arg) {
    usbfs_setinterface s;
    if (copy_from_user(&s, arg, sizeof s)) return -EFAULT;
    int ret = usbfs_checkintf(ps, s.interface);
    if (ret) return ret;
    // Requests on the old setting are cancelled before the switch, because its endpoints go out of
    // use.
    usbfs_destroy_async_on_interface(ps, s.interface);
    return usb_set_interface(ps->dev, (int)s.interface, (int)s.altsetting);
}

static long proc_setconfig(usbfs_dev_state* ps, user_ptr<void> arg) {
    s32 u;
    if (copy_from_user(&u, arg, sizeof u)) return -EFAULT;
    usb_device* dev = ps->dev;
    usb_config_rec* actconfig = dev->actconfig;
    if (actconfig) {
        for (unsigned i = 0; i < actconfig->desc.bNumInterfaces; i++) {
            usb_interface* intf = actconfig->interface[i];
            // Counts a claim through usbfs as well, including the caller's own, so a program must
            // release its interfaces before it changes the configuration.
            if (intf && intf->dev.driver) {
                dev_warn(&dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                         intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name, current->comm, u);
                return -EBUSY;
            }
        }
    }
    // Asking for the configuration already in use resets it instead of selecting it anew.
    if (actconfig && actconfig->desc.bConfigurationValue == u) return usb_reset_configuration(dev);
    return usb_set_configuration(dev, u);
}

// Carries an ioctl for one interface: two codes unbind or bind its driver, others go to the bound
// driver's own handler. Restricted files are refused, as this could act on interfaces they may not
// claim.
static long proc_ioctl(usbfs_dev_state* ps, usbfs_ioctl* ctl) {
    if (ps->restricted) return -EACCES;
    if (!connected(ps)) return -ENODEV;
    // The 13 size bits in the code limit the buffer to 8191 bytes.
    unsigned size = ((unsigned)ctl->ioctl_code >> 16) & 0x1fff;
    void* buf = nullptr;
    long ret;
    if (size) {
        // Zeroed, so that a handler which fills only part of the buffer does not cause old kernel
        // memory to be copied out.
        buf = kzalloc(size, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        // The top bit of the code means that data goes to the driver; the bit below it, tested at
        // the end, means that data comes back.
        if (((unsigned)ctl->ioctl_code & 0x80000000u) && copy_from_user(buf, user_ptr_from_addr<void>(ctl->data), size)) {
            kfree(buf);
            return -EFAULT;
        }
    }
    usb_interface* intf;
    if (ps->dev->state != USB_STATE_CONFIGURED) {
        ret = -EHOSTUNREACH;
    } else if (!(intf = usb_ifnum_to_if(ps->dev, (unsigned)ctl->ifno))) {
        ret = -EINVAL;
    } else if ((unsigned)ctl->ioctl_code == 0x20005516u) {  // disconnect the bound driver
        if (intf->dev.driver) {
            usb_iface_driver* drv = to_usb_iface_driver(intf->dev.driver);
            usbfs_dbg(&intf->dev, "disconnect by usbfs\n");
            usb_driver_release_interface(drv, intf);
            ret = 0;
        } else {
            ret = -ENODATA;
        }
    } else if ((unsigned)ctl->ioctl_code == 0x20005517u) {  // connect a driver
        ret = intf->dev.driver ? -EBUSY : device_attach(&intf->dev);
        // A positive result means that a driver was bound, which the program sees as plain
        // success.
        if (ret > 0) ret = 0;
    } else {
        usb_iface_driver* drv = intf->dev.driver ? to_usb_iface_driver(intf->dev.driver) : nullptr;
        if (!drv || !drv->unlocked_ioctl) {
            ret = -ENOTTY;
        } else {
            ret = drv->unlocked_ioctl(intf, (unsigned)ctl->ioctl_code, buf);
            if (ret == -ENOIOCTLCMD) ret = -ENOTTY;
        }
    }
    if (ret >= 0 && ((unsigned)ctl->ioctl_code & 0x40000000u) && size &&
        copy_to_user(user_ptr_from_addr<void>(ctl->data), buf, size))
        ret = -EFAULT;
    kfree(buf);
    return ret;
}

static long proc_claim_port(usbfs_dev_state* ps, user_ptr<void> arg) {
    u32 portnum;
    if (copy_from_user(&portnum, arg, sizeof portnum)) return -EFAULT;
    int rc = usb_hub_claim_port(ps->dev, portnum, ps);
    if (rc == 0)
        snoop(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, task_pid_nr_ns(current, nullptr),
              current->comm);
    return rc;
}

static long proc_release_port(usbfs_dev_state* ps, user_ptr<void> arg) {
    u32 portnum;
    if (copy_from_user(&portnum, arg, sizeof portnum)) return -EFAULT;
    return usb_hub_release_port(ps->dev, portnum, ps);
}

static long proc_get_capabilities(usbfs_dev_state* ps, user_ptr<void> arg) {
    u32 caps = USBFS_CAP_ZERO_PACKET | USBFS_CAP_NO_PACKET_SIZE_LIM | USBFS_CAP_REAP_AFTER_DISCONNECT |
               USBFS_CAP_MMAP | USBFS_CAP_DROP_PRIVILEGES | USBFS_CAP_CONNINFO_EX;
    // Every controller of this bus stops a queue at a short packet.
    caps |= USBFS_CAP_BULK_CONTINUATION;
    // Offered only if the controller takes scatter lists; submission uses the same sg_tablesize to
    // decide whether to split a buffer.
    if (ps->dev->bus->sg_tablesize) caps |= USBFS_CAP_BULK_SCATTER_GATHER;
    return copy_to_user(arg, &caps, sizeof caps) ? -EFAULT : 0;
}

// Takes an interface from its present driver and claims it under one hold of the device lock, so
// no other command on the device can slip in between the two steps.
static long proc_disconnect_claim(usbfs_dev_state* ps, user_ptr<void> arg) {
    usbfs_disconnect_claim dc;
    if (copy_from_user(&dc, arg, sizeof dc)) return -EFAULT;
    usb_interface* intf = usb_ifnum_to_if(ps->dev, dc.interface);
    if (!intf) return -EINVAL;
    if (intf->dev.driver) {
        if (ps->restricted) return -EACCES;
        // The name comes from the program and may lack a terminator.
        dc.driver[sizeof dc.driver - 1] = 0;
        bool same = !strncmp(dc.driver, intf->dev.driver->name, sizeof dc.driver);
        // Bit 0 of flags demands that the bound driver has the given name, bit 1 that it has not.
        // With flags 1 and the name "abc", a bound driver "abd" gives -EBUSY and stays bound.
        if (((dc.flags & 1) && !same) || ((dc.flags & 2) && same)) return -EBUSY;
        usb_iface_driver* drv = to_usb_iface_driver(intf->dev.driver);
        usbfs_dbg(&intf->dev, "disconnect by usbfs\n");
        usb_driver_release_interface(drv, intf);
    }
    return usbfs_claimintf(ps, dc.interface);
}

// The streams record: counts, then the endpoint addresses; all endpoints
// must belong to one interface, which is claimed.
static int parse_usbfs_streams(usbfs_dev_state* ps, user_ptr<void> arg, unsigned* num_streams_ret,
                               usb_endpoint_rec*** eps_ret, unsigned* num_eps_ret, usb_interface** intf_ret) {
    u32 counts[2];
    if (copy_from_user(counts, arg, sizeof counts)) return -EFAULT;
    unsigned num_streams = counts[0], num_eps = counts[1];
    if (num_eps < 1 || num_eps > USB_MAXENDPOINTS) return -EINVAL;
    // The stream count matters only when allocating; proc_free_streams passes null and whatever
    // count the program gave is ignored.
    if (num_streams_ret && (num_streams < 2 || num_streams > 65536)) return -EINVAL;
    usb_endpoint_rec** eps = (usb_endpoint_rec**)kmalloc(num_eps * sizeof(*eps), GFP_KERNEL);
    if (!eps) return -ENOMEM;
    usb_interface* intf = nullptr;
    int ret = 0;
    for (unsigned i = 0; i < num_eps; i++) {
        u8 ep;
        // The addresses are single bytes that start at byte 8, right behind the two 32-bit counts.
        if (copy_from_user(&ep, arg + 8 + i, 1)) {
            ret = -EFAULT;
            break;
        }
        eps[i] = ep_to_host_endpoint(ps->dev, ep);
        if (!eps[i]) {
            ret = -EINVAL;
            break;
        }
        int ifnum = usbfs_findintfep(ps->dev, ep);
        if (ifnum < 0) {
            ret = ifnum;
            break;
        }
        // The first endpoint fixes the interface and claims it if necessary; the later ones must
        // match it, so a single claim covers the whole set.
        if (i == 0) {
            ret = usbfs_checkintf(ps, (unsigned)ifnum);
            if (ret < 0) break;
            intf = usb_ifnum_to_if(ps->dev, (unsigned)ifnum);
        } else if (!intf || (unsigned)ifnum != intf->altsetting->desc.bInterfaceNumber) {
            ret = -EINVAL;
            break;
        }
    }
    if (ret) {
        kfree(eps);
        return ret;
    }
    // On success the caller owns the array and must free it; on failure nothing is handed out.
    if (num_streams_ret) *num_streams_ret = num_streams;
    *num_eps_ret = num_eps;
    *eps_ret = eps;
    *intf_ret = intf;
    return 0;
}

static long proc_alloc_streams(usbfs_dev_state* ps, user_ptr<void> arg) {
    unsigned num_streams, num_eps;
    usb_endpoint_rec** eps;
    usb_interface* intf;
    int r = parse_usbfs_streams(ps, arg, &num_streams, &eps, &num_eps, &intf);
    if (r) return r;
    // Pending requests were set up for the old stream arrangement, so they are cancelled before it
    // changes. Freeing streams does the same.
    usbfs_destroy_async_on_interface(ps, intf->altsetting->desc.bInterfaceNumber);
    r = usb_host_alloc_streams(intf, eps, num_eps, num_streams, GFP_KERNEL);
    kfree(eps);
    return r;
}

static long proc_free_streams(usbfs_dev_state* ps, user_ptr<void> arg) {
    unsigned num_eps;
    usb_endpoint_rec** eps;
    usb_interface* intf;
    int r = parse_usbfs_streams(ps, arg, nullptr, &eps, &num_eps, &intf);
    if (r) return r;
    usbfs_destroy_async_on_interface(ps, intf->altsetting->desc.bInterfaceNumber);
    r = usb_host_free_streams(intf, eps, num_eps, GFP_KERNEL);
    kfree(eps);
    return r;
}

static long proc_wait_for_resume(usbfs_dev_state* ps) {
    // The lock is given up for the sleep, since holding it would block the other commands on this
    // device. Removal clears resume_pending and wakes the sleepers, so the wait ends at a
    // disconnect too.
    usb_unlock_device(ps->dev);
    int ret = wait_event_interruptible(ps->wait_for_resume, READ_ONCE(ps->resume_pending) == 0);
    usb_lock_device(ps->dev);
    if (ret) return -EINTR;
    ps->may_suspend = false;
    return 0;
}

// --- asynchronous submission ---------------------------------------------------------------

static usbfs_memory* find_memory_area(usbfs_dev_state* ps, unsigned long uaddr, unsigned long len, int* err) {
    unsigned long flags;
    usbfs_memory* found = nullptr;
    *err = 0;
    spin_lock_irqsave(&ps->lock, flags);
    usbfs_memory* m;
    list_for_each_entry(m, &ps->mapping_list, memlist) {
        if (uaddr >= m->vm_start && uaddr < m->vm_start + m->size) {
            if (uaddr + len > m->vm_start + m->size) {
                *err = -EINVAL;
            } else {
                found = m;
                // Counted under the same lock as the search, so an unmap at this moment cannot
                // free the buffer first.
                m->urb_refs++;
            }
            break;
        }
    }
    spin_unlock_irqrestore(&ps->lock, flags);
    return found;
}

// Checks the program's request, copies in what it needs, builds a usbfs_async with its URB and
// submits it. On success the completion path owns the record; on failure it is undone here. uurb
// is the caller's private copy and is modified along the way.
static int usbfs_do_submiturb(usbfs_dev_state* ps, usbfs_urb* uurb, user_ptr<usbfs_iso_packet> iso_frame_desc_user,
                              user_ptr<void> arg, u32 sigval) {
    usb_device* dev = ps->dev;
    const u32 allowed = USBFS_URB_SHORT_NOT_OK | USBFS_URB_BULK_CONTINUATION | USBFS_URB_NO_FSBR |
                        USBFS_URB_ZERO_PACKET | USBFS_URB_NO_INTERRUPT | USBFS_URB_ISO_ASAP;
    if (uurb->flags & ~allowed) return -EINVAL;
    // The cast makes one test cover both ends: -1 becomes 4294967295 and is refused like a length
    // that is too large.
    if ((u32)uurb->buffer_length >= 2146483647u) return -EINVAL;
    if (uurb->buffer_length > 0 && !uurb->buffer) return -EINVAL;
    int ifnum = -1, ret;
    // Control requests on endpoint 0 skip the claim here, since the recipient is known only once
    // the setup packet has been read; check_ctrlrecip judges it then.
    if (!(uurb->type == USBFS_URB_TYPE_CONTROL && (uurb->endpoint & ~USB_DIR_IN) == 0)) {
        ifnum = usbfs_findintfep(dev, uurb->endpoint);
        if (ifnum < 0) return ifnum;
        ret = usbfs_checkintf(ps, (unsigned)ifnum);
        if (ret) return ret;
    }
    usb_endpoint_rec* ep = ep_to_host_endpoint(dev, uurb->endpoint);
    if (!ep) return -ENOENT;
    bool is_in = uurb->endpoint & USB_DIR_IN;
    bool allow_short = false, allow_zero = false;
    unsigned number_of_packets = 0, num_sgs = 0, stream_id = 0;
    unsigned u_len;
    usb_ctrlrequest* dr = nullptr;
    usbfs_iso_packet* isopkt = nullptr;
    usbfs_async* as = nullptr;
    unsigned long totlen = 0;
    unsigned type = uurb->type;
    ret = 0;
    switch (uurb->type) {
    case USBFS_URB_TYPE_CONTROL: {
        if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_CONTROL) return -EINVAL;
        if (uurb->buffer_length < 8) return -EINVAL;
        dr = (usb_ctrlrequest*)kmalloc(sizeof *dr, GFP_KERNEL);
        if (!dr) return -ENOMEM;
        if (copy_from_user(dr, user_ptr_from_addr<void>(uurb->buffer), 8)) {
            ret = -EFAULT;
            goto error;
        }
        unsigned wlen = usb_le16(dr->wLength);
        // The buffer begins with the 8-byte setup packet: a wLength of 18 needs a buffer_length of
        // at least 26.
        if ((unsigned)uurb->buffer_length < wlen + 8) {
            ret = -EINVAL;
            goto error;
        }
        ret = check_ctrlrecip(ps, dr->bRequestType, dr->bRequest, usb_le16(dr->wIndex));
        if (ret) goto error;
        // From here on length and address describe the data stage alone.
        uurb->buffer_length = (s32)wlen;
        uurb->buffer += 8;
        // The setup packet and not the endpoint byte decides the direction; without data the
        // request counts as OUT.
        if ((dr->bRequestType & USB_DIR_IN) && wlen) {
            is_in = true;
            uurb->endpoint |= USB_DIR_IN;
        } else {
            is_in = false;
            uurb->endpoint &= ~USB_DIR_IN;
        }
        if (is_in) allow_short = true;
        snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
              dr->bRequestType, dr->bRequest, usb_le16(dr->wValue), usb_le16(dr->wIndex), wlen);
        break;
    }
    case USBFS_URB_TYPE_BULK:
        if (!is_in)
            allow_zero = true;
        else
            allow_short = true;
        switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC:
            return -EINVAL;
        // A bulk request on an interrupt endpoint is accepted and treated as an interrupt request,
        // which also changes the pipe type and the memory charge.
        case USB_ENDPOINT_XFER_INT:
            type = USBFS_URB_TYPE_INTERRUPT;
            goto interrupt_urb;
        }
        // Rounds up: 40000 bytes make 3 pieces of 16384, 16384 and 7232. A single piece, or more
        // than the controller's table takes, falls back to 0, meaning one contiguous buffer.
        num_sgs = ((unsigned)uurb->buffer_length + USBFS_SG_CHUNK - 1) / USBFS_SG_CHUNK;
        if (num_sgs == 1 || num_sgs > (unsigned)dev->bus->sg_tablesize) num_sgs = 0;
        if (ep->streams) stream_id = (unsigned)uurb->number_of_packets;
        break;
    case USBFS_URB_TYPE_INTERRUPT:
        if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_INT) return -EINVAL;
    interrupt_urb:
        if (!is_in)
            allow_zero = true;
        else
            allow_short = true;
        break;
    case USBFS_URB_TYPE_ISO:
        if (uurb->number_of_packets < 1 || uurb->number_of_packets > USBFS_MAX_ISO_PACKETS) return -EINVAL;
        if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_ISOC) return -EINVAL;
        number_of_packets = (unsigned)uurb->number_of_packets;
        isopkt = (usbfs_iso_packet*)kmalloc(number_of_packets * sizeof *isopkt, GFP_KERNEL);
        if (!isopkt) return -ENOMEM;
        if (copy_from_user(isopkt, iso_frame_desc_user, number_of_packets * sizeof *isopkt)) {
            ret = -EFAULT;
            goto error;
        }
        for (unsigned i = 0; i < number_of_packets; i++) {
            if (isopkt[i].length > USBFS_MAX_ISO_PACKET_BYTES) {
                ret = -EINVAL;
                goto error;
            }
            totlen += isopkt[i].length;
        }
        u_len = (unsigned)totlen;
        // The packet lengths set the size of the transfer; the buffer_length given by the program
        // is replaced.
        uurb->buffer_length = (s32)totlen;
        break;
    default:
        return -EINVAL;
    }
    // For an IN request the buffer is written only at reap time, so checking the range now reports
    // a bad address before the transfer is started.
    if (uurb->buffer_length > 0 &&
        !user_range_ok(user_ptr_from_addr<void>(uurb->buffer), (unsigned)uurb->buffer_length)) {
        ret = -EFAULT;
        goto error;
    }
    as = alloc_async(number_of_packets);
    if (!as) {
        ret = -ENOMEM;
        goto error;
    }
    as->ps = ps;
    if (uurb->buffer_length > 0) {
        as->usbm = find_memory_area(ps, uurb->buffer, (unsigned)uurb->buffer_length, &ret);
        if (ret) goto error;
        // A mapped buffer is already one block set up for the controller, so it is used whole and
        // not split.
        if (as->usbm) num_sgs = 0;
    }
    u_len = (unsigned)uurb->buffer_length;
    {
        // Data in mapped memory is left out because mmap has charged it already.
        u64 charge = sizeof(usbfs_async) + sizeof(urb) + (as->usbm ? 0 : u_len) + num_sgs * sizeof(scatterlist);
        charge += type == USBFS_URB_TYPE_ISO ? number_of_packets * sizeof(usb_iso_packet_descriptor)
                                             : sizeof(usb_ctrlrequest);
        ret = usbfs_memory_charge(charge);
        if (ret) goto error;
        // Recorded only after the charge succeeded. Until then it is 0, and free_async on the
        // error path gives nothing back.
        as->charged_bytes = (unsigned)charge;
    }
    {
        urb* u = as->urb;
        if (num_sgs) {
            auto* sg = (scatterlist*)kmalloc(num_sgs * sizeof(scatterlist), GFP_KERNEL | __GFP_NOWARN);
            if (!sg) {
                ret = -ENOMEM;
                goto error;
            }
            sg_init_table(sg, num_sgs);
            u->sg = sg;
            unsigned left = u_len;
            for (unsigned i = 0; i < num_sgs; i++) {
                unsigned n = left > USBFS_SG_CHUNK ? USBFS_SG_CHUNK : left;
                void* piece = kmalloc(n, GFP_KERNEL);
                if (!piece) {
                    ret = -ENOMEM;
                    goto error;
                }
                sg_set_buf(&sg[i], piece, n);
                // Updated as soon as the piece is attached, so that free_async also finds it if
                // the copy on the next line fails.
                u->num_sgs = (int)i + 1;
                if (!is_in && copy_from_user(piece, user_ptr_from_addr<void>(uurb->buffer + i * USBFS_SG_CHUNK), n)) {
                    ret = -EFAULT;
                    goto error;
                }
                left -= n;
            }
        } else if (u_len) {
            if (as->usbm) {
                unsigned long off = uurb->buffer - as->usbm->vm_start;
                u->transfer_buffer = (u8*)as->usbm->mem + off;
            } else {
                u->transfer_buffer = kmalloc(u_len, GFP_KERNEL | __GFP_NOWARN);
                if (!u->transfer_buffer) {
                    ret = -ENOMEM;
                    goto error;
                }
                if (!is_in) {
                    if (copy_from_user(u->transfer_buffer, user_ptr_from_addr<void>(uurb->buffer), u_len)) {
                        ret = -EFAULT;
                        goto error;
                    }
                } else if (type == USBFS_URB_TYPE_ISO) {
                    // Reaping copies the whole buffer of an isochronous request, including the
                    // gaps after short packets; without the clearing these would expose old kernel
                    // memory.
                    memset(u->transfer_buffer, 0, u_len);
                }
            }
        }
        static const unsigned pipe_types[4] = {PIPE_ISOCHRONOUS, PIPE_INTERRUPT, PIPE_CONTROL, PIPE_BULK};
        u->dev = dev;
        u->pipe = usb_pipe_make(pipe_types[type], dev, uurb->endpoint & 0xf, is_in);
        unsigned uf = 0;
        if (is_in) uf |= URB_IS_IN;
        if (uurb->flags & USBFS_URB_ISO_ASAP) uf |= URB_ISO_START_ASAP;
        // A short packet can be an error only when reading, a closing zero-length packet can be
        // sent only when writing. A flag that does not fit is dropped with a warning and the
        // request still goes ahead.
        if (allow_short && (uurb->flags & USBFS_URB_SHORT_NOT_OK)) uf |= URB_SHORT_IS_ERROR;
        if (allow_zero && (uurb->flags & USBFS_URB_ZERO_PACKET)) uf |= URB_END_WITH_ZLP;
        if (uurb->flags & USBFS_URB_NO_INTERRUPT) uf |= URB_NO_IRQ_HINT;
        u->transfer_flags = uf;
        if (!allow_short && (uurb->flags & USBFS_URB_SHORT_NOT_OK))
            dev_warn(&dev->dev, "Requested nonsensical USBDEVFS_URB_SHORT_NOT_OK.\n");
        if (!allow_zero && (uurb->flags & USBFS_URB_ZERO_PACKET))
            dev_warn(&dev->dev, "Requested nonsensical USBDEVFS_URB_ZERO_PACKET.\n");
        u->transfer_buffer_length = u_len;
        u->setup_packet = (u8*)dr;
        // The setup packet now belongs to the URB; clearing the local pointer keeps the error path
        // from freeing it twice. isopkt is cleared below for the same reason.
        dr = nullptr;
        u->start_frame = uurb->start_frame;
        u->number_of_packets = (int)number_of_packets;
        u->stream_id = stream_id;
        if (ep->desc.bInterval) {
            if (type == USBFS_URB_TYPE_ISO || dev->speed >= USB_SPEED_HIGH) {
                // The descriptor value is an exponent here: 4 gives 1 << 3 = 8. The cap at 15
                // limits the interval to 32768.
                unsigned e = ep->desc.bInterval - 1u;
                u->interval = 1 << (e < 15 ? e : 15);
            } else {
                u->interval = ep->desc.bInterval;
            }
        }
        u->context = as;
        u->complete = usbfs_async_completed;
        // The packets lie back to back in the buffer: lengths 100, 200 and 50 get the offsets 0,
        // 100 and 300.
        for (unsigned i = 0, off = 0; i < number_of_packets; i++) {
            u->iso_frame_desc[i].offset = off;
            u->iso_frame_desc[i].length = isopkt[i].length;
            off += isopkt[i].length;
        }
        kfree(isopkt);
        isopkt = nullptr;
        if (as->usbm) {
            // The same offset that was added to mem, applied to the bus address. The flag says
            // that the address is already filled in.
            u->transfer_dma = as->usbm->dma_handle + (uurb->buffer - as->usbm->vm_start);
            u->transfer_flags |= URB_CALLER_DMA;
        } else if (is_in && u_len) {
            as->user_buffer = user_ptr_from_addr<u8>((unsigned long)uurb->buffer);
        }
        as->userurb = arg;
        as->userurb_sigval = sigval;
        as->completion_signal = (int)uurb->signr;
        as->intf_number = ifnum;
        // The identity of the submitter is needed only to send the signal. The thread group is
        // recorded, so the signal is for the process and not for one thread.
        if (as->completion_signal) {
            as->pid = get_task_pid(current, PIDTYPE_TGID);
            as->cred = get_cred(current_cred());
        }
        snoop(&dev->dev, "userurb %px, ep%d %s-%s, length %u\n", (void*)user_ptr_addr(as->userurb), usb_pipeendpoint(u->pipe),
              pipe_type_name(u->pipe), is_in ? "in" : "out", u_len);
        if (!is_in) snoop_urb_data(u, u_len);
        // Must come before the submission, because the URB can complete before usb_submit_urb
        // returns and the callback then moves the record from this list.
        async_newpending(as);
        if (usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_BULK) {
            unsigned long flags;
            // Held from the setting of the continuation state through the submission, so that a
            // failing request cannot stop the endpoint between the test of the mask and the
            // queueing. That is why the allocation mode below must be one that does not sleep.
            spin_lock_irqsave(&ps->lock, flags);
            as->bulk_endpoint = (u8)((uurb->endpoint & 0xf) + (is_in ? 16 : 0));
            if (uurb->flags & USBFS_URB_BULK_CONTINUATION)
                as->continuation_state = 1;
            else
                ps->stopped_bulk_mask &= ~(1u << as->bulk_endpoint);
            // An ordinary request has just cleared its bit, so only a continuation of a failed
            // transfer is turned away here.
            if (ps->stopped_bulk_mask & (1u << as->bulk_endpoint))
                ret = -EREMOTEIO;
            else
                ret = usb_submit_urb(u, GFP_ATOMIC);
            spin_unlock_irqrestore(&ps->lock, flags);
        } else {
            ret = usb_submit_urb(u, GFP_KERNEL);
        }
        if (ret) {
            usbfs_dbg(&dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
            snoop(&dev->dev, "userurb %px, ep%d %s-%s, actual_length %u status %d\n", (void*)user_ptr_addr(as->userurb),
                  usb_pipeendpoint(u->pipe), pipe_type_name(u->pipe), is_in ? "in" : "out", 0u, ret);
            // The URB was not accepted, so no completion will take the record off the list; it
            // must go before free_async releases its memory.
            async_removepending(as);
            goto error;
        }
    }
    return 0;
// Whatever was handed to the record is freed through it; the local pointers cover only what was
// not handed over yet.
error:
    kfree(isopkt);
    kfree(dr);
    if (as) free_async(as);
    return ret;
}

// The program's address of the record has three uses: it finds the packet array behind it, names
// the request for discard and reap, and is the value sent with a completion signal.
static long proc_submiturb(usbfs_dev_state* ps, user_ptr<void> arg) {
    usbfs_urb uurb;
    if (copy_from_user(&uurb, arg, sizeof uurb)) return -EFAULT;
    return usbfs_do_submiturb(ps, &uurb, user_ptr_cast<usbfs_iso_packet>(arg + sizeof uurb), arg,
                              (u32)user_ptr_addr(arg));
}

// Cancels one pending request, named by the address it was submitted with. The record is not
// freed: its completion puts it on the completed list, and the program still has to reap it. An
// unknown or already completed request gives -EINVAL.
static long usbfs_unlinkurb(usbfs_dev_state* ps, user_ptr<void> arg) {
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    usbfs_async* as = async_getpending(ps, arg);
    if (!as) {
        spin_unlock_irqrestore(&ps->lock, flags);
        return -EINVAL;
    }
    // Taken before the lock opens, as a reaper could otherwise free the request between the unlock
    // and the kill.
    urb* u = usb_get_urb(as->urb);
    spin_unlock_irqrestore(&ps->lock, flags);
    snoop(&ps->dev->dev, "%s: DISCARDURB %px\n", "usbdev_do_ioctl", (void*)user_ptr_addr(arg));
    usb_kill_urb(u);
    usb_free_urb(u);
    return 0;
}

// Isochronous data is copied at full length, because each packet stays at its own offset and the
// received bytes need not be contiguous. Other types copy just what arrived.
static int copy_urb_data_to_user(user_ptr<u8> userbuffer, urb* u) {
    unsigned len = usb_pipeisoc(u->pipe) ? u->transfer_buffer_length : u->actual_length;
    if (u->num_sgs == 0) return copy_to_user(userbuffer, u->transfer_buffer, len) ? -EFAULT : 0;
    for (int i = 0; i < u->num_sgs && len; i++) {
        unsigned n = len > USBFS_SG_CHUNK ? USBFS_SG_CHUNK : len;
        if (copy_to_user(userbuffer + i * USBFS_SG_CHUNK, sg_virt(&((scatterlist*)u->sg)[i]), n))
            return -EFAULT;
        len -= n;
    }
    return 0;
}

// Writes the outcome of a request into the program's own record and then its address to arg. If a
// copy fails, the result is -EFAULT and the callers free the request all the same, so it cannot be
// reaped again.
static int processcompl(usbfs_async* as, user_ptr<void> arg) {
    urb* u = as->urb;
    user_ptr<usbfs_urb> userurb = user_ptr_cast<usbfs_urb>(as->userurb);
    unsigned long addr = user_ptr_addr(as->userurb);  // handed back as the caller's pointer
    if (usb_pipeisoc(u->pipe)) {
        // For isochronous transfers the total is built from the packets: lengths 100, 0 and 50
        // received report 150.
        unsigned sum = 0;
        for (int i = 0; i < u->number_of_packets; i++) sum += u->iso_frame_desc[i].actual_length;
        u->actual_length = sum;
    }
    if (!!as->user_buffer && u->actual_length && copy_urb_data_to_user(as->user_buffer, u)) return -EFAULT;
    s32 status = as->status, actual = (s32)u->actual_length, errors = u->error_count;
    if (copy_to_user(user_ptr_member(userurb, status), &status, 4) ||
        copy_to_user(user_ptr_member(userurb, actual_length), &actual, 4) ||
        copy_to_user(user_ptr_member(userurb, error_count), &errors, 4))
        return -EFAULT;
    if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_ISOC) {
        // The packet array starts right behind the 44-byte record. Only the received length and
        // the status of a packet are written; its requested length is left alone.
        user_ptr<usbfs_iso_packet> pk = user_ptr_cast<usbfs_iso_packet>(userurb + 1);
        for (int i = 0; i < u->number_of_packets; i++) {
            u32 a = u->iso_frame_desc[i].actual_length, s = (u32)u->iso_frame_desc[i].status;
            if (copy_to_user(user_ptr_member(pk + i, actual_length), &a, 4) ||
                copy_to_user(user_ptr_member(pk + i, status), &s, 4))
                return -EFAULT;
        }
    }
    return copy_to_user(arg, &addr, sizeof addr) ? -EFAULT : 0;
}

// Waits until a request has completed, the device is gone or a signal arrives. The completed list
// is looked at first in each round, so finished requests are still delivered after a disconnect.
static long usbfs_reapurb(usbfs_dev_state* ps, user_ptr<void> arg) {
    usb_device* dev = ps->dev;
    usbfs_async* as;
    for (;;) {
        as = async_getcompleted(ps);
        if (as || !connected(ps) || signal_pending(current)) break;
        // Open while sleeping, so that other threads can submit or discard meanwhile. Another
        // reaper may take the request after the wake-up, which is why the loop tries again instead
        // of assuming there is one.
        usb_unlock_device(dev);
        wait_event_interruptible(ps->wait, !list_empty(&ps->completed_list) || !connected(ps));
        usb_lock_device(dev);
    }
    if (as) {
        snoop(&dev->dev, "reap %px\n", (void*)user_ptr_addr(as->userurb));
        int r = processcompl(as, arg);
        free_async(as);
        return r;
    }
    return signal_pending(current) ? -EINTR : -ENODEV;
}

static long usbfs_reapurb_nodelay(usbfs_dev_state* ps, user_ptr<void> arg) {
    usbfs_async* as = async_getcompleted(ps);
    // -EAGAIN tells the program to try again later, -ENODEV that the device is gone and nothing is
    // left to collect.
    if (!as) return connected(ps) ? -EAGAIN : -ENODEV;
    snoop(&ps->dev->dev, "reap %px\n", (void*)user_ptr_addr(as->userurb));
    int r = processcompl(as, arg);
    free_async(as);
    return r;
}

// --- mapped memory ------------------------------------------------------------------------

static void usbfs_vm_open(vm_area_struct* vma) {
    auto* usbm = (usbfs_memory*)vma->vm_private_data;
    unsigned long flags;
    spin_lock_irqsave(&usbm->ps->lock, flags);
    ++usbm->mapping_refs;
    spin_unlock_irqrestore(&usbm->ps->lock, flags);
}

static void usbfs_vm_close(vm_area_struct* vma) {
    auto* usbm = (usbfs_memory*)vma->vm_private_data;
    // Frees the buffer at once unless another mapping or a request in flight still uses it; in
    // that case the last of them does so.
    usbfs_dec_memory_use_count(usbm, &usbm->mapping_refs);
}

static const vm_area_operations usbfs_vm_ops = {
    .open = usbfs_vm_open,
    .close = usbfs_vm_close,
};

// Allocates a zeroed buffer the controller can reach and maps it into the program. Requests whose
// buffer lies in it then transfer without copying, because find_memory_area recognises the
// address.
static int usbfs_file_mmap(file* f, vm_area_struct* vma) {
    auto* ps = (usbfs_dev_state*)f->private_data;
    usb_host_ctrl* hcd = bus_to_hcd(ps->dev->bus);
    size_t size = vma->vm_end - vma->vm_start;
    if (!(f->mode & FM_WRITE)) return -EPERM;
    // The record is charged along with the pages; usbfs_dec_memory_use_count gives back exactly
    // this sum, so the two must stay the same.
    int ret = usbfs_memory_charge(size + sizeof(usbfs_memory));
    if (ret) return ret;
    auto* usbm = (usbfs_memory*)kzalloc(sizeof(usbfs_memory), GFP_KERNEL);
    if (!usbm) {
        usbfs_memory_uncharge(size + sizeof(usbfs_memory));
        return -ENOMEM;
    }
    dma_addr_t dma;
    void* mem = usb_host_pages_alloc(hcd, size, GFP_USER | __GFP_NOWARN, &dma);
    if (!mem) {
        usbfs_memory_uncharge(size + sizeof(usbfs_memory));
        kfree(usbm);
        return -ENOMEM;
    }
    // The pages become visible to the program, so old kernel contents must be wiped first.
    memset(mem, 0, size);
    usbm->mem = mem;
    usbm->dma_handle = dma;
    usbm->size = size;
    usbm->ps = ps;
    usbm->vm_start = vma->vm_start;
    usbm->mapping_refs = 1;
    INIT_LIST_HEAD(&usbm->memlist);
    // An address of all ones marks memory without a DMA mapping, whose pages are mapped directly;
    // otherwise the DMA layer maps what it allocated.
    if (dma == ~(dma_addr_t)0)
        ret = remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(mem)), size, vma->vm_page_prot);
    else
        ret = dma_mmap_attrs(hcd->self.sysdev, vma, mem, dma, size, 0);
    if (ret) {
        usb_host_pages_free(hcd, size, mem, dma);
        usbfs_memory_uncharge(size + sizeof(usbfs_memory));
        kfree(usbm);
        return -EAGAIN;
    }
    // VM_DONTEXPAND keeps the area from growing beyond the buffer, VM_DONTDUMP leaves it out of
    // core dumps.
    vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
    vma->vm_ops = &usbfs_vm_ops;
    vma->vm_private_data = usbm;
    unsigned long flags;
    spin_lock_irqsave(&ps->lock, flags);
    // Published last, after the steps that can fail, so the search does not find a buffer that is
    // about to be freed.
    list_add_tail(&usbm->memlist, &ps->mapping_list);
    spin_unlock_irqrestore(&ps->lock, flags);
    return 0;
}

// --- the ioctl dispatch ---------------------------------------------------------------------

static void touch_inode(file* f, bool modified) {
    inode* i = f->inode;
    timespec64 now = current_time(i);
    if (modified) {
        inode_set_ctime_current(i);
        inode_set_mtime_to_ts(i, now);
    }
    inode_set_atime_to_ts(i, now);
}

// Takes the device lock for the whole command; handlers that sleep for a transfer release and
// retake it themselves. Unknown commands keep the initial -ENOTTY.
static long usbdev_do_ioctl(file* f, unsigned cmd, user_ptr<void> uarg) {
    auto* ps = (usbfs_dev_state*)f->private_data;
    usb_device* dev = ps->dev;
    user_ptr<void> p = uarg;
    long ret = -ENOTTY;
    bool modified = false;
    if (!(f->mode & FM_WRITE)) return -EPERM;
    usb_lock_device(dev);
    // The reap commands work after a disconnect.
    switch (cmd) {
    case 0x8004550c:
        snoop(&dev->dev, "%s: REAPURB\n", "usbdev_do_ioctl");
        ret = usbfs_reapurb(ps, p);
        goto done;
    case 0x8004550d:
        snoop(&dev->dev, "%s: REAPURBNDELAY\n", "usbdev_do_ioctl");
        ret = usbfs_reapurb_nodelay(ps, p);
        goto done;
    }
    // Checked after the reap commands and under the lock; the commands below can rely on the
    // device being present when they start.
    if (!connected(ps)) {
        usb_unlock_device(dev);
        return -ENODEV;
    }
    switch (cmd) {
    case 0xc0105500:
        snoop(&dev->dev, "%s: CONTROL\n", "usbdev_do_ioctl");
        ret = proc_control(ps, p);
        modified = ret >= 0;
        break;
    case 0xc0105502:
        snoop(&dev->dev, "%s: BULK\n", "usbdev_do_ioctl");
        ret = proc_bulk(ps, p);
        modified = ret >= 0;
        break;
    case 0x40045503:
        snoop(&dev->dev, "%s: RESETEP\n", "usbdev_do_ioctl");
        ret = proc_resetep(ps, p);
        modified = ret >= 0;
        break;
    case 0x20005514:
        snoop(&dev->dev, "%s: RESET\n", "usbdev_do_ioctl");
        ret = proc_resetdevice(ps);
        break;
    case 0x40045515:
        snoop(&dev->dev, "%s: CLEAR_HALT\n", "usbdev_do_ioctl");
        ret = proc_clearhalt(ps, p);
        modified = ret >= 0;
        break;
    case 0x81045508:
        snoop(&dev->dev, "%s: GETDRIVER\n", "usbdev_do_ioctl");
        ret = proc_getdriver(ps, p);
        break;
    case 0x80085511:
        snoop(&dev->dev, "%s: CONNECTINFO\n", "usbdev_do_ioctl");
        ret = proc_connectinfo(ps, p);
        break;
    case 0x40085504:
        snoop(&dev->dev, "%s: SETINTERFACE\n", "usbdev_do_ioctl");
        ret = proc_setintf(ps, p);
        break;
    case 0x40045505:
        snoop(&dev->dev, "%s: SETCONFIGURATION\n", "usbdev_do_ioctl");
        ret = proc_setconfig(ps, p);
        break;
    case 0x402c550a:
        snoop(&dev->dev, "%s: SUBMITURB\n", "usbdev_do_ioctl");
        ret = proc_submiturb(ps, p);
        modified = ret >= 0;
        break;
    case 0x2000550b:
        snoop(&dev->dev, "%s: DISCARDURB\n", "usbdev_do_ioctl");
        ret = usbfs_unlinkurb(ps, p);
        break;
    case 0x4008550e: {
        snoop(&dev->dev, "%s: DISCSIGNAL\n", "usbdev_do_ioctl");
        usbfs_disconnectsignal ds;
        if (copy_from_user(&ds, p, sizeof ds)) {
            ret = -EFAULT;
            break;
        }
        // Replaces an earlier setting; a signal number of 0 switches the notification off.
        ps->disconnect_signal = (int)ds.signr;
        ps->disconnect_cookie = ds.context;
        ret = 0;
        break;
    }
    case 0x4004550f: {
        snoop(&dev->dev, "%s: CLAIMINTERFACE\n", "usbdev_do_ioctl");
        u32 ifnum;
        ret = copy_from_user(&ifnum, p, 4) ? -EFAULT : usbfs_claimintf(ps, ifnum);
        break;
    }
    case 0x40045510: {
        snoop(&dev->dev, "%s: RELEASEINTERFACE\n", "usbdev_do_ioctl");
        u32 ifnum;
        ret = copy_from_user(&ifnum, p, 4) ? -EFAULT : usbfs_releaseintf(ps, ifnum);
        // Requests still pending on the interface are cancelled once the claim is gone, as the
        // file no longer has a right to the endpoints.
        if (!ret) usbfs_destroy_async_on_interface(ps, ifnum);
        break;
    }
    case 0xc00c5512: {
        snoop(&dev->dev, "%s: IOCTL\n", "usbdev_do_ioctl");
        usbfs_ioctl ctl;
        ret = copy_from_user(&ctl, p, sizeof ctl) ? -EFAULT : proc_ioctl(ps, &ctl);
        break;
    }
    case 0x40045518:
        snoop(&dev->dev, "%s: CLAIM_PORT\n", "usbdev_do_ioctl");
        ret = proc_claim_port(ps, p);
        break;
    case 0x40045519:
        snoop(&dev->dev, "%s: RELEASE_PORT\n", "usbdev_do_ioctl");
        ret = proc_release_port(ps, p);
        break;
    case 0x4004551a:
        ret = proc_get_capabilities(ps, p);
        break;
    case 0x4108551b:
        ret = proc_disconnect_claim(ps, p);
        break;
    case 0x4008551c:
        ret = proc_alloc_streams(ps, p);
        break;
    case 0x4008551d:
        ret = proc_free_streams(ps, p);
        break;
    case 0x8004551e: {
        u32 mask;
        if (copy_from_user(&mask, p, 4)) {
            ret = -EFAULT;
            break;
        }
        // One-way: the mask can only lose bits and restricted is not cleared again. With allowed
        // bits 0110, a mask of 0011 leaves 0010. Interfaces already claimed stay claimed.
        ps->allowed_intf_mask &= mask;
        ps->restricted = true;
        ret = 0;
        break;
    }
    case 0x2000551f:
        ret = (long)dev->speed;
        break;
    case 0x20005521:
        ps->may_suspend = false;
        ret = 0;
        break;
    case 0x20005522:
        ps->resume_pending = 1;
        ps->may_suspend = true;
        ret = 0;
        break;
    case 0x20005523:
        ret = proc_wait_for_resume(ps);
        break;
    default:
        // The size field is masked out of the comparison, so records of different length reach the
        // same handler: 0x40185520 matches with a size of 24.
        if ((cmd & ~(0x1fffu << 16)) == 0x40005520u) ret = proc_conninfo_ex(ps, p, (cmd >> 16) & 0x1fff);
        break;
    }
done:
    usb_unlock_device(dev);
    if (ret >= 0) touch_inode(f, modified);
    return ret;
}

static const file_ops usbfs_device_file_ops = {
    .seek = llseek_set_end_only,
    .read = usbfs_file_read,
    .poll = usbfs_file_poll,
    .ioctl = usbdev_do_ioctl,
    .mmap = usbfs_file_mmap,
    .open = usbfs_file_open,
    .release = usbfs_file_release,
};

// --- start-up -------------------------------------------------------------------------------

static cdev usb_device_cdev;

// Reserves the numbers, makes the device files usable and then listens for removals. A failing
// step undoes the earlier ones, so an error leaves nothing registered.
int usb_devio_init() {
    // The major sits above 20 minor bits. 64 * 128 reserves 8192 minors.
    int err = register_chrdev_region(USB_DEVICE_MAJOR << 20, USBFS_MINORS, "usb_device");
    if (err) {
        pr_err("Unable to register minors for usb_device\n");
        return err;
    }
    cdev_init(&usb_device_cdev, &usbfs_device_file_ops);
    err = cdev_add(&usb_device_cdev, USB_DEVICE_MAJOR << 20, USBFS_MINORS);
    if (err) {
        pr_err("Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
        unregister_chrdev_region(USB_DEVICE_MAJOR << 20, USBFS_MINORS);
        return err;
    }
    usb_register_notify(&usbfs_nb);
    return 0;
}

// Undoes the start-up in reverse order.
void usb_devio_cleanup() {
    usb_unregister_notify(&usbfs_nb);
    cdev_del(&usb_device_cdev);
    unregister_chrdev_region(USB_DEVICE_MAJOR << 20, USBFS_MINORS);
}
