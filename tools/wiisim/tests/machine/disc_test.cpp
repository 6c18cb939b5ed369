// The disc interface and its drive through their registers: commands,
// DMA into memory, the drive status of each kind of disc, the reset and
// the eject line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "devices/disc.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kBuf = FakeServices::kRamBase + 0x1000;

struct Recorder : FakeServices {
    std::vector<std::string> lines;
    void trace(const std::string& l) override { lines.push_back(l); }
};

class DiscTest : public ::testing::Test {
protected:
    Recorder m;
    bool in_reset = false;
    // The reset state is asked for through the callback, so a test enters or leaves reset by
    // changing in_reset.
    DiscInterface di{m, [this] { return in_reset; }};
    std::string image;

    // The image has 64 blocks of 2048 bytes, each filled with one letter, so the data shows which
    // block was read: block 1 gives 0x42, block 3 gives 0x44. The process id in the name keeps
    // test processes running at the same time apart.
    void SetUp() override {
        image = ::testing::TempDir() + "disc_test_" + std::to_string(getpid()) + ".iso";
        std::ofstream f(image, std::ios::binary);
        for (int s = 0; s < 64; ++s) {
            std::string block(2048, char('A' + s % 26));
            f.write(block.data(), 2048);
        }
    }
    void TearDown() override { std::remove(image.c_str()); }

    // Jumps the fake clock from event to event instead of waiting. It ends when busy() clears, so
    // a busy drive must have an event pending.
    void run_until_idle() {
        while (di.busy()) {
            m.clk.advance_to(m.clk.next_event());
            m.clk.run_due();
        }
    }
    // One command; the status register after it.
    uint32_t command(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t dma_len) {
        // Ones in bits 2, 4 and 6 clear what the previous command left, so the status returned
        // belongs to this command: bit 4 for completion, bit 2 for a device error.
        di.write32(0x00, 0x54, ~0u);
        di.write32(0x08, c0, ~0u);
        di.write32(0x0c, c1, ~0u);
        di.write32(0x10, c2, ~0u);
        di.write32(0x14, kBuf, ~0u);
        di.write32(0x18, dma_len, ~0u);
        // Written last, because bit 0 starts the command with the registers set above; bit 1 asks
        // for DMA and is left out when there is no length.
        di.write32(0x1c, dma_len ? 3 : 1, ~0u);
        EXPECT_TRUE(di.busy());
        run_until_idle();
        return di.read32(0x00);
    }
};

TEST_F(DiscTest, InquiryIdentifierFormatAndReads) {
    di.insert(image, false);
    EXPECT_EQ(command(0x12000000, 0, 0x20, 0x20) & 0x14, 0x10u);
    EXPECT_EQ(m.word(kBuf + 4), DiscInterface::kDriveDate);
    EXPECT_EQ(command(0xA8000040, 0, 0x20, 0x20) & 0x14, 0x10u);
    EXPECT_EQ(m.word(kBuf), 0x41414141u);
    EXPECT_EQ(command(0xAD000000, 0, 0, 0x800) & 0x14, 0x10u);
    EXPECT_EQ(m.word(kBuf + 4), DiscInterface::kFirstPsn);
    EXPECT_EQ(m.word(kBuf + 8), DiscInterface::kFirstPsn + 63);
    // A normal read of block 3 (position / 4): 'D's, the DMA length used up.
    EXPECT_EQ(command(0xA8000000, 3 * 2048 / 4, 2048, 2048) & 0x14, 0x10u);
    EXPECT_EQ(m.word(kBuf), 0x44444444u);
    EXPECT_EQ(di.read32(0x18), 0u);
    // Beyond the end: device error, nothing moved.
    EXPECT_EQ(command(0xA8000000, 63 * 2048 / 4, 4096, 4096) & 0x14, 0x04u);
    EXPECT_EQ(di.read32(0x18), 4096u);
    // The drive status of a readable disc.
    command(0xE0000000, 0, 0, 0);
    EXPECT_EQ(di.read32(0x20), 0u);
}

TEST_F(DiscTest, DriveStatusByDisc) {
    struct Case {
        bool disc, dvdr;
        uint32_t status;
        bool normal_read, dvdr_read;
    } const cases[] = {{false, false, 0x01000000, false, false}, {true, false, 0, true, true}, {true, true, 0x00053000, false, true}};
    for (const Case& c : cases) {
        // Empties the drive first, so that no case inherits the disc of the one before.
        di.remove_disc();
        if (c.disc) di.insert(image, c.dvdr);
        command(0xE0000000, 0, 0, 0);
        EXPECT_EQ(di.read32(0x20), c.status);
        EXPECT_EQ((command(0xA8000000, 0, 2048, 2048) & 0x10) != 0, c.normal_read);
        // This command takes a block number and a block count, not a position / 4 and a byte
        // length: block 1 holds 'B', hence 0x42424242.
        EXPECT_EQ((command(0xD0000000, 1, 1, 2048) & 0x10) != 0, c.dvdr_read);
        if (c.dvdr_read) {
            EXPECT_EQ(m.word(kBuf), 0x42424242u);
        }
    }
}

TEST_F(DiscTest, ResetClearsTheRegisters) {
    di.insert(image, false);
    di.write32(0x00, 0x2a, ~0u);
    EXPECT_EQ(di.read32(0x00), 0x2au);  // the masks read back
    in_reset = true;
    di.write32(0x00, 0x2a, ~0u);
    // A write during reset does not stick, and leaving reset does not bring the old masks back;
    // they have to be written again.
    EXPECT_EQ(di.read32(0x00), 0u);
    in_reset = false;
    EXPECT_EQ(di.read32(0x00), 0u);
    di.write32(0x00, 0x08, ~0u);
    EXPECT_EQ(di.read32(0x00), 0x08u);
}

TEST_F(DiscTest, EjectPulseOpensTheCoverAndTakesTheDisc) {
    di.insert(image, false);
    EXPECT_FALSE(di.cover_open());
    di.eject_line(true);
    // The time between the two edges is the pulse length that the trace line reports.
    m.clk.advance_to(m.clk.now() + kCoreHz / 10);  // 100 ms
    di.eject_line(false);
    EXPECT_TRUE(di.cover_open());
    EXPECT_FALSE(di.has_disc());
    EXPECT_EQ(di.read32(0x04) & 5, 5u);  // open, with the cover interrupt
    bool traced = false;
    for (const auto& l : m.lines) traced |= l == "di: DO_EJECT pulse 100 ms, disc ejected";
    EXPECT_TRUE(traced);
    // Writing a one to bit 2 clears the cover interrupt, while bit 0 still reads 1 because the
    // cover stays open.
    di.write32(0x04, 4, ~0u);
    EXPECT_EQ(di.read32(0x04), 1u);
}

TEST_F(DiscTest, CoverEventsParse) {
    // The stub returns 42 for whatever text it gets, so the check on e.at shows that the time
    // comes from this callback.
    auto t = [](const std::string&) -> uint64_t { return 42; };
    DiscCoverEvent e = parse_disc_cover("close@3s=new.iso", t);
    EXPECT_FALSE(e.open);
    EXPECT_EQ(e.image, "new.iso");
    EXPECT_EQ(e.at, 42u);
    EXPECT_TRUE(parse_disc_cover("open@1s", t).open);
    EXPECT_THROW(parse_disc_cover("shut@1s", t), std::invalid_argument);
}

}  // namespace
}  // namespace wiisim
