// ktest: "lzo" and "lzo-rle" through acomp requests: pages round-trip,
// python3-lzo's streams decompress to their pages, split sources go through
// the scratch page, and short destinations, corrupt input and small
// capacities are refused without writing past the destination.
#include <orvex/crypto/acompress.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <lzo_ktest_data.h>

namespace {

// One 4096-byte page with two streams made from it by another LZO library, so decoding is checked
// against output this code did not produce.
struct page_case {
    const char* name;
    const u8* page;
    const u8* lzo1;
    unsigned lzo1_len;
    const u8* lzo999;
    unsigned lzo999_len;
};
const page_case pages[] = {
    {"zero", page_zero, page_zero_lzo1, page_zero_lzo1_len, page_zero_lzo999, page_zero_lzo999_len},
    {"text", page_text, page_text_lzo1, page_text_lzo1_len, page_text_lzo999, page_text_lzo999_len},
    {"random", page_random, page_random_lzo1, page_random_lzo1_len, page_random_lzo999, page_random_lzo999_len},
};

// One request over one-entry tables; the result or the produced length.
int run(crypto_acomp* tfm, bool compress, const u8* src, unsigned slen, u8* dst, unsigned dlen) {
    // Gives a negative error or the produced length, so callers can test both with one comparison.
    acomp_request_record* req = acomp_request_alloc(tfm, GFP_KERNEL);
    if (!req) return -ENOMEM;
    scatterlist s, d;
    sg_init_one(&s, src, slen);
    sg_init_one(&d, dst, dlen);
    acomp_request_set_params(req, &s, &d, slen, dlen);
    int err = compress ? acomp_compress(req) : acomp_decompress(req);
    // On success the request's dlen has changed from capacity to produced length. It must be read
    // before the request is freed.
    int ret = err ? err : (int)req->dlen;
    acomp_request_free(req);
    return ret;
}

}  // namespace

KTEST(crypto_lzo, pages_round_trip_and_library_streams_decompress) {
    const char* names[] = {"lzo", "lzo-rle"};
    // Twice the page size, because incompressible data grows: LZO's worst case for 4096 bytes is
    // 4096 + 256 + 64 + 3 = 4419.
    u8* out = (u8*)kmalloc(8192, GFP_KERNEL);
    u8* back = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(out && back);
    for (const char* name : names) {
        KT_CHECK(crypto_has_acomp(name, 0, 0));
        crypto_acomp* tfm = acomp_alloc_node(name, 0, 0, -1);
        KT_ASSERT(!IS_ERR(tfm));
        for (const page_case& p : pages) {
            int n = run(tfm, true, p.page, 4096, out, 8192);
            KT_CHECK(n > 0);
            // The capacity is exactly one page, so decompression must succeed without any spare
            // room.
            int m = run(tfm, false, out, (unsigned)n, back, 4096);
            KT_CHECK_EQ(m, 4096);
            KT_CHECK(!memcmp(back, p.page, 4096));
            // Streams of Debian's LZO library decode under either name.
            KT_CHECK_EQ(run(tfm, false, p.lzo1, p.lzo1_len, back, 4096), 4096);
            KT_CHECK(!memcmp(back, p.page, 4096));
            KT_CHECK_EQ(run(tfm, false, p.lzo999, p.lzo999_len, back, 4096), 4096);
            KT_CHECK(!memcmp(back, p.page, 4096));
        }
        crypto_free_acomp(tfm);
    }
    kfree(out);
    kfree(back);
}

KTEST(crypto_lzo, lzo_streams_printed_for_the_library) {
    // The streams "lzo" writes are printed ("lzo-stream NAME OFFSET HEX");
    // a host test has python3-lzo decompress them to the pages.
    crypto_acomp* tfm = acomp_alloc_node("lzo", 0, 0, -1);
    KT_ASSERT(!IS_ERR(tfm));
    u8* out = (u8*)kmalloc(8192, GFP_KERNEL);
    KT_ASSERT(out);
    for (const page_case& p : pages) {
        int n = run(tfm, true, p.page, 4096, out, 8192);
        KT_CHECK(n > 0);
        // Each line carries up to 96 bytes: a 200-byte stream prints at offsets 0, 96 and 192, the
        // last with 8 bytes. The offsets let the reader put the stream back together.
        for (int off = 0; off < n; off += 96) {
            char hex[2 * 96 + 1];
            int len = n - off < 96 ? n - off : 96;
            for (int i = 0; i < len; i++) {
                hex[2 * i] = "0123456789abcdef"[out[off + i] >> 4];
                hex[2 * i + 1] = "0123456789abcdef"[out[off + i] & 15];
            }
            // Ends the string after the digits actually written, as the last line is usually
            // shorter; a full line uses all 193 bytes.
            hex[2 * len] = 0;
            ktest_diag("lzo-stream %s %d %s", p.name, off, hex);
        }
        // The total length lets the reader notice lost lines.
        ktest_diag("lzo-stream %s end %d", p.name, n);
    }
    kfree(out);
    crypto_free_acomp(tfm);
}

KTEST(crypto_lzo, split_source_short_destination_and_bad_input) {
    crypto_acomp* tfm = acomp_alloc_node("lzo", 0, 0, -1);
    KT_ASSERT(!IS_ERR(tfm));
    u8* out = (u8*)kmalloc(8192, GFP_KERNEL);
    // The 64 bytes past the page are a guard area that shows writes beyond the destination.
    u8* back = (u8*)kmalloc(4096 + 64, GFP_KERNEL);
    KT_ASSERT(out && back);
    acomp_request_record* req = acomp_request_alloc(tfm, GFP_KERNEL);
    KT_ASSERT(req);
    // A page split over two entries is staged in the scratch page.
    scatterlist src[2], dst[2];
    sg_init_table(src, 2);
    sg_set_buf(&src[0], page_text, 1000);
    sg_set_buf(&src[1], page_text + 1000, 3096);
    sg_init_one(dst, out, 8192);
    acomp_request_set_params(req, src, dst, 4096, 8192);
    KT_CHECK_EQ(acomp_compress(req), 0);
    unsigned n = req->dlen;
    KT_CHECK_EQ(run(tfm, false, out, n, back, 4096), 4096);
    KT_CHECK(!memcmp(back, page_text, 4096));
    // A destination whose first entry is shorter than its length.
    sg_init_table(dst, 2);
    // The two entries are adjacent in memory and together hold 8192 bytes, yet the request is
    // refused: a split destination is not staged as a split source is.
    sg_set_buf(&dst[0], out, 100);
    sg_set_buf(&dst[1], out + 100, 8092);
    acomp_request_set_params(req, src, dst, 4096, 8192);
    KT_CHECK_EQ(acomp_compress(req), -ENOSYS);
    // Compressing into too little room, and decompressing into too little
    // or from corrupt input: -EINVAL, nothing past the destination written.
    memset(back, 0x5c, 4096 + 64);
    // Random data does not shrink, so 4096 bytes cannot fit in 4000. The bytes from 4000 on must
    // keep the fill value.
    KT_CHECK_EQ(run(tfm, true, page_random, 4096, back, 4000), -EINVAL);
    bool untouched = true;
    for (int i = 4000; i < 4096 + 64; i++) untouched &= back[i] == 0x5c;
    KT_CHECK(untouched);
    memset(back, 0x5c, 4096 + 64);
    // One byte short of the page, the tightest capacity that must fail; the check then starts at
    // byte 4095 itself.
    KT_CHECK_EQ(run(tfm, false, page_text_lzo1, page_text_lzo1_len, back, 4095), -EINVAL);
    untouched = true;
    for (int i = 4095; i < 4096 + 64; i++) untouched &= back[i] == 0x5c;
    KT_CHECK(untouched);
    u8 corrupt[64];
    memcpy(corrupt, page_text_lzo1, sizeof(corrupt));
    // In LZO a first byte above 17 asks for that value minus 17 literals. Here that is 255 - 17 =
    // 238, more than the 63 bytes that follow, so the decoder must stop at the end of its input.
    corrupt[0] = 0xff;
    corrupt[1] = 0xff;
    KT_CHECK_EQ(run(tfm, false, corrupt, sizeof(corrupt), back, 4096), -EINVAL);
    acomp_request_free(req);
    kfree(out);
    kfree(back);
    crypto_free_acomp(tfm);
}

KTEST(crypto_lzo, virtual_addresses_and_empty_requests) {
    crypto_acomp* tfm = acomp_alloc_node("lzo-rle", 0, 0, -1);
    KT_ASSERT(!IS_ERR(tfm));
    u8* out = (u8*)kmalloc(8192, GFP_KERNEL);
    u8* back = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(out && back);
    acomp_request_record* req = acomp_request_alloc(tfm, GFP_KERNEL);
    KT_ASSERT(req);
    acomp_request_set_src_nondma(req, page_zero, 4096);
    acomp_request_set_dst_nondma(req, out, 8192);
    KT_CHECK_EQ(acomp_compress(req), 0);
    unsigned n = req->dlen;
    KT_CHECK(n > 0 && n < 100);
    // The same request is turned round: the compressed output becomes the source, with the
    // produced length n and not the 8192-byte capacity.
    acomp_request_set_src_nondma(req, out, n);
    acomp_request_set_dst_nondma(req, back, 4096);
    KT_CHECK_EQ(acomp_decompress(req), 0);
    KT_CHECK_EQ(req->dlen, 4096u);
    KT_CHECK(!memcmp(back, page_zero, 4096));
    scatterlist s;
    sg_init_one(&s, page_zero, 4096);
    // A null destination with no capacity must be refused, even on a request that has just worked
    // with plain addresses.
    acomp_request_set_params(req, &s, nullptr, 4096, 0);
    KT_CHECK_EQ(acomp_compress(req), -EINVAL);
    acomp_request_free(req);
    kfree(out);
    kfree(back);
    crypto_free_acomp(tfm);
}
