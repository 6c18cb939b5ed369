// The model's HID devices at the packet level: descriptors, class
// requests, reports built from script commands, and the input endpoint's
// faults; and the script parser.
#include <gtest/gtest.h>

#include <stdexcept>

#include "devices/usb_hid.h"

namespace wiisim {
namespace {

// Control transfers straight into a device (address 0, then configured).
struct Host {
    UsbDevice& d;
    // Runs one whole control transfer: setup, optional data stage, then a status stage in the
    // opposite direction. setup must hold the eight bytes of a setup packet. Any answer but Ack
    // ends it early and is returned.
    UsbResult control(std::vector<uint8_t> setup, std::vector<uint8_t>* in = nullptr,
                      const std::vector<uint8_t>& out = {}) {
        d.setup(setup.data());
        bool toggle = true;
        if (setup[0] & 0x80) {
            for (;;) {
                std::vector<uint8_t> data;
                bool t;
                UsbResult r = d.in(0, data, 64, t);
                if (r != UsbResult::Ack) return r;
                if (in) in->insert(in->end(), data.begin(), data.end());
                // A packet shorter than max_packet0 ends the data stage. With a max_packet0 of 8,
                // 63 bytes arrive as seven full packets and one of 7, while an 8-byte report needs
                // an empty packet after it.
                if (data.size() < d.definition().max_packet0) break;
            }
            // The status stage of a read is an empty OUT packet, sent with the toggle set (DATA1).
            return d.out(0, nullptr, 0, true);
        }
        if (!out.empty()) {
            // Everything goes in a single packet, so out has to fit the control endpoint's packet
            // size.
            UsbResult r = d.out(0, out.data(), out.size(), toggle);
            if (r != UsbResult::Ack) return r;
        }
        std::vector<uint8_t> status;
        bool t;
        // For a request without data this is the first answer the host sees, so a refused request
        // shows its Stall here.
        return d.in(0, status, 0, t);
    }
    UsbResult poll(std::vector<uint8_t>& data) {
        bool t;
        // Cleared first so that bytes of an earlier report cannot mix with this one.
        data.clear();
        return d.in(1, data, 64, t);
    }
};

std::unique_ptr<UsbHidDevice> configured(const char* kind) {
    std::unique_ptr<UsbDevice> d = make_usb_device(kind);
    auto* hid = dynamic_cast<UsbHidDevice*>(d.get());
    EXPECT_NE(hid, nullptr);
    // Gives up ownership before h takes the same object; with two owners it would be deleted
    // twice.
    d.release();
    std::unique_ptr<UsbHidDevice> h(hid);
    Host host{*h};
    // SET_CONFIGURATION 1, needed before the interrupt endpoint can be polled.
    EXPECT_EQ(host.control({0x00, 9, 1, 0, 0, 0, 0, 0}), UsbResult::Ack);
    return h;
}

TEST(UsbHidTest, DescriptorsOfEachKind) {
    struct {
        const char* kind;
        UsbSpeed speed;
        uint8_t subclass, protocol;
        // The report descriptor length that the HID class descriptor states, which for the last
        // two kinds is 0 and 4097.
        size_t announced;
    } kinds[] = {{"hid-keyboard", UsbSpeed::Low, 1, 1, 63}, {"hid-mouse", UsbSpeed::Full, 1, 2, 52},
                 {"hid-gamepad", UsbSpeed::Full, 0, 0, 99}, {"hid-tablet", UsbSpeed::Full, 0, 0, 51},
                 {"hid-touchpad", UsbSpeed::Full, 0, 0, 45},
                 {"hid-zero-desc", UsbSpeed::Full, 0, 0, 0},
                 {"hid-big-desc", UsbSpeed::Full, 0, 0, 4097}};
    for (const auto& k : kinds) {
        auto h = configured(k.kind);
        EXPECT_EQ(h->speed(), k.speed) << k.kind;
        // The parts lie end to end: configuration at 0, interface at 9, HID class at 18 and
        // endpoint at 27, which takes 34 bytes in all.
        std::vector<uint8_t> cfg = h->definition().config_descriptor(0);
        // Interface (class 3), then the 9-byte HID class descriptor.
        ASSERT_GE(cfg.size(), 9u + 9 + 9 + 7);
        EXPECT_EQ(cfg[9 + 5], 3);
        EXPECT_EQ(cfg[9 + 6], k.subclass);
        EXPECT_EQ(cfg[9 + 7], k.protocol);
        EXPECT_EQ(cfg[18 + 1], 0x21);
        EXPECT_EQ(cfg[18 + 6], 0x22);
        // The length is little-endian: 4097 is stored as 0x01, 0x10.
        EXPECT_EQ(size_t(cfg[18 + 7] | cfg[18 + 8] << 8), k.announced) << k.kind;
        EXPECT_EQ(cfg[27 + 1], 5);  // the interrupt IN endpoint
        EXPECT_EQ(cfg[27 + 2], 0x81);
        EXPECT_EQ(cfg[27 + 3], 3);
        // For the lengths 0 and 4097 only the announced number is checked, not the descriptor
        // itself.
        if (k.announced && k.announced < 4096) {
            EXPECT_EQ(h->report_descriptor().size(), k.announced) << k.kind;
        }
    }
}

TEST(UsbHidTest, MalformedClassDescriptorsOfUsableKeyboards) {
    struct {
        const char* kind;
        // The first case states zero descriptors but still carries the entry for 63 bytes. The
        // second states two and grows to 12 bytes with an entry of type 0x23. Both must still
        // offer the normal 63-byte report descriptor.
        std::vector<uint8_t> class_desc;
    } kinds[] = {{"hid-count0", {9, 0x21, 0x11, 0x01, 0, 0, 0x22, 63, 0}},
                 {"hid-two-desc", {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 63, 0, 0x23, 0x10, 0}}};
    for (const auto& k : kinds) {
        auto h = configured(k.kind);
        std::vector<uint8_t> cfg = h->definition().config_descriptor(0);
        ASSERT_GE(cfg.size(), 18 + k.class_desc.size());
        EXPECT_EQ(std::vector<uint8_t>(cfg.begin() + 18, cfg.begin() + 18 + long(k.class_desc.size())), k.class_desc)
            << k.kind;
        EXPECT_EQ(size_t(cfg[2] | cfg[3] << 8), cfg.size()) << k.kind;  // wTotalLength counts it
        EXPECT_EQ(h->report_descriptor().size(), 63u) << k.kind;
    }
}

TEST(UsbHidTest, ClassRequestsAreAnsweredAndTraced) {
    auto h = configured("hid-keyboard");
    Host host{*h};
    std::vector<uint8_t> desc;
    // Asks for up to 255 bytes; the device sends its 63 and the short packet ends the read.
    EXPECT_EQ(host.control({0x81, 6, 0, 0x22, 0, 0, 0xff, 0}, &desc), UsbResult::Ack);
    EXPECT_EQ(desc, h->report_descriptor());
    EXPECT_EQ(host.control({0x21, 0x0a, 0, 0, 0, 0, 0, 0}), UsbResult::Ack);   // SET_IDLE 0
    EXPECT_EQ(host.control({0x21, 0x0b, 0, 0, 0, 0, 0, 0}), UsbResult::Ack);   // SET_PROTOCOL boot
    EXPECT_EQ(h->protocol(), 0);
    // The value's high byte is the report type, 2 for output, and its low byte the report id, 0.
    // One data byte follows.
    EXPECT_EQ(host.control({0x21, 0x09, 0, 2, 0, 0, 1, 0}, nullptr, {0x02}), UsbResult::Ack);  // LEDs
    EXPECT_EQ(h->last_output_report(), std::vector<uint8_t>{0x02});
    std::vector<uint8_t> report;
    EXPECT_EQ(host.control({0xa1, 0x01, 0, 1, 0, 0, 8, 0}, &report), UsbResult::Ack);  // GET_REPORT input
    EXPECT_EQ(report.size(), 8u);
    EXPECT_EQ(host.control({0x21, 0x55, 0, 0, 0, 0, 0, 0}), UsbResult::Stall);
    std::vector<std::string> want = {"GET_DESCRIPTOR report 63 bytes", "SET_IDLE 0 report 0", "SET_PROTOCOL 0",
                                     "SET_REPORT type 2 id 0 [02]", "GET_REPORT type 1 id 0"};
    // The log keeps the order of the requests. Neither the stalled 0x55 nor the SET_CONFIGURATION
    // made by configured adds a line.
    EXPECT_EQ(h->log(), want);
}

TEST(UsbHidTest, ScriptCommandsBecomeReports) {
    auto kb = configured("hid-keyboard");
    Host k{*kb};
    std::vector<uint8_t> r;
    EXPECT_EQ(k.poll(r), UsbResult::Nak);
    // Each accepted command queues a report of the state at that moment, so a key pressed and
    // released between two polls is still seen. The refused move queues nothing.
    EXPECT_TRUE(kb->command({"key", "0x39", "down"}));
    EXPECT_TRUE(kb->command({"key", "0xe1", "down"}));
    EXPECT_TRUE(kb->command({"key", "0x39", "up"}));
    EXPECT_FALSE(kb->command({"move", "1", "2"}));
    EXPECT_EQ(k.poll(r), UsbResult::Ack);
    EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0x39, 0, 0, 0, 0, 0}));
    EXPECT_EQ(k.poll(r), UsbResult::Ack);
    // Keys from 0xe0 up are modifiers and set a bit in byte 0 instead of taking a slot: 0xe1 is
    // bit 1, hence 0x02.
    EXPECT_EQ(r, (std::vector<uint8_t>{0x02, 0, 0x39, 0, 0, 0, 0, 0}));
    EXPECT_EQ(k.poll(r), UsbResult::Ack);
    EXPECT_EQ(r, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0}));
    // More than six keys: every slot ErrorRollOver.
    for (int u = 4; u < 11; ++u) kb->command({"key", std::to_string(u), "down"});
    while (kb->queued_reports() > 1) k.poll(r);
    // The loop left one report, the one made when the seventh key (unit 10) went down. The
    // modifier is still held and stays in byte 0.
    k.poll(r);
    EXPECT_EQ(r, (std::vector<uint8_t>{0x02, 0, 1, 1, 1, 1, 1, 1}));

    auto mouse = configured("hid-mouse");
    Host m{*mouse};
    EXPECT_TRUE(mouse->command({"move", "300", "-5"}));
    std::vector<std::vector<uint8_t>> got;
    while (m.poll(r) == UsbResult::Ack) got.push_back(r);
    // One signed byte per axis holds at most 127, so 300 is sent as 127 + 127 + 46. The -5 (0xfb)
    // fits in the first report and must not repeat.
    std::vector<std::vector<uint8_t>> want = {{0, 127, 0xfb, 0}, {0, 127, 0, 0}, {0, 46, 0, 0}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(mouse->command({"button", "2", "down"}));
    EXPECT_EQ(m.poll(r), UsbResult::Ack);
    // Button 2 is bit 1. Button 4 is refused below.
    EXPECT_EQ(r[0], 0x02);
    EXPECT_FALSE(mouse->command({"button", "4", "down"}));

    // The tablet: buttons and the absolute point, little-endian, clamped.
    auto tablet = configured("hid-tablet");
    Host t{*tablet};
    EXPECT_TRUE(tablet->command({"button", "1", "down"}));
    EXPECT_TRUE(tablet->command({"point", "40000", "258"}));
    EXPECT_FALSE(tablet->command({"move", "1", "2"}));
    EXPECT_EQ(t.poll(r), UsbResult::Ack);
    // The button report was queued before the point command, so it still carries the point 0, 0.
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    EXPECT_EQ(t.poll(r), UsbResult::Ack);
    // 40000 is clamped to 32767, bytes 0xff 0x7f; 258 is 0x0102, bytes 0x02 0x01. The button stays
    // down.
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0xff, 0x7f, 0x02, 0x01}));

    // The touch pad: tip switch and in range together, then the point.
    auto pad1 = configured("hid-touchpad");
    Host tp{*pad1};
    EXPECT_TRUE(pad1->command({"touch", "down", "5000", "3"}));
    EXPECT_TRUE(pad1->command({"touch", "up"}));
    // Lifting takes no coordinates.
    EXPECT_FALSE(pad1->command({"touch", "up", "1", "2"}));
    EXPECT_EQ(tp.poll(r), UsbResult::Ack);
    // 5000 is clamped to 4095, bytes 0xff 0x0f. The 3 in byte 0 is the two contact bits set
    // together, and both drop on release.
    EXPECT_EQ(r, (std::vector<uint8_t>{3, 0xff, 0x0f, 3, 0}));
    EXPECT_EQ(tp.poll(r), UsbResult::Ack);
    EXPECT_EQ(r[0], 0);

    auto pad = configured("hid-gamepad");
    Host p{*pad};
    EXPECT_TRUE(pad->command({"axes", "255", "0", "128", "300"}));
    EXPECT_TRUE(pad->command({"battery", "42"}));
    EXPECT_TRUE(pad->command({"hat", "2"}));
    EXPECT_EQ(p.poll(r), UsbResult::Ack);
    // The first byte is the report id. 300 is clamped to 255, and the last byte, 8, is the hat
    // before any hat command.
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0, 0, 255, 0, 128, 255, 8}));
    EXPECT_EQ(p.poll(r), UsbResult::Ack);
    // The battery has a report of its own with id 2, queued in order between the two of id 1.
    EXPECT_EQ(r, (std::vector<uint8_t>{2, 42}));
    EXPECT_EQ(p.poll(r), UsbResult::Ack);
    EXPECT_EQ(r[7], 2);
}

TEST(UsbHidTest, StallHaltsUntilClearedAndSilentPollsAreUnanswered) {
    auto mouse = configured("hid-mouse");
    Host m{*mouse};
    std::vector<uint8_t> r;
    mouse->command({"move", "1", "1"});
    mouse->stall_once();
    EXPECT_EQ(m.poll(r), UsbResult::Stall);
    // stall_once asks for one stall, but that stall halts the endpoint, so later polls stall too
    // until the host clears it.
    EXPECT_EQ(m.poll(r), UsbResult::Stall);  // halted
    EXPECT_TRUE(mouse->halted(0x81));
    // The index field names the endpoint, 0x81, so the halt of that endpoint alone is addressed.
    EXPECT_EQ(m.control({0x02, 1, 0, 0, 0x81, 0, 0, 0}), UsbResult::Ack);  // CLEAR_FEATURE halt
    // The move queued before the stall is still there and is delivered now.
    EXPECT_EQ(m.poll(r), UsbResult::Ack);
    mouse->command({"move", "2", "2"});
    mouse->stay_silent(2);
    EXPECT_EQ(m.poll(r), UsbResult::Silent);
    EXPECT_EQ(m.poll(r), UsbResult::Silent);
    // Silent polls use up their count but not the report, so the move by 2 arrives on the third
    // poll.
    EXPECT_EQ(m.poll(r), UsbResult::Ack);
    EXPECT_EQ(r[1], 2);
}

TEST(UsbHidTest, ScriptParsing) {
    auto steps = hid_script_parse("# a comment\n4s 1 key 0x39 down\n4100 1 key 0x39 up  # ms\n2.5s 3 battery 42\n");
    ASSERT_EQ(steps.size(), 3u);
    // A time ending in s is in seconds and may have a fraction; a bare number is in milliseconds.
    // Steps keep the order of the text, so 2500 stays last.
    EXPECT_EQ(steps[0].at_ms, 4000u);
    EXPECT_EQ(steps[1].at_ms, 4100u);
    EXPECT_EQ(steps[2].at_ms, 2500u);
    EXPECT_EQ(steps[2].port, 3u);
    EXPECT_EQ(steps[0].words, (std::vector<std::string>{"key", "0x39", "down"}));
    // In turn: no command after the port, a time that is not a number, a port out of range, and an
    // unknown time unit.
    for (const char* bad : {"4s 1\n", "x 1 stall\n", "1s 9 stall\n", "1h 1 stall\n"})
        EXPECT_THROW(hid_script_parse(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace wiisim
