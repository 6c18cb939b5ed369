/*
 * Drives a SerialInterface through its registers while a fake machine supplies the clock and
 * collects trace lines. Port state comes from script text given to apply, and the tests read back
 * the registers that follow from it. run_until gives the device the bus or field time it needs
 * between a write and the read that checks it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/serial_interface.h"
#include "fake_services.h"

namespace wiisim {
namespace {

struct TracingServices : FakeServices {
    std::vector<std::string> lines;
    void trace(const std::string& l) override { lines.push_back(l); }
};

constexpr uint64_t kField = 12162162;

struct SiTest : ::testing::Test {
    TracingServices machine;
    SerialInterface si{machine, kField};
    void SetUp() override { si.start(); }
    void run_until(uint64_t cycle) {
        // Steps from event to event, so a handler runs at its own due time and what it schedules
        // up to cycle also runs in this call.
        while (machine.clk.next_event() <= cycle) {
            machine.clk.advance_to(machine.clk.next_event());
            machine.clk.run_due();
        }
        machine.clk.advance_to(cycle);
    }
    // An identify command on a channel, as the driver starts it.
    void identify(unsigned ch) {
        si.write32(0x80, 0, ~0u);
        si.write32(0x34, 0x40010301u | (ch << 1), ~0u);
        run_until(machine.clk.now() + 100000);
    }
};

TEST_F(SiTest, IdentifyAnswersTheIdOrNoResponse) {
    si.port(0).apply("controller", nullptr);
    identify(0);
    EXPECT_TRUE(si.read32(0x34) & 0x80000000);
    EXPECT_FALSE(si.read32(0x34) & 0x20000000);
    EXPECT_EQ(si.read32(0x80) >> 16, 0x0900u);
    EXPECT_TRUE(si.irq().level());
    si.write32(0x34, 0x80000000, ~0u);  // acknowledge
    EXPECT_FALSE(si.irq().level());
    identify(1);  // an empty port
    EXPECT_TRUE(si.read32(0x34) & 0x20000000);
    EXPECT_EQ((si.read32(0x38) >> 16) & 0x0f, 0x8u);
    // Writing the error bit back as 1 clears it; writing 0 there would not.
    si.write32(0x38, 0x00080000, ~0u);
    EXPECT_EQ(si.read32(0x38), 0u);
}

TEST_F(SiTest, FieldsPollTheEnabledChannels) {
    si.port(0).apply("controller", nullptr);
    si.port(0).apply("buttons=0x0100,sx=200,sy=0,l=7", nullptr);
    si.port(3).apply("keyboard", nullptr);
    si.port(3).apply("keys=10/11", nullptr);
    si.write32(0x00, 0x00400300, ~0u);
    si.write32(36, 0x00540000, ~0u);
    si.write32(0x30, 0x00070100 | 0x80 | 0x10, ~0u);
    si.write32(0x38, 0x80000000, ~0u);
    run_until(kField + 10);
    // sx=200 is 0xc8 and sy=0 is 0x00, after the buttons 0x0100. In the next word l=7 gives 0x07,
    // and the two leading 0x80 bytes are values the script left alone.
    EXPECT_EQ(si.read32(0x04), 0x0100c800u);
    EXPECT_EQ(si.read32(0x08), 0x80800700u);
    // Channel registers are 12 bytes apart, so channel 3 starts at 36. The script's key numbers
    // are read as hex: 10/11 gives bytes 0x10 and 0x11.
    EXPECT_EQ(si.read32(36 + 8), 0x10110000u);
}

TEST_F(SiTest, RumbleCommandsAreTraced) {
    si.port(0).apply("controller", nullptr);
    si.write32(0x00, 0x00400001, ~0u);
    si.write32(0x38, 0x80000000, ~0u);
    EXPECT_EQ(si.read32(0x38) & 0x80000000, 0u);
    ASSERT_EQ(machine.lines.size(), 1u);
    // The trace counts ports from 1, so channel 0 is port 1.
    EXPECT_EQ(machine.lines[0], "si: port 1 output 0x00400001");
}

TEST_F(SiTest, ScriptStepsAreChecked) {
    SiPortState s;
    std::string error;
    EXPECT_TRUE(s.apply("device=0x1234", &error));
    EXPECT_EQ(s.kind, SiPortState::Kind::Other);
    // A stick value must fit in a byte, and four keys are too many.
    EXPECT_FALSE(s.apply("sx=300", &error));
    EXPECT_FALSE(s.apply("keys=1/2/3/4", &error));
    EXPECT_FALSE(s.apply("bogus", &error));
    EXPECT_TRUE(s.apply("unplug", &error));
    EXPECT_EQ(s.kind, SiPortState::Kind::None);
}

}  // namespace
}  // namespace wiisim
