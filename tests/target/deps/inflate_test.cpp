// zlib's inflate, built without a C library: a gzip stream made by gzip -9
// is decoded with memory the caller hands in, and judged by its own trailer.
#include <zlib.h>

#include <orvex/endian.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

#include "blobs.h"
#include "tap.h"

namespace {

// The caller's workspace: inflate's state and its 32 KiB window come out of
// it; nothing is returned until the stream is done with.
struct workspace {
    alignas(8) u8 mem[48 << 10];
    size_t limit = sizeof(mem);
    size_t used = 0;
    int live = 0;
};

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size) {
    workspace* ws = (workspace*)opaque;
    if (size && items > ws->limit / size) return Z_NULL;
    size_t n = ALIGN((size_t)items * size, (size_t)8);
    if (n > ws->limit - ws->used) return Z_NULL;
    void* p = ws->mem + ws->used;
    ws->used += n;
    ++ws->live;
    return p;
}

void workspace_free(voidpf opaque, voidpf) { --((workspace*)opaque)->live; }

struct result {
    int status;
    size_t length;
};

// Inflates a gzip stream, feeding it in_step bytes and taking out_step bytes
// of output at a time, as a caller with small buffers would.
result gunzip(const u8* in, size_t in_len, u8* out, size_t out_cap, size_t in_step, size_t out_step,
              workspace& ws) {
    z_stream s{};
    s.zalloc = workspace_alloc;
    s.zfree = workspace_free;
    s.opaque = &ws;
    int rc = inflateInit2(&s, 16 + MAX_WBITS);  // gzip wrapper only
    if (rc != Z_OK) return {rc, 0};
    size_t fed = 0;
    do {
        if (s.avail_in == 0 && fed < in_len) {
            size_t n = min(in_step, in_len - fed);
            s.next_in = (Bytef*)in + fed;
            s.avail_in = (uInt)n;
            fed += n;
        }
        if (s.avail_out == 0) {
            s.next_out = out + s.total_out;
            s.avail_out = (uInt)min(out_step, out_cap - (size_t)s.total_out);
        }
        rc = inflate(&s, Z_NO_FLUSH);
    } while (rc == Z_OK);
    size_t length = s.total_out;
    CHECK_EQ(inflateEnd(&s), Z_OK);
    return {rc, length};
}

}  // namespace

TEST(inflate, gzip_stream_matches_its_trailer_and_the_original) {
    const u8* gz = fixture_corpus_gz;
    size_t gz_len = corpus_gz_size();
    u32 trailer_crc = get_unaligned_le32(gz + gz_len - 8);
    u32 trailer_size = get_unaligned_le32(gz + gz_len - 4);
    CHECK_EQ((size_t)trailer_size, corpus_size());
    CHECK(corpus_size() > 8 * 32768);  // many windows' worth

    static const struct { size_t in_step, out_step; } steps[] = {
        {~size_t(0), ~size_t(0)}, {997, 4096}, {1, 1}, {65536, 333},
    };
    u8* out = (u8*)test_alloc(trailer_size + 64);
    for (const auto& step : steps) {
        workspace ws;
        memset(out, 0xa5, trailer_size + 64);
        result r = gunzip(gz, gz_len, out, trailer_size + 64, step.in_step, step.out_step, ws);
        CHECK_EQ(r.status, Z_STREAM_END);
        CHECK_EQ(r.length, (size_t)trailer_size);
        CHECK_EQ(crc32(0, out, (uInt)r.length), (uLong)trailer_crc);
        CHECK(memcmp(out, fixture_corpus, corpus_size()) == 0);
        CHECK_EQ(out[trailer_size], 0xa5);  // nothing written past the end
        CHECK_EQ(ws.live, 0);
    }
    test_free(out);
}

TEST(inflate, damaged_streams_are_refused) {
    size_t gz_len = corpus_gz_size();
    // Flip a bit at `at` (from the end when negative), or cut `cut` bytes.
    static const struct { const char* what; bool flip; long at; size_t cut; int status; } cases[] = {
        {"header magic", true, 0, 0, Z_DATA_ERROR},
        {"compression method", true, 2, 0, Z_DATA_ERROR},
        {"trailer crc", true, -8, 0, Z_DATA_ERROR},
        {"trailer length", true, -1, 0, Z_DATA_ERROR},
        {"truncated body", false, 0, 100, Z_BUF_ERROR},
        {"missing trailer", false, 0, 4, Z_BUF_ERROR},
    };
    u8* gz = (u8*)test_alloc(gz_len);
    u8* out = (u8*)test_alloc(corpus_size());
    for (const auto& c : cases) {
        memcpy(gz, fixture_corpus_gz, gz_len);
        if (c.flip) gz[c.at < 0 ? gz_len + c.at : (size_t)c.at] ^= 0x40;
        workspace ws;
        result r = gunzip(gz, gz_len - c.cut, out, corpus_size(), 4096, 4096, ws);
        if (r.status != c.status) tap_diag("%s: status %d", c.what, r.status);
        CHECK_EQ(r.status, c.status);
        CHECK_EQ(ws.live, 0);
    }
    test_free(out);
    test_free(gz);
}

TEST(inflate, short_workspace_fails_cleanly) {
    u8* out = (u8*)test_alloc(corpus_size());
    // Too small for the state, then for the window on the first output.
    static const size_t limits[] = {1024, 16 << 10};
    for (size_t limit : limits) {
        workspace ws;
        ws.limit = limit;
        result r = gunzip(fixture_corpus_gz, corpus_gz_size(), out, corpus_size(), 4096, 4096, ws);
        CHECK_EQ(r.status, Z_MEM_ERROR);
        CHECK_EQ(ws.live, 0);
    }
    test_free(out);
}
