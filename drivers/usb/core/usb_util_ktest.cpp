// Helpers of the USB ktests.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "usb_internal.h"
#include "usb_ktest_util.h"

// Finds USB devices by name for the tests, runs bulk transfers on them and picks test buffers from
// a chosen memory region. The lookups poll the device list; a device they return carries a
// reference that the caller drops with usb_put_dev, while devices they reject are put back here.
usb_device* ktest_usb_find(const char* name) {
    device* d = bus_find_device(&usb_bus_type, nullptr, name, device_match_name);
    if (!d) return nullptr;
    if (d->type != &usb_device_type) {
        put_device(d);
        return nullptr;
    }
    return to_usb_device(d);
}

// Looks once before any sleep, so ms = 0 still makes one attempt. With ms = 25 it looks at t = 0,
// 10, 20 and 30, then gives up.
usb_device* ktest_usb_wait(const char* name, unsigned ms) {
    for (unsigned t = 0;; t += 10) {
        usb_device* d = ktest_usb_find(name);
        if (d && d->state == USB_STATE_CONFIGURED) return d;
        if (d) usb_put_dev(d);
        if (t >= ms) return nullptr;
        msleep(10);
    }
}

void ktest_usb_loopback_flush(usb_device* d) {
    usb_control_msg(d, usb_sndctrlpipe(d, 0), 1, 0x40, 0, 0, nullptr, 0, 1000);
}

usb_device* ktest_usb_loopback(const char* name, unsigned ms) {
    usb_device* d = ktest_usb_wait(name, ms);
    if (d) ktest_usb_loopback_flush(d);
    return d;
}

bool ktest_usb_wait_gone(const char* name, unsigned ms) {
    for (unsigned t = 0;; t += 10) {
        usb_device* d = ktest_usb_find(name);
        if (!d) return true;
        usb_put_dev(d);
        if (t >= ms) return false;
        msleep(10);
    }
}

struct bulk_ctx {
    completion done;
};

static void bulk_done(urb* u) { complete(&((bulk_ctx*)u->context)->done); }

int ktest_usb_bulk(usb_device* dev, unsigned pipe, void* buf, unsigned len, unsigned flags, unsigned* actual,
                   unsigned timeout_ms) {
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) return -ENOMEM;
    bulk_ctx ctx;
    init_completion(&ctx.done);
    usb_fill_bulk_urb(u, dev, pipe, buf, len, bulk_done, &ctx);
    u->transfer_flags = flags;
    int rc = usb_submit_urb(u, GFP_KERNEL);
    if (!rc) {
        // The completion sits on this stack frame, so a timed-out URB must be killed before
        // returning; a late bulk_done would otherwise write into a dead frame.
        if (!wait_for_completion_timeout(&ctx.done, timeout_ms)) {
            usb_kill_urb(u);
            rc = -ETIMEDOUT;
        } else {
            rc = u->status;
        }
    }
    if (actual) *actual = u->actual_length;
    usb_free_urb(u);
    return rc;
}

void* ktest_usb_pages(bool mem2) {
    // Blocks of the other memory are held while looking (up to all 88 MiB
    // of the console's memory in 64 KiB blocks).
    constexpr unsigned kMax = 1408;
    void** keep = (void**)kmalloc(kMax * sizeof(void*), GFP_KERNEL);
    if (!keep) return nullptr;
    unsigned n = 0;
    void* found = nullptr;
    while (n < kMax) {
        unsigned long a = __get_free_pages(GFP_KERNEL, 4);
        if (!a) break;
        // An address of 0xd0100000 gives 0x10100000 and counts as high; 0xc0100000 gives 0x100000
        // and does not.
        bool high = (a - 0xc0000000ul) >= 0x10000000ul;
        if (high == mem2) {
            found = (void*)a;
            break;
        }
        // A block from the wrong region is kept, since freeing it at once could make the allocator
        // hand out the same one again.
        keep[n++] = (void*)a;
    }
    for (unsigned i = 0; i < n; ++i) free_pages((unsigned long)keep[i], 4);
    kfree(keep);
    return found;
}

void ktest_usb_pages_free(void* p) {
    if (p) free_pages((unsigned long)p, 4);
}
