// The OHCI controller and the full-speed devices behind it, driven through
// the registers and the HCCA, EDs and TDs in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "devices/ohci.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kHcca = FakeServices::kRamBase;  // 256-byte aligned
constexpr uint32_t kEds = kHcca + 0x100;            // EDs, 16 bytes apart
constexpr uint32_t kTds = kHcca + 0x1000;           // TDs, 16 bytes apart
constexpr uint32_t kData = kHcca + 0x10000;
constexpr unsigned kSetup = 0, kOut = 1, kIn = 2;

class OhciTest : public ::testing::Test {
protected:
    FakeServices m;
    Ohci hc{m, "ohci0", 4};

    void le32(uint32_t a, uint32_t v) {
        uint8_t* p = m.dma_pointer(a, 4);
        p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
    }
    uint32_t le32(uint32_t a) {
        uint8_t* p = m.dma_pointer(a, 4);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint32_t reg(uint32_t off) { return hc.read32(off); }
    void reg(uint32_t off, uint32_t v) { hc.write32(off, v, 0xffffffff); }
    uint32_t port(unsigned n) { return reg(Ohci::kRhPort + 4 * (n - 1)); }
    void port(unsigned n, uint32_t v) { reg(Ohci::kRhPort + 4 * (n - 1), v); }

    void run_ms(uint64_t ms) {
        uint64_t until = m.clk.now() + ms * Ohci::kFrame;
        while (m.clk.next_event() <= until) {
            m.clk.advance_to(m.clk.next_event());
            m.clk.run_due();
        }
        m.clk.advance_to(until);
    }

    void start() {
        reg(Ohci::kCommandStatus, Ohci::kCmdHcr);
        reg(Ohci::kHcca, kHcca);
        reg(Ohci::kFmInterval, 0xa7782edf);
        reg(Ohci::kPeriodicStart, 0x2a2f);
        reg(Ohci::kIntEnable, 0x8000005a);
        reg(Ohci::kControl, 0x83 | Ohci::kCtlCle | Ohci::kCtlBle | Ohci::kCtlPle);
        reg(Ohci::kRhDescB, 0xffff0000);
    }
    // Powers and resets `n`: true when it ends up enabled.
    bool bring_up(unsigned n) {
        port(n, 0x100);
        port(n, 0x10);
        run_ms(11);
        port(n, Ohci::kPortCsc | Ohci::kPortPrsc);
        return port(n) & Ohci::kPortPes;
    }
    // ED `n` for (address, endpoint, direction field, max packet) over TDs
    // [first, tail); its next ED is `next`.
    uint32_t ed(unsigned n, uint8_t address, uint8_t endpoint, unsigned dir, unsigned maxp, uint32_t first,
                uint32_t tail, uint32_t next = 0, bool carry = false) {
        uint32_t a = kEds + 16 * n;
        le32(a, address | endpoint << 7 | dir << 11 | maxp << 16);
        le32(a + 4, tail);
        le32(a + 8, first | (carry ? 2 : 0));
        le32(a + 12, next);
        return a;
    }
    // TD `n`: PID, buffer and length, toggle (-1: from the ED), rounding; links to n + 1.
    uint32_t td(unsigned n, unsigned pid, uint32_t buffer, uint32_t length, int toggle = -1, bool rounding = true) {
        uint32_t a = kTds + 16 * n;
        uint32_t t = toggle < 0 ? 0 : 0x02000000u | uint32_t(toggle) << 24;
        le32(a, 0xf0000000u | t | (rounding ? 0x40000u : 0) | pid << 19);
        le32(a + 4, length ? buffer : 0);
        le32(a + 8, a + 16);
        le32(a + 12, length ? buffer + length - 1 : 0);
        return a;
    }
    unsigned cc(unsigned n) { return le32(kTds + 16 * n) >> 28; }
    uint32_t cbp(unsigned n) { return le32(kTds + 16 * n + 4); }

    // A control transfer on the control list; returns the IN data.
    std::vector<uint8_t> control(uint8_t address, std::vector<uint8_t> setup, uint32_t length) {
        std::copy(setup.begin(), setup.end(), m.dma_pointer(kData, 8));
        bool in = setup[0] & 0x80;
        unsigned n = 0;
        td(n++, kSetup, kData, 8, 0);
        if (length) td(n++, in ? kIn : kOut, kData + 0x100, length, 1);
        td(n++, in && length ? kOut : kIn, 0, 0, 1);
        reg(Ohci::kControlHead, ed(0, address, 0, 0, 64, kTds, kTds + 16 * n));
        reg(Ohci::kCommandStatus, Ohci::kCmdClf);
        run_ms(3);
        EXPECT_EQ(le32(kEds + 8) & ~0xfu, kTds + 16 * n);
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(cc(i), 0u) << "TD " << i;
        std::vector<uint8_t> out;
        if (length && in) {
            uint32_t end = cbp(1) ? cbp(1) : kData + 0x100 + length;
            out.assign(m.dma_pointer(kData + 0x100, 1), m.dma_pointer(kData + 0x100, 1) + (end - kData - 0x100));
        }
        return out;
    }
};

TEST_F(OhciTest, RegistersAfterSoftwareReset) {
    EXPECT_EQ(reg(Ohci::kRevision), 0x10u);
    EXPECT_EQ(reg(Ohci::kRhDescA) & 0xff, 4u);
    reg(Ohci::kFmInterval, 0x12345678);
    reg(Ohci::kCommandStatus, Ohci::kCmdHcr);
    EXPECT_EQ(reg(Ohci::kCommandStatus) & Ohci::kCmdHcr, 0u);
    EXPECT_EQ(reg(Ohci::kControl) & Ohci::kCtlHcfs, uint32_t(Ohci::kHcfsSuspend));
    EXPECT_EQ(reg(Ohci::kFmInterval), 0x2edfu);
    EXPECT_EQ(reg(Ohci::kPeriodicStart), 0u);
    // Only the writable fields of descriptor A change; the port count stays.
    reg(Ohci::kRhDescA, 0xffffffff);
    EXPECT_EQ(reg(Ohci::kRhDescA), 0xff001b04u);
    Ohci second{m, "ohci1", 2};
    EXPECT_EQ(second.read32(Ohci::kRhDescA) & 0xff, 2u);
    EXPECT_FALSE(second.decodes(Ohci::kRhPort + 8));
}

TEST_F(OhciTest, HandedOverDevicesConnectAndResetTakesTenMilliseconds) {
    start();
    hc.companion_attach(2, make_usb_device("test-fs").release());
    EXPECT_EQ(port(2) & Ohci::kPortCcs, 0u);  // not powered
    port(2, 0x100);
    EXPECT_EQ(port(2) & (Ohci::kPortCcs | Ohci::kPortCsc | Ohci::kPortLsda), Ohci::kPortCcs | Ohci::kPortCsc);
    EXPECT_TRUE(reg(Ohci::kIntStatus) & Ohci::kIntRhsc);
    port(2, 0x10);
    run_ms(5);
    EXPECT_TRUE(port(2) & Ohci::kPortPrs);
    EXPECT_FALSE(port(2) & Ohci::kPortPes);
    run_ms(6);
    EXPECT_EQ(port(2) & (Ohci::kPortPrs | Ohci::kPortPes | Ohci::kPortPrsc), Ohci::kPortPes | Ohci::kPortPrsc);
    // Reset of an empty port only reports a connect change.
    port(3, 0x100);
    port(3, 0x10);
    EXPECT_EQ(port(3) & (Ohci::kPortPrs | Ohci::kPortCsc), uint32_t(Ohci::kPortCsc));
    hc.companion_detach(2);
    EXPECT_EQ(port(2) & (Ohci::kPortCcs | Ohci::kPortPes | Ohci::kPortCsc), uint32_t(Ohci::kPortCsc));
}

TEST_F(OhciTest, ControlTransfersAndTheDoneQueue) {
    auto owner = make_usb_device("test-fs");
    UsbDevice* dev = owner.get();
    hc.companion_attach(1, dev);
    start();
    ASSERT_TRUE(bring_up(1));
    reg(Ohci::kIntStatus, 0xffffffff);
    EXPECT_EQ(control(0, {0x80, 6, 0, 1, 0, 0, 64, 0}, 64), dev->definition().device_descriptor());
    // The done queue went to the HCCA, last TD first, and raised WDH.
    EXPECT_TRUE(reg(Ohci::kIntStatus) & Ohci::kIntWdh);
    EXPECT_EQ(le32(kHcca + 0x84) & ~1u, kTds + 32);
    EXPECT_EQ(le32(kTds + 32 + 8), kTds + 16);
    EXPECT_EQ(le32(kHcca + 0x80) & 0xffff, reg(Ohci::kFmNumber));
    EXPECT_EQ(reg(Ohci::kControlCurrent), 0u);
    reg(Ohci::kIntStatus, Ohci::kIntWdh);
    control(0, {0x00, 5, 9, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(dev->address(), 9);
    EXPECT_EQ(control(9, {0x80, 6, 0, 2, 0, 0, 0xff, 0}, 255), dev->definition().config_descriptor(0));
}

TEST_F(OhciTest, DummyControlEdAtTheHeadIsPassedOver) {
    auto owner = make_usb_device("test-fs");
    hc.companion_attach(1, owner.get());
    start();
    ASSERT_TRUE(bring_up(1));
    // The Hollywood workaround's dummy: empty queue, OUT, everything else 0.
    uint32_t dummy = kEds + 0x80;
    le32(dummy, 1u << 11);
    le32(dummy + 4, kTds + 0x200);
    le32(dummy + 8, kTds + 0x200);
    le32(dummy + 12, 0);
    reg(Ohci::kControlHead, dummy);
    reg(Ohci::kCommandStatus, Ohci::kCmdClf);
    run_ms(2);
    EXPECT_EQ(reg(Ohci::kControlCurrent), 0u);
    EXPECT_EQ(reg(Ohci::kCommandStatus) & Ohci::kCmdClf, 0u);  // nothing found: the list stops
    EXPECT_EQ(le32(dummy + 8), kTds + 0x200);
}

TEST_F(OhciTest, BulkShortPacketsRoundingStallAndToggleCarry) {
    auto owner = make_usb_device("test-fs");
    hc.companion_attach(1, owner.get());
    start();
    ASSERT_TRUE(bring_up(1));
    control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0);
    control(3, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    // 100 bytes out across a page boundary, then 100 back into 128 with rounding.
    uint32_t out = kData + 0x1000 - 40;
    for (int i = 0; i < 100; ++i) m.dma_pointer(out, 100)[i] = uint8_t(3 * i + 1);
    td(0, kOut, out, 100);
    reg(Ohci::kBulkHead, ed(0, 3, 2, 1, 64, kTds, kTds + 16));
    reg(Ohci::kCommandStatus, Ohci::kCmdBlf);
    run_ms(2);
    EXPECT_EQ(cc(0), 0u);
    EXPECT_EQ(cbp(0), 0u);
    EXPECT_FALSE(le32(kEds + 8) & 2);  // two packets: DATA0 again
    uint32_t in = kData + 0x4000;
    td(1, kIn, in, 128, -1, true);
    reg(Ohci::kBulkHead, ed(1, 3, 1, 2, 64, kTds + 16, kTds + 32));
    reg(Ohci::kCommandStatus, Ohci::kCmdBlf);
    run_ms(2);
    EXPECT_EQ(cc(1), 0u);
    EXPECT_EQ(cbp(1), in + 100);
    EXPECT_EQ(std::vector<uint8_t>(m.dma_pointer(in, 100), m.dma_pointer(in, 100) + 100),
              std::vector<uint8_t>(m.dma_pointer(out, 100), m.dma_pointer(out, 100) + 100));
    EXPECT_EQ(le32(kEds + 16 + 8) & 3, 0u);
    // The same short read without rounding: data underrun, ED halted.
    td(2, kOut, out, 10);
    td(3, kIn, in, 64, -1, false);
    le32(kEds + 8, (kTds + 32) | (le32(kEds + 8) & 2));
    le32(kEds + 4, kTds + 48);
    le32(kEds + 12, kEds + 16);
    le32(kEds + 16 + 8, kTds + 48);
    le32(kEds + 16 + 4, kTds + 64);
    reg(Ohci::kBulkHead, kEds);
    reg(Ohci::kCommandStatus, Ohci::kCmdBlf);
    run_ms(2);
    EXPECT_EQ(cc(2), 0u);
    EXPECT_EQ(cc(3), 9u);
    EXPECT_EQ(le32(kEds + 16 + 8), (kTds + 64) | 2 | 1);  // halted, the toggle carried
    // The always-stalling endpoint 0x83.
    td(5, kIn, in, 64);
    reg(Ohci::kBulkHead, ed(2, 3, 3, 2, 64, kTds + 80, kTds + 96));
    reg(Ohci::kCommandStatus, Ohci::kCmdBlf);
    run_ms(2);
    EXPECT_EQ(cc(5), 4u);
    EXPECT_TRUE(le32(kEds + 32 + 8) & 1);
}

TEST_F(OhciTest, InterruptTableServesOneTransactionPerFrame) {
    auto owner = make_usb_device("test-fs");
    hc.companion_attach(1, owner.get());
    start();
    ASSERT_TRUE(bring_up(1));
    control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0);
    control(3, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    // Interval 8: the ED in slots 2, 10, 18, 26.
    uint32_t e = ed(4, 3, 4, 2, 8, kTds + 0x100, kTds + 0x100 + 16 * 4);
    for (unsigned i = 0; i < 4; ++i) td(16 + i, kIn, kData + 0x2000 + 8 * i, 8);
    for (uint32_t i = 0; i < 32; ++i) le32(kHcca + 4 * i, i % 8 == 2 ? e : 0);
    EXPECT_EQ(hc.interrupt_slots(e), 4u);
    run_ms(17);
    unsigned done = 0;
    for (unsigned i = 0; i < 4; ++i) done += cc(16 + i) == 0;
    EXPECT_GE(done, 2u);
    EXPECT_LE(done, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.dma_pointer(kData + 0x2004, 4)), 4), "Orvx");
}

// The periodic log: one line per frame slot whose chain of EDs differs
// from what the controller met there before, in the order it walks them,
// each ED with the function address and endpoint number it names.
TEST_F(OhciTest, PeriodicLogListsEachSlotsChainWhenItChanges) {
    std::FILE* log = std::tmpfile();
    ASSERT_TRUE(log);
    hc.set_periodic_log(log);
    uint32_t shared = ed(6, 9, 1, 2, 8, kTds + 0x200, kTds + 0x200);  // empty: nothing is sent
    uint32_t eight = ed(5, 9, 2, 2, 8, kTds + 0x210, kTds + 0x210, shared);
    for (uint32_t i = 0; i < 32; ++i) le32(kHcca + 4 * i, i % 8 == 2 ? eight : shared);
    start();
    run_ms(40);
    le32(kHcca + 4 * 5, 0);  // slot 5 emptied
    run_ms(40);
    std::rewind(log);
    std::vector<std::string> lines;
    char buf[256];
    while (std::fgets(buf, sizeof buf, log)) lines.emplace_back(buf);
    std::fclose(log);
    ASSERT_EQ(lines.size(), 33u);
    char want[128];
    std::map<unsigned, std::string> first;
    for (unsigned i = 0; i < 32; ++i) {
        unsigned frame = 0, slot = 0;
        int used = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "ohci0 frame %u slot %u:%n", &frame, &slot, &used), 2) << lines[i];
        EXPECT_EQ(frame % 32, slot);
        first[slot] = lines[i].substr(size_t(used));
    }
    ASSERT_EQ(first.size(), 32u);
    for (unsigned s = 0; s < 32; ++s) {
        if (s % 8 == 2) std::snprintf(want, sizeof want, " 0x%08x(9.2) 0x%08x(9.1)\n", eight, shared);
        else std::snprintf(want, sizeof want, " 0x%08x(9.1)\n", shared);
        EXPECT_EQ(first[s], want) << "slot " << s;
    }
    unsigned frame = 0;
    ASSERT_EQ(std::sscanf(lines[32].c_str(), "ohci0 frame %u slot 5:", &frame), 1) << lines[32];
    EXPECT_EQ(frame % 32, 5u);
    EXPECT_EQ(lines[32].substr(lines[32].find(':')), ":\n");
}

// Isochronous TDs of the full-speed isochronous device: each names its
// frame; an OUT packet looped back by an IN packet in a later frame (the IN
// packet short: no error), a TD whose frame has passed, one still ahead.
TEST_F(OhciTest, IsochronousTdsRunInTheFramesTheyName) {
    auto owner = make_usb_device("iso-fs");
    hc.companion_attach(1, owner.get());
    start();
    ASSERT_TRUE(bring_up(1));
    control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0);
    control(3, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    control(3, {0x01, 11, 1, 0, 0, 0, 0, 0}, 0);
    reg(Ohci::kControl, reg(Ohci::kControl) | Ohci::kCtlIe);
    uint16_t now = uint16_t(reg(Ohci::kFmNumber));
    // 32-byte TDs: info (frame, FC 0, isochronous), page, next, end, status words.
    auto iso_td = [&](unsigned n, uint16_t frame, uint32_t buffer, uint32_t length) {
        uint32_t a = kTds + 0x400 + 32 * n;
        le32(a, 0xf0000000u | 0x10000u | frame);
        le32(a + 4, buffer & ~0xfffu);
        le32(a + 8, a + 32);
        le32(a + 12, buffer + length - 1);
        le32(a + 16, 0xe000u | (buffer & 0xfff));
        return a;
    };
    auto psw = [&](unsigned n) { return le32(kTds + 0x400 + 32 * n + 16) & 0xffff; };
    uint8_t* out = m.dma_pointer(kData + 0x3f80, 200);
    for (unsigned i = 0; i < 200; ++i) out[i] = uint8_t(i * 3 + 1);
    // OUT 200 bytes across a page in frame now+2; a TD for frame now-1 (passed).
    uint32_t o0 = iso_td(0, uint16_t(now + 2), kData + 0x3f80, 200);
    iso_td(1, uint16_t(now + 3), kData + 0x3f80, 10);
    uint32_t eo = ed(6, 3, 2, kOut, 256, o0, kTds + 0x400 + 64);
    le32(eo, le32(eo) | 0x8000u);
    uint32_t i0 = iso_td(4, uint16_t(now - 1), kData + 0x5000, 256);
    iso_td(5, uint16_t(now + 4), kData + 0x5000, 256);
    iso_td(6, uint16_t(now + 40), kData + 0x5400, 256);
    uint32_t ei = ed(7, 3, 1, kIn, 256, i0, kTds + 0x400 + 32 * 7, eo);
    le32(ei, le32(ei) | 0x8000u);
    for (uint32_t i = 0; i < 32; ++i) le32(kHcca + 4 * i, ei);
    run_ms(6);
    // The passed TD came back unserved, the IN packet got the 200 bytes.
    EXPECT_EQ(le32(i0) >> 28, 8u);
    EXPECT_EQ(le32(kTds + 0x400 + 32 * 0) >> 28, 0u);
    EXPECT_EQ(psw(0), 0u);  // OUT: condition 0, size 0
    EXPECT_EQ(psw(5), 0x9000u | 200u);  // short IN: data underrun, 200 bytes
    EXPECT_EQ(0, std::memcmp(m.dma_pointer(kData + 0x5000, 200), out, 200));
    EXPECT_EQ(le32(kTds + 0x400 + 32 * 5) >> 28, 0u);
    EXPECT_EQ(psw(6), 0xe000u | 0x400u);  // still ahead: not accessed
    EXPECT_EQ(le32(ei + 8) & ~0xfu, kTds + 0x400 + 32 * 6);
}

TEST_F(OhciTest, MemOneWriteIsRefusedWithUnrecoverableError) {
    auto owner = make_usb_device("test-fs");
    hc.companion_attach(1, owner.get());
    start();
    ASSERT_TRUE(bring_up(1));
    std::copy_n(std::vector<uint8_t>{0x80, 6, 0, 1, 0, 0, 18, 0}.begin(), 8, m.dma_pointer(kData, 8));
    td(0, kSetup, kData, 8, 0);
    td(1, kIn, 0x00100000, 18, 1);
    reg(Ohci::kControlHead, ed(0, 0, 0, 0, 64, kTds, kTds + 32));
    reg(Ohci::kCommandStatus, Ohci::kCmdClf);
    run_ms(2);
    EXPECT_EQ(hc.refused_writes(), 1u);
    EXPECT_TRUE(reg(Ohci::kIntStatus) & Ohci::kIntUe);
    uint32_t frame = reg(Ohci::kFmNumber);
    run_ms(3);
    EXPECT_EQ(reg(Ohci::kFmNumber), frame);  // stopped until a reset
}

}  // namespace
}  // namespace wiisim
