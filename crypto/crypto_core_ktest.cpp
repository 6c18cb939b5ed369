// ktest: the crypto registry (priorities, driver names, clashes, bad
// records, autoload requests), the algorithm manager's name parser through a
// test template, instance retirement, and the scatter-gather helpers.
#include <orvex/crypto/algapi.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

int kt_setkey(crypto_transform*, const u8*, unsigned) { return 0; }
void kt_encrypt(crypto_transform*, u8* dst, const u8* src) {
    for (int i = 0; i < 16; i++) dst[i] = (u8)(src[i] ^ 0x5a);
}

// A plain one-block cipher record with the given names and priority.
void make_cipher(crypto_algorithm* alg, const char* name, const char* driver, int prio) {
    // Wipes the whole record, including the registry's own fields, so it must not be called on a
    // record that is still registered. It also leaves cra_type null, which marks a plain cipher.
    memset(alg, 0, sizeof(*alg));
    strscpy(alg->cra_name, name, CRYPTO_MAX_ALG_NAME);
    strscpy(alg->cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
    alg->cra_priority = prio;
    alg->cra_flags = CRYPTO_F_TYPE_CIPHER;
    alg->cra_blocksize = 16;
    alg->cia_min_keysize = 16;
    alg->cia_max_keysize = 32;
    alg->cia_setkey = kt_setkey;
    alg->cia_encrypt = kt_encrypt;
}

// A successful result carries a reference that the caller returns with crypto_mod_put; a failure
// is an error pointer.
crypto_algorithm* lookup(const char* name) { return crypto_lookup_or_load(name, CRYPTO_F_TYPE_CIPHER, CRYPTO_F_TYPE_MASK); }

}  // namespace

KTEST(crypto_registry, priority_and_driver_name_choose) {
    // The registry links the records themselves and does not copy them, as the pointer comparisons
    // below show, so they have static storage.
    static crypto_algorithm lo, hi;
    make_cipher(&lo, "ktx", "ktx-100", 100);
    make_cipher(&hi, "ktx", "ktx-200", 200);
    KT_ASSERT(crypto_register_alg(&lo) == 0);
    KT_ASSERT(crypto_register_alg(&hi) == 0);
    crypto_algorithm* a = lookup("ktx");
    KT_ASSERT(!IS_ERR(a));
    // Both records answer to "ktx" and priority 200 beats 100. The lower one can still be reached
    // through its driver name.
    KT_CHECK(a == &hi);
    crypto_mod_put(a);
    a = lookup("ktx-100");
    KT_ASSERT(!IS_ERR(a));
    KT_CHECK(a == &lo);
    crypto_mod_put(a);
    // A transform encrypts one block through the plain-cipher helpers.
    crypto_transform* tfm = crypto_alloc_tfm_plain(&hi, 0, 0);
    KT_ASSERT(!IS_ERR(tfm));
    // The record was handed over directly and not through a lookup, so this takes the reference
    // that crypto_destroy_tfm gives back.
    crypto_mod_get(&hi);
    u8 key[16] = {}, in[16] = {1, 2, 3}, out[16];
    // One byte below cia_min_keysize must be refused before the cipher's own setkey, which accepts
    // anything, can say yes.
    KT_CHECK_EQ(crypto_cipher_setkey(tfm, key, 15), -EINVAL);
    KT_CHECK_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
    crypto_cipher_encrypt_one(tfm, out, in);
    KT_CHECK_EQ(out[0], 1 ^ 0x5a);
    crypto_destroy_tfm(tfm, tfm);
    crypto_unregister_alg(&hi);
    crypto_unregister_alg(&lo);
    KT_CHECK(IS_ERR(crypto_lookup_or_load("ktx", CRYPTO_F_TYPE_CIPHER, CRYPTO_F_TYPE_MASK | CRYPTO_F_NOLOAD)));
}

KTEST(crypto_registry, clashes_and_bad_records_are_refused) {
    static crypto_algorithm a, b, c;
    make_cipher(&a, "kty", "kty-generic", 100);
    KT_ASSERT(crypto_register_alg(&a) == 0);
    make_cipher(&b, "other", "kty", 100);  // driver name = another's generic name
    KT_CHECK_EQ(crypto_register_alg(&b), -EEXIST);
    // Sharing a generic name is allowed as long as the driver names differ; registering the very
    // same record twice is not.
    make_cipher(&c, "kty", "kty-second", 50);
    KT_CHECK_EQ(crypto_register_alg(&c), 0);
    KT_CHECK_EQ(crypto_register_alg(&c), -EEXIST);
    crypto_unregister_alg(&c);
    crypto_unregister_alg(&a);
    // Each row breaks a rule: 6 and 128 are not one less than a power of two, 161 is too long a
    // block, the priority is negative, and a 32-byte block is too long for a plain cipher.
    struct {
        u32 alignmask, blocksize;
        int prio;
        bool plain;
    } bad[] = {{6, 16, 0, false}, {128, 16, 0, false}, {0, 161, 0, false}, {0, 16, -1, false}, {0, 32, 0, true}};
    static const crypto_type_frame frame = {};
    for (auto& t : bad) {
        crypto_algorithm x;
        make_cipher(&x, "ktbad", "ktbad-generic", t.prio);
        x.cra_alignmask = t.alignmask;
        x.cra_blocksize = t.blocksize;
        // With a type set, the plain-cipher limits do not apply, so the first four rows are
        // refused by the general checks.
        if (!t.plain) x.cra_type = &frame;
        KT_CHECK_EQ(crypto_register_alg(&x), -EINVAL);
    }
    ktest_log_text msg[] = {ktest_log_record("Algorithm kty-generic is not registered")};
    ktest_log_watch(msg, 1);
    // This record was already unregistered above. The second call must do no more than log that
    // fact.
    crypto_unregister_alg(&a);
    ktest_log_unwatch();
    KT_CHECK_EQ(msg[0].seen, 1u);
}

KTEST(crypto_registry, unknown_name_asks_for_modules_then_enoent) {
    // The module requests are fire and forget; the lookup ends with -ENOENT.
    crypto_algorithm* a = crypto_lookup_or_load("ktnothing", 0, 0);
    KT_CHECK_EQ(PTR_ERR(a), -ENOENT);
    // The answer is the same with loading forbidden, so callers see one error code whether or not
    // modules were asked for.
    crypto_algorithm* b = crypto_lookup_or_load("ktnothing", 0, CRYPTO_F_NOLOAD);
    KT_CHECK_EQ(PTR_ERR(b), -ENOENT);
}

// ---- the manager's parser through a template that reports its attributes ----
namespace {
int kt_params;
char kt_first[CRYPTO_MAX_ALG_NAME], kt_second[CRYPTO_MAX_ALG_NAME];
u32 kt_type;
// Slot 0 of tb holds the type attribute, so parameters start at 1 and a null pointer ends them.
// The count is reset on entry, which lets a test put -1 there beforehand and see whether this
// function ran at all.
int kt_create(crypto_template_record*, crypto_attr_header** tb) {
    crypto_attr_type* t = crypto_get_attr_type(tb);
    kt_type = IS_ERR(t) ? 0xdead : t->type;
    kt_params = 0;
    for (int i = 1; tb[i]; i++) {
        const char* n = crypto_attr_alg_name(tb[i]);
        if (i == 1) strscpy(kt_first, n, sizeof(kt_first));
        if (i == 2) strscpy(kt_second, n, sizeof(kt_second));
        kt_params++;
    }
    return -ENODEV;
}
crypto_template_record kt_tmpl = {{}, {}, {}, nullptr, {}, kt_create, "kttpl"};
}  // namespace

KTEST(crypto_manager, template_names_are_parsed) {
    KT_ASSERT(crypto_register_template(&kt_tmpl) == 0);
    KT_CHECK_EQ(crypto_register_template(&kt_tmpl), -EEXIST);
    // Only a comma outside inner brackets separates parameters, so this name has two:
    // "foo(bar(baz),x)" and "qux".
    KT_CHECK_EQ(PTR_ERR(crypto_lookup_or_load("kttpl(foo(bar(baz),x),qux)", 0, 0)), -ENODEV);
    KT_CHECK_EQ(kt_params, 2);
    KT_CHECK_STREQ(kt_first, "foo(bar(baz),x)");
    KT_CHECK_STREQ(kt_second, "qux");
    KT_CHECK(!(kt_type & CRYPTO_F_TESTED));
    char name[160];
    int len = snprintf(name, sizeof(name), "kttpl(");
    // Builds "kttpl(a,a,...,a)" with 31 parameters, the most that are accepted: 6 + 31 * 2 = 68
    // characters, the last one being the closing bracket.
    for (int i = 0; i < 31; i++) len += snprintf(name + len, sizeof(name) - len, "%s%c", "a", i == 30 ? ')' : ',');
    KT_CHECK_EQ(PTR_ERR(crypto_lookup_or_load(name, 0, 0)), -ENODEV);
    KT_CHECK_EQ(kt_params, 31);
    // Turns that closing bracket into a comma and appends "b)", which makes 32 parameters. The
    // parser must refuse the name before create is called, so kt_params stays -1.
    name[len - 1] = ',';
    snprintf(name + len, sizeof(name) - len, "b)");
    kt_params = -1;
    KT_CHECK_EQ(PTR_ERR(crypto_lookup_or_load(name, 0, 0)), -ENOENT);  // 32 parameters
    KT_CHECK_EQ(kt_params, -1);
    // An empty list, a missing bracket, an empty last parameter and an unclosed inner bracket are
    // all refused by the parser, again without reaching create.
    const char* refused[] = {"kttpl()", "kttpl(a", "kttpl(a,)", "kttpl(a(b)"};
    for (const char* r : refused) KT_CHECK_EQ(PTR_ERR(crypto_lookup_or_load(r, 0, 0)), -ENOENT);
    KT_CHECK_EQ(kt_params, -1);
    crypto_unregister_template(&kt_tmpl);
}

KTEST(crypto_manager, pkcs1pad_instance_is_built_then_found) {
    crypto_akcipher* t1 = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(t1));
    KT_CHECK_STREQ(t1->base.alg->cra_driver_name, "pkcs1pad(rsa-generic)");
    KT_CHECK_EQ(t1->base.alg->cra_priority, 100);
    crypto_akcipher* t2 = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(t2));
    // The same record behind both transforms shows that the second request found the registered
    // instance and did not build another.
    KT_CHECK(t1->base.alg == t2->base.alg);
    crypto_free_akcipher(t2);
    crypto_free_akcipher(t1);
    // An unknown hash name is an invalid argument to the template, whereas a missing inner
    // algorithm is reported as not found.
    KT_CHECK_EQ(PTR_ERR(sig_alloc_named("pkcs1(rsa,md4)", 0, 0)), -EINVAL);
    KT_CHECK_EQ(PTR_ERR(akcipher_alloc_named("pkcs1pad(ktnothing)", 0, 0)), -ENOENT);
}

KTEST(crypto_manager, better_inner_algorithm_retires_instance) {
    crypto_akcipher* t1 = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(t1));
    crypto_algorithm* old_inst = t1->base.alg;
    crypto_free_akcipher(t1);
    // A second "rsa" of higher priority: the instance on rsa-generic dies.
    static akcipher_alg_record better;
    crypto_akcipher* raw = akcipher_alloc_named("rsa-generic", 0, 0);
    KT_ASSERT(!IS_ERR(raw));
    akcipher_alg_record* generic = crypto_akcipher_alg(raw);
    better = *generic;
    // The copy is wanted only for the operations. The common part also holds the registry state of
    // the live rsa-generic record, so it is cleared and then given new names and a priority.
    memset(&better.base, 0, sizeof(better.base));
    strscpy(better.base.cra_name, "rsa", CRYPTO_MAX_ALG_NAME);
    strscpy(better.base.cra_driver_name, "rsa-kt", CRYPTO_MAX_ALG_NAME);
    better.base.cra_priority = 300;
    // The copied operations work on a context of this size, so it must be restored after the
    // clearing, and read before the transform on rsa-generic is freed.
    better.base.cra_ctxsize = generic->base.cra_ctxsize;
    crypto_free_akcipher(raw);
    KT_ASSERT(akcipher_class_register(&better) == 0);
    KT_CHECK(old_inst->cra_flags & CRYPTO_F_DEAD);
    crypto_akcipher* t2 = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(t2));
    KT_CHECK_STREQ(t2->base.alg->cra_driver_name, "pkcs1pad(rsa-kt)");
    crypto_free_akcipher(t2);
    // Removing the better algorithm also ends the instance built on it, so the next request must
    // build one on rsa-generic again. The transform using it is freed first.
    akcipher_class_unregister(&better);
    crypto_akcipher* t3 = akcipher_alloc_named("pkcs1pad(rsa)", 0, 0);
    KT_ASSERT(!IS_ERR(t3));
    KT_CHECK_STREQ(t3->base.alg->cra_driver_name, "pkcs1pad(rsa-generic)");
    crypto_free_akcipher(t3);
}

// ---- scatter-gather helpers ----

KTEST(crypto_scatterwalk, copies_follow_chains_and_chunks) {
    u8* a = (u8*)kmalloc(16384, GFP_KERNEL);
    u8* b = (u8*)kmalloc(16384, GFP_KERNEL);
    KT_ASSERT(a && b);
    for (int i = 0; i < 16384; i++) a[i] = (u8)(i * 7);
    // Two tables chained: [a 0..99] [a 100..10099] -> [a 10100..10199]
    scatterlist t1[3], t2[1];
    // Three entries for two buffers: the last one is given up to the link that sg_chain writes.
    sg_init_table(t1, 3);
    sg_set_buf(&t1[0], a, 100);
    // 10000 contiguous bytes are longer than a 4096-byte page, so a copy has to go on correctly
    // past page borders inside a single entry.
    sg_set_buf(&t1[1], a + 100, 10000);
    sg_init_table(t2, 1);
    sg_set_buf(&t2[0], a + 10100, 100);
    sg_chain(t1, 3, t2);
    memset(b, 0, 16384);
    memcpy_from_sglist(b, t1, 0, 10200);
    KT_CHECK(!memcmp(a, b, 10200));
    memset(b, 0, 16384);
    memcpy_from_sglist(b, t1, 50, 10150);
    KT_CHECK(!memcmp(a + 50, b, 10150));
    // An empty copy at the very end of the data must return without looking for a further entry.
    memcpy_from_sglist(b, t1, 10200, 0);
    scatterlist tmp[2];
    KT_CHECK(scatterwalk_ffwd(tmp, t1, 0) == t1);
    // An offset on an entry border gives that entry itself. Only an offset inside an entry needs
    // tmp: skipping 150 bytes leaves 10000 - 50 = 9950 in the second entry, and tmp then leads on
    // to the rest, 10050 bytes in all.
    KT_CHECK(scatterwalk_ffwd(tmp, t1, 100) == &t1[1]);
    scatterlist* f = scatterwalk_ffwd(tmp, t1, 150);
    KT_ASSERT(f == tmp);
    KT_CHECK_EQ(tmp[0].length, 9950u);
    memset(b, 0, 16384);
    memcpy_from_sglist(b, f, 0, 10050);
    KT_CHECK(!memcmp(a + 150, b, 10050));
    // Table to table, and writing into a table.
    scatterlist d[1];
    sg_init_one(d, b, 10200);
    memset(b, 0, 16384);
    memcpy_sglist(d, t1, 10200);
    KT_CHECK(!memcmp(a, b, 10200));
    // Source and destination are the same table here, and the data must come through unchanged.
    memcpy_sglist(t1, t1, 10200);
    KT_CHECK(!memcmp(a, b, 10200));
    u8 pattern[300];
    for (int i = 0; i < 300; i++) pattern[i] = (u8)~i;
    // Bytes 9890 to 10099 are the last 210 of the second entry; the other 90 go to the entry
    // behind the link.
    memcpy_to_sglist(t1, 9890, pattern, 300);  // across the chain into the last entry
    KT_CHECK(!memcmp(a + 9890, pattern, 300));
    kfree(a);
    kfree(b);
}

// The buffer is one big-endian number: the last byte is raised first and a carry moves towards the
// front. All 0xff wraps to zero, and the 5-byte case carries across four bytes into the first.
KTEST(crypto_scatterwalk, counter_increment) {
    struct {
        u8 in[16];
        unsigned size;
        u8 out[16];
    } cases[] = {
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 16, {}},
        {{0, 0, 0, 0xff}, 4, {0, 0, 1, 0}},
        {{1, 0xff, 0xff, 0xff, 0xff}, 5, {2, 0, 0, 0, 0}},
        {{0, 0, 0, 0, 0, 0xfe}, 6, {0, 0, 0, 0, 0, 0xff}},
        {{0xff, 0xff, 0xff}, 3, {0, 0, 0}},
    };
    for (auto& c : cases) {
        u8 buf[17];
        memcpy(buf + 1, c.in, c.size);  // unaligned on purpose
        crypto_inc(buf + 1, c.size);
        KT_CHECK(!memcmp(buf + 1, c.out, c.size));
    }
}
