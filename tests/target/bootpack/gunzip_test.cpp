// The gzip framing and the windowed output, against streams made by gzip.
#include "shims.h"

#include <orvex/string.h>

namespace {

char out[256 * 1024];

long window(const u8* gz, size_t len, unsigned long size, unsigned long skip) {
    return partial_decompress(const_cast<u8*>(gz), len, out, size, skip);
}

bool matches(unsigned long size, unsigned long skip) {
    return memcmp(out, fixture_payload + skip, size) == 0;
}

}  // namespace

TEST(gunzip, windows_of_the_stream) {
    fresh_heap();
    const unsigned long total = payload_size();
    struct { unsigned long skip, size; } cases[] = {
        {0, 256}, {0, total}, {1, 100}, {32767, 2}, {32768, 40000}, {100000, total - 100000},
        {total - 1, 1},
    };
    for (const auto& c : cases) {
        memset(out, 0, sizeof(out));
        CHECK_EQ(window(fixture_plain_gz, plain_gz_size(), c.size, c.skip), long(c.size));
        CHECK(matches(c.size, c.skip));
        CHECK_EQ(window(fixture_named_gz, named_gz_size(), c.size, c.skip), long(c.size));
        CHECK(matches(c.size, c.skip));
    }
}

TEST(gunzip, short_and_broken_streams) {
    fresh_heap();
    const unsigned long total = payload_size();
    console_reset();
    // The stream ends cleanly before the window is full.
    CHECK_EQ(window(fixture_plain_gz, plain_gz_size(), 100, total - 50), 0);
    CHECK_EQ(window(fixture_truncated_gz, truncated_gz_size(), total, 0), -1);
    CHECK(console_has("Decompression error: 'read error'"));
    console_reset();
    CHECK_EQ(window(fixture_corrupt_gz, corrupt_gz_size(), total, 0), -1);
    CHECK(console_has("Decompression error: 'uncompression error'"));
    console_reset();
    CHECK_EQ(window(fixture_payload, payload_size(), 256, 0), -1);
    CHECK_STREQ(console_text(), "Decompression error: 'Not a gzip file'\n\r");
    console_reset();
    // A name that runs to the end of the input.
    CHECK_EQ(window(fixture_named_gz, 14, 256, 0), -1);
    CHECK_STREQ(console_text(), "Decompression error: 'header error'\n\r");
    console_reset();
    // A window that fills stops the stream silently, before the broken part.
    CHECK_EQ(window(fixture_truncated_gz, truncated_gz_size(), 256, 0), 256);
    CHECK_STREQ(console_text(), "");
    // The heap blocks of a run are given back: many runs fit in the table.
    for (int i = 0; i < 100; i++) window(fixture_plain_gz, plain_gz_size(), 16, 0);
    CHECK_EQ(window(fixture_plain_gz, plain_gz_size(), 16, 0), 16);
}

TEST(gunzip, verified_runs_check_the_trailer) {
    fresh_heap();
    struct verified_case {
        const u8* gz;
        size_t len;
        long result;
        const char* message;
    };
    const verified_case cases[] = {
        {fixture_plain_gz, plain_gz_size(), 4096, ""},
        {fixture_named_gz, named_gz_size(), 4096, ""},
        {fixture_bad_crc_gz, bad_crc_gz_size(), -1, "Decompression error: 'CRC-32 mismatch'\n\r"},
        {fixture_bad_len_gz, bad_len_gz_size(), -1, "Decompression error: 'length mismatch'\n\r"},
        {fixture_no_trailer_gz, no_trailer_gz_size(), -1,
         "Decompression error: 'missing gzip trailer'\n\r"},
        // Broken after the wanted bytes: still refused.
        {fixture_truncated_gz, truncated_gz_size(), -1, "Decompression error: 'read error'\n\r"},
    };
    for (const auto& c : cases) {
        console_reset();
        CHECK_EQ(verified_decompress(const_cast<u8*>(c.gz), c.len, out, 4096, 1000), c.result);
        CHECK_STREQ(console_text(), c.message);
        if (c.result > 0) CHECK(matches(4096, 1000));
    }
    // The same broken streams pass an unverified window (the header pass).
    CHECK_EQ(window(fixture_bad_crc_gz, bad_crc_gz_size(), 4096, 1000), 4096);
}
