// "lzo" and "lzo-rle" as synchronous compressors.  Compression is bounded
// by the destination's capacity: a destination too small for the result
// fails with -EINVAL and nothing past it is written.
#include <orvex/crypto/acompress.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/lzo.h>
#include <orvex/slab.h>
#include <orvex/string.h>

// Registers two synchronous compressors at device init, each a record of callbacks over the LZO
// library. Compression works in memory from lzo_alloc_ctx, whose failure is an error pointer and
// not null. Both records share one decompressor, so a stream from either can be read under both
// names. Every operation takes the capacity from *dlen and replaces it with the produced length
// only on success.
static void* lzo_alloc_ctx() {
    void* ctx = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    return ctx ? ctx : ERR_PTR(-ENOMEM);
}

static void lzo_free_ctx(void* ctx) { kvfree(ctx); }

static int lzo_scompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx) {
    // The library wants a size_t while the caller holds an unsigned, so a local carries the
    // capacity in and the length out.
    size_t out = *dlen;
    if (lzo1x_1_compress_bounded(src, slen, dst, &out, ctx) != LZO_E_OK) return -EINVAL;
    *dlen = (unsigned)out;
    return 0;
}

static int lzorle_scompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx) {
    size_t out = *dlen;
    if (lzorle1x_1_compress_bounded(src, slen, dst, &out, ctx) != LZO_E_OK) return -EINVAL;
    *dlen = (unsigned)out;
    return 0;
}

// Decompression needs no work memory, so ctx goes unused.
static int lzo_sdecompress(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx) {
    size_t out = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &out) != LZO_E_OK) return -EINVAL;
    *dlen = (unsigned)out;
    return 0;
}

static scomp_alg_record lzo_alg = {lzo_scompress, lzo_sdecompress, lzo_alloc_ctx, lzo_free_ctx, nullptr, {}};
static scomp_alg_record lzorle_alg = {lzorle_scompress, lzo_sdecompress, lzo_alloc_ctx, lzo_free_ctx, nullptr, {}};

// Names and priority must be in the record before it is registered, because the class finds it by
// them.
static int lzo_register(scomp_alg_record* alg, const char* name, const char* driver) {
    strscpy(alg->base.cra_name, name, CRYPTO_MAX_ALG_NAME);
    strscpy(alg->base.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
    alg->base.cra_priority = 0;
    return scomp_class_register(alg);
}

static int lzo_mod_init() { return lzo_register(&lzo_alg, "lzo", "lzo-scomp"); }
device_initcall(lzo_mod_init);

static int lzorle_mod_init() { return lzo_register(&lzorle_alg, "lzo-rle", "lzo-rle-scomp"); }
device_initcall(lzorle_mod_init);
