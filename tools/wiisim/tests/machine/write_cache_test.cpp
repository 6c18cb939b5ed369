// The volatile write cache of the model's storage devices over a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devices/write_cache.h"

namespace wiisim {
namespace {

// Creates a scratch image of 16 zeroed 512-byte blocks and deletes it when the test's scope ends.
// at() reads the file itself, so it shows what has reached the medium, not what the cache still
// holds.
struct File {
    // The process id keeps test processes that run side by side off each other's image. Two File
    // objects alive in one process would still share a path.
    std::string path = ::testing::TempDir() + "write_cache_" + std::to_string(getpid()) + ".img";
    int fd;
    File() {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        std::vector<uint8_t> z(16 * 512, 0);
        EXPECT_EQ(::pwrite(fd, z.data(), z.size(), 0), ssize_t(z.size()));
    }
    ~File() {
        ::close(fd);
        std::remove(path.c_str());
    }
    uint8_t at(uint64_t lba) {
        // EXPECT_EQ does not stop the test, so a failed read returns 0xff, which cannot pass for a
        // zeroed block.
        uint8_t b = 0xff;
        EXPECT_EQ(::pread(fd, &b, 1, off_t(lba * 512)), 1);
        return b;
    }
};

std::vector<uint8_t> blocks(size_t n, uint8_t v) { return std::vector<uint8_t>(n * 512, v); }

TEST(WriteCache, HoldsWritesUntilFlushOldestFirstWhenFull) {
    File f;
    WriteCache c(3 * 512);
    ASSERT_TRUE(c.on());
    ASSERT_TRUE(c.write(f.fd, 1, blocks(2, 0x11).data(), 2, false));
    ASSERT_TRUE(c.write(f.fd, 5, blocks(1, 0x55).data(), 1, false));
    EXPECT_EQ(f.at(1), 0);
    EXPECT_EQ(f.at(5), 0);
    std::vector<uint8_t> r(4 * 512);
    // The read spans cached and uncached blocks: block 0 must come from the file, blocks 1 and 2
    // from the cache.
    ASSERT_TRUE(c.read(f.fd, 0, r.data(), 4));
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[512], 0x11);
    EXPECT_EQ(r[2 * 512 + 511], 0x11);
    // A rewrite keeps its place; a new block pushes the oldest out.
    ASSERT_TRUE(c.write(f.fd, 1, blocks(1, 0x12).data(), 1, false));
    ASSERT_TRUE(c.write(f.fd, 7, blocks(1, 0x77).data(), 1, false));
    // Blocks 1, 2 and 5 filled the cache, so block 7 evicts block 1 with its newer byte. Had the
    // rewrite moved block 1 to the back, block 2 would have gone out instead.
    EXPECT_EQ(f.at(1), 0x12);
    EXPECT_EQ(f.at(2), 0);
    EXPECT_EQ(c.cached_blocks(), 3u);
    ASSERT_TRUE(c.flush(f.fd));
    EXPECT_EQ(c.cached_blocks(), 0u);
    EXPECT_EQ(f.at(2), 0x11);
    EXPECT_EQ(f.at(5), 0x55);
    EXPECT_EQ(f.at(7), 0x77);
}

TEST(WriteCache, ForcedWritesDropsAndTheSwitch) {
    File f;
    WriteCache c(8 * 512);
    ASSERT_TRUE(c.write(f.fd, 2, blocks(2, 0x22).data(), 2, false));
    // A forced write replaces the cached copy on the medium.
    ASSERT_TRUE(c.write(f.fd, 3, blocks(1, 0x33).data(), 1, true));
    EXPECT_EQ(f.at(3), 0x33);
    EXPECT_EQ(c.cached_blocks(), 1u);
    // The range takes in block 2, the one still cached after the forced write of block 3.
    c.drop(0, 3);
    EXPECT_EQ(c.cached_blocks(), 0u);
    ASSERT_TRUE(c.write(f.fd, 4, blocks(1, 0x44).data(), 1, false));
    ASSERT_TRUE(c.set_on(f.fd, false));  // off: flushed, then written through
    EXPECT_EQ(f.at(4), 0x44);
    ASSERT_TRUE(c.write(f.fd, 6, blocks(1, 0x66).data(), 1, false));
    EXPECT_EQ(f.at(6), 0x66);
    WriteCache none;
    EXPECT_FALSE(none.on());
    ASSERT_TRUE(none.write(f.fd, 8, blocks(1, 0x88).data(), 1, false));
    EXPECT_EQ(f.at(8), 0x88);
}

TEST(WriteCache, SizeOption) {
    const struct {
        const char* text;
        bool ok;
        size_t bytes;
    } cases[] = {{"512", true, 512},   {"64K", true, 65536}, {"2M", true, 2 << 20}, {"1000", false, 0},
                 {"0", false, 0},      {"", false, 0},       {"K", false, 0},       {"12x", false, 0},
                 {"-512", false, 0},   {"99999999999", false, 0}};
    for (const auto& c : cases) {
        // 7 matches none of the expected sizes, so a parser that reports success without storing a
        // result fails.
        size_t got = 7;
        EXPECT_EQ(parse_cache_size(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace wiisim
