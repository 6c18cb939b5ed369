// Reading and checking a device's configuration descriptors: the
// configurations, interface caches, alternate settings and endpoints,
// repairing what can be repaired and never reading past what was sent.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"


// Turns the raw configuration and BOS bytes of a device into records, and frees them again.
// usb_config_read_all fetches a configuration and passes it to usb_parse_configuration, which
// first walks the whole buffer to count interfaces and cut off a malformed tail. It then allocates
// the caches and lets parse_interface and parse_endpoint fill them; both rely on that first walk
// when they step by stored lengths. The records keep pointers into the raw buffers, which must
// therefore stay allocated while those pointers are used. The BOS functions run separately and
// keep their result in dev->bos.
int usb_next_descriptor_offset(const u8* buffer, int size, int type, int* num_skipped) {
    const u8* start = buffer;
    int n = 0;
    while (size > 0) {
        // The type byte needs two bytes to be present, and a length of zero would keep the loop on
        // the same spot for ever.
        if (size < 2 || buffer[0] < 2) break;
        // An interface descriptor ends the search whatever type was asked for, so a search for
        // endpoints cannot wander into the next alternate setting.
        if (buffer[1] == type || buffer[1] == USB_DT_INTERFACE) break;
        ++n;
        size -= buffer[0];
        buffer += buffer[0];
    }
    if (num_skipped) *num_skipped = n;
    return (int)(buffer - start);
}

// Tells whether addr clashes with an endpoint already accepted in this configuration. Alternate
// settings of one interface are not active together, so they may share addresses: 0x81 in setting
// 0 of interface 0 may return in its setting 1, but not in interface 1. It depends on
// bNumEndpoints counting only the accepted endpoints.
static bool endpoint_duplicate(usb_config_rec* config, int inum, usb_altsetting_rec* self, u8 addr, bool control) {
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_intf_cache* ic = config->intf_cache[i];
        // Caches are allocated one after another and an entry may be null, so the walk does not
        // assume that it is filled.
        if (!ic) continue;
        for (unsigned j = 0; j < ic->num_altsetting; ++j) {
            usb_altsetting_rec* alt = &ic->altsetting[j];
            // The setting being filled is compared with itself as well, which catches a repeat
            // within one setting.
            if (alt != self && alt->desc.bInterfaceNumber == inum) continue;
            for (int e = 0; e < alt->desc.bNumEndpoints; ++e) {
                usb_endpoint_desc* d = &alt->endpoint[e].desc;
                if (d->bEndpointAddress == addr) return true;
                // A control endpoint uses its number in both directions, so the direction bit is
                // ignored if either side is control: a control endpoint 0x02 clashes with 0x82.
                if ((control || usb_endpoint_type(d) == USB_ENDPOINT_XFER_CONTROL) &&
                    usb_endpoint_num(d) == (addr & 0xf))
                    return true;
            }
        }
    }
    return false;
}

// The eUSB2 companion follows its isochronous IN endpoint before the next
// endpoint or interface descriptor.
static void parse_eusb2_isoc_companion(device* ddev, int cfgno, int inum, int asnum, usb_endpoint_rec* ep,
                                       const u8* buffer, int size) {
    // Eight bytes are required up front because the copy has that fixed size. The test also ends
    // the loop when a length takes size below zero.
    while (size >= 8) {
        u8 len = buffer[0], type = buffer[1];
        if (type == USB_DT_EUSB2_ISOC_EP_COMP) {
            memcpy(ep->eusb2_isoc_ep_comp, buffer, 8);
            return;
        }
        // Past the next endpoint or interface a companion would belong to something else; a length
        // below 2 could stall the walk.
        if (type == USB_DT_ENDPOINT || type == USB_DT_INTERFACE || len < 2) break;
        buffer += len;
        size -= len;
    }
    dev_notice(ddev, "No eUSB2 isoc ep 0x%X companion for config %d interface %d altsetting %d\n",
               ep->desc.bEndpointAddress, cfgno, inum, asnum);
}

// Stores the low 16 bits of v, low byte first as USB descriptors have them, whatever the byte
// order of the processor.
static void set_le16(u8* p, unsigned v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

// The SuperSpeed companion must follow its endpoint at once; what it says
// of bursts, streams, Mult and payload is cut to what the endpoint allows.
static void parse_ss_endpoint_companion(device* ddev, int cfgno, int inum, int asnum, usb_endpoint_rec* ep,
                                        const u8* buffer, int size) {
    usb_ss_ep_comp_desc* c = &ep->ss_ep_comp;
    const usb_endpoint_desc* d = &ep->desc;
    u8 addr = d->bEndpointAddress;
    int type = usb_endpoint_type(d);
    // The companion record was zeroed by parse_endpoint, so returning here leaves it zero, its
    // length and type included.
    if (size < USB_DT_SS_EP_COMP_SIZE) {
        dev_notice(ddev, "invalid SuperSpeed endpoint companion descriptor of length %d, skipping\n", size);
        return;
    }
    if (buffer[1] != USB_DT_SS_ENDPOINT_COMP) {
        dev_notice(ddev, "No SuperSpeed endpoint companion for config %d interface %d altsetting %d ep 0x%X: using "
                         "minimum values\n", cfgno, inum, asnum, addr);
        // Burst and attributes stay at the zero that parse_endpoint put there, which means one
        // packet per burst and no streams or Mult.
        c->bLength = USB_DT_SS_EP_COMP_SIZE;
        c->bDescriptorType = USB_DT_SS_ENDPOINT_COMP;
        // Periodic endpoints reserve bandwidth by this field, so zero would leave them none; one
        // packet per interval is the least that is useful.
        if (type == USB_ENDPOINT_XFER_ISOC || type == USB_ENDPOINT_XFER_INT)
            memcpy(c->wBytesPerInterval, d->wMaxPacketSize, 2);
        return;
    }
    // From here on the copy is corrected, while the raw bytes keep what the device sent.
    memcpy(c, buffer, USB_DT_SS_EP_COMP_SIZE);
    if (type == USB_ENDPOINT_XFER_CONTROL && c->bMaxBurst) {
        dev_notice(ddev, "Control endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep 0x%X: "
                         "setting to zero\n", c->bMaxBurst, cfgno, inum, asnum, addr);
        c->bMaxBurst = 0;
    } else if (c->bMaxBurst > 15) {
        dev_notice(ddev, "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d ep 0x%X: setting to "
                         "15\n", c->bMaxBurst, cfgno, inum, asnum, addr);
        // The field counts packets beyond the first, so 15 stands for a burst of 16.
        c->bMaxBurst = 15;
    }
    if ((type == USB_ENDPOINT_XFER_CONTROL || type == USB_ENDPOINT_XFER_INT) && c->bmAttributes) {
        dev_notice(ddev, "%s endpoint with bmAttributes = %d in config %d interface %d altsetting %d ep 0x%X: "
                         "setting to zero\n", type == USB_ENDPOINT_XFER_CONTROL ? "Control" : "Int",
                   c->bmAttributes, cfgno, inum, asnum, addr);
        c->bmAttributes = 0;
    } else if (type == USB_ENDPOINT_XFER_BULK && c->bmAttributes > 16) {
        dev_notice(ddev, "Bulk endpoint with more than 65536 streams in config %d interface %d altsetting %d ep "
                         "0x%X: setting to max\n", cfgno, inum, asnum, addr);
        // For bulk this is an exponent: 16 means 2^16 = 65536 streams, the most that is allowed.
        c->bmAttributes = 16;
    } else if (type == USB_ENDPOINT_XFER_ISOC && !(c->bmAttributes & USB_SS_EP_COMP_SSP_ISOC) &&
               (c->bmAttributes & 3) == 3) {
        dev_notice(ddev, "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d ep 0x%X: setting to "
                         "3\n", (c->bmAttributes & 3) + 1, cfgno, inum, asnum, addr);
        // Mult is stored as one less than its value, so 2 means 3 and the rejected 3 would have
        // meant 4. The branch is left out when the SuperSpeedPlus bit is set, since a further
        // companion is then expected.
        c->bmAttributes = 2;
    }
    // The largest load per interval, worked out after burst and attributes have been cut, so that
    // a bad value cannot raise the ceiling. An isochronous endpoint with Mult bits 1, bMaxBurst 2
    // and 1024-byte packets gets 2 * 3 * 1024 = 6144. For bulk and control, 999999 exceeds what 16
    // bits can hold, so the test for too much cannot succeed.
    unsigned maxp = usb_endpoint_maxp(d), max_tx;
    if (type == USB_ENDPOINT_XFER_ISOC) max_tx = ((c->bmAttributes & 3) + 1) * (c->bMaxBurst + 1u) * maxp;
    else if (type == USB_ENDPOINT_XFER_INT) max_tx = (c->bMaxBurst + 1u) * maxp;
    else max_tx = 999999;
    unsigned bpi = usb_le16(c->wBytesPerInterval);
    // An interrupt IN endpoint that claims less than one packet per interval is raised to the full
    // max_tx. With 64-byte packets, no burst and a claim of 8, it becomes 64.
    bool too_small = type == USB_ENDPOINT_XFER_INT && usb_endpoint_dir_in(d) && bpi < maxp;
    if (bpi > max_tx || too_small) {
        dev_notice(ddev, "%s endpoint with wBytesPerInterval of %d in config %d interface %d altsetting %d ep 0x%X: "
                         "setting to %d\n", type == USB_ENDPOINT_XFER_ISOC ? "Isoc" : "Int", bpi, cfgno, inum,
                   asnum, addr, max_tx);
        set_le16(c->wBytesPerInterval, max_tx);
    }
    // The second companion has to come straight after the first. If it is missing or cut short,
    // ssp_isoc_ep_comp stays zero and the endpoint is still kept.
    if (type == USB_ENDPOINT_XFER_ISOC && (c->bmAttributes & USB_SS_EP_COMP_SSP_ISOC)) {
        buffer += c->bLength;
        size -= c->bLength;
        if (size >= USB_DT_SSP_ISOC_EP_COMP_SIZE && buffer[1] == USB_DT_SSP_ISOC_ENDPOINT_COMP)
            memcpy(&ep->ssp_isoc_ep_comp, buffer, USB_DT_SSP_ISOC_EP_COMP_SIZE);
        else
            dev_notice(ddev, "Invalid SuperSpeedPlus isoc endpoint companion for config %d interface %d altsetting "
                             "%d ep 0x%X.\n", cfgno, inum, asnum, addr);
    }
}

// Takes one endpoint descriptor and what trails it, and returns the number of bytes used. A
// skipped endpoint also returns at least its own length, so the loop in parse_interface keeps
// advancing. The descriptor is copied into the next free slot of ifp, and repairs are made on that
// copy.
static int parse_endpoint(device* ddev, int cfgno, usb_config_rec* config, int inum, int asnum,
                          usb_altsetting_rec* ifp, int num_ep, u8* buffer, int size) {
    usb_device* udev = to_usb_device(ddev);
    u8* buffer0 = buffer;
    int len = buffer[0];
    if (len < USB_DT_ENDPOINT_SIZE) {
        dev_notice(ddev, "config %d interface %d altsetting %d has an invalid endpoint descriptor of length %d, "
                         "skipping\n", cfgno, inum, asnum, len);
        goto skip;
    }
    {
        // The inner block ends these declarations before the skip label, because C++ does not let
        // a goto jump over an initialisation into its scope.
        u8 addr = buffer[2];
        // Endpoint zero is the default control pipe that every USB device has, so an interface may
        // not describe it.
        if ((addr & 0xf) == 0) {
            dev_notice(ddev, "config %d interface %d altsetting %d has an invalid descriptor for endpoint zero, "
                             "skipping\n", cfgno, inum, asnum);
            goto skip;
        }
        // num_ep is the size of the allocated array. When it is 0 the array pointer is null, and
        // this test keeps the code below from using it.
        if (ifp->desc.bNumEndpoints >= num_ep) goto skip;
        if (addr & 0x70) {
            dev_notice(ddev, "config %d interface %d altsetting %d has an endpoint descriptor with address 0x%X, "
                             "changing to 0x%X\n", cfgno, inum, asnum, addr, addr & 0x8f);
            // Bits 4 to 6 are reserved. They must go before the duplicate check, or 0x91 would not
            // be recognised as a repeat of 0x81.
            addr &= 0x8f;
        }
        if (endpoint_duplicate(config, inum, ifp, addr, (buffer[3] & 3) == 0)) {
            dev_notice(ddev, "config %d interface %d altsetting %d has a duplicate endpoint with address 0x%X, "
                             "skipping\n", cfgno, inum, asnum, addr);
            goto skip;
        }
        // The slot is taken only when bNumEndpoints is raised further down. An endpoint ignored by
        // a quirk leaves the count alone, and the next one clears and reuses the slot.
        usb_endpoint_rec* endpoint = &ifp->endpoint[ifp->desc.bNumEndpoints];
        memset(endpoint, 0, sizeof(*endpoint));
        // Audio endpoints have a longer descriptor. The copy is one of two fixed sizes, so a
        // larger bLength cannot overrun the record.
        memcpy(&endpoint->desc, buffer, len >= USB_DT_ENDPOINT_AUDIO_SIZE ? USB_DT_ENDPOINT_AUDIO_SIZE
                                                                        : USB_DT_ENDPOINT_SIZE);
        // The copy brought the reserved bits back, so the cleaned address is written over it
        // before the quirk lookup sees the descriptor.
        endpoint->desc.bEndpointAddress = addr;
        if ((udev->quirks & UQ_IGNORE_ENDPOINTS) && usb_quirks_endpoint_ignored(udev, ifp, &endpoint->desc)) {
            dev_notice(ddev, "config %d interface %d altsetting %d has an ignored endpoint with address 0x%X, "
                             "skipping\n", cfgno, inum, asnum, addr);
            goto skip;
        }
        ifp->desc.bNumEndpoints++;
        // A zeroed list head is not an empty list: its pointers have to lead back to itself.
        INIT_LIST_HEAD(&endpoint->urb_list);
        usb_endpoint_desc* d = &endpoint->desc;
        // i and j are the lowest and highest legal bInterval, and n is the replacement. For
        // control and bulk j stays 0, which turns the check off.
        int i = 0, j = 0, n = 0;
        switch (usb_endpoint_type(d)) {
        case USB_ENDPOINT_XFER_INT:
            if (udev->speed >= USB_SPEED_HIGH) {
                i = 1;
                j = 16;
                // From high speed on, the interval is 2^(bInterval-1) microframes, but some
                // devices give plain milliseconds. With usb_fls as the position of the top bit
                // counted from 1, a value of 20 gives 160 and so 8, which is 128 microframes or 16
                // ms. Zero falls back to 7, or 8 ms.
                n = d->bInterval ? usb_fls(d->bInterval * 8u) : 7;
                if (udev->quirks & UQ_INTERVAL_IN_FRAMES) {
                    n = usb_fls(d->bInterval) + 3;
                    // Closing the range to one value forces the conversion even when bInterval
                    // looks legal. A value of 8 frames gives 4 + 3 = 7, again 64 microframes.
                    i = j = n;
                }
                if (udev->quirks & UQ_INTERVAL_IN_MICROFRAMES) {
                    // Here the value is already in microframes, so the 3 for eight microframes per
                    // frame is not added; zero is raised to the lower limit.
                    n = usb_fls(d->bInterval);
                    if (n < i) n = i;
                    if (n > j) n = j;
                    i = j = n;
                }
            } else {
                // Low and full speed count interrupt intervals in plain frames, so up to 255 is
                // legal and only zero is replaced, by 10.
                i = 1;
                j = 255;
                n = 10;
            }
            break;
        case USB_ENDPOINT_XFER_ISOC:
            i = 1;
            j = 16;
            // Both defaults come to 8 ms: 2^6 microframes at high speed and 2^3 frames at full
            // speed.
            n = udev->speed == USB_SPEED_HIGH ? 7 : 4;
            break;
        }
        if (j && (d->bInterval < i || d->bInterval > j)) {
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X has an invalid bInterval %d, "
                             "changing to %d\n", cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, n);
            d->bInterval = (u8)n;
        }
        // Low speed has no bulk transfers. The range check above has already run with the old
        // type, so this branch sets a legal interval itself.
        if (udev->speed == USB_SPEED_LOW && usb_endpoint_type(d) == USB_ENDPOINT_XFER_BULK) {
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X is Bulk; changing to Interrupt\n",
                       cfgno, inum, asnum, d->bEndpointAddress);
            d->bmAttributes = USB_ENDPOINT_XFER_INT;
            d->bInterval = 1;
            if (usb_endpoint_maxp(d) > 8) {
                d->wMaxPacketSize[0] = 8;
                d->wMaxPacketSize[1] = 0;
            }
        }
        // Read before the limit is applied, so the later tests for zero and for 512 see what the
        // device declared, apart from the low-speed change above.
        unsigned maxp = usb_endpoint_maxp(d);
        // Only a notice; the endpoint is kept. Setting 0 of an isochronous interface is exempt
        // because it commonly reserves no bandwidth.
        if (maxp == 0 && !(usb_le16(udev->descriptor.bcdUSB) == 0x0220) &&
            !(usb_endpoint_type(d) == USB_ENDPOINT_XFER_ISOC && asnum == 0))
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X has invalid wMaxPacketSize 0\n",
                       cfgno, inum, asnum, d->bEndpointAddress);
        // Control, isochronous, bulk, interrupt.  High-speed bulk should be
        // 512, but devices with 1024 work: they only get the notice below.
        static const unsigned limits_low[4] = {8, 0, 0, 8}, limits_full[4] = {64, 1023, 64, 64},
                              limits_high[4] = {64, 1024, 1024, 1024}, limits_super[4] = {512, 1024, 1024, 1024};
        // The tables are indexed by transfer type. Low and full speed are picked by equality,
        // higher ones by order, and what remains uses the high-speed row.
        const unsigned* lim = udev->speed == USB_SPEED_LOW    ? limits_low
                              : udev->speed == USB_SPEED_FULL ? limits_full
                              : udev->speed >= USB_SPEED_SUPER ? limits_super
                                                               : limits_high;
        unsigned wmax = usb_le16(d->wMaxPacketSize);
        unsigned mult_bits = 0;
        if (udev->speed == USB_SPEED_HIGH &&
            (usb_endpoint_type(d) == USB_ENDPOINT_XFER_INT || usb_endpoint_type(d) == USB_ENDPOINT_XFER_ISOC)) {
            // At high speed, bits 11 and 12 of a periodic endpoint count extra transactions per
            // microframe and are not part of the size. They are set aside and put back if the size
            // is cut: 0x1500 is 1280 bytes with bits 0x1000, and becomes 0x1400. At other speeds
            // or types they count as size and can push it over the limit.
            mult_bits = wmax & 0x1800;
            wmax &= ~0x1800u;
        }
        unsigned limit = lim[usb_endpoint_type(d)];
        if (wmax > limit) {
            dev_notice(ddev, "config %d interface %d altsetting %d endpoint 0x%X has invalid maxpacket %d, setting "
                             "to %d\n", cfgno, inum, asnum, d->bEndpointAddress, wmax, limit);
            wmax = limit | mult_bits;
            set_le16(d->wMaxPacketSize, wmax);
        }
        if (udev->speed == USB_SPEED_HIGH && usb_endpoint_type(d) == USB_ENDPOINT_XFER_BULK && maxp != 512)
            dev_notice(ddev, "config %d interface %d altsetting %d bulk endpoint 0x%X has invalid maxpacket %d\n",
                       cfgno, inum, asnum, d->bEndpointAddress, maxp);
        // Companions are looked for behind the endpoint descriptor, so the position moves on
        // before the two parsers are called.
        buffer += len;
        size -= len;
        if (udev->speed == USB_SPEED_HIGH && usb_le16(udev->descriptor.bcdUSB) == 0x0220 && maxp == 0 &&
            usb_endpoint_type(d) == USB_ENDPOINT_XFER_ISOC && usb_endpoint_dir_in(d))
            parse_eusb2_isoc_companion(ddev, cfgno, inum, asnum, endpoint, buffer, size);
        if (udev->speed >= USB_SPEED_SUPER) parse_ss_endpoint_companion(ddev, cfgno, inum, asnum, endpoint, buffer, size);
        // The companion parsers get the position by value, so extra still begins with the
        // companion descriptors. It points into the raw buffer and must not be freed by itself.
        endpoint->extra = buffer;
        int n2 = 0;
        int i2 = usb_next_descriptor_offset(buffer, size, USB_DT_ENDPOINT, &n2);
        endpoint->extralen = i2;
        return (int)(buffer - buffer0) + i2;
    }
skip:
    buffer += len;
    // Whatever follows the rejected endpoint belongs to it and is passed over too, up to the next
    // endpoint or interface.
    size -= len;
    int i = usb_next_descriptor_offset(buffer, size, USB_DT_ENDPOINT, nullptr);
    return (int)(buffer - buffer0) + i;
}

// Fills the next alternate setting of the matching cache and returns the bytes used, or -ENOMEM.
// inums maps a position in intf_cache to an interface number, and nalts gives the room allocated
// there; both come from the counting walk. A setting that is not wanted is skipped together with
// its endpoints.
static int parse_interface(device* ddev, int cfgno, usb_config_rec* config, u8* buffer, int size,
                           const u8 inums[], const u8 nalts[]) {
    u8* buffer0 = buffer;
    auto* d = (usb_interface_desc*)buffer;
    // Moved ahead before any check, so that the skip path starts behind this descriptor and cannot
    // find it again.
    buffer += d->bLength;
    size -= d->bLength;
    if (d->bLength < USB_DT_INTERFACE_SIZE) goto skip_to_next_interface_descriptor;
    {
        int inum = d->bInterfaceNumber;
        usb_intf_cache* intfc = nullptr;
        int i;
        // Interface numbers may have gaps, so the number is searched for and not used as an index.
        // With inums {0, 2}, interface 2 is in cache 1.
        for (i = 0; i < config->desc.bNumInterfaces; ++i)
            if (inums[i] == inum) {
                intfc = config->intf_cache[i];
                break;
            }
        // No cache means that the counting walk left the number out. A full one has used up its
        // allocated settings, and going on would write past the array.
        if (!intfc || intfc->num_altsetting >= nalts[i]) goto skip_to_next_interface_descriptor;
        int asnum = d->bAlternateSetting;
        for (unsigned k = 0; k < intfc->num_altsetting; ++k)
            if (intfc->altsetting[k].desc.bAlternateSetting == asnum) {
                dev_notice(ddev, "Duplicate descriptor for config %d interface %d altsetting %d, skipping\n", cfgno,
                           inum, asnum);
                goto skip_to_next_interface_descriptor;
            }
        // Counted before its endpoints are allocated, so if that fails the setting is already
        // within reach of usb_intf_cache_release.
        usb_altsetting_rec* alt = &intfc->altsetting[intfc->num_altsetting++];
        memcpy(&alt->desc, d, USB_DT_INTERFACE_SIZE);
        alt->extra = buffer;
        int n = 0;
        i = usb_next_descriptor_offset(buffer, size, USB_DT_ENDPOINT, &n);
        alt->extralen = i;
        buffer += i;
        size -= i;
        int num_ep = alt->desc.bNumEndpoints, num_ep_orig = num_ep;
        // Restarted from zero as the count of accepted endpoints; parse_endpoint uses it as its
        // next index and endpoint_duplicate as its bound. The declared number lives on in
        // num_ep_orig.
        alt->desc.bNumEndpoints = 0;
        if (num_ep > USB_MAXENDPOINTS) {
            dev_notice(ddev, "too many endpoints for config %d interface %d altsetting %d: %d, using maximum "
                             "allowed: %d\n", cfgno, inum, asnum, num_ep, USB_MAXENDPOINTS);
            num_ep = USB_MAXENDPOINTS;
        }
        if (num_ep > 0) {
            alt->endpoint = (usb_endpoint_rec*)kzalloc(sizeof(usb_endpoint_rec) * (size_t)num_ep, GFP_KERNEL);
            if (!alt->endpoint) return -ENOMEM;
        }
        n = 0;
        // At the top of the loop the buffer stands on an endpoint or an interface, because the
        // offset search stops at nothing else before the end.
        while (size > 0) {
            if (buffer[1] == USB_DT_INTERFACE) break;
            int retval = parse_endpoint(ddev, cfgno, config, inum, asnum, alt, num_ep, buffer, size);
            if (retval < 0) return retval;
            // Skipped endpoints are counted too, since the notice below compares descriptors found
            // with the number declared.
            ++n;
            buffer += retval;
            size -= retval;
        }
        if (n != num_ep_orig)
            dev_notice(ddev, "config %d interface %d altsetting %d has %d endpoint descriptor%s, different from the "
                             "interface descriptor's value: %d\n", cfgno, inum, asnum, n, n == 1 ? "" : "s",
                       num_ep_orig);
        return (int)(buffer - buffer0);
    }
skip_to_next_interface_descriptor:
    // Searching for the interface type also passes over endpoints, so none of them is taken for
    // part of another setting.
    int i = usb_next_descriptor_offset(buffer, size, USB_DT_INTERFACE, nullptr);
    return (int)(buffer - buffer0) + i;
}

// Works in two passes: the first checks lengths and counts interfaces and settings, the second
// fills caches of just that size. config must be zeroed beforehand, and buffer must have room for
// USB_DT_CONFIG_SIZE bytes even if size is smaller. After a failure the partly built config is
// left for usb_config_free_all.
int usb_parse_configuration(usb_device* udev, int cfgidx, usb_config_rec* config, u8* buffer, int size) {
    device* ddev = &udev->dev;
    u8* buffer0 = buffer;
    memcpy(&config->desc, buffer, USB_DT_CONFIG_SIZE);
    if (config->desc.bDescriptorType != USB_DT_CONFIG || config->desc.bLength < USB_DT_CONFIG_SIZE ||
        config->desc.bLength > size) {
        dev_notice(ddev, "invalid descriptor for config index %d: type = 0x%X, length = %d\n", cfgidx,
                   config->desc.bDescriptorType, config->desc.bLength);
        return -EINVAL;
    }
    int cfgno = config->desc.bConfigurationValue;
    buffer += config->desc.bLength;
    size -= config->desc.bLength;
    int nintf = config->desc.bNumInterfaces, nintf_orig = nintf;
    if (nintf > USB_MAXINTERFACES) {
        dev_notice(ddev, "config %d has too many interfaces: %d, using maximum allowed: %d\n", cfgno, nintf,
                   USB_MAXINTERFACES);
        // This cap serves only the later comparison with the number found. The tables below are
        // guarded by their own test of n.
        nintf = USB_MAXINTERFACES;
    }
    // Filled in order of first appearance: settings for interfaces 0, 2, 0 give inums {0, 2} and
    // nalts {2, 1}.
    u8 inums[USB_MAXINTERFACES], nalts[USB_MAXINTERFACES];
    int n = 0, iad_num = 0;
    u8* buffer2;
    int size2;
    // size2 has to be reduced first, because moving buffer2 changes the byte that gives the
    // length. A continue in the body still performs this step.
    for (buffer2 = buffer, size2 = size; size2 > 0; size2 -= buffer2[0], buffer2 += buffer2[0]) {
        if (size2 < 2) {
            dev_notice(ddev, "config %d descriptor has %d excess byte%s, ignoring\n", cfgno, size2,
                       size2 == 1 ? "" : "s");
            break;
        }
        // The second pass trusts stored lengths, so the walk ends at the first one that is too
        // small to advance or reaches past the data.
        if (buffer2[0] < 2 || buffer2[0] > size2) {
            dev_notice(ddev, "config %d has an invalid descriptor of length %d, skipping remainder of the config\n",
                       cfgno, buffer2[0]);
            break;
        }
        if (buffer2[1] == USB_DT_INTERFACE) {
            if (buffer2[0] < USB_DT_INTERFACE_SIZE) {
                dev_notice(ddev, "config %d has an invalid interface descriptor of length %d, skipping\n", cfgno,
                           buffer2[0]);
                continue;
            }
            int inum = buffer2[2];
            // The quirk takes the declared count as right and drops further interface descriptors
            // once that many numbers are known, including more settings of a known one.
            if ((udev->quirks & UQ_TRUST_NUM_INTERFACES) && n >= nintf_orig) {
                dev_notice(ddev, "config %d has more interface descriptors, than it declares in bNumInterfaces, "
                                 "ignoring interface number: %d\n", cfgno, inum);
                continue;
            }
            // Only reported: the number is still recorded, since devices with gaps or odd
            // numbering can work.
            if (inum >= nintf_orig)
                dev_notice(ddev, "config %d has an invalid interface number: %d but max is %d\n", cfgno, inum,
                           nintf_orig - 1);
            int i;
            for (i = 0; i < n; ++i)
                if (inums[i] == inum) break;
            if (i < n) {
                // Held at 255 because the counter has one byte; wrapping to zero would leave too
                // little room for the settings.
                if (nalts[i] < 255) ++nalts[i];
            } else if (n < USB_MAXINTERFACES) {
                inums[n] = (u8)inum;
                nalts[n] = 1;
                ++n;
            }
        } else if (buffer2[1] == USB_DT_INTERFACE_ASSOCIATION) {
            if (buffer2[0] < sizeof(usb_interface_assoc_desc)) {
                dev_notice(ddev, "config %d has an invalid interface association descriptor of length %d, "
                                 "skipping\n", cfgno, buffer2[0]);
                continue;
            }
            if (iad_num == USB_MAXIADS) {
                dev_notice(ddev, "found more Interface Association Descriptors than allocated for in "
                                 "configuration %d\n", cfgno);
                continue;
            }
            // Points into the raw buffer and is not a copy, so it is valid only as long as
            // rawdescriptors keeps that buffer.
            config->intf_assoc[iad_num++] = (usb_interface_assoc_desc*)buffer2;
        } else if (buffer2[1] == USB_DT_DEVICE || buffer2[1] == USB_DT_CONFIG) {
            dev_notice(ddev, "config %d contains an unexpected descriptor of type 0x%X, skipping\n", cfgno,
                       buffer2[1]);
        }
    }
    // The end of the walk becomes the end of the data, so what follows sees whole descriptors
    // only. wTotalLength is adjusted in the copy to match.
    size = (int)(buffer2 - buffer);
    unsigned total = config->desc.bLength + (unsigned)size;
    config->desc.wTotalLength[0] = (u8)total;
    config->desc.wTotalLength[1] = (u8)(total >> 8);
    if (n != nintf)
        dev_notice(ddev, "config %d has %d interface%s, different from the descriptor's value: %d\n", cfgno, n,
                   n == 1 ? "" : "s", nintf_orig);
    else if (n == 0)
        dev_notice(ddev, "config %d has no interfaces?\n", cfgno);
    // Set before the caches are allocated, so cleanup after a failed allocation covers all
    // entries; those not reached are null and are skipped.
    config->desc.bNumInterfaces = (u8)n;
    for (int i = 0; i < n; ++i) {
        int j;
        for (j = 0; j < n; ++j)
            if (inums[j] == i) break;
        if (j >= n) dev_notice(ddev, "config %d has no interface number %d\n", cfgno, i);
    }
    for (int i = 0; i < n; ++i) {
        int j = nalts[i];
        if (j > USB_MAXALTSETTING) {
            dev_notice(ddev, "too many alternate settings for config %d interface %d: %d, using maximum allowed: "
                             "%d\n", cfgno, inums[i], j, USB_MAXALTSETTING);
            // The capped value goes back into nalts as well, because parse_interface takes it as
            // the size of the array allocated here.
            nalts[i] = (u8)(j = USB_MAXALTSETTING);
        }
        // The settings follow the cache in the same allocation, so one kfree releases both.
        // Zeroing makes num_altsetting start at 0.
        auto* intfc = (usb_intf_cache*)kzalloc(sizeof(usb_intf_cache) + sizeof(usb_altsetting_rec) * j,
                                                    GFP_KERNEL);
        config->intf_cache[i] = intfc;
        if (!intfc) return -ENOMEM;
        // This first reference belongs to the configuration and is given up in
        // usb_config_free_all.
        atomic_set(&intfc->ref, 1);
    }
    config->extra = buffer;
    // Descriptors ahead of the first interface belong to the configuration itself. The loop below
    // then starts on an interface or with nothing left.
    int i = usb_next_descriptor_offset(buffer, size, USB_DT_INTERFACE, nullptr);
    config->extralen = i;
    buffer += i;
    size -= i;
    while (size > 0) {
        int retval = parse_interface(&udev->dev, cfgno, config, buffer, size, inums, nalts);
        if (retval < 0) return retval;
        buffer += retval;
        size -= retval;
    }
    for (int k = 0; k < n; ++k) {
        usb_intf_cache* intfc = config->intf_cache[k];
        for (unsigned j = 0; j < intfc->num_altsetting; ++j) {
            bool found = false;
            // Settings may arrive in any order, so each expected number is searched for. A gap is
            // reported and changes nothing.
            for (unsigned m = 0; m < intfc->num_altsetting; ++m)
                if (intfc->altsetting[m].desc.bAlternateSetting == j) found = true;
            if (!found) dev_notice(ddev, "config %d interface %d has no altsetting %d\n", cfgno, inums[k], j);
        }
    }
    (void)buffer0;
    return 0;
}

// Frees what the settings own, then the block that contains them. extra is left alone because it
// points into the raw descriptors.
static void usb_intf_cache_release(usb_intf_cache* ic) {
    for (unsigned j = 0; j < ic->num_altsetting; ++j) {
        kfree(ic->altsetting[j].endpoint);
        kfree(ic->altsetting[j].string);
    }
    kfree(ic);
}

// The cache is counted because it can have users besides the configuration; it is freed with the
// last reference.
void usb_intf_cache_put(usb_intf_cache* ic) {
    if (atomic_dec_and_test(&ic->ref)) usb_intf_cache_release(ic);
}

// Releases everything usb_config_read_all built, also after it failed partway. bNumConfigurations
// bounds both loops and must still match the entries in use. config is cleared at the end, so a
// second call does nothing.
void usb_config_free_all(usb_device* dev) {
    if (!dev->config) return;
    // May be null while config is set, if only one of the two arrays could be allocated.
    if (dev->rawdescriptors) {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; ++i) kfree(dev->rawdescriptors[i]);
        kfree(dev->rawdescriptors);
        dev->rawdescriptors = nullptr;
    }
    for (int c = 0; c < dev->descriptor.bNumConfigurations; ++c) {
        usb_config_rec* cf = &dev->config[c];
        kfree(cf->string);
        for (int i = 0; i < cf->desc.bNumInterfaces; ++i)
            if (cf->intf_cache[i]) usb_intf_cache_put(cf->intf_cache[i]);
    }
    kfree(dev->config);
    dev->config = nullptr;
}

// Reads a configuration in two steps, since its full length is known only from its first bytes,
// and then parses it. On an error it leaves the finished records in place, with bNumConfigurations
// lowered to cover them, for usb_config_free_all to release.
int usb_config_read_all(usb_device* dev) {
    device* ddev = &dev->dev;
    int ncfg = dev->descriptor.bNumConfigurations;
    if (ncfg > USB_MAXCONFIG) {
        dev_notice(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg, USB_MAXCONFIG);
        // Written back to the descriptor because that count later bounds the loops that free these
        // arrays.
        dev->descriptor.bNumConfigurations = (u8)(ncfg = USB_MAXCONFIG);
    }
    if (ncfg < 1) {
        if (!(dev->quirks & UQ_ASSUME_ONE_CONFIG)) {
            dev_err(ddev, "no configurations\n");
            return -EINVAL;
        }
        dev_info(ddev, "Device claims zero configurations, forcing to 1\n");
        dev->descriptor.bNumConfigurations = (u8)(ncfg = 1);
    }
    dev->config = (usb_config_rec*)kzalloc(sizeof(usb_config_rec) * (size_t)ncfg, GFP_KERNEL);
    dev->rawdescriptors = (char**)kzalloc(sizeof(char*) * (size_t)ncfg, GFP_KERNEL);
    // Some devices expect a first request of 255 bytes; the others are asked for just the fixed
    // part of the descriptor.
    unsigned desc_len = (dev->quirks & UQ_CONFIG_READ_255) ? 255 : USB_DT_CONFIG_SIZE;
    u8* desc = (u8*)kmalloc(desc_len, GFP_KERNEL);
    if (!dev->config || !dev->rawdescriptors || !desc) {
        kfree(desc);
        return -ENOMEM;
    }
    int result = 0;
    int cfgno;
    for (cfgno = 0; cfgno < ncfg; ++cfgno) {
        result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, desc, (int)desc_len);
        if (result < 0) {
            dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno, "start", result);
            // A stall is taken as the end of the list: the configurations read before it are kept
            // and the function returns 0. Other errors fail the whole read.
            if (result != -EPIPE) goto err;
            dev_notice(ddev, "chopping to %d config(s)\n", cfgno);
            dev->descriptor.bNumConfigurations = (u8)cfgno;
            break;
        } else if (result < 4) {
            dev_err(ddev, "config index %d descriptor too short (asked for %zu, got %i)\n", cfgno, (size_t)desc_len,
                    result);
            result = -EINVAL;
            goto err;
        }
        unsigned length = usb_le16(desc + 2);
        // The parser copies the fixed part before it checks anything, so the buffer may not be
        // smaller than that, whatever the device claims.
        if (length < USB_DT_CONFIG_SIZE) length = USB_DT_CONFIG_SIZE;
        u8* bigbuffer = (u8*)kmalloc(length, GFP_KERNEL);
        if (!bigbuffer) {
            result = -ENOMEM;
            goto err;
        }
        if (dev->quirks & UQ_INIT_DELAY) msleep(200);
        // The first read may have brought everything: with a 255-byte request and a total of 67,
        // the 67 bytes are copied and no second request is made. After a 9-byte read they are
        // fetched again in full.
        if ((unsigned)result >= length) {
            memcpy(bigbuffer, desc, length);
        } else {
            result = usb_get_descriptor(dev, USB_DT_CONFIG, (u8)cfgno, bigbuffer, (int)length);
            if (result < 0) {
                dev_err(ddev, "unable to read config index %d descriptor/%s\n", cfgno, "all");
                kfree(bigbuffer);
                goto err;
            }
            if ((unsigned)result < length) {
                dev_notice(ddev, "config index %d descriptor too short (expected %i, got %i)\n", cfgno, length,
                           result);
                // The parser is told only what arrived, so the unfilled rest of the buffer is not
                // taken for descriptors.
                length = (unsigned)result;
            }
        }
        // Stored before parsing because the records will point into it, and so that it is freed
        // with them if parsing fails.
        dev->rawdescriptors[cfgno] = (char*)bigbuffer;
        result = usb_parse_configuration(dev, cfgno, &dev->config[cfgno], bigbuffer, (int)length);
        if (result < 0) {
            // The failed configuration may already own caches, so it is counted in and
            // usb_config_free_all reaches it.
            ++cfgno;
            goto err;
        }
    }
    kfree(desc);
    return 0;
err:
    kfree(desc);
    dev->descriptor.bNumConfigurations = (u8)cfgno;
    return result;
}

// ---- the Binary Object Store ----

namespace {
constexpr u8 kDtDeviceCapability = 16;
// Shortest capability of each type (0: no minimum).
int bos_cap_min_length(u8 type) {
    switch (type) {
    case 1: return 11;
    case 2: return 7;
    case 3: return 10;
    case 4: return 20;
    case 10: return 20;
    case 11: return 3;
    default: return 0;
    }
}
}  // namespace

// Records the capabilities by pointer into buf, which must be writable and hold at least the
// 5-byte header. rec should start zeroed, since absent types are not touched; if a type repeats,
// the last one wins. The walk ends at the first bad length, and the header is rewritten to
// describe only what was passed.
void usb_bos_walk(usb_bos_rec* rec, u8* buf, int len, const device* dev) {
    int announced = buf[4];
    int walked = 0, at = buf[0];
    for (; walked < announced; walked++) {
        int left = len - at;
        // Length, type and capability type fill three bytes, so fewer than that cannot be
        // examined. This also stops a count that announces more than the data contains.
        if (left < 3) break;
        const u8* cap = buf + at;
        int cap_len = cap[0];
        // The minimum is looked up by the third byte before the descriptor type is tested, so it
        // applies to descriptors of another type as well.
        if (cap_len > left || cap_len < bos_cap_min_length(cap[2]) || cap_len < 3) break;
        if (cap[1] != kDtDeviceCapability) {
            dev_notice(dev, "descriptor type invalid, skip\n");
        } else {
            switch (cap[2]) {
            case 2: rec->ext_cap = cap; break;
            case 3: rec->ss_cap = cap; break;
            case 10:
                // The low five bits of byte 4 count the sublink entries beyond the first, at 4
                // bytes each. A count of 3 needs 16 + 12 = 28 bytes, so a capability of 20 is
                // passed over but still counted as walked.
                if (cap_len >= 16 + 4 * (cap[4] & 0x1f)) rec->ssp_cap = cap;
                break;
            case 4: rec->ss_id = cap; break;
            case 11: rec->ptm_cap = cap; break;
            default: break;
            }
        }
        at += cap_len;
    }
    // Readers of the header now find only checked entries. If 20 bytes announce two capabilities
    // and the second claims 10 with 8 left, the count becomes 1 and the total 5 + 7 = 12.
    buf[4] = (u8)walked;
    buf[2] = (u8)at;
    buf[3] = (u8)(at >> 8);
}

// Reads the header first to learn the total, then the whole set. On success dev->bos owns the
// record and its buffer until usb_bos_free; on failure nothing stays allocated. A reply that is
// too short without a transfer error is reported as -ENOMSG.
int usb_bos_read(usb_device* dev) {
    if (dev->quirks & UQ_NO_BOS_READ) return -ENOMSG;
    u8 head[5] = {};
    int ret = usb_get_descriptor(dev, USB_DT_BOS, 0, head, sizeof head);
    if (ret < 5 || head[0] < 5) {
        dev_notice(&dev->dev, "unable to get BOS descriptor or descriptor too short\n");
        return ret < 0 ? ret : -ENOMSG;
    }
    int total = head[2] | head[3] << 8;
    // A total smaller than the header itself would give a buffer too small for the fields the walk
    // reads and rewrites.
    if (total < head[0]) return -EINVAL;
    auto* rec = (usb_bos_rec*)kzalloc(sizeof(usb_bos_rec), GFP_KERNEL);
    u8* buf = (u8*)kzalloc((size_t)total, GFP_KERNEL);
    if (!rec || !buf) {
        kfree(rec);
        kfree(buf);
        return -ENOMEM;
    }
    rec->desc = buf;
    // Attached before the second read, so that a failure there can be undone by usb_bos_free
    // alone.
    dev->bos = rec;
    ret = usb_get_descriptor(dev, USB_DT_BOS, 0, buf, total);
    // Unlike a configuration, a set that arrives short is given up as a whole and not cut to what
    // was received.
    if (ret < total) {
        dev_notice(&dev->dev, "unable to get BOS descriptor set\n");
        usb_bos_free(dev);
        return ret < 0 ? ret : -ENOMSG;
    }
    usb_bos_walk(rec, buf, total, &dev->dev);
    return 0;
}

// Frees the buffer before the record that points to it; the capability pointers lead into that
// buffer and end with it. Clearing dev->bos makes a repeated call harmless.
void usb_bos_free(usb_device* dev) {
    if (!dev->bos) return;
    kfree(dev->bos->desc);
    kfree(dev->bos);
    dev->bos = nullptr;
}
