#include <gtest/gtest.h>

#include "devices/gpio.h"
#include "devices/hollywood_pic.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kOut = 0x00, kDir = 0x04, kIn = 0x08, kLevel = 0x0c, kFlags = 0x10, kMask = 0x14;
constexpr uint32_t kStarletOut = 0x20, kStarletDir = 0x24, kOwner = 0x3c;

struct GpioTest : ::testing::Test {
    FakeServices machine;
    Gpio gpio{machine};
    HollywoodPic hollywood;
    void SetUp() override {
        gpio.broadway_irq().connect(&hollywood, HollywoodPic::kGpioBroadwayLine);
        gpio.write32(kOwner, 0xffffffff, ~0u);
        gpio.write32(kMask, 0, ~0u);
        gpio.write32(kFlags, 0xffffffff, ~0u);
    }
    uint32_t reg(uint32_t off) { return gpio.read32(off); }
};

TEST_F(GpioTest, PowerOffThroughTheStarletSide) {
    // The kernel's power-off: give line 1 to the Starlet, drive it high.
    gpio.write32(kOwner, reg(kOwner) & ~0x2u, ~0u);
    EXPECT_EQ(machine.halted, HaltReason::None);
    gpio.write32(kStarletDir, reg(kStarletDir) | 0x2, ~0u);
    EXPECT_EQ(machine.halted, HaltReason::None);
    gpio.write32(kStarletOut, reg(kStarletOut) | 0x2, ~0u);
    EXPECT_EQ(machine.halted, HaltReason::PowerOff);
}

TEST_F(GpioTest, ShutdownDrivenByThePowerPcSideAlsoPowersOff) {
    gpio.write32(kDir, reg(kDir) | 0x2, ~0u);
    gpio.write32(kOut, 0x2, 0x000000ff);
    EXPECT_EQ(machine.halted, HaltReason::PowerOff);
}

TEST_F(GpioTest, OutputsAndInputsShowInTheInputRegister) {
    gpio.write32(kOut, 0x20, ~0u);  // slot LED (an output)
    gpio.set_input(Gpio::kPower, true);
    EXPECT_EQ(reg(kIn) & 0x21, 0x21u);
    gpio.write32(kOut, 0, ~0u);
    gpio.set_input(Gpio::kPower, false);
    EXPECT_EQ(reg(kIn) & 0x21, 0u);
    EXPECT_EQ(Gpio::line_name(1), "SHUTDOWN");
    EXPECT_EQ(Gpio::line_name(23), "DEBUG7");
}

TEST_F(GpioTest, I2cLinesArePulledUpWhenReleased) {
    const uint32_t scl = 1u << 14, sda = 1u << 15;
    EXPECT_EQ(reg(kIn) & (scl | sda), scl | sda);
    gpio.write32(kOut, reg(kOut) & ~scl, ~0u);  // open drain: drive low...
    gpio.write32(kDir, reg(kDir) | scl, ~0u);
    EXPECT_EQ(reg(kIn) & scl, 0u);
    gpio.write32(kDir, reg(kDir) & ~scl, ~0u);  // ...and let go
    EXPECT_EQ(reg(kIn) & scl, scl);
}

TEST_F(GpioTest, EdgeEmulationByFlippingTheLevel) {
    // A button configured for both edges while low: level bit 1 (fire when high).
    gpio.write32(kLevel, 0x1, 0x1);
    gpio.write32(kFlags, 0x1, ~0u);
    gpio.write32(kMask, 0x1, ~0u);
    hollywood.write32(4, 1u << 10, ~0u);
    EXPECT_FALSE(hollywood.output().level());
    gpio.set_input(Gpio::kPower, true);
    EXPECT_EQ(reg(kFlags) & 1, 1u);
    EXPECT_TRUE(hollywood.output().level());
    // A level interrupt stays pending while the condition holds...
    gpio.write32(kFlags, 0x1, ~0u);
    EXPECT_EQ(reg(kFlags) & 1, 1u);
    // ...until the handler flips the level and clears the flag.
    gpio.write32(kLevel, 0x0, 0x1);
    gpio.write32(kFlags, 0x1, ~0u);
    EXPECT_EQ(reg(kFlags) & 1, 0u);
    hollywood.write32(0, 1u << 10, ~0u);
    EXPECT_FALSE(hollywood.output().level());
    gpio.set_input(Gpio::kPower, false);  // release: fires again
    EXPECT_EQ(reg(kFlags) & 1, 1u);
}

TEST_F(GpioTest, AFlagLatchesAfterItsLevelIsGone) {
    // A PowerPC output line with a level-high interrupt.
    gpio.write32(kDir, 1u << 16, 1u << 16);
    gpio.write32(kLevel, 1u << 16, 1u << 16);
    gpio.write32(kFlags, 1u << 16, ~0u);
    gpio.write32(kMask, 1u << 16, ~0u);
    EXPECT_FALSE(gpio.broadway_irq().level());
    gpio.write32(kOut, 1u << 16, 1u << 16);
    EXPECT_TRUE(gpio.broadway_irq().level());
    gpio.write32(kOut, 0, 1u << 16);  // the cause goes away; the flag stays
    EXPECT_TRUE(gpio.broadway_irq().level());
    EXPECT_EQ(reg(kFlags) & (1u << 16), 1u << 16);
    gpio.write32(kFlags, 1u << 16, ~0u);  // only writing 1 clears it
    EXPECT_FALSE(gpio.broadway_irq().level());
}

TEST_F(GpioTest, LinesOwnedByTheStarletDoNotInterruptThePowerPc) {
    gpio.write32(kOwner, ~0x40u, ~0u);
    gpio.write32(kLevel, 0x40, ~0u);
    gpio.write32(kMask, 0x40, ~0u);
    gpio.write32(kFlags, 0x40, ~0u);
    gpio.set_input(Gpio::kEjectButton, true);
    EXPECT_EQ(reg(kFlags) & 0x40, 0u);
    EXPECT_FALSE(gpio.broadway_irq().level());
}

TEST_F(GpioTest, HolesAreNotDecoded) {
    EXPECT_TRUE(gpio.decodes(0x14));
    EXPECT_FALSE(gpio.decodes(0x18));
    EXPECT_FALSE(gpio.decodes(0x38));
    EXPECT_TRUE(gpio.decodes(0x3c));
}

}  // namespace
}  // namespace wiisim
