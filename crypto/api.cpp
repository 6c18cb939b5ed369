// The crypto registry: algorithm registration and removal, lookups by name
// and priority, larval placeholders for algorithms still being built, the
// "crypto-%s" module autoload, transforms, the one-block cipher helpers and
// /proc/crypto.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/umh.h>
#include <orvex/module.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

LIST_HEAD(crypto_registry);
DECLARE_RWSEM(crypto_registry_lock);
BLOCKING_NOTIFIER_HEAD(crypto_event_chain);

#define CRYPTO_LARVAL_WAIT_JIFFIES 60000ul

static inline crypto_larval_record* to_larval(crypto_algorithm* alg) {
    return container_of(alg, crypto_larval_record, alg);
}

crypto_algorithm* crypto_mod_get(crypto_algorithm* alg) {
    if (!try_module_get(alg->cra_module)) return nullptr;
    refcount_inc(&alg->cra_refcnt);
    return alg;
}
EXPORT_SYMBOL(crypto_mod_get);

void crypto_alg_unref(crypto_algorithm* alg) {
    if (!refcount_dec_and_test(&alg->cra_refcnt)) return;
    if (alg->cra_type && alg->cra_type->destroy) alg->cra_type->destroy(alg);
    if (alg->cra_destroy) alg->cra_destroy(alg);
}

void crypto_mod_put(crypto_algorithm* alg) {
    module* mod = alg->cra_module;
    crypto_alg_unref(alg);
    module_put(mod);
}
EXPORT_SYMBOL(crypto_mod_put);

unsigned crypto_alg_extsize(crypto_algorithm* alg) {
    return alg->cra_ctxsize + (alg->cra_alignmask & ~(u32)(CRYPTO_MINALIGN - 1));
}
EXPORT_SYMBOL(crypto_alg_extsize);

void crypto_req_done(void* data, int err) {
    crypto_wait* wait = (crypto_wait*)data;
    if (err == -EINPROGRESS) return;
    wait->err = err;
    complete(&wait->done);
}
EXPORT_SYMBOL(crypto_req_done);

int crypto_wait_req(int err, crypto_wait* wait) {
    if (err == -EINPROGRESS || err == -EBUSY) {
        wait_for_completion(&wait->done);
        reinit_completion(&wait->done);
        err = wait->err;
    }
    return err;
}

// ---- validation and insertion ----

int crypto_validate_alg(crypto_algorithm* alg) {
    if (!alg->cra_name[0] || !alg->cra_driver_name[0]) return -EINVAL;
    if (alg->cra_alignmask & (alg->cra_alignmask + 1)) return -EINVAL;
    if (alg->cra_alignmask > 127) return -EINVAL;
    if (alg->cra_blocksize > 160) return -EINVAL;
    if (!alg->cra_type && (alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_F_TYPE_CIPHER) {
        if (alg->cra_alignmask > 15 || alg->cra_blocksize > 16) return -EINVAL;
    }
    if (alg->cra_priority < 0) return -EINVAL;
    refcount_set(&alg->cra_refcnt, 1);
    return 0;
}

static void crypto_registry_supersede(crypto_algorithm* alg, list_head* algs_to_put) {
    crypto_algorithm* q;
    list_for_each_entry(q, &crypto_registry, cra_list) {
        if (q == alg) continue;
        if (q->cra_flags & (CRYPTO_F_DEAD | CRYPTO_F_DYING | CRYPTO_F_LARVAL)) continue;
        if (strcmp(q->cra_name, alg->cra_name)) continue;
        if (strcmp(q->cra_driver_name, alg->cra_driver_name) && q->cra_priority > alg->cra_priority) continue;
        crypto_retire_spawns(q, algs_to_put, alg);
    }
}

int crypto_registry_insert(crypto_algorithm* alg, list_head* algs_to_put) {
    if (crypto_is_dead(alg)) return -EAGAIN;
    INIT_LIST_HEAD(&alg->cra_users);
    crypto_algorithm* q;
    list_for_each_entry(q, &crypto_registry, cra_list) {
        if (q == alg) return -EEXIST;
        if (q->cra_flags & (CRYPTO_F_DEAD | CRYPTO_F_DYING)) continue;
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name)) return -EEXIST;
            continue;
        }
        if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return -EEXIST;
    }
    alg->cra_flags |= CRYPTO_F_TESTED;
    list_add(&alg->cra_list, &crypto_registry);
    crypto_registry_supersede(alg, algs_to_put);
    return 0;
}

void crypto_release_list(list_head* list) {
    crypto_algorithm *alg, *n;
    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_unref(alg);
    }
}

static void crypto_dup_destroy(crypto_algorithm* alg) {
    unsigned head = alg->cra_type ? alg->cra_type->algsize : 0;
    kfree((u8*)alg - head);
}

static bool crypto_alg_linked(crypto_algorithm* alg) { return alg->cra_list.next && !list_empty(&alg->cra_list); }

int crypto_register_alg(crypto_algorithm* alg) {
    LIST_HEAD(algs_to_put);
    // A record already in the registry keeps its count: validating it again
    // would reset the count that its users hold.
    if (crypto_alg_linked(alg)) return -EEXIST;
    alg->cra_flags &= ~CRYPTO_F_DEAD;
    int err = crypto_validate_alg(alg);
    if (err) return err;
    if (alg->cra_flags & CRYPTO_F_DUP_FIRST) {
        BUG_ON(alg->cra_destroy);
        unsigned head = alg->cra_type ? alg->cra_type->algsize : 0;
        u8* copy = (u8*)kmemdup((u8*)alg - head, head + sizeof(*alg), GFP_KERNEL);
        if (!copy) return -ENOMEM;
        alg = (crypto_algorithm*)(copy + head);
        alg->cra_destroy = crypto_dup_destroy;
    }
    down_write(&crypto_registry_lock);
    err = crypto_registry_insert(alg, &algs_to_put);
    up_write(&crypto_registry_lock);
    if (!err) crypto_event_notify(CRYPTO_EVENT_LOADED, alg);
    crypto_release_list(&algs_to_put);
    if (err) crypto_alg_unref(alg);
    return err;
}
EXPORT_SYMBOL(crypto_register_alg);

void crypto_unregister_alg(crypto_algorithm* alg) {
    LIST_HEAD(list);
    bool linked = false;
    down_write(&crypto_registry_lock);
    linked = crypto_alg_linked(alg);
    if (linked) {
        alg->cra_flags |= CRYPTO_F_DEAD;
        list_del_init(&alg->cra_list);
        crypto_retire_spawns(alg, &list, nullptr);
    }
    up_write(&crypto_registry_lock);
    if (!linked) {
        pr_warn("Algorithm %s is not registered\n", alg->cra_driver_name);
        return;
    }
    if (!alg->cra_destroy && refcount_read(&alg->cra_refcnt) != 1) {
        WARN_ON(1);
        return;
    }
    crypto_alg_unref(alg);
    crypto_release_list(&list);
}
EXPORT_SYMBOL(crypto_unregister_alg);

// ---- lookup ----

static crypto_algorithm* crypto_registry_find(const char* name, u32 type, u32 mask) {
    crypto_algorithm *q, *alg = nullptr;
    int best = -2;
    list_for_each_entry(q, &crypto_registry, cra_list) {
        if (q->cra_flags & (CRYPTO_F_DEAD | CRYPTO_F_DYING)) continue;
        if ((q->cra_flags ^ type) & mask) continue;
        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best)) continue;
        if (!crypto_mod_get(q)) continue;
        best = q->cra_priority;
        if (alg) crypto_mod_put(alg);
        alg = q;
        if (exact) break;
    }
    return alg;
}

static bool crypto_fips_refused(crypto_algorithm* alg, u32 type, u32 mask) {
    if (type & CRYPTO_F_FIPS_INTERNAL)
        return (mask & CRYPTO_F_FIPS_INTERNAL) && !(alg->cra_flags & CRYPTO_F_FIPS_INTERNAL);
    return alg->cra_flags & CRYPTO_F_FIPS_INTERNAL;
}

static crypto_algorithm* crypto_registry_lookup(const char* name, u32 type, u32 mask) {
    u32 test = 0;
    if (!((type | mask) & CRYPTO_F_TESTED)) test |= CRYPTO_F_TESTED;
    u32 ftype = type & ~CRYPTO_F_FIPS_INTERNAL, fmask = mask & ~CRYPTO_F_FIPS_INTERNAL;
    down_read(&crypto_registry_lock);
    crypto_algorithm* alg = crypto_registry_find(name, ftype | test, fmask | test);
    if (alg && !crypto_is_larval(alg) && crypto_fips_refused(alg, type, mask)) {
        crypto_mod_put(alg);
        alg = (crypto_algorithm*)ERR_PTR(-ENOENT);
    }
    if (!alg && test) {
        alg = crypto_registry_find(name, type, mask);
        if (alg && !crypto_is_larval(alg)) {
            crypto_mod_put(alg);
            alg = (crypto_algorithm*)ERR_PTR(-ELIBBAD);
        }
    }
    up_read(&crypto_registry_lock);
    return alg;
}

static void crypto_larval_release(crypto_algorithm* alg) {
    BUG_ON(!crypto_is_larval(alg));
    crypto_larval_record* larval = to_larval(alg);
    if (!IS_ERR_OR_NULL(larval->adult)) crypto_mod_put(larval->adult);
    kfree(larval);
}

static crypto_larval_record* crypto_larval_alloc(const char* name, u32 type, u32 mask) {
    crypto_larval_record* larval = (crypto_larval_record*)kzalloc(sizeof(*larval), GFP_KERNEL);
    if (!larval) return (crypto_larval_record*)ERR_PTR(-ENOMEM);
    type &= ~CRYPTO_F_TYPE_MASK | (mask ?: CRYPTO_F_TYPE_MASK);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_F_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_release;
    strscpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->done);
    INIT_LIST_HEAD(&larval->alg.cra_users);
    return larval;
}

static crypto_algorithm* crypto_larval_add(const char* name, u32 type, u32 mask) {
    crypto_larval_record* larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval)) return (crypto_algorithm*)larval;
    refcount_set(&larval->alg.cra_refcnt, 2);
    down_write(&crypto_registry_lock);
    crypto_algorithm* alg = crypto_registry_find(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_registry);
    }
    up_write(&crypto_registry_lock);
    if (alg != &larval->alg) kfree(larval);
    return alg;
}

void crypto_larval_retire(crypto_algorithm* alg) {
    crypto_larval_record* larval = to_larval(alg);
    bool unlinked = false;
    down_write(&crypto_registry_lock);
    if (!list_empty(&alg->cra_list)) {
        list_del_init(&alg->cra_list);
        unlinked = true;
    }
    up_write(&crypto_registry_lock);
    if (unlinked) {
        complete_all(&larval->done);
        crypto_alg_unref(alg);
    }
}

static crypto_algorithm* crypto_larval_wait_adult(crypto_algorithm* alg, u32 type, u32 mask) {
    for (;;) {
        crypto_larval_record* larval = to_larval(alg);
        long t = completion_wait_killable_timed(&larval->done, CRYPTO_LARVAL_WAIT_JIFFIES);
        crypto_algorithm* res;
        if (t < 0) {
            res = (crypto_algorithm*)ERR_PTR(-EINTR);
        } else if (!t) {
            res = (crypto_algorithm*)ERR_PTR(-ETIMEDOUT);
        } else if (!larval->adult || PTR_ERR(larval->adult) == -EEXIST) {
            int err = larval->adult ? -EEXIST : -EAGAIN;
            res = crypto_registry_lookup(alg->cra_name, type, mask);
            if (!res) res = (crypto_algorithm*)ERR_PTR(err);
        } else if (IS_ERR(larval->adult)) {
            res = larval->adult;
        } else {
            res = larval->adult;
            if ((res->cra_flags & CRYPTO_F_FIPS_INTERNAL) || !crypto_mod_get(res))
                res = (crypto_algorithm*)ERR_PTR(-EAGAIN);
        }
        crypto_mod_put(alg);
        if (IS_ERR(res) || !crypto_is_larval(res)) return res;
        alg = res;
    }
}

int crypto_event_notify(unsigned long val, void* v) {
    int ok = blocking_notifier_call_chain(&crypto_event_chain, val, v);
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_event_chain, val, v);
    }
    return ok;
}
EXPORT_SYMBOL(crypto_event_notify);

crypto_algorithm* crypto_lookup_or_load(const char* name, u32 type, u32 mask) {
    if (!((type | mask) & CRYPTO_F_INTERNAL)) mask |= CRYPTO_F_INTERNAL;
    if (!name) return (crypto_algorithm*)ERR_PTR(-ENOENT);
    type &= ~(CRYPTO_F_LARVAL | CRYPTO_F_DEAD);
    mask &= ~(CRYPTO_F_LARVAL | CRYPTO_F_DEAD);
    crypto_algorithm* alg = crypto_registry_lookup(name, type, mask);
    if (!alg && !(mask & CRYPTO_F_NOLOAD)) {
        request_module("crypto-%s", name);
        if (!((type ^ CRYPTO_F_NEED_FALLBACK) & mask & CRYPTO_F_NEED_FALLBACK)) request_module("crypto-%s-all", name);
        alg = crypto_registry_lookup(name, type, mask);
    }
    if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg)) return crypto_larval_wait_adult(alg, type, mask);
    if (alg) return alg;
    if (mask & CRYPTO_F_TESTED) return (crypto_algorithm*)ERR_PTR(-ENOENT);
    alg = crypto_larval_add(name, type, mask);
    if (IS_ERR(alg)) return alg;
    if (!crypto_is_larval(alg)) return alg;
    crypto_algorithm* larval = alg;
    int ok = crypto_event_notify(CRYPTO_EVENT_REQUEST, larval);
    if (ok == NOTIFY_STOP) {
        alg = crypto_larval_wait_adult(larval, type, mask);
    } else {
        crypto_mod_put(larval);
        alg = (crypto_algorithm*)ERR_PTR(-ENOENT);
    }
    crypto_larval_retire(larval);
    return alg;
}
EXPORT_SYMBOL(crypto_lookup_or_load);

crypto_algorithm* crypto_find_for_frontend(const char* name, const crypto_type_frame* frontend, u32 type, u32 mask) {
    type &= frontend->maskclear;
    mask &= frontend->maskclear;
    type |= frontend->type;
    mask |= frontend->maskset;
    return crypto_lookup_or_load(name, type, mask);
}
EXPORT_SYMBOL(crypto_find_for_frontend);

int crypto_type_has_alg(const char* name, const crypto_type_frame* frontend, u32 type, u32 mask) {
    crypto_algorithm* alg = crypto_find_for_frontend(name, frontend, type, mask);
    if (IS_ERR(alg)) return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_SYMBOL(crypto_type_has_alg);

int crypto_alg_available(const char* name, u32 type, u32 mask) {
    crypto_algorithm* alg = crypto_lookup_or_load(name, type, mask);
    if (IS_ERR(alg)) return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_SYMBOL(crypto_alg_available);

int crypto_event_register(notifier_entry* nb) { return blocking_notifier_chain_register(&crypto_event_chain, nb); }
EXPORT_SYMBOL(crypto_event_register);
int crypto_event_unregister(notifier_entry* nb) { return blocking_notifier_chain_unregister(&crypto_event_chain, nb); }
EXPORT_SYMBOL(crypto_event_unregister);

void crypto_alg_mark_dying(crypto_algorithm* alg) {
    down_write(&crypto_registry_lock);
    alg->cra_flags |= CRYPTO_F_DYING;
    up_write(&crypto_registry_lock);
}

// ---- transforms ----

static void crypto_tfm_run_exit(crypto_transform* tfm) {
    if (tfm->alg->cra_type && tfm->exit) tfm->exit(tfm);
}

void* crypto_create_tfm_node(crypto_algorithm* alg, const crypto_type_frame* frontend, int node) {
    unsigned head = frontend->tfmsize;
    unsigned total = head + sizeof(crypto_transform) + CRYPTO_MINALIGN + frontend->extsize(alg);
    u8* mem = (u8*)kzalloc_node(total, GFP_KERNEL, node);
    if (!mem) return ERR_PTR(-ENOMEM);
    crypto_transform* tfm = (crypto_transform*)(mem + head);
    tfm->alg = alg;
    tfm->node = node;
    tfm->fb = tfm;
    int err = frontend->init_tfm(tfm);
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err) crypto_tfm_run_exit(tfm);
    }
    if (err) {
        if (err == -EAGAIN) crypto_alg_mark_dying(alg);
        kfree(mem);
        return ERR_PTR(err);
    }
    return mem;
}
EXPORT_SYMBOL(crypto_create_tfm_node);

void* crypto_alloc_tfm_node(const char* alg_name, const crypto_type_frame* frontend, u32 type, u32 mask, int node) {
    for (;;) {
        crypto_algorithm* alg = crypto_find_for_frontend(alg_name, frontend, type, mask);
        if (IS_ERR(alg)) return alg;
        void* tfm = crypto_create_tfm_node(alg, frontend, node);
        if (!IS_ERR(tfm)) return tfm;
        crypto_mod_put(alg);
        if (PTR_ERR(tfm) != -EAGAIN) return tfm;
        if (fatal_signal_pending(current)) return ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_tfm_node);

crypto_transform* crypto_alloc_tfm_plain(crypto_algorithm* alg, u32 type, u32 mask) {
    unsigned size;
    if (alg->cra_type)
        size = (alg->cra_alignmask & ~(u32)(CRYPTO_MINALIGN - 1)) + alg->cra_type->ctxsize(alg, type, mask);
    else {
        BUG_ON((alg->cra_flags & CRYPTO_F_TYPE_MASK) != CRYPTO_F_TYPE_CIPHER);
        size = alg->cra_ctxsize;
    }
    crypto_transform* tfm = (crypto_transform*)kzalloc(sizeof(*tfm) + CRYPTO_MINALIGN + size, GFP_KERNEL);
    if (!tfm) return (crypto_transform*)ERR_PTR(-ENOMEM);
    tfm->alg = alg;
    tfm->fb = tfm;
    int err = 0;
    if (alg->cra_init) err = alg->cra_init(tfm);
    if (err) {
        if (err == -EAGAIN) crypto_alg_mark_dying(alg);
        kfree(tfm);
        return (crypto_transform*)ERR_PTR(err);
    }
    return tfm;
}

void crypto_destroy_tfm(void* mem, crypto_transform* tfm) {
    if (IS_ERR_OR_NULL(mem)) return;
    crypto_algorithm* alg = tfm->alg;
    if (!tfm->exit && alg->cra_exit) alg->cra_exit(tfm);
    crypto_tfm_run_exit(tfm);
    crypto_mod_put(alg);
    kfree_sensitive(mem);
}
EXPORT_SYMBOL(crypto_destroy_tfm);

// ---- plain one-block ciphers ----

int crypto_cipher_setkey(crypto_transform* tfm, const u8* key, unsigned keylen) {
    crypto_algorithm* alg = tfm->alg;
    if (keylen < alg->cia_min_keysize || keylen > alg->cia_max_keysize) return -EINVAL;
    unsigned long am = alg->cra_alignmask;
    if (!((uintptr_t)key & am)) return alg->cia_setkey(tfm, key, keylen);
    u8* buffer = (u8*)kmalloc(keylen + am, GFP_ATOMIC);
    if (!buffer) return -ENOMEM;
    u8* aligned = (u8*)(((uintptr_t)buffer + am) & ~am);
    memcpy(aligned, key, keylen);
    int ret = alg->cia_setkey(tfm, aligned, keylen);
    memzero_explicit(buffer, keylen + am);
    kfree(buffer);
    return ret;
}
EXPORT_SYMBOL(crypto_cipher_setkey);

void crypto_cipher_encrypt_one(crypto_transform* tfm, u8* dst, const u8* src) {
    crypto_algorithm* alg = tfm->alg;
    unsigned long am = alg->cra_alignmask;
    if (!(((uintptr_t)dst | (uintptr_t)src) & am)) {
        alg->cia_encrypt(tfm, dst, src);
        return;
    }
    u8 stack[16 + 15];
    u8* tmp = (u8*)(((uintptr_t)stack + am) & ~am);
    unsigned bs = alg->cra_blocksize;
    memcpy(tmp, src, bs);
    alg->cia_encrypt(tfm, tmp, tmp);
    memcpy(dst, tmp, bs);
}
EXPORT_SYMBOL(crypto_cipher_encrypt_one);

// ---- /proc/crypto ----

static void* c_start(seq_file* m, s64* pos) {
    down_read(&crypto_registry_lock);
    return seq_list_nth(&crypto_registry, *pos);
}
static void* c_next(seq_file* m, void* p, s64* pos) { return seq_list_next(p, &crypto_registry, pos); }
static void c_stop(seq_file* m, void* p) { up_read(&crypto_registry_lock); }

static int crypto_show_alg(seq_file* m, void* p) {
    crypto_algorithm* alg = list_entry((list_head*)p, crypto_algorithm, cra_list);
    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_F_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_F_INTERNAL) ? "yes" : "no");
    if (crypto_is_larval(alg)) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    } else if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
    } else if (!alg->cra_type && (alg->cra_flags & CRYPTO_F_TYPE_MASK) == CRYPTO_F_TYPE_CIPHER) {
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cia_max_keysize);
    } else {
        seq_printf(m, "type         : unknown\n");
    }
    seq_putc(m, '\n');
    return 0;
}

static const seq_ops crypto_seq_ops = {c_start, c_stop, c_next, crypto_show_alg};

static int crypto_proc_init() {
    proc_create_seq("crypto", 0444, nullptr, &crypto_seq_ops);
    return 0;
}
late_initcall(crypto_proc_init);
