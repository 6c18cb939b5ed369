// Scatter-gather bulk and interrupt requests: one URB for the whole list
// when the host controller takes lists, else a train of URBs, one per
// entry, submitted back to back and waited for together.  The first
// failure ends the request and unlinks the URBs after it.
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

// Unlink results that only say the URB is already gone or going.
static bool unlink_expected(int r) { return r == -EINPROGRESS || r == -ENODEV || r == -EBUSY || r == -EIDRM; }

// Records the outcome of one URB of the train. The first real failure is stored and the URBs
// behind it are unlinked; after that the bytes are added up and the request's count drops, and the
// URB that takes the count to zero wakes usb_sg_request_run.
static void sg_complete(urb* u) {
    auto* io = (usb_sg_req*)u->context;
    int status = u->status;
    unsigned long flags;
    spin_lock_irqsave(&io->lock, flags);
    // A URB that moved data although the request had already failed is reported, unless both
    // statuses are -ECONNRESET, which is what a cancel produces.
    if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length)
        dev_err(&io->dev->dev, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
                (int)usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", status, io->status);
    // Storing the status before the lock is dropped makes this branch run once per request: later
    // completions find io->status set, and the submit loop stops. The lock must be free during the
    // unlinking because the completions it brings on take it too.
    if (io->status == 0 && status && status != -ECONNRESET) {
        io->status = status;
        spin_unlock_irqrestore(&io->lock, flags);
        bool after = false;
        for (int i = 0; i < io->entries; ++i) {
            // Only entries behind the failed one are stopped: if entry 2 of 5 fails, 3 and 4 are
            // blocked and unlinked while 0 and 1 finish normally. Blocking also covers an entry
            // that the submit loop has not reached yet.
            if (after) {
                usb_urb_block(io->urbs[i]);
                int r = usb_unlink_urb(io->urbs[i]);
                if (!unlink_expected(r)) dev_err(&io->dev->dev, "%s, unlink --> %d\n", "sg_complete", r);
            } else if (io->urbs[i] == u) {
                after = true;
            }
        }
        spin_lock_irqsave(&io->lock, flags);
    }
    // This URB is counted off only after the unlink loop, so the waiter cannot free io->urbs while
    // the loop still walks it.
    io->bytes += u->actual_length;
    if (--io->count == 0) complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}

// Trusts io->entries to be the number of URBs really allocated, which is why setup lowers it when
// it stops early.
void usb_sg_request_free(usb_sg_req* io) {
    for (int i = io->entries - 1; i >= 0; --i) usb_free_urb(io->urbs[i]);
    kfree(io->urbs);
    io->urbs = nullptr;
    io->dev = nullptr;
}

// Prepares the URBs without submitting any. Control and isochronous pipes and empty lists give
// -EINVAL; on success the URBs belong to the request until usb_sg_request_run frees them.
int usb_sg_request_setup(usb_sg_req* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg,
                         int nents, size_t length, gfp_t mem_flags) {
    if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0) return -EINVAL;
    spin_lock_init(&io->lock);
    io->dev = dev;
    io->pipe = pipe;
    bool one_urb = dev->bus && dev->bus->sg_tablesize > 0;
    io->entries = one_urb ? 1 : nents;
    io->urbs = (urb**)kcalloc((size_t)io->entries, sizeof(urb*), mem_flags);
    if (!io->urbs) return -ENOMEM;
    unsigned flags = URB_NO_IRQ_HINT | (usb_pipein(pipe) ? URB_SHORT_IS_ERROR : 0);
    bool limited = length != 0;
    for (int i = 0; i < io->entries; ++i, sg = sg_next(sg)) {
        urb* u = usb_alloc_urb(0, mem_flags);
        if (!u) {
            // Cutting entries to i limits the cleanup to the URBs that exist; with i at 0 only the
            // array is freed.
            io->entries = i;
            usb_sg_request_free(io);
            return -ENOMEM;
        }
        io->urbs[i] = u;
        u->dev = nullptr;
        u->pipe = pipe;
        u->interval = (int)period;
        u->transfer_flags = flags;
        u->complete = sg_complete;
        u->context = io;
        if (one_urb) {
            u->sg = sg;
            u->transfer_buffer = nullptr;
            u->num_sgs = nents;
            size_t total = length;
            // A length of zero means the whole list: entries of 4096 and 512 bytes give a transfer
            // of 4608.
            if (!limited)
                for (scatterlist* s = sg; s; s = sg_next(s)) total += s->length;
            u->transfer_buffer_length = (u32)total;
            continue;
        }
        // The entry's memory as a plain buffer: the glue bounces those.
        u->transfer_buffer = sg_virt(sg);
        size_t len = sg->length;
        // Spreads the byte limit over the entries. With length 5000 and three entries of 4096, the
        // first URB gets 4096 and the second 904; length is then zero, so entries becomes 2 and
        // the third gets no URB.
        if (limited) {
            len = min(len, length);
            length -= len;
            if (!length) io->entries = i + 1;
        }
        u->transfer_buffer_length = (u32)len;
    }
    // The last URB loses the hint, so the end of the train does raise its interrupt.
    io->urbs[io->entries - 1]->transfer_flags &= ~URB_NO_IRQ_HINT;
    io->count = io->entries;
    io->status = 0;
    io->bytes = 0;
    init_completion(&io->complete);
    return 0;
}

// Submits in list order, sleeps until the count is zero and then frees the URBs. The caller must
// be able to sleep, and reads the result from io->status and io->bytes afterwards.
void usb_sg_request_run(usb_sg_req* io) {
    spin_lock_irq(&io->lock);
    int i = 0;
    while (i < io->entries && !io->status) {
        io->urbs[i]->dev = io->dev;
        // Submission happens unlocked because a URB may complete, and enter sg_complete, before
        // usb_submit_urb returns.
        spin_unlock_irq(&io->lock);
        int retval = usb_submit_urb(io->urbs[i], GFP_NOIO);
        switch (retval) {
        // These results leave i alone and clear retval, so the loop tries the same entry again for
        // as long as io->status stays zero.
        case -ENXIO:
        case -EAGAIN:
        case -ENOMEM:
            // Short of resources: the same URB once more, after others ran.
            retval = 0;
            sched_yield_cpu();
            break;
        case 0:
            ++i;
            cond_resched();
            break;
        default:
            io->urbs[i]->status = retval;
            usb_sg_cancel(io);
        }
        spin_lock_irq(&io->lock);
        // A submit error replaces the -ECONNRESET that usb_sg_cancel has just stored, so the
        // caller sees the cause; a failure already recorded by a completion is kept.
        if (retval && (io->status == 0 || io->status == -ECONNRESET)) io->status = retval;
    }
    // Entries never submitted will not complete, so they are taken off here: a stop at i = 2 of 5
    // removes 3.
    io->count -= io->entries - i;
    if (io->count == 0) complete(&io->complete);
    spin_unlock_irq(&io->lock);
    wait_for_completion(&io->complete);
    usb_sg_request_free(io);
}

// Does nothing when the request has already failed or finished; otherwise it marks the request
// with -ECONNRESET, which also ends the submit loop, and unlinks every entry.
void usb_sg_cancel(usb_sg_req* io) {
    unsigned long flags;
    spin_lock_irqsave(&io->lock, flags);
    if (io->status || io->count == 0) {
        spin_unlock_irqrestore(&io->lock, flags);
        return;
    }
    io->status = -ECONNRESET;
    io->count++;  // keeps the request alive while its URBs are unlinked
    spin_unlock_irqrestore(&io->lock, flags);
    for (int i = io->entries - 1; i >= 0; --i) {
        usb_urb_block(io->urbs[i]);
        int r = usb_unlink_urb(io->urbs[i]);
        if (!unlink_expected(r)) dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", r);
    }
    spin_lock_irqsave(&io->lock, flags);
    // Gives back the extra count; if all URBs completed during the unlinking, the waiter is woken
    // from here.
    if (--io->count == 0) complete(&io->complete);
    spin_unlock_irqrestore(&io->lock, flags);
}
