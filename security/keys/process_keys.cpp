// The keyrings credentials carry, the per-user keyrings of a user
// namespace, key permissions with possession, the special key ids and the
// search through a task's keyrings.
#include <orvex/bug.h>
#include <orvex/user_record.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/fork.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/user_namespace.h>

#include "internal.h"

extern "C" {
// Gives credentials their thread, process and session keyrings, creates a user's two keyrings on
// demand, and turns key ids into references after a permission check. A new keyring goes into a
// private copy of the credentials, which then becomes current, so code that read current_cred
// earlier must read it again. key_lookup_user_ref resolves an id, uses the keyring search to
// decide possession, waits for construction and then asks key_task_permission. The same search
// serves key requests, and goes on to the requester's keyrings while a request is being serviced.
int task_work_queue_callback(task_struct* t, task_work_entry* e, int mode);
task_work_entry* task_work_cancel_by_test(task_struct* t, void (*func)(task_work_entry*));
}

// Held from the name search to the install in key_join_session_keyring, so two tasks joining the
// same name cannot both create it.
static DEFINE_MUTEX(key_session_mutex);
static DEFINE_MUTEX(key_user_keyring_mutex);

// ---- permissions ----

int key_task_permission(const key_ref_t key_ref, const cred* c, int need) {
    // The permission word holds four bytes, from the top: possessor, owner, group, other. One of
    // the lower three is chosen by who asks, and possession adds the top byte. With 0x1b010000 an
    // owner without possession gets 0x01, view; with it, 0x01 | 0x1b = 0x1b, which grants search
    // (0x08) but not write (0x04).
    unsigned mask;
    switch (need) {
    case KEY_NEED_VIEW: mask = 0x01; break;
    case KEY_NEED_READ: mask = 0x02; break;
    case KEY_NEED_WRITE: mask = 0x04; break;
    case KEY_NEED_SEARCH: mask = 0x08; break;
    case KEY_NEED_LINK: mask = 0x10; break;
    case KEY_NEED_SETATTR: mask = 0x20; break;
    // These needs have no bit in the permission word and are granted without a look at the key.
    case KEY_NEED_UNLINK:
    case KEY_SYSADMIN_OVERRIDE:
    case KEY_AUTHTOKEN_OVERRIDE:
    case KEY_DEFER_PERM_CHECK: return 0;
    default: WARN_ON(1); return -EACCES;
    }
    const key_record* key = key_ref_to_ptr(key_ref);
    key_perm_t kperm;
    if (key->uid == c->fsuid) {
        // The owner byte is final: an owner does not gain a missing right from the group or other
        // byte.
        kperm = key->perm >> 16;
    } else if (gid_valid(key->gid) && (key->perm & 0x0000ff00u)) {
        // Reached when the group byte is non-zero; with an empty one, group members are treated
        // like everybody else.
        bool in = key->gid == c->fsgid || (c->group_info && group_list_search(c->group_info, key->gid));
        kperm = in ? key->perm >> 8 : key->perm;
    } else {
        kperm = key->perm;
    }
    if (is_key_possessed(key_ref)) kperm |= key->perm >> 24;
    return (kperm & mask & 0xff) == mask ? 0 : -EACCES;
}

// ---- per-user keyrings ----

static const cred* key_system_cred() { return &init_cred; }

// Finds or creates the register, the user keyring and the user session keyring for the uid of
// c->user, not the fsuid. Both keyrings are fetched even if one is wanted, and a null out pointer
// means that reference is dropped. The caller owns what it receives; on failure the out pointers
// are not written.
int key_user_keyrings_get(key_record** user_keyring, key_record** user_session_keyring) {
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    u32 uid = from_kuid(ns, c->user->uid);
    // The longest name, "_uid_ses.4294967295", takes 20 bytes with its terminator.
    char buf[24];
    mutex_lock(&key_user_keyring_mutex);
    key_record *reg = ns->user_keyring_register, *uk = nullptr, *usk = nullptr;
    int ret = 0;
    if (!reg) {
        // Once made, the register stays in the namespace even if a later step fails;
        // key_free_user_ns drops it.
        reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, key_system_cred(), 0x0c030000u, 0, nullptr, nullptr);
        if (IS_ERR(reg)) {
            ret = (int)PTR_ERR(reg);
            goto out;
        }
        ns->user_keyring_register = reg;
    }
    snprintf(buf, sizeof(buf), "_uid.%u", uid);
    {
        // The names carry the uid as the namespace sees it, so uid 1000 looks for "_uid.1000".
        key_ref_t r = keyring_find_key(make_key_ref(reg, true), &key_type_keyring, buf, false);
        if (IS_ERR(r)) {
            uk = keyring_alloc(buf, c->user->uid, INVALID_GID, key_system_cred(), 0x1f3f0000u, KEY_ALLOC_UID_KEYRING,
                               nullptr, reg);
            if (IS_ERR(uk)) {
                ret = (int)PTR_ERR(uk);
                uk = nullptr;
                goto out;
            }
        } else {
            uk = key_ref_to_ptr(r);
        }
    }
    snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
    {
        key_ref_t r = keyring_find_key(make_key_ref(reg, true), &key_type_keyring, buf, false);
        if (IS_ERR(r)) {
            usk = keyring_alloc(buf, c->user->uid, INVALID_GID, key_system_cred(), 0x1f3f0000u,
                                KEY_ALLOC_UID_KEYRING, nullptr, nullptr);
            if (IS_ERR(usk)) {
                ret = (int)PTR_ERR(usk);
                usk = nullptr;
                goto out;
            }
            // The user keyring goes in first, so a session keyring found through the register
            // already leads to it. key_search_cred_keyrings_rcu looks there without taking this
            // mutex.
            ret = keyring_add_link(usk, uk);
            if (!ret) ret = keyring_add_link(reg, usk);
            if (ret) goto out;
        } else {
            usk = key_ref_to_ptr(r);
        }
    }
out:
    mutex_unlock(&key_user_keyring_mutex);
    if (ret) {
        // Either pointer may still be null, depending on how far the steps got, so this relies on
        // key_put accepting null.
        key_put(uk);
        key_put(usk);
        return ret;
    }
    if (user_keyring)
        *user_keyring = uk;
    else
        key_put(uk);
    if (user_session_keyring)
        *user_session_keyring = usk;
    else
        key_put(usk);
    return 0;
}

void key_free_user_ns(user_namespace* ns) {
    keyring_free_name_list(&ns->keyring_name_list);
    key_put(ns->user_keyring_register);
    ns->user_keyring_register = nullptr;
}

// ---- the keyrings of credentials ----

extern "C" void key_cred_copy_refs(cred* c) {
    // Meant for credentials whose four pointers were copied from others: the copy needs references
    // of its own, because key_cred_release drops one for each pointer.
    key_get(c->session_keyring);
    key_get(c->process_keyring);
    key_get(c->thread_keyring);
    key_get(c->request_key_auth);
}

// The pointers are left in place, so the credentials must not be used for keys after this.
extern "C" void key_cred_release(cred* c) {
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
}

// An existing thread keyring counts as success. The new one is stored without further locking, so
// n must be a private copy that is not yet in use.
int key_install_thread_keyring(cred* n) {
    if (n->thread_keyring) return 0;
    // 0x3f010000 gives a possessor all six rights and a mere owner view alone.
    key_record* k = keyring_alloc("_tid", n->uid, n->gid, n, 0x3f010000u, KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(k)) return (int)PTR_ERR(k);
    n->thread_keyring = k;
    return 0;
}
extern "C" int key_thread_keyring_install(cred* n) { return key_install_thread_keyring(n); }

int key_install_process_keyring(cred* n) {
    if (n->process_keyring) return 0;
    key_record* k = keyring_alloc("_pid", n->uid, n->gid, n, 0x3f010000u, KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(k)) return (int)PTR_ERR(k);
    n->process_keyring = k;
    return 0;
}

// Puts the given keyring into n, or a new anonymous one when it is null. The caller keeps its own
// reference to a keyring it passes, since n takes another.
int key_install_session_keyring(cred* n, key_record* keyring) {
    if (!keyring) {
        // A first session keyring may exceed the quota; one that replaces another has to fit in
        // it.
        unsigned long flags = n->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", n->uid, n->gid, n, 0x3f030000u, flags, nullptr, nullptr);
        if (IS_ERR(keyring)) return (int)PTR_ERR(keyring);
    } else {
        key_get(keyring);
    }
    // Put after the new reference is taken: if both are the same keyring, the reverse order could
    // free it in between.
    key_put(n->session_keyring);
    n->session_keyring = keyring;
    return 0;
}

// key_task_permission compares a key's uid with the fsuid, so the thread keyring follows the
// change to keep its owner rights. The process and session keyrings are left as they are.
extern "C" void key_fsuid_changed(cred* n) {
    if (n->thread_keyring) {
        down_write(&n->thread_keyring->sem);
        n->thread_keyring->uid = n->fsuid;
        up_write(&n->thread_keyring->sem);
    }
}
extern "C" void key_fsgid_changed(cred* n) {
    if (n->thread_keyring) {
        down_write(&n->thread_keyring->sem);
        n->thread_keyring->gid = n->fsgid;
        up_write(&n->thread_keyring->sem);
    }
}
extern "C" void key_on_fsuid_change(cred* n) { key_fsuid_changed(n); }
extern "C" void key_on_fsgid_change(cred* n) { key_fsgid_changed(n); }

// ---- searching the process keyrings ----

key_ref_t key_search_cred_keyrings_rcu(key_search_ctx* ctx) {
    // Searches thread, process and session keyring in that order and returns the first hit, with a
    // reference. Without a hit the errors are merged: -ENOKEY beats the others and -EAGAIN is the
    // weakest. So -EACCES, -ENOKEY, -EAGAIN gives -ENOKEY, while -EACCES, -EAGAIN, -EAGAIN gives
    // -EACCES.
    const cred* c = ctx->cred;
    key_ref_t key_ref, ret = (key_ref_t)ERR_PTR(-EAGAIN), err = (key_ref_t)ERR_PTR(-EAGAIN);
    bool any = false;
    key_record* rings[3] = {c->thread_keyring, c->process_keyring, c->session_keyring};
    key_record* usk = nullptr;
    for (int i = 0; i < 3; i++) {
        key_record* kr = rings[i];
        if (i == 2 && !kr) {
            // No session keyring: the user-session keyring, if it exists.
            user_namespace* ns = c->user_ns;
            // The fallback is looked up but not created here; if the register or the keyring is
            // absent, this step is skipped.
            if (ns->user_keyring_register) {
                char buf[24];
                snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(ns, c->user->uid));
                key_search_ctx sub{};
                sub.index_key.type = &key_type_keyring;
                sub.index_key.domain_tag = &key_default_domain;
                sub.index_key.description = buf;
                sub.index_key.desc_len = (u16)strlen(buf);
                key_set_index_key(&sub.index_key);
                sub.cred = c;
                sub.match_data.cmp = key_default_cmp;
                sub.match_data.raw_data = buf;
                sub.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
                // This inner lookup just locates the keyring, so it checks neither permission nor
                // state. The caller's ctx with its own flags is applied to the search inside it.
                sub.flags = KEYRING_SEARCH_NO_CHECK_PERM | KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME;
                key_ref_t r = keyring_find_key_rcu(make_key_ref(ns->user_keyring_register, true), &sub);
                // usk remembers the reference taken by this lookup, which is put on both ways out.
                // The other keyrings are held by the credentials.
                if (!IS_ERR(r)) usk = kr = key_ref_to_ptr(r);
            }
        }
        if (!kr) continue;
        any = true;
        key_ref = keyring_find_key_rcu(make_key_ref(kr, true), ctx);
        if (!IS_ERR(key_ref)) {
            key_put(usk);
            return key_ref;
        }
        switch (PTR_ERR(key_ref)) {
        case -EAGAIN:
            if (ret == (key_ref_t)ERR_PTR(-EAGAIN) || IS_ERR(ret)) {
                if (ret != (key_ref_t)ERR_PTR(-ENOKEY)) ret = key_ref;
            }
            break;
        case -ENOKEY: ret = key_ref; break;
        // Of several other errors the last one is kept.
        default: err = key_ref; break;
        }
    }
    key_put(usk);
    if (!any) return (key_ref_t)ERR_PTR(-EAGAIN);
    if (ret == (key_ref_t)ERR_PTR(-ENOKEY)) return ret;
    if (ret == (key_ref_t)ERR_PTR(-EAGAIN)) return err != (key_ref_t)ERR_PTR(-EAGAIN) ? err : ret;
    return ret;
}

key_ref_t key_search_process_keyrings_rcu(key_search_ctx* ctx) {
    // Tries the caller's own keyrings first. If that fails while the caller services a key
    // request, the requester's keyrings are searched with the credentials saved in the
    // authorisation key.
    key_ref_t key_ref = key_search_cred_keyrings_rcu(ctx);
    if (!IS_ERR(key_ref)) return key_ref;
    key_ref_t err = key_ref;
    const cred* c = ctx->cred;
    // A search for an authorisation key stays in the caller's own keyrings, so one that the
    // requester holds is not picked up for the caller.
    if (c->request_key_auth && c == current_cred() && ctx->index_key.type != &key_type_request_key_auth) {
        key_record* auth = c->request_key_auth;
        down_read(&auth->sem);
        // Validated first, because revoking the authorisation key clears the payload read next.
        if (key_validate(auth) == 0) {
            key_request_auth_record* rka = get_request_key_auth(auth);
            // ctx is lent to the inner search and restored at once, since the caller may use it
            // again. The inner function does not follow request_key_auth, so the fallback goes one
            // level deep.
            ctx->cred = rka->cred;
            key_ref = key_search_cred_keyrings_rcu(ctx);
            ctx->cred = c;
            up_read(&auth->sem);
            if (!IS_ERR(key_ref)) return key_ref;
            // -ENOKEY from either search wins. Otherwise the requester's error replaces the
            // caller's if that was -EACCES: -EACCES then -EAGAIN gives -EAGAIN, and -EAGAIN then
            // -EACCES gives -EAGAIN too.
            if (key_ref == (key_ref_t)ERR_PTR(-ENOKEY) || err == (key_ref_t)ERR_PTR(-ENOKEY))
                return (key_ref_t)ERR_PTR(-ENOKEY);
            if (err == (key_ref_t)ERR_PTR(-EACCES)) return key_ref;
            return err;
        }
        up_read(&auth->sem);
    }
    return err;
}

// Matches by address, so a different key with the same type and description does not count.
static bool lookup_user_key_possessed(const key_record* key, const key_match_data* match) {
    return key == match->raw_data;
}

// Whether the key is reachable from the current task's keyrings.
int key_check_possession(key_record* key) {
    // The key's own index key steers the search, and the comparison then demands that very key.
    // State is not checked, so a revoked or expired key can still be possessed. The caller must
    // already hold a reference to key.
    key_search_ctx ctx{};
    ctx.index_key = key->index_key;
    ctx.match_data.cmp = lookup_user_key_possessed;
    ctx.match_data.raw_data = key;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    ctx.cred = current_cred();
    rcu_read_lock();
    key_ref_t r = key_search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (IS_ERR(r)) return 0;
    key_ref_put(r);
    return 1;
}

// ---- special ids ----

static int key_install_new_cred(int (*install)(cred*)) {
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    int ret = install(n);
    if (ret < 0) {
        cred_discard_new(n);
        return ret;
    }
    return cred_install_new(n);
}

static int join_anon_session() {
    return key_install_new_cred([](cred* n) { return key_install_session_keyring(n, nullptr); });
}

// Turns an id into a referenced key with its possession mark, once need is granted. With
// KEY_LOOKUP_CREATE a missing thread or process keyring is made on the way. The caller puts the
// reference; failures come back as ERR_PTR values.
key_ref_t key_lookup_user_ref(key_serial_t id, unsigned long lflags, int need) {
    key_record* key = nullptr;
    key_ref_t key_ref;
    int ret;
try_again:
    // Read again after each jump back, because installing a keyring replaces the current
    // credentials.
    const cred* c = current_cred();
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!c->thread_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE)) return (key_ref_t)ERR_PTR(-ENOKEY);
            ret = key_install_new_cred(key_install_thread_keyring);
            if (ret < 0) return (key_ref_t)ERR_PTR(ret);
            goto try_again;
        }
        key = key_get(c->thread_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_PROCESS_KEYRING:
        if (!c->process_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE)) return (key_ref_t)ERR_PTR(-ENOKEY);
            ret = key_install_new_cred(key_install_process_keyring);
            if (ret < 0) return (key_ref_t)ERR_PTR(ret);
            goto try_again;
        }
        key = key_get(c->process_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_SESSION_KEYRING:
        if (!c->session_keyring) {
            key_record* usk;
            // Without KEY_LOOKUP_CREATE the user session keyring becomes the task's session
            // keyring; with it, a fresh anonymous one does. Either way the next pass finds one.
            ret = key_user_keyrings_get(nullptr, &usk);
            if (ret < 0) return (key_ref_t)ERR_PTR(ret);
            if (lflags & KEY_LOOKUP_CREATE) {
                key_put(usk);
                ret = join_anon_session();
            } else {
                cred* n = prepare_creds();
                ret = n ? key_install_session_keyring(n, usk) : -ENOMEM;
                key_put(usk);
                if (!ret) ret = cred_install_new(n);
                else if (n) cred_discard_new(n);
            }
            if (ret < 0) return (key_ref_t)ERR_PTR(ret);
            goto try_again;
        }
        // A caller that asks for creation gets an anonymous keyring in place of the per-user one.
        // The replacement is allocated without the per-user flag, which ends the retry.
        if (key_flag(c->session_keyring, KEY_FLAG_UID_KEYRING) && (lflags & KEY_LOOKUP_CREATE)) {
            ret = join_anon_session();
            if (ret < 0) return (key_ref_t)ERR_PTR(ret);
            goto try_again;
        }
        key = key_get(c->session_keyring);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        ret = id == KEY_SPEC_USER_KEYRING ? key_user_keyrings_get(&key, nullptr) : key_user_keyrings_get(nullptr, &key);
        if (ret < 0) return (key_ref_t)ERR_PTR(ret);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_GROUP_KEYRING: return (key_ref_t)ERR_PTR(-EINVAL);
    case KEY_SPEC_REQKEY_AUTH_KEY:
        if (!c->request_key_auth) return (key_ref_t)ERR_PTR(-ENOKEY);
        key = key_get(c->request_key_auth);
        key_ref = make_key_ref(key, true);
        break;
    case KEY_SPEC_REQUESTOR_KEYRING: {
        if (!c->request_key_auth) return (key_ref_t)ERR_PTR(-ENOKEY);
        key_record* auth = c->request_key_auth;
        down_read(&auth->sem);
        if (key_flag(auth, KEY_FLAG_REVOKED)) {
            up_read(&auth->sem);
            return (key_ref_t)ERR_PTR(-EKEYREVOKED);
        }
        key_request_auth_record* rka = get_request_key_auth(auth);
        key = rka ? rka->dest_keyring : nullptr;
        // Referenced before the semaphore is released, since a later revocation drops the record
        // and its hold on the keyring.
        key_get(key);
        up_read(&auth->sem);
        if (!key) return (key_ref_t)ERR_PTR(-ENOKEY);
        key_ref = make_key_ref(key, true);
        break;
    }
    default:
        if (id < 1) return (key_ref_t)ERR_PTR(-EINVAL);
        key = key_lookup(id);
        if (IS_ERR(key)) return (key_ref_t)key;
        // The special keyrings above are marked possessed outright; a plain serial must be
        // reachable from the task's keyrings.
        key_ref = make_key_ref(key, key_check_possession(key));
        break;
    }
    if (need != KEY_NEED_UNLINK) {
        if (!(lflags & KEY_LOOKUP_PARTIAL)) {
            // An interrupted wait fails for each need. Other errors are passed over for the two
            // needs that put off or replace the usual check.
            ret = key_wait_construction(key, true);
            if (ret == -ERESTARTSYS) goto invalid;
            if (ret < 0 && need != KEY_AUTHTOKEN_OVERRIDE && need != KEY_DEFER_PERM_CHECK) goto invalid;
            ret = -EIO;
            if (!(lflags & KEY_LOOKUP_PARTIAL) && READ_ONCE(key->state) == 0) goto invalid;
        } else if (need != KEY_DEFER_PERM_CHECK) {
            // A partial lookup takes the key without waiting for its construction, but it still
            // has to be valid.
            ret = key_validate(key);
            if (ret < 0) goto invalid;
        }
    }
    ret = key_task_permission(key_ref, c, need);
    if (ret < 0) goto invalid;
    key->last_used_at = key_now();
    return key_ref;
invalid:
    key_ref_put(key_ref);
    return (key_ref_t)ERR_PTR(ret);
}

key_ref_t user_key_lookup(key_serial_t id, unsigned long flags, int need) {
    return key_lookup_user_ref(id, flags, need);
}

// ---- sessions ----

long key_join_session_keyring(const char* name) {
    // Returns the serial of the session joined or created, 0 if the task is already in the named
    // one, or an error.
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    long ret;
    if (!name) {
        ret = key_install_session_keyring(n, nullptr);
        if (ret < 0) goto error;
        // Read before n is handed to cred_install_new, after which it no longer belongs to this
        // function.
        ret = n->session_keyring->serial;
        int r = cred_install_new(n);
        return r < 0 ? r : ret;
    }
    mutex_lock(&key_session_mutex);
    {
        key_record* keyring = keyring_find_by_name(name, false);
        // Only -ENOKEY leads to creation; other search errors go back to the caller. The owner
        // byte 0x13 grants view, read and link.
        if (keyring == (key_record*)ERR_PTR(-ENOKEY)) {
            keyring = keyring_alloc(name, current_cred()->uid, current_cred()->gid, n, 0x3f130000u,
                                    KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
            if (IS_ERR(keyring)) {
                ret = PTR_ERR(keyring);
                mutex_unlock(&key_session_mutex);
                goto error;
            }
        } else if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            mutex_unlock(&key_session_mutex);
            goto error;
        } else if (keyring == n->session_keyring) {
            key_put(keyring);
            mutex_unlock(&key_session_mutex);
            cred_discard_new(n);
            return 0;
        }
        ret = key_install_session_keyring(n, keyring);
        long serial = keyring->serial;
        // Drops the reference from the search or the allocation; the credentials hold their own,
        // and the serial is already copied.
        key_put(keyring);
        mutex_unlock(&key_session_mutex);
        if (ret < 0) goto error;
        int r = cred_install_new(n);
        return r < 0 ? r : serial;
    }
error:
    cred_discard_new(n);
    return ret;
}

// The parent's replacement: prepared here, applied by the parent when it
// next returns to user space.
struct session_to_parent_work {
    // Embedded, so the callback can get back to this record with container_of.
    task_work_entry work;
    // Blank credentials that serve to carry a reference to the session keyring.
    cred* c;
};

static void key_change_session_keyring(task_work_entry* w) {
    // Runs in the parent. It copies the parent's present credentials and changes just the session
    // keyring, so id changes made since the request are kept. A failure is not reported; the
    // parent then keeps its old session.
    session_to_parent_work* sw = container_of(w, session_to_parent_work, work);
    cred* n = sw->c;
    kfree(sw);
    if (current->process_flags & PF_EXITING) {
        cred_discard_new(n);
        return;
    }
    const cred* old = current_cred();
    cred* full = prepare_creds();
    if (!full) {
        cred_discard_new(n);
        return;
    }
    // Taken before n is discarded, because n's own reference goes with it.
    key_record* ses = key_get(n->session_keyring);
    cred_discard_new(n);
    key_put(full->session_keyring);
    full->session_keyring = ses;
    (void)old;
    cred_install_new(full);
}

// Allocates before taking the tasklist lock, since GFP_KERNEL may sleep. A result of 0 means the
// change is queued or not needed, not that it has already happened.
long key_session_to_parent() {
    key_ref_t keyring_r = key_lookup_user_ref(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r)) return PTR_ERR(keyring_r);
    cred* blank = cred_alloc_blank_record();
    if (!blank) {
        key_ref_put(keyring_r);
        return -ENOMEM;
    }
    blank->session_keyring = key_ref_to_ptr(keyring_r);
    session_to_parent_work* sw = (session_to_parent_work*)kzalloc(sizeof(*sw), GFP_KERNEL);
    if (!sw) {
        key_ref_put(keyring_r);
        // The reference was just dropped, so the pointer is cleared to keep cred_put from dropping
        // it again.
        blank->session_keyring = nullptr;
        cred_put(blank);
        return -ENOMEM;
    }
    sw->c = blank;
    long ret = -EPERM;
    task_struct* me = current;
    unsigned long irq = tasklist_lock_irq();
    task_struct* parent = me->real_parent;
    const cred* mycred = current_cred();
    const cred* pcred = parent->cred;
    // Turns away init, parents without user memory such as kernel threads, and parents with more
    // than one thread.
    if (task_tgid_nr_ns(parent, &init_pid_ns) <= 1 || !parent->mm || !thread_group_leader(parent) ||
        parent->signal->nr_threads != 1) {
        goto unlock;
    }
    if (pcred == mycred || pcred->session_keyring == mycred->session_keyring) {
        ret = 0;
        goto unlock;
    }
    // The parent's real, effective and saved ids must all equal the caller's effective ones, so a
    // parent running with mixed ids is refused.
    if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
        pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
        goto unlock;
    // The session keyrings must belong to that user too. The caller's is not null here, because
    // the lookup above installs one when it is missing.
    if ((pcred->session_keyring && pcred->session_keyring->uid != mycred->euid) ||
        mycred->session_keyring->uid != mycred->euid)
        goto unlock;
    // A replacement already queued on the parent gives way to this one.
    if (task_work_entry* old = task_work_cancel_by_test(parent, key_change_session_keyring)) {
        session_to_parent_work* ow = container_of(old, session_to_parent_work, work);
        cred_put(ow->c);
        kfree(ow);
    }
    sw->work.func = key_change_session_keyring;
    ret = task_work_queue_callback(parent, &sw->work, 1);
    // Once queued, the record and blank belong to the callback; a null sw keeps the cleanup below
    // away from both.
    if (!ret) sw = nullptr;
unlock:
    tasklist_unlock_irq(irq);
    if (sw) {
        kfree(sw);
        cred_put(blank);
    }
    return ret;
}
