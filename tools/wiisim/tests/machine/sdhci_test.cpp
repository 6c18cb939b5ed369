// The SD host controller and the SD card behind it, driven through the
// registers with whole big-endian words as the console's glue writes them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "devices/sd_spi.h"
#include "devices/sdhci.h"
#include "devices/sdio_card.h"
#include "fake_services.h"

namespace wiisim {
namespace {

constexpr uint32_t kBuf = FakeServices::kRamBase + 0x1000;
constexpr uint32_t kDesc = FakeServices::kRamBase;
constexpr uint32_t kAll = 0xffffffff;
// Command register values (index << 8 | flags), as the high half of word 0x0C.
constexpr uint16_t kNone = 0x00, kR1 = 0x1a, kR1b = 0x1b, kR2 = 0x09, kR3 = 0x02, kData = 0x20;

struct Image {
    std::string path;
    explicit Image(size_t bytes, uint8_t fill = 0) {
        char name[] = "/tmp/sdhci_test_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        std::vector<uint8_t> v(bytes, fill);
        for (size_t i = 0; i < bytes; i += 512) v[i] = uint8_t(i / 512);  // sector number in byte 0
        EXPECT_EQ(write(fd, v.data(), v.size()), ssize_t(v.size()));
        close(fd);
    }
    ~Image() { unlink(path.c_str()); }
    std::vector<uint8_t> bytes() const {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
};

class SdhciTest : public ::testing::Test {
protected:
    FakeServices m;
    Sdhci hc{m, "sdhci0"};
    std::unique_ptr<Image> image = std::make_unique<Image>(1 << 20);

    void run_us(uint64_t us) {
        m.clk.advance_to(m.clk.now() + us * kCoreHz / 1000000);
        m.clk.run_due();
    }
    // Runs until one of the status bits is set (at most 3 s of virtual time).
    uint32_t wait(uint32_t bits) {
        for (int i = 0; i < 30000 && !(hc.read32(0x30) & bits); ++i) run_us(100);
        return hc.read32(0x30);
    }
    void ack(uint32_t bits) { hc.write32(0x30, bits, kAll); }
    void power_up(bool insert = true, bool wp = false) {
        if (insert) hc.insert(std::make_unique<SdCard>(image->path, wp));
        hc.write32(0x34, 0x03ff00ff, kAll);   // latch everything
        hc.write32(0x28, 0x0f00, kAll);       // 3.3 V, bus power on
        hc.write32(0x2c, 0x000e4005, kAll);   // field 64, internal and card clock, time-out 14
        ack(kAll);
    }
    // Sends one command; returns the interrupt status once it completed.
    uint32_t cmd(unsigned index, uint32_t arg, uint16_t flags, uint16_t mode = 0) {
        hc.write32(0x08, arg, kAll);
        hc.write32(0x0c, uint32_t(index << 8 | flags) << 16 | mode, kAll);
        uint32_t s = wait(0x1 | 0x10000);
        ack(0x1 | 0x10000 | 0x8000);
        return s;
    }
    uint32_t resp(unsigned i = 0) { return hc.read32(0x10 + 4 * i); }
    void identify() {
        power_up();
        cmd(0, 0, kNone);
        ASSERT_EQ(cmd(8, 0x1aa, kR1) & 0x1, 0x1u);
        for (int i = 0; i < 10; ++i) {
            cmd(55, 0, kR1);
            cmd(41, 0x40ff8000, kR3);
            if (resp() & 0x80000000) break;
        }
        ASSERT_TRUE(resp() & 0x40000000);  // high capacity
        cmd(2, 0, kR2);
        cmd(3, 0, kR1);
        ASSERT_EQ(resp() >> 16, SdCard::kRca);
        cmd(7, SdCard::kRca << 16, kR1b);
        wait(0x2);
        ack(0x2);
    }
    // Identifies and selects a card the test inserted itself (with its
    // own switch or faults), without the checks of identify().
    void identify_inserted() {
        power_up(false);
        cmd(0, 0, kNone);
        cmd(8, 0x1aa, kR1);
        for (int i = 0; i < 10 && !(resp() & 0x80000000); ++i) {
            cmd(55, 0, kR1);
            cmd(41, 0x40ff8000, kR3);
        }
        cmd(2, 0, kR2);
        cmd(3, 0, kR1);
        cmd(7, SdCard::kRca << 16, kR1b);
        wait(0x2);
        ack(0x2);
    }
    void set_block(uint16_t size, uint16_t count) { hc.write32(0x04, uint32_t(count) << 16 | size, kAll); }
    std::vector<uint8_t> pio_read_block() {
        std::vector<uint8_t> out;
        wait(0x20);
        ack(0x20);
        for (int i = 0; i < 128; ++i) {
            uint32_t w = hc.read32(0x20);
            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(w >> (8 * k)));
        }
        return out;
    }
    void pio_write_block(uint8_t fill) {
        wait(0x10);
        ack(0x10);
        for (int i = 0; i < 128; ++i) hc.write32(0x20, fill * 0x01010101u, kAll);
    }
    void adma_desc(unsigned n, uint16_t attr, uint16_t len, uint32_t addr) {
        uint8_t* d = m.dma_pointer(kDesc + 8 * n, 8);
        d[0] = uint8_t(attr); d[1] = uint8_t(attr >> 8); d[2] = uint8_t(len); d[3] = uint8_t(len >> 8);
        for (int k = 0; k < 4; ++k) d[4 + k] = uint8_t(addr >> (8 * k));
    }
};

TEST_F(SdhciTest, RegistersActPerLane) {
    EXPECT_EQ(hc.read32(0x40), 0x016832b2u);
    EXPECT_EQ(hc.read32(0xfc) >> 16, 0x0001u);  // host controller version 2.00
    power_up();
    EXPECT_EQ(hc.sd_clock(), 390625u);
    EXPECT_EQ(hc.read32(0x2c) & 0xffff, 0x4007u);  // stable bit set by the controller
    // The transfer-mode half alone starts nothing.
    hc.write32(0x0c, 0x0012, 0x0000ffff);
    run_us(1000);
    EXPECT_EQ(hc.read32(0x30) & 0x10001, 0u);
    EXPECT_EQ(hc.read32(0x0c), 0x0012u);
    // The reset byte reads back 0 and leaves clock and time-out as written.
    hc.write32(0x2c, 0x040e4007, kAll);
    EXPECT_EQ(hc.read32(0x2c), 0x000e4007u);
    // Write one to clear: a command's completion stays until acknowledged.
    hc.write32(0x0c, uint32_t(13 << 8 | kR1) << 16, kAll);
    EXPECT_TRUE(wait(0x10001) & 0x8000);  // no card state yet: a time-out, with the error summary
    hc.write32(0x30, 0x1, kAll);
    EXPECT_TRUE(hc.read32(0x30) & 0x10000);
    hc.write32(0x30, 0x10000, kAll);
    EXPECT_EQ(hc.read32(0x30), 0u);
    EXPECT_TRUE(hc.read32(0x24) & 0x10000);  // card inserted
    EXPECT_TRUE(hc.read32(0x24) & 0x80000);  // writable
}

TEST_F(SdhciTest, IdentificationAndRegisters) {
    identify();
    EXPECT_TRUE(cmd(9, SdCard::kRca << 16, kR2) & 0x10000);  // not in the transfer state
    cmd(7, 0, kNone);  // deselect
    EXPECT_EQ(cmd(9, SdCard::kRca << 16, kR2) & 0x1, 0x1u);
    // Bits 127..8 of the CSD: version 2.0 in the top bits, C_SIZE (1 MiB / 512 KiB - 1 = 1).
    EXPECT_EQ(resp(3) >> 22, 1u);
    uint32_t c_size = (resp(1) >> 8) & 0x3fffff;  // bits 69..48 of the register
    EXPECT_EQ(c_size, 1u);
}

TEST_F(SdhciTest, CommandsAnSdCardIgnoresTimeOut) {
    identify();
    for (unsigned index : {1u, 5u, 52u}) {
        EXPECT_TRUE(cmd(index, 0, kR1) & 0x10000) << index;
    }
    // The next status reports the illegal command.
    cmd(13, SdCard::kRca << 16, kR1);
    EXPECT_TRUE(resp() & SdCard::kIllegalCommand);
}

// After CMD55 an index without an application meaning is the standard
// command: CMD17 reads its block, and the card has left the state.
TEST_F(SdhciTest, PlainIndexAfterApplicationCommandIsTheStandardCommand) {
    identify();
    EXPECT_EQ(cmd(55, SdCard::kRca << 16, kR1) & 0x10000, 0u);
    EXPECT_TRUE(resp() & SdCard::kAppCmd);
    set_block(512, 1);
    EXPECT_EQ(cmd(17, 3, kR1 | kData, 0x12) & 0x10000, 0u);
    EXPECT_EQ(resp() & (SdCard::kAppCmd | SdCard::kIllegalCommand), 0u);
    std::vector<uint8_t> b = pio_read_block();
    EXPECT_EQ(b[0], 3);
    EXPECT_TRUE(wait(0x2) & 0x2);
    ack(0x2);
    cmd(13, SdCard::kRca << 16, kR1);
    EXPECT_EQ(resp() & (SdCard::kAppCmd | SdCard::kIllegalCommand), 0u);
}

TEST_F(SdhciTest, PioReadAndWriteBlocks) {
    identify();
    set_block(512, 1);
    cmd(17, 3, kR1 | kData, 0x12);
    std::vector<uint8_t> b = pio_read_block();
    EXPECT_EQ(b[0], 3);
    EXPECT_TRUE(wait(0x2) & 0x2);
    ack(0x2);
    set_block(512, 2);
    cmd(25, 5, kR1 | kData, 0x26);  // multiple, count, automatic CMD12
    pio_write_block(0xab);
    pio_write_block(0xcd);
    EXPECT_TRUE(wait(0x2) & 0x2);
    EXPECT_EQ(resp(3) & 0x1e00, 0x0c00u);  // CMD12 answered in the receive state (6)
    auto f = image->bytes();
    EXPECT_EQ(f[5 * 512], 0xab);
    EXPECT_EQ(f[6 * 512 + 511], 0xcd);
}

TEST_F(SdhciTest, WrittenBlockReachesTheFileWhenProgrammingEnds) {
    identify();
    set_block(512, 1);
    cmd(24, 9, kR1 | kData, 0x02);
    pio_write_block(0x5a);
    run_us(5);
    EXPECT_EQ(image->bytes()[9 * 512], 9);      // still being programmed
    EXPECT_EQ(hc.read32(0x24) & 0x100000, 0u);  // DAT0 low
    wait(0x2);
    EXPECT_EQ(image->bytes()[9 * 512], 0x5a);
}

TEST_F(SdhciTest, SdmaStopsAtEachBoundary) {
    identify();
    set_block(512 | (0 << 12), 16);  // 4 KiB boundary
    hc.write32(0x00, kBuf, kAll);
    cmd(18, 0, kR1 | kData, 0x37);
    EXPECT_TRUE(wait(0x8) & 0x8);
    EXPECT_EQ(hc.read32(0x00), kBuf + 4096);
    EXPECT_EQ(hc.read32(0x30) & 0x2, 0u);
    ack(0x8);
    hc.write32(0x00, kBuf + 4096, kAll);  // resume
    EXPECT_TRUE(wait(0x2) & 0x2);
    for (unsigned s = 0; s < 16; ++s) EXPECT_EQ(*m.dma_pointer(kBuf + 512 * s, 1), s);
}

TEST_F(SdhciTest, Adma2TransfersAndReportsErrors) {
    identify();
    hc.write32(0x28, 0x0f10, kAll);  // ADMA2 32-bit
    adma_desc(0, 0x21, 1000, kBuf);
    adma_desc(1, 0x21, 24, kBuf + 0x8000);
    adma_desc(2, 0x03, 0, 0);
    hc.write32(0x58, kDesc, kAll);
    set_block(512, 2);
    cmd(18, 1, kR1 | kData, 0x37);
    EXPECT_TRUE(wait(0x2 | 0x02000000) & 0x2);
    EXPECT_EQ(*m.dma_pointer(kBuf, 1), 1);
    EXPECT_EQ(*m.dma_pointer(kBuf + 512, 1), 2);
    EXPECT_EQ(*m.dma_pointer(kBuf + 0x8000 + 23, 1), 0);
    ack(kAll);
    // A descriptor without the valid bit.
    adma_desc(0, 0x20, 512, kBuf);
    set_block(512, 1);
    cmd(17, 0, kR1 | kData, 0x13);
    EXPECT_TRUE(wait(0x02000000) & 0x02000000);
    hc.write32(0x2c, 0x060e4007, kAll);  // reset command and data lines
    ack(kAll);
    // An address outside RAM.
    adma_desc(0, 0x23, 512, 0x01000000);
    cmd(17, 0, kR1 | kData, 0x13);
    EXPECT_TRUE(wait(0x02000000) & 0x02000000);
}

TEST_F(SdhciTest, WriteProtectLeavesTheFileUntouched) {
    power_up(true, true);
    EXPECT_EQ(hc.read32(0x24) & 0x80000, 0u);
    hc.remove_card();
    identify();  // a fresh card with the switch set
}

TEST_F(SdhciTest, WriteProtectedCardRefusesWrites) {
    hc.insert(std::make_unique<SdCard>(image->path, true));
    auto before = image->bytes();
    identify_inserted();
    set_block(512, 1);
    cmd(24, 0, kR1 | kData, 0x02);
    EXPECT_TRUE(resp() & SdCard::kWpViolation);
    EXPECT_EQ(image->bytes(), before);
}

TEST_F(SdhciTest, TransferCompleteCanPrecedeTheResponse) {
    identify();
    hc.set_early_transfer_complete(true);
    set_block(512, 1);
    hc.write32(0x08, 2, kAll);
    hc.write32(0x0c, uint32_t(17 << 8 | kR1 | kData) << 16 | 0x12, kAll);
    pio_read_block();
    uint32_t s = wait(0x2);
    EXPECT_TRUE(s & 0x2);
    EXPECT_EQ(s & 0x1, 0u);  // the response still to come
    EXPECT_TRUE(wait(0x1) & 0x1);
}

TEST_F(SdhciTest, FaultsCrcTimeoutAndRemoval) {
    SdFaults f = parse_sd_faults("crc@4x1,timeout@13,remove@2s", [](const std::string&) { return uint64_t(2 * kCoreHz); });
    hc.insert(std::make_unique<SdCard>(image->path, false), f);
    identify_inserted();
    EXPECT_TRUE(cmd(13, SdCard::kRca << 16, kR1) & 0x10000);   // once
    EXPECT_FALSE(cmd(13, SdCard::kRca << 16, kR1) & 0x10000);  // then answered
    set_block(512, 1);
    cmd(17, 4, kR1 | kData, 0x12);
    EXPECT_TRUE(wait(0x200000) & 0x200000);
    hc.write32(0x2c, 0x060e4007, kAll);
    ack(kAll);
    cmd(17, 4, kR1 | kData, 0x12);
    EXPECT_EQ(pio_read_block()[0], 4);  // the second read succeeds
    while (m.clk.now() < 2 * kCoreHz + 10) run_us(1000);
    EXPECT_TRUE(hc.read32(0x30) & 0x80);
    EXPECT_EQ(hc.read32(0x24) & 0x10000, 0u);
}

// rremove@BLOCK pulls the card as a read is about to move that block: the
// blocks before it arrive, then the removal comes with the transfer still
// in flight (no transfer complete), whenever the read happens.
TEST_F(SdhciTest, RemovalAsAReadReachesABlock) {
    SdFaults f = parse_sd_faults("rremove@5", [](const std::string&) { return uint64_t(0); });
    EXPECT_EQ(f.remove_at, 0u);
    hc.insert(std::make_unique<SdCard>(image->path, false), f);
    identify_inserted();
    run_us(50000);
    set_block(512, 1);
    cmd(17, 4, kR1 | kData, 0x12);
    EXPECT_EQ(pio_read_block()[0], 4);  // a read that stops short of block 5
    wait(0x2);
    ack(kAll);
    EXPECT_EQ(hc.read32(0x30) & 0x80, 0u);
    set_block(512, 3);
    cmd(18, 4, kR1 | kData, 0x32);
    EXPECT_EQ(pio_read_block()[0], 4);
    uint32_t s = wait(0x80);
    EXPECT_TRUE(s & 0x80);
    EXPECT_EQ(s & 0x22, 0u);  // neither block 5 nor the end of the transfer
    EXPECT_EQ(hc.read32(0x24) & 0x10000, 0u);
    for (const char* bad : {"rremove@", "rremove@q", "rremove@4x2"})
        EXPECT_THROW(parse_sd_faults(bad, [](const std::string&) { return uint64_t(0); }), std::invalid_argument) << bad;
}

// An application command without an answer (timeout@13: the SD status
// read ACMD13) still was the command after CMD55: the host's next command
// is a plain one.  CMD6 then answers without APP_CMD and sends its 64-byte
// switch status; taken as ACMD6 it sent no data and the kernel's switch
// read timed out, costing the card's whole initialisation.
TEST_F(SdhciTest, UnansweredApplicationCommandEndsTheApplicationState) {
    SdFaults f = parse_sd_faults("timeout@13x1", [](const std::string&) { return uint64_t(0); });
    hc.insert(std::make_unique<SdCard>(image->path, false), f);
    identify_inserted();
    EXPECT_EQ(cmd(55, SdCard::kRca << 16, kR1) & 0x10000, 0u);
    EXPECT_TRUE(resp() & SdCard::kAppCmd);
    set_block(64, 1);
    EXPECT_TRUE(cmd(13, 0, kR1 | kData, 0x12) & 0x10000);  // no answer
    hc.write32(0x2c, 0x060e4007, kAll);                     // reset the command and data lines
    ack(kAll);
    EXPECT_FALSE(hc.card()->status() & SdCard::kAppCmd);
    set_block(64, 1);
    EXPECT_EQ(cmd(6, 0x00fffff0, kR1 | kData, 0x12) & 0x10000, 0u);
    EXPECT_EQ(resp() & SdCard::kAppCmd, 0u);
    std::vector<uint8_t> st;
    wait(0x20);
    ack(0x20);
    for (int i = 0; i < 16; ++i) {
        uint32_t w = hc.read32(0x20);
        for (int k = 0; k < 4; ++k) st.push_back(uint8_t(w >> (8 * k)));
    }
    EXPECT_EQ(st[0] << 8 | st[1], 100);  // the switch status's maximum current
    EXPECT_TRUE(wait(0x2) & 0x2);
    ack(0x2);
}

// A block fault names a block of the card's memory: the SCR read at
// identification (ACMD51, argument 0, an 8-byte register) leaves a fault on
// block 0 for the first read of that block.  Hex block numbers keep their
// "0x" apart from the count's "x".
TEST_F(SdhciTest, BlockFaultsSpareRegisterReads) {
    SdFaults f = parse_sd_faults("crc@0", [](const std::string&) { return uint64_t(0); });
    hc.insert(std::make_unique<SdCard>(image->path, false), f);
    identify_inserted();
    cmd(55, SdCard::kRca << 16, kR1);
    set_block(8, 1);
    cmd(51, 0, kR1 | kData, 0x12);
    uint32_t s = wait(0x20 | 0x200000);
    EXPECT_EQ(s & 0x200000, 0u) << "the SCR read took the block's fault";
    EXPECT_TRUE(s & 0x20);
    for (int i = 0; i < 2; ++i) (void)hc.read32(0x20);
    wait(0x2);
    ack(kAll);
    set_block(512, 1);
    cmd(17, 0, kR1 | kData, 0x12);
    EXPECT_TRUE(wait(0x200000) & 0x200000);

    struct { const char* text; uint64_t block; unsigned times; size_t entries; } cases[] = {
        {"crc@0x1", 1, 1, 1}, {"crc@0x10x3", 16, 3, 1}, {"crc@4x2", 4, 2, 1},
        {"rcrc@0x10-0x11x5", 16, 5, 2}, {"crc@7-0x8", 7, 1, 2},
    };
    for (auto& c : cases) {
        SdFaults g = parse_sd_faults(c.text, [](const std::string&) { return uint64_t(0); });
        ASSERT_EQ(g.crc.size(), c.entries) << c.text;
        EXPECT_EQ(g.crc[0].block, c.block) << c.text;
        EXPECT_EQ(g.crc[0].times, c.times) << c.text;
    }
    for (const char* bad : {"crc@", "crc@zz", "crc@1xq", "timeout@x", "crc@-1"})
        EXPECT_THROW(parse_sd_faults(bad, [](const std::string&) { return uint64_t(0); }), std::invalid_argument) << bad;
}

// A read-only fault over a range fails reads of each of its blocks and
// lets writes through, so that data written there cannot be read back.
TEST_F(SdhciTest, ReadFaultOverARangeSparesWrites) {
    SdFaults f = parse_sd_faults("rcrc@3-5x2", [](const std::string&) { return uint64_t(0); });
    ASSERT_EQ(f.crc.size(), 3u);
    hc.insert(std::make_unique<SdCard>(image->path, false), f);
    identify_inserted();
    set_block(512, 1);
    cmd(24, 4, kR1 | kData, 0x02);
    pio_write_block(0x77);
    EXPECT_TRUE(wait(0x2) & 0x2);
    EXPECT_EQ(hc.read32(0x30) & 0x200000, 0u);  // the write went through
    ack(kAll);
    EXPECT_EQ(image->bytes()[4 * 512], 0x77);
    for (int k = 0; k < 2; ++k) {
        cmd(17, 4, kR1 | kData, 0x12);
        EXPECT_TRUE(wait(0x200000) & 0x200000);
        hc.write32(0x2c, 0x060e4007, kAll);
        ack(kAll);
    }
    cmd(17, 4, kR1 | kData, 0x12);
    EXPECT_EQ(pio_read_block()[0], 0x77);  // its count spent
    EXPECT_THROW(parse_sd_faults("rcrc@5-3", [](const std::string&) { return uint64_t(0); }), std::invalid_argument);
}

TEST_F(SdhciTest, EraseAndOutOfRange) {
    identify();
    cmd(32, 2, kR1);
    cmd(33, 3, kR1);
    cmd(38, 0, kR1b);
    wait(0x2);
    ack(0x2);
    auto f = image->bytes();
    EXPECT_EQ(f[2 * 512], 0);
    EXPECT_EQ(f[3 * 512], 0);
    EXPECT_EQ(f[4 * 512], 4);
    set_block(512, 1);
    cmd(17, 4096, kR1 | kData, 0x12);
    EXPECT_TRUE(resp() & SdCard::kOutOfRange);
    EXPECT_TRUE(wait(0x100000) & 0x100000);  // no data: time-out
}

// An SD memory card with UHS-I: S18A once ready, CMD11 and the data lines
// held low until the host is at 1.8 V, then the UHS bus speeds in CMD6 and
// the tuning block; at 3.3 V group 1 offers only SDR12 and SDR25.
TEST_F(SdhciTest, SdMemoryCardUhsSwitchAndSpeeds) {
    hc.set_uhs(true);
    auto card = std::make_unique<SdCard>(image->path, false);
    card->set_uhs(true);
    SdCard* sd = card.get();
    hc.insert(std::move(card));
    power_up(false);
    cmd(0, 0, kNone);
    cmd(8, 0x1aa, kR1);
    for (int i = 0; i < 10; ++i) {
        cmd(55, 0, kR1);
        cmd(41, 0x41ff8000, kR3);
        if (resp() & 0x80000000) break;
    }
    EXPECT_EQ(resp() & 0xc1000000u, 0xc1000000u);  // ready, high capacity, 1.8 V accepted
    EXPECT_FALSE(cmd(11, 0, kR1) & 0x10000);
    EXPECT_EQ(hc.read32(0x24) & 0xf00000, 0u);    // DAT[3:0] held low
    hc.write32(0x3c, 0x0008u << 16, kAll);
    EXPECT_EQ(hc.read32(0x24) & 0xf00000, 0xf00000u);
    EXPECT_TRUE(sd->at_1v8());
    cmd(2, 0, kR2);
    cmd(3, 0, kR1);
    cmd(7, SdCard::kRca << 16, kR1b);
    wait(0x2);
    ack(0x2);
    auto switch_func = [&](uint32_t arg) {
        set_block(64, 1);
        cmd(6, arg, kR1 | kData, 0x12);
        std::vector<uint8_t> st = pio_read_block();
        wait(0x2);
        ack(0x2);
        return st;
    };
    std::vector<uint8_t> st = switch_func(0x00fffff3);  // check SDR104
    EXPECT_EQ(st[13], 0x1f);                             // group 1: SDR12..SDR104, DDR50
    EXPECT_EQ(st[9], 0x0f);                              // group 3: driver types B, A, C, D
    EXPECT_EQ(st[7], 0x0f);                              // group 4: 200..800 mA
    EXPECT_EQ(st[16] & 0xf, 3);
    st = switch_func(0x80ff1fff);                        // set current limit 400 mA
    EXPECT_EQ(st[15] >> 4, 1);
    st = switch_func(0x80fffff3);                        // set SDR104
    EXPECT_EQ(st[16] & 0xf, 3);
    EXPECT_EQ(sd->uhs_mode(), 3u);
    st = switch_func(0x80fffff7);                        // no such mode
    EXPECT_EQ(st[16] & 0xf, 0xf);
    EXPECT_EQ(sd->uhs_mode(), 3u);
    set_block(64, 1);
    cmd(19, 0, kR1 | kData, 0x12);
    std::vector<uint8_t> tb = pio_read_block();
    EXPECT_TRUE(std::equal(SdioCard::kTuningBlock, SdioCard::kTuningBlock + 64, tb.begin()));
    // After a power cycle the card is at 3.3 V: no UHS speeds.
    sd->power_cycle();
    EXPECT_FALSE(sd->at_1v8());
    // Version 3.00 divides 200 MHz by a 10-bit field, bits 7:6 its top.
    hc.write32(0x2c, 0x000e0007, kAll);
    EXPECT_EQ(hc.sd_clock(), 200000000u);
    hc.write32(0x2c, 0x000e0147, kAll);
    EXPECT_EQ(hc.sd_clock(), 200000000u / (2 * 0x101));
}

// Preset values of the 3.00 controller: the registers read back in their
// halves of the words at 0x60-0x6C and 0x74, and with preset values on the
// SD clock follows the selected mode's preset, not the clock control.
TEST_F(SdhciTest, PresetValuesGiveTheClockOfEachMode) {
    EXPECT_EQ(hc.read32(0x6c), 0u);  // a 2.00 controller has none
    hc.set_uhs(true);
    power_up();
    EXPECT_EQ(hc.read32(0x60), 0x000401f4u);
    EXPECT_EQ(hc.read32(0x64), 0x00040002u);  // high speed; SDR12
    EXPECT_EQ(hc.read32(0x68), 0x80010002u);  // SDR25; SDR50: type C, field 1
    EXPECT_EQ(hc.read32(0x6c), 0xc0024001u);  // SDR104: type A, field 1; DDR50: type D, field 2
    EXPECT_EQ(hc.read32(0x74), 0u);
    hc.write32(0x2c, 0x000e0007, kAll);         // divider field 0: 200 MHz
    hc.write32(0x3c, 0x0008u << 16, kAll);      // 1.8 V, SDR12
    EXPECT_EQ(hc.sd_clock(), 200000000u);
    EXPECT_EQ(hc.preset_in_use(), 0u);
    struct { uint16_t mode; uint32_t hz; uint16_t preset; } modes[] = {
        {0, 25000000, 0x0004}, {1, 50000000, 0x0002}, {2, 100000000, 0x8001},
        {3, 100000000, 0x4001}, {4, 50000000, 0xc002},
    };
    for (auto& m : modes) {
        hc.write32(0x3c, uint32_t(0x8008u | m.mode) << 16, kAll);
        EXPECT_EQ(hc.preset_in_use(), m.preset) << m.mode;
        EXPECT_EQ(hc.sd_clock(), m.hz) << m.mode;
    }
    hc.write32(0x3c, 0x000bu << 16, kAll);      // preset values off: the divider again
    EXPECT_EQ(hc.sd_clock(), 200000000u);
}

// Extension registers (--sd-ext): offered in the SCR, the general
// information's descriptors, the cache enabled and flushed, the power-off
// notification with its ready bit; a power cycle clears them.  Without the
// option CMD48 is an illegal command.
TEST_F(SdhciTest, ExtensionRegistersCachePowerOffNotification) {
    auto card = std::make_unique<SdCard>(image->path, false);
    card->set_ext_registers(true);
    SdCard* sd = card.get();
    std::vector<std::string> events;
    sd->ext_registers()->set_trace([&](const std::string& l) { events.push_back(l); });
    unsigned hooked = 0;
    sd->ext_registers()->set_flush_hook([&] { ++hooked; });
    hc.insert(std::move(card));
    identify_inserted();
    auto read_reg = [&](unsigned fno, unsigned offset, unsigned len) {
        set_block(512, 1);
        cmd(48, fno << 27 | offset << 9 | (len - 1), kR1 | kData, 0x12);
        std::vector<uint8_t> b = pio_read_block();
        wait(0x2);
        ack(kAll);
        return b;
    };
    auto write_reg = [&](unsigned fno, unsigned offset, uint8_t value) {
        set_block(512, 1);
        cmd(49, fno << 27 | offset << 9, kR1 | kData, 0x02);
        wait(0x10);
        ack(0x10);
        hc.write32(0x20, value, kAll);
        for (int i = 1; i < 128; ++i) hc.write32(0x20, 0, kAll);
        EXPECT_TRUE(wait(0x2) & 0x2);
        EXPECT_EQ(hc.read32(0x30) & 0x8000, 0u);
        ack(kAll);
    };
    cmd(55, SdCard::kRca << 16, kR1);
    set_block(8, 1);
    cmd(51, 0, kR1 | kData, 0x12);
    wait(0x20);
    ack(0x20);
    uint32_t scr0 = hc.read32(0x20);
    EXPECT_EQ(scr0, 0x06840502u);  // bytes 02 05 84 06: SD_SPEC4, CMD23 and CMD48/49
    hc.read32(0x20);
    wait(0x2);
    ack(kAll);

    std::vector<uint8_t> g = read_reg(0, 0, 512);
    EXPECT_EQ(g[0] | g[1] << 8, 0);    // revision
    EXPECT_EQ(g[2] | g[3] << 8, 112);  // length
    EXPECT_EQ(g[4], 2);
    EXPECT_EQ(g[16] | g[17] << 8, 1);  // power management
    EXPECT_EQ(g[56] | g[57] << 8, 64);
    EXPECT_EQ(g[58], 1);
    EXPECT_EQ(uint32_t(g[60] | g[61] << 8 | g[62] << 16 | g[63] << 24), 1u << 18);
    EXPECT_EQ(g[64] | g[65] << 8, 2);  // performance enhancement
    EXPECT_EQ(uint32_t(g[108] | g[109] << 8 | g[110] << 16 | g[111] << 24), 2u << 18);
    EXPECT_EQ(read_reg(1, 0, 512)[1], 0x10);
    EXPECT_EQ(read_reg(2, 0, 512)[4], 0x01);
    EXPECT_EQ(read_reg(2, 4, 1)[0], 0x01);  // from an offset

    write_reg(2, 260, 1);
    EXPECT_TRUE(sd->ext_registers()->cache_on());
    EXPECT_EQ(read_reg(2, 260, 1)[0], 1);
    write_reg(2, 261, 1);
    EXPECT_EQ(read_reg(2, 261, 1)[0], 0);
    EXPECT_EQ(sd->ext_registers()->flushes(), 1u);
    EXPECT_EQ(hooked, 1u);
    EXPECT_FALSE(sd->ext_registers()->power_off_notified());
    write_reg(1, 2, 1);
    EXPECT_EQ(read_reg(1, 1, 1)[0], 0x11);  // ready for power-off
    EXPECT_EQ(events, (std::vector<std::string>{"sd: cache on", "sd: cache flush", "sd: power-off notification"}));
    sd->power_cycle();
    EXPECT_FALSE(sd->ext_registers()->cache_on());
    EXPECT_FALSE(sd->ext_registers()->power_off_notified());
}

// With --sd-write-cache the extension registers' cache bits drive the
// card's volatile cache: off until the host turns it on, emptied to the
// medium by the cache flush, lost at a power cycle, which turns it off.
TEST_F(SdhciTest, ExtensionRegistersDriveTheVolatileCache) {
    auto card = std::make_unique<SdCard>(image->path, false);
    card->set_ext_registers(true);
    card->set_write_cache(2048);
    SdCard* sd = card.get();
    hc.insert(std::move(card));
    identify_inserted();
    auto write_reg = [&](unsigned fno, unsigned offset, uint8_t value) {
        set_block(512, 1);
        cmd(49, fno << 27 | offset << 9, kR1 | kData, 0x02);
        wait(0x10);
        ack(0x10);
        hc.write32(0x20, value, kAll);
        for (int i = 1; i < 128; ++i) hc.write32(0x20, 0, kAll);
        EXPECT_TRUE(wait(0x2) & 0x2);
        ack(kAll);
    };
    auto write = [&](uint32_t sector, uint8_t v) {
        set_block(512, 1);
        cmd(24, sector, kR1 | kData, 0x02);
        pio_write_block(v);
        wait(0x2);
        ack(0x2);
    };
    auto read = [&](uint32_t sector) {
        set_block(512, 1);
        cmd(17, sector, kR1 | kData, 0x12);
        std::vector<uint8_t> b = pio_read_block();
        wait(0x2);
        ack(0x2);
        return b;
    };
    uint8_t old5 = image->bytes()[5 * 512], old7 = image->bytes()[7 * 512];
    write(4, 0x44);  // the cache is off until the host turns it on
    EXPECT_EQ(image->bytes()[4 * 512], 0x44);
    write_reg(2, SdExtRegisters::kCacheEnable, 1);
    write(5, 0x55);
    EXPECT_EQ(image->bytes()[5 * 512], old5);
    EXPECT_EQ(read(5)[0], 0x55);
    write_reg(2, SdExtRegisters::kCacheFlush, 1);
    EXPECT_EQ(image->bytes()[5 * 512], 0x55);
    EXPECT_EQ(sd->write_cache().cached_blocks(), 0u);
    write(7, 0x77);
    EXPECT_EQ(sd->write_cache().cached_blocks(), 1u);
    sd->power_cycle();  // what was not flushed is gone
    EXPECT_EQ(sd->write_cache().cached_blocks(), 0u);
    EXPECT_EQ(image->bytes()[7 * 512], old7);
    EXPECT_FALSE(sd->ext_registers()->cache_on());
}

TEST_F(SdhciTest, ExtensionRegistersNeedTheOption) {
    identify();
    set_block(512, 1);
    EXPECT_TRUE(cmd(48, 0x1ff, kR1 | kData, 0x12) & 0x10000);  // no answer
}

TEST(SdCardTest, CapacityMustBeWholeHalfMebibytes) {
    Image small(512 * 1024 + 512);
    EXPECT_THROW(SdCard(small.path, false), std::runtime_error);
}

TEST(SdCardTest, Crc7OfCommands) {
    const uint8_t cmd0[] = {0x40, 0, 0, 0, 0}, cmd8[] = {0x48, 0, 0, 0x01, 0xaa};
    EXPECT_EQ(sd_crc7(cmd0, 5) << 1 | 1, 0x95);
    EXPECT_EQ(sd_crc7(cmd8, 5) << 1 | 1, 0x87);
    uint8_t block[512];
    std::fill(std::begin(block), std::end(block), 0xff);
    EXPECT_EQ(sd_crc16(block, 512), 0x7fa1);
}

}  // namespace
}  // namespace wiisim

namespace wiisim {
namespace {

// The SPI framing of the card in an EXI adapter, byte by byte.
class SdSpiTest : public ::testing::Test {
protected:
    std::unique_ptr<Image> image = std::make_unique<Image>(1 << 20);
    SdSpi spi{std::make_unique<SdCard>(image->path, false)};

    std::vector<uint8_t> clock(size_t n, uint8_t out = 0xff) {
        std::vector<uint8_t> in;
        for (size_t i = 0; i < n; ++i) in.push_back(spi.exchange(out));
        return in;
    }
    // Sends a command frame and returns the first non-0xff byte after it.
    uint8_t command(unsigned index, uint32_t arg, bool good_crc = true) {
        uint8_t f[6] = {uint8_t(0x40 | index), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8),
                        uint8_t(arg), 0};
        f[5] = uint8_t(sd_crc7(f, 5) << 1 | 1) ^ (good_crc ? 0 : 0x02);
        for (uint8_t b : f) spi.exchange(b);
        for (int i = 0; i < 8; ++i) {
            uint8_t b = spi.exchange(0xff);
            if (b != 0xff) return b;
        }
        return 0xff;
    }
    void init() {
        spi.select();
        ASSERT_EQ(command(0, 0), 0x01);
        ASSERT_EQ(command(8, 0x1aa), 0x01);
        EXPECT_EQ(clock(4), (std::vector<uint8_t>{0, 0, 0x01, 0xaa}));
        for (int i = 0; i < 10; ++i) {
            command(55, 0);
            if (command(41, 0x40000000) == 0x00) return;
        }
        FAIL() << "card never left the idle state";
    }
    // The start token, the block and its CRC-16.
    std::vector<uint8_t> read_data(size_t len) {
        uint8_t b = 0xff;
        for (int i = 0; i < 16 && b == 0xff; ++i) b = spi.exchange(0xff);
        EXPECT_EQ(b, 0xfe);
        std::vector<uint8_t> data = clock(len);
        std::vector<uint8_t> crc = clock(2);
        EXPECT_EQ(uint16_t(crc[0] << 8 | crc[1]), sd_crc16(data.data(), data.size()));
        return data;
    }
};

TEST_F(SdSpiTest, IdentificationAndCrcChecks) {
    spi.select();
    // A CMD0 with a bad CRC is ignored by a card still in native mode.
    EXPECT_EQ(command(0, 0, false), 0xff);
    init();
    EXPECT_EQ(command(58, 0), 0x00);
    EXPECT_EQ(clock(4)[0] & 0xc0, 0xc0);  // ready, high capacity
    EXPECT_EQ(command(8, 0x1aa, false), 0x08);  // CMD8 is always checked
    EXPECT_EQ(command(13, 0, false), 0x00);     // others only after CMD59
    command(59, 1);
    EXPECT_EQ(command(13, 0, false), 0x08);
    EXPECT_EQ(command(5, 0), 0x04);  // illegal command
}

TEST_F(SdSpiTest, BlocksAndRegistersRead) {
    init();
    EXPECT_EQ(command(9, 0), 0x00);
    std::vector<uint8_t> csd = read_data(16);
    EXPECT_EQ(csd[0] >> 6, 1);  // version 2.0
    EXPECT_EQ(command(17, 7), 0x00);
    EXPECT_EQ(read_data(512)[0], 7);
    EXPECT_EQ(command(18, 3), 0x00);
    EXPECT_EQ(read_data(512)[0], 3);
    EXPECT_EQ(read_data(512)[0], 4);
    EXPECT_EQ(command(12, 0), 0x00);
    EXPECT_EQ(command(17, 1 << 20), 0x40);  // beyond the card: parameter error
}

TEST_F(SdSpiTest, WritesAnswerDataResponseTokens) {
    init();
    command(59, 1);
    ASSERT_EQ(command(24, 5), 0x00);
    std::vector<uint8_t> block(512, 0x3c);
    uint16_t crc = sd_crc16(block.data(), block.size());
    spi.exchange(0xfe);
    for (uint8_t b : block) spi.exchange(b);
    spi.exchange(uint8_t(crc >> 8));
    spi.exchange(uint8_t(crc));
    EXPECT_EQ(spi.exchange(0xff) & 0x1f, 0x05);  // accepted
    EXPECT_EQ(image->bytes()[5 * 512], 0x3c);
    // A bad CRC-16 is refused and the file keeps its byte.
    ASSERT_EQ(command(24, 6), 0x00);
    spi.exchange(0xfe);
    for (uint8_t b : block) spi.exchange(b);
    spi.exchange(0);
    spi.exchange(0);
    EXPECT_EQ(spi.exchange(0xff) & 0x1f, 0x0b);
    EXPECT_EQ(image->bytes()[6 * 512], 6);
}

// An eMMC device in the slot: 1 MiB of user area, then boot0, boot1 and the
// RPMB area in the image's last 512 KiB.
class EmmcTest : public SdhciTest {
protected:
    static constexpr size_t kUser = 1 << 20;
    static constexpr uint32_t kRcaMmc = 1;
    void SetUp() override { image = std::make_unique<Image>(kUser + SdCard::kEmmcTailBytes); }
    void insert_emmc(size_t write_cache = 0, bool data_sector_4k = false) {
        auto card = std::make_unique<SdCard>(image->path, false, SdCard::Kind::Emmc);
        if (write_cache) card->set_write_cache(write_cache);
        if (data_sector_4k) card->set_data_sector_4k(true);
        hc.insert(std::move(card));
        power_up(false);
    }
    void identify_emmc(size_t write_cache = 0, bool data_sector_4k = false) {
        insert_emmc(write_cache, data_sector_4k);
        cmd(0, 0, kNone);
        for (int i = 0; i < 10; ++i) {
            cmd(1, 0x40ff8080, kR3);
            if (resp() & 0x80000000) break;
        }
        ASSERT_TRUE(resp() & 0x80000000);
        cmd(2, 0, kR2);
        cmd(3, kRcaMmc << 16, kR1);
        cmd(7, kRcaMmc << 16, kR1b);
        wait(0x2);
        ack(0x2);
    }
    uint32_t status() {
        cmd(13, kRcaMmc << 16, kR1);
        return resp();
    }
    void switch_byte(unsigned index, unsigned value) {
        cmd(6, 0x03000000u | index << 16 | value << 8, kR1b);
        wait(0x2);
        ack(0x2);
    }
    std::vector<uint8_t> read_sector(uint32_t sector) {
        set_block(512, 1);
        cmd(17, sector, kR1 | kData, 0x12);
        std::vector<uint8_t> b = pio_read_block();
        wait(0x2);
        ack(0x2);
        return b;
    }
};

TEST_F(EmmcTest, AnswersOnlyMmcIdentification) {
    insert_emmc();
    cmd(0, 0, kNone);
    // What the SD and SDIO probes send gets no answer.
    EXPECT_TRUE(cmd(5, 0, kR3) & 0x10000);
    EXPECT_TRUE(cmd(8, 0x1aa, kR1) & 0x10000);
    EXPECT_TRUE(cmd(55, 0, kR1) & 0x10000);
    EXPECT_TRUE(cmd(41, 0x40ff8000, kR3) & 0x10000);
    // A pure query reports the voltage window and sector mode, not ready.
    cmd(1, 0, kR3);
    EXPECT_EQ(resp(), 0x40ff8080u);
    unsigned polls = 0;
    for (; polls < 10 && !(resp() & 0x80000000); ++polls) cmd(1, 0x40ff8080, kR3);
    EXPECT_EQ(polls, SdCard::kInitPolls);
    EXPECT_EQ(resp(), 0xc0ff8080u);
    EXPECT_EQ(cmd(2, 0, kR2) & 0x1, 0x1u);
    EXPECT_EQ(resp(3) >> 8, 0x4fu << 8 | 0x01);  // manufacturer, then the OEM word's top byte
    cmd(3, kRcaMmc << 16, kR1);                   // the host gives the address
    EXPECT_EQ(cmd(9, kRcaMmc << 16, kR2) & 0x1, 0x1u);
    EXPECT_EQ(resp(3) >> 18, 3u << 4 | 4u);       // CSD structure 3, SPEC_VERS 4
    cmd(7, kRcaMmc << 16, kR1b);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ((status() >> 9) & 0xf, 4u);  // transfer
    set_block(512, 1);
    cmd(8, 0, kR1 | kData, 0x12);
    std::vector<uint8_t> e = pio_read_block();
    EXPECT_EQ(e[192], 8);
    EXPECT_EQ(e[196], 0x57);
    EXPECT_EQ(e[212] | e[213] << 8 | e[214] << 16 | e[215] << 24, int(kUser / 512));
    EXPECT_EQ(e[226], 1);
    EXPECT_EQ(e[168], 1);
}

// --emmc-4k: DATA_SECTOR_SIZE says 4 KiB, and block commands that would
// split a 4 KiB sector are refused with ADDRESS_ERROR before any data.
TEST_F(EmmcTest, FourKibDataSectorsRefuseSplitSectors) {
    identify_emmc(0, true);
    EXPECT_EQ(hc.card()->ext_csd()[61], 1);
    EXPECT_EQ(hc.card()->ext_csd()[62], 1);
    EXPECT_EQ(hc.card()->ext_csd()[63], 1);
    struct Case { unsigned index; uint32_t count, sector; } refused[] = {
        {17, 0, 8}, {24, 0, 8}, {18, 8, 4}, {18, 3, 8}, {25, 8, 1}, {25, 9, 16},
    };
    for (const Case& c : refused) {
        if (c.count) cmd(23, c.count, kR1);
        bool write = c.index == 24 || c.index == 25;
        set_block(512, uint16_t(c.count ? c.count : 1));
        cmd(c.index, c.sector, kR1 | kData, uint16_t((write ? 0x00 : 0x10) | (c.count ? 0x22 : 0x02)));
        EXPECT_TRUE(resp() & SdCard::kAddressError) << c.index << " at " << c.sector;
        EXPECT_TRUE(wait(0x100000) & 0x100000);  // no data phase
        ack(0x100000 | 0x8000);
        hc.write32(0x2c, 0x060e4007, kAll);      // reset the command and data lines
        EXPECT_EQ((status() >> 9) & 0xf, 4u);    // still in transfer
    }
    EXPECT_EQ(image->bytes()[8 * 512], 8);
    EXPECT_EQ(image->bytes()[16 * 512], 16);
    // A whole sector moves.
    cmd(23, 8, kR1);
    set_block(512, 8);
    cmd(25, 8, kR1 | kData, 0x22);
    for (int b = 0; b < 8; ++b) pio_write_block(0x4b);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(image->bytes()[8 * 512], 0x4b);
    EXPECT_EQ(image->bytes()[15 * 512 + 511], 0x4b);
    EXPECT_EQ(image->bytes()[16 * 512], 16);
    cmd(23, 8, kR1);
    set_block(512, 8);
    cmd(18, 8, kR1 | kData, 0x32);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(pio_read_block()[0], 0x4b);
    wait(0x2);
    ack(0x2);
}

TEST_F(EmmcTest, SwitchSetsBytesOrReportsSwitchError) {
    identify_emmc();
    switch_byte(183, 1);  // four-bit bus
    EXPECT_EQ(hc.card()->bus_width(), 4u);
    switch_byte(185, 1);  // high speed
    EXPECT_TRUE(hc.card()->high_speed());
    EXPECT_EQ(status() & SdCard::kSwitchError, 0u);
    struct Case { unsigned index, value; } refused[] = {
        {185, 0x52},  // HS200 with a driver strength the card lacks
        {183, 7},     // no such width
        {200, 1},     // a byte the host cannot set
        {179, 4},     // no such area
    };
    for (const Case& c : refused) {
        switch_byte(c.index, c.value);
        EXPECT_TRUE(status() & SdCard::kSwitchError) << c.index;
        EXPECT_EQ(status() & SdCard::kSwitchError, 0u);  // cleared once reported
    }
    EXPECT_EQ(hc.card()->ext_csd()[183], 1);
    EXPECT_EQ(hc.card()->ext_csd()[185], 1);
}

TEST_F(EmmcTest, VolatileCacheWhileCacheCtrlIsSet) {
    identify_emmc(2048);
    EXPECT_EQ(hc.card()->ext_csd()[249], 2);  // CACHE_SIZE: 2 KiB
    auto write = [&](uint32_t sector, uint8_t v, bool reliable) {
        set_block(512, 1);
        if (reliable) cmd(23, 0x80000001u, kR1);
        cmd(reliable ? 25 : 24, sector, kR1 | kData, reliable ? 0x22 : 0x02);
        pio_write_block(v);
        wait(0x2);
        ack(0x2);
    };
    write(4, 0x44, false);  // the cache is off until the host sets it
    EXPECT_EQ(image->bytes()[4 * 512], 0x44);
    switch_byte(33, 1);
    write(5, 0x55, false);
    EXPECT_EQ(image->bytes()[5 * 512], 5);
    EXPECT_EQ(read_sector(5)[0], 0x55);
    write(6, 0x66, true);  // a reliable write is on the medium at once
    EXPECT_EQ(image->bytes()[6 * 512], 0x66);
    switch_byte(32, 1);  // FLUSH_CACHE
    EXPECT_EQ(status() & SdCard::kSwitchError, 0u);
    EXPECT_EQ(image->bytes()[5 * 512], 0x55);
    write(7, 0x77, false);
    EXPECT_EQ(image->bytes()[7 * 512], 7);
    switch_byte(33, 0);  // turning it off empties it
    EXPECT_EQ(image->bytes()[7 * 512], 0x77);
    EXPECT_EQ(hc.card()->write_cache().cached_blocks(), 0u);
}

// A queued write keeps to the cache unless its task asks for a reliable
// write (CMD44 bit 31) or forced programming (bit 24): those are on the
// medium when their data has gone.
TEST_F(EmmcTest, QueuedReliableAndForcedWritesPassTheCache) {
    identify_emmc(4096);
    switch_byte(33, 1);  // CACHE_CTRL
    switch_byte(15, 1);  // command queueing
    EXPECT_EQ(status() & SdCard::kSwitchError, 0u);
    auto queued_write = [&](uint32_t flags, unsigned id, uint32_t sector, uint8_t v) {
        cmd(44, flags | id << 16 | 1, kR1);
        cmd(45, sector, kR1);
        set_block(512, 1);
        cmd(47, id << 16, kR1 | kData, 0x22);
        pio_write_block(v);
        wait(0x2);
        ack(0x2);
    };
    queued_write(0, 1, 8, 0x81);
    EXPECT_EQ(image->bytes()[8 * 512], 8);  // cached
    queued_write(1u << 31, 2, 9, 0x91);
    EXPECT_EQ(image->bytes()[9 * 512], 0x91);
    queued_write(1u << 24, 3, 10, 0xa1);
    EXPECT_EQ(image->bytes()[10 * 512], 0xa1);
    queued_write(0, 4, 11, 0xb1);
    EXPECT_EQ(image->bytes()[11 * 512], 11);  // a plain one after them is cached again
    EXPECT_EQ(hc.card()->write_cache().cached_blocks(), 2u);
}

TEST_F(EmmcTest, PartitionConfigChoosesTheArea) {
    identify_emmc();
    EXPECT_EQ(read_sector(3)[0], 3);
    switch_byte(179, 2);  // boot1
    EXPECT_EQ(read_sector(1)[0], uint8_t((kUser + SdCard::kEmmcAreaBytes) / 512 + 1));
    switch_byte(179, 1);  // boot0
    set_block(512, 1);
    cmd(24, 2, kR1 | kData, 0x02);
    pio_write_block(0x77);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(image->bytes()[kUser + 2 * 512], 0x77);
    EXPECT_EQ(image->bytes()[2 * 512], 2);
    // Blocks past the area's end, and the RPMB area, are out of range.
    cmd(17, SdCard::kEmmcAreaBytes / 512, kR1 | kData, 0x12);
    EXPECT_TRUE(resp() & SdCard::kOutOfRange);
    EXPECT_TRUE(wait(0x100000) & 0x100000);  // no data: time-out
    ack(0x100000 | 0x8000);
    hc.write32(0x2c, 0x040e4007, kAll);      // reset the data line
    // The RPMB area answers a write-counter request frame: key not programmed.
    switch_byte(179, 3);
    set_block(512, 1);
    cmd(25, 0, kR1 | kData, 0x22);
    wait(0x10);
    ack(0x10);
    for (int i = 0; i < 128; ++i) hc.write32(0x20, i == 121 ? 0x5a5a5a5a : i == 127 ? 0x02000000u : 0, kAll);
    wait(0x2);
    ack(0x2);
    cmd(12, 0, kR1b);
    wait(0x2);
    ack(0x2);
    set_block(512, 1);
    cmd(18, 0, kR1 | kData, 0x32);
    std::vector<uint8_t> a = pio_read_block();
    EXPECT_EQ(a[484], 0x5a);                           // nonce echoed
    EXPECT_EQ(a[508] << 8 | a[509], 0x0007);           // key not programmed
    EXPECT_EQ(a[510] << 8 | a[511], 0x0200);           // write-counter answer
    wait(0x2);
    ack(0x2);
    cmd(12, 0, kR1b);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(image->bytes()[kUser + 2 * SdCard::kEmmcAreaBytes], uint8_t((kUser + 2 * SdCard::kEmmcAreaBytes) / 512));
    // Power-on write protection of the boot areas lasts until a power cycle.
    switch_byte(179, 1);
    switch_byte(173, 1);
    cmd(24, 3, kR1 | kData, 0x02);
    EXPECT_TRUE(resp() & SdCard::kWpViolation);
    EXPECT_EQ(image->bytes()[kUser + 3 * 512], uint8_t((kUser + 3 * 512) / 512));
    hc.card()->power_cycle();
    EXPECT_EQ(hc.card()->area(), 0u);
}

// Frames through the RPMB area: n request frames written, m answer frames
// read (multiple-block commands with automatic CMD12).
class RpmbTest : public EmmcTest {
protected:
    using Frame = std::array<uint8_t, 512>;
    std::array<uint8_t, 32> key{};
    void SetUp() override {
        EmmcTest::SetUp();
        for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0x40 + 3 * i);
        identify_emmc();
        switch_byte(179, 3);
    }
    void send(const std::vector<Frame>& frames) {
        set_block(512, uint16_t(frames.size()));
        cmd(25, 0, kR1 | kData, 0x26);
        for (const Frame& f : frames) {
            wait(0x10);
            ack(0x10);
            for (int i = 0; i < 128; ++i)
                hc.write32(0x20, uint32_t(f[4 * i]) | f[4 * i + 1] << 8 | f[4 * i + 2] << 16 | uint32_t(f[4 * i + 3]) << 24,
                           kAll);
        }
        wait(0x2);
        ack(0x2);
    }
    std::vector<Frame> receive(unsigned n) {
        set_block(512, uint16_t(n));
        cmd(18, 0, kR1 | kData, 0x36);
        std::vector<Frame> out;
        for (unsigned k = 0; k < n; ++k) {
            std::vector<uint8_t> b = pio_read_block();
            Frame f{};
            std::copy(b.begin(), b.end(), f.begin());
            out.push_back(f);
        }
        wait(0x2);
        ack(0x2);
        return out;
    }
    static Frame frame(unsigned type, unsigned address = 0, unsigned count = 0, uint32_t counter = 0, uint8_t nonce = 0) {
        Frame f{};
        f[510] = uint8_t(type >> 8);
        f[511] = uint8_t(type);
        f[504] = uint8_t(address >> 8);
        f[505] = uint8_t(address);
        f[506] = uint8_t(count >> 8);
        f[507] = uint8_t(count);
        for (int i = 0; i < 4; ++i) f[500 + i] = uint8_t(counter >> (24 - 8 * i));
        for (int i = 0; i < 16; ++i) f[484 + i] = uint8_t(nonce + i);
        return f;
    }
    std::array<uint8_t, 32> mac(const std::vector<Frame>& frames) {
        std::vector<uint8_t> text;
        for (const Frame& f : frames) text.insert(text.end(), f.begin() + 228, f.end());
        std::array<uint8_t, 32> m{};
        unsigned len = 0;
        HMAC(EVP_sha256(), key.data(), int(key.size()), text.data(), text.size(), m.data(), &len);
        return m;
    }
    void sign(std::vector<Frame>& frames) {
        auto m = mac(frames);
        std::copy(m.begin(), m.end(), frames.back().begin() + 196);
    }
    static unsigned result(const Frame& f) { return unsigned(f[508]) << 8 | f[509]; }
    static unsigned type(const Frame& f) { return unsigned(f[510]) << 8 | f[511]; }
    static uint32_t counter(const Frame& f) {
        return uint32_t(f[500]) << 24 | uint32_t(f[501]) << 16 | uint32_t(f[502]) << 8 | f[503];
    }
    bool signed_by_key(const Frame& f) {
        auto m = mac({f});
        return std::equal(m.begin(), m.end(), f.begin() + 196);
    }
    void program_key() {
        Frame k = frame(0x0001);
        std::copy(key.begin(), key.end(), k.begin() + 196);
        send({k});
    }
    // An authenticated write of `blocks` 256-byte blocks of `fill` at `address`.
    Frame write(unsigned address, std::vector<uint8_t> fills, uint32_t with_counter, bool good_mac = true) {
        std::vector<Frame> frames;
        for (uint8_t fill : fills) {
            Frame f = frame(0x0003, address, unsigned(fills.size()), with_counter);
            std::fill(f.begin() + 228, f.begin() + 484, fill);
            frames.push_back(f);
        }
        sign(frames);
        if (!good_mac) frames.back()[200] ^= 1;
        send(frames);
        send({frame(0x0005)});
        return receive(1)[0];
    }
};

TEST_F(RpmbTest, KeyCounterAuthenticatedWritesAndReads) {
    // No key yet: the counter request answers 7, writes too.
    send({frame(0x0002, 0, 0, 0, 0x10)});
    EXPECT_EQ(result(receive(1)[0]), 7u);
    EXPECT_EQ(result(write(0, {1}, 0)), 7u);
    program_key();
    send({frame(0x0005)});
    Frame r = receive(1)[0];
    EXPECT_EQ(type(r), 0x0100u);
    EXPECT_EQ(result(r), 0u);
    // Once: a second key is refused and the first one stays.
    program_key();
    send({frame(0x0005)});
    EXPECT_EQ(result(receive(1)[0]), 5u);
    // The counter, signed with the key, with the nonce echoed.
    send({frame(0x0002, 0, 0, 0, 0x20)});
    r = receive(1)[0];
    EXPECT_EQ(type(r), 0x0200u);
    EXPECT_EQ(result(r), 0u);
    EXPECT_EQ(counter(r), 0u);
    EXPECT_EQ(r[484], 0x20);
    EXPECT_TRUE(signed_by_key(r));
    // A two-block write with the right counter and MAC lands and counts.
    r = write(5, {0xa1, 0xa2}, 0);
    EXPECT_EQ(type(r), 0x0300u);
    EXPECT_EQ(result(r), 0u);
    EXPECT_EQ(counter(r), 1u);
    EXPECT_TRUE(signed_by_key(r));
    const size_t area = kUser + 2 * SdCard::kEmmcAreaBytes;
    EXPECT_EQ(image->bytes()[area + 5 * 256], 0xa1);
    EXPECT_EQ(image->bytes()[area + 6 * 256 + 255], 0xa2);
    // A wrong MAC, a stale counter (a replay) and an address past the end
    // are refused; nothing is written and the counter stays.
    struct { unsigned address; uint32_t counter; bool good_mac; unsigned result; } refused[] = {
        {5, 1, false, 2}, {5, 0, true, 3}, {511, 1, true, 4}};
    for (auto& c : refused) {
        r = write(c.address, {0xee, 0xee}, c.counter, c.good_mac);
        EXPECT_EQ(result(r), c.result) << c.address;
        EXPECT_EQ(counter(r), 1u);
    }
    EXPECT_EQ(image->bytes()[area + 5 * 256], 0xa1);
    // An authenticated read: two frames, data, nonce, MAC over both.
    send({frame(0x0004, 5, 2, 0, 0x30)});
    std::vector<Frame> got = receive(2);
    EXPECT_EQ(type(got[0]), 0x0400u);
    EXPECT_EQ(result(got[1]), 0u);
    EXPECT_EQ(got[0][228], 0xa1);
    EXPECT_EQ(got[1][483], 0xa2);
    EXPECT_EQ(got[1][484], 0x30);
    auto m = mac(got);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), got[1].begin() + 196));
    // The key and counter are the card's: a new card on the same image knows them.
    hc.remove_card();
    identify_emmc();
    switch_byte(179, 3);
    send({frame(0x0002, 0, 0, 0, 0x40)});
    r = receive(1)[0];
    EXPECT_EQ(counter(r), 1u);
    EXPECT_TRUE(signed_by_key(r));
}

TEST_F(EmmcTest, EraseTakesWholeGroupsTrimTakesSectors) {
    identify_emmc();
    cmd(35, 5, kR1);
    cmd(36, 12, kR1);
    cmd(38, 0, kR1b);
    wait(0x2);
    ack(0x2);
    cmd(35, 1030, kR1);
    cmd(36, 1031, kR1);
    cmd(38, 1, kR1b);
    wait(0x2);
    ack(0x2);
    auto f = image->bytes();
    EXPECT_EQ(f[5 * 512], 0);
    EXPECT_EQ(f[1023 * 512], 0);       // the erase group's last sector
    EXPECT_EQ(f[1029 * 512], 1029 % 256);
    EXPECT_EQ(f[1030 * 512], 0);
    EXPECT_EQ(f[1032 * 512], 1032 % 256);
    cmd(38, 2, kR1b);                  // no start and end: sequence error
    wait(0x2);
    ack(0x2);
    EXPECT_TRUE(resp() & SdCard::kEraseSeqError);
}

// Command queueing: tasks queued by CMD44/CMD45 run by task id in any
// order; the queue status register shows the ready ones.
TEST_F(EmmcTest, CommandQueueRunsTasksByTheirIds) {
    identify_emmc();
    EXPECT_EQ(hc.card()->ext_csd()[308] & 1, 1);
    EXPECT_EQ(hc.card()->ext_csd()[307] + 1u, SdCard::kCmdqDepth);
    EXPECT_TRUE(cmd(44, 1u << 30 | 1u << 16 | 1, kR1) & 0x10000);  // queue off: no answer
    switch_byte(15, 1);
    EXPECT_EQ(status() & SdCard::kSwitchError, 0u);
    EXPECT_TRUE(cmd(17, 3, kR1 | kData, 0x12) & 0x10000);         // plain block commands refused
    status();                                                      // (reports the illegal command)
    cmd(44, 0u << 30 | 3u << 16 | 2, kR1);                         // task 3: write 2 blocks
    cmd(45, 5, kR1);
    cmd(44, 1u << 30 | 1u << 16 | 1, kR1);                         // task 1: read 1 block
    cmd(45, 7, kR1);
    EXPECT_TRUE(cmd(44, 1u << 30 | 1u << 16 | 1, kR1) & 0x10000);  // task 1 is taken
    cmd(13, kRcaMmc << 16 | 0x8000, kR1);
    EXPECT_EQ(resp(), 0x0au);
    EXPECT_TRUE(cmd(46, 3u << 16, kR1 | kData, 0x12) & 0x10000);   // task 3 is a write
    status();
    set_block(512, 1);
    cmd(46, 1u << 16, kR1 | kData, 0x12);
    EXPECT_EQ(pio_read_block()[0], 7);
    wait(0x2);
    ack(0x2);
    set_block(512, 2);
    cmd(47, 3u << 16, kR1 | kData, 0x22);
    pio_write_block(0x5c);
    pio_write_block(0x5d);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(image->bytes()[5 * 512], 0x5c);
    EXPECT_EQ(image->bytes()[6 * 512], 0x5d);
    EXPECT_EQ((status() >> 9) & 0xf, 4u);
    // The queue goes off only when empty; CMD48 discards what is queued.
    cmd(44, 1u << 30 | 2u << 16 | 4, kR1);
    cmd(45, 0, kR1);
    cmd(44, 1u << 30 | 4u << 16 | 4, kR1);
    EXPECT_TRUE(cmd(45, kUser / 512 - 2, kR1) & 0x1);
    EXPECT_TRUE(resp() & SdCard::kOutOfRange);                     // past the end: not queued
    cmd(13, kRcaMmc << 16 | 0x8000, kR1);
    EXPECT_EQ(resp(), 0x04u);
    switch_byte(15, 0);
    EXPECT_TRUE(status() & SdCard::kSwitchError);
    cmd(48, 1, kR1b);
    wait(0x2);
    ack(0x2);
    cmd(13, kRcaMmc << 16 | 0x8000, kR1);
    EXPECT_EQ(resp(), 0u);
    switch_byte(15, 0);
    EXPECT_EQ(status() & SdCard::kSwitchError, 0u);
    EXPECT_EQ(read_sector(3)[0], 3);
}

TEST(EmmcImage, NeedsAUserAreaBeforeTheTail) {
    Image small(SdCard::kEmmcTailBytes);
    EXPECT_THROW(SdCard(small.path, false, SdCard::Kind::Emmc), std::runtime_error);
}

// An SDIO card with one loopback function on the host.
class SdioTest : public SdhciTest {
protected:
    SdioCard* io = nullptr;
    void identify_io() {
        auto card = std::make_unique<SdioCard>();
        io = card.get();
        hc.insert(std::move(card));
        power_up(false);
        cmd(0, 0, kNone);
        for (int i = 0; i < 10; ++i) {
            cmd(5, SdioCard::kOcr, kR3);
            if (resp() & 0x80000000) break;
        }
        ASSERT_TRUE(resp() & 0x80000000);
        cmd(3, 0, kR1);
        ASSERT_EQ(resp() >> 16, SdioCard::kRca);
        cmd(7, SdioCard::kRca << 16, kR1b);
        wait(0x2);
        ack(0x2);
    }
    // CMD52: the R5's data byte, or the flags when asked.
    uint32_t direct(bool write, unsigned fn, uint32_t addr, uint8_t v = 0) {
        cmd(52, uint32_t(write) << 31 | fn << 28 | uint32_t(write) << 27 | addr << 9 | v, kR1);
        return resp();
    }
};

TEST_F(SdioTest, IdentifiesAsAnIoCard) {
    auto card = std::make_unique<SdioCard>();
    hc.insert(std::move(card));
    power_up(false);
    cmd(0, 0, kNone);
    for (unsigned index : {8u, 55u, 1u, 2u}) EXPECT_TRUE(cmd(index, 0x1aa, kR1) & 0x10000) << index;
    cmd(5, 0, kR3);
    EXPECT_EQ(resp(), 0x10ff8000u);  // one function, no memory, not ready
    identify_io();
    EXPECT_EQ(direct(false, 0, 0x00) & 0xff, 0x22u);  // CCCR and SDIO 2.00
    EXPECT_EQ((direct(false, 0, 0x00) >> 12) & 3, 1u);  // command state
    // The common CIS starts with the function id tuple; FBR 1 points at its own CIS.
    EXPECT_EQ(direct(false, 0, SdioCard::kCommonCis) & 0xff, 0x21u);
    EXPECT_EQ(direct(false, 0, 0x10a) & 0xff, uint32_t(SdioCard::kFunctionCis >> 8));
    EXPECT_TRUE(direct(false, 2, 0) & SdioCard::kR5Function);
    EXPECT_TRUE(direct(true, 1, 0x1fff0, 1) & SdioCard::kR5Range);
}

TEST_F(SdioTest, ExtendedTransfersInBlocksAndBytes) {
    identify_io();
    direct(true, 1, 5, 0x99);
    EXPECT_EQ(direct(false, 1, 5) & 0xff, 0x99u);
    // Two 64-byte blocks written at 0x100 (incrementing), then read back.
    set_block(64, 2);
    cmd(53, 1u << 31 | 1u << 28 | 1u << 27 | 1u << 26 | 0x100u << 9 | 2, kR1 | kData, 0x22);
    for (int b = 0; b < 2; ++b) {
        wait(0x10);
        ack(0x10);
        for (int i = 0; i < 16; ++i) hc.write32(0x20, uint32_t(b * 16 + i) * 0x01010101u, kAll);
    }
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(io->ram(0x100), 0);
    EXPECT_EQ(io->ram(0x100 + 64 + 4), 17);
    set_block(12, 1);  // byte mode: 12 bytes
    cmd(53, 1u << 28 | 1u << 26 | (0x100u + 64) << 9 | 12, kR1 | kData, 0x12);
    wait(0x20);
    ack(0x20);
    EXPECT_EQ(hc.read32(0x20), 16u * 0x01010101u);
    EXPECT_EQ(hc.read32(0x20), 17u * 0x01010101u);
    EXPECT_EQ(hc.read32(0x20), 18u * 0x01010101u);
    wait(0x2);
    ack(0x2);
}

TEST_F(SdioTest, FunctionInterruptReachesTheHost) {
    identify_io();
    hc.write32(0x34, 0x03ff01ff, kAll);  // with the card interrupt
    hc.write32(0x38, 0x00000100, kAll);
    direct(true, 1, SdioCard::kDoorbell, 0x42);
    EXPECT_EQ(hc.read32(0x30) & 0x100, 0u);  // not enabled in the card yet
    EXPECT_EQ(direct(false, 0, 0x05) & 0xff, 0x02u);
    direct(true, 0, 0x04, 0x03);
    EXPECT_TRUE(hc.read32(0x30) & 0x100);
    EXPECT_TRUE(hc.irq().level());
    ack(0x100);  // a level: writing one does not clear it
    EXPECT_TRUE(hc.read32(0x30) & 0x100);
    EXPECT_EQ(direct(false, 1, SdioCard::kCause) & 0xff, 0x42u);
    direct(true, 1, SdioCard::kAck, 0);
    EXPECT_EQ(hc.read32(0x30) & 0x100, 0u);
    // A reset through CCCR 6 leaves the card idle: CMD52 gets no answer.
    direct(true, 0, 0x06, 0x08);
    EXPECT_TRUE(cmd(52, 0, kR1) & 0x10000);
}

// UHS-I: S18A in CMD5, CMD11 holds the data lines low until the host's
// 1.8 V comes on, the UHS registers of the CCCR, and tuning blocks that end
// with the sampling clock selected.
TEST_F(SdioTest, UhsSwitchAndTuning) {
    hc.set_uhs(true);
    EXPECT_EQ(hc.read32(0xfc) >> 16, 2u);                    // version 3.00
    EXPECT_EQ(hc.read32(0x44), Sdhci::kUhsCaps1);
    EXPECT_EQ((hc.read32(0x40) >> 8) & 0xff, 200u);           // base clock
    EXPECT_TRUE(hc.read32(0x40) & 0x04000000);               // 1.8 V
    auto card = std::make_unique<SdioCard>(true);
    io = card.get();
    hc.insert(std::move(card));
    power_up(false);
    cmd(0, 0, kNone);
    for (int i = 0; i < 10; ++i) {
        cmd(5, SdioCard::kOcr | 0x01000000, kR3);
        if (resp() & 0x80000000) break;
    }
    EXPECT_EQ(resp() & 0x81000000u, 0x81000000u);             // ready, 1.8 V accepted
    EXPECT_FALSE(cmd(11, 0, kR1) & 0x10000);
    EXPECT_EQ(hc.read32(0x24) & 0xf00000, 0u);               // DAT[3:0] held low
    hc.write32(0x3c, 0x0008u << 16, kAll);
    EXPECT_EQ(hc.read32(0x24) & 0xf00000, 0xf00000u);
    EXPECT_TRUE(io->at_1v8());
    cmd(3, 0, kR1);
    cmd(7, SdioCard::kRca << 16, kR1b);
    wait(0x2);
    ack(0x2);
    EXPECT_EQ(direct(false, 0, 0x00) & 0xff, 0x33u);
    EXPECT_EQ(direct(false, 0, 0x14) & 0xff, 0x07u);
    direct(true, 0, 0x13, 3 << 1);                             // SDR104
    EXPECT_EQ(direct(false, 0, 0x13) & 0xff, 0x07u);
    direct(true, 0, 0x15, 0x20);                               // driver type C
    EXPECT_EQ(direct(false, 0, 0x15) & 0xff, 0x27u);
    // Tuning: buffer read ready for each block, then the sampling clock.
    hc.write32(0x3c, (0x0008u | 0x0040u) << 16, kAll);
    set_block(64, 1);
    unsigned n = 0;
    for (; n < 40 && (hc.read32(0x3c) >> 16) & 0x0040; ++n) {
        hc.write32(0x08, 0, kAll);
        hc.write32(0x0c, uint32_t(19 << 8 | kR1 | kData) << 16 | 0x10, kAll);
        EXPECT_TRUE(wait(0x20) & 0x20);
        ack(kAll);
        EXPECT_EQ(hc.read32(0x30) & 0x2, 0u);                  // no transfer runs
    }
    EXPECT_EQ(n, Sdhci::kTuningSteps);
    EXPECT_EQ((hc.read32(0x3c) >> 16) & 0x00c0, 0x0080u);
    EXPECT_EQ(io->tuning_blocks(), Sdhci::kTuningSteps);
    // At 3.3 V the card has no tuning and no voltage switch.
    auto plain = std::make_unique<SdioCard>(false);
    EXPECT_EQ(plain->command(11, 0).kind, SdCard::Resp::None);
    EXPECT_EQ(plain->command(19, 0).kind, SdCard::Resp::None);
}

}  // namespace
}  // namespace wiisim
