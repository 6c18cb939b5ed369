/*
 * Checks how the two interrupt controllers latch, mask and acknowledge lines, and how one feeds
 * the other. Hollywood's output drives a Flipper line, and Flipper's callback copies its output
 * level into cpu_irq, which the tests read after each register write or line change.
 */
#include <gtest/gtest.h>

#include "devices/flipper_pic.h"
#include "devices/hollywood_pic.h"

namespace wiisim {
namespace {

struct Pics : ::testing::Test {
    bool cpu_irq = false;
    FlipperPic flipper{[this](bool l) { cpu_irq = l; }};
    HollywoodPic hollywood;
    void SetUp() override { hollywood.output().connect(&flipper, FlipperPic::kHollywoodLine); }
};

TEST_F(Pics, MaskedLineIsPendingButDoesNotInterrupt) {
    flipper.set_line(4, true);
    EXPECT_EQ(flipper.read32(0) & 0x10, 0x10u);
    EXPECT_FALSE(cpu_irq);
    flipper.write32(4, 0x10, ~0u);
    EXPECT_TRUE(cpu_irq);
}

TEST_F(Pics, AcknowledgeClearsOnlyLinesNoLongerAsserted) {
    flipper.write32(4, 0xffffffff, ~0u);
    flipper.set_line(3, true);
    flipper.set_line(7, true);
    flipper.set_line(7, false);
    EXPECT_EQ(flipper.cause() & 0x88, 0x88u);  // line 7 stays latched after it dropped
    flipper.write32(0, 0x88, ~0u);
    EXPECT_EQ(flipper.cause() & 0x88, 0x08u);  // line 3 is still asserted
    flipper.set_line(3, false);
    flipper.write32(0, 0x08, ~0u);
    EXPECT_FALSE(cpu_irq);
}

TEST_F(Pics, ResetSwitchLevelAndEdge) {
    EXPECT_EQ(flipper.read32(0), FlipperPic::kResetSwitchLevel);  // released reads 1
    flipper.write32(4, 0x2, ~0u);
    flipper.set_reset_switch(true);
    EXPECT_EQ(flipper.read32(0), 0x2u);  // line 1 pending, level low: pressed
    EXPECT_TRUE(cpu_irq);
    flipper.write32(0, 0x2 | FlipperPic::kResetSwitchLevel, ~0u);
    EXPECT_FALSE(cpu_irq);
    EXPECT_EQ(flipper.read32(0), 0u);
}

TEST_F(Pics, HollywoodCascadesOnLine14) {
    flipper.write32(4, 1u << 14, ~0u);
    hollywood.set_line(10, true);
    EXPECT_FALSE(cpu_irq);  // masked in Hollywood
    hollywood.write32(4, 1u << 10, ~0u);
    EXPECT_TRUE(cpu_irq);
    EXPECT_EQ(flipper.cause() & (1u << 14), 1u << 14);
    EXPECT_EQ(hollywood.read32(0), 1u << 10);
    hollywood.set_line(10, false);
    hollywood.write32(0, 1u << 10, ~0u);
    flipper.write32(0, 1u << 14, ~0u);
    EXPECT_FALSE(cpu_irq);
}

TEST_F(Pics, NarrowStoresTouchOnlyTheirBytes) {
    flipper.write32(4, 0x12345678, ~0u);
    // The third argument selects the bits that change: lanes 0x0000ff00 take only 0xab, so
    // 0x12345678 becomes 0x1234ab78.
    flipper.write32(4, 0x0000ab00, 0x0000ff00);
    EXPECT_EQ(flipper.mask(), 0x1234ab78u);
    hollywood.write32(0x0c, 0xffffffff, ~0u);
    hollywood.write32(0x0c, 0, 0x00000400);  // the kernel's unmask clears the Starlet bit
    EXPECT_EQ(hollywood.starlet_mask(), 0xfffffbffu);
}

}  // namespace
}  // namespace wiisim
