// Key requests: a search of the caller's keyrings, and when nothing is
// found the construction of a new key by the "/sbin/request-key" helper,
// which holds an authorisation key for it while it runs.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/umh.h>
#include <orvex/user_namespace.h>

#include "internal.h"

// Finds a key for the caller or has one built. key_request_and_link searches first; a miss with
// callout data goes on to key_construct_and_link, which links an unfinished key, drops its locks
// and runs the key type's own hook or the user-space helper. An authorisation key ties the steps
// together: it records the target, the destination and the requester's credentials, and it is
// retired when the construction ends. request_key_with_auxdata then waits until the key is ready,
// also when another task is building it.
#define KEY_NEGATIVE_TIMEOUT 60

// ---- the authorisation key type ----

static void rka_free_rcu(rcu_head* head) {
    key_request_auth_record* rka = container_of(head, key_request_auth_record, rcu);
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred) cred_put(rka->cred);
    kfree(rka->callout_info);
    kfree(rka);
}

// Accepts null, which is what a revoked key's payload holds. The free waits for an RCU grace
// period, so a reader that already has the pointer can finish.
static void rka_put(key_request_auth_record* rka) {
    if (rka && refcount_dec_and_test(&rka->usage)) call_rcu(&rka->rcu, rka_free_rcu);
}

static int rka_preparse(key_preparsed*) { return 0; }
static void rka_free_preparse(key_preparsed*) {}
static int rka_instantiate(key_record* key, key_preparsed* prep) {
    // The record itself becomes the payload: the key takes over the creator's single reference,
    // which rka_revoke later drops.
    key->payload.data[0] = (void*)prep->data;
    return 0;
}
static void rka_describe(const key_record* key, seq_file* m) {
    key_request_auth_record* rka = get_request_key_auth(key);
    seq_puts(m, "key:");
    seq_puts(m, key->index_key.description);
    if (key_is_positive(key) && rka) seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}
static long rka_read(const key_record* key, char* buffer, size_t buflen) {
    // Returns the full length even when less is copied: with 10 bytes of callout data and a buffer
    // of 4, it copies 4 and returns 10. After a revocation there is no record left to read.
    key_request_auth_record* rka = get_request_key_auth(key);
    if (!rka) return -EKEYREVOKED;
    size_t datalen = rka->callout_len;
    if (buffer && buflen > 0) memcpy(buffer, rka->callout_info, min(buflen, datalen));
    return (long)datalen;
}
static void rka_revoke(key_record* key) {
    key_request_auth_record* rka = get_request_key_auth(key);
    // Cleared before the put, so later users find null instead of a dying record. A destroy that
    // follows a revocation therefore does not drop the reference twice.
    __atomic_store_n(&key->payload.data[0], nullptr, __ATOMIC_RELEASE);
    rka_put(rka);
}
static void rka_destroy(key_record* key) { rka_revoke(key); }

key_type_record key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = 44,
    .preparse = rka_preparse,
    .free_preparse = rka_free_preparse,
    .instantiate = rka_instantiate,
    .revoke = rka_revoke,
    .destroy = rka_destroy,
    .describe = rka_describe,
    .read = rka_read,
};

key_record* key_request_auth_new(key_record* target, const char* op, const void* callout_info, size_t callout_len,
                                 key_record* dest_keyring) {
    // Builds the record and the authorisation key that carries it. The key is not linked to a
    // keyring here; the caller owns the returned reference.
    key_request_auth_record* rka = (key_request_auth_record*)kzalloc(sizeof(*rka), GFP_KERNEL);
    if (!rka) return (key_record*)ERR_PTR(-ENOMEM);
    refcount_set(&rka->usage, 1);
    // One byte is copied even for a length of 0, so callout_info must point to readable memory; an
    // empty string will do.
    rka->callout_info = kmemdup(callout_info, callout_len ? callout_len : 1, GFP_KERNEL);
    if (!rka->callout_info) {
        kfree(rka);
        return (key_record*)ERR_PTR(-ENOMEM);
    }
    rka->callout_len = callout_len;
    strscpy(rka->op, op, sizeof(rka->op));
    const cred* c = current_cred();
    // A request made while servicing another one inherits the first requester's credentials and
    // pid, so the helper acts for that task and not for the one in between.
    if (c->request_key_auth) {
        key_record* auth = c->request_key_auth;
        down_read(&auth->sem);
        if (key_flag(auth, KEY_FLAG_REVOKED)) {
            up_read(&auth->sem);
            // The record holds no references yet, so plain frees are enough. Later failures go
            // through rka_put instead.
            kfree(rka->callout_info);
            kfree(rka);
            return (key_record*)ERR_PTR(-EKEYREVOKED);
        }
        key_request_auth_record* irka = get_request_key_auth(auth);
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&auth->sem);
    } else {
        rka->cred = get_cred(c);
        rka->pid = task_tgid_vnr(current);
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);
    char desc[20];
    // The target's serial in hex, for example "ff" for 255. key_get_instantiation_authkey forms
    // the same string to find the key.
    snprintf(desc, sizeof(desc), "%x", (unsigned)target->serial);
    // A possessor gets 0x1b, which is view, read, search and link but not write; the owner gets
    // view.
    key_record* authkey = key_alloc_record(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c, 0x1b010000u,
                                           KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(authkey)) {
        rka_put(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        key_put(authkey);
        rka_put(rka);
        return (key_record*)ERR_PTR(ret);
    }
    return authkey;
}

key_record* key_get_instantiation_authkey(key_serial_t target_id) {
    char description[16];
    snprintf(description, sizeof(description), "%x", (unsigned)target_id);
    // Looks for the authorisation key of the target in the caller's own keyrings and returns it
    // with a reference.
    key_search_ctx ctx{};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.domain_tag = &key_default_domain;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = (u16)strlen(description);
    key_set_index_key(&ctx.index_key);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    rcu_read_lock();
    key_ref_t authkey_ref = key_search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (IS_ERR(authkey_ref)) {
        // -EAGAIN means that nothing matched; callers see it as -ENOKEY.
        if (authkey_ref == (key_ref_t)ERR_PTR(-EAGAIN)) return (key_record*)ERR_PTR(-ENOKEY);
        return (key_record*)authkey_ref;
    }
    key_record* authkey = key_ref_to_ptr(authkey_ref);
    // A revocation can come between the search and this point, so the flag is tested again.
    if (key_flag(authkey, KEY_FLAG_REVOKED)) {
        key_put(authkey);
        return (key_record*)ERR_PTR(-EKEYREVOKED);
    }
    return authkey;
}

void complete_request_key(key_record* authkey, int error) {
    // On an error the target is rejected, so it answers with -ENOKEY until the timeout has passed.
    // Otherwise just the authorisation key is revoked, as filling in the target was the helper's
    // part. That way is also taken when the record is already gone.
    key_request_auth_record* rka = get_request_key_auth(authkey);
    key_record* key = rka ? rka->target_key : nullptr;
    if (error < 0 && key)
        key_reject_and_link(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, authkey);
    else
        key_revoke(authkey);
}

// ---- the upcall ----

static int umh_keys_init(usermode_helper_info* info, cred* c) {
    // The helper's credentials get the prepared keyring as their session, so the helper possesses
    // the authorisation key linked there.
    key_record* keyring = (key_record*)info->data;
    return key_install_session_keyring(c, keyring);
}

// Drops the reference handed to usermode_helper_prepare; the helper's credentials took their own.
static void umh_keys_cleanup(usermode_helper_info* info) { key_put((key_record*)info->data); }

static int key_call_request_helper(key_record* authkey, void*) {
    // Prepares a session keyring for the helper, starts it and waits for it to exit. The ways out
    // all pass through complete_request_key, so waiters on the target are not left hanging by a
    // failure.
    key_request_auth_record* rka = get_request_key_auth(authkey);
    key_record* key = rka->target_key;
    const cred* c = current_cred();
    key_record* usk;
    int ret = key_user_keyrings_get(nullptr, &usk);
    if (ret < 0) goto error_alloc;
    {
        char desc[20];
        snprintf(desc, sizeof(desc), "_req.%u", (unsigned)key->serial);
        key_record* keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, 0x3f030000u, KEY_ALLOC_QUOTA_OVERRUN, nullptr,
                                            nullptr);
        if (IS_ERR(keyring)) {
            ret = (int)PTR_ERR(keyring);
            goto error_us;
        }
        ret = keyring_add_link(keyring, authkey);
        if (ret < 0) {
            key_put(keyring);
            goto error_us;
        }
        // Twelve bytes hold the longest 32-bit decimal, "-2147483648", with its terminator.
        char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
        snprintf(uid_str, sizeof(uid_str), "%d", (int)from_kuid(&init_user_ns, c->fsuid));
        snprintf(gid_str, sizeof(gid_str), "%d", (int)from_kgid(&init_user_ns, c->fsgid));
        snprintf(key_str, sizeof(key_str), "%d", key->serial);
        snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
        snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", c->process_keyring ? c->process_keyring->serial : 0);
        // Without a session keyring the helper is told of the user session keyring; a missing
        // thread or process keyring is passed as 0.
        key_record* sk = c->session_keyring ? c->session_keyring : usk;
        snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", sk ? sk->serial : 0);
        char* argv[] = {(char*)"/sbin/request-key", rka->op, key_str, uid_str, gid_str, keyring_str[0],
                        keyring_str[1], keyring_str[2], nullptr};
        char* envp[] = {(char*)"HOME=/", (char*)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
        usermode_helper_info* info =
            usermode_helper_prepare(argv[0], argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup, key_get(keyring));
        if (!info) {
            // Two references go: this function's own and the one taken for info, which has no
            // cleanup to drop it.
            key_put(keyring);
            key_put(keyring);
            ret = -ENOMEM;
            goto error_us;
        }
        ret = usermode_helper_run(info, UMH_WAIT_PROC);
        if (ret >= 0) {
            // The key, not the helper's return value, decides success. If it is still under
            // construction or not valid, the result is -ENOKEY.
            if (key_flag(key, KEY_FLAG_USER_CONSTRUCT) || key_validate(key) < 0)
                ret = -ENOKEY;
            else
                ret = 0;
        }
        key_put(keyring);
    }
error_us:
    key_put(usk);
error_alloc:
    // Reached directly when key_user_keyrings_get failed, because usk is not set then and must not
    // be put.
    complete_request_key(authkey, ret);
    return ret;
}

// ---- construction ----

static int key_construct(key_record* key, const void* callout_info, size_t callout_len, void* aux,
                         key_record* dest_keyring) {
    key_record* authkey = key_request_auth_new(key, "create", callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) return (int)PTR_ERR(authkey);
    int ret;
    // A type's own hook has the same duty as the helper path: when it fails, authkey must already
    // be revoked or invalidated, which the warning below checks.
    if (key->index_key.type->request_key)
        ret = key->index_key.type->request_key(authkey, aux);
    else
        ret = key_call_request_helper(authkey, aux);
    if (ret < 0) WARN_ON(!key_flag(authkey, KEY_FLAG_INVALIDATED) && !key_flag(authkey, KEY_FLAG_REVOKED));
    key_put(authkey);
    return ret;
}

static int key_default_dest_keyring(key_record** dest_keyring) {
    // Fills in a missing destination from jit_keyring and gives the caller a reference to drop in
    // either case. A keyring that does not exist falls through to the next: a value of 2 without a
    // process keyring tries the session keyring, then the user session keyring.
    const cred* c = current_cred();
    key_record* dest = *dest_keyring;
    if (dest) {
        // A destination chosen by the caller is taken as it is; the write check below is for one
        // picked here.
        key_get(dest);
        return 0;
    }
    int ret = 0;
    switch (c->jit_keyring) {
    case 0:  // the requestor keyring when servicing a request
    case 7:
        if (c->request_key_auth) {
            key_record* authkey = c->request_key_auth;
            down_read(&authkey->sem);
            key_request_auth_record* rka = get_request_key_auth(authkey);
            if (!key_flag(authkey, KEY_FLAG_REVOKED) && rka) dest = key_get(rka->dest_keyring);
            up_read(&authkey->sem);
            if (dest) break;
        }
        [[fallthrough]];
    case 1:
        dest = key_get(c->thread_keyring);
        if (dest) break;
        [[fallthrough]];
    case 2:
        dest = key_get(c->process_keyring);
        if (dest) break;
        [[fallthrough]];
    case 3:
        dest = key_get(c->session_keyring);
        if (dest) break;
        [[fallthrough]];
    case 5:
        ret = key_user_keyrings_get(nullptr, &dest);
        if (ret < 0) return ret;
        break;
    case 4:
        // The user keyring stands outside the chain; no other case falls through to it.
        ret = key_user_keyrings_get(&dest, nullptr);
        if (ret < 0) return ret;
        break;
    default: return -EINVAL;
    }
    // A keyring from the chain must take the new key.
    if (dest && dest != *dest_keyring) {
        ret = key_task_permission(make_key_ref(dest, true), c, KEY_NEED_WRITE);
        if (ret) {
            key_put(dest);
            return ret;
        }
    }
    *dest_keyring = dest;
    return 0;
}

static key_record* key_construct_and_link(key_search_ctx* ctx, const void* callout_info,
                                          size_t callout_len, void* aux, key_record* dest_keyring,
                                          unsigned long flags) {
    if (ctx->index_key.type == &key_type_keyring) return (key_record*)ERR_PTR(-EPERM);
    int ret = key_default_dest_keyring(&dest_keyring);
    if (ret) return (key_record*)ERR_PTR(ret);
    const cred* c = current_cred();
    key_user* user = key_user_get(c->fsuid);
    if (!user) {
        key_put(dest_keyring);
        return (key_record*)ERR_PTR(-ENOMEM);
    }
    // The locks nest in this order: cons_lock, the destination keyring, key_construction_mutex.
    // The first lets one request per user set up a key at a time.
    mutex_lock(&user->cons_lock);
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (ctx->index_key.type->read) perm |= KEY_POS_READ;
    if (ctx->index_key.type == &key_type_keyring || ctx->index_key.type->update) perm |= KEY_POS_WRITE;
    key_record* key = key_alloc_record(ctx->index_key.type, ctx->index_key.description, c->fsuid, c->fsgid, c, perm,
                                       flags, nullptr);
    assoc_array_edit* edit = nullptr;
    key_record* result;
    if (IS_ERR(key)) {
        mutex_unlock(&user->cons_lock);
        key_user_release(user);
        key_put(dest_keyring);
        return key;
    }
    // Set before the key is linked, so whoever finds it can tell that it is not finished.
    __atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_USER_CONSTRUCT, __ATOMIC_SEQ_CST);
    if (dest_keyring) {
        ret = keyring_link_lock(dest_keyring, &ctx->index_key);
        if (!ret) {
            // Prepared before key_construction_mutex is taken, so that the commit under it has no
            // error to handle.
            ret = keyring_link_begin(dest_keyring, &ctx->index_key, &edit);
            if (ret) keyring_link_end(dest_keyring, &ctx->index_key, edit);
        }
        if (ret) {
            mutex_unlock(&user->cons_lock);
            key_user_release(user);
            key_put(key);
            key_put(dest_keyring);
            return (key_record*)ERR_PTR(ret);
        }
    }
    mutex_lock(&key_construction_mutex);
    rcu_read_lock();
    // Searched again under the mutex that also covers the commit. Of two tasks asking at once, the
    // second finds the key the first has just linked and does not start another construction.
    key_ref_t key_ref = key_search_process_keyrings_rcu(ctx);
    rcu_read_unlock();
    if (!IS_ERR(key_ref)) {
        // Someone else made it meanwhile: that one is the result.
        mutex_unlock(&key_construction_mutex);
        key_record* existing = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            // The keyring may be restricted in what it accepts. If it refuses the key, nothing is
            // committed and the error is returned in place of the key.
            ret = keyring_link_check_restriction(dest_keyring, existing);
            if (!ret) keyring_link_commit(dest_keyring, existing, &edit);
            keyring_link_end(dest_keyring, &ctx->index_key, edit);
        }
        mutex_unlock(&user->cons_lock);
        key_put(key);
        result = ret ? (key_put(existing), (key_record*)ERR_PTR(ret)) : existing;
        key_user_release(user);
        key_put(dest_keyring);
        return result;
    }
    if (dest_keyring) keyring_link_commit(dest_keyring, key, &edit);
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring) keyring_link_end(dest_keyring, &ctx->index_key, edit);
    mutex_unlock(&user->cons_lock);
    key_user_release(user);
    // The locks are released by now, because the construction may wait for a helper that runs for
    // long and requests keys itself.
    ret = key_construct(key, callout_info, callout_len, aux, dest_keyring);
    key_put(dest_keyring);
    if (ret < 0) {
        // The construction failed: the key stays negative for a while.
        key_reject_and_link(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
        key_put(key);
        return (key_record*)ERR_PTR(ret);
    }
    return key;
}

key_record* key_request_and_link(key_type_record* type, const char* description, key_domain_tag* tag,
                                 const void* callout_info, size_t callout_len, void* aux, key_record* dest,
                                 unsigned long flags) {
    key_search_ctx ctx{};
    ctx.index_key.type = type;
    ctx.index_key.domain_tag = tag ? tag : &key_default_domain;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = (u16)strlen(description);
    key_set_index_key(&ctx.index_key);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE;
    // A type may change the match data set above. If this fails the function returns without
    // match_free; past this point the paths meet at it.
    if (type->match_preparse) {
        int r = type->match_preparse(&ctx.match_data);
        if (r < 0) return (key_record*)ERR_PTR(r);
    }
    key_record* key;
    rcu_read_lock();
    key_ref_t key_ref = key_search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (!IS_ERR(key_ref)) {
        key = key_ref_to_ptr(key_ref);
        if (dest) {
            // Linking a found key elsewhere needs the link right on it, judged with the possession
            // that the search reported.
            int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
            if (!ret) ret = keyring_add_link(dest, key);
            if (ret < 0) {
                key_put(key);
                key = (key_record*)ERR_PTR(ret);
            }
        }
    } else if (PTR_ERR(key_ref) != -EAGAIN) {
        // Errors such as -ENOKEY go back as they are and start no construction; -EAGAIN, no match
        // at all, is what leads on to it.
        key = (key_record*)key_ref;
    } else if (!callout_info) {
        // Without callout data the request is a search and nothing more.
        key = (key_record*)ERR_PTR(-ENOKEY);
    } else {
        key = key_construct_and_link(&ctx, callout_info, callout_len, aux, dest, flags);
    }
    if (type->match_free) type->match_free(&ctx.match_data);
    return key;
}

key_record* request_key_with_auxdata(key_type_record* type, const char* description, key_domain_tag* tag,
                                     const void* callout_info, size_t callout_len, void* aux) {
    key_record* key = key_request_and_link(type, description, tag, callout_info, callout_len, aux, nullptr,
                                           KEY_ALLOC_IN_QUOTA);
    if (!IS_ERR(key)) {
        // The key may still be under construction by another task. The wait cannot be interrupted,
        // and an error from it drops the key and is returned instead.
        int ret = key_wait_construction(key, false);
        if (ret < 0) {
            key_put(key);
            return (key_record*)ERR_PTR(ret);
        }
    }
    return key;
}

key_record* request_key_tag(key_type_record* type, const char* description, key_domain_tag* tag,
                            const char* callout_info) {
    // A null callout_info is passed on as null and so rules out construction. The length leaves
    // out the terminator.
    return request_key_with_auxdata(type, description, tag, callout_info, callout_info ? strlen(callout_info) : 0,
                                    nullptr);
}
