// The EHCI controller and the USB devices behind it, driven through the
// registers and the in-memory structures directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "devices/ehci.h"
#include "devices/usb_hub.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kHead = FakeServices::kRamBase;           // ring head QH
constexpr uint32_t kQh = kHead + 0x100;                      // the device's QH
constexpr uint32_t kTds = kHead + 0x1000;                    // qTDs, 32 bytes apart
constexpr uint32_t kData = kHead + 0x10000;                  // data buffers
constexpr uint32_t kActive = 0x80, kHalted = 0x40, kBabble = 0x10, kXact = 0x08, kIoc = 0x8000;

struct Companion : UsbCompanion {
    std::vector<std::string> events;
    void companion_attach(unsigned port, UsbDevice* d) override {
        events.push_back("attach " + std::to_string(port) + " " + d->kind());
    }
    void companion_detach(unsigned port) override { events.push_back("detach " + std::to_string(port)); }
};

class EhciTest : public ::testing::Test {
protected:
    FakeServices m;
    Ehci hc{m};
    Companion companion;

    void SetUp() override { hc.set_companion(&companion); }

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
    // QHs made by make_ring: the speed field (2 high, 0 full, 1 low) and,
    // for split transactions, the hub address and port bits of info 2.
    uint32_t speed = 2, split = 0;
    uint32_t portsc(unsigned port) { return reg(Ehci::kPortSc + 4 * (port - 1)); }
    void portsc(unsigned port, uint32_t v) { reg(Ehci::kPortSc + 4 * (port - 1), v); }

    void run_for(uint64_t microframes) {
        uint64_t until = m.clk.now() + microframes * Ehci::kMicroframe;
        while (m.clk.next_event() <= until) {
            m.clk.advance_to(m.clk.next_event());
            m.clk.run_due();
        }
        m.clk.advance_to(until);
    }

    // Routes the ports to EHCI, powers and resets `port`: true when it ends up enabled.
    bool bring_up(unsigned port) {
        reg(Ehci::kConfigFlag, 1);
        portsc(port, Ehci::kPortPower);
        portsc(port, portsc(port) | Ehci::kPortCsc);
        portsc(port, (portsc(port) | Ehci::kPortReset) & ~Ehci::kPortEnable);
        portsc(port, portsc(port) & ~Ehci::kPortReset);
        return portsc(port) & Ehci::kPortEnable;
    }

    // A ring of the halted head QH and one QH for (address, endpoint) with
    // `first` as its first qTD.
    void make_ring(uint8_t address, uint8_t endpoint, uint16_t maxp, bool dtc, uint32_t first) {
        for (uint32_t i = 0; i < 12; ++i) le32(kHead + 4 * i, 0), le32(kQh + 4 * i, 0);
        le32(kHead, kQh | 2);
        le32(kHead + 4, 0x8000);
        le32(kHead + 0x10, 1);
        le32(kHead + 0x14, 1);
        le32(kHead + 0x18, kHalted);
        le32(kQh, kHead | 2);
        le32(kQh + 4, address | endpoint << 8 | speed << 12 | (dtc ? 1u << 14 : 0) | uint32_t(maxp) << 16 |
                          (speed != 2 && endpoint == 0 ? 1u << 27 : 0));
        le32(kQh + 8, 1u << 30 | split);
        le32(kQh + 0x10, first);
        le32(kQh + 0x14, 1);
        reg(Ehci::kAsyncListAddr, kHead);
        reg(Ehci::kUsbIntr, 0x37);
        reg(Ehci::kUsbCmd, 0x00010000 | Ehci::kCmdRun | Ehci::kCmdAse);
    }

    // qTD number n: PID, bytes, buffer, toggle; links to n + 1 or ends.
    uint32_t td(unsigned n, uint32_t pid, uint32_t bytes, uint32_t buffer, bool toggle, bool last,
                uint32_t alt = 1) {
        uint32_t a = kTds + 32 * n;
        le32(a, last ? 1 : a + 32);
        le32(a + 4, alt);
        le32(a + 8, kActive | 3u << 10 | pid << 8 | bytes << 16 | (toggle ? 0x80000000u : 0) | (last ? kIoc : 0));
        for (uint32_t i = 0; i < 5; ++i) le32(a + 12 + 4 * i, i == 0 ? buffer : ((buffer & ~0xfffu) + 0x1000 * i));
        return a;
    }
    uint32_t token(unsigned n) { return le32(kTds + 32 * n + 8); }

    // A control transfer to endpoint 0 of `address`; returns the IN data.
    std::vector<uint8_t> control(uint8_t address, std::vector<uint8_t> setup, uint32_t length) {
        std::copy(setup.begin(), setup.end(), m.dma_pointer(kData, 8));
        bool in = setup[0] & 0x80;
        unsigned n = 0;
        td(n++, 2, 8, kData, false, false);
        if (length) td(n++, in ? 1 : 0, length, kData + 0x100, true, false);
        td(n, in || !length ? 0 : 1, 0, 0, true, true);
        if (!length) le32(kTds + 8, le32(kTds + 8));  // two qTDs
        if (!length) le32(kTds + 32 + 8, (le32(kTds + 32 + 8) & ~0x300u) | 1u << 8);
        make_ring(address, 0, 64, true, kTds);
        run_for(4);
        uint32_t last = token(n);
        EXPECT_EQ(last & (kActive | kHalted), 0u) << std::hex << last;
        std::vector<uint8_t> out;
        if (length && in) {
            uint32_t left = (token(1) >> 16) & 0x7fff;
            uint8_t* p = m.dma_pointer(kData + 0x100, length);
            out.assign(p, p + (length - left));
        }
        return out;
    }
};

TEST_F(EhciTest, CapabilityRegistersAndControlWord) {
    EXPECT_EQ(reg(Ehci::kCapLength) & 0xff, 0x10u);
    EXPECT_EQ(reg(Ehci::kCapLength) >> 16, 0x0100u);
    EXPECT_EQ(reg(Ehci::kHcsParams) & 0xf, Ehci::kPorts);
    EXPECT_TRUE(reg(Ehci::kHcsParams) & 0x10);  // port power control
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsHalted);
    reg(Ehci::kControlWord, reg(Ehci::kControlWord) | 0x8000);
    EXPECT_EQ(hc.control_word(), 0x8000u);
    EXPECT_FALSE(hc.decodes(0x0c));
    EXPECT_FALSE(hc.decodes(Ehci::kPortSc + 4 * Ehci::kPorts));
}

TEST_F(EhciTest, PortsBelongToTheCompanionUntilConfigFlag) {
    hc.attach(1, make_usb_device("test"));
    EXPECT_TRUE(portsc(1) & Ehci::kPortOwner);
    EXPECT_FALSE(portsc(1) & Ehci::kPortConnect);
    ASSERT_EQ(companion.events.size(), 1u);
    reg(Ehci::kConfigFlag, 1);
    EXPECT_FALSE(portsc(1) & Ehci::kPortOwner);
    EXPECT_FALSE(portsc(1) & Ehci::kPortConnect);  // not powered yet
    portsc(1, Ehci::kPortPower);
    EXPECT_EQ(portsc(1) & (Ehci::kPortConnect | Ehci::kPortCsc), Ehci::kPortConnect | Ehci::kPortCsc);
    EXPECT_EQ(portsc(1) & Ehci::kPortLineStatus, 0x800u);  // J state
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsPcd);
}

TEST_F(EhciTest, ResetEnablesHighSpeedAndOwnerHandsFullSpeedOver) {
    hc.attach(1, make_usb_device("test"));
    hc.attach(2, make_usb_device("test-fs"));
    EXPECT_TRUE(bring_up(1));
    EXPECT_FALSE(bring_up(2));
    EXPECT_TRUE(portsc(2) & Ehci::kPortConnect);
    companion.events.clear();
    portsc(2, portsc(2) | Ehci::kPortOwner);
    ASSERT_EQ(companion.events, std::vector<std::string>{"attach 2 test-fs"});
    EXPECT_FALSE(portsc(2) & Ehci::kPortConnect);
    bool traced = false;
    for (const std::string& l : hc.log()) traced |= l.find("port 2 OWNER -> companion (full-speed") != std::string::npos;
    EXPECT_TRUE(traced);
    // Write-one-to-clear bits survive a read-modify-write that keeps them zero.
    portsc(1, portsc(1) & ~0x2au);
    EXPECT_TRUE(portsc(1) & Ehci::kPortEnable);
}

TEST_F(EhciTest, ControlTransfersEnumerateTheTestDevice) {
    hc.attach(1, make_usb_device("test"));
    ASSERT_TRUE(bring_up(1));
    std::vector<uint8_t> d = control(0, {0x80, 6, 0, 1, 0, 0, 64, 0}, 64);
    UsbDevice* dev = hc.device(1);
    EXPECT_EQ(d, dev->definition().device_descriptor());
    control(0, {0x00, 5, 7, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(dev->address(), 7);
    std::vector<uint8_t> c = control(7, {0x80, 6, 0, 2, 0, 0, 0xff, 0}, 255);
    EXPECT_EQ(c, dev->definition().config_descriptor(0));
    std::vector<uint8_t> s = control(7, {0x80, 6, 3, 3, 0x09, 0x04, 0xff, 0}, 255);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], 2 + 2 * dev->definition().serial.size());
    std::vector<uint8_t> langs = control(7, {0x80, 6, 0, 3, 0, 0, 0xff, 0}, 255);
    EXPECT_EQ(langs, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    control(7, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(dev->configuration(), 1);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsInt);
}

TEST_F(EhciTest, ControlStallHaltsTheQueue) {
    hc.attach(1, make_usb_device("test"));
    ASSERT_TRUE(bring_up(1));
    std::copy_n(std::vector<uint8_t>{0x80, 6, 9, 3, 0, 0, 0xff, 0}.begin(), 8, m.dma_pointer(kData, 8));
    td(0, 2, 8, kData, false, false);
    td(1, 1, 255, kData + 0x100, true, false);
    td(2, 0, 0, 0, true, true);
    make_ring(0, 0, 64, true, kTds);
    run_for(3);
    EXPECT_EQ(token(1) & (kActive | kHalted), kHalted);
    EXPECT_NE((token(1) >> 10) & 3, 0u);  // a stall keeps the error counter
    EXPECT_TRUE(token(2) & kActive);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsErr);
}

class EhciBulkTest : public EhciTest {
protected:
    void SetUp() override {
        EhciTest::SetUp();
        hc.attach(1, make_usb_device("test"));
        ASSERT_TRUE(bring_up(1));
        control(0, {0x00, 5, 3, 0, 0, 0, 0, 0}, 0);
        control(3, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
    }
    // Runs one qTD on (address 3, endpoint); the QH keeps the toggle,
    // which is saved per endpoint between transfers.
    uint32_t transfer(uint8_t endpoint, uint32_t pid, uint32_t bytes, uint32_t buffer, unsigned microframes = 40) {
        td(0, pid, bytes, buffer, false, true, kHead + 0x40);
        le32(kHead + 0x40 + 8, kHalted);  // a halted "dummy" for the alternate next
        make_ring(3, endpoint, 512, false, kTds);
        le32(kQh + 0x18, toggles[endpoint]);
        run_for(microframes);
        toggles[endpoint] = le32(kQh + 0x18) & 0x80000000u;
        return token(0);
    }
    uint32_t toggles[16] = {};
    // 64 bytes looped back into MEM1, which the chipset refuses.
    void refused_in() {
        uint8_t* out = m.dma_pointer(kData, 64);
        std::fill(out, out + 64, 1);
        transfer(2, 0, 64, kData);
        transfer(1, 1, 512, 0x00100000, 3);
        EXPECT_EQ(hc.refused_writes(), 1u);
        EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsHse);
    }
};

TEST_F(EhciBulkTest, LoopbackKeepsDataAndToggles) {
    uint8_t* out = m.dma_pointer(kData, 3000);
    for (int i = 0; i < 3000; ++i) out[i] = uint8_t(i * 7 + 1);
    uint32_t t = transfer(2, 0, 3000, kData + 0);
    EXPECT_EQ(t & (kActive | kHalted), 0u);
    EXPECT_EQ((t >> 16) & 0x7fff, 0u);
    EXPECT_FALSE(t & 0x80000000u);  // six packets: DATA0 again
    // Read it back in one IN qTD at an odd offset, across pages.
    uint32_t in = kData + 0x8000 + 0xf00;
    t = transfer(1, 1, 4096, in);
    EXPECT_EQ(t & (kActive | kHalted), 0u);
    EXPECT_EQ(4096 - ((t >> 16) & 0x7fff), 3000u);
    EXPECT_EQ(std::vector<uint8_t>(m.dma_pointer(in, 3000), m.dma_pointer(in, 3000) + 3000),
              std::vector<uint8_t>(out, out + 3000));
    EXPECT_EQ((t >> 12) & 7, 1u);  // the second page is the current one
}

TEST_F(EhciBulkTest, ShortReadStopsAtTheAlternateNext) {
    uint8_t* out = m.dma_pointer(kData, 100);
    for (int i = 0; i < 100; ++i) out[i] = uint8_t(i);
    transfer(2, 0, 100, kData);
    uint32_t t = transfer(1, 1, 512, kData + 0x2000);
    EXPECT_EQ(t & (kActive | kHalted), 0u);
    EXPECT_EQ((t >> 16) & 0x7fff, 412u);
    EXPECT_EQ(std::vector<uint8_t>(m.dma_pointer(kData + 0x2000, 100), m.dma_pointer(kData + 0x2000, 100) + 100),
              std::vector<uint8_t>(out, out + 100));
    EXPECT_EQ(le32(kQh + 0x10), kHead + 0x40);  // the alternate next took over
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsInt);
}

// A packet shorter than the maximum that takes the qTD's last bytes ends
// the qTD normally: the queue goes on at the next pointer, not the
// alternate one.
TEST_F(EhciBulkTest, ShortPacketThatEndsTheQtdKeepsTheNextPointer) {
    transfer(2, 0, 36, kData);
    uint32_t t = transfer(1, 1, 36, kData + 0x2000);
    EXPECT_EQ(t & (kActive | kHalted), 0u);
    EXPECT_EQ((t >> 16) & 0x7fff, 0u);
    EXPECT_EQ(le32(kQh + 0x10), 1u);  // the qTD's own next: the end of the list
}

TEST_F(EhciBulkTest, NakWaitsAndStallHalts) {
    uint32_t t = transfer(1, 1, 512, kData, 5);  // nothing queued: NAK
    EXPECT_TRUE(t & kActive);
    t = transfer(3, 1, 512, kData, 3);
    EXPECT_EQ(t & (kActive | kHalted), kHalted);
    EXPECT_EQ(t & (kBabble | kXact), 0u);
}

TEST_F(EhciBulkTest, ZeroLengthPacketsKeepTheirPlace) {
    uint8_t* out = m.dma_pointer(kData, 1024);
    std::fill(out, out + 1024, 0x5a);
    transfer(2, 0, 1024, kData);
    transfer(2, 0, 0, kData);  // a zero-length packet
    // The zero-length packet ends the read after 1024 bytes.
    uint32_t t = transfer(1, 1, 1536, kData + 0x4000);
    EXPECT_EQ(t & kActive, 0u);
    EXPECT_EQ(1536 - ((t >> 16) & 0x7fff), 1024u);
    EXPECT_EQ(le32(kQh + 0x10), kHead + 0x40);  // a short read
    EXPECT_EQ(static_cast<UsbTestDevice*>(hc.device(1))->queued_packets(), 0u);
    // Without one, a read of exactly the length ends full.
    transfer(2, 0, 1024, kData);
    t = transfer(1, 1, 1024, kData + 0x4000);
    EXPECT_EQ(t & (kActive | kHalted), 0u);
    EXPECT_EQ((t >> 16) & 0x7fff, 0u);
    EXPECT_EQ(le32(kQh + 0x10), 1u);
}

TEST_F(EhciBulkTest, WritesToMem1AreRefused) {
    refused_in();
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsHalted);
}

// Wedged after a host system error: HSE, but no halt and no more work.
TEST_F(EhciBulkTest, WedgedControllerReportsTheErrorButNeverHalts) {
    hc.set_wedge_on_error(true);
    refused_in();
    EXPECT_FALSE(reg(Ehci::kUsbSts) & Ehci::kStsHalted);
    EXPECT_TRUE(transfer(2, 0, 64, kData, 4) & kActive);  // nothing is served any more
    reg(Ehci::kUsbCmd, reg(Ehci::kUsbCmd) & ~1u);  // told to stop, it does not halt either
    EXPECT_FALSE(reg(Ehci::kUsbSts) & Ehci::kStsHalted);
}

TEST_F(EhciBulkTest, PeriodicScheduleServesInterruptQhs) {
    // A frame list whose every entry leads to one interrupt QH polled in
    // microframe 2 only; the async schedule is off.
    constexpr uint32_t kList = kHead + 0x4000;
    for (uint32_t i = 0; i < 1024; ++i) le32(kList + 4 * i, kQh | 2);
    for (uint32_t i = 0; i < 12; ++i) le32(kQh + 4 * i, 0);
    le32(kQh, 1);
    le32(kQh + 4, 3 | 4u << 8 | 2u << 12 | 8u << 16);
    le32(kQh + 8, 1u << 30 | 1u << 2);
    td(0, 1, 8, kData, false, true);
    le32(kQh + 0x10, kTds);
    le32(kQh + 0x14, 1);
    reg(Ehci::kUsbCmd, 0);
    reg(Ehci::kPeriodicListBase, kList);
    reg(Ehci::kUsbSts, 0x3f);
    reg(Ehci::kUsbCmd, 0x00010000 | Ehci::kCmdRun | Ehci::kCmdPse);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsPss);
    run_for(10);
    EXPECT_EQ(token(0) & (kActive | kHalted), 0u);
    EXPECT_EQ((token(0) >> 16) & 0x7fff, 0u);
    uint8_t* p = m.dma_pointer(kData, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 4), 4), "Orvx");
    EXPECT_EQ(p[0], 0);  // the first report
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsInt);
    // Only microframe 2 of a frame serves it: a second qTD waits for it.
    td(1, 1, 8, kData + 0x100, true, true);
    le32(kQh + 0x10, kTds + 32);
    run_for(1);
    unsigned done_after = 0;
    for (unsigned k = 1; k <= 8 && (token(1) & kActive); ++k, run_for(1)) done_after = k;
    EXPECT_FALSE(token(1) & kActive);
    EXPECT_LE(done_after, 8u);
    EXPECT_EQ(m.dma_pointer(kData + 0x100, 1)[0], 1);
}

// iTDs of the isochronous device: OUT packets looped back by IN packets
// (one crossing a page, one empty), two packets per microframe on the
// high-bandwidth endpoint, babble, and an address nobody answers.
TEST_F(EhciTest, IsochronousTdsMoveDataInTheirMicroframes) {
    hc.attach(1, make_usb_device("iso"));
    ASSERT_TRUE(bring_up(1));
    control(0, {0x00, 5, 7, 0, 0, 0, 0, 0}, 0);  // SET_ADDRESS 7
    control(7, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);  // SET_CONFIGURATION 1
    control(7, {0x01, 11, 1, 0, 0, 0, 0, 0}, 0);  // SET_INTERFACE 0, setting 1
    constexpr uint32_t kList = kHead + 0x4000, kItd = kHead + 0x3000, kBuf = kData + 0x20000;
    constexpr uint32_t kItdActive = 0x80000000u, kItdBabble = 0x20000000u, kItdXact = 0x10000000u;
    constexpr uint32_t kItdErrors = 0x70000000u;
    auto itd = [&](unsigned n, uint32_t next, uint8_t address, uint8_t ep, bool in, uint32_t maxp, uint32_t mult,
                   uint32_t page) {
        uint32_t a = kItd + 0x100 * n;
        for (uint32_t i = 0; i < 23; ++i) le32(a + 4 * i, 0);
        le32(a, next);
        le32(a + 0x24, page | uint32_t(ep) << 8 | address);
        le32(a + 0x28, (page + 0x1000) | (in ? 0x800u : 0) | maxp);
        le32(a + 0x2c, (page + 0x2000) | mult);
        return a;
    };
    auto word = [&](uint32_t a, unsigned uf, uint32_t len, uint32_t pg, uint32_t off, bool ioc = false) {
        le32(a + 4 + 4 * uf, kItdActive | len << 16 | (ioc ? kIoc : 0) | pg << 12 | off);
    };
    auto status = [&](uint32_t a, unsigned uf) { return le32(a + 4 + 4 * uf); };
    for (uint32_t i = 0; i < 1024; ++i) le32(kList + 4 * i, 1);
    uint8_t* out = m.dma_pointer(kBuf, 0x1200);
    for (uint32_t i = 0; i < 0x1200; ++i) out[i] = uint8_t(i * 7 + 1);
    // Frame 2: OUT 100 bytes at 0xf00 and 512 across the page, an empty
    // packet, then 37 bytes.
    uint32_t o = itd(0, 1, 7, 2, false, 512, 1, kBuf);
    word(o, 0, 100, 0, 0xf00);
    word(o, 1, 512, 0, 0xf64);
    word(o, 2, 0, 1, 0x164);
    word(o, 3, 37, 1, 0x164);
    le32(kList + 4 * 2, o);
    // Frame 3: four IN words of 512 on endpoint 1 into a fresh page, then
    // the high-bandwidth endpoint (two packets), babble (a 100-byte word
    // for 512 bytes) and a missing device, each its own iTD in the chain.
    uint32_t none = itd(4, 1, 9, 1, true, 512, 1, kBuf + 0x8000);
    word(none, 1, 512, 0, 0);
    uint32_t bab = itd(3, none, 7, 3, true, 512, 1, kBuf + 0x6000);
    word(bab, 2, 100, 0, 0);
    uint32_t hb = itd(2, bab, 7, 3, true, 512, 2, kBuf + 0x4000);
    word(hb, 0, 1024, 0, 0);
    uint32_t ret = itd(1, hb, 7, 1, true, 512, 1, kBuf + 0x2000);
    for (unsigned uf = 0; uf < 4; ++uf) word(ret, uf, 512, 0, 512 * uf, uf == 3);
    le32(kList + 4 * 3, ret);
    reg(Ehci::kUsbCmd, 0);
    reg(Ehci::kFrIndex, 0);
    reg(Ehci::kPeriodicListBase, kList);
    reg(Ehci::kUsbSts, 0x3f);
    reg(Ehci::kUsbCmd, 0x00010000 | Ehci::kCmdRun | Ehci::kCmdPse);
    run_for(25);
    // Frame 2 is done, frame 3 has begun: the IN words of its first
    // microframe are written back, those of later microframes still wait.
    for (unsigned uf = 0; uf < 4; ++uf) EXPECT_EQ(status(o, uf) & (kItdActive | kItdErrors), 0u) << uf;
    EXPECT_EQ((status(o, 1) >> 16) & 0xfff, 512u);  // OUT words keep their length
    EXPECT_EQ(reg(Ehci::kFrIndex), 25u);
    EXPECT_EQ(status(ret, 0) & kItdActive, 0u);
    EXPECT_TRUE(status(ret, 3) & kItdActive);
    run_for(8);
    const uint32_t sent[4] = {100, 512, 0, 37};
    const uint32_t from[4] = {0xf00, 0xf64, 0, 0x1164};
    for (unsigned uf = 0; uf < 4; ++uf) {
        uint32_t t = status(ret, uf);
        EXPECT_EQ(t & (kItdActive | kItdErrors), 0u) << uf;
        EXPECT_EQ((t >> 16) & 0xfff, sent[uf]) << uf;
        EXPECT_EQ(0, std::memcmp(m.dma_pointer(kBuf + 0x2000 + 512 * uf, sent[uf] ? sent[uf] : 1),
                                 m.dma_pointer(kBuf + from[uf], sent[uf] ? sent[uf] : 1), sent[uf]))
            << uf;
    }
    // Two packets of the counting endpoint: sequence numbers 0 and 1.
    EXPECT_EQ(status(hb, 0) & (kItdActive | kItdErrors), 0u);
    EXPECT_EQ((status(hb, 0) >> 16) & 0xfff, 1024u);
    uint8_t* hbd = m.dma_pointer(kBuf + 0x4000, 1024);
    EXPECT_EQ(hbd[0], 0);
    EXPECT_EQ(hbd[512], 1);
    EXPECT_EQ(hbd[520], uint8_t(1 + 8));
    EXPECT_EQ(status(bab, 2) & (kItdActive | kItdErrors), kItdBabble);
    EXPECT_EQ(status(none, 1) & (kItdActive | kItdErrors), kItdXact);
    EXPECT_EQ(reg(Ehci::kUsbSts) & (Ehci::kStsInt | Ehci::kStsErr), Ehci::kStsInt | Ehci::kStsErr);
    EXPECT_EQ(hc.refused_writes(), 0u);
}

TEST_F(EhciTest, NoDeviceIsATransactionErrorAfterThreeTries) {
    hc.attach(1, make_usb_device("test"));
    ASSERT_TRUE(bring_up(1));
    td(0, 1, 64, kData, false, true);
    make_ring(9, 1, 512, false, kTds);
    run_for(2);
    EXPECT_TRUE(token(0) & kActive);
    run_for(2);
    EXPECT_EQ(token(0) & (kActive | kHalted | kXact), kHalted | kXact);
    EXPECT_EQ((token(0) >> 10) & 3, 0u);
}

TEST_F(EhciTest, DoorbellAndDetach) {
    hc.attach(1, make_usb_device("test"));
    ASSERT_TRUE(bring_up(1));
    make_ring(1, 1, 512, false, 1);
    reg(Ehci::kUsbSts, 0x3f);
    reg(Ehci::kUsbCmd, reg(Ehci::kUsbCmd) | Ehci::kCmdIaad);
    run_for(1);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsIaa);
    EXPECT_FALSE(reg(Ehci::kUsbCmd) & Ehci::kCmdIaad);
    std::unique_ptr<UsbDevice> d = hc.detach(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(portsc(1) & (Ehci::kPortConnect | Ehci::kPortCsc | Ehci::kPortEnable), Ehci::kPortCsc);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsPcd);
}

// The high-speed hub on port 1 (address 2) with devices on its ports.
class EhciHubTest : public EhciTest {
protected:
    UsbHubDevice* hub = nullptr;
    void SetUp() override {
        EhciTest::SetUp();
        auto h = std::make_unique<UsbHubDevice>();
        hub = h.get();
        hc.attach(1, std::move(h));
        ASSERT_TRUE(bring_up(1));
        control(0, {0x00, 5, 2, 0, 0, 0, 0, 0}, 0);  // SET_ADDRESS 2
        control(2, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);  // SET_CONFIGURATION 1
    }
    void port_request(uint8_t request, uint16_t feature, unsigned port) {
        control(2, {0x23, request, uint8_t(feature), uint8_t(feature >> 8), uint8_t(port), uint8_t(port >> 8), 0, 0},
                0);
    }
    std::pair<uint16_t, uint16_t> port_status(unsigned port) {
        std::vector<uint8_t> r = control(2, {0xa3, 0, 0, 0, uint8_t(port), 0, 4, 0}, 4);
        EXPECT_EQ(r.size(), 4u);
        if (r.size() < 4) return {0, 0};
        return {uint16_t(r[0] | r[1] << 8), uint16_t(r[2] | r[3] << 8)};
    }
    // Powers and resets hub port `port` and gives its device `address`
    // through split control transfers (full speed) or directly (high).
    void bring_up_hub_port(unsigned port, uint8_t address) {
        port_request(3, 8, port);   // SET PORT_POWER
        port_request(1, 16, port);  // CLEAR C_PORT_CONNECTION
        port_request(3, 4, port);   // SET PORT_RESET
        port_request(1, 20, port);  // CLEAR C_PORT_RESET
        bool high = port_status(port).first & UsbHubDevice::kHighSpeed;
        if (!high) use_split(port);
        control(0, {0x00, 5, address, 0, 0, 0, 0, 0}, 0);
        control(address, {0x00, 9, 1, 0, 0, 0, 0, 0}, 0);
        speed = 2;
        split = 0;
    }
    void use_split(unsigned port) {
        speed = 0;
        split = 2u << 16 | uint32_t(port) << 23;
    }
};

TEST_F(EhciHubTest, HubRequestsPortsAndStatusEndpoint) {
    std::vector<uint8_t> d = control(2, {0xa0, 6, 0, 0x29, 0, 0, 15, 0}, 15);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(d[2], UsbHubDevice::kPorts);
    EXPECT_EQ(d[3], 0x89);  // per-port power and over-current, indicators
    hub->attach(2, make_usb_device("test-fs"));
    hub->attach(3, make_usb_device("test"));
    EXPECT_EQ(port_status(2).first, 0u);  // no power: no connection
    port_request(3, 8, 2);
    port_request(3, 8, 3);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x101), uint16_t(1)));
    // The status endpoint: ports 2 and 3 changed.
    td(0, 1, 1, kData + 0x200, false, true);
    make_ring(2, 1, 1, false, kTds);
    run_for(2);
    EXPECT_EQ(token(0) & (kActive | kHalted), 0u);
    EXPECT_EQ(m.dma_pointer(kData + 0x200, 1)[0], 0x0c);
    port_request(1, 16, 2);
    port_request(3, 4, 2);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x103), uint16_t(0x10)));  // enabled, full speed
    port_request(3, 4, 3);
    EXPECT_EQ(port_status(3).first, 0x503u);  // high speed
    // Indicators, a clear of the TT buffer, a pull-out.
    port_request(3, 22, 2 | 2 << 8);
    EXPECT_EQ(hub->indicator(2), 2u);
    EXPECT_TRUE(port_status(2).first & UsbHubDevice::kIndicatorControl);
    control(2, {0x23, 8, 0x21, 0x80, 1, 0, 0, 0}, 0);
    EXPECT_EQ(hub->tt_clears(), 1u);
    EXPECT_EQ(hub->log().back(), "clear tt buffer 8021 tt 1 (ep 1 addr 2 control in)");
    hub->detach(2);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x1100), uint16_t(0x11)));  // indicator kept
}

// The over-current hook: the port reports it with its change bit and loses
// power (and its device's connection); powering it again ends it.
TEST_F(EhciHubTest, OverCurrentHookSwitchesThePortOffUntilPoweredAgain) {
    hub->attach(2, make_usb_device("test-fs"));
    port_request(3, 8, 2);
    port_request(1, 16, 2);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x101), uint16_t(0)));
    port_request(3, 3, 2);  // SET PORT_OVER_CURRENT
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x8), uint16_t(0x9)));
    EXPECT_EQ(hub->log().back(), "port 2: over-current");
    port_request(1, 19, 2);  // CLEAR C_PORT_OVER_CURRENT
    port_request(1, 16, 2);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x8), uint16_t(0)));
    port_request(3, 8, 2);
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(0x101), uint16_t(1)));
}

TEST_F(EhciHubTest, SplitTransactionsReachFullSpeedDevicesBehindTheHub) {
    hub->attach(2, make_usb_device("test-fs"));
    hub->attach(3, make_usb_device("test"));
    bring_up_hub_port(2, 5);
    bring_up_hub_port(3, 6);
    // The high-speed device answers directly, the full-speed one only by splits.
    EXPECT_EQ(control(6, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18).size(), 18u);
    use_split(2);
    std::vector<uint8_t> dd = control(5, {0x80, 6, 0, 1, 0, 0, 18, 0}, 18);
    ASSERT_EQ(dd.size(), 18u);
    EXPECT_EQ(dd[7], 64);
    // Bulk loopback: 200 bytes out in 64-byte packets, one per microframe.
    uint8_t* out = m.dma_pointer(kData, 200);
    for (int i = 0; i < 200; ++i) out[i] = uint8_t(i ^ 0x5a);
    td(0, 0, 200, kData, false, true);
    make_ring(5, 2, 64, false, kTds);
    run_for(2);
    EXPECT_TRUE(token(0) & kActive);  // one packet per microframe: not done yet
    run_for(4);
    EXPECT_EQ(token(0) & (kActive | kHalted), 0u);
    td(0, 1, 256, kData + 0x1000, false, true);
    make_ring(5, 1, 64, false, kTds);
    run_for(8);
    EXPECT_EQ(token(0) & (kActive | kHalted), 0u);
    EXPECT_EQ(256 - ((token(0) >> 16) & 0x7fff), 200u);  // ends with the short packet
    EXPECT_EQ(0, std::memcmp(m.dma_pointer(kData + 0x1000, 200), out, 200));
    // Splits to the wrong port, and a high-speed QH to the full-speed
    // device, find nobody: transaction errors.
    use_split(4);
    td(0, 1, 64, kData + 0x1000, false, true);
    make_ring(5, 1, 64, false, kTds);
    run_for(8);
    EXPECT_EQ(token(0) & (kActive | kHalted | kXact), kHalted | kXact);
    speed = 2;
    split = 0;
    td(0, 1, 64, kData + 0x1000, false, true);
    make_ring(5, 1, 64, false, kTds);
    run_for(8);
    EXPECT_EQ(token(0) & (kActive | kHalted | kXact), kHalted | kXact);
}

TEST_F(EhciHubTest, InterruptSplitsCompleteInTheirCompleteMask) {
    hub->attach(2, make_usb_device("test-fs"));
    bring_up_hub_port(2, 5);
    constexpr uint32_t kList = kHead + 0x4000;
    auto periodic = [&](uint32_t masks) {
        for (uint32_t i = 0; i < 1024; ++i) le32(kList + 4 * i, kQh | 2);
        for (uint32_t i = 0; i < 12; ++i) le32(kQh + 4 * i, 0);
        le32(kQh, 1);
        le32(kQh + 4, 5 | 4u << 8 | 0u << 12 | 8u << 16);
        le32(kQh + 8, 1u << 30 | 2u << 23 | 2u << 16 | masks);
        td(0, 1, 8, kData, false, true);
        le32(kQh + 0x10, kTds);
        le32(kQh + 0x14, 1);
        reg(Ehci::kUsbCmd, 0);
        reg(Ehci::kPeriodicListBase, kList);
        reg(Ehci::kUsbCmd, 0x00010000 | Ehci::kCmdRun | Ehci::kCmdPse);
    };
    // Start split in microframe 1, complete splits in 3-5.
    periodic(0x02 | 0x38u << 8);
    run_for(16);
    EXPECT_EQ(token(0) & (kActive | kHalted), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.dma_pointer(kData + 4, 4)), 4), "Orvx");
    EXPECT_EQ(hc.missed_splits(), 0u);
    // A complete mask too early for the translator never completes.
    periodic(0x02 | 0x04u << 8);
    run_for(24);
    EXPECT_TRUE(token(0) & kActive);
    EXPECT_GE(hc.missed_splits(), 2u);
}

TEST_F(EhciHubTest, SitdsLoopFullSpeedIsochronousPackets) {
    hub->attach(3, make_usb_device("iso-fs"));
    bring_up_hub_port(3, 7);
    use_split(3);
    control(7, {0x01, 11, 1, 0, 0, 0, 0, 0}, 0);  // SET_INTERFACE 0, setting 1
    constexpr uint32_t kList = kHead + 0x4000, kSitd = kHead + 0x3000, kBuf = kData + 0x20000;
    constexpr uint32_t kSitdActive = 0x80, kSitdXact = 0x08, kSitdBabble = 0x10;
    auto sitd = [&](unsigned n, uint32_t next, bool in, unsigned port, uint8_t ep, uint32_t masks, uint32_t len,
                    uint32_t buf) {
        uint32_t a = kSitd + 0x40 * n;
        for (uint32_t i = 0; i < 7; ++i) le32(a + 4 * i, 0);
        le32(a, next);
        le32(a + 4, (in ? 0x80000000u : 0) | port << 24 | 2u << 16 | uint32_t(ep) << 8 | 7);
        le32(a + 8, masks);
        le32(a + 0x0c, 0x80000000u | len << 16 | kSitdActive);
        le32(a + 0x10, buf);
        le32(a + 0x14, ((buf + 0x1000) & ~0xfffu) | (len > 188 ? 1u << 3 : 0) | ((len + 187) / 188));
        le32(a + 0x18, 1);
        return a;
    };
    for (uint32_t i = 0; i < 1024; ++i) le32(kList + 4 * i, 1);
    uint8_t* out = m.dma_pointer(kBuf + 0xf80, 256);
    for (uint32_t i = 0; i < 256; ++i) out[i] = uint8_t(i * 3 + 1);
    // Frame 2: 256 bytes OUT across a page in two start splits; frame 3:
    // the IN packet comes back; a 256-byte OUT with one start split is
    // babble; a siTD for an empty port a transaction error.
    uint32_t o = sitd(0, 1, false, 3, 2, 0x03, 256, kBuf + 0xf80);
    le32(kList + 4 * 2, o | 4);
    uint32_t none = sitd(3, 1, true, 4, 1, 0x01 | 0x3cu << 8, 256, kBuf + 0x6000);
    uint32_t bad = sitd(2, none | 4, false, 3, 2, 0x01, 256, kBuf + 0x4000);
    uint32_t i = sitd(1, bad | 4, true, 3, 1, 0x01 | 0x3cu << 8, 256, kBuf + 0x2000);
    le32(kList + 4 * 3, i | 4);
    reg(Ehci::kUsbCmd, 0);
    reg(Ehci::kFrIndex, 0);
    reg(Ehci::kPeriodicListBase, kList);
    reg(Ehci::kUsbSts, 0x3f);
    reg(Ehci::kUsbCmd, 0x00010000 | Ehci::kCmdRun | Ehci::kCmdPse);
    run_for(34);
    EXPECT_EQ(le32(o + 0x0c) & 0x3ff00ff, 0u);
    EXPECT_EQ(le32(i + 0x0c) & 0xff, 0u);
    EXPECT_EQ((le32(i + 0x0c) >> 16) & 0x3ff, 0u);  // all 256 bytes came
    EXPECT_EQ(0, std::memcmp(m.dma_pointer(kBuf + 0x2000, 256), out, 256));
    EXPECT_EQ(le32(bad + 0x0c) & 0xff, kSitdBabble);
    EXPECT_EQ(le32(none + 0x0c) & 0xff, kSitdXact);
    EXPECT_TRUE(reg(Ehci::kUsbSts) & Ehci::kStsInt);
    EXPECT_EQ(hc.refused_writes(), 0u);
}

TEST(UsbDefinitionTest, MalformedKindsDescribeWhatTheyClaim) {
    auto many = make_usb_device("many-configs");
    EXPECT_EQ(many->definition().device_descriptor()[17], 9);
    auto extra = make_usb_device("extra-endpoint");
    std::vector<uint8_t> c = extra->definition().config_descriptor(0);
    EXPECT_EQ(c[9 + 4], 2);                       // bNumEndpoints
    EXPECT_EQ(c.size(), size_t(9 + 9 + 3 * 7));   // three endpoints follow
    auto ep0 = make_usb_device("ep0-9");
    EXPECT_EQ(ep0->definition().device_descriptor()[7], 9);
    EXPECT_EQ(ep0->speed(), UsbSpeed::Full);
    EXPECT_EQ(make_usb_device("nonsense"), nullptr);
    // GET_DESCRIPTOR(BOS, 12 bytes) at the packet level: the LPM device
    // answers its store, a USB 2.00 device stalls.
    const uint8_t bos_request[8] = {0x80, 6, 0, 15, 0, 0, 12, 0};
    auto lpm = make_usb_device("lpm");
    EXPECT_EQ(lpm->definition().device_descriptor()[2], 0x01);  // bcdUSB 2.01
    EXPECT_EQ(lpm->setup(bos_request), UsbResult::Ack);
    std::vector<uint8_t> got;
    bool toggle;
    EXPECT_EQ(lpm->in(0, got, 64, toggle), UsbResult::Ack);
    EXPECT_EQ(got, (std::vector<uint8_t>{5, 15, 12, 0, 1, 7, 16, 2, 0x06, 0, 0, 0}));
    // The eUSB2 device's setting 1: the companion follows endpoint 0x81.
    std::vector<uint8_t> e2 = make_usb_device("eusb2")->definition().config_descriptor(0);
    const std::vector<uint8_t> ep81 = {7, 5, 0x81, 1, 0, 0, 1, 8, 0x12, 0x00, 0x04, 0x00, 0x08, 0, 0};
    EXPECT_NE(std::search(e2.begin(), e2.end(), ep81.begin(), ep81.end()), e2.end());
    auto plain = make_usb_device("test");
    EXPECT_EQ(plain->setup(bos_request), UsbResult::Ack);
    got.clear();
    EXPECT_EQ(plain->in(0, got, 64, toggle), UsbResult::Stall);
    for (const std::string& k : usb_device_kinds()) EXPECT_TRUE(make_usb_device(k)) << k;
}

// The interval device: seven interrupt IN endpoints in one interface, in
// the order and with the bInterval values it claims, at full speed.
TEST(UsbDefinitionTest, IntervalsKindHasItsInterruptEndpoints) {
    auto d = make_usb_device("intervals");
    EXPECT_EQ(d->speed(), UsbSpeed::Full);
    std::vector<uint8_t> c = d->definition().config_descriptor(0);
    ASSERT_EQ(c.size(), size_t(9 + 9 + 7 * 7));
    EXPECT_EQ(c[9 + 4], 7);  // bNumEndpoints
    const uint8_t intervals[] = {1, 2, 4, 8, 16, 32, 10};
    const uint16_t packets[] = {8, 64, 16, 8, 32, 8, 8};
    for (unsigned i = 0; i < 7; ++i) {
        const uint8_t* e = &c[18 + 7 * i];
        const std::vector<uint8_t> got(e, e + 7);
        const std::vector<uint8_t> want = {7, 5, uint8_t(0x81 + i), 3, uint8_t(packets[i]), 0, intervals[i]};
        EXPECT_EQ(got, want) << "endpoint " << i + 1;
    }
}

// The bus-powered hub: its device status and configuration say so, and its
// hub descriptor asks 250 mA for its controller.
TEST(UsbDefinitionTest, BusPoweredHubDescribesItsPower) {
    auto hub = make_usb_device("hub-bus");
    ASSERT_TRUE(hub);
    EXPECT_STREQ(hub->kind(), "hub-bus");
    std::vector<uint8_t> c = hub->definition().config_descriptor(0);
    EXPECT_EQ(c[7] & 0x40, 0);  // not self powered
    EXPECT_EQ(c[8], 250);       // 500 mA
    const uint8_t status_request[8] = {0x80, 0, 0, 0, 0, 0, 2, 0};
    const uint8_t hub_desc_request[8] = {0xa0, 6, 0, 0x29, 0, 0, 15, 0};
    std::vector<uint8_t> got;
    bool toggle;
    EXPECT_EQ(hub->setup(status_request), UsbResult::Ack);
    EXPECT_EQ(hub->in(0, got, 64, toggle), UsbResult::Ack);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0}));
    got.clear();
    EXPECT_EQ(hub->setup(hub_desc_request), UsbResult::Ack);
    EXPECT_EQ(hub->in(0, got, 64, toggle), UsbResult::Ack);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[6], 250);
    EXPECT_EQ(make_usb_device("hub")->definition().config_descriptor(0)[7] & 0x40, 0x40);
}

// A high-speed capable device at full speed answers the device qualifier;
// the full-speed test device stalls it.
TEST(UsbDefinitionTest, DeviceQualifierOfAHighSpeedCapableDevice) {
    const uint8_t qualifier_request[8] = {0x80, 6, 0, 6, 0, 0, 10, 0};
    std::vector<uint8_t> got;
    bool toggle;
    auto capable = make_usb_device("test-fs-hs");
    ASSERT_TRUE(capable);
    EXPECT_EQ(capable->speed(), UsbSpeed::Full);
    EXPECT_EQ(capable->setup(qualifier_request), UsbResult::Ack);
    EXPECT_EQ(capable->in(0, got, 64, toggle), UsbResult::Ack);
    EXPECT_EQ(got, (std::vector<uint8_t>{10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0}));
    auto plain = make_usb_device("test-fs");
    EXPECT_EQ(plain->setup(qualifier_request), UsbResult::Ack);
    got.clear();
    EXPECT_EQ(plain->in(0, got, 64, toggle), UsbResult::Stall);
}

}  // namespace
}  // namespace wiisim
