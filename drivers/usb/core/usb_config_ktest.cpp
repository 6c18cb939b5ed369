// One configuration's descriptors parsed from hand-made buffers: packet
// size limits by speed and type, interval repairs, duplicates, trailing
// bytes, interface associations and the SuperSpeed companions.
#include <orvex/device.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../../tests/ktest/log_watch.h"
#include "usb_internal.h"

namespace {

usb_device* test_device(u32 speed) {
    static usb_device dev;
    static bool ready;
    if (!ready) {
        device_initialize(&dev.dev);
        dev_set_name(&dev.dev, "usb-config-test");
        ready = true;
    }
    dev.speed = speed;
    dev.quirks = 0;
    dev.descriptor.bcdUSB[0] = 0x00;
    dev.descriptor.bcdUSB[1] = 0x02;
    return &dev;
}

// Descriptors appended to a configuration whose total length is patched
// in when it is parsed.
struct config_buf {
    u8 b[512];
    int len = 0;
    config_buf() {
        const u8 head[9] = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
        add(head, 9);
    }
    void add(const u8* d, int n) {
        memcpy(b + len, d, (size_t)n);
        len += n;
    }
    void intf(u8 num, u8 alt, u8 neps) {
        const u8 d[9] = {9, 4, num, alt, neps, 0xff, 0, 0, 0};
        add(d, 9);
    }
    void ep(u8 addr, u8 attr, u16 maxp, u8 interval) {
        const u8 d[7] = {7, 5, addr, attr, (u8)maxp, (u8)(maxp >> 8), interval};
        add(d, 7);
    }
    void ss_comp(u8 burst, u8 attr, u16 bpi) {
        const u8 d[6] = {6, USB_DT_SS_ENDPOINT_COMP, burst, attr, (u8)bpi, (u8)(bpi >> 8)};
        add(d, 6);
    }
    void ssp_comp(u32 bpi) {
        const u8 d[8] = {8, USB_DT_SSP_ISOC_ENDPOINT_COMP, 0, 0, (u8)bpi, (u8)(bpi >> 8), (u8)(bpi >> 16),
                         (u8)(bpi >> 24)};
        add(d, 8);
    }
    void iad(u8 first, u8 count, u8 length = 8) {
        const u8 d[8] = {length, 11, first, count, 0x0e, 0x03, 0x00, 0};
        add(d, length);
    }
    int parse(usb_device* dev, usb_config_rec* c, u8 nintf) {
        b[2] = (u8)len;
        b[3] = (u8)(len >> 8);
        b[4] = nintf;
        memset(c, 0, sizeof *c);
        return usb_parse_configuration(dev, 0, c, b, len);
    }
};

void release(usb_config_rec* c) {
    for (int i = 0; i < c->desc.bNumInterfaces; ++i)
        if (c->intf_cache[i]) usb_intf_cache_put(c->intf_cache[i]);
}

usb_endpoint_rec* endpoint_rec(usb_config_rec* c, int intf, int alt, int e) {
    usb_intf_cache* ic = c->intf_cache[intf];
    if (!ic || (int)ic->num_altsetting <= alt || ic->altsetting[alt].desc.bNumEndpoints <= e) return nullptr;
    return &ic->altsetting[alt].endpoint[e];
}

const usb_endpoint_desc* endpoint(usb_config_rec* c, int intf, int alt, int e) {
    usb_endpoint_rec* ep = endpoint_rec(c, intf, alt, e);
    return ep ? &ep->desc : nullptr;
}

}  // namespace

KTEST(usb_config, packet_sizes_and_intervals_by_speed) {
    struct Case {
        u32 speed;
        u8 attr;
        u16 maxp;
        u8 interval;
        u8 want_attr;
        u16 want_maxp;
        u8 want_interval;
        const char* notice;  // null: none about this endpoint's size
    } cases[] = {
        // High-speed bulk of 1024 is kept, with its notice.
        {USB_SPEED_HIGH, 2, 1024, 0, 2, 1024, 0, "bulk endpoint 0x81 has invalid maxpacket 1024"},
        {USB_SPEED_HIGH, 2, 512, 0, 2, 512, 0, nullptr},
        {USB_SPEED_HIGH, 2, 2047, 0, 2, 1024, 0, "has invalid maxpacket 2047, setting to 1024"},
        {USB_SPEED_FULL, 2, 512, 0, 2, 64, 0, "has invalid maxpacket 512, setting to 64"},
        // The multiplier bits are set aside at high speed and put back.
        {USB_SPEED_HIGH, 3, 0x1400, 4, 3, 0x1400, 4, nullptr},
        {USB_SPEED_HIGH, 3, 0x17ff, 4, 3, 0x1400, 4, "has invalid maxpacket 2047, setting to 1024"},
        {USB_SPEED_FULL, 1, 1023, 1, 1, 1023, 1, nullptr},
        {USB_SPEED_FULL, 1, 1024, 1, 1, 1023, 1, "has invalid maxpacket 1024, setting to 1023"},
        // A device of unknown speed is held to the high-speed limits.
        {USB_SPEED_UNKNOWN, 2, 1024, 0, 2, 1024, 0, nullptr},
        // Low-speed bulk becomes interrupt with interval 1 and 8 bytes.
        {USB_SPEED_LOW, 2, 64, 0, 3, 8, 1, nullptr},
        {USB_SPEED_HIGH, 3, 64, 0, 3, 64, 7, nullptr},
        // Within 1-16 a high-speed interval stays, even one that looks
        // like a full-speed value.
        {USB_SPEED_HIGH, 3, 64, 10, 3, 64, 10, nullptr},
        {USB_SPEED_HIGH, 3, 64, 17, 3, 64, 8, nullptr},
        {USB_SPEED_FULL, 3, 64, 0, 3, 64, 10, nullptr},
    };
    ktest_log::log_watch log;
    for (const Case& k : cases) {
        usb_device* dev = test_device(k.speed);
        config_buf cb;
        cb.intf(0, 0, 1);
        cb.ep(0x81, k.attr, k.maxp, k.interval);
        usb_config_rec c;
        log.count("");
        KT_ASSERT(cb.parse(dev, &c, 1) == 0);
        const usb_endpoint_desc* d = endpoint(&c, 0, 0, 0);
        KT_ASSERT(d);
        KT_CHECK_EQ(d->bmAttributes, k.want_attr);
        KT_CHECK_EQ(usb_le16(d->wMaxPacketSize), k.want_maxp);
        KT_CHECK_EQ(d->bInterval, k.want_interval);
        if (k.notice) KT_CHECK_EQ(log.count(k.notice), 1);
        else KT_CHECK_EQ(log.count("maxpacket"), 0);
        release(&c);
    }
}

KTEST(usb_config, duplicates_and_trailing_bytes) {
    usb_device* dev = test_device(USB_SPEED_HIGH);
    ktest_log::log_watch dup_setting, dup_endpoint, excess;
    config_buf cb;
    cb.intf(0, 0, 1);
    cb.ep(0x81, 2, 512, 0);
    cb.intf(0, 0, 1);  // the same setting again: skipped
    cb.ep(0x82, 2, 512, 0);
    cb.intf(0, 1, 1);  // another setting may reuse 0x81
    cb.ep(0x81, 2, 512, 0);
    cb.intf(1, 0, 1);  // another interface may not
    cb.ep(0x81, 2, 512, 0);
    const u8 odd = 0;
    cb.add(&odd, 1);
    usb_config_rec c;
    KT_ASSERT(cb.parse(dev, &c, 2) == 0);
    KT_CHECK_EQ(dup_setting.count("Duplicate descriptor for config 1 interface 0 altsetting 0"), 1);
    KT_CHECK_EQ(dup_endpoint.count("interface 1 altsetting 0 has a duplicate endpoint with address 0x81"), 1);
    KT_CHECK_EQ(excess.count("config 1 descriptor has 1 excess byte, ignoring"), 1);
    KT_CHECK_EQ(c.intf_cache[0]->num_altsetting, 2u);
    KT_CHECK(endpoint(&c, 0, 0, 0) && endpoint(&c, 0, 0, 0)->bEndpointAddress == 0x81);
    KT_CHECK(endpoint(&c, 0, 1, 0) && endpoint(&c, 0, 1, 0)->bEndpointAddress == 0x81);
    KT_CHECK(endpoint(&c, 1, 0, 0) == nullptr);
    release(&c);
}

KTEST(usb_config, interface_associations) {
    usb_device* dev = test_device(USB_SPEED_HIGH);
    ktest_log::log_watch log;
    // Interface 0 is named by two associations, interface 1 by the second
    // only, interface 2 by none; a short association is skipped.
    config_buf cb;
    cb.iad(0, 1);
    cb.iad(0, 2);
    cb.iad(2, 1, 7);
    cb.iad(2, 0);
    for (u8 i = 0; i < 3; ++i) cb.intf(i, 0, 0);
    usb_config_rec c;
    KT_ASSERT(cb.parse(dev, &c, 3) == 0);
    KT_CHECK_EQ(log.count("invalid interface association descriptor of length 7, skipping"), 1);
    KT_CHECK(c.intf_assoc[0] == (usb_interface_assoc_desc*)(cb.b + 9));
    KT_CHECK(c.intf_assoc[1] == (usb_interface_assoc_desc*)(cb.b + 17));
    KT_CHECK(c.intf_assoc[2] && c.intf_assoc[2]->bInterfaceCount == 0 && !c.intf_assoc[3]);
    KT_CHECK(usb_find_iad(dev, &c, 0) == c.intf_assoc[0]);
    KT_CHECK_EQ(log.count("Interface #0 referenced by multiple IADs"), 1);
    KT_CHECK(usb_find_iad(dev, &c, 1) == c.intf_assoc[1]);
    KT_CHECK(usb_find_iad(dev, &c, 2) == nullptr);  // a count of 0 covers nothing
    KT_CHECK_EQ(log.count("multiple IADs"), 0);
    release(&c);

    // Sixteen are kept; the seventeenth is reported and dropped.
    config_buf many;
    for (int i = 0; i < 17; ++i) many.iad(0, 1);
    many.intf(0, 0, 0);
    KT_ASSERT(many.parse(dev, &c, 1) == 0);
    KT_CHECK_EQ(log.count("found more Interface Association Descriptors than allocated for in configuration 1"), 1);
    KT_CHECK(c.intf_assoc[USB_MAXIADS - 1] != nullptr);
    release(&c);
}

// Where the companion notices point: the endpoint of config 1's only setting.
#define AT(ep) " in config 1 interface 0 altsetting 0 ep " ep

KTEST(usb_config, superspeed_endpoint_companions) {
    constexpr int kNone = -1;  // no companion bytes at all
    struct Case {
        u8 addr, attr;
        u16 maxp;
        int comp_burst;  // kNone: the endpoint is the last descriptor
        u8 comp_attr;
        u16 comp_bpi;
        u8 want_burst, want_attr;
        u16 want_bpi;
        const char* notice;  // null: no companion notice
    } cases[] = {
        {0x81, 2, 1024, 3, 4, 0, 3, 4, 0, nullptr},
        {0x01, 0, 512, 2, 0, 0, 0, 0, 0, "Control endpoint with bMaxBurst = 2" AT("0x1") ": setting to zero"},
        {0x81, 2, 1024, 16, 0, 0, 15, 0, 0, "Endpoint with bMaxBurst = 16" AT("0x81") ": setting to 15"},
        {0x01, 0, 512, 0, 2, 0, 0, 0, 0, "Control endpoint with bmAttributes = 2" AT("0x1") ": setting to zero"},
        {0x81, 3, 64, 0, 1, 64, 0, 0, 64, "Int endpoint with bmAttributes = 1 in config 1"},
        {0x82, 2, 1024, 0, 17, 0, 0, 16, 0,
         "Bulk endpoint with more than 65536 streams" AT("0x82") ": setting to max"},
        {0x82, 2, 1024, 0, 16, 0, 0, 16, 0, nullptr},
        // Mult 3 (four packets) becomes 2; the payload is checked with it.
        {0x81, 1, 1024, 0, 3, 3072, 0, 2, 3072, "Isoc endpoint has Mult of 4" AT("0x81") ": setting to 3"},
        {0x81, 1, 1024, 1, 0, 4096, 1, 0, 2048,
         "Isoc endpoint with wBytesPerInterval of 4096" AT("0x81") ": setting to 2048"},
        {0x81, 3, 64, 1, 0, 1000, 1, 0, 128, "Int endpoint with wBytesPerInterval of 1000 in config 1"},
        // An interrupt IN endpoint may not carry less than one packet; OUT may.
        {0x81, 3, 64, 0, 0, 8, 0, 0, 64, "Int endpoint with wBytesPerInterval of 8" AT("0x81") ": setting to 64"},
        {0x01, 3, 64, 0, 0, 8, 0, 0, 8, nullptr},
        // Without a companion: the least an endpoint can do.
        {0x81, 3, 64, kNone, 0, 0, 0, 0, 64, "No SuperSpeed endpoint companion for config 1 interface 0 altsetting 0 "
                                             "ep 0x81: using minimum values"},
        {0x81, 2, 1024, kNone, 0, 0, 0, 0, 0, "No SuperSpeed endpoint companion"},
    };
    ktest_log::log_watch log;
    usb_device* dev = test_device(USB_SPEED_SUPER);
    for (const Case& k : cases) {
        config_buf cb;
        cb.intf(0, 0, 1);
        cb.ep(k.addr, k.attr, k.maxp, 1);
        if (k.comp_burst != kNone) cb.ss_comp((u8)k.comp_burst, k.comp_attr, k.comp_bpi);
        else cb.intf(0, 1, 0);  // the next descriptor is not a companion
        usb_config_rec c;
        log.count("");
        KT_ASSERT(cb.parse(dev, &c, 1) == 0);
        usb_endpoint_rec* ep = endpoint_rec(&c, 0, 0, 0);
        KT_ASSERT(ep);
        KT_CHECK_EQ(ep->ss_ep_comp.bLength, 6);
        KT_CHECK_EQ(ep->ss_ep_comp.bDescriptorType, USB_DT_SS_ENDPOINT_COMP);
        KT_CHECK_EQ(ep->ss_ep_comp.bMaxBurst, k.want_burst);
        KT_CHECK_EQ(ep->ss_ep_comp.bmAttributes, k.want_attr);
        KT_CHECK_EQ(usb_le16(ep->ss_ep_comp.wBytesPerInterval), k.want_bpi);
        if (k.notice) KT_CHECK_EQ(log.count(k.notice), 1);
        else KT_CHECK_EQ(log.count("ep 0x"), 0);
        release(&c);
    }
}

KTEST(usb_config, superspeed_plus_isoc_companions_and_payload) {
    ktest_log::log_watch mult, invalid_ssp, short_comp, high_speed;
    usb_device* dev = test_device(USB_SPEED_SUPER_PLUS);
    // Mult 3 stays when an SSP companion carries the payload.
    config_buf cb;
    cb.intf(0, 0, 3);
    cb.ep(0x81, 1, 1024, 1);
    cb.ss_comp(15, USB_SS_EP_COMP_SSP_ISOC | 3, 48000);
    cb.ssp_comp(100000);
    cb.ep(0x82, 1, 1024, 1);  // the SSP bit without its companion
    cb.ss_comp(0, USB_SS_EP_COMP_SSP_ISOC, 1024);
    cb.ep(0x83, 1, 1024, 1);
    const u8 short_tail[4] = {4, USB_DT_SS_ENDPOINT_COMP, 0, 0};
    cb.add(short_tail, 4);  // too short to be a companion
    usb_config_rec c;
    KT_ASSERT(cb.parse(dev, &c, 1) == 0);
    usb_endpoint_rec* with = endpoint_rec(&c, 0, 0, 0);
    usb_endpoint_rec* without = endpoint_rec(&c, 0, 0, 1);
    usb_endpoint_rec* cut = endpoint_rec(&c, 0, 0, 2);
    KT_ASSERT(with && without && cut);
    KT_CHECK_EQ(with->ss_ep_comp.bmAttributes, USB_SS_EP_COMP_SSP_ISOC | 3);
    KT_CHECK_EQ(mult.count("Mult of"), 0);
    KT_CHECK_EQ(with->ssp_isoc_ep_comp.bDescriptorType, USB_DT_SSP_ISOC_ENDPOINT_COMP);
    KT_CHECK_EQ(usb_endpoint_max_periodic_payload(dev, with), 100000u);
    KT_CHECK_EQ(without->ssp_isoc_ep_comp.bDescriptorType, 0);
    KT_CHECK_EQ(invalid_ssp.count("Invalid SuperSpeedPlus isoc endpoint companion for config 1 interface 0 "
                                  "altsetting 0 ep 0x82."), 1);
    KT_CHECK_EQ(short_comp.count("invalid SuperSpeed endpoint companion descriptor of length 4, skipping"), 1);
    KT_CHECK_EQ(cut->ss_ep_comp.bDescriptorType, 0);
    // At SuperSpeed the 16-bit payload of the companion counts.
    dev->speed = USB_SPEED_SUPER;
    KT_CHECK_EQ(usb_endpoint_max_periodic_payload(dev, with), 48000u);
    KT_CHECK_EQ(usb_endpoint_max_periodic_payload(dev, without), 1024u);
    release(&c);

    // Below SuperSpeed a companion is only extra bytes of the endpoint.
    dev = test_device(USB_SPEED_HIGH);
    high_speed.count("");
    config_buf hs;
    hs.intf(0, 0, 1);
    hs.ep(0x81, 3, 64, 4);
    hs.ss_comp(3, 1, 2);
    KT_ASSERT(hs.parse(dev, &c, 1) == 0);
    usb_endpoint_rec* ep = endpoint_rec(&c, 0, 0, 0);
    KT_ASSERT(ep);
    KT_CHECK_EQ(ep->ss_ep_comp.bDescriptorType, 0);
    KT_CHECK_EQ(ep->extralen, 6);
    KT_CHECK_EQ(high_speed.count("ep 0x"), 0);
    release(&c);
}

// Audio endpoints carry two more bytes, kept with the seven.
KTEST(usb_config, audio_endpoint_keeps_its_two_bytes) {
    usb_device* dev = test_device(USB_SPEED_FULL);
    config_buf cb;
    cb.intf(0, 0, 2);
    const u8 audio[9] = {9, 5, 0x01, 0x05, 0xc0, 0x00, 1, 0, 0x82};
    cb.add(audio, 9);
    const u8 sync[9] = {9, 5, 0x82, 0x11, 3, 0, 1, 5, 0};
    cb.add(sync, 9);
    usb_config_rec c;
    KT_ASSERT(cb.parse(dev, &c, 1) == 0);
    const usb_endpoint_desc* a = endpoint(&c, 0, 0, 0);
    const usb_endpoint_desc* s = endpoint(&c, 0, 0, 1);
    KT_ASSERT(a && s);
    KT_CHECK_EQ(a->bSynchAddress, 0x82);
    KT_CHECK_EQ(s->bRefresh, 5);
    KT_CHECK_EQ(a->bLength, 9);
    release(&c);
}
