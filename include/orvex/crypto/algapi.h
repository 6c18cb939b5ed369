// The crypto API: the registry of named algorithms, transforms, the class
// frames, templates with their instances and spawns, and the class records
// of the public-key cipher, signature and hash classes.
#pragma once

#include <orvex/completion.h>
#include <orvex/kernel.h>
#include <orvex/rwsem.h>
#include <orvex/list.h>
#include <orvex/notifier.h>
#include <orvex/refcount.h>
#include <orvex/scatterlist.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

// The interface has C linkage: loadable modules call it by name.
extern "C" {

struct module;
struct seq_file;
struct scatterlist;
struct crypto_transform;
struct crypto_instance_record;

#define CRYPTO_MAX_ALG_NAME 128
#define CRYPTO_MINALIGN 32

// Algorithm flags.
#define CRYPTO_F_TYPE_MASK 0x0000000fu
#define CRYPTO_F_TYPE_CIPHER 0x1u
#define CRYPTO_F_TYPE_AKCIPHER 0x6u
#define CRYPTO_F_TYPE_SIG 0x7u
#define CRYPTO_F_TYPE_ACOMP 0xau
#define CRYPTO_F_TYPE_SCOMP 0xbu
#define CRYPTO_F_TYPE_SHASH 0xeu
#define CRYPTO_F_TYPE_AHASH 0xfu
#define CRYPTO_F_LARVAL 0x10u
#define CRYPTO_F_DEAD 0x20u
#define CRYPTO_F_DYING 0x40u
#define CRYPTO_F_ASYNC 0x80u
#define CRYPTO_F_NEED_FALLBACK 0x100u
#define CRYPTO_F_DUP_FIRST 0x200u
#define CRYPTO_F_TESTED 0x400u
#define CRYPTO_F_INSTANCE 0x800u
#define CRYPTO_F_INTERNAL 0x2000u
#define CRYPTO_F_OPTIONAL_KEY 0x4000u
#define CRYPTO_F_NOLOAD 0x8000u
#define CRYPTO_F_ALLOCATES_MEMORY 0x10000u
#define CRYPTO_F_FIPS_INTERNAL 0x20000u
#define CRYPTO_F_INHERITED 0x10180u

#define CRYPTO_TFM_NEED_KEY 0x1u
#define CRYPTO_REQ_MAY_SLEEP 0x200u
#define CRYPTO_REQ_MAY_BACKLOG 0x400u
#define CRYPTO_REQ_ON_STACK 0x800u

enum { CRYPTO_EVENT_REQUEST = 0, CRYPTO_EVENT_LOADED = 2 };

struct crypto_algorithm {
    list_head cra_list;
    list_head cra_users;
    u32 cra_flags;
    u32 cra_blocksize;
    u32 cra_ctxsize;
    u32 cra_alignmask;
    u32 cra_reqsize;
    s32 cra_priority;
    refcount_t cra_refcnt;
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const struct crypto_type_frame* cra_type;
    // Plain one-block ciphers (no type frame).
    u32 cia_min_keysize;
    u32 cia_max_keysize;
    int (*cia_setkey)(crypto_transform* tfm, const u8* key, unsigned keylen);
    void (*cia_encrypt)(crypto_transform* tfm, u8* dst, const u8* src);
    void (*cia_decrypt)(crypto_transform* tfm, u8* dst, const u8* src);
    int (*cra_init)(crypto_transform* tfm);
    void (*cra_exit)(crypto_transform* tfm);
    void (*cra_destroy)(crypto_algorithm* alg);
    module* cra_module;
};

struct crypto_type_frame {
    unsigned (*ctxsize)(crypto_algorithm* alg, u32 type, u32 mask);
    unsigned (*extsize)(crypto_algorithm* alg);
    int (*init_tfm)(crypto_transform* tfm);
    void (*show)(seq_file* m, crypto_algorithm* alg);
    int (*report)(void* skb, crypto_algorithm* alg);
    void (*free)(crypto_instance_record* inst);
    void (*destroy)(crypto_algorithm* alg);
    unsigned type;
    u32 maskclear;
    u32 maskset;
    unsigned tfmsize;
    unsigned algsize;
};

struct crypto_transform {
    u32 crt_flags;
    int node;
    crypto_transform* fb;
    void (*exit)(crypto_transform* tfm);
    crypto_algorithm* alg;
};

static inline void* crypto_tfm_ctx(crypto_transform* tfm) {
    return (void*)(((uintptr_t)(tfm + 1) + CRYPTO_MINALIGN - 1) & ~(uintptr_t)(CRYPTO_MINALIGN - 1));
}

struct crypto_larval_record {
    crypto_algorithm alg;
    crypto_algorithm* adult;
    completion done;
    u32 mask;
};

// Completion of a request a caller waits for.
struct crypto_wait {
    completion done;
    int err;
};
void crypto_req_done(void* data, int err);
static inline void crypto_init_wait(crypto_wait* w) {
    init_completion(&w->done);
    w->err = 0;
}
int crypto_wait_req(int err, crypto_wait* w);

// ---- the registry ----
int crypto_register_alg(crypto_algorithm* alg);
void crypto_unregister_alg(crypto_algorithm* alg);
void* crypto_alloc_tfm_node(const char* alg_name, const crypto_type_frame* frontend, u32 type, u32 mask, int node);
void* crypto_create_tfm_node(crypto_algorithm* alg, const crypto_type_frame* frontend, int node);
crypto_transform* crypto_alloc_tfm_plain(crypto_algorithm* alg, u32 type, u32 mask);
void crypto_destroy_tfm(void* mem, crypto_transform* tfm);
crypto_algorithm* crypto_mod_get(crypto_algorithm* alg);
void crypto_mod_put(crypto_algorithm* alg);
void crypto_alg_unref(crypto_algorithm* alg);
unsigned crypto_alg_extsize(crypto_algorithm* alg);
int crypto_type_has_alg(const char* name, const crypto_type_frame* frontend, u32 type, u32 mask);
int crypto_alg_available(const char* name, u32 type, u32 mask);
int crypto_event_register(notifier_entry* nb);
int crypto_event_unregister(notifier_entry* nb);
crypto_algorithm* crypto_lookup_or_load(const char* name, u32 type, u32 mask);
crypto_algorithm* crypto_find_for_frontend(const char* name, const crypto_type_frame* frontend, u32 type, u32 mask);
void crypto_larval_retire(crypto_algorithm* alg);
void crypto_alg_mark_dying(crypto_algorithm* alg);
int crypto_cipher_setkey(crypto_transform* tfm, const u8* key, unsigned keylen);
void crypto_cipher_encrypt_one(crypto_transform* tfm, u8* dst, const u8* src);
static inline bool crypto_is_larval(const crypto_algorithm* alg) { return alg->cra_flags & CRYPTO_F_LARVAL; }
static inline bool crypto_is_dead(const crypto_algorithm* alg) { return alg->cra_flags & CRYPTO_F_DEAD; }

// ---- templates, instances and spawns ----
struct crypto_template_record;
struct crypto_attr_header {
    u16 len;
    u16 type;
};
#define CRYPTOA_ALG 1
#define CRYPTOA_TYPE 2
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_template_record {
    list_head list;
    list_head instances;
    list_head dead;
    module* module;
    work_item free_work;
    int (*create)(crypto_template_record* tmpl, crypto_attr_header** tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn_record;
struct crypto_instance_record {
    crypto_algorithm alg;
    crypto_template_record* tmpl;
    union {
        crypto_spawn_record* spawns;  // before registration
        list_head list;               // after: the template's instance list
    };
    work_item free_work;
};
// The template's private context follows the record, aligned.
static inline void* crypto_instance_ctx(crypto_instance_record* inst) {
    return (void*)(((uintptr_t)(inst + 1) + CRYPTO_MINALIGN - 1) & ~(uintptr_t)(CRYPTO_MINALIGN - 1));
}

struct crypto_spawn_record {
    list_head list;
    crypto_algorithm* alg;
    union {
        crypto_spawn_record* next;      // before registration
        crypto_instance_record* inst;   // after
    };
    const crypto_type_frame* frontend;
    u32 mask;
    bool dead;
    bool registered;
};

int crypto_register_template(crypto_template_record* tmpl);
int crypto_register_templates(crypto_template_record* tmpls, int count);
void crypto_unregister_template(crypto_template_record* tmpl);
void crypto_unregister_templates(crypto_template_record* tmpls, int count);
crypto_template_record* crypto_template_find_or_load(const char* name);
int crypto_register_instance(crypto_template_record* tmpl, crypto_instance_record* inst);
int crypto_grab_spawn(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn_record* spawn);
crypto_transform* crypto_spawn_tfm(crypto_spawn_record* spawn, u32 type, u32 mask);
void* crypto_spawn_tfm2(crypto_spawn_record* spawn);
crypto_attr_type* crypto_get_attr_type(crypto_attr_header** tb);
int crypto_check_attr_type(crypto_attr_header** tb, u32 type, u32* mask_ret);
const char* crypto_attr_alg_name(crypto_attr_header* rta);
int __crypto_inst_setname(crypto_instance_record* inst, const char* name, const char* driver, crypto_algorithm* alg);
void crypto_retire_spawns(crypto_algorithm* alg, list_head* list, crypto_algorithm* nalg);
void crypto_release_list(list_head* list);

// Registry internals shared by the registry, the template code and the
// algorithm manager.
int crypto_registry_insert(crypto_algorithm* alg, list_head* algs_to_put);
int crypto_validate_alg(crypto_algorithm* alg);
int crypto_event_notify(unsigned long val, void* v);
extern list_head crypto_registry;
extern rw_semaphore crypto_registry_lock;
extern blocking_notifier_head crypto_event_chain;

// ---- public-key ciphers ----
struct akcipher_request_record;
struct crypto_akcipher {
    unsigned reqsize;
    crypto_transform base;
};
struct akcipher_alg_record {
    int (*encrypt)(akcipher_request_record* req);
    int (*decrypt)(akcipher_request_record* req);
    int (*set_pub_key)(crypto_akcipher* tfm, const void* key, unsigned keylen);
    int (*set_priv_key)(crypto_akcipher* tfm, const void* key, unsigned keylen);
    unsigned (*max_size)(crypto_akcipher* tfm);
    int (*init)(crypto_akcipher* tfm);
    void (*exit)(crypto_akcipher* tfm);
    crypto_algorithm base;
};
struct akcipher_request_record {
    void (*complete)(void* data, int err);
    void* data;
    crypto_akcipher* tfm;
    u32 flags;
    scatterlist* src;
    scatterlist* dst;
    unsigned src_len;
    unsigned dst_len;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};
struct akcipher_instance_record {
    void (*free)(akcipher_instance_record* inst);
    union {
        struct {
            char head[__builtin_offsetof(akcipher_alg_record, base)];
            crypto_instance_record base;
        } s;
        akcipher_alg_record alg;
    };
};
struct crypto_akcipher_spawn {
    crypto_spawn_record base;
};

static inline akcipher_alg_record* crypto_akcipher_alg(crypto_akcipher* tfm) {
    return container_of(tfm->base.alg, akcipher_alg_record, base);
}
static inline void* akcipher_tfm_ctx(crypto_akcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* akcipher_request_ctx(akcipher_request_record* req) { return req->__ctx; }
static inline void* akcipher_instance_ctx(akcipher_instance_record* inst) { return crypto_instance_ctx(&inst->s.base); }
static inline akcipher_instance_record* akcipher_alg_instance(crypto_akcipher* tfm) {
    return container_of(crypto_akcipher_alg(tfm), akcipher_instance_record, alg);
}
static inline crypto_algorithm* crypto_spawn_akcipher_alg(crypto_akcipher_spawn* spawn) { return spawn->base.alg; }
static inline unsigned crypto_akcipher_maxsize(crypto_akcipher* tfm) { return crypto_akcipher_alg(tfm)->max_size(tfm); }
static inline int crypto_akcipher_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned len) {
    return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, len);
}
static inline int crypto_akcipher_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned len) {
    return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, len);
}
static inline int crypto_akcipher_encrypt(akcipher_request_record* req) { return crypto_akcipher_alg(req->tfm)->encrypt(req); }
static inline int crypto_akcipher_decrypt(akcipher_request_record* req) { return crypto_akcipher_alg(req->tfm)->decrypt(req); }
static inline void akcipher_request_set_tfm(akcipher_request_record* req, crypto_akcipher* tfm) { req->tfm = tfm; }
static inline void akcipher_request_set_crypt(akcipher_request_record* req, scatterlist* src, scatterlist* dst,
                                              unsigned src_len, unsigned dst_len) {
    req->src = src;
    req->dst = dst;
    req->src_len = src_len;
    req->dst_len = dst_len;
}
static inline void akcipher_request_set_callback(akcipher_request_record* req, u32 flags,
                                                 void (*cb)(void*, int), void* data) {
    req->flags = flags;
    req->complete = cb;
    req->data = data;
}
static inline void akcipher_request_complete(akcipher_request_record* req, int err) { req->complete(req->data, err); }

int akcipher_class_register(akcipher_alg_record* alg);
void akcipher_class_unregister(akcipher_alg_record* alg);
int akcipher_instance_register(crypto_template_record* tmpl, akcipher_instance_record* inst);
int akcipher_spawn_grab(crypto_akcipher_spawn* spawn, crypto_instance_record* inst, const char* name, u32 type, u32 mask);
crypto_akcipher* akcipher_alloc_named(const char* name, u32 type, u32 mask);
void crypto_free_akcipher(crypto_akcipher* tfm);
int akcipher_encrypt_flat(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen);
int akcipher_decrypt_flat(crypto_akcipher* tfm, const void* src, unsigned slen, void* dst, unsigned dlen);
extern const crypto_type_frame crypto_akcipher_type;

// ---- signatures ----
struct crypto_sig {
    crypto_transform base;
};
struct sig_alg_record {
    int (*sign)(crypto_sig* tfm, const void* src, unsigned slen, void* dst, unsigned dlen);
    int (*verify)(crypto_sig* tfm, const void* src, unsigned slen, const void* digest, unsigned dlen);
    int (*set_pub_key)(crypto_sig* tfm, const void* key, unsigned keylen);
    int (*set_priv_key)(crypto_sig* tfm, const void* key, unsigned keylen);
    unsigned (*key_size)(crypto_sig* tfm);
    unsigned (*digest_size)(crypto_sig* tfm);
    unsigned (*max_size)(crypto_sig* tfm);
    int (*init)(crypto_sig* tfm);
    void (*exit)(crypto_sig* tfm);
    crypto_algorithm base;
};
struct sig_instance_record {
    void (*free)(sig_instance_record* inst);
    union {
        struct {
            char head[__builtin_offsetof(sig_alg_record, base)];
            crypto_instance_record base;
        } s;
        sig_alg_record alg;
    };
};
static inline sig_alg_record* crypto_sig_alg(crypto_sig* tfm) { return container_of(tfm->base.alg, sig_alg_record, base); }
static inline void* crypto_sig_ctx(crypto_sig* tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void* sig_instance_ctx(sig_instance_record* inst) { return crypto_instance_ctx(&inst->s.base); }
static inline sig_instance_record* sig_alg_instance(crypto_sig* tfm) {
    return container_of(crypto_sig_alg(tfm), sig_instance_record, alg);
}
static inline int crypto_sig_sign(crypto_sig* tfm, const void* src, unsigned slen, void* dst, unsigned dlen) {
    return crypto_sig_alg(tfm)->sign(tfm, src, slen, dst, dlen);
}
static inline int crypto_sig_verify(crypto_sig* tfm, const void* src, unsigned slen, const void* d, unsigned dlen) {
    return crypto_sig_alg(tfm)->verify(tfm, src, slen, d, dlen);
}
static inline int crypto_sig_set_pubkey(crypto_sig* tfm, const void* key, unsigned len) {
    return crypto_sig_alg(tfm)->set_pub_key(tfm, key, len);
}
static inline int crypto_sig_set_privkey(crypto_sig* tfm, const void* key, unsigned len) {
    return crypto_sig_alg(tfm)->set_priv_key(tfm, key, len);
}
static inline unsigned crypto_sig_keysize(crypto_sig* tfm) { return crypto_sig_alg(tfm)->key_size(tfm); }
static inline unsigned crypto_sig_digestsize(crypto_sig* tfm) { return crypto_sig_alg(tfm)->digest_size(tfm); }
static inline unsigned crypto_sig_maxsize(crypto_sig* tfm) { return crypto_sig_alg(tfm)->max_size(tfm); }
int sig_class_register(sig_alg_record* alg);
void sig_class_unregister(sig_alg_record* alg);
int sig_instance_register(crypto_template_record* tmpl, sig_instance_record* inst);
crypto_sig* sig_alloc_named(const char* name, u32 type, u32 mask);
void crypto_free_sig(crypto_sig* tfm);
extern const crypto_type_frame crypto_sig_type;

// ---- synchronous message digests ----
struct crypto_shash {
    crypto_transform base;
};
struct shash_descriptor {
    crypto_shash* tfm;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};
struct shash_alg_record {
    int (*init)(shash_descriptor* desc);
    int (*update)(shash_descriptor* desc, const u8* data, unsigned len);
    int (*final)(shash_descriptor* desc, u8* out);
    int (*finup)(shash_descriptor* desc, const u8* data, unsigned len, u8* out);
    int (*digest)(shash_descriptor* desc, const u8* data, unsigned len, u8* out);
    int (*export_state)(shash_descriptor* desc, void* out);
    int (*import_state)(shash_descriptor* desc, const void* in);
    int (*export_core)(shash_descriptor* desc, void* out);
    int (*import_core)(shash_descriptor* desc, const void* in);
    int (*setkey)(crypto_shash* tfm, const u8* key, unsigned keylen);
    int (*init_tfm)(crypto_shash* tfm);
    void (*exit_tfm)(crypto_shash* tfm);
    unsigned descsize;
    unsigned digestsize;
    unsigned statesize;
    crypto_algorithm base;
};
#define CRYPTO_AHASH_F_VIRT 0x40000u
#define CRYPTO_AHASH_F_NO_FALLBACK 0x80000u
#define CRYPTO_AHASH_F_BLOCK_ONLY 0x1000000u
#define CRYPTO_AHASH_F_FINAL_NONZERO 0x2000000u
#define CRYPTO_AHASH_F_FINUP_MAX 0x4000000u
#define CRYPTO_AHASH_F_NO_EXPORT_CORE 0x8000000u
#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_DESCSIZE 393
#define HASH_MAX_STATESIZE 345

struct shash_instance_record {
    void (*free)(shash_instance_record* inst);
    union {
        struct {
            char head[__builtin_offsetof(shash_alg_record, base)];
            crypto_instance_record base;
        } s;
        shash_alg_record alg;
    };
};
static inline void* shash_instance_ctx(shash_instance_record* inst) { return crypto_instance_ctx(&inst->s.base); }
int shash_register_instance(crypto_template_record* tmpl, shash_instance_record* inst);
int crypto_grab_shash(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type, u32 mask);
// Frees an instance whose context starts with its one spawn.
void shash_free_singlespawn_instance(shash_instance_record* inst);
int crypto_shash_export_core(shash_descriptor* desc, void* out);
int crypto_shash_import_core(shash_descriptor* desc, const void* in);

static inline shash_alg_record* crypto_shash_alg(crypto_shash* tfm) {
    return container_of(tfm->base.alg, shash_alg_record, base);
}
static inline unsigned crypto_shash_digestsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->digestsize; }
static inline unsigned crypto_shash_descsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->descsize; }
static inline void* shash_desc_ctx(shash_descriptor* desc) { return desc->__ctx; }
int crypto_register_shashes(shash_alg_record* algs, int count);
void crypto_unregister_shashes(shash_alg_record* algs, int count);
crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask);
void crypto_free_shash(crypto_shash* tfm);
int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned keylen);
int crypto_shash_init(shash_descriptor* desc);
int crypto_shash_update(shash_descriptor* desc, const u8* data, unsigned len);
int crypto_shash_finup(shash_descriptor* desc, const u8* data, unsigned len, u8* out);
int crypto_shash_final(shash_descriptor* desc, u8* out);
int crypto_shash_digest(shash_descriptor* desc, const u8* data, unsigned len, u8* out);
int crypto_shash_export(shash_descriptor* desc, void* out);
int crypto_shash_import(shash_descriptor* desc, const void* in);
int shash_no_setkey(crypto_shash* tfm, const u8* key, unsigned keylen);
extern const crypto_type_frame crypto_shash_type;

// ---- request message digests ----
struct ahash_request_record;
struct crypto_ahash {
    bool using_shash;
    unsigned statesize;
    unsigned reqsize;
    crypto_transform base;
};
struct ahash_alg_record {
    int (*init)(ahash_request_record* req);
    int (*update)(ahash_request_record* req);
    int (*final)(ahash_request_record* req);
    int (*finup)(ahash_request_record* req);
    int (*digest)(ahash_request_record* req);
    int (*export_state)(ahash_request_record* req, void* out);
    int (*import_state)(ahash_request_record* req, const void* in);
    int (*export_core)(ahash_request_record* req, void* out);
    int (*import_core)(ahash_request_record* req, const void* in);
    int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned keylen);
    int (*init_tfm)(crypto_ahash* tfm);
    void (*exit_tfm)(crypto_ahash* tfm);
    unsigned digestsize;
    unsigned statesize;
    crypto_algorithm base;
};
#define CRYPTO_AHASH_REQ_VIRT 0x1u
struct ahash_request_record {
    void (*complete)(void* data, int err);
    void* data;
    crypto_ahash* tfm;
    u32 flags;
    unsigned nbytes;
    union {
        scatterlist* src;
        const u8* svirt;
    };
    u8* result;
    // The partial block put in front of the data, and what the framework
    // keeps while it finishes an operation after the algorithm completes
    // (the caller's completion, source, count and address flag).
    scatterlist sg_head[2];
    void (*saved_complete)(void* data, int err);
    void* saved_data;
    union {
        scatterlist* saved_src;
        const u8* saved_svirt;
    };
    unsigned saved_nbytes;
    u32 saved_flags;
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};
static inline void* ahash_request_ctx(ahash_request_record* req) { return req->__ctx; }
// The caller's request flags (the address flag is kept) and completion,
// called when an operation that answered -115 or -16 ends.
static inline void ahash_request_set_callback(ahash_request_record* req, u32 flags, void (*complete)(void*, int),
                                              void* data) {
    req->flags = (req->flags & CRYPTO_AHASH_REQ_VIRT) | (flags & ~CRYPTO_AHASH_REQ_VIRT);
    req->complete = complete;
    req->data = data;
}
// The class part of an ahash transform.
typedef crypto_ahash ahash_transform_part;
struct ahash_instance_record {
    void (*free)(ahash_instance_record* inst);
    union {
        struct {
            char head[__builtin_offsetof(ahash_alg_record, base)];
            crypto_instance_record base;
        } s;
        ahash_alg_record alg;
    };
};
int crypto_register_ahashes(ahash_alg_record* algs, int count);
void crypto_unregister_ahashes(ahash_alg_record* algs, int count);
int ahash_register_instance(crypto_template_record* tmpl, ahash_instance_record* inst);
int crypto_grab_ahash(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type, u32 mask);
void ahash_free_singlespawn_instance(ahash_instance_record* inst);
int crypto_ahash_export_core(ahash_request_record* req, void* out);
int crypto_ahash_import_core(ahash_request_record* req, const void* in);
crypto_ahash* crypto_alloc_ahash_named(const char* name, u32 type, u32 mask);
void crypto_free_ahash(crypto_ahash* tfm);
ahash_request_record* ahash_request_alloc(crypto_ahash* tfm, gfp_t gfp);
void ahash_request_free(ahash_request_record* req);
static inline void ahash_request_set_crypt(ahash_request_record* req, scatterlist* src, u8* result, unsigned nbytes) {
    req->src = src;
    req->result = result;
    req->nbytes = nbytes;
    req->flags &= ~CRYPTO_AHASH_REQ_VIRT;
}
static inline void ahash_request_set_virt(ahash_request_record* req, const u8* src, u8* result, unsigned nbytes) {
    req->svirt = src;
    req->result = result;
    req->nbytes = nbytes;
    req->flags |= CRYPTO_AHASH_REQ_VIRT;
}
int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen);
int crypto_ahash_init(ahash_request_record* req);
int crypto_ahash_update(ahash_request_record* req);
int crypto_ahash_finup(ahash_request_record* req);
int crypto_ahash_digest(ahash_request_record* req);
int crypto_ahash_export(ahash_request_record* req, void* out);
int crypto_ahash_import(ahash_request_record* req, const void* in);
bool crypto_hash_alg_has_setkey(crypto_algorithm* alg);
extern const crypto_type_frame crypto_ahash_type;

// ---- scatter-gather copies ----
struct scatter_walk {
    void* addr;
    scatterlist* sg;
    unsigned offset;
};
void scatterwalk_start(scatter_walk* walk, scatterlist* sg);
void scatterwalk_start_at_pos(scatter_walk* walk, scatterlist* sg, unsigned pos);
void memcpy_from_scatterwalk(void* buf, scatter_walk* walk, unsigned nbytes);
void memcpy_to_scatterwalk(scatter_walk* walk, const void* buf, unsigned nbytes);
void memcpy_from_sglist(void* buf, scatterlist* sg, unsigned start, unsigned nbytes);
void memcpy_to_sglist(scatterlist* sg, unsigned start, const void* buf, unsigned nbytes);
void memcpy_sglist(scatterlist* dst, scatterlist* src, unsigned nbytes);
scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len);
void crypto_inc(u8* a, unsigned size);

}  // extern "C"
