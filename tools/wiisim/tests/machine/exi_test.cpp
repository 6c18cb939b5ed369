#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "devices/exi.h"
#include "devices/rtc_sram.h"
#include "devices/usb_gecko.h"
#include "fake_services.h"

namespace wiisim {
namespace {

struct RecordingHost : GeckoHost {
    std::string out;
    std::deque<uint8_t> in;
    void put(uint8_t b) override { out.push_back(char(b)); }
    int peek() override { return in.empty() ? -1 : in.front(); }
    void pop() override { in.pop_front(); }
};

// Echoes what it was sent, plus one; counts selects.
struct Loopback : ExiPeripheral {
    int selects = 0;
    void select() override { ++selects; }
    uint8_t exchange(uint8_t out) override { return uint8_t(out + 1); }
};

struct ExiTest : ::testing::Test {
    FakeServices machine;
    bool enabled = true;
    Exi exi{machine, [this] { return enabled; }};
    RecordingHost host;
    UsbGecko gecko{host};
    void SetUp() override { exi.attach(1, 0, &gecko); }

    uint32_t reg(unsigned ch, uint32_t off) { return exi.read32(ch * 0x14 + off); }
    void set(unsigned ch, uint32_t off, uint32_t v) { exi.write32(ch * 0x14 + off, v, ~0u); }
    // The boot wrapper's and early console's exchange with the adapter.
    uint32_t transaction(unsigned ch, uint32_t command) {
        set(ch, 0x00, 0xd0);
        set(ch, 0x10, command);
        set(ch, 0x0c, 0x19);
        EXPECT_EQ(reg(ch, 0x0c) & 1, 0u);
        set(ch, 0x00, 0);
        return reg(ch, 0x10);
    }
};

TEST_F(ExiTest, GeckoAnswersOnChannelOneOnly) {
    EXPECT_NE(transaction(0, 0x90000000), 0x04700000u);
    EXPECT_EQ(transaction(1, 0x90000000), 0x04700000u);
    EXPECT_EQ(reg(1, 0) & 0x1000, 0x1000u);  // attached in slot B
    EXPECT_EQ(reg(0, 0) & 0x1000, 0u);
}

TEST_F(ExiTest, GeckoSendsAndReceivesBytes) {
    EXPECT_TRUE(transaction(1, 0xc0000000) & 0x04000000);
    for (char c : std::string("a\r\nb")) transaction(1, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
    EXPECT_EQ(host.out, "a\r\nb");
    EXPECT_FALSE(transaction(1, 0xd0000000) & 0x04000000);
    EXPECT_EQ(transaction(1, 0xa0000000) & 0x08000000, 0u);  // nothing valid
    host.in = {'x'};
    EXPECT_TRUE(transaction(1, 0xd0000000) & 0x04000000);
    uint32_t r = transaction(1, 0xa0000000);
    EXPECT_TRUE(r & 0x08000000);
    EXPECT_EQ((r >> 16) & 0xff, uint32_t('x'));
    EXPECT_TRUE(host.in.empty());
}

TEST_F(ExiTest, GeckoSixteenBitForm) {
    // Two-byte read-write with the command in the top half, as the tty driver sends it.
    set(1, 0x00, 0xd0);
    set(1, 0x10, 0x90000000);
    set(1, 0x0c, ((2 - 1) << 4) | (2 << 2) | 1);
    EXPECT_EQ(reg(1, 0x10) >> 16, 0x0470u);
    set(1, 0x10, uint32_t(0xb000 | ('Z' << 4)) << 16);
    set(1, 0x0c, 0x19);
    EXPECT_EQ(host.out, "Z");
}

TEST_F(ExiTest, NothingAnswersWhileTheBusIsDisabled) {
    enabled = false;
    EXPECT_EQ(transaction(1, 0x90000000), 0u);
}

TEST_F(ExiTest, ImmediateLengthsAndDirections) {
    Loopback dev;
    exi.attach(2, 1, &dev);
    set(2, 0x00, 0x100);  // chip select 1
    EXPECT_EQ(dev.selects, 1);
    set(2, 0x10, 0x10203040);
    set(2, 0x0c, (3 << 4) | (2 << 2) | 1);  // 4 bytes read-write
    EXPECT_EQ(reg(2, 0x10), 0x11213141u);
    set(2, 0x10, 0x55667788);
    set(2, 0x0c, (0 << 4) | (1 << 2) | 1);  // 1 byte write: data stays
    EXPECT_EQ(reg(2, 0x10), 0x55667788u);
    set(2, 0x0c, (1 << 4) | (0 << 2) | 1);  // 2 bytes read: sends zeros
    EXPECT_EQ(reg(2, 0x10), 0x01010000u);
}

TEST_F(ExiTest, DmaAndTransferCompleteInterrupt) {
    Loopback dev;
    exi.attach(2, 0, &dev);
    uint32_t buf = FakeServices::kRamBase + 0x1000;
    for (int i = 0; i < 64; ++i) machine.ram[0x1000 + i] = uint8_t(i);
    set(2, 0x00, 0x80 | 0x4);  // select, transfer-complete interrupt on
    set(2, 0x04, buf);
    set(2, 0x08, 64);
    set(2, 0x0c, 0x03);  // DMA read: the device's bytes land in memory
    EXPECT_EQ(machine.ram[0x1000], 1);   // it was sent 0
    EXPECT_EQ(machine.ram[0x103f], 1);
    EXPECT_EQ(machine.written_bytes, 64u);
    EXPECT_TRUE(exi.irq().level());
    set(2, 0x00, reg(2, 0) | 0x8);  // write 1 to clear
    EXPECT_FALSE(exi.irq().level());
    EXPECT_EQ(reg(2, 0) & 0x8, 0u);
    EXPECT_EQ(reg(2, 0) & 0x84, 0x84u);  // clearing status kept the rest
}

TEST_F(ExiTest, DmaReadSendsThePrimedDataRegister) {
    Loopback dev;
    exi.attach(2, 0, &dev);
    uint32_t buf = FakeServices::kRamBase + 0x1000;
    set(2, 0x00, 0x80);
    set(2, 0x10, 0xff0102fe);  // an SD card reads while it is sent 0xff
    set(2, 0x04, buf);
    set(2, 0x08, 32);
    set(2, 0x0c, 0x03);
    const uint8_t sent[4] = {0xff, 0x01, 0x02, 0xfe};
    for (int i = 0; i < 32; ++i) EXPECT_EQ(machine.ram[0x1000 + i], uint8_t(sent[i % 4] + 1)) << i;
}

TEST_F(ExiTest, DmaOutsideRamIsIgnored) {
    Loopback dev;
    exi.attach(2, 0, &dev);
    set(2, 0x00, 0x80);
    set(2, 0x04, 0x0c000000);
    set(2, 0x08, 32);
    set(2, 0x0c, 0x03);
    EXPECT_EQ(reg(2, 0x0c) & 1, 0u);
    EXPECT_EQ(machine.written_bytes, 0u);
}

TEST_F(ExiTest, PullingTheCardRaisesTheAttachInterrupt) {
    set(1, 0x00, 0x0c02);  // the EXI driver's start-up value: attach interrupt on
    EXPECT_FALSE(exi.irq().level());
    exi.attach(1, 0, nullptr, true);
    EXPECT_EQ(reg(1, 0) & 0x1800, 0x0800u);  // detached, status pending
    EXPECT_TRUE(exi.irq().level());
    set(1, 0x00, reg(1, 0));  // write the status back to clear it
    EXPECT_FALSE(exi.irq().level());
    exi.attach(1, 0, &gecko, true);
    EXPECT_EQ(reg(1, 0) & 0x1800, 0x1800u);
}

TEST_F(ExiTest, RtcBehindChannelZeroChipSelectOne) {
    RtcSram rtc(machine.clk, [] { return true; });
    rtc.set_counter(0x12345678);
    exi.attach(0, 1, &rtc);
    EXPECT_EQ(reg(0, 0) & 0x1000, 0u);  // not a card slot device
    auto immediate = [&](unsigned len, unsigned dir, uint32_t data) {
        set(0, 0x10, data);
        set(0, 0x0c, ((len - 1) << 4) | (dir << 2) | 1);
        return reg(0, 0x10);
    };
    // The EXI driver's ID read: select at clock field 0x30, two zero bytes, four in.
    set(0, 0x00, 0x30 | 0x100);
    immediate(2, 1, 0);
    EXPECT_EQ(immediate(4, 0, 0), RtcSram::kExiId);
    set(0, 0x00, 0);
    // The clock driver's counter read: command out, value in, one selection.
    set(0, 0x00, 0x30 | 0x100);
    immediate(4, 1, RtcSram::kCounter << 8);
    EXPECT_EQ(immediate(4, 0, 0), 0x12345678u);
    set(0, 0x00, 0);
}

}  // namespace
}  // namespace wiisim
