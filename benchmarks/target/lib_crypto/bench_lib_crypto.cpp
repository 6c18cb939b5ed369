// Checksums, hashes and the stream block over 4 KiB, and LZO1X over a
// 64 KiB text; each phase is bracketed by bench_mark() and counted by
//   scripts/bench-target build/target/bench-lib_crypto 4096 lzo_c:65536 lzo_d:65536
#include <orvex/crc.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/crypto/sha2.h>
#include <orvex/lzo.h>

#define KERNEL_SHIMS_IMPL
#include "kernel_shims.h"

extern "C" __attribute__((noinline)) void bench_mark(int phase) { __asm__ volatile("" : : "r"(phase) : "memory"); }


namespace {
u8 data[4096];
u8 text[65536];
u8 packed[lzo1x_worst_compress(65536)];
u8 unpacked[65536];
alignas(8) u8 wrkmem[LZO1X_MEM_COMPRESS];
volatile u32 sink;
}  // namespace

TEST(bench, crypto_and_lzo) {
    shim::install_task();
    for (unsigned i = 0; i < sizeof(data); ++i) data[i] = (u8)(i * 131 + 7);
    // A text of English-like words in a pseudo-random order, so LZO finds
    // both matches and literals.
    static const char* words[] = {"the ", "kernel ", "library ", "checksum ", "of ", "a ", "buffer ", "page ",
                                  "table ", "entry ", "returns ", "zero ", "when ", "length ", "is ", "0.\n"};
    unsigned pos = 0, w = 1;
    while (pos < sizeof(text)) {
        w = w * 1103515245u + 12345u;
        const char* s = words[(w >> 16) % 16];
        while (*s && pos < sizeof(text)) text[pos++] = (u8)*s++;
    }
    bench_mark(1);
    sink = crc32c(~0u, data, sizeof(data));
    bench_mark(2);
    u8 digest[32];
    sha256(data, sizeof(data), digest);
    bench_mark(3);
    blake2s_state st;
    blake2s_init_param(&st, 32, nullptr, 0);
    blake2s_update(&st, data, sizeof(data));
    blake2s_final(&st, digest);
    bench_mark(4);
    chacha_state cs = {};
    u8 block[64];
    for (unsigned i = 0; i < sizeof(data) / 64; ++i) chacha_keystream_block(&cs, block, 20);
    bench_mark(5);
    size_t len = 0;
    lzo1x_1_compress(text, sizeof(text), packed, &len, wrkmem);
    bench_mark(6);
    size_t out = sizeof(unpacked);
    int r = lzo1x_decompress_safe(packed, len, unpacked, &out);
    bench_mark(7);
    CHECK_EQ(r, LZO_E_OK);
    CHECK(out == sizeof(text) && !memcmp(unpacked, text, sizeof(text)));
    tap_diag("lzo1x: 65536 -> %u bytes", (unsigned)len);
    sink = digest[0] + block[0];
}
