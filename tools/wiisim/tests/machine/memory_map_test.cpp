/*
 * Checks how the memory map sends guest accesses to RAM or to a device, and what it does when
 * nothing answers. The fixture maps a one-register device and collects the unmapped reports as
 * strings, so a test can check the value, the success flag and the report of an access together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/video.h"
#include "machine/memory_map.h"
#include "fake_services.h"

namespace wiisim {
namespace {

// Claims 8 bytes but decodes only offset 0, which leaves a hole at offset 4 for the unmapped
// tests.
struct Word : Device {
    uint32_t value = 0x11223344;
    const char* name() const override { return "word"; }
    uint32_t size() const override { return 8; }
    bool decodes(uint32_t off) const override { return off == 0; }
    uint32_t read32(uint32_t) override { return value; }
    void write32(uint32_t, uint32_t v, uint32_t lanes) override { merge_lanes(value, v, lanes); }
};

struct MapTest : ::testing::Test {
    MemoryMap map;
    Word word;
    std::vector<std::string> reports;
    void SetUp() override {
        map.add(0x0d000040, word);
        map.set_unmapped_report([this](const std::string& s) { reports.push_back(s); });
    }
};

TEST_F(MapTest, RamIsBigEndianAndBounded) {
    ASSERT_NE(map.ram_pointer(0, MemoryMap::kMem1Size), nullptr);
    // A range must fit whole: two of these four bytes lie past the end of MEM1, so no pointer is
    // returned.
    EXPECT_EQ(map.ram_pointer(MemoryMap::kMem1Size - 2, 4), nullptr);
    ASSERT_NE(map.ram_pointer(0x13fffffc, 4), nullptr);
    EXPECT_EQ(map.ram_pointer(0x14000000, 1), nullptr);
    // The embedded frame buffer, which the device tree lists as memory.
    ASSERT_NE(map.ram_pointer(0x08000000, 3u << 20), nullptr);
    EXPECT_EQ(map.ram_pointer(0x082ffffe, 4), nullptr);
    EXPECT_EQ(map.ram_pointer(0x07fffffc, 8), nullptr);
    EXPECT_TRUE(map.write(0x10000000, 4, 0xcafef00d, 0));
    EXPECT_EQ(map.ram_pointer(0x10000000, 1)[0], 0xca);
    uint64_t v;
    // Stored big-endian, the bytes are ca fe f0 0d, so two bytes at offset 2 read 0xf00d.
    EXPECT_TRUE(map.read(0x10000002, 2, v, 0));
    EXPECT_EQ(v, 0xf00du);
}

TEST_F(MapTest, NarrowAndWideRegisterAccesses) {
    uint64_t v;
    struct { uint32_t addr; unsigned size; uint64_t expect; } reads[] = {
        {0x0d000040, 4, 0x11223344}, {0x0d000041, 1, 0x22}, {0x0d000042, 2, 0x3344},
        {0x0d800040, 4, 0x11223344},  // the 0x0d80xxxx view
    };
    for (auto& r : reads) {
        ASSERT_TRUE(map.read(r.addr, r.size, v, 0)) << std::hex << r.addr;
        EXPECT_EQ(v, r.expect);
    }
    // Offset 3 is the lowest byte of the big-endian word, so only 0x44 becomes 0xaa.
    EXPECT_TRUE(map.write(0x0d000043, 1, 0xaa, 0));
    EXPECT_EQ(word.value, 0x112233aau);
    EXPECT_TRUE(reports.empty());
}

TEST_F(MapTest, UnmappedAccessesAreReportedAndFail) {
    uint64_t v = 0;
    EXPECT_FALSE(map.read(0x0c004000, 4, v, 0x80001234));
    EXPECT_FALSE(map.write(0x0d000044, 2, 1, 0x800));  // a hole inside the device
    // The first four bytes would decode, but the access fails as a whole and counts as one report.
    EXPECT_FALSE(map.read(0x0d000040, 8, v, 0));       // runs into the hole
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "unmapped read of 4 bytes at 0x0c004000 (pc 0x80001234)");
    EXPECT_EQ(reports[1], "unmapped write of 2 bytes at 0x0d000044 (pc 0x00000800)");
    EXPECT_EQ(map.unmapped_accesses(), 3u);
}

TEST_F(MapTest, SixteenBitVideoRegisters) {
    FakeServices services;
    Video vi(services);
    map.add(Video::kBase, vi);
    uint64_t v;
    ASSERT_TRUE(map.read(0x0c002000, 2, v, 0));
    EXPECT_EQ(v, Video::kInitialVtr);
    ASSERT_TRUE(map.write(0x0c002000, 2, v & 0xc00f, 0));
    ASSERT_TRUE(map.read(0x0c002000, 4, v, 0));
    // The register at the lower address forms the upper half of the 32-bit read, hence the shift
    // by 16.
    EXPECT_EQ(v >> 16, uint64_t(Video::kInitialVtr & 0xc00f));
}

}  // namespace
}  // namespace wiisim
