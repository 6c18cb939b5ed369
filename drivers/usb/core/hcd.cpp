// The host-controller framework: controllers and their bus numbers, the
// emulated root hub, and the path of URBs through the controller drivers
// (endpoint queues, hand-over, giveback, cancellation, DMA mapping).
#include <asm/mmu.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/dma-mapping.h>
#include <orvex/dmapool.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/mm_types.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>
#include <orvex/utsname.h>
#include <orvex/vmalloc.h>
#include <generated/utsrelease.h>

#include "hub.h"
#include "usb_internal.h"

// Held while bits in busmap change, and across the registration and the disconnect of a root hub.
DEFINE_MUTEX(usb_bus_idr_lock);
DEFINE_MUTEX(usb_port_peer_mutex);
DECLARE_RWSEM(ehci_cf_port_reset_rwsem);
// Guards the linking of URBs into an endpoint's urb_list. Where it is needed together with
// hcd_root_hub_lock it is the inner one: rh_queue_status and usb_hcd_poll_rh_status take it while
// holding the other.
static DEFINE_SPINLOCK(hcd_urb_list_lock);
// Makes one step of two things in usb_host_unlink: the test that a URB is in flight and the taking
// of a reference to its device.
static DEFINE_SPINLOCK(hcd_urb_unlink_lock);
// Decides who owns status_urb when a poll, a submission and a cancellation meet, and covers the
// flag changes made when a controller dies.
static DEFINE_SPINLOCK(hcd_root_hub_lock);
extern waitqueue_head usb_kill_urb_queue;

// One bit for each bus number, 64 in all: one word where long has 64 bits, two where it has 32.
// Bit 0 stays clear because the search for a number starts at 1.
static unsigned long busmap[64 / (8 * sizeof(unsigned long))];

// Read once per controller, in usb_add_hcd, so a value written at run time reaches just the
// controllers added afterwards.
static int authorized_default = 1;
module_param_named_prefix("usbcore", authorized_default, authorized_default, int, 0644);

// --- root-hub descriptors -------------------------------------------------------

// bcdUSB, protocol, endpoint 0's size (USB 3: its exponent) and the
// product id; bcdDevice is the release (7.2).
#define RH_DEVICE_DESCRIPTOR(bcd, protocol, maxp0, product)                                          \
    {18, USB_DT_DEVICE, (bcd) & 0xff, (bcd) >> 8, 9, 0, protocol, maxp0, USB_ROOT_HUB_VENDOR & 0xff, \
     USB_ROOT_HUB_VENDOR >> 8, product, 0x00, 0x02, 0x07, 3, 2, 1, 1}
static const u8 usb2_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x0200, 0, 64, 0x02);
static const u8 usb11_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x0110, 0, 64, 0x01);
// Endpoint 0's size is given as the exponent 9, which means 2^9 = 512 bytes; the two tables above
// give 64 as it stands.
static const u8 usb3_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x0300, 3, 9, 0x03);
static const u8 usb31_rh_dev_descriptor[18] = RH_DEVICE_DESCRIPTOR(0x0310, 3, 9, 0x03);
// The total length in the third byte must match the parts: 9 + 9 + 7 + 6 = 31. The endpoint
// companion makes this table 6 bytes longer than the two below.
static const u8 ss_rh_config_descriptor[31] = {
    9, USB_DT_CONFIG, 31, 0, 1, 1, 0, 0xc0, 0,
    9, USB_DT_INTERFACE, 0, 0, 1, 9, 0, 0, 0,
    7, USB_DT_ENDPOINT, 0x81, 3, 2, 0, 12,
    6, USB_DT_SS_ENDPOINT_COMP, 0, 0, 2, 0,
};
static const u8 hs_rh_config_descriptor[25] = {
    9, USB_DT_CONFIG, 25, 0, 1, 1, 0, 0xc0, 0,
    9, USB_DT_INTERFACE, 0, 0, 1, 9, 0, 0, 0,
    7, USB_DT_ENDPOINT, 0x81, 3, 4, 0, 12,
};
// Differs from the high-speed table in the last endpoint's packet size, 2 bytes instead of 4, and
// in its interval, because full speed counts intervals in frames and high speed uses an exponent.
static const u8 fs_rh_config_descriptor[25] = {
    9, USB_DT_CONFIG, 25, 0, 1, 1, 0, 0xc0, 0,
    9, USB_DT_INTERFACE, 0, 0, 1, 9, 0, 0, 0,
    7, USB_DT_ENDPOINT, 0x81, 3, 2, 0, 255,
};

// Builds a string descriptor by widening each character to two bytes, low byte first. "ab" gives n
// = 6 and the bytes 6, USB_DT_STRING, 'a', 0, 'b', 0. When len is smaller the output is cut, but
// the first byte still tells the full length, so the reader can ask again with a larger buffer.
static unsigned ascii2desc(const char* s, u8* buf, unsigned len) {
    unsigned n = strlen(s) * 2 + 2;
    // The length has to fit the one-byte header field and stay even, so text beyond 126 characters
    // is dropped: (254 - 2) / 2 = 126.
    if (n > 254) n = 254;
    u8 header[2] = {(u8)n, USB_DT_STRING};
    unsigned t = 0;
    for (unsigned i = 0; i < n && t < len; ++i, ++t) {
        if (i < 2) buf[t] = header[i];
        else buf[t] = (i & 1) ? 0 : (u8)s[(i - 2) / 2];
    }
    return t;
}

// Returns the number of bytes written to data, which must have room for len. String 0 is the table
// of languages, not text; an id without a string gives 0, though rh_call_control already turns
// down ids from 4 up.
static unsigned rh_string(int id, usb_host_ctrl* hcd, u8* data, unsigned len) {
    static const u8 langids[4] = {4, USB_DT_STRING, 0x09, 0x04};
    // Declared outside the switch because s still points into it when ascii2desc reads the text
    // after the switch.
    char buf[160];
    if (id == 0) {
        unsigned n = len < 4 ? len : 4;
        memcpy(data, langids, n);
        return n;
    }
    const char* s;
    switch (id) {
    case 1: s = hcd->self.bus_name; break;
    case 2: s = hcd->product_desc; break;
    case 3:
        snprintf(buf, sizeof buf, "%s %s %s", "Orvex", UTS_RELEASE, hcd->driver->description);
        s = buf;
        break;
    default: return 0;
    }
    return ascii2desc(s, data, len);
}

// --- endpoint queues ---------------------------------------------------------------

int usb_hcd_link_urb_to_ep(usb_host_ctrl* hcd, urb* u) {
    // The checks and the linking happen under one lock, so a URB is either refused with nothing
    // changed or is on the list where usb_host_flush_endpoint can find it. The order of the tests
    // picks the error when several apply: a rejected URB on a disabled endpoint gets -EPERM, not
    // -ENOENT.
    spinlock_irqsave_guard g(&hcd_urb_list_lock);
    if (atomic_read(&u->reject)) return -EPERM;
    if (!u->ep->enabled) return -ENOENT;
    if (!u->dev->can_submit) return -EHOSTUNREACH;
    if (!hcd_flag(hcd, HCD_FLAG_RH_RUNNING)) return -ESHUTDOWN;
    // A status left from an earlier round would make usb_hcd_check_unlink_urb answer -EBUSY and
    // usb_hcd_giveback_urb report the old result.
    u->unlinked = 0;
    list_add_tail(&u->urb_list, &u->ep->urb_list);
    return 0;
}

// Records why a URB is being cancelled; it neither removes it from the list nor completes it. The
// first reason wins: a second cancellation gets -EBUSY and leaves the stored status alone. A URB
// that is not on its endpoint's list, so already taken off for completion, gives -EIDRM. It takes
// no lock itself.
int usb_hcd_check_unlink_urb(usb_host_ctrl*, urb* u, int status) {
    bool found = false;
    list_head* pos;
    list_for_each(pos, &u->ep->urb_list) if (pos == &u->urb_list) found = true;
    if (!found) return -EIDRM;
    if (u->unlinked) return -EBUSY;
    u->unlinked = status;
    return 0;
}

void usb_hcd_unlink_urb_from_ep(usb_host_ctrl*, urb* u) {
    spinlock_irqsave_guard g(&hcd_urb_list_lock);
    // The entry is left pointing at itself, which matters because usb_hcd_giveback_urb uses the
    // same urb_list member to queue the URB for its completion.
    list_del_init(&u->urb_list);
}

// --- root-hub emulation ----------------------------------------------------------------

static void rh_timer_arm(usb_host_ctrl* hcd) {
    // Rounds up to the next multiple of 250 jiffies, so the wait is between 1 and 250 and the
    // timers of several controllers expire together. At jiffies 1100 this gives (4 + 1) * 250 =
    // 1250; at exactly 1250 it gives 1500.
    unsigned long next = (jiffies / 250 + 1) * 250;
    mod_timer(&hcd->rh_timer, next);
}

// Asks the driver which ports changed and passes the bitmap to the waiting status URB. If none
// waits, the change is remembered in HCD_FLAG_POLL_PENDING, and rh_queue_status then polls again
// as soon as a URB arrives. Runs from the timer, and once directly at the end of usb_add_hcd.
void usb_hcd_poll_rh_status(usb_host_ctrl* hcd) {
    // hcd_stop clears rh_pollable first, so a poll that comes late stops here before it calls into
    // a driver being shut down.
    if (!hcd->rh_pollable) return;
    if (!hcd->uses_new_polling && !hcd->status_urb) return;
    // The driver's answer has to fit these 8 bytes: one bit for the hub itself and up to 63 for
    // ports.
    char buf[8];
    int length = hcd->driver->hub_status_data(hcd, buf);
    if (length > 0) {
        urb* u = nullptr;
        {
            // Taking status_urb and clearing it under the lock makes sure that either this poll or
            // usb_root_hub_unlink gives the URB back, not both.
            spinlock_irqsave_guard g(&hcd_root_hub_lock);
            u = hcd->status_urb;
            if (u) {
                hcd_clear_flag(hcd, HCD_FLAG_POLL_PENDING);
                hcd->status_urb = nullptr;
                unsigned n = (unsigned)length < u->transfer_buffer_length ? (unsigned)length : u->transfer_buffer_length;
                // A bitmap longer than the buffer is cut to fit and the URB ends with -EOVERFLOW.
                // With length 2 and a 1-byte buffer, n is 1 and one byte is copied.
                if ((unsigned)length > u->transfer_buffer_length) u->unlinked = -EOVERFLOW;
                u->actual_length = n;
                memcpy(u->transfer_buffer, buf, n);
                usb_hcd_unlink_urb_from_ep(hcd, u);
            } else {
                // Zero stands for "nothing delivered", so the old polling scheme re-arms the timer
                // below if a status URB was queued after the lock was dropped.
                length = 0;
                hcd_set_flag(hcd, HCD_FLAG_POLL_PENDING);
            }
        }
        // Done after the lock is released. For a root hub this just queues the URB, so its
        // callback runs later from giveback_bh.
        if (u) usb_hcd_giveback_urb(hcd, u, u->unlinked ? u->unlinked : 0);
    }
    // With the new scheme polling goes on for as long as HCD_FLAG_POLL_RH is set. With the old one
    // the timer is needed again just when a URB still waits and nothing was delivered; after a
    // delivery the next rh_queue_status starts it.
    if (hcd->uses_new_polling ? hcd_flag(hcd, HCD_FLAG_POLL_RH) : (length == 0 && hcd->status_urb))
        rh_timer_arm(hcd);
}

static void rh_timer_func(wheel_timer* t) {
    usb_host_ctrl* hcd = container_of(t, usb_host_ctrl, rh_timer);
    usb_hcd_poll_rh_status(hcd);
}

// Parks the interrupt URB in status_urb until a poll finds a change. The hub has one such slot, so
// a second URB is refused with -EINVAL while the first waits.
static int rh_queue_status(usb_host_ctrl* hcd, urb* u) {
    // One bit for the hub plus one for each port, in whole bytes: 7 ports need 1 + 7 / 8 = 1 byte,
    // 8 ports need 2.
    unsigned len = 1 + (hcd->self.root_hub->maxchild / 8);
    spinlock_irqsave_guard g(&hcd_root_hub_lock);
    if (hcd->status_urb || u->transfer_buffer_length < len) return -EINVAL;
    int ret = usb_hcd_link_urb_to_ep(hcd, u);
    if (ret) return ret;
    hcd->status_urb = u;
    u->hcpriv = hcd;
    // The old scheme waits for the next 250-jiffy mark. The new one sets an immediate expiry when
    // a change was seen while no URB was there to carry it; otherwise it leaves the timer as it
    // is.
    if (!hcd->uses_new_polling) rh_timer_arm(hcd);
    else if (hcd_flag(hcd, HCD_FLAG_POLL_PENDING)) mod_timer(&hcd->rh_timer, jiffies);
    return 0;
}

// Answers a control request to the root hub on the spot, from the tables above or through the
// driver's hub_control. Once the URB is linked the function returns 0 even if the request fails,
// because the result travels through the giveback. Returning an error as well would make
// usb_host_submit undo the same references a second time.
static int rh_call_control(usb_host_ctrl* hcd, urb* u) {
    int status = usb_hcd_link_urb_to_ep(hcd, u);
    if (status) return status;
    u->hcpriv = hcd;
    auto* cmd = (usb_ctrlrequest*)u->setup_packet;
    // Request type and request code share one number for the switch: type 0x80 with request 6
    // gives 0x8006.
    u16 typeReq = (u16)(cmd->bRequestType << 8 | cmd->bRequest);
    u16 wValue = usb_le16(cmd->wValue), wIndex = usb_le16(cmd->wIndex), wLength = usb_le16(cmd->wLength);
    if (wLength > u->transfer_buffer_length) {
        status = -EPIPE;
        goto done;
    }
    {
        // At least 15 bytes, because a hub descriptor request sets len to 15 however small wLength
        // is, and the copy below reads len bytes from here. The memory is zeroed, so bytes that no
        // handler fills reach the caller as 0.
        unsigned buflen = wLength > 15 ? wLength : 15;
        u8* tbuf = (u8*)kzalloc(buflen, GFP_ATOMIC);
        if (!tbuf) {
            status = -ENOMEM;
            goto done;
        }
        const u8* bufp = tbuf;
        int len = 0;
        bool patch_wakeup = false, patch_protocol = false;
        switch (typeReq) {
        case 0x8000:  // GET_STATUS (device)
            // Bit 0 means self-powered, which agrees with the 0xc0 attributes in the configuration
            // tables.
            tbuf[0] = 1;
            len = 2;
            break;
        case 0x0001:  // CLEAR_FEATURE (device)
        case 0x0003:  // SET_FEATURE (device)
            // Feature 1, remote wakeup, is the one device feature accepted; setting or clearing it
            // succeeds without changing any state here.
            if (wValue != 1) status = -EPIPE;
            break;
        case 0x8008:  // GET_CONFIGURATION
            tbuf[0] = 1;
            len = 1;
            break;
        case 0x0009:  // SET_CONFIGURATION
        case 0x0105:  // SET_INTERFACE... (address handled below)
            break;
        // Nothing to do: usb_root_hub_register gives the root hub address 1 directly.
        case 0x0005:  // SET_ADDRESS
            break;
        case 0x8006:  // GET_DESCRIPTOR
            switch (wValue >> 8) {
            case USB_DT_DEVICE:
                // Relies on the HCD_USB values rising with the speed, so that anything from
                // HCD_USB31 up gets the 3.1 table.
                bufp = hcd->speed >= HCD_USB31  ? usb31_rh_dev_descriptor
                       : hcd->speed == HCD_USB3 ? usb3_rh_dev_descriptor
                       : hcd->speed == HCD_USB2 ? usb2_rh_dev_descriptor
                                                : usb11_rh_dev_descriptor;
                len = 18;
                // The tables are constant and shared by all controllers, so changes for one
                // controller are noted here and applied to the copy in the URB's buffer.
                if (hcd->has_tt && hcd->speed < HCD_USB3) patch_protocol = true;
                break;
            case USB_DT_CONFIG:
                if (hcd->speed >= HCD_USB3) {
                    bufp = ss_rh_config_descriptor;
                    len = sizeof ss_rh_config_descriptor;
                } else {
                    bufp = hcd->speed == HCD_USB2 ? hs_rh_config_descriptor : fs_rh_config_descriptor;
                    len = 25;
                }
                patch_wakeup = true;
                break;
            case USB_DT_BOS:
                // The BOS comes from the driver. None of the preset lengths there matches 0x8006,
                // so its size is whatever positive value hub_control returns.
                goto hub_class;
            case USB_DT_STRING:
                if ((wValue & 0xff) < 4) len = (int)rh_string(wValue & 0xff, hcd, tbuf, wLength);
                else status = -EPIPE;
                break;
            default:
                status = -EPIPE;
            }
            break;
        case 0x8108:  // GET_INTERFACE
            tbuf[0] = 0;
            len = 1;
            break;
        case 0x010b:  // SET_INTERFACE
            break;
        case 0x8200:  // GET_STATUS (endpoint)
            len = 2;
            break;
        case 0x0201:  // CLEAR_FEATURE (endpoint)
        case 0x0203:  // SET_FEATURE (endpoint)
            break;
        default:
        hub_class:
            // Hub-class requests (and the BOS).
            switch (typeReq) {
            // The lengths set here hold for drivers that return 0 on success; a positive return
            // replaces them. A port status is 4 bytes, or 8 when a nonzero wValue asks for the
            // extended form.
            case 0xa000: len = 4; break;
            case 0xa300: len = wValue == 0 ? 4 : 8; break;
            case 0xa006: len = 15; break;
            }
            status = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, (char*)tbuf, wLength);
            if (status > 0) {
                len = status;
                status = 0;
            } else if (status < 0) {
                len = 0;
            }
            // The root hub's hard-wired ports are not removable.
            if (!status && typeReq == 0xa006 && ((wValue >> 8) == USB_DT_HUB || (wValue >> 8) == USB_DT_SS_HUB))
                usb_hub_mark_fixed_ports(hcd->self.root_hub, (usb_hub_descriptor*)tbuf);
            break;
        }
        if (status) len = 0;
        if (len) {
            // A short buffer gets the start of the answer. Of the 31-byte SuperSpeed configuration
            // a 9-byte buffer receives the first 9 bytes, whose total-length field still says 31.
            if ((unsigned)len > u->transfer_buffer_length) len = (int)u->transfer_buffer_length;
            u->actual_length = (u32)len;
            memcpy(u->transfer_buffer, bufp, (size_t)len);
            // Byte 7 holds the configuration's attributes and 0x20 is the remote-wakeup bit, so
            // the root hub does not announce that ability. The length test skips the step when the
            // cut copy does not reach that byte.
            if (patch_wakeup && len > 7) ((u8*)u->transfer_buffer)[7] &= ~0x20;
            // Byte 6 is the device protocol; 1 stands for a hub with a single transaction
            // translator.
            if (patch_protocol && len > 6) ((u8*)u->transfer_buffer)[6] = 1;
        }
        kfree(tbuf);
    }
done:
    // The URB must leave the endpoint's list before the giveback, which links it into a completion
    // queue through the same list entry.
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
    return 0;
}

// The endpoint type selects the path: interrupt URBs wait for a port change, control URBs are
// answered at once. A root hub has no other endpoints, hence -EINVAL.
int usb_root_hub_submit(usb_host_ctrl* hcd, urb* u) {
    if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_INT) return rh_queue_status(hcd, u);
    if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_CONTROL) return rh_call_control(hcd, u);
    return -EINVAL;
}

int usb_root_hub_unlink(usb_host_ctrl* hcd, urb* u, int status) {
    urb* give = nullptr;
    {
        spinlock_irqsave_guard g(&hcd_root_hub_lock);
        int rc = usb_hcd_check_unlink_urb(hcd, u, status);
        if (rc) return rc;
        // A control URB is completed by rh_call_control itself. The status just recorded is
        // enough, since usb_hcd_giveback_urb keeps it in place of the request's own result.
        if (usb_endpoint_num(&u->ep->desc) == 0) return 0;
        // In the old scheme the timer serves the status URB alone. The variant that does not wait
        // is needed here: the timer's handler takes hcd_root_hub_lock, which is held, so waiting
        // for it could deadlock.
        if (!hcd->uses_new_polling) timer_delete(&hcd->rh_timer);
        if (u == hcd->status_urb) {
            hcd->status_urb = nullptr;
            give = u;
        }
    }
    if (give) {
        usb_hcd_unlink_urb_from_ep(hcd, give);
        usb_hcd_giveback_urb(hcd, give, status);
    }
    return 0;
}

// --- DMA mapping -------------------------------------------------------------------------

static bool on_current_stack(const void* p) {
    // Takes the 8192 bytes from current->stack as the stack of the running task. The mapping code
    // uses this to refuse such buffers, as stack memory must not be handed to a device.
    auto a = (unsigned long)p, s = (unsigned long)current->stack;
    return a >= s && a < s + 8192;
}

// Logs a URB whose caller promised a DMA address but left it 0 on a controller without coherent
// memory. It reports and nothing more: the mapping still succeeds.
static void dump_no_coherent(const char* what, urb* u) {
    printk("# TODO %s with HCD_NO_COHERENT_MEM\n", what);
    printk("#  size=%zu\n", (size_t)0);
    printk("#  urb->num_sgs=%d\n", u->num_sgs);
    printk("#  urb->sg=%px\n", u->sg);
    printk("#  urb->transfer_buffer_length=%d\n", (int)u->transfer_buffer_length);
    printk("#  urb->transfer_buffer=%px\n", u->transfer_buffer);
    printk("#  urb->transfer_dma=%pad\n", &u->transfer_dma);
}

// Maps the setup packet and the data buffer, setting a flag in transfer_flags for each mapping it
// makes. usb_hcd_unmap_urb_for_dma goes by these flags, so a new kind of mapping needs its own
// flag and a matching branch there. Controllers without HCD_DMA get 0 with nothing mapped.
int usb_hcd_map_urb_for_dma(usb_host_ctrl* hcd, urb* u, gfp_t) {
    device* dev = hcd->self.sysdev;
    int dir = (u->transfer_flags & URB_IS_IN) ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
    if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_CONTROL) {
        // A controller that moves control data with the CPU needs neither the setup packet nor the
        // data mapped.
        if (hcd->self.uses_pio_for_control) return 0;
        if (hcd->driver->flags & HCD_DMA) {
            if (on_current_stack(u->setup_packet)) {
                WARN_ONCE(1, "setup packet is on stack\n");
                return -EAGAIN;
            }
            // The setup packet is 8 bytes and goes to the device even when the data stage comes
            // back, so its direction does not follow dir.
            u->setup_dma = dma_map_phys(dev, __pa(u->setup_packet), 8, DMA_DIR_TO_DEVICE, 0);
            if (u->setup_dma == DMA_ADDR_INVALID) return -EAGAIN;
            u->transfer_flags |= URB_SETUP_MAPPED_SINGLE;
        }
    }
    // The caller already has a DMA address for the data, so no mapping is made. Without coherent
    // memory the caches still need syncing, whichever way the transfer goes.
    if (u->transfer_flags & URB_CALLER_DMA) {
        if (hcd->driver->flags & HCD_NO_COHERENT_MEM) {
            if (u->transfer_dma) {
                // The sync covers whole 32-byte blocks: the address must lie on such a boundary
                // and the length is rounded up, 100 bytes becoming 128.
                if (u->transfer_dma & 31) return -EINVAL;
                __dma_sync_single_for_device(dev, u->transfer_dma, (u->transfer_buffer_length + 31) & ~31u,
                                             DMA_DIR_TO_DEVICE);
            } else {
                dump_no_coherent("usb_hcd_map_urb_for_dma", u);
            }
        }
        return 0;
    }
    if (!u->transfer_buffer_length) return 0;
    int ret = 0;
    if ((hcd->driver->flags & HCD_DMA) && u->sg) {
        // An isochronous URB may not bring a scatterlist; it fails with -EINVAL, which unlike the
        // -EAGAIN of a failed mapping does not invite a retry.
        if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_ISOC) {
            WARN_ONCE(1, "isochronous URB with a scatterlist\n");
            ret = -EINVAL;
        } else if (u->num_sgs) {
            int n = (int)dma_map_scatterlist(dev, u->sg, u->num_sgs, dir, 0);
            if (n <= 0) {
                ret = -EAGAIN;
            } else {
                // The mapping may join neighbouring entries, so n can be smaller than num_sgs.
                // Both numbers are kept: the controller walks the mapped count, but the unmap call
                // has to be given the original num_sgs.
                u->num_mapped_sgs = n;
                u->transfer_flags |= URB_MAPPED_SG;
                if (n != u->num_sgs) u->transfer_flags |= URB_SG_COMBINED;
            }
        } else {
            // With sg set but num_sgs 0, the entry just tells where a physically contiguous buffer
            // starts, and the whole length is mapped as one piece.
            u->transfer_dma = dma_map_phys(dev, sg_phys(u->sg), u->transfer_buffer_length, dir, 0);
            if (u->transfer_dma == DMA_ADDR_INVALID) ret = -EAGAIN;
            else u->transfer_flags |= URB_MAPPED_PAGE;
        }
    } else if (hcd->driver->flags & HCD_DMA) {
        if (on_current_stack(u->transfer_buffer)) {
            WARN_ONCE(1, "transfer buffer is on stack\n");
            ret = -EAGAIN;
        } else if (is_vmalloc_addr(u->transfer_buffer)) {
            // vmalloc memory is contiguous in virtual addresses alone, so __pa of its start would
            // not describe the rest of the buffer.
            WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n",
                      u->dev->dev.driver ? u->dev->dev.driver->name : "", dev_name(&u->dev->dev));
            ret = -EAGAIN;
        } else {
            u->transfer_dma = dma_map_phys(dev, __pa(u->transfer_buffer), u->transfer_buffer_length, dir, 0);
            if (u->transfer_dma == DMA_ADDR_INVALID) ret = -EAGAIN;
            else u->transfer_flags |= URB_MAPPED_SINGLE;
        }
    }
    // usb_host_submit unmaps after a failed enqueue but not after a failed mapping, so the setup
    // packet mapped above has to be released here.
    if (ret && (u->transfer_flags & URB_SETUP_MAPPED_SINGLE)) usb_hcd_unmap_urb_for_dma(hcd, u);
    return ret;
}

// Undoes what the flags say was mapped, using the same lengths and directions as the mapping. It
// must run before the completion callback reads the buffer, which giveback_one sees to.
void usb_hcd_unmap_urb_for_dma(usb_host_ctrl* hcd, urb* u) {
    device* dev = hcd->self.sysdev;
    int dir = (u->transfer_flags & URB_IS_IN) ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
    if (u->transfer_flags & URB_SETUP_MAPPED_SINGLE) dma_unmap_phys(dev, u->setup_dma, 8, DMA_DIR_TO_DEVICE, 0);
    if (u->transfer_flags & URB_MAPPED_SG) {
        dma_unmap_scatterlist(dev, u->sg, u->num_sgs, dir, 0);
    } else if (u->transfer_flags & (URB_MAPPED_SINGLE | URB_MAPPED_PAGE)) {
        dma_unmap_phys(dev, u->transfer_dma, u->transfer_buffer_length, dir, 0);
    } else if ((u->transfer_flags & URB_CALLER_DMA) && u->transfer_buffer_length &&
               (hcd->driver->flags & HCD_NO_COHERENT_MEM)) {
        if (u->transfer_dma)
            __dma_sync_single_for_cpu(dev, u->transfer_dma, (u->transfer_buffer_length + 31) & ~31u,
                                      DMA_DIR_FROM_DEVICE);
        else
            dump_no_coherent("usb_hcd_unmap_urb_for_dma", u);
    }
    // With the flags cleared, a second call does not unmap anything twice and the URB can be
    // submitted again.
    u->transfer_flags &= ~(URB_SETUP_MAPPED_SINGLE | URB_SETUP_MAPPED_LOCAL | URB_MAPPED_SINGLE | URB_MAPPED_PAGE |
                           URB_MAPPED_SG | URB_MAPPED_LOCAL | URB_SG_COMBINED);
}

// --- submission, giveback, cancellation ----------------------------------------------------

int usb_host_submit(urb* u, gfp_t flags) {
    // Sends a URB to the root-hub code or to the controller driver. The reference and the counts
    // are taken first because the URB may complete before urb_enqueue returns. On success
    // giveback_one later drops the reference and use_count; urbnum is lowered just for a failed
    // submission, so it goes on counting the accepted ones.
    usb_host_ctrl* hcd = bus_to_hcd(u->dev->bus);
    usb_get_urb(u);
    atomic_inc(&u->use_count);
    atomic_inc(&u->dev->urbnum);
    int status;
    // A device without a parent is the root hub. Its answers are copied by the CPU, so no DMA
    // mapping is made.
    if (u->dev->parent == nullptr) {
        status = usb_root_hub_submit(hcd, u);
    } else {
        status = hcd->driver->map_urb_for_dma ? hcd->driver->map_urb_for_dma(hcd, u, flags)
                                             : usb_hcd_map_urb_for_dma(hcd, u, flags);
        if (!status) {
            status = hcd->driver->urb_enqueue(hcd, u, flags);
            // The driver refused the URB, so no giveback will follow and the mapping has to be
            // undone here, through the driver's own hook if it has one.
            if (status) {
                if (hcd->driver->unmap_urb_for_dma) hcd->driver->unmap_urb_for_dma(hcd, u);
                else usb_hcd_unmap_urb_for_dma(hcd, u);
            }
        }
    }
    if (status) {
        u->hcpriv = nullptr;
        INIT_LIST_HEAD(&u->urb_list);
        atomic_dec(&u->use_count);
        atomic_dec(&u->dev->urbnum);
        // Must come after use_count was lowered, or a waiter on usb_kill_urb_queue could look at
        // the old count and go on sleeping.
        if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
        usb_free_urb(u);
    }
    return status;
}

// Starts a cancellation; the URB comes back later through its completion callback. Success is
// therefore reported as -EINPROGRESS, while -EIDRM means the URB was not in flight and -EBUSY that
// it is already being cancelled. The caller must hold its own reference to the URB, as
// usb_host_flush_endpoint does.
int usb_host_unlink(urb* u, int status) {
    int ret;
    usb_device* udev;
    {
        spinlock_irqsave_guard g(&hcd_urb_unlink_lock);
        if (atomic_read(&u->use_count) <= 0) return -EIDRM;
        // The URB may complete during the dequeue and its device go away with it; this reference
        // keeps udev and its bus usable until the call is over.
        udev = usb_get_dev(u->dev);
    }
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (udev->parent == nullptr) ret = usb_root_hub_unlink(hcd, u, status);
    else ret = hcd->driver->urb_dequeue(hcd, u, status);
    usb_put_dev(udev);
    return ret == 0 ? -EINPROGRESS : ret;
}

// Ends a URB's trip: unmap, unanchor, set the status, call back, then drop what usb_host_submit
// took. The final status arrives in u->unlinked, where usb_hcd_giveback_urb left it.
static void giveback_one(usb_host_ctrl* hcd, urb* u) {
    int status = u->unlinked;
    // Turns a short but otherwise good transfer into an error if the submitter asked for that: 100
    // bytes received of 512 give -EREMOTEIO. An earlier error is kept.
    if ((u->transfer_flags & URB_SHORT_IS_ERROR) && status == 0 && u->actual_length < u->transfer_buffer_length)
        status = -EREMOTEIO;
    u->hcpriv = nullptr;
    if (u->dev->parent) {
        if (hcd->driver->unmap_urb_for_dma) hcd->driver->unmap_urb_for_dma(hcd, u);
        else usb_hcd_unmap_urb_for_dma(hcd, u);
    }
    // Fetched before the URB is unanchored. Holding the wakeups until the callback has returned
    // keeps a waiter on the anchor from going ahead while complete() still runs.
    usb_urb_anchor* anchor = u->anchor;
    if (anchor) usb_anchor_hold_wakeups(anchor);
    usb_unanchor_urb(u);
    u->status = status;
    u->complete(u);
    if (anchor) usb_anchor_release_wakeups(anchor);
    // Lowered after the callback, so a count of 0 tells a waiter that complete() has returned. The
    // reference is dropped last because the URB is still read for the wakeup.
    atomic_dec(&u->use_count);
    if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
    usb_free_urb(u);
}

// Runs queued completions from a workqueue. The queue is moved to a local list with interrupts
// off, and the callbacks then run with the queue free to take new URBs.
static void giveback_bh(work_item* w) {
    usb_giveback_bh* bh = container_of(w, usb_giveback_bh, bh);
    usb_host_ctrl* hcd = bh->high_prio ? container_of(bh, usb_host_ctrl, high_prio_bh)
                                       : container_of(bh, usb_host_ctrl, low_prio_bh);
    list_head local;
    INIT_LIST_HEAD(&local);
    {
        irq_save_guard g;
        // While this is set, usb_hcd_giveback_urb adds URBs without queueing the work; the check
        // at the end picks them up.
        bh->running = true;
        list_splice_init(&bh->head, &local);
    }
    while (!list_empty(&local)) {
        urb* u = list_first_entry(&local, urb, urb_list);
        // Unlinked before the callback, which may submit the same URB again and so link it anew
        // through urb_list.
        list_del_init(&u->urb_list);
        bh->completing_ep = u->ep;
        giveback_one(hcd, u);
        bh->completing_ep = nullptr;
    }
    irq_save_guard g;
    // URBs that arrived in the meantime get a fresh run instead of prolonging this one. The test
    // and the clearing of running share one interrupts-off section, so a URB added by an interrupt
    // in between cannot be left without a run.
    if (!list_empty(&bh->head)) queue_work(bh->high_prio ? system_highpri_wq : system_wq, &bh->bh);
    bh->running = false;
}

// Takes a finished URB from a driver or the root-hub code. A cancellation status already in
// u->unlinked has priority over the one passed in. The callback runs directly just for drivers
// without HCD_BH; root-hub URBs are deferred in any case, so that a control request does not call
// back from within its own submission.
void usb_hcd_giveback_urb(usb_host_ctrl* hcd, urb* u, int status) {
    if (!u->unlinked) u->unlinked = status;
    if (!(hcd->driver->flags & HCD_BH) && u->dev->parent) {
        giveback_one(hcd, u);
        return;
    }
    // Isochronous and interrupt URBs have deadlines to meet, so they use the high-priority queue;
    // control and bulk URBs use the other.
    usb_giveback_bh* bh = (usb_pipeisoc(u->pipe) || usb_pipeint(u->pipe)) ? &hcd->high_prio_bh : &hcd->low_prio_bh;
    irq_save_guard g;
    list_add_tail(&u->urb_list, &bh->head);
    if (!bh->running) queue_work(bh->high_prio ? system_highpri_wq : system_wq, &bh->bh);
}

// Empties an endpoint in two rounds: first it cancels every URB not yet marked, then it waits for
// those still on the list. usb_kill_urb sleeps, so the caller must be able to sleep too. A null
// endpoint is ignored.
void usb_host_flush_endpoint(usb_device* udev, usb_endpoint_rec* ep) {
    if (!ep) return;
    for (;;) {
        urb* victim = nullptr;
        {
            spinlock_irqsave_guard g(&hcd_urb_list_lock);
            list_head* pos;
            // Walks from the newest URB to the oldest, so that cancelling one does not let the
            // controller move on to a later one. Each pass starts again at the tail because the
            // lock is dropped in between, and it relies on the previous victim being marked in
            // unlinked or gone from the list.
            for (pos = ep->urb_list.prev; pos != &ep->urb_list; pos = pos->prev) {
                urb* u = list_entry(pos, urb, urb_list);
                if (u->unlinked) continue;
                // Taken under the lock: once that is released, a completion could drop the last
                // other reference and free the URB.
                victim = usb_get_urb(u);
                break;
            }
        }
        if (!victim) break;
        usb_host_unlink(victim, -ESHUTDOWN);
        usb_free_urb(victim);
    }
    for (;;) {
        urb* u = nullptr;
        {
            spinlock_irqsave_guard g(&hcd_urb_list_lock);
            if (list_empty(&ep->urb_list)) return;
            u = usb_get_urb(list_last_entry(&ep->urb_list, urb, urb_list));
        }
        usb_kill_urb(u);
        usb_free_urb(u);
    }
    (void)udev;
}

void usb_host_disable_endpoint(usb_device* udev, usb_endpoint_rec* ep) {
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_disable) hcd->driver->endpoint_disable(hcd, ep);
}

void usb_host_reset_endpoint(usb_device* udev, usb_endpoint_rec* ep) {
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_reset) {
        hcd->driver->endpoint_reset(hcd, ep);
        return;
    }
    // Without a driver hook the data toggle is reset here. A control endpoint carries data both
    // ways under one number, so its opposite direction is reset as well.
    int n = usb_endpoint_num(&ep->desc);
    bool out = !usb_endpoint_dir_in(&ep->desc);
    bool control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
    usb_settoggle(udev, n, out, 0);
    if (control) usb_settoggle(udev, n, !out, 0);
}

// Empty on purpose: getting the lock proves that any usb_host_unlink that was inside its locked
// section has left it, and so has taken its device reference or given up.
void usb_host_synchronize_unlinks(usb_device*) { spinlock_irqsave_guard g(&hcd_urb_unlink_lock); }

// The configuration and the altsettings are not passed on; the driver judges by the device alone,
// and a driver without the hook accepts everything.
int usb_host_alloc_bandwidth(usb_device* udev, usb_config_rec*, usb_altsetting_rec*, usb_altsetting_rec*) {
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (!hcd->driver->check_bandwidth) return 0;
    return hcd->driver->check_bandwidth(hcd, udev);
}

// Worst-case time of one transaction in nanoseconds, or -1 for a speed it does not know. A
// full-speed interrupt read of 64 bytes: bit_time is 64 * 56 / 6 = 597, then 8354 * (31 + 5970) /
// 1000 = 50132, and 9107 + 1000 on top make 60239.
long usb_host_bus_time(int speed, int is_input, int isoc, int bytecount) {
    // Eight bits a byte, stretched by 7/6 because bit stuffing can add one bit after every six: 8
    // * 7 / 6 = 56 / 6.
    long bit_time = bytecount * 56L / 6;
    switch (speed) {
    case USB_SPEED_LOW:
        if (is_input) return 64060 + 2 * 333 + 1000 + 67667 * (31 + 10 * bit_time) / 1000;
        return 64107 + 666 + 1000 + 66700 * (31 + 10 * bit_time) / 1000;
    case USB_SPEED_FULL:
        if (isoc) return 8354 * (31 + 10 * bit_time) / 1000 + (is_input ? 7268 + 1000 : 6265 + 1000);
        return 8354 * (31 + 10 * bit_time) / 1000 + 9107 + 1000;
    case USB_SPEED_HIGH:
        // The high-speed figures are in picoseconds, 2083 for a bit, until the division by 1000. A
        // 512-byte bulk transfer has bit_time 4778 and comes to 10875 + 5 = 10880.
        if (isoc) return (2083 * (3 + bit_time) + 38 * 8 * 2083) / 1000 + 5;
        return (2083 * (3 + bit_time) + 55 * 8 * 2083) / 1000 + 5;
    default:
        return -1;
    }
}

static const usb_mon_ops* mon_ops;

// There is room for one monitor; a second gets -EBUSY until the first is deregistered.
int usb_mon_register(const usb_mon_ops* ops) {
    if (mon_ops) return -EBUSY;
    mon_ops = ops;
    return 0;
}

void usb_mon_deregister() {
    if (!mon_ops) pr_err("USB: monitor was not registered\n");
    mon_ops = nullptr;
}

// --- buffer pools -------------------------------------------------------------------------

static const size_t pool_max[4] = {32, 128, 512, 2048};

// Makes four pools, each aligned to its own block size. If one fails, usb_host_pools_destroy
// removes those already made; it can tell them apart because the slots start out null in the
// zeroed controller.
int usb_host_pools_create(usb_host_ctrl* hcd) {
    if (!(hcd->driver->flags & HCD_DMA)) return 0;
    for (int i = 0; i < 4; ++i) {
        char name[16];
        snprintf(name, sizeof name, "buffer-%zu", pool_max[i]);
        hcd->pool[i] = dma_pool_create(name, hcd->self.sysdev, pool_max[i], pool_max[i], 0);
        if (!hcd->pool[i]) {
            usb_host_pools_destroy(hcd);
            return -ENOMEM;
        }
    }
    return 0;
}

void usb_host_pools_destroy(usb_host_ctrl* hcd) {
    for (int i = 0; i < 4; ++i) {
        if (hcd->pool[i]) dma_pool_destroy(hcd->pool[i]);
        // Cleared so that a second call finds nothing to destroy, as happens when adding a
        // controller fails and it is torn down again.
        hcd->pool[i] = nullptr;
    }
}

void* usb_host_buffer_alloc(usb_bus_rec* bus, size_t size, gfp_t flags, dma_addr_t* dma) {
    // Takes the first pool whose blocks are large enough: 100 bytes come from the 128-byte pool,
    // 3000 from the coherent allocator. A controller without DMA gets ordinary memory and an
    // all-ones DMA address.
    usb_host_ctrl* hcd = bus_to_hcd(bus);
    if (!(hcd->driver->flags & HCD_DMA)) {
        *dma = ~(dma_addr_t)0;
        return kmalloc(size, flags);
    }
    for (int i = 0; i < 4; ++i)
        if (size <= pool_max[i]) return dma_pool_alloc(hcd->pool[i], flags, dma);
    return dma_alloc_coherent(hcd->self.sysdev, size, dma, flags);
}

// Bulk streams: only SuperSpeed controllers have them, and none of this
// bus's does, so the checks below end every request.
static int usb_host_streams_check(usb_interface* intf, usb_endpoint_rec** eps, unsigned num_eps, bool alloc) {
    usb_device* udev = interface_to_usbdev(intf);
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    if (!hcd->driver->stream_slots[0] || !hcd->driver->stream_slots[1]) return -EINVAL;
    if (udev->speed < USB_SPEED_SUPER) return -EINVAL;
    if (udev->state < USB_STATE_CONFIGURED) return -ENODEV;
    for (unsigned i = 0; i < num_eps; i++) {
        if (usb_endpoint_type(&eps[i]->desc) != USB_ENDPOINT_XFER_BULK) return -EINVAL;
        // Allocation wants endpoints that have no streams yet, freeing wants endpoints that do; a
        // single mismatch fails the whole request.
        if (alloc ? eps[i]->streams : !eps[i]->streams) return -EINVAL;
    }
    // A controller that has the slots would be called here; none exists.
    return -EINVAL;
}

int usb_host_alloc_streams(usb_interface* intf, usb_endpoint_rec** eps, unsigned num_eps, unsigned num_streams,
                           gfp_t) {
    (void)num_streams;
    return usb_host_streams_check(intf, eps, num_eps, true);
}

int usb_host_free_streams(usb_interface* intf, usb_endpoint_rec** eps, unsigned num_eps, gfp_t) {
    return usb_host_streams_check(intf, eps, num_eps, false);
}

// Maps a buffer for DMA in both directions; all ones for memory of the
// vmalloc area, which is refused.
dma_addr_t usb_buffer_dma_map(usb_host_ctrl* hcd, void* addr, size_t size) {
    return dma_map_single(hcd->self.sysdev, addr, size, DMA_DIR_BOTH, 0);
}

// Page-sized transfer memory that programs map (the usbfs files): without
// coherent memory whole zeroed pages mapped for DMA both ways, else the
// coherent allocator; all ones as DMA address when the controller does no DMA.
void* usb_host_pages_alloc(usb_host_ctrl* hcd, size_t size, gfp_t flags, dma_addr_t* dma) {
    if (!size) return nullptr;
    device* dev = hcd->self.sysdev;
    if ((hcd->driver->flags & HCD_NO_COHERENT_MEM) || !(hcd->driver->flags & HCD_DMA)) {
        // Zeroed because programs map these pages and would otherwise see old kernel data.
        // get_order rounds up to a power of two pages: 5000 bytes take two pages of 4096.
        unsigned long addr = __get_free_pages(flags | __GFP_ZERO, get_order(size));
        if (!addr) return nullptr;
        void* mem = (void*)addr;
        if (!(hcd->driver->flags & HCD_DMA)) {
            *dma = ~(dma_addr_t)0;
            return mem;
        }
        *dma = usb_buffer_dma_map(hcd, mem, size);
        if (*dma == DMA_ADDR_INVALID) {
            free_pages(addr, get_order(size));
            return nullptr;
        }
        return mem;
    }
    return dma_alloc_coherent(dev, size, dma, flags);
}

// Must be given the size used for the allocation, as the page order and the length of the mapping
// are worked out from it again. The mapping is removed before the pages are returned, and dma is
// ignored for a controller without DMA.
void usb_host_pages_free(usb_host_ctrl* hcd, size_t size, void* addr, dma_addr_t dma) {
    if (!addr) return;
    if ((hcd->driver->flags & HCD_NO_COHERENT_MEM) || !(hcd->driver->flags & HCD_DMA)) {
        if (hcd->driver->flags & HCD_DMA) dma_unmap_page_attrs(hcd->self.sysdev, dma, size, DMA_DIR_BOTH, 0);
        free_pages((unsigned long)addr, get_order(size));
        return;
    }
    dma_free_coherent(hcd->self.sysdev, size, addr, dma);
}

// Finds the origin of the memory from the size alone, so size must be the one given to
// usb_host_buffer_alloc. Freeing a 100-byte buffer as 200 bytes would return it to the 512-byte
// pool instead of the 128-byte one.
void usb_host_buffer_free(usb_bus_rec* bus, size_t size, void* addr, dma_addr_t dma) {
    usb_host_ctrl* hcd = bus_to_hcd(bus);
    if (!addr) return;
    if (!(hcd->driver->flags & HCD_DMA)) {
        kfree(addr);
        return;
    }
    for (int i = 0; i < 4; ++i)
        if (size <= pool_max[i]) {
            dma_pool_free(hcd->pool[i], addr, dma);
            return;
        }
    dma_free_coherent(hcd->self.sysdev, size, addr, dma);
}

// --- controllers ------------------------------------------------------------------------------

static void hcd_died_work(work_item* w) {
    // Sending the event can sleep, so it runs as work instead of inside usb_host_ctrl_died.
    // usb_remove_hcd cancels this work before it gives up the root hub.
    usb_host_ctrl* hcd = container_of(w, usb_host_ctrl, died_work);
    char* env[] = {(char*)"ERROR=DEAD", nullptr};
    if (hcd->self.root_hub) kobject_uevent_env(&hcd->self.root_hub->dev.kobj, KOBJ_OFFLINE, env);
}

// The second controller of a pair shares the primary's address-0 and
// bandwidth mutexes; the two point at each other (the primary is its own
// primary).
usb_host_ctrl* usb_create_shared_hcd(const usb_host_driver_ops* driver, device* dev, const char* bus_name,
                                     usb_host_ctrl* primary_hcd) {
    // The driver's private area follows the structure in the same zeroed allocation, so one kfree
    // releases both.
    auto* hcd = (usb_host_ctrl*)kzalloc(sizeof(usb_host_ctrl) + driver->hcd_priv_size, GFP_KERNEL);
    if (!hcd) return nullptr;
    if (!primary_hcd) {
        hcd->address0_mutex = (mutex*)kmalloc(sizeof(mutex), GFP_KERNEL);
        hcd->bandwidth_mutex = (mutex*)kmalloc(sizeof(mutex), GFP_KERNEL);
        if (!hcd->address0_mutex || !hcd->bandwidth_mutex) {
            // One of the two may have been allocated; kfree accepts the null pointer of the other.
            kfree(hcd->address0_mutex);
            kfree(hcd->bandwidth_mutex);
            kfree(hcd);
            return nullptr;
        }
        mutex_init(hcd->address0_mutex);
        mutex_init(hcd->bandwidth_mutex);
        dev_set_drvdata(dev, hcd);
    } else {
        mutex_lock(&usb_port_peer_mutex);
        hcd->address0_mutex = primary_hcd->address0_mutex;
        hcd->bandwidth_mutex = primary_hcd->bandwidth_mutex;
        hcd->primary_hcd = primary_hcd;
        primary_hcd->primary_hcd = primary_hcd;
        hcd->shared_hcd = primary_hcd;
        primary_hcd->shared_hcd = hcd;
        mutex_unlock(&usb_port_peer_mutex);
    }
    // This first reference belongs to the caller, who gives it up with usb_put_hcd.
    atomic_set(&hcd->kref, 1);
    hcd->self.controller = dev;
    hcd->self.sysdev = dev;
    hcd->self.bus_name = bus_name;
    // No bus number yet; usb_register_bus assigns it when the controller is added.
    hcd->self.busnum = -1;
    hcd->self.devnum_next = 1;
    mutex_init(&hcd->self.devnum_next_mutex);
    INIT_LIST_HEAD(&hcd->phy_roothub);
    timer_setup(&hcd->rh_timer, rh_timer_func, 0);
    INIT_WORK(&hcd->died_work, hcd_died_work);
    hcd->driver = driver;
    // The speed class sits in the flag bits under HCD_MASK; usb_add_hcd later derives the root
    // hub's speed from it and refuses a value it does not know.
    hcd->speed = driver->flags & HCD_MASK;
    hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
    return hcd;
}

usb_host_ctrl* usb_create_hcd(const usb_host_driver_ops* driver, device* dev, const char* bus_name) {
    return usb_create_shared_hcd(driver, dev, bus_name, nullptr);
}

usb_host_ctrl* usb_host_ctrl_get(usb_host_ctrl* hcd) {
    if (hcd) atomic_inc(&hcd->kref);
    return hcd;
}

// The mutexes of a pair go with the last of its two controllers: one that
// goes first leaves its partner standing alone with them.
void usb_put_hcd(usb_host_ctrl* hcd) {
    // Just the drop that brings the count to 0 goes on; earlier ones end here.
    if (!hcd || atomic_dec_return(&hcd->kref) != 0) return;
    mutex_lock(&usb_port_peer_mutex);
    usb_host_ctrl* peer = hcd->shared_hcd;
    if (peer) {
        // With both links cleared the partner counts as a primary of its own, and since it no
        // longer has a shared_hcd its own last put frees the mutexes.
        peer->shared_hcd = nullptr;
        peer->primary_hcd = nullptr;
    }
    mutex_unlock(&usb_port_peer_mutex);
    if (!peer) {
        kfree(hcd->address0_mutex);
        kfree(hcd->bandwidth_mutex);
    }
    kfree(hcd);
}

// A controller without a partner has no primary_hcd and counts as primary.
bool usb_hcd_is_primary_hcd(usb_host_ctrl* hcd) { return !hcd->primary_hcd || hcd->primary_hcd == hcd; }

// A dead or unreachable controller is not asked, since its registers may not answer. Reporting the
// interrupt as unclaimed leaves it to other handlers on a shared line.
static irqreturn_t usb_hcd_irq(int, void* cookie) {
    auto* hcd = (usb_host_ctrl*)cookie;
    if (hcd_flag(hcd, HCD_FLAG_DEAD) || !hcd_flag(hcd, HCD_FLAG_HW_ACCESSIBLE)) return IRQ_UNCLAIMED;
    return hcd->driver->irq(hcd) ? IRQ_CLAIMED : IRQ_UNCLAIMED;
}

// Gives the bus the lowest free number from 1 to 63: with 1 and 3 taken it gets 2. When all are in
// use it fails with -E2BIG and the bus stays unregistered.
static int usb_register_bus(usb_bus_rec* bus) {
    mutex_lock(&usb_bus_idr_lock);
    int busnum = -1;
    for (int i = 1; i < 64; ++i)
        if (!test_bit(i, busmap)) {
            busnum = i;
            break;
        }
    if (busnum < 0) {
        mutex_unlock(&usb_bus_idr_lock);
        pr_err("%s: failed to get bus number\n", "usbcore");
        return -E2BIG;
    }
    // The non-atomic bit operation is enough because usb_bus_idr_lock is held from the search to
    // this point.
    __set_bit(busnum, busmap);
    bus->busnum = busnum;
    mutex_unlock(&usb_bus_idr_lock);
    usb_notify_bus_added(bus);
    dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", busnum);
    return 0;
}

static void usb_deregister_bus(usb_bus_rec* bus) {
    dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
    mutex_lock(&usb_bus_idr_lock);
    __clear_bit(bus->busnum, busmap);
    mutex_unlock(&usb_bus_idr_lock);
    usb_notify_bus_removed(bus);
}

// Brings up the root hub as a device without the usual address assignment: it is address 1 from
// the start and the next device gets 2. Its descriptors are read with ordinary control URBs, which
// rh_call_control answers, so HCD_FLAG_RH_RUNNING and the giveback queues must be ready
// beforehand.
int usb_root_hub_register(usb_host_ctrl* hcd) {
    usb_device* usb_dev = hcd->self.root_hub;
    usb_dev->devnum = 1;
    hcd->self.devnum_next = 2;
    __set_bit(1, hcd->self.devmap);
    usb_device_set_state(usb_dev, USB_STATE_ADDRESS);
    mutex_lock(&usb_bus_idr_lock);
    usb_dev->ep0.desc.wMaxPacketSize[0] = 64;
    usb_dev->ep0.desc.wMaxPacketSize[1] = 0;
    int ret = usb_read_device_desc(usb_dev, USB_DT_DEVICE_SIZE);
    if (ret < 0) {
        mutex_unlock(&usb_bus_idr_lock);
        return ret;
    }
    // The BOS exists from version 2.01 on, so root hubs reporting 0x0300 or 0x0310 are asked and
    // those with 0x0200 are not. A failed read is fatal from SuperSpeed up and ignored below it.
    if (usb_le16(usb_dev->descriptor.bcdUSB) >= 0x0201) {
        ret = usb_bos_read(usb_dev);
        if (!ret) {
            usb_device_lpm_capable(usb_dev);
        } else if (usb_dev->speed >= USB_SPEED_SUPER) {
            mutex_unlock(&usb_bus_idr_lock);
            return ret;
        }
    }
    ret = usb_device_register_new(usb_dev);
    if (ret) {
        dev_err(hcd->self.controller, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), ret);
    } else {
        irq_save_guard g;
        hcd->rh_registered = 1;
    }
    mutex_unlock(&usb_bus_idr_lock);
    // If the controller died before rh_registered was set, usb_host_ctrl_died skipped the root
    // hub. It is called again now that there is a registered hub to mark as gone.
    if (!ret && hcd_flag(hcd, HCD_FLAG_DEAD)) usb_host_ctrl_died(hcd);
    return ret;
}

// Polling is shut off before the driver stops, so no timer calls into a stopped controller. The
// flag and the timer are dealt with again afterwards, because the driver's stop() could have set
// them going once more.
static void hcd_stop(usb_host_ctrl* hcd) {
    hcd->rh_pollable = 0;
    hcd_clear_flag(hcd, HCD_FLAG_POLL_RH);
    timer_delete_sync(&hcd->rh_timer);
    hcd->driver->stop(hcd);
    hcd->state = HC_STATE_HALT;
    hcd_clear_flag(hcd, HCD_FLAG_POLL_RH);
    timer_delete_sync(&hcd->rh_timer);
}

// --- root-hub PHYs ----------------------------------------------------------------------
// No PHY support is built into this system: a controller's list is always
// absent (empty), and every operation on it succeeds.

list_head* usb_roothub_phys_alloc(device*) { return nullptr; }
list_head* usb_roothub_phys_alloc_usb3(device*) { return nullptr; }

// The operations that stop at the first entry naming a PHY.
static int usb_roothub_phys_first(list_head* phys) {
    // usb_add_hcd passes the list inside the controller, which is initialised empty, so the loop
    // finds nothing and the result is 0.
    if (!phys) return 0;
    usb_phy_roothub* r;
    list_for_each_entry(r, phys, list)
        if (r->phy) return -ENOSYS;
    return 0;
}

int usb_roothub_phys_init(list_head* phys) { return usb_roothub_phys_first(phys); }
int usb_roothub_phys_exit(list_head* phys) { return usb_roothub_phys_first(phys); }
int usb_roothub_phys_set_mode(list_head* phys, int) { return usb_roothub_phys_first(phys); }
int usb_roothub_phys_calibrate(list_head* phys) { return usb_roothub_phys_first(phys); }
int usb_roothub_phys_power_on(list_head* phys) { return usb_roothub_phys_first(phys); }
void usb_roothub_phys_power_off(list_head*) {}

// Brings a controller up step by step: pools, PHYs, bus number, root hub, driver reset, interrupt,
// start, registration. The labels at the end undo these in reverse and fall through into each
// other, so a new step needs its undo placed at the matching level.
int usb_add_hcd(usb_host_ctrl* hcd, unsigned irqnum, unsigned long irqflags) {
    dev_info(hcd->self.controller, "%s\n", hcd->product_desc);
    // Maps the module parameter to a policy: 0 and 2 are kept, anything else, such as -1 or 7,
    // counts as 1.
    hcd->dev_policy = authorized_default == 0 ? 0 : authorized_default == 2 ? 2 : 1;
    // Must be set before the interrupt is requested, since usb_hcd_irq disowns interrupts while it
    // is clear.
    hcd_set_flag(hcd, HCD_FLAG_HW_ACCESSIBLE);
    hcd_set_flag(hcd, HCD_FLAG_INTF_AUTHORIZED);
    int retval = usb_host_pools_create(hcd);
    if (retval) return retval;
    if (!hcd->skip_phy_initialization && usb_hcd_is_primary_hcd(hcd)) {
        retval = usb_roothub_phys_init(&hcd->phy_roothub);
        if (!retval) retval = usb_roothub_phys_power_on(&hcd->phy_roothub);
        if (retval) {
            usb_roothub_phys_exit(&hcd->phy_roothub);
            goto err_bus;
        }
    }
    retval = usb_register_bus(&hcd->self);
    if (retval) goto err_bus;
    {
        usb_device* rhdev = usb_device_create(nullptr, &hcd->self, 0);
        if (!rhdev) {
            dev_err(hcd->self.sysdev, "unable to allocate root hub\n");
            retval = -ENOMEM;
            goto err_rh;
        }
        mutex_lock(&usb_port_peer_mutex);
        hcd->self.root_hub = rhdev;
        mutex_unlock(&usb_port_peer_mutex);
        rhdev->rx_lanes = rhdev->tx_lanes = 1;
        switch (hcd->speed) {
        case HCD_USB11: rhdev->speed = USB_SPEED_FULL; break;
        case HCD_USB2: rhdev->speed = USB_SPEED_HIGH; break;
        case HCD_USB3: rhdev->speed = USB_SPEED_SUPER; break;
        case HCD_USB31:
            rhdev->speed = USB_SPEED_SUPER_PLUS;
            rhdev->ssp_rate = USB_SSP_GEN_2x1;
            break;
        case HCD_USB32:
            rhdev->speed = USB_SPEED_SUPER_PLUS;
            rhdev->rx_lanes = rhdev->tx_lanes = 2;
            rhdev->ssp_rate = USB_SSP_GEN_2x2;
            break;
        default:
            retval = -EINVAL;
            goto err_speed;
        }
    }
    // usb_hcd_link_urb_to_ep refuses URBs with -ESHUTDOWN while this is clear, so reading the root
    // hub's descriptors below depends on it.
    hcd_set_flag(hcd, HCD_FLAG_RH_RUNNING);
    if (hcd->driver->reset) {
        retval = hcd->driver->reset(hcd);
        if (retval < 0) {
            dev_err(hcd->self.controller, "can't setup: %d\n", retval);
            goto err_speed;
        }
    }
    hcd->rh_pollable = 1;
    // Both giveback queues have to be ready before the interrupt handler and the root hub's first
    // control URB can use them.
    INIT_LIST_HEAD(&hcd->high_prio_bh.head);
    hcd->high_prio_bh.high_prio = true;
    INIT_WORK(&hcd->high_prio_bh.bh, giveback_bh);
    INIT_LIST_HEAD(&hcd->low_prio_bh.head);
    INIT_WORK(&hcd->low_prio_bh.bh, giveback_bh);
    // The interrupt is requested for the primary alone. The second controller of a pair keeps irq
    // at 0, which also tells the teardown that there is none to free.
    if (usb_hcd_is_primary_hcd(hcd) && irqnum && hcd->driver->irq) {
        snprintf(hcd->irq_descr, sizeof hcd->irq_descr, "%s:usb%d", hcd->driver->description, hcd->self.busnum);
        retval = request_irq(irqnum, usb_hcd_irq, irqflags | IRQ_REQ_COND_ONESHOT, hcd->irq_descr, hcd);
        if (retval) {
            dev_err(hcd->self.controller, "request interrupt %d failed\n", irqnum);
            goto err_speed;
        }
        hcd->irq = irqnum;
        dev_info(hcd->self.controller, "irq %d, %s 0x%08llx\n", irqnum,
                 (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io port", (unsigned long long)hcd->rsrc_start);
    } else {
        hcd->irq = 0;
        if (hcd->rsrc_start)
            dev_info(hcd->self.controller, "%s 0x%08llx\n",
                     (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io port", (unsigned long long)hcd->rsrc_start);
    }
    hcd->state = HC_STATE_RUNNING;
    retval = hcd->driver->start(hcd);
    if (retval < 0) {
        dev_err(hcd->self.controller, "startup error %d\n", retval);
        goto err_start;
    }
    retval = usb_root_hub_register(hcd);
    if (retval) goto err_register;
    // Starts the chain of polls: as long as HCD_FLAG_POLL_RH stays set, each poll arms the timer
    // for the next.
    if (hcd->uses_new_polling && hcd_flag(hcd, HCD_FLAG_POLL_RH)) usb_hcd_poll_rh_status(hcd);
    return 0;

err_register:
    // Needed from here on because the driver's start() succeeded; a failed start enters below and
    // skips the stop.
    hcd_stop(hcd);
err_start:
    if (hcd->irq) free_irq(irqnum, hcd);
err_speed:
    hcd_clear_flag(hcd, HCD_FLAG_RH_RUNNING);
    usb_put_dev(hcd->self.root_hub);
    hcd->self.root_hub = nullptr;
err_rh:
    usb_deregister_bus(&hcd->self);
err_bus:
    usb_host_pools_destroy(hcd);
    return retval;
}

// Takes a controller down in roughly the reverse order of usb_add_hcd. The devices are
// disconnected while the controller can still process their cancellations, and just then is it
// stopped and its interrupt freed.
void usb_remove_hcd(usb_host_ctrl* hcd) {
    usb_device* rhdev = hcd->self.root_hub;
    dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
    // Keeps the root hub's record in memory through the disconnect and until its pointer in the
    // controller is cleared.
    usb_get_dev(rhdev);
    // From here on usb_hcd_link_urb_to_ep turns new URBs away with -ESHUTDOWN.
    hcd_clear_flag(hcd, HCD_FLAG_RH_RUNNING);
    if (hcd->state == HC_STATE_RUNNING) hcd->state = HC_STATE_QUIESCING;
    bool registered;
    {
        irq_save_guard g;
        // Read and cleared in one step, so that a usb_host_ctrl_died coming later leaves the root
        // hub alone.
        registered = hcd->rh_registered;
        hcd->rh_registered = 0;
    }
    // Waits for a pending offline event, whose handler uses the root hub.
    cancel_work_sync(&hcd->died_work);
    mutex_lock(&usb_bus_idr_lock);
    if (registered) usb_device_disconnect(&rhdev);
    mutex_unlock(&usb_bus_idr_lock);
    hcd_stop(hcd);
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq) free_irq(hcd->irq, hcd);
    usb_deregister_bus(&hcd->self);
    usb_host_pools_destroy(hcd);
    usb_roothub_phys_power_off(&hcd->phy_roothub);
    usb_roothub_phys_exit(&hcd->phy_roothub);
    mutex_lock(&usb_port_peer_mutex);
    // The pointer is cleared under the mutex and the reference dropped after it, so whoever looks
    // at root_hub under that mutex finds either a live hub or null.
    usb_device* rh = hcd->self.root_hub;
    hcd->self.root_hub = nullptr;
    mutex_unlock(&usb_port_peer_mutex);
    usb_put_dev(rh);
    usb_put_dev(rhdev);
    hcd->flags = 0;
}

// Marks a controller as dead: new URBs are refused, usb_hcd_irq stops asking the driver, and the
// hub code is woken to clean up the devices. It cancels no URBs itself.
void usb_host_ctrl_died(usb_host_ctrl* hcd) {
    dev_err(hcd->self.controller, "HC died; cleaning up\n");
    {
        spinlock_irqsave_guard g(&hcd_root_hub_lock);
        hcd_clear_flag(hcd, HCD_FLAG_RH_RUNNING);
        hcd_set_flag(hcd, HCD_FLAG_DEAD);
        // An unregistered root hub has no devices to clean up; if registration is still under way,
        // usb_root_hub_register sees HCD_FLAG_DEAD at its end and calls back here.
        if (hcd->rh_registered) {
            hcd_clear_flag(hcd, HCD_FLAG_POLL_RH);
            usb_device_set_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
            usb_hub_kick(hcd->self.root_hub);
        }
        // The two controllers of a pair fail together, so the partner gets the same treatment
        // under the same lock.
        usb_host_ctrl* peer = hcd->shared_hcd;
        if (peer) {
            hcd_clear_flag(peer, HCD_FLAG_RH_RUNNING);
            hcd_set_flag(peer, HCD_FLAG_DEAD);
            if (peer->rh_registered) {
                hcd_clear_flag(peer, HCD_FLAG_POLL_RH);
                usb_device_set_state(peer->self.root_hub, USB_STATE_NOTATTACHED);
                usb_hub_kick(peer->self.root_hub);
            }
        }
    }
    // The offline event goes out once, for the primary's root hub.
    usb_host_ctrl* primary = usb_hcd_is_primary_hcd(hcd) ? hcd : hcd->primary_hcd;
    schedule_work(&primary->died_work);
}
