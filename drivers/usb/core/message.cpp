// Synchronous messages, the standard requests, endpoint enabling and the
// selection of configurations and alternate settings.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/nls.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/of.h>
#include <orvex/usb_hcd.h>

#include "hub.h"
#include "usb_internal.h"

// --- blocking transfers --------------------------------------------------------------

void usb_sync_complete(urb* u) {
    // The context is the usb_sync_ctx on the stack of usb_sync_submit_wait. The status is stored
    // before complete(), because the waiter may return as soon as it wakes and its frame is then
    // gone.
    auto* ctx = (usb_sync_ctx*)u->context;
    ctx->status = u->status;
    complete(&ctx->done);
}

// Every wait is bounded: 1-60000 ms as given, anything else 60000 ms.
int usb_sync_submit_wait(urb* u, int timeout, int* actual) {
    usb_sync_ctx ctx;
    init_completion(&ctx.done);
    ctx.status = 0;
    u->context = &ctx;
    // Cleared up front so that a refused submission reports 0 bytes through actual.
    u->actual_length = 0;
    int retval = usb_submit_urb(u, GFP_NOIO);
    if (retval) goto out;
    {
        unsigned ms = timeout >= 1 && timeout <= 60000 ? (unsigned)timeout : 60000;
        if (!wait_for_completion_timeout(&ctx.done, msecs_to_jiffies(ms))) {
            // The wait ran out, but the URB still points at ctx on this stack, so it has to be
            // finished before returning. A status of -ENOENT means the kill ended it and becomes
            // -ETIMEDOUT. Another status means the transfer completed just as the time expired,
            // and that result is kept: a 0 stored at the last moment returns 0, not a timeout.
            usb_kill_urb(u);
            retval = ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status;
        } else {
            retval = ctx.status;
        }
    }
out:
    // The count is handed over on failure too, so a caller can see how much moved before a
    // timeout. The URB is freed here on every path, including a refused submission; callers give
    // it up with the call and must not touch it afterwards.
    if (actual) *actual = (int)u->actual_length;
    usb_free_urb(u);
    return retval;
}

// Returns the number of data bytes moved, or a negative error. The data buffer goes to the URB as
// it is, so it must be fit for DMA; usb_control_msg_send and usb_control_msg_recv make a copy for
// callers that can't promise that.
int usb_control_msg(usb_device* dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout) {
    // The setup packet comes from the heap rather than the stack because the controller reads it.
    // It has to outlive the transfer, so it is freed after usb_sync_submit_wait has returned.
    auto* dr = (usb_ctrlrequest*)kmalloc(sizeof(usb_ctrlrequest), GFP_NOIO);
    if (!dr) return -ENOMEM;
    dr->bRequestType = requesttype;
    dr->bRequest = request;
    // Setup fields are little-endian on the wire and are stored byte by byte, which works on a
    // processor of either byte order: a value of 0x0302 goes out as 02 03.
    dr->wValue[0] = (u8)value;
    dr->wValue[1] = (u8)(value >> 8);
    dr->wIndex[0] = (u8)index;
    dr->wIndex[1] = (u8)(index >> 8);
    dr->wLength[0] = (u8)size;
    dr->wLength[1] = (u8)(size >> 8);
    urb* u = usb_alloc_urb(0, GFP_NOIO);
    if (!u) {
        kfree(dr);
        return -ENOMEM;
    }
    // The context can stay null here, as usb_sync_submit_wait sets it to its own before
    // submitting.
    usb_fill_control_urb(u, dev, pipe, (u8*)dr, data, size, usb_sync_complete, nullptr);
    int length = 0;
    int ret = usb_sync_submit_wait(u, timeout, &length);
    kfree(dr);
    // Devices with this quirk get a pause of 200 ms after a control transfer, whether it succeeded
    // or failed.
    if (dev->quirks & UQ_CONTROL_DELAY) msleep(200);
    return ret < 0 ? ret : length;
}

// Control transfers from and into a buffer of the caller's that need not
// be fit for DMA: the data goes through a copy.
int usb_control_msg_send(usb_device* dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         const void* data, u16 size, int timeout, gfp_t flags) {
    // With size 0 there is no data stage: copy stays null and data is not looked at.
    void* copy = nullptr;
    if (size) {
        copy = kmemdup(data, size, flags);
        if (!copy) return -ENOMEM;
    }
    int ret = usb_control_msg(dev, usb_sndctrlpipe(dev, endpoint), request, requesttype, value, index, copy, size,
                              timeout);
    kfree(copy);
    // The byte count is dropped, so success is 0 here and not a length as in usb_control_msg.
    return ret < 0 ? ret : 0;
}

// All or nothing: the caller's buffer is written only when exactly size bytes arrived. A shorter
// answer gives -EREMOTEIO and leaves data as it was. A request without a data stage is refused
// with -EINVAL.
int usb_control_msg_recv(usb_device* dev, u8 endpoint, u8 request, u8 requesttype, u16 value, u16 index,
                         void* data, u16 size, int timeout, gfp_t flags) {
    if (!size || !data) return -EINVAL;
    void* copy = kmalloc(size, flags);
    if (!copy) return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, endpoint), request, requesttype, value, index, copy, size,
                              timeout);
    if (ret == size) {
        memcpy(data, copy, size);
        ret = 0;
    } else if (ret >= 0) {
        ret = -EREMOTEIO;
    }
    kfree(copy);
    return ret;
}

// Serves bulk and interrupt endpoints alike. The type is taken from the endpoint's descriptor, not
// from the pipe, so the endpoint must have been entered in ep_in or ep_out by usb_endpoint_enable;
// otherwise the answer is -EINVAL.
int usb_bulk_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual, int timeout) {
    unsigned n = usb_pipeendpoint(pipe);
    usb_endpoint_rec* ep = usb_pipein(pipe) ? dev->ep_in[n] : dev->ep_out[n];
    if (!ep || len < 0) return -EINVAL;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) return -ENOMEM;
    if (usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_INT) {
        // The transfer type sits in the top two bits of the pipe. They are replaced so that a bulk
        // pipe built for an interrupt endpoint becomes an interrupt pipe, with device, endpoint
        // and direction kept.
        pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
        int interval = ep->desc.bInterval;
        // From high speed on, bInterval is an exponent: 4 means 1 << 3 = 8 microframes. The clamp
        // keeps the shift between 0 and 15 whatever the device reports, including 0. Slower
        // devices give the interval directly.
        if (dev->speed >= USB_SPEED_HIGH) interval = 1 << (clamp(interval, 1, 16) - 1);
        usb_fill_int_urb(u, dev, pipe, data, (u32)len, usb_sync_complete, nullptr, interval);
    } else {
        usb_fill_bulk_urb(u, dev, pipe, data, (u32)len, usb_sync_complete, nullptr);
    }
    return usb_sync_submit_wait(u, timeout, actual);
}

// Needs no code of its own, since usb_bulk_msg finds the interrupt type from the descriptor.
int usb_interrupt_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual, int timeout) {
    return usb_bulk_msg(dev, pipe, data, len, actual, timeout);
}

// --- standard requests ----------------------------------------------------------------------

int usb_get_descriptor(usb_device* dev, u8 type, u8 index, void* buf, int size) {
    // Cleared so that bytes the device does not send read as zero and not as old contents.
    memset(buf, 0, (size_t)size);
    int result = -ENOMSG;
    for (int i = 0; i < 3; ++i) {
        // Request 6 is GET_DESCRIPTOR, with the type in the high byte of wValue and the index in
        // the low one: configuration descriptor (type 2) number 1 is 0x0201.
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 6, USB_DIR_IN, (u16)(type << 8 | index), 0, buf,
                                 (u16)size, USB_CTRL_GET_TIMEOUT);
        // Empty answers and errors are tried up to three times. A timeout is not repeated, as that
        // could cost the full wait again. An answer of the wrong type is also retried, and gives
        // -ENODATA if the third try brings no better.
        if (result <= 0 && result != -ETIMEDOUT) continue;
        if (result > 1 && ((u8*)buf)[1] != type) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// Reads the first size bytes into dev->descriptor and returns the length received. A short answer
// is copied as well, its missing bytes zero from usb_get_descriptor, so callers must compare the
// result with size. On an error the old descriptor stays.
int usb_read_device_desc(usb_device* dev, unsigned size) {
    if (size > sizeof(usb_device_desc)) return -EINVAL;
    auto* desc = (usb_device_desc*)kmalloc(sizeof(usb_device_desc), GFP_NOIO);
    if (!desc) return -ENOMEM;
    int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, (int)size);
    if (ret >= 0) memcpy(&dev->descriptor, desc, size);
    kfree(desc);
    return ret;
}

// Standard status (2 bytes) of any recipient, or the PTM status (4 bytes)
// of the device; every other outcome is -EIO.
int usb_read_status(usb_device* dev, int recip, int type, int target, void* data) {
    // The expected length is fixed before the request because the answer must match it exactly.
    int length;
    if (type == 0)
        length = 2;
    else if (type == 1 && recip == 0)
        length = 4;
    else
        return -EINVAL;
    u8* status = (u8*)kmalloc(4, GFP_KERNEL);
    if (!status) return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 0, (u8)(USB_DIR_IN | recip), (u16)type, (u16)target,
                              status, (u16)length, USB_CTRL_GET_TIMEOUT);
    if (ret == length) {
        // The bytes are passed on in wire order, low byte first; the caller converts them. The
        // buffer at data must hold 4 bytes for the PTM status and 2 otherwise.
        memcpy(data, status, (size_t)length);
        ret = 0;
    } else {
        ret = -EIO;
    }
    kfree(status);
    return ret;
}

// The device is asked first (CLEAR_FEATURE, endpoint halt), and the host's toggle is reset only if
// it agreed. Both ends then start again at DATA0; resetting one side alone would put them out of
// step. The endpoint address carries the direction in bit 7, so IN endpoint 1 is 0x81.
int usb_clear_halt(usb_device* dev, unsigned pipe) {
    unsigned ep = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe)) ep |= USB_DIR_IN;
    int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 1, 2, 0, (u16)ep, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (result < 0) return result;
    usb_endpoint_reset_toggle(dev, ep);
    return 0;
}

// Unlike usb_get_descriptor, this retries only an empty answer, a stall or a wrong descriptor
// type, at most three times in all; other errors end it at once. The buffer is not cleared
// beforehand.
int usb_read_string_desc(usb_device* dev, unsigned langid, unsigned index, void* buf, int size) {
    if (size <= 0) return -EINVAL;
    int result = -ENODATA;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 6, USB_DIR_IN, (u16)(USB_DT_STRING << 8 | index),
                                 (u16)langid, buf, (u16)size, USB_CTRL_GET_TIMEOUT);
        if (result == 0 || result == -EPIPE) continue;
        if (result > 1 && ((u8*)buf)[1] != USB_DT_STRING) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// One string descriptor into buf (256 bytes): its length, even and at
// least 2, or an error.  Devices that send a zero length header get their
// length from the printable characters that follow.
static int usb_fetch_string_desc(usb_device* dev, unsigned langid, unsigned index, u8* buf) {
    // The starting error makes devices with the quirk go straight to the short read below, without
    // the 255-byte request.
    int rc = -EIO;
    if (!(dev->quirks & UQ_NO_255_STRING_READ)) rc = usb_read_string_desc(dev, langid, index, buf, 255);
    if (rc < 2) {
        // Second attempt in two steps: the 2-byte header first, then exactly the length its first
        // byte announces. A device that fails on a request longer than its string can still answer
        // this one.
        rc = usb_read_string_desc(dev, langid, index, buf, 2);
        if (rc == 2) rc = usb_read_string_desc(dev, langid, index, buf, buf[0]);
    }
    if (rc >= 2) {
        if (!buf[0] && !buf[1]) {
            int i = 2;
            while (i + 1 < rc && buf[i] >= 0x20 && buf[i] < 0x7f && !buf[i + 1]) i += 2;
            if (i > 2) buf[0] = (u8)i;
        }
        // Cut to the length the descriptor claims, then to whole 16-bit units: 9 bytes received
        // with a claimed length of 7 give 7, then 6.
        if (rc > buf[0]) rc = buf[0];
        rc &= ~1;
    }
    if (rc < 2) rc = rc < 0 ? rc : -EINVAL;
    return rc;
}

// Finds the language once per device and caches it. A string_langid of -1 records that string
// descriptor 0 could not be read, so later calls fail with -EPIPE without asking the device again.
static int usb_get_langid(usb_device* dev, u8* tbuf) {
    if (dev->have_langid) return 0;
    if (dev->string_langid < 0) return -EPIPE;
    int err = usb_fetch_string_desc(dev, 0, 0, tbuf);
    // A device without a usable language list, by a wrong descriptor type or a bare 2-byte header,
    // may still have strings, so US English (0x0409) is assumed and reading goes on.
    if (err == -ENODATA || (err > 0 && err < 4)) {
        dev->string_langid = 0x0409;
        dev->have_langid = 1;
        dev_err(&dev->dev, "language id specifier not provided by device, defaulting to English\n");
        return 0;
    }
    if (err < 0) {
        dev_info(&dev->dev, "string descriptor 0 read error: %d\n", err);
        dev->string_langid = -1;
        return -EPIPE;
    }
    // Descriptor 0 lists language codes after its 2-byte header. The first is taken, low byte
    // first: 09 04 gives 0x0409.
    dev->string_langid = tbuf[2] | tbuf[3] << 8;
    dev->have_langid = 1;
    return 0;
}

// Returns the length in UTF-8 bytes without the terminator, or a negative error. Index 0 means "no
// string" in USB descriptors and is refused. Once size and buf have passed the check, buf holds an
// empty string on the error returns that follow.
int usb_string(usb_device* dev, int index, char* buf, size_t size) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    if (size <= 0 || !buf) return -EINVAL;
    buf[0] = 0;
    if (index <= 0 || index >= 256) return -EINVAL;
    u8* tbuf = (u8*)kmalloc(256, GFP_NOIO);
    if (!tbuf) return -ENOMEM;
    int err = usb_get_langid(dev, tbuf);
    if (err < 0) goto out;
    err = usb_fetch_string_desc(dev, (unsigned)dev->string_langid, (unsigned)index, tbuf);
    if (err < 0) goto out;
    // The header is skipped and the rest counted in 16-bit units: a 10-byte descriptor holds (10 -
    // 2) / 2 = 4. One byte of buf is held back for the terminator.
    err = utf16s_to_utf8s((const wchar_t16*)(tbuf + 2), (err - 2) / 2, UTF16_LITTLE_ENDIAN, (u8*)buf,
                          (int)size - 1);
    buf[err] = 0;
out:
    kfree(tbuf);
    return err;
}

// A heap copy of a string, trimmed to its length.
char* usb_string_dup(usb_device* udev, int index) {
    // Large enough for the longest string: 254 usable descriptor bytes hold 126 units, each at
    // most 3 bytes in UTF-8, so 378 bytes and the terminator fit.
    const size_t max = 382;
    if (index <= 0) return nullptr;
    char* buf = (char*)kmalloc(max, GFP_NOIO);
    if (!buf) return nullptr;
    int len = usb_string(udev, index, buf, max);
    if (len > 0) {
        char* small = (char*)krealloc(buf, (size_t)len + 1, GFP_NOIO);
        // If trimming fails, krealloc has left the original block alone, so the larger one is
        // returned. Either way the caller owns the result and frees it.
        return small ? small : buf;
    }
    kfree(buf);
    return nullptr;
}

// Nothing below SuperSpeed and nothing for hubs.
int usb_send_isoch_delay(usb_device* dev) {
    if (dev->descriptor.bDeviceClass == 9 || dev->speed < USB_SPEED_SUPER) return 0;
    return usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 0x31, 0, dev->hub_delay, 0, nullptr, 0,
                           USB_CTRL_SET_TIMEOUT);
}

// --- endpoints -------------------------------------------------------------------------------

void usb_endpoint_reset_toggle(usb_device* dev, unsigned epaddr) {
    // The low four bits are the endpoint number and bit 7 the direction: 0x81 selects ep_in[1],
    // 0x01 ep_out[1]. An endpoint that is not in the tables is passed over.
    unsigned n = epaddr & 0xf;
    usb_endpoint_rec* ep = (epaddr & USB_DIR_IN) ? dev->ep_in[n] : dev->ep_out[n];
    if (ep) usb_host_reset_endpoint(dev, ep);
}

// Enters the endpoint in the tables through which usb_bulk_msg and the other functions here find
// it. A control endpoint works in both directions and so goes into both tables.
void usb_endpoint_enable(usb_device* dev, usb_endpoint_rec* ep, bool reset_ep) {
    int n = usb_endpoint_num(&ep->desc);
    bool control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
    if (reset_ep) usb_host_reset_endpoint(dev, ep);
    if (!usb_endpoint_dir_in(&ep->desc) || control) dev->ep_out[n] = ep;
    if (usb_endpoint_dir_in(&ep->desc) || control) dev->ep_in[n] = ep;
    ep->enabled = 1;
}

// With reset_hardware the endpoint leaves its table before its transfers are flushed, so a new
// usb_bulk_msg no longer finds it, and the host's state goes last. Without it, the transfers are
// flushed but table entry and host state remain. Endpoint 0 keeps its table entry in either case,
// because control requests still need it.
void usb_endpoint_disable(usb_device* dev, unsigned epaddr, bool reset_hardware) {
    unsigned n = epaddr & 0xf;
    usb_endpoint_rec* ep;
    if (epaddr & USB_DIR_IN) {
        ep = dev->ep_in[n];
        if (reset_hardware && n) dev->ep_in[n] = nullptr;
    } else {
        ep = dev->ep_out[n];
        if (reset_hardware && n) dev->ep_out[n] = nullptr;
    }
    if (ep) {
        ep->enabled = 0;
        usb_host_flush_endpoint(dev, ep);
        if (reset_hardware) usb_host_disable_endpoint(dev, ep);
    }
}

// Works on cur_altsetting, so a change of setting has to disable the endpoints before that pointer
// moves and enable them after, as usb_set_interface does.
void usb_interface_endpoints_enable(usb_device* dev, usb_interface* intf, bool reset_eps) {
    usb_altsetting_rec* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_endpoint_enable(dev, &alt->endpoint[i], reset_eps);
}

void usb_interface_endpoints_disable(usb_device* dev, usb_interface* intf, bool reset_hardware) {
    usb_altsetting_rec* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_endpoint_disable(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

static void usb_device_endpoints_disable(usb_device* dev, int skip_ep0) {
    // Covers both directions of endpoint numbers 0 to 15, or 1 to 15 when endpoint 0 must go on
    // serving control requests.
    for (unsigned i = skip_ep0 ? 1 : 0; i < 16; ++i) {
        usb_endpoint_disable(dev, i, true);
        usb_endpoint_disable(dev, i + USB_DIR_IN, true);
    }
}

// The endpoint devices of an interface's current setting: made once (a
// driver's probe may have selected another setting already), removed once.
static void usb_intf_ep_devs_create(usb_device* dev, usb_interface* intf) {
    if (intf->ep_devs_created || intf->unregistering) return;
    for (int e = 0; e < intf->cur_altsetting->desc.bNumEndpoints; ++e)
        usb_ep_devices_add(&intf->dev, &intf->cur_altsetting->endpoint[e], dev);
    intf->ep_devs_created = 1;
}

static void usb_intf_ep_devs_remove(usb_interface* intf) {
    // Must run while cur_altsetting is still the setting the endpoint devices were made for, since
    // the loop finds them through it.
    if (!intf->ep_devs_created) return;
    for (int e = 0; e < intf->cur_altsetting->desc.bNumEndpoints; ++e)
        usb_ep_devices_remove(&intf->cur_altsetting->endpoint[e]);
    intf->ep_devs_created = 0;
}

void usb_device_teardown(usb_device* dev, int skip_ep0) {
    if (dev->actconfig) {
        usb_config_rec* c = dev->actconfig;
        // All interfaces are marked before the first is removed. A driver being unbound then gets
        // -ENODEV from usb_set_interface on a sibling too, and no endpoint devices are made for an
        // interface about to go.
        for (int i = 0; i < c->desc.bNumInterfaces; ++i)
            if (c->interface[i]) c->interface[i]->unregistering = 1;
        for (int i = c->desc.bNumInterfaces - 1; i >= 0; --i) {
            usb_interface* intf = c->interface[i];
            // Interfaces that were never registered, because their node is disabled or device_add
            // failed, have nothing to delete; their reference is still dropped below.
            if (!intf || !intf->dev.kobj.state_in_sysfs) continue;
            usb_intf_ep_devs_remove(intf);
            device_del(&intf->dev);
        }
        // References are dropped in a second pass, so the interface pointers stay valid while the
        // drivers of the others are being unbound.
        for (int i = 0; i < c->desc.bNumInterfaces; ++i) {
            if (c->interface[i]) put_device(&c->interface[i]->dev);
            c->interface[i] = nullptr;
        }
        dev->actconfig = nullptr;
        if (dev->state == USB_STATE_CONFIGURED) usb_device_set_state(dev, USB_STATE_ADDRESS);
    }
    usb_device_endpoints_disable(dev, skip_ep0);
}

// --- alternate settings and configurations --------------------------------------------------

int usb_set_interface(usb_device* dev, int interface, int alternate) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    usb_interface* iface = usb_ifnum_to_if(dev, (unsigned)interface);
    if (!iface) return -EINVAL;
    if (iface->unregistering) return -ENODEV;
    usb_altsetting_rec* alt = usb_altnum_to_altsetting(iface, (unsigned)alternate);
    if (!alt) {
        dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
        return -EINVAL;
    }
    // Transfers of the old setting are flushed before the host is asked to exchange its endpoints.
    // The table entries stay for now, because the old setting is still current.
    usb_interface_endpoints_disable(dev, iface, false);
    int ret;
    // Held across both the reservation and the request, so no other change of bandwidth on this
    // controller that takes the mutex comes between them.
    mutex_lock(bus_to_hcd(dev->bus)->bandwidth_mutex);
    ret = usb_host_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
    if (ret < 0) {
        dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
        mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
        return ret;
    }
    if (dev->quirks & UQ_NO_SET_INTERFACE)
        ret = -EPIPE;
    else
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 11, 1, (u16)alternate, (u16)interface, nullptr, 0,
                              5000);
    bool manual = false;
    // A device with a single setting may stall SET_INTERFACE, as it has nothing to select. That
    // counts as success, but the device has not reset its toggles, so manual asks for that below.
    // The quirk takes the same path without sending the request. With several settings the stall
    // is returned as an error.
    if (ret == -EPIPE && iface->num_altsetting == 1) {
        manual = true;
        ret = 0;
    }
    if (ret < 0) {
        mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
        return ret;
    }
    mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
    // Compared before cur_altsetting moves. The sysfs files and endpoint devices of the old
    // setting are also removed first, because they are found through that pointer.
    bool changed = iface->cur_altsetting != alt;
    if (changed && iface->dev.kobj.state_in_sysfs) {
        usb_intf_ep_devs_remove(iface);
        usb_sysfs_intf_remove(iface);
    }
    usb_interface_endpoints_disable(dev, iface, true);
    iface->cur_altsetting = alt;
    if (manual)
        for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
            unsigned epaddr = alt->endpoint[i].desc.bEndpointAddress;
            // usb_clear_halt uses only the number and direction of the pipe, so a bulk pipe will
            // do for an endpoint of another type. The host side is reset by the enabling that
            // follows.
            usb_clear_halt(dev, (epaddr & USB_DIR_IN) ? usb_rcvbulkpipe(dev, epaddr & 0xf)
                                                       : usb_sndbulkpipe(dev, epaddr & 0xf));
        }
    usb_interface_endpoints_enable(dev, iface, true);
    // The same setting again keeps its sysfs files and endpoint devices.
    if (changed && iface->dev.kobj.state_in_sysfs) {
        usb_sysfs_intf_add(iface);
        usb_intf_ep_devs_create(dev, iface);
    }
    return 0;
}

extern void usb_intf_release_fn(device* d);

usb_interface_assoc_desc* usb_find_iad(usb_device* dev, usb_config_rec* config, unsigned inum) {
    usb_interface_assoc_desc* found = nullptr;
    // The list ends at the first null entry. An association with first interface 2 and count 2
    // covers interfaces 2 and 3. Where several claim the same interface, the first is kept and the
    // others are logged.
    for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; ++i) {
        usb_interface_assoc_desc* iad = config->intf_assoc[i];
        if (!iad->bInterfaceCount || inum < iad->bFirstInterface ||
            inum >= (unsigned)iad->bFirstInterface + iad->bInterfaceCount)
            continue;
        if (found) dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
        else found = iad;
    }
    return found;
}

// Configuration 0 or -1, or a device that is not authorized, leaves the device unconfigured with
// cp null; an unknown value is -EINVAL. usb_set_config_work calls this with the device lock held.
int usb_set_configuration(usb_device* dev, int configuration) {
    usb_config_rec* cp = nullptr;
    if (dev->authorized == 0 || configuration == -1) {
        configuration = 0;
    } else {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; ++i)
            if (dev->config[i].desc.bConfigurationValue == configuration) {
                cp = &dev->config[i];
                break;
            }
    }
    if (!cp && configuration != 0) return -EINVAL;
    if (cp && configuration == 0) dev_warn(&dev->dev, "config 0 descriptor??\n");
    int nintf = 0;
    usb_interface** new_interfaces = nullptr;
    // All interface memory is obtained before the old configuration is touched, so running out of
    // memory leaves the device working as it was.
    if (cp) {
        nintf = cp->desc.bNumInterfaces;
        new_interfaces = (usb_interface**)kzalloc(sizeof(usb_interface*) * (nintf ? nintf : 1), GFP_NOIO);
        if (!new_interfaces) return -ENOMEM;
        for (int n = 0; n < nintf; ++n) {
            new_interfaces[n] = (usb_interface*)kzalloc(sizeof(usb_interface), GFP_NOIO);
            if (!new_interfaces[n]) {
                while (--n >= 0) kfree(new_interfaces[n]);
                kfree(new_interfaces);
                return -ENOMEM;
            }
        }
        // bMaxPower counts in units of 2 mA, or 8 mA from SuperSpeed on. A value of 250 at high
        // speed is 500 mA; with 100 mA available i is -400 and the warning reports 400 mA. The
        // configuration is selected all the same.
        int i = (int)dev->bus_mA - cp->desc.bMaxPower * (dev->speed >= USB_SPEED_SUPER ? 8 : 2);
        if (dev->bus_mA && i < 0)
            dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
    }
    // Removes the old interfaces but spares endpoint 0, which the SET_CONFIGURATION request below
    // needs.
    if (dev->state != USB_STATE_ADDRESS) usb_device_teardown(dev, 1);
    usb_cancel_async_set_config(dev);
    mutex_lock(bus_to_hcd(dev->bus)->bandwidth_mutex);
    int ret = usb_host_alloc_bandwidth(dev, cp, nullptr, nullptr);
    if (ret < 0) {
        mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
        for (int n = 0; n < nintf; ++n) kfree(new_interfaces[n]);
        kfree(new_interfaces);
        return ret;
    }
    for (int i = 0; i < nintf; ++i) {
        usb_interface* intf = new_interfaces[i];
        atomic_inc(&usb_live_interfaces);
        cp->interface[i] = intf;
        usb_intf_cache* intfc = cp->intf_cache[i];
        // The settings belong to the cache shared through the configuration, and intf only points
        // into them; this reference accounts for that use.
        atomic_inc(&intfc->ref);
        intf->altsetting = intfc->altsetting;
        intf->num_altsetting = intfc->num_altsetting;
        intf->authorized = hcd_flag(bus_to_hcd(dev->bus), HCD_FLAG_INTF_AUTHORIZED);
        usb_altsetting_rec* alt = usb_altnum_to_altsetting(intf, 0);
        // Setting 0 is the default after configuring. If the descriptors have none with that
        // number, the first one listed is used.
        intf->cur_altsetting = alt ? alt : &intf->altsetting[0];
        intf->intf_assoc = usb_find_iad(dev, cp, intf->cur_altsetting->desc.bInterfaceNumber);
        usb_interface_endpoints_enable(dev, intf, true);
        intf->dev.parent = &dev->dev;
        intf->dev.bus = &usb_bus_type;
        intf->dev.type = &usb_if_device_type;
        intf->dev.groups = const_cast<const sysfs_attr_group**>(usb_interface_groups);
        intf->minor = -1;
        INIT_WORK(&intf->wireless_status_work, usb_intf_wireless_status_work);
        // From here on the interface is reference counted and must be released with put_device;
        // the plain kfree used on the earlier failure paths no longer applies.
        device_initialize(&intf->dev);
        intf->dev.dma_mask = dev->dev.dma_mask;
        // The device's only interface shares its node; others have their own.
        intf->dev.of_node = usb_of_combined_node(dev)
                                ? dev->dev.of_node
                                : usb_of_interface_node(dev, (u8)configuration,
                                                        intf->cur_altsetting->desc.bInterfaceNumber);
        dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                     intf->cur_altsetting->desc.bInterfaceNumber);
        usb_get_dev(dev);
    }
    // Only the array goes; the interfaces themselves now hang on cp->interface.
    kfree(new_interfaces);
    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 9, 0, (u16)configuration, 0, nullptr, 0,
                          USB_CTRL_SET_TIMEOUT);
    // The device refused, so the bandwidth is given back and the new interfaces are released. With
    // cp null the code below puts the device in the address state and returns the error.
    if (ret < 0 && cp) {
        usb_host_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        for (int i = 0; i < nintf; ++i) {
            usb_interface_endpoints_disable(dev, cp->interface[i], true);
            put_device(&cp->interface[i]->dev);
            cp->interface[i] = nullptr;
        }
        cp = nullptr;
    }
    dev->actconfig = cp;
    // Released before the interfaces are registered: device_add can run a driver's probe, which
    // may call usb_set_interface, and that takes this same mutex.
    mutex_unlock(bus_to_hcd(dev->bus)->bandwidth_mutex);
    if (!cp) {
        usb_device_set_state(dev, USB_STATE_ADDRESS);
        return ret < 0 ? ret : 0;
    }
    usb_device_set_state(dev, USB_STATE_CONFIGURED);
    if (cp->string == nullptr && !(dev->quirks & UQ_NO_CONFIG_STRINGS))
        cp->string = usb_string_dup(dev, cp->desc.iConfiguration);
    // Registered in a loop of their own, after the state is CONFIGURED and all interfaces are in
    // place, so that a probe finds its siblings. A disabled or failing interface is skipped
    // without failing the configuration.
    for (int i = 0; i < nintf; ++i) {
        usb_interface* intf = cp->interface[i];
        if (intf->dev.of_node && !of_device_is_available(intf->dev.of_node)) {
            dev_info(&dev->dev, "skipping disabled interface %d\n", intf->cur_altsetting->desc.bInterfaceNumber);
            continue;
        }
        int err = device_add(&intf->dev);
        if (err) {
            dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), err);
            continue;
        }
        usb_intf_ep_devs_create(dev, intf);
    }
    return 0;
}

// Selects the current configuration again while keeping the interface objects, where
// usb_set_configuration would remove them and build new ones.
int usb_reset_configuration(usb_device* dev) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    usb_config_rec* config = dev->actconfig;
    if (!config) return -EINVAL;
    // Endpoint 0 is left out because the request below travels over it.
    for (unsigned i = 1; i < 16; ++i) {
        usb_endpoint_disable(dev, i, true);
        usb_endpoint_disable(dev, i + USB_DIR_IN, true);
    }
    int retval = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), 9, 0, config->desc.bConfigurationValue, 0, nullptr,
                                 0, USB_CTRL_SET_TIMEOUT);
    if (retval < 0) return retval;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_interface* intf = config->interface[i];
        // Setting a configuration puts the device's interfaces back to setting 0, so
        // cur_altsetting follows, with the same fallback as in usb_set_configuration.
        usb_altsetting_rec* alt = usb_altnum_to_altsetting(intf, 0);
        intf->cur_altsetting = alt ? alt : &intf->altsetting[0];
        usb_interface_endpoints_enable(dev, intf, true);
    }
    return 0;
}

// --- interface authorization and deferred configuration changes -----------------------------

void usb_intf_authorize(usb_interface* intf) { intf->authorized = 1; }

void usb_intf_deauthorize(usb_interface* intf) {
    // Withdrawing an authorization that is already gone does nothing, so the interface is not
    // marked for unbinding again.
    if (!intf->authorized) return;
    intf->authorized = 0;
    usb_intf_mark_forced_unbind(intf);
}

// Pending asynchronous configuration changes; a change of configuration
// marks those of its device cancelled (-999).
struct usb_set_config_req {
    // Holds a reference, taken in usb_driver_set_configuration and dropped at the end of
    // usb_set_config_work.
    usb_device* udev;
    int config;
    work_item work;
    list_head node;
};

static LIST_HEAD(usb_set_config_list);
// Guards the list and the config field of the requests on it, which usb_cancel_async_set_config
// may overwrite.
static DEFINE_SPINLOCK(usb_set_config_lock);

static void usb_set_config_work(work_item* w) {
    auto* req = container_of(w, usb_set_config_req, work);
    usb_device* udev = req->udev;
    mutex_lock(&udev->dev.lock);
    {
        spinlock_irqsave_guard g(&usb_set_config_lock);
        // Once off the list, the request can no longer be cancelled, so config may be read without
        // the spinlock. The guard's scope ends before usb_set_configuration, which takes the same
        // spinlock through usb_cancel_async_set_config.
        list_del(&req->node);
    }
    // Lets -1 (unconfigure) through and drops a cancelled request.
    if (req->config >= -1) usb_set_configuration(udev, req->config);
    mutex_unlock(&udev->dev.lock);
    // Comes after the unlock, since the mutex lies inside the device and this may be its last
    // reference.
    usb_put_dev(udev);
    kfree(req);
}

void usb_cancel_async_set_config(usb_device* udev) {
    spinlock_irqsave_guard g(&usb_set_config_lock);
    usb_set_config_req* req;
    list_for_each_entry(req, &usb_set_config_list, node)
        if (req->udev == udev) req->config = -999;
}

// Only queues the change, for callers that can't make it themselves, such as a driver whose own
// interface would be removed by it. A return of 0 means queued; the outcome of the change is not
// reported back.
int usb_driver_set_configuration(usb_device* udev, int config) {
    auto* req = (usb_set_config_req*)kmalloc(sizeof(usb_set_config_req), GFP_KERNEL);
    if (!req) return -ENOMEM;
    req->udev = udev;
    req->config = config;
    INIT_WORK(&req->work, usb_set_config_work);
    {
        spinlock_irqsave_guard g(&usb_set_config_lock);
        list_add_tail(&req->node, &usb_set_config_list);
    }
    // Taken before schedule_work, because the work may run at once and drop this reference.
    usb_get_dev(udev);
    schedule_work(&req->work);
    return 0;
}

// --- wireless status -------------------------------------------------------------------------

void usb_intf_wireless_status_work(work_item* w) {
    usb_interface* intf = container_of(w, usb_interface, wireless_status_work);
    device* parent = intf->dev.parent;
    // The parent is the USB device, and this is the lock usb_set_config_work holds while it
    // changes configurations, so such a change can't remove the files during the update.
    mutex_lock(&parent->lock);
    if (intf->sysfs_files_created) usb_sysfs_wireless_status_update(intf);
    mutex_unlock(&parent->lock);
    // Drops the reference that usb_set_wireless_status took for this run.
    usb_put_intf(intf);
}

void usb_set_wireless_status(usb_interface* intf, int status) {
    if (intf->wireless_status == status) return;
    intf->wireless_status = status;
    usb_get_intf(intf);
    // If the work is already queued, that run has its own reference and will find the new status,
    // so the extra one is returned.
    if (!schedule_work(&intf->wireless_status_work)) usb_put_intf(intf);
}
