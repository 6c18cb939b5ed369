// Keyrings: keys whose payload is an associative array of links to other
// keys, linking with quota and cycle checks, restrictions, the list of
// named keyrings and the recursive search every lookup uses.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jhash.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "internal.h"

static DEFINE_MUTEX(keyring_serialise_link_lock);
static DEFINE_MUTEX(keyring_serialise_restrict_sem);
static DEFINE_SPINLOCK(keyring_name_lock);

#define KEYRING_PTR_SUBTYPE 0x2ul

static bool keyring_ptr_is_keyring(const void* x) { return (unsigned long)x & KEYRING_PTR_SUBTYPE; }
static key_record* keyring_ptr_to_key(const void* x) { return (key_record*)((unsigned long)x & ~KEYRING_PTR_SUBTYPE); }
static void* keyring_key_to_ptr(key_record* key) {
    if (key->index_key.type == &key_type_keyring) return (void*)((unsigned long)key | KEYRING_PTR_SUBTYPE);
    return key;
}

// ---- index keys ----

void key_set_index_key(keyring_index_key* ik) {
    u32 seed = (u32)(unsigned long)ik->type ^ ((u32)(unsigned long)ik->domain_tag << 7);
    u32 hash = jhash(ik->description, ik->desc_len, seed);
    if (ik->type == &key_type_keyring) {
        if (hash & 0xf) hash = (hash * 17) & ~0xfu;
    } else if (!(hash & 0xf)) {
        hash |= (hash >> 28) | 1;
    }
    ik->hash = hash;
    ik->first[0] = ik->desc_len > 0 ? ik->description[0] : 0;
    ik->first[1] = ik->desc_len > 1 ? ik->description[1] : 0;
}

void key_index_from_key(keyring_index_key* out, const key_record* key) { *out = key->index_key; }

static unsigned long keyring_chunk(const keyring_index_key* ik, int level) {
    int chunk = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
    switch (chunk) {
    case 0: return ik->hash;
    case 1: return ((unsigned long)ik->desc_len << 16) | ((u8)ik->first[0] << 8) | (u8)ik->first[1];
    case 2: return (unsigned long)ik->type;
    case 3: return (unsigned long)ik->domain_tag;
    default: {
        int off = (chunk - 4) * 4;
        if (off >= ik->desc_len) return 0;
        unsigned long v = 0;
        for (int i = 0; i < 4; i++) {
            v <<= 8;
            if (off + i < ik->desc_len) v |= (u8)ik->description[off + i];
        }
        return v;
    }
    }
}

static unsigned long keyring_get_key_chunk(const void* data, int level) {
    return keyring_chunk((const keyring_index_key*)data, level);
}
static unsigned long keyring_get_object_key_chunk(const void* object, int level) {
    return keyring_chunk(&keyring_ptr_to_key(object)->index_key, level);
}
static bool keyring_compare_object(const void* object, const void* data) {
    const keyring_index_key* a = &keyring_ptr_to_key(object)->index_key;
    const keyring_index_key* b = (const keyring_index_key*)data;
    return a->type == b->type && a->domain_tag == b->domain_tag && a->desc_len == b->desc_len &&
           !memcmp(a->description, b->description, a->desc_len);
}
static int keyring_diff_objects(const void* object, const void* data) {
    const keyring_index_key* a = &keyring_ptr_to_key(object)->index_key;
    const keyring_index_key* b = (const keyring_index_key*)data;
    int chunks = 4 + (max(a->desc_len, b->desc_len) + 3) / 4;
    for (int c = 0; c < chunks; c++) {
        unsigned long x = keyring_chunk(a, c * 32) ^ keyring_chunk(b, c * 32);
        if (x) return c * 32 + __builtin_ctzl(x);
    }
    return -1;
}
static void keyring_free_object(void* object) { key_put(keyring_ptr_to_key(object)); }

static const assoc_array_ops keyring_assoc_array_ops = {keyring_get_key_chunk, keyring_get_object_key_chunk,
                                                        keyring_compare_object, keyring_diff_objects,
                                                        keyring_free_object};

// ---- the keyring type ----

static int keyring_preparse(key_preparsed* prep) { return prep->datalen != 0 ? -EINVAL : 0; }
static void keyring_free_preparse(key_preparsed*) {}

static int keyring_instantiate(key_record* keyring, key_preparsed*) {
    assoc_array_init(&keyring->keys);
    const char* d = keyring->index_key.description;
    if (d && d[0] && d[0] != '.') {
        user_namespace* ns = current_user_ns();
        spin_lock(&keyring_name_lock);
        list_add_tail(&keyring->name_link, &ns->keyring_name_list);
        spin_unlock(&keyring_name_lock);
    } else {
        INIT_LIST_HEAD(&keyring->name_link);
    }
    return 0;
}

static void keyring_revoke(key_record* keyring) {
    assoc_array_edit* edit = assoc_array_remove_all(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit) assoc_array_edit_commit(edit);
        key_payload_reserve(keyring, 0);
    }
}

static void keyring_destroy(key_record* keyring) {
    if (keyring->name_link.next && !list_empty(&keyring->name_link)) {
        spin_lock(&keyring_name_lock);
        list_del_init(&keyring->name_link);
        spin_unlock(&keyring_name_lock);
    }
    if (keyring->restrict_link) {
        key_put(keyring->restrict_link->key);
        kfree(keyring->restrict_link);
    }
    assoc_array_free_all(&keyring->keys, &keyring_assoc_array_ops);
}

unsigned long keyring_link_count(const key_record* keyring) { return keyring->keys.nr_leaves_on_tree; }

static void keyring_describe(const key_record* keyring, seq_file* m) {
    if (keyring->index_key.description)
        seq_puts(m, keyring->index_key.description);
    else
        seq_puts(m, "[anon]");
    if (key_is_positive(keyring)) {
        if (keyring->keys.nr_leaves_on_tree != 0)
            seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_iterator_context {
    size_t buflen;
    size_t count;
    key_serial_t* buffer;
};

static int keyring_read_iterator(const void* object, void* data) {
    keyring_read_iterator_context* ctx = (keyring_read_iterator_context*)data;
    const key_record* key = keyring_ptr_to_key(object);
    if (ctx->count >= ctx->buflen) return 1;
    *ctx->buffer++ = key->serial;
    ctx->count += sizeof(key->serial);
    return 0;
}

static long keyring_read(const key_record* keyring, char* buffer, size_t buflen) {
    if (buflen & (sizeof(key_serial_t) - 1)) return -EINVAL;
    if (buffer && buflen) {
        keyring_read_iterator_context ctx = {buflen, 0, (key_serial_t*)buffer};
        assoc_array_walk_all(&keyring->keys, keyring_read_iterator, &ctx);
    }
    return (long)(keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
}

key_type_record key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
};

key_record* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
                          unsigned long flags, keyring_restriction* restrict_link, key_record* dest) {
    key_record* keyring = key_alloc_record(&key_type_keyring, description, uid, gid, c, perm, flags, restrict_link);
    if (!IS_ERR(keyring)) {
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = (key_record*)ERR_PTR(ret);
        }
    }
    return keyring;
}

// ---- searching ----

bool key_default_cmp(const key_record* key, const key_match_data* match) {
    return strcmp(key->index_key.description, (const char*)match->raw_data) == 0;
}

static int keyring_search_iterator(const void* object, void* iterator_data) {
    key_search_ctx* ctx = (key_search_ctx*)iterator_data;
    const key_record* key = keyring_ptr_to_key(object);
    unsigned long kflags = READ_ONCE(key->flags);
    short state = READ_ONCE(key->state);
    if (key->index_key.type != ctx->index_key.type) return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        s64 expiry = READ_ONCE(key->expiry);
        if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) {
            ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
            if (ctx->match_data.cmp(key, &ctx->match_data)) goto skipped;
            return 0;
        }
        if (expiry != KEY_EXPIRY_NONE && ctx->now >= expiry) {
            if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED)) ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
            goto skipped;
        }
    }
    if (!ctx->match_data.cmp(key, &ctx->match_data)) return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = (key_ref_t)ERR_PTR(-EACCES);
        goto skipped;
    }
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (state < 0) {
            ctx->result = (key_ref_t)ERR_PTR(state);
            goto skipped;
        }
    }
    ctx->result = make_key_ref(key, ctx->possessed);
    return 1;
skipped:
    return ctx->skipped_ret;
}

struct keyring_collect {
    key_record* kr[256];
    int n;
};

static int keyring_collect_nested(const void* object, void* data) {
    keyring_collect* c = (keyring_collect*)data;
    if (keyring_ptr_is_keyring(object) && c->n < 256) c->kr[c->n++] = keyring_ptr_to_key(object);
    return 0;
}

static bool keyring_dead_or_revoked(const key_record* k) {
    return READ_ONCE(k->flags) & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_INVALIDATED));
}

// Searches one keyring and (with recursion) those below it; depth counts
// the keyrings on the stack.  1 found, 0 not found, -1 too deep.
static int keyring_search_one(key_record* keyring, key_search_ctx* ctx, int depth, key_record** stack) {
    if (keyring_dead_or_revoked(keyring)) return 0;
    stack[depth - 1] = keyring;
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
        void* object = assoc_array_lookup(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        if (object && ctx->iterator(object, ctx)) return 1;
    } else {
        if (assoc_array_walk_all(&keyring->keys, ctx->iterator, ctx) > 0) return 1;
    }
    if (!(ctx->flags & KEYRING_SEARCH_RECURSE)) return 0;
    keyring_collect* nested = (keyring_collect*)kmalloc(sizeof(keyring_collect), GFP_ATOMIC);
    if (!nested) return 0;
    nested->n = 0;
    assoc_array_walk_all(&keyring->keys, keyring_collect_nested, nested);
    int ret = 0;
    for (int i = 0; i < nested->n && !ret; i++) {
        key_record* k = nested->kr[i];
        if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
            key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
            continue;
        if (depth >= KEYRING_SEARCH_MAX_DEPTH + 1) {
            if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
                ctx->result = (key_ref_t)ERR_PTR(-ELOOP);
                ret = -1;
            }
            continue;
        }
        ret = keyring_search_one(k, ctx, depth + 1, stack);
    }
    kfree(nested);
    if (ret == 1 && !(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) keyring->last_used_at = ctx->now;
    return ret;
}

key_ref_t keyring_find_key_rcu(key_ref_t keyring_ref, key_search_ctx* ctx) {
    key_record* keyring = key_ref_to_ptr(keyring_ref);
    ctx->iterator = keyring_search_iterator;
    ctx->possessed = is_key_possessed(keyring_ref);
    if (keyring->index_key.type != &key_type_keyring) return (key_ref_t)ERR_PTR(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (err < 0) return (key_ref_t)ERR_PTR(err);
    }
    ctx->now = key_now();
    ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);
    // The starting keyring itself may be what is sought.
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        keyring_compare_object(keyring, &ctx->index_key)) {
        ctx->skipped_ret = 2;
        int r = ctx->iterator(keyring_key_to_ptr(keyring), ctx);
        ctx->skipped_ret = 0;
        if (r == 1) goto found;
    }
    {
        key_record* stack[KEYRING_SEARCH_MAX_DEPTH + 2];
        if (keyring_search_one(keyring, ctx, 1, stack) == 1) goto found;
    }
    return ctx->result;
found: {
    key_record* k = key_ref_to_ptr(ctx->result);
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        k->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
    }
    key_get(k);
    return ctx->result;
}
}

key_ref_t keyring_find_key(key_ref_t keyring, key_type_record* type, const char* description, bool recurse) {
    key_search_ctx ctx{};
    ctx.index_key.type = type;
    ctx.index_key.domain_tag = &key_default_domain;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = (u16)strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;
    if (recurse) ctx.flags |= KEYRING_SEARCH_RECURSE;
    key_set_index_key(&ctx.index_key);
    if (type->match_preparse) {
        int r = type->match_preparse(&ctx.match_data);
        if (r < 0) return (key_ref_t)ERR_PTR(r);
    }
    rcu_read_lock();
    key_ref_t key = keyring_find_key_rcu(keyring, &ctx);
    rcu_read_unlock();
    if (type->match_free) type->match_free(&ctx.match_data);
    return key;
}

key_ref_t keyring_find_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key) {
    key_record* keyring = key_ref_to_ptr(keyring_ref);
    void* object = assoc_array_lookup(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object) return nullptr;
    key_record* key = keyring_ptr_to_key(object);
    if (keyring_dead_or_revoked(key)) return nullptr;
    key_get(key);
    return make_key_ref(key, is_key_possessed(keyring_ref));
}

key_record* keyring_find_by_name(const char* name, bool uid_keyring) {
    if (!name) return (key_record*)ERR_PTR(-EINVAL);
    user_namespace* ns = current_user_ns();
    spin_lock(&keyring_name_lock);
    key_record* keyring;
    list_for_each_entry(keyring, &ns->keyring_name_list, name_link) {
        if (from_kuid(ns, keyring->user->uid) == (u32)-1) continue;
        if (key_flag(keyring, KEY_FLAG_REVOKED)) continue;
        if (strcmp(keyring->index_key.description, name)) continue;
        if (uid_keyring) {
            if (!key_flag(keyring, KEY_FLAG_UID_KEYRING)) continue;
        } else {
            if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) continue;
        }
        if (!refcount_inc_not_zero(&keyring->usage)) continue;
        keyring->last_used_at = key_now();
        spin_unlock(&keyring_name_lock);
        return keyring;
    }
    spin_unlock(&keyring_name_lock);
    return (key_record*)ERR_PTR(-ENOKEY);
}

void keyring_free_name_list(list_head* names) {
    spin_lock(&keyring_name_lock);
    list_del_init(names);
    spin_unlock(&keyring_name_lock);
}

// ---- linking ----

static bool keyring_has_restriction_cycle(key_record* dest, keyring_restriction* keyres) {
    while (keyres && keyres->key && keyres->key->index_key.type == &key_type_keyring) {
        if (keyres->key == dest) return true;
        keyres = keyres->key->restrict_link;
    }
    return false;
}

int keyring_detect_cycle(key_record* a, key_record* b) {
    key_search_ctx ctx{};
    key_index_from_key(&ctx.index_key, a);
    ctx.match_data.cmp = [](const key_record* key, const key_match_data* m) { return key == m->raw_data; };
    ctx.match_data.raw_data = a;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
    ctx.cred = current_cred();
    rcu_read_lock();
    key_ref_t r = keyring_find_key_rcu(make_key_ref(b, true), &ctx);
    rcu_read_unlock();
    if (r == (key_ref_t)ERR_PTR(-EAGAIN)) return 0;
    if (IS_ERR(r)) return PTR_ERR(r);
    key_ref_put(r);
    return -EDEADLK;
}

int keyring_link_lock(key_record* keyring, const keyring_index_key* index_key) {
    if (keyring->index_key.type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    if (index_key->type == &key_type_keyring) mutex_lock(&keyring_serialise_link_lock);
    return 0;
}

int keyring_link_begin(key_record* keyring, const keyring_index_key* index_key, assoc_array_edit** edit_out) {
    *edit_out = nullptr;
    if (key_flag(keyring, KEY_FLAG_REVOKED)) return -EKEYREVOKED;
    assoc_array_edit* edit = assoc_array_add(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
    if (IS_ERR(edit)) return (int)PTR_ERR(edit);
    // A new slot costs 4 bytes of the keyring owner's quota.
    if (!edit->dead_leaf) {
        int ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
        if (ret < 0) {
            assoc_array_edit_discard(edit);
            return ret;
        }
    }
    *edit_out = edit;
    return 0;
}

int keyring_link_check_restriction(key_record* keyring, key_record* key) {
    if (!keyring->restrict_link || !keyring->restrict_link->check) return 0;
    return keyring->restrict_link->check(keyring, key->index_key.type, &key->payload, keyring->restrict_link->key);
}

void keyring_link_commit(key_record* keyring, key_record* key, assoc_array_edit** edit) {
    (void)keyring;
    key_get(key);
    (*edit)->leaf = (assoc_array_ptr*)keyring_key_to_ptr(key);
    assoc_array_edit_commit(*edit);
    *edit = nullptr;
}

void keyring_link_end(key_record* keyring, const keyring_index_key* index_key, assoc_array_edit* edit) {
    if (index_key->type == &key_type_keyring) mutex_unlock(&keyring_serialise_link_lock);
    if (edit) {
        if (!edit->dead_leaf) key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
        assoc_array_edit_discard(edit);
    }
    up_write(&keyring->sem);
}

static int keyring_link_with_cycle_check(key_record* keyring, key_record* key, assoc_array_edit** edit) {
    int ret = keyring_link_check_restriction(keyring, key);
    if (ret) return ret;
    if (key->index_key.type == &key_type_keyring) {
        ret = keyring_detect_cycle(keyring, key);
        if (ret) return ret;
    }
    keyring_link_commit(keyring, key, edit);
    return 0;
}

int keyring_add_link(key_record* keyring, key_record* key) {
    int ret = keyring_link_lock(keyring, &key->index_key);
    if (ret) return ret;
    assoc_array_edit* edit = nullptr;
    ret = keyring_link_begin(keyring, &key->index_key, &edit);
    if (!ret) ret = keyring_link_with_cycle_check(keyring, key, &edit);
    keyring_link_end(keyring, &key->index_key, edit);
    return ret;
}

int keyring_link_key(key_record* keyring, key_record* key) { return keyring_add_link(keyring, key); }

int keyring_remove_link(key_record* keyring, key_record* key) {
    if (keyring->index_key.type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit* edit = assoc_array_remove(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else if (!edit) {
        ret = -ENOENT;
    } else {
        assoc_array_edit_commit(edit);
        key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
    return ret;
}

int keyring_move_link(key_record* key, key_record* from, key_record* to, unsigned flags) {
    if (from == to) return 0;
    if (from->index_key.type != &key_type_keyring || to->index_key.type != &key_type_keyring) return -ENOTDIR;
    key_record* first = from < to ? from : to;
    key_record* second = from < to ? to : from;
    down_write(&first->sem);
    down_write(&second->sem);
    bool kr = key->index_key.type == &key_type_keyring;
    if (kr) mutex_lock(&keyring_serialise_link_lock);
    int ret;
    assoc_array_edit* from_edit = nullptr;
    assoc_array_edit* to_edit = nullptr;
    if (!assoc_array_lookup(&from->keys, &keyring_assoc_array_ops, &key->index_key)) {
        ret = -ENOENT;
        goto out;
    }
    from_edit = assoc_array_remove(&from->keys, &keyring_assoc_array_ops, &key->index_key);
    if (IS_ERR(from_edit)) {
        ret = (int)PTR_ERR(from_edit);
        from_edit = nullptr;
        goto out;
    }
    if (key_flag(to, KEY_FLAG_REVOKED)) {
        ret = -EKEYREVOKED;
        goto out;
    }
    to_edit = assoc_array_add(&to->keys, &keyring_assoc_array_ops, &key->index_key, nullptr);
    if (IS_ERR(to_edit)) {
        ret = (int)PTR_ERR(to_edit);
        to_edit = nullptr;
        goto out;
    }
    if ((flags & 1) && to_edit->dead_leaf) {
        ret = -EEXIST;
        goto out;
    }
    if (!to_edit->dead_leaf) {
        ret = key_payload_reserve(to, to->datalen + sizeof(key_serial_t));
        if (ret < 0) goto out;
    }
    ret = keyring_link_check_restriction(to, key);
    if (!ret && kr) ret = keyring_detect_cycle(to, key);
    if (ret) {
        if (!to_edit->dead_leaf) key_payload_reserve(to, to->datalen - sizeof(key_serial_t));
        goto out;
    }
    key_get(key);
    to_edit->leaf = (assoc_array_ptr*)keyring_key_to_ptr(key);
    assoc_array_edit_commit(to_edit);
    to_edit = nullptr;
    assoc_array_edit_commit(from_edit);
    from_edit = nullptr;
    key_payload_reserve(from, from->datalen - sizeof(key_serial_t));
out:
    if (from_edit) assoc_array_edit_discard(from_edit);
    if (to_edit) assoc_array_edit_discard(to_edit);
    if (kr) mutex_unlock(&keyring_serialise_link_lock);
    up_write(&second->sem);
    up_write(&first->sem);
    return ret;
}

int keyring_drop_all_links(key_record* keyring) {
    if (keyring->index_key.type != &key_type_keyring) return -ENOTDIR;
    down_write(&keyring->sem);
    assoc_array_edit* edit = assoc_array_remove_all(&keyring->keys, &keyring_assoc_array_ops);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else {
        if (edit) assoc_array_edit_commit(edit);
        key_payload_reserve(keyring, 0);
    }
    up_write(&keyring->sem);
    return ret;
}

// ---- restrictions ----

static int restrict_link_reject(key_record*, const key_type_record*, const key_payload*, key_record*) { return -EPERM; }

int keyring_set_restriction(key_ref_t keyring_ref, const char* type, const char* restriction) {
    key_record* keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->index_key.type != &key_type_keyring) return -ENOTDIR;
    keyring_restriction* keyres;
    key_type_record* restrict_type = nullptr;
    if (!type) {
        keyres = (keyring_restriction*)kzalloc(sizeof(*keyres), GFP_KERNEL);
        if (!keyres) return -ENOMEM;
        keyres->check = restrict_link_reject;
    } else {
        restrict_type = key_type_find(type);
        if (IS_ERR(restrict_type)) return (int)PTR_ERR(restrict_type);
        if (!restrict_type->lookup_restriction) {
            key_type_release();
            return -ENOENT;
        }
        keyres = restrict_type->lookup_restriction(restriction);
        key_type_release();
        if (IS_ERR(keyres)) return (int)PTR_ERR(keyres);
    }
    down_write(&keyring->sem);
    mutex_lock(&keyring_serialise_restrict_sem);
    int ret = 0;
    if (keyring->restrict_link)
        ret = -EEXIST;
    else if (keyring_has_restriction_cycle(keyring, keyres))
        ret = -EDEADLK;
    else
        keyring->restrict_link = keyres;
    mutex_unlock(&keyring_serialise_restrict_sem);
    up_write(&keyring->sem);
    if (ret < 0) {
        key_put(keyres->key);
        kfree(keyres);
    }
    return ret;
}

// ---- the collector's part ----

bool key_is_dead(const key_record* key, s64 limit) {
    unsigned long f = READ_ONCE(key->flags);
    if (f & ((1ul << KEY_FLAG_DEAD) | (1ul << KEY_FLAG_INVALIDATED))) return true;
    if (key->index_key.domain_tag && key->index_key.domain_tag->removed) return true;
    s64 expiry = READ_ONCE(key->expiry);
    if (expiry != KEY_EXPIRY_NONE) {
        if (!(key->index_key.type->flags & KEY_TYPE_INSTANT_REAP)) expiry += key_gc_delay;
        if (expiry <= limit) return true;
    }
    return false;
}

struct prune_ctx {
    s64 limit;
    bool found;
};

static int keyring_gc_check_iterator(const void* object, void* data) {
    prune_ctx* c = (prune_ctx*)data;
    if (key_is_dead(keyring_ptr_to_key(object), c->limit)) {
        c->found = true;
        return 1;
    }
    return 0;
}

static bool keyring_gc_select_iterator(void* object, void* data) {
    prune_ctx* c = (prune_ctx*)data;
    key_record* key = keyring_ptr_to_key(object);
    if (key_is_dead(key, c->limit)) return false;
    key_get(key);
    return true;
}

void keyring_prune_dead_links(key_record* keyring, s64 limit) {
    if (keyring_dead_or_revoked(keyring)) return;
    prune_ctx c = {limit, false};
    rcu_read_lock();
    assoc_array_walk_all(&keyring->keys, keyring_gc_check_iterator, &c);
    rcu_read_unlock();
    if (!c.found) return;
    down_write(&keyring->sem);
    unsigned long before = keyring->keys.nr_leaves_on_tree;
    assoc_array_collect(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &c);
    unsigned long after = keyring->keys.nr_leaves_on_tree;
    if (after < before) key_payload_reserve(keyring, keyring->datalen - (before - after) * sizeof(key_serial_t));
    up_write(&keyring->sem);
}

void keyring_drop_dead_restriction(key_record* keyring, const key_type_record* dead_type) {
    keyring_restriction* keyres = keyring->restrict_link;
    if (!keyres || keyres->keytype != dead_type) return;
    down_write(&keyring->sem);
    keyres->check = restrict_link_reject;
    key_put(keyres->key);
    keyres->key = nullptr;
    keyres->keytype = nullptr;
    up_write(&keyring->sem);
}

// ---- domain tags ----

static void key_domain_free_rcu(rcu_head* head) { kfree(container_of(head, key_domain_tag, rcu)); }

bool key_domain_tag_put(key_domain_tag* tag) {
    if (!tag || tag == &key_default_domain) {
        if (tag) refcount_dec_and_test(&tag->usage);
        return false;
    }
    if (refcount_dec_and_test(&tag->usage)) {
        call_rcu(&tag->rcu, key_domain_free_rcu);
        return true;
    }
    return false;
}

void key_domain_remove(key_domain_tag* tag) {
    tag->removed = true;
    if (!key_domain_tag_put(tag)) key_gc_schedule_links();
}

extern "C" void key_domain_release(key_domain_tag* tag) { key_domain_remove(tag); }
