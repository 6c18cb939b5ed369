// A loadable digest module: "sha256" (sha256-lib) as a synchronous hash
// over the kernel's library SHA-256.
#define ORVEX_MODULE 1
#include <generated/utsrelease.h>
#include <orvex/crypto/algapi.h>
#include <orvex/crypto/sha2.h>
#include <orvex/module.h>
#include <orvex/printk.h>

// Offers the library SHA-256 to the crypto layer as a synchronous hash. Loading fills one
// algorithm record and registers it; the init, update and final callbacks then work on a
// sha256_ctx kept in each descriptor, so requests share no hash state. Unloading passes the same
// static record back.
MODULE_INFO(name, "sha256_mod");
MODULE_INFO(vermagic, UTS_RELEASE MODULE_VERMAGIC_SUFFIX);
MODULE_INFO(alias, "crypto-sha256");

// Declared early because the init function stores its address, while the definition below needs
// the init and exit functions.
extern module __this_module;

extern "C" {

static sha256_ctx* ctx_of(shash_descriptor* desc) { return (sha256_ctx*)shash_desc_ctx(desc); }

static int sha256_mod_init_desc(shash_descriptor* desc) {
    sha256_init(ctx_of(desc));
    return 0;
}
static int sha256_mod_update(shash_descriptor* desc, const u8* data, unsigned len) {
    __sha256_update(&ctx_of(desc)->ctx, data, len);
    return 0;
}
static int sha256_mod_final(shash_descriptor* desc, u8* out) {
    sha256_final(ctx_of(desc), out);
    return 0;
}

static shash_alg_record sha256_mod_algs[1];

__attribute__((section(".init.text"))) int sha256_mod_init() {
    shash_alg_record* a = &sha256_mod_algs[0];
    a->init = sha256_mod_init_desc;
    a->update = sha256_mod_update;
    a->final = sha256_mod_final;
    // Sizes the context area that ctx_of casts; anything smaller would let the callbacks write
    // past it.
    a->descsize = sizeof(sha256_ctx);
    a->digestsize = SHA256_DIGEST_SIZE;
    const char name[] = "sha256", driver[] = "sha256-lib";
    // sizeof counts the closing zero, so 7 and 11 bytes are copied.
    for (unsigned i = 0; i < sizeof(name); i++) a->base.cra_name[i] = name[i];
    for (unsigned i = 0; i < sizeof(driver); i++) a->base.cra_driver_name[i] = driver[i];
    a->base.cra_priority = 100;
    a->base.cra_blocksize = SHA256_BLOCK_SIZE;
    a->base.cra_module = &__this_module;
    return crypto_register_shashes(sha256_mod_algs, 1);
}

void sha256_mod_exit() { crypto_unregister_shashes(sha256_mod_algs, 1); }

}  // extern "C"

__attribute__((section(".gnu.linkonce.this_module"), used)) module __this_module = {
    .name = "sha256_mod",
    .init = sha256_mod_init,
    .exit = sha256_mod_exit,
};

__asm__(".section .plt,\"ax\",@nobits\n.section .init.plt,\"ax\",@nobits\n.previous\n");
