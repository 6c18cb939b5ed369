/*
 * Drives the encoder model through the Gpio registers, one line change at a time. The fixture
 * builds bus conditions and whole bytes from single writes to SCL and SDA. A transfer opens with
 * start(), sends an address byte and data, and closes with stop(); repstart() turns from setting
 * the index to reading. The tests then check acknowledgements, register contents and the collected
 * trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/ave.h"
#include "devices/gpio.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kOut = 0x00, kDir = 0x04, kIn = 0x08;
constexpr uint32_t kScl = 1u << Gpio::kAveScl, kSda = 1u << Gpio::kAveSda;

// A master on the GPIO registers as the kernel's bit-banged bus drives
// them: SCL a plain output, SDA open drain (input for 1, output low for 0).
struct AveTest : ::testing::Test {
    FakeServices machine;
    Gpio gpio{machine};
    AveEncoder ave;
    std::vector<std::string> trace;
    void SetUp() override {
        ave.set_trace([this](const std::string& l) { trace.push_back(l); });
        gpio.attach_encoder(&ave);
        gpio.write32(kOut, kScl, kScl | kSda);  // SCL high, SDA's value low
        gpio.write32(kDir, kScl, kScl | kSda);  // SDA released
    }
    void scl(bool v) { gpio.write32(kOut, v ? kScl : 0, kScl); }
    // Changes the direction alone: SetUp() left SDA's output value at 0, so an output pulls the
    // line low and an input lets it go.
    void sda(bool v) { gpio.write32(kDir, v ? 0 : kSda, kSda); }
    bool sda_in() { return gpio.read32(kIn) & kSda; }
    bool scl_in() { return gpio.read32(kIn) & kScl; }
    // Needs both lines high on entry: SDA falling while SCL is high is the start condition. SCL
    // ends low so that send() may change SDA.
    void start() { sda(false); scl(false); }
    // SDA is released while SCL is still low; a rise with SCL high would be a stop.
    void repstart() { sda(true); scl(true); sda(false); scl(false); }
    void stop() { sda(false); scl(true); sda(true); }
    bool send(uint8_t b) {  // true when acknowledged
        for (int i = 7; i >= 0; i--) {
            sda((b >> i) & 1);
            scl(true);
            scl(false);
        }
        // The master lets go of SDA for the ninth clock, so a low level there comes from the
        // encoder.
        sda(true);
        scl(true);
        bool ack = !sda_in();
        scl(false);
        return ack;
    }
    uint8_t recv(bool ack) {
        uint8_t b = 0;
        sda(true);
        for (int i = 0; i < 8; i++) {
            scl(true);
            b = uint8_t(b << 1 | (sda_in() ? 1 : 0));
            scl(false);
        }
        // Pulling SDA low asks for another byte; leaving it high ends the read.
        sda(!ack);
        scl(true);
        scl(false);
        sda(true);
        return b;
    }
};

TEST_F(AveTest, ReadsTheStandardAfterSettingTheIndex) {
    ave.set_standard(AveEncoder::Standard::Pal);
    start();
    EXPECT_TRUE(send(0xe0));
    EXPECT_TRUE(send(0x01));
    repstart();
    EXPECT_TRUE(send(0xe1));
    EXPECT_EQ(recv(false), 2);
    stop();
    EXPECT_EQ(trace, (std::vector<std::string>{"ave: address 0xe0 ack", "ave: write 0x01", "ave: address 0xe1 ack",
                                               "ave: read 0x02"}));
}

TEST_F(AveTest, WritesGoToAutoIncrementedRegisters) {
    start();
    EXPECT_TRUE(send(0xe0));
    EXPECT_TRUE(send(0x10));
    EXPECT_TRUE(send(0xaa));
    EXPECT_TRUE(send(0x55));
    stop();
    EXPECT_EQ(ave.reg(0x10), 0xaa);
    EXPECT_EQ(ave.reg(0x11), 0x55);
    start();
    EXPECT_TRUE(send(0xe0));
    EXPECT_TRUE(send(0x10));
    repstart();
    EXPECT_TRUE(send(0xe1));
    // The acknowledged first byte moves the index on, so the next read returns register 0x11.
    EXPECT_EQ(recv(true), 0xaa);
    EXPECT_EQ(recv(false), 0x55);
    stop();
    EXPECT_EQ(trace.back(), "ave: read 0xaa 0x55");
}

TEST_F(AveTest, OtherAddressesAndRefusalsAreNotAcknowledged) {
    start();
    EXPECT_FALSE(send(0xa0));
    stop();
    ave.set_refuse(true);
    start();
    EXPECT_FALSE(send(0xe0));
    stop();
    EXPECT_EQ(trace, (std::vector<std::string>{"ave: address 0xa0 nak", "ave: address 0xe0 nak"}));
    EXPECT_TRUE(sda_in());  // nobody holds the bus
}

TEST_F(AveTest, HoldingSclKeepsTheLineLow) {
    ave.set_hold_scl(true);
    gpio.refresh();
    scl(true);
    EXPECT_FALSE(scl_in());
    ave.set_hold_scl(false);
    gpio.refresh();
    EXPECT_TRUE(scl_in());
}

}  // namespace
}  // namespace wiisim
