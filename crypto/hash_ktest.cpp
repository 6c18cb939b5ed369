// ktest: the synchronous hash class on a block-only test digest (partial
// blocks kept by the framework, export and import of the buffered bytes,
// keys) and request hashes run by an shash over tables in page chunks.
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../kernel/module/module_ktest.h"

namespace {

// A toy digest over 64-byte blocks: a running sum and count of its input.
struct kt_state {
    // These 8 bytes are the digest itself: kt_finup, kt_final and kt_export copy them out raw, so
    // digestsize and the copy lengths must change together with this layout.
    u32 sum, count;
};
// Bytes absorbed through update and through finup since a test last zeroed them. They show how the
// framework divided the input, which the digest alone cannot reveal.
unsigned kt_update_bytes, kt_finup_bytes, kt_max_chunk;

int kt_init(shash_descriptor* d) {
    memset(shash_desc_ctx(d), 0, sizeof(kt_state));
    return 0;
}
// Follows the block-only contract: absorb whole 64-byte blocks and return how many trailing bytes
// were left. For 100 bytes it absorbs 64 and returns 36, and the framework has to keep those 36
// and offer them again.
int kt_update(shash_descriptor* d, const u8* data, unsigned len) {
    kt_state* s = (kt_state*)shash_desc_ctx(d);
    unsigned whole = len - len % 64;
    for (unsigned i = 0; i < whole; i++) s->sum = s->sum * 31 + data[i];
    s->count += whole;
    kt_update_bytes += whole;
    return (int)(len - whole);
}
// Takes a tail of any length, zero included, then writes the digest. The sum advances byte by
// byte, so moving bytes between update and finup changes the counters but not the result.
int kt_finup(shash_descriptor* d, const u8* data, unsigned len, u8* out) {
    kt_state* s = (kt_state*)shash_desc_ctx(d);
    for (unsigned i = 0; i < len; i++) s->sum = s->sum * 31 + data[i];
    s->count += len;
    kt_finup_bytes += len;
    memcpy(out, s, 8);
    return 0;
}
// A plain (not block-only) digest that notes its largest update.
int kt_plain_update(shash_descriptor* d, const u8* data, unsigned len) {
    kt_state* s = (kt_state*)shash_desc_ctx(d);
    for (unsigned i = 0; i < len; i++) s->sum = s->sum * 31 + data[i];
    s->count += len;
    // Remembers the largest single piece, so a test can tell whether long input arrived in bounded
    // chunks.
    if (len > kt_max_chunk) kt_max_chunk = len;
    return 0;
}
int kt_final(shash_descriptor* d, u8* out) {
    memcpy(out, shash_desc_ctx(d), 8);
    return 0;
}
// Accepts exactly four bytes and stores nothing. The key never reaches the digest; only the
// framework's record of whether a key is set is under test.
int kt_setkey(crypto_shash*, const u8*, unsigned keylen) { return keylen == 4 ? 0 : -EINVAL; }
int kt_export(shash_descriptor* d, void* out) {
    memcpy(out, shash_desc_ctx(d), 8);
    return 0;
}

// Builds a keyless record with init, update and finup. The memset has to come first, since it
// leaves final, setkey, export and import null; tests change single fields afterwards, and a
// second call discards those changes.
void make(shash_alg_record* a, const char* name, u32 flags) {
    memset(a, 0, sizeof(*a));
    strscpy(a->base.cra_name, name, CRYPTO_MAX_ALG_NAME);
    snprintf(a->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-kt", name);
    a->base.cra_blocksize = 64;
    a->base.cra_flags = flags;
    a->base.cra_priority = 100;
    a->init = kt_init;
    a->update = kt_update;
    a->finup = kt_finup;
    a->descsize = sizeof(kt_state);
    a->digestsize = 8;
}

// A descriptor with room for its context.
union desc_buf {
    // The context lies directly behind the descriptor, so the union reserves 512 bytes for it. The
    // largest context size checked here is 8 + 65 = 73 bytes.
    shash_descriptor d;
    u8 room[sizeof(shash_descriptor) + 512];
};

}  // namespace

KTEST(crypto_hash, registration_checks) {
    shash_alg_record a;
    make(&a, "kthalf", 0);
    a.export_state = kt_export;  // export without import
    KT_CHECK_EQ(crypto_register_shashes(&a, 1), -EINVAL);
    make(&a, "ktbig", 0);
    a.digestsize = 65;
    KT_CHECK_EQ(crypto_register_shashes(&a, 1), -EINVAL);
    // Rebuilt so that the digestsize of 65 is gone and the refusal below can only come from
    // descsize.
    make(&a, "ktbig", 0);
    a.descsize = 394;
    KT_CHECK_EQ(crypto_register_shashes(&a, 1), -EINVAL);
}

KTEST(crypto_hash, block_only_buffering_export_and_import) {
    static shash_alg_record algs[2];
    make(&algs[0], "ktblock", CRYPTO_AHASH_F_BLOCK_ONLY);
    // Differs from the first record only in the final-nonzero bit, so any change in buffering
    // between the two comes from that bit.
    make(&algs[1], "ktblocknz", CRYPTO_AHASH_F_BLOCK_ONLY | CRYPTO_AHASH_F_FINAL_NONZERO);
    KT_ASSERT(crypto_register_shashes(algs, 2) == 0);
    u8 data[200], out[8];
    for (int i = 0; i < 200; i++) data[i] = (u8)i;
    crypto_shash* tfm = crypto_alloc_shash("ktblock", 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    static desc_buf db;
    shash_descriptor* desc = &db.d;
    desc->tfm = tfm;
    unsigned ds = crypto_shash_descsize(tfm);
    // The framework adds 65 bytes behind the algorithm's own 8: a 64-byte block buffer and one
    // count byte. The buffer therefore starts at offset 8 and the count is the last byte, at
    // offset 72.
    KT_CHECK_EQ(ds, (unsigned)sizeof(kt_state) + 65);
    kt_update_bytes = kt_finup_bytes = 0;
    KT_ASSERT(crypto_shash_init(desc) == 0);
    // The algorithm returns 36 here, but the caller sees 0: the leftover is buffered and is not
    // reported as a short update.
    KT_CHECK_EQ(crypto_shash_update(desc, data, 100), 0);
    KT_CHECK_EQ(kt_update_bytes, 64u);
    KT_CHECK_EQ(((u8*)shash_desc_ctx(desc))[ds - 1], 36);
    // Export puts the 36 buffered bytes and their count at the end of the state.
    u8 state[8 + 65];
    KT_CHECK_EQ(crypto_shash_export(desc, state), 0);
    KT_CHECK_EQ(state[sizeof(state) - 1], 36);
    KT_CHECK(!memcmp(state + 8, data + 64, 36));
    // The 36 buffered bytes and these 28 make exactly one block. It goes through update, giving 64
    // + 64 = 128 bytes there, and finup has nothing left to add.
    KT_CHECK_EQ(crypto_shash_finup(desc, data + 100, 28, out), 0);
    KT_CHECK_EQ(kt_update_bytes, 128u);
    KT_CHECK_EQ(kt_finup_bytes, 0u);
    // The same digest from the exported state.
    u8 out2[8];
    // Import replaces the state that finup has just used up, bringing back sum, count, the 36
    // buffered bytes and their count. Hashing the same 28 bytes must then give the same digest.
    KT_CHECK_EQ(crypto_shash_import(desc, state), 0);
    KT_CHECK_EQ(crypto_shash_finup(desc, data + 100, 28, out2), 0);
    KT_CHECK(!memcmp(out, out2, 8));
    // The buffer holds 64 bytes, so a count of 65 cannot be genuine. Import has to refuse it,
    // because later updates would use the count as a position in the buffer.
    state[sizeof(state) - 1] = 65;
    KT_CHECK_EQ(crypto_shash_import(desc, state), -EOVERFLOW);
    crypto_free_shash(tfm);
    // With the final-needs-data bit a whole block is kept back.
    tfm = crypto_alloc_shash("ktblocknz", 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    // The descriptor is reused for another algorithm, so tfm is switched before init, which finds
    // the algorithm through it and clears the old state.
    desc->tfm = tfm;
    kt_update_bytes = 0;
    KT_ASSERT(crypto_shash_init(desc) == 0);
    KT_CHECK_EQ(crypto_shash_update(desc, data, 64), 0);
    // The whole block waits because the framework cannot know whether more input follows. Had
    // update consumed it, ending the message here would leave finup with no data.
    KT_CHECK_EQ(kt_update_bytes, 0u);
    KT_CHECK_EQ(((u8*)shash_desc_ctx(desc))[crypto_shash_descsize(tfm) - 1], 64);
    crypto_free_shash(tfm);
    crypto_unregister_shashes(algs, 2);
}

KTEST(crypto_hash, keys_and_request_hashes_over_tables) {
    static shash_alg_record a;
    make(&a, "ktkeyed", 0);
    // Without the block-only flag nothing is buffered for the algorithm, so update must absorb
    // every byte and return 0. With finup null, the digest has to be finished through final.
    a.update = kt_plain_update;
    a.finup = nullptr;
    a.final = kt_final;
    a.setkey = kt_setkey;
    KT_ASSERT(crypto_register_shashes(&a, 1) == 0);
    crypto_shash* tfm = crypto_alloc_shash("ktkeyed", 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    static desc_buf db;
    db.d.tfm = tfm;
    u8 out[8], out2[8];
    // An algorithm with a setkey callback starts without a key, and digests are refused until one
    // is accepted.
    KT_CHECK_EQ(crypto_shash_digest(&db.d, (const u8*)"abc", 3, out), -ENOKEY);
    KT_CHECK_EQ(crypto_shash_setkey(tfm, (const u8*)"key!", 4), 0);
    KT_CHECK_EQ(crypto_shash_digest(&db.d, (const u8*)"abc", 3, out), 0);
    // A rejected key also drops the earlier good one: the next digest fails with -ENOKEY instead
    // of quietly running under "key!".
    KT_CHECK_EQ(crypto_shash_setkey(tfm, (const u8*)"k", 1), -EINVAL);
    KT_CHECK_EQ(crypto_shash_digest(&db.d, (const u8*)"abc", 3, out), -ENOKEY);
    KT_CHECK_EQ(crypto_shash_setkey(tfm, (const u8*)"key!", 4), 0);
    // An ahash of the shash name hashes three entries across a page edge in
    // chunks of at most one page, to the shash's flat digest.
    u8* buf = (u8*)kmalloc(3 * 4096, GFP_KERNEL);
    KT_ASSERT(buf);
    // Rounds up to a page boundary. At worst this skips 4095 of the 12288 bytes and leaves 8193,
    // enough for the 8192 bytes filled below.
    u8* page = (u8*)(((uintptr_t)buf + 4095) & ~(uintptr_t)4095);
    for (int i = 0; i < 8192; i++) page[i] = (u8)(i * 13);
    KT_CHECK_EQ(crypto_shash_digest(&db.d, page + 100, 8000, out), 0);
    crypto_ahash* ah = crypto_alloc_ahash_named("ktkeyed", 0, 0);
    KT_ASSERT(!IS_ERR(ah));
    // Only an shash was registered under this name, so the request hash has to be a wrapper around
    // it.
    KT_CHECK(ah->using_shash);
    ahash_request_record* req = ahash_request_alloc(ah, GFP_KERNEL);
    KT_ASSERT(req);
    scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], page + 100, 10);
    // This entry runs from offset 110 to 7110 and crosses the page edge at 4096, with 3986 bytes
    // before it and 3014 after. The three entries add up to 10 + 7000 + 990 = 8000, the same range
    // as the flat digest.
    sg_set_buf(&sg[1], page + 110, 7000);
    sg_set_buf(&sg[2], page + 7110, 990);
    ahash_request_set_crypt(req, sg, out2, 8000);
    // The key set on the shash handle does not carry over: the ahash handle has its own key state
    // and needs its own setkey.
    KT_CHECK_EQ(crypto_ahash_digest(req), -ENOKEY);
    KT_CHECK_EQ(crypto_ahash_setkey(ah, (const u8*)"key!", 4), 0);
    // The flat digest above went through the same update callback and may have left a value larger
    // than a page.
    kt_max_chunk = 0;
    KT_CHECK_EQ(crypto_ahash_digest(req), 0);
    KT_CHECK(!memcmp(out, out2, 8));
    KT_CHECK(kt_max_chunk <= 4096 && kt_max_chunk > 0);
    ahash_request_free(req);
    crypto_free_ahash(ah);
    kfree(buf);
    crypto_free_shash(tfm);
    crypto_unregister_shashes(&a, 1);
}

// ---- a native request hash ----
namespace {
// The same 8-byte layout as kt_state, but kept in the request's context, so each request carries
// its own running hash.
struct kt_req_state {
    u32 sum, count;
};
unsigned kt_native_update_bytes, kt_native_finup_bytes;

// Absorbs the first n bytes of the request's source through a 64-byte bounce buffer, so n may end
// inside a block: for 100 it copies 64 and then 36. Zero bytes leave the state unchanged.
void kt_native_feed(ahash_request_record* req, unsigned n) {
    kt_req_state* s = (kt_req_state*)ahash_request_ctx(req);
    u8 b[64];
    for (unsigned off = 0; off < n; off += 64) {
        unsigned k = n - off < 64 ? n - off : 64;
        // The flag decides whether the source is a plain address or a table, and only the matching
        // field may be read.
        if (req->flags & CRYPTO_AHASH_REQ_VIRT)
            memcpy(b, req->svirt + off, k);
        else
            memcpy_from_sglist(b, req->src, off, k);
        for (unsigned i = 0; i < k; i++) s->sum = s->sum * 31 + b[i];
    }
    s->count += n;
}
int kt_native_init(ahash_request_record* req) {
    memset(ahash_request_ctx(req), 0, sizeof(kt_req_state));
    return 0;
}
// The same contract as kt_update, with the length taken from the request: only the leading whole
// blocks are absorbed, and the size of the tail is returned for the framework to buffer.
int kt_native_update(ahash_request_record* req) {
    unsigned whole = req->nbytes - req->nbytes % 64;
    kt_native_feed(req, whole);
    kt_native_update_bytes += whole;
    return (int)(req->nbytes - whole);
}
int kt_native_finup(ahash_request_record* req) {
    kt_native_feed(req, req->nbytes);
    kt_native_finup_bytes += req->nbytes;
    memcpy(req->result, ahash_request_ctx(req), 8);
    return 0;
}
// One-shot form made of init and finup. The result of init is dropped because it can only be 0.
int kt_native_digest(ahash_request_record* req) {
    kt_native_init(req);
    return kt_native_finup(req);
}
// Copies only the algorithm's own 8 bytes. The buffered tail and its count belong to the
// framework, which appends them.
int kt_native_export(ahash_request_record* req, void* out) {
    memcpy(out, ahash_request_ctx(req), 8);
    return 0;
}
int kt_native_import(ahash_request_record* req, const void* in) {
    memcpy(ahash_request_ctx(req), in, 8);
    return 0;
}
void make_native(ahash_alg_record* a, const char* name) {
    memset(a, 0, sizeof(*a));
    strscpy(a->base.cra_name, name, CRYPTO_MAX_ALG_NAME);
    snprintf(a->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-kt", name);
    a->base.cra_blocksize = 64;
    a->base.cra_priority = 100;
    a->base.cra_flags = CRYPTO_AHASH_F_VIRT | CRYPTO_AHASH_F_BLOCK_ONLY;
    // Reserves the space that ahash_request_ctx returns; without it the callbacks would write
    // their state outside the request.
    a->base.cra_reqsize = sizeof(kt_req_state);
    a->init = kt_native_init;
    a->update = kt_native_update;
    a->finup = kt_native_finup;
    a->digest = kt_native_digest;
    a->export_state = kt_native_export;
    a->import_state = kt_native_import;
    a->digestsize = 8;
    a->statesize = 8;
}
}  // namespace

KTEST(crypto_hash, native_request_hash_buffers_partial_blocks) {
    // Each variant breaks one rule in a fresh record. It can live on the stack because every
    // registration of it is expected to fail.
    ahash_alg_record bad;
    make_native(&bad, "ktnobad");
    bad.statesize = 0;
    KT_CHECK_EQ(crypto_register_ahashes(&bad, 1), -EINVAL);
    make_native(&bad, "ktnobad");
    // One flag asks for a fallback and the other rules it out, so the pair is contradictory.
    bad.base.cra_flags |= CRYPTO_F_NEED_FALLBACK | CRYPTO_AHASH_F_NO_FALLBACK;
    KT_CHECK_EQ(crypto_register_ahashes(&bad, 1), -EINVAL);
    make_native(&bad, "ktnobad");
    bad.finup = nullptr;  // block-only needs finup
    KT_CHECK_EQ(crypto_register_ahashes(&bad, 1), -EINVAL);
    static ahash_alg_record a;
    make_native(&a, "ktnative");
    KT_ASSERT(crypto_register_ahashes(&a, 1) == 0);
    KT_CHECK(!(a.base.cra_flags & CRYPTO_F_NEED_FALLBACK));  // synchronous and takes addresses
    // Registration edits the record: the 8 declared bytes grow by the 64-byte buffer and its count
    // byte. Callers must size export buffers from the enlarged value, as state does below.
    KT_CHECK_EQ(a.statesize, 8u + 65);
    crypto_ahash* tfm = crypto_alloc_ahash_named("ktnative", 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    KT_CHECK(!tfm->using_shash);
    KT_CHECK_EQ(tfm->reqsize, 393u);
    ahash_request_record* req = ahash_request_alloc(tfm, GFP_KERNEL);
    KT_ASSERT(req);
    u8 data[200], out[8], out2[8];
    for (int i = 0; i < 200; i++) data[i] = (u8)(i * 3);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    // The first block straddles the entries, taking 40 bytes from one and 24 from the other. The
    // remaining 36 bytes must be buffered.
    sg_set_buf(&sg[0], data, 40);
    sg_set_buf(&sg[1], data + 40, 60);
    kt_native_update_bytes = kt_native_finup_bytes = 0;
    KT_ASSERT(crypto_ahash_init(req) == 0);
    ahash_request_set_crypt(req, sg, out, 100);
    KT_CHECK_EQ(crypto_ahash_update(req), 0);
    KT_CHECK_EQ(kt_native_update_bytes, 64u);
    u8 state[8 + 65];
    KT_CHECK_EQ(crypto_ahash_export(req, state), 0);
    KT_CHECK_EQ(state[sizeof(state) - 1], 36);
    KT_CHECK(!memcmp(state + 8, data + 64, 36));
    // The source changes from a table to a plain address in the middle of the hash; the buffered
    // bytes must join the new ones regardless of where each came from.
    ahash_request_set_virt(req, data + 100, out, 28);
    KT_CHECK_EQ(crypto_ahash_finup(req), 0);
    // The joined block of 36 + 28 bytes reaches finup in one piece, whereas the shash path above
    // sends such a block through update.
    KT_CHECK_EQ(kt_native_finup_bytes, 64u);
    // The same in one digest over a virtual address.
    ahash_request_set_virt(req, data, out2, 128);
    KT_CHECK_EQ(crypto_ahash_digest(req), 0);
    KT_CHECK(!memcmp(out, out2, 8));
    state[sizeof(state) - 1] = 65;
    KT_CHECK_EQ(crypto_ahash_import(req, state), -EOVERFLOW);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
    crypto_unregister_ahashes(&a, 1);
}

// ---- an asynchronous provider ----
//
// The test module's two "sha256" providers answer -115 (or -16 for a
// request that may be backlogged) and complete when sha256_async_kt_run is
// called. Updates of every size around the 64-byte block must give the
// digest hashlib gives for the same bytes.
extern "C" const char sha256_async_mod_image[], sha256_async_mod_image_end[];

namespace {

struct done_log {
    // Final completions, backlog notices, and the status of the latest final completion.
    int calls, in_progress, err;
};
// For a backlogged request -EINPROGRESS only announces that work has begun. The real completion is
// a second call, so the notice must not count as one.
void note_done(void* data, int err) {
    done_log* log = (done_log*)data;
    if (err == -EINPROGRESS) {
        log->in_progress++;
        return;
    }
    log->calls++;
    log->err = err;
}

// Set once the module is loaded; finished() calls through it to make the provider complete its
// queued work.
int (*async_run)();

// The result of an operation, once the provider completed it.
int finished(int r, done_log* log) {
    // Taken after the operation was submitted but before the provider is run, which works because
    // completions happen only inside async_run. Any other status than the two pending ones is
    // returned as it is. After at most four runs exactly one new completion must exist; none, or
    // more than one, gives -ETIME.
    int before = log->calls;
    if (r != -EINPROGRESS && r != -EBUSY) return r;
    for (int i = 0; i < 4 && log->calls == before; i++) async_run();
    return log->calls == before + 1 ? log->err : -ETIME;
}

u8 async_data[1000];

// sha256 of async_data (byte i = 7 i + 3), from hashlib on the host.
const u8 async_data_sha256[32] = {0x1e, 0x9b, 0xc3, 0x8c, 0xbf, 0x86, 0x0b, 0x9e, 0xc3, 0x19, 0x18,
                                  0xb0, 0x65, 0xf9, 0xb5, 0x24, 0x76, 0xc5, 0x49, 0xa7, 0x82, 0xe0,
                                  0xe7, 0x99, 0x0b, 0xed, 0x8c, 0xe3, 0x86, 0x8d, 0x23, 0x71};
// sha256("abc"), the standard's first example.
const u8 abc_sha256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

}  // namespace

KTEST(crypto_hash, asynchronous_provider_completes_partial_blocks) {
    KT_ASSERT(ktest_module_load(sha256_async_mod_image, sha256_async_mod_image_end) == 0);
    // The symbol belongs to the module, so it can be looked up only after the load above.
    async_run = (int (*)())__symbol_get("sha256_async_kt_run");
    KT_ASSERT(async_run);
    for (unsigned i = 0; i < sizeof(async_data); i++) async_data[i] = (u8)(i * 7 + 3);
    // Pieces around the block size; odd ones through a virtual address,
    // the 200 bytes through a two-entry table.
    const unsigned pieces[] = {1, 63, 64, 65, 127, 200, 3, 477};
    // Chosen by driver name, because both implement the same algorithm and its common name would
    // not say which one is tested.
    const char* drivers[] = {"sha256-async-kt", "sha256-async-nofinup-kt"};
    for (const char* driver : drivers) {
        crypto_ahash* tfm = crypto_alloc_ahash_named(driver, 0, 0);
        KT_ASSERT(!IS_ERR(tfm));
        KT_CHECK(!tfm->using_shash);
        ahash_request_record* req = ahash_request_alloc(tfm, GFP_KERNEL);
        KT_ASSERT(req);
        // The callback writes here through a pointer, so the log must outlive every operation of
        // the request. A new one per driver restarts the call count.
        done_log log = {};
        ahash_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, note_done, &log);
        u8 out[32] = {};
        scatterlist sg[2];
        KT_CHECK_EQ(crypto_ahash_init(req), 0);
        unsigned off = 0;
        // With block-only buffering the bytes held after each piece are 1, 0, 0, 1, 0, 8, 11 and
        // 40. The pieces of 1 and 3 bytes complete no block, so eight updates make six provider
        // calls.
        for (unsigned k = 0; k < ARRAY_SIZE(pieces); k++) {
            unsigned n = pieces[k];
            // Tested before the parity of k: the 200 bytes sit at index 5 and would otherwise go
            // through a virtual address.
            if (n == 200) {
                sg_init_table(sg, 2);
                sg_set_buf(&sg[0], async_data + off, 90);
                sg_set_buf(&sg[1], async_data + off + 90, 110);
                ahash_request_set_crypt(req, sg, out, n);
            } else if (k % 2) {
                ahash_request_set_virt(req, async_data + off, out, n);
            } else {
                sg_init_table(sg, 1);
                sg_set_buf(&sg[0], async_data + off, n);
                ahash_request_set_crypt(req, sg, out, n);
            }
            // The 127 bytes may wait in the provider's backlog.
            ahash_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP | (n == 127 ? CRYPTO_REQ_MAY_BACKLOG : 0),
                                       note_done, &log);
            // Saved before the update, since the backlog notice may arrive at any point up to
            // completion.
            int in_progress = log.in_progress;
            int r = crypto_ahash_update(req);
            // With backlogging allowed, -EBUSY means the request was accepted and is waiting, so
            // finished() treats it as pending and not as a failure.
            if (n == 127) KT_CHECK_EQ(r, -EBUSY);
            KT_CHECK_EQ(finished(r, &log), 0);
            if (n == 127) KT_CHECK_EQ(log.in_progress, in_progress + 1);
            // The caller's request is as it gave it.
            KT_CHECK_EQ(req->nbytes, n);
            // Repeats the choice of source made above. The framework may point the request at its
            // own buffer while joining blocks, and must put the caller's source back by
            // completion.
            KT_CHECK_EQ((bool)(req->flags & CRYPTO_AHASH_REQ_VIRT), n != 200 && k % 2);
            off += n;
        }
        KT_CHECK_EQ(off, 1000u);
        // Bytes short of a block stay with the framework, without a call.
        if (tfm->base.alg->cra_flags & CRYPTO_AHASH_F_BLOCK_ONLY) KT_CHECK_EQ(log.calls, 6);
        ahash_request_set_callback(req, CRYPTO_REQ_MAY_SLEEP, note_done, &log);
        // All 1000 bytes are already in, so finup adds none and only closes the hash. As 1000 is
        // 15 * 64 + 40, a partial block is still outstanding at this point.
        ahash_request_set_virt(req, async_data, out, 0);
        KT_CHECK_EQ(finished(crypto_ahash_finup(req), &log), 0);
        KT_CHECK(!memcmp(out, async_data_sha256, 32));
        // One digest, and a finup of three bytes straight after init.
        memset(out, 0, sizeof(out));
        ahash_request_set_virt(req, async_data, out, 1000);
        KT_CHECK_EQ(finished(crypto_ahash_digest(req), &log), 0);
        KT_CHECK(!memcmp(out, async_data_sha256, 32));
        // Cleared so that the previous digest cannot pass for a new one.
        memset(out, 0, sizeof(out));
        KT_CHECK_EQ(crypto_ahash_init(req), 0);
        ahash_request_set_virt(req, (const u8*)"abc", out, 3);
        KT_CHECK_EQ(finished(crypto_ahash_finup(req), &log), 0);
        KT_CHECK(!memcmp(out, abc_sha256, 32));
        // A request on the caller's stack cannot wait for an asynchronous
        // algorithm.
        req->flags |= CRYPTO_REQ_ON_STACK;
        // The refusal is immediate and is not one of the pending statuses, so no completion is
        // awaited for this request.
        KT_CHECK_EQ(crypto_ahash_update(req), -EAGAIN);
        KT_CHECK_EQ(async_run(), 0);
        ahash_request_free(req);
        crypto_free_ahash(tfm);
    }
}
