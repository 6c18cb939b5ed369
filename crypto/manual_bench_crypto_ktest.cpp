// Guest-instruction figures of the crypto code, measured with the time base
// (12 instructions a tick): the verify dispatch that KEYCTL_PKEY_VERIFY runs
// for a 2048-bit certificate key, add_key of a 2048-bit certificate, and
// acomp "lzo" compressing and decompressing a 4 KiB text page.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_crypto
#include <asm/time.h>
#include <orvex/cred.h>
#include <orvex/crypto/acompress.h>
#include <orvex/crypto/public_key.h>
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <lzo_ktest_data.h>
#include <pkey_ktest_data.h>

KTEST(manual_bench_crypto, instructions) {
    const cred* c = current_cred();
    key_record* kr = keyring_alloc("bench-crypto", c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL,
                                   KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(kr));
    // add_key of the 2048-bit certificate (an update after the first).
    unsigned long t0 = get_tbl();
    key_ref_t ref = nullptr;
    for (int i = 0; i < 10; i++) {
        if (ref) key_ref_put(ref);
        ref = key_add_or_update(make_key_ref(kr, true), "asymmetric", nullptr, cert_leaf, cert_leaf_len,
                                KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA);
        KT_ASSERT(!IS_ERR(ref));
    }
    unsigned long t1 = get_tbl();
    ktest_diag("add_key of a 2048-bit certificate: %lu instructions", (t1 - t0) * 12 / 10);
    key_ref_put(ref);
    // The verify dispatch on the certificate of the key that signed digest32.
    ref = key_add_or_update(make_key_ref(kr, true), "asymmetric", nullptr, cert_k2048, cert_k2048_len,
                            KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KT_ASSERT(!IS_ERR(ref));
    key_record* key = key_ref_to_ptr(ref);
    kernel_pkey_params params = {};
    params.key = key;
    params.encoding = "pkcs1";
    params.hash_algo = "sha256";
    params.in_len = 32;
    params.in2_len = 256;
    t0 = get_tbl();
    int ret = 0;
    for (int i = 0; i < 10; i++) ret = key->index_key.type->asym_verify_signature(&params, digest32, k2048_sig_sha256);
    t1 = get_tbl();
    ktest_diag("PKEY_VERIFY dispatch with a 2048-bit key: %lu instructions (result %d)", (t1 - t0) * 12 / 10, ret);
    key_ref_put(ref);
    keyring_drop_all_links(kr);
    key_put(kr);
    // acomp "lzo" on a text page.
    crypto_acomp* tfm = acomp_alloc_node("lzo", 0, 0, -1);
    KT_ASSERT(!IS_ERR(tfm));
    acomp_request_record* req = acomp_request_alloc(tfm, GFP_KERNEL);
    u8* out = (u8*)kmalloc(8192, GFP_KERNEL);
    u8* back = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(req && out && back);
    scatterlist s, d;
    unsigned long comp = 0, decomp = 0;
    for (int i = 0; i < 10; i++) {
        sg_init_one(&s, page_text, 4096);
        sg_init_one(&d, out, 8192);
        acomp_request_set_params(req, &s, &d, 4096, 8192);
        t0 = get_tbl();
        KT_ASSERT(acomp_compress(req) == 0);
        t1 = get_tbl();
        comp += t1 - t0;
        unsigned n = req->dlen;
        sg_init_one(&s, out, n);
        sg_init_one(&d, back, 4096);
        acomp_request_set_params(req, &s, &d, n, 4096);
        t0 = get_tbl();
        KT_ASSERT(acomp_decompress(req) == 0);
        t1 = get_tbl();
        decomp += t1 - t0;
    }
    ktest_diag("acomp lzo, 4 KiB text page: compress %lu, decompress %lu instructions", comp * 12 / 10,
               decomp * 12 / 10);
    kfree(out);
    kfree(back);
    acomp_request_free(req);
    crypto_free_acomp(tfm);
}
