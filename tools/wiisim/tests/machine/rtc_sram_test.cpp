#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/rtc_sram.h"
#include "wiisim/clock.h"

namespace wiisim {
namespace {

struct RtcTest : ::testing::Test {
    Clock clock;
    bool open = false;
    RtcSram rtc{clock, [this] { return open; }};

    // One register access as the clock driver makes it: command, then data.
    uint32_t read(uint32_t reg) {
        rtc.select();
        uint32_t cmd = reg << 8;
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(cmd >> (24 - 8 * i)));
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | rtc.exchange(0);
        rtc.deselect();
        return v;
    }
    void write(uint32_t reg, uint32_t value) {
        rtc.select();
        uint32_t cmd = 0x80000000 | reg << 8;
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(cmd >> (24 - 8 * i)));
        for (int i = 0; i < 4; ++i) rtc.exchange(uint8_t(value >> (24 - 8 * i)));
        rtc.deselect();
    }
};

TEST_F(RtcTest, CounterRunsWithVirtualTime) {
    rtc.set_counter(1000);
    EXPECT_EQ(read(RtcSram::kCounter), 1000u);
    clock.advance_to(3 * kCoreHz + 5);
    EXPECT_EQ(read(RtcSram::kCounter), 1003u);
    write(RtcSram::kCounter, 0xffffffff);
    EXPECT_EQ(read(RtcSram::kCounter), 0xffffffffu);
    clock.advance_to(4 * kCoreHz);
    EXPECT_EQ(read(RtcSram::kCounter), 0u);  // wraps modulo 2^32
}

TEST_F(RtcTest, SramIsGatedBySrnprot) {
    rtc.set_sram_word(RtcSram::kBiasRegister - RtcSram::kSramFirst, 0x12345678);
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0u);
    write(RtcSram::kBiasRegister, 1);
    open = true;
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0x12345678u);
    write(RtcSram::kBiasRegister, 0xfffffffe);
    EXPECT_EQ(read(RtcSram::kBiasRegister), 0xfffffffeu);
}

TEST_F(RtcTest, CounterWritesAreTraced) {
    std::vector<std::string> lines;
    rtc.set_trace([&](const std::string& l) { lines.push_back(l); });
    write(RtcSram::kCounter, 753315200);
    write(0x21000d, 7);  // other registers are not traced
    (void)read(RtcSram::kCounter);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "rtc: counter <- 753315200");
}

TEST_F(RtcTest, ControlAndIdentity) {
    rtc.set_control0(0xa00);
    EXPECT_EQ(read(RtcSram::kControl0), 0xa00u);
    write(RtcSram::kControl0, 0);  // read-only
    EXPECT_EQ(read(RtcSram::kControl0), 0xa00u);
    write(0x21000d, 7);
    EXPECT_EQ(read(0x21000d), 7u);
    // The EXI ID read: two zero bytes out, four bytes in.
    rtc.select();
    rtc.exchange(0);
    rtc.exchange(0);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id = id << 8 | rtc.exchange(0);
    EXPECT_EQ(id, RtcSram::kExiId);
}

}  // namespace
}  // namespace wiisim
