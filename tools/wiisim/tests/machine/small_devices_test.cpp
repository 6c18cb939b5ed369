// OTP, control block and video register file.
#include <gtest/gtest.h>

#include "devices/control.h"
#include "devices/otp.h"
#include "devices/video.h"
#include "fake_services.h"

namespace wiisim {
namespace {

TEST(Otp, ReadsWordsOfTheImage) {
    Otp::Image image{};
    // Each byte holds its own offset, so a word read shows both its address and its byte order:
    // address 4 must give 0x04050607, high byte first.
    for (unsigned i = 0; i < Otp::kBytes; ++i) image[i] = uint8_t(i);
    Otp otp(image);
    struct { uint32_t addr, word; } cases[] = {{0, 0x00010203}, {4, 0x04050607}, {124, 0x7c7d7e7f}};
    for (auto& c : cases) {
        // Bit 31 goes with the bank number from bit 8 up and the word index in the low five bits.
        // Address 124 gives bank 0, word 31: 0x8000001f.
        otp.write32(0, 0x80000000 | ((c.addr / 128) << 8) | ((c.addr / 4) % 32), ~0u);
        EXPECT_EQ(otp.read32(4), c.word);
    }
    otp.write32(0, 0x80000100, ~0u);  // bank 1 does not exist here
    EXPECT_EQ(otp.read32(4), 0u);
    EXPECT_EQ(Otp::default_image(), Otp::default_image());
}

TEST(Control, ClearingTheResetBitRestarts) {
    FakeServices machine;
    Control control(machine);
    uint32_t resets = control.read32(Control::kResets);
    // Writing the register back with bit 0 still set must not restart; only clearing that bit
    // does. Clearing 0x400 resets the disc alone.
    control.write32(Control::kResets, resets, ~0u);
    EXPECT_EQ(machine.halted, HaltReason::None);
    control.write32(Control::kResets, resets & ~0x400u, ~0u);
    EXPECT_TRUE(control.disc_in_reset());
    EXPECT_EQ(machine.halted, HaltReason::None);
    control.write32(Control::kResets, resets & ~0x1u, ~0u);
    EXPECT_EQ(machine.halted, HaltReason::Restart);
}

TEST(Control, ExiEnableAndSrnprot) {
    FakeServices machine;
    Control control(machine);
    EXPECT_FALSE(control.exi_enabled());
    control.write32(Control::kExiEnable, control.read32(Control::kExiEnable) | 1, ~0u);
    EXPECT_TRUE(control.exi_enabled());
    EXPECT_FALSE(control.sram_open());
    control.write32(Control::kSrnprot, Control::kSrnprotOpen, ~0u);
    EXPECT_TRUE(control.sram_open());
    EXPECT_TRUE(control.decodes(0x100));
    EXPECT_FALSE(control.decodes(0x64));
    EXPECT_FALSE(control.decodes(0x1a0));
}

TEST(Video, AcceptsTheWrappersBlankingSequence) {
    FakeServices services;
    Video vi(services);
    uint16_t vtr = vi.read16(0x00);
    uint32_t n = (vtr >> 4) & 0x3ff;
    // With n at zero the later check that the field was cleared would prove nothing, and 2 * n - 2
    // would go negative.
    ASSERT_NE(n, 0u);
    uint32_t vto = vi.word(0x0c), vte = vi.word(0x10);
    // The 16-bit register is the upper half of this word, and the mask keeps the lower half
    // untouched. 0xc00f drops bits 4 to 13, which hold n.
    vi.write32(0x00, uint32_t(vtr & 0xc00f) << 16, 0xffff0000);
    // 0x1fffe is 0x20000 - 2, so one addition adds 2 to the upper half and 2 * n - 2 to the lower.
    // For n = 240 the lower half grows by 478.
    vi.write32(0x0c, vto + 2 * n + 0x1fffe, ~0u);
    vi.write32(0x10, vte + 2 * n + 0x1fffe, ~0u);
    EXPECT_EQ((vi.read16(0x00) >> 4) & 0x3ff, 0u);
    EXPECT_EQ(vi.word(0x0c) >> 16, (vto >> 16) + 2);
    EXPECT_EQ(vi.word(0x0c) & 0xffff, (vto & 0xffff) + 2 * n - 2);
}

}  // namespace
}  // namespace wiisim
