// URBs: allocation, the checks of a submission, cancellation and anchors.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

// Killers of URBs wait here for their use count to drop.
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

// Clears the whole URB and leaves it with one reference, which belongs to the caller. On a URB
// that is queued or anchored this would wipe the list links and the count others rely on.
void usb_init_urb(urb* u) {
    if (!u) return;
    memset(u, 0, sizeof(*u));
    atomic_set(&u->kref, 1);
    INIT_LIST_HEAD(&u->urb_list);
    INIT_LIST_HEAD(&u->anchor_list);
}

urb* usb_alloc_urb(int iso_packets, gfp_t flags) {
    // The quotient is the largest packet count whose descriptors, together with the URB in front
    // of them, still fit in 0x7fffffff bytes, so the size computed below cannot overflow.
    if (iso_packets < 0 || (size_t)iso_packets > (0x7fffffff - sizeof(urb)) / sizeof(usb_iso_packet_descriptor))
        return nullptr;
    // The packet descriptors lie directly behind the URB in one block. usb_init_urb clears only
    // the URB itself, so the caller has to fill in the length of each packet.
    auto* u = (urb*)kmalloc(sizeof(urb) + iso_packets * sizeof(usb_iso_packet_descriptor), flags);
    if (!u) return nullptr;
    usb_init_urb(u);
    u->transfer_flags = 0;
    atomic_inc(&usb_live_urbs);
    return u;
}

urb* usb_get_urb(urb* u) {
    if (u) atomic_inc(&u->kref);
    return u;
}

void usb_free_urb(urb* u) {
    if (!u) return;
    // Only the put that brings the count to zero goes on. The buffer goes first because its flag
    // and its pointer are read from the URB.
    if (atomic_dec_return(&u->kref) != 0) return;
    if (u->transfer_flags & URB_OWNS_BUFFER) kfree(u->transfer_buffer);
    kfree(u);
    atomic_dec(&usb_live_urbs);
}

bool usb_urb_active(const urb* u) { return u->hcpriv != nullptr; }

// Indexed by the transfer type of an endpoint, 0 to 3, and gives the type code used in pipes, so
// the order of the entries must follow the endpoint numbering.
static const int pipetypes[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};

// Looks the endpoint up by the number and direction in the pipe, then compares types. A mismatch
// fails here, while usb_submit_urb only warns about it.
int usb_pipe_type_check(usb_device* dev, unsigned pipe) {
    unsigned n = usb_pipeendpoint(pipe);
    usb_endpoint_rec* ep = usb_pipein(pipe) ? dev->ep_in[n] : dev->ep_out[n];
    if (!ep) return -EINVAL;
    if ((unsigned)pipetypes[usb_endpoint_type(&ep->desc)] != usb_pipetype(pipe)) return -EINVAL;
    return 0;
}

int usb_urb_ep_type_check(const urb* u) { return usb_pipe_type_check(u->dev, u->pipe); }

int usb_submit_urb(urb* u, gfp_t flags) {
    if (!u || !u->complete) return -EINVAL;
    // A non-null hcpriv marks a URB that is still active; going on would overwrite its status and
    // length under a running transfer.
    if (u->hcpriv) {
        WARN_ONCE(1, "URB %p submitted while active\n", u);
        return -EBUSY;
    }
    usb_device* dev = u->dev;
    if (!dev || dev->state < USB_STATE_UNAUTHENTICATED) return -ENODEV;
    unsigned n = usb_pipeendpoint(u->pipe);
    usb_endpoint_rec* ep = usb_pipein(u->pipe) ? dev->ep_in[n] : dev->ep_out[n];
    if (!ep) return -ENOENT;
    // usb_unlink_urb and usb_kill_urb turn back when ep is null, so a URB can be cancelled only
    // after a submission has come this far.
    u->ep = ep;
    u->status = -EINPROGRESS;
    u->actual_length = 0;
    int xfertype = usb_endpoint_type(&ep->desc);
    bool is_in;
    if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
        auto* setup = (usb_ctrlrequest*)u->setup_packet;
        if (!setup) return -ENOEXEC;
        // A control request without a data stage counts as OUT whatever its type byte says: 0x80
        // with wLength 0 gives false. A pipe that disagrees is only warned about, but a differing
        // length is refused.
        is_in = (setup->bRequestType & USB_DIR_IN) && usb_le16(setup->wLength);
        if (is_in != usb_pipein(u->pipe))
            WARN_ONCE(1, "%s %s: BOGUS control dir, pipe %x doesn't match bRequestType %x\n",
                      dev->dev.driver ? dev->dev.driver->name : "", dev_name(&dev->dev), u->pipe,
                      setup->bRequestType);
        if (usb_le16(setup->wLength) != u->transfer_buffer_length) return -EBADR;
    } else {
        is_in = usb_endpoint_dir_in(&ep->desc);
    }
    // Cleared on each submission, so that direction and mapping bits from an earlier use of the
    // URB do not carry over.
    u->transfer_flags &= ~(URB_IS_IN | URB_CORE_MAPPING_BITS);
    if (is_in) u->transfer_flags |= URB_IS_IN;
    if (xfertype != USB_ENDPOINT_XFER_CONTROL && dev->state < USB_STATE_CONFIGURED) return -ENODEV;
    unsigned max = usb_endpoint_maxp(&ep->desc);
    bool double_bw = usb_ep_isoc_double_bw(dev, ep);
    // Only a double-bandwidth isochronous endpoint may have packet size 0, its payload being given
    // elsewhere. Since it takes the isochronous branch, the modulo further down never divides by
    // zero.
    if (max == 0 && !double_bw) return -EMSGSIZE;
    if (xfertype == USB_ENDPOINT_XFER_ISOC) {
        unsigned per = max;
        if (dev->speed >= USB_SPEED_SUPER) {
            // Bursts of packets, Mult + 1 of them per interval; an SSP
            // companion names the payload itself.
            const usb_ss_ep_comp_desc* c = &ep->ss_ep_comp;
            // Burst and Mult are both stored as one less than the count: 1024 bytes with bMaxBurst
            // 15 and Mult 2 give 1024 * 16 * 3 = 49152.
            per = max * (c->bMaxBurst + 1u) * ((c->bmAttributes & 3) + 1u);
            if (dev->speed == USB_SPEED_SUPER_PLUS && (c->bmAttributes & USB_SS_EP_COMP_SSP_ISOC))
                per = usb_endpoint_max_periodic_payload(dev, ep);
        } else if (dev->speed == USB_SPEED_HIGH) {
            per = double_bw ? usb_endpoint_max_periodic_payload(dev, ep) : max * usb_endpoint_maxp_mult(&ep->desc);
        }
        if (u->number_of_packets <= 0) return -EINVAL;
        for (int i = 0; i < u->number_of_packets; ++i) {
            if (u->iso_frame_desc[i].length > per) return -EMSGSIZE;
            // Each packet starts out as failed, so one that is never transferred does not read as
            // a success.
            u->iso_frame_desc[i].status = -EXDEV;
            u->iso_frame_desc[i].actual_length = 0;
        }
    } else if (u->num_sgs && !(dev->bus->flags & 0x10)) {
        // A short packet ends a transfer: only the last entry may end
        // inside a packet.
        scatterlist* sg = u->sg;
        for (int i = 0; i + 1 < u->num_sgs && sg; ++i, sg = sg_next(sg))
            if (sg->length % max) return -EINVAL;
    }
    if (u->transfer_buffer_length > 0x7fffffffu) return -EMSGSIZE;
    if ((unsigned)pipetypes[xfertype] != usb_pipetype(u->pipe))
        dev_warn(&dev->dev, "BOGUS urb xfer, pipe %x != type %x\n", usb_pipetype(u->pipe), pipetypes[xfertype]);
    unsigned allowed = URB_CALLER_DMA | URB_NO_IRQ_HINT | URB_IS_IN | URB_OWNS_BUFFER;
    if (xfertype == USB_ENDPOINT_XFER_ISOC) allowed |= URB_ISO_START_ASAP;
    if ((xfertype == USB_ENDPOINT_XFER_BULK || xfertype == USB_ENDPOINT_XFER_INT) && !is_in)
        allowed |= URB_END_WITH_ZLP;
    if (xfertype != USB_ENDPOINT_XFER_ISOC && is_in) allowed |= URB_SHORT_IS_ERROR;
    // Flags outside the allowed set are reported but stay set in the URB that goes to the host
    // layer.
    if (u->transfer_flags & ~allowed)
        dev_warn(&dev->dev, "%s %s: BOGUS urb flags, %x --> %x\n",
                 dev->dev.driver ? dev->dev.driver->name : "", dev_name(&dev->dev), u->transfer_flags,
                 u->transfer_flags & allowed);
    if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT) {
        if (u->interval <= 0) return -EINVAL;
        int limit;
        switch (dev->speed) {
        case USB_SPEED_SUPER:
        case USB_SPEED_SUPER_PLUS:
            if (u->interval > 32768) return -EINVAL;
            limit = 32768;
            break;
        case USB_SPEED_HIGH:
            // High speed clamps where super speed refuses: 10000 becomes 8192 here.
            if (u->interval > 8192) u->interval = 8192;
            limit = 8192;
            break;
        case USB_SPEED_FULL:
        case USB_SPEED_LOW:
            if (xfertype == USB_ENDPOINT_XFER_INT) {
                if (u->interval > 255) return -EINVAL;
                limit = 128;
            } else {
                if (u->interval > 1024) u->interval = 1024;
                limit = 1024;
            }
            break;
        default:
            return -EINVAL;
        }
        // Rounds down to a power of two: 10 becomes 8, and a full-speed interrupt interval of 255
        // becomes 128. The caller finds the rounded value in the URB afterwards.
        int p = 1;
        while (p * 2 <= u->interval) p *= 2;
        u->interval = p < limit ? p : limit;
    }
    return usb_host_submit(u, flags);
}

int usb_unlink_urb(urb* u) {
    if (!u) return -EINVAL;
    if (!u->dev) return -ENODEV;
    if (!u->ep) return -EIDRM;
    return usb_host_unlink(u, -ECONNRESET);
}

void usb_kill_urb(urb* u) {
    if (!u || !u->dev || !u->ep) return;
    // reject is raised before the unlink and lowered after the wait, so it is non-zero for as long
    // as the killer waits. The wait sleeps, so the caller must be allowed to.
    atomic_inc(&u->reject);
    usb_host_unlink(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
    atomic_dec(&u->reject);
}

void usb_poison_urb(urb* u) {
    if (!u) return;
    // Raised even for a URB that was never submitted and, unlike in usb_kill_urb, left raised.
    // Each call needs its own usb_unpoison_urb.
    atomic_inc(&u->reject);
    if (!u->dev || !u->ep) return;
    usb_host_unlink(u, -ENOENT);
    wait_event(usb_kill_urb_queue, atomic_read(&u->use_count) == 0);
}

void usb_unpoison_urb(urb* u) {
    if (u) atomic_dec(&u->reject);
}

void usb_urb_block(urb* u) {
    if (u) atomic_inc(&u->reject);
}

// --- anchors ------------------------------------------------------------------------

void init_usb_anchor(usb_urb_anchor* a) {
    memset(a, 0, sizeof(*a));
    INIT_LIST_HEAD(&a->urb_list);
    init_waitqueue_head(&a->wait);
    spin_lock_init(&a->lock);
}

void usb_anchor_urb(urb* u, usb_urb_anchor* a) {
    spinlock_irqsave_guard g(&a->lock);
    // The anchor holds a reference of its own, so the URB stays valid on the list after its
    // submitter lets go.
    usb_get_urb(u);
    list_add_tail(&u->anchor_list, &a->urb_list);
    u->anchor = a;
    if (a->poisoned) atomic_inc(&u->reject);
}

static bool anchor_idle(usb_urb_anchor* a) {
    return list_empty(&a->urb_list) && atomic_read(&a->suspend_wakeups) == 0;
}

static void unanchor_locked(urb* u, usb_urb_anchor* a) {
    u->anchor = nullptr;
    list_del_init(&u->anchor_list);
    usb_free_urb(u);
    // While wakeups are held the anchor does not count as idle, and usb_anchor_release_wakeups
    // does this wake-up later.
    if (anchor_idle(a)) wake_up(&a->wait);
}

void usb_unanchor_urb(urb* u) {
    if (!u) return;
    usb_urb_anchor* a = u->anchor;
    if (!a) return;
    spinlock_irqsave_guard g(&a->lock);
    // The anchor was read without the lock, so another path may have detached the URB since.
    // Testing again keeps the anchor's reference from being dropped twice.
    if (u->anchor == a) unanchor_locked(u, a);
}

urb* usb_get_from_anchor(usb_urb_anchor* a) {
    spinlock_irqsave_guard g(&a->lock);
    if (list_empty(&a->urb_list)) return nullptr;
    urb* u = list_first_entry(&a->urb_list, urb, anchor_list);
    // Taken before the anchor's reference is dropped, which could otherwise free the URB. The
    // caller owns this one and must give it back with usb_free_urb.
    usb_get_urb(u);
    unanchor_locked(u, a);
    return u;
}

void usb_scuttle_anchored_urbs(usb_urb_anchor* a) {
    // Only detaches the URBs and drops the anchor's references; no transfer is cancelled.
    spinlock_irqsave_guard g(&a->lock);
    while (!list_empty(&a->urb_list)) unanchor_locked(list_last_entry(&a->urb_list, urb, anchor_list), a);
}

void usb_kill_anchored_urbs(usb_urb_anchor* a) {
    for (;;) {
        for (;;) {
            urb* u;
            {
                spinlock_irqsave_guard g(&a->lock);
                if (list_empty(&a->urb_list)) break;
                u = list_last_entry(&a->urb_list, urb, anchor_list);
                // Keeps the URB valid once the lock is released. It must be released, because
                // usb_kill_urb sleeps and usb_unanchor_urb takes the same lock.
                usb_get_urb(u);
            }
            usb_kill_urb(u);
            usb_unanchor_urb(u);
            usb_free_urb(u);
        }
        // A completion still running may anchor its URB again: done only
        // once none runs and the anchor stayed empty.
        wait_event_timeout(a->wait, atomic_read(&a->suspend_wakeups) == 0, 1);
        spinlock_irqsave_guard g(&a->lock);
        if (anchor_idle(a)) return;
    }
}

int usb_anchor_wait_empty(usb_urb_anchor* a, unsigned timeout_ms) {
    return (int)wait_event_timeout(a->wait, anchor_idle(a), timeout_ms);
}

void usb_anchor_hold_wakeups(usb_urb_anchor* a) { atomic_inc(&a->suspend_wakeups); }

void usb_anchor_release_wakeups(usb_urb_anchor* a) {
    if (atomic_dec_return(&a->suspend_wakeups) == 0 && list_empty(&a->urb_list)) wake_up(&a->wait);
}
