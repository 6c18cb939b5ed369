// Key records: allocation with quota, serial numbers, instantiation,
// rejection, update, revocation, invalidation, time-outs, references, the
// key-type registry and the per-user accounting records.
#include <asm/barrier.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/wait.h>

#include "internal.h"

// Carries a key from allocation to its final release, charging the owner's quota and giving it a
// serial number on the way. key_alloc_record yields a key with state 0; instantiation moves the
// state to 1 and rejection to a negative error, both under key_construction_mutex, after which
// waiters are woken. Dropping the last reference returns the quota and hands the key to the
// collector, and key_free_record tears down what remains. Serials and user records live in trees
// under their own spinlocks, while a type found by key_type_find stays pinned by a read lock until
// key_type_release.
rb_tree_root key_serial_tree = RB_ROOT;
DEFINE_SPINLOCK(key_serial_lock);
rb_tree_root key_user_tree = RB_ROOT;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
// One queue serves every key under construction, so a wake-up also rouses waiters of other keys.
// Each rechecks its own key's flag and sleeps again while that is set.
static DECLARE_WAIT_QUEUE_HEAD(key_construction_wq);
// Held for reading from a successful key_type_find until key_type_release, and for writing while
// the list changes, so a type cannot be unregistered while a caller is using it.
static DECLARE_RWSEM(key_types_sem);
static LIST_HEAD(key_types_list);
static kmem_cache* key_jar;

unsigned key_quota_maxkeys = 200, key_quota_maxbytes = 20000;
unsigned key_quota_root_maxkeys = 1000000, key_quota_root_maxbytes = 25000000;

key_domain_tag key_default_domain = {REFCOUNT_INIT(1), false, {}};

key_user root_key_user;

key_type_record key_type_dead = {.name = ".dead"};

s64 key_now() { return ktime_get_real_seconds(); }

// ---- per-user records ----

key_user* key_user_get(kuid_t uid) {
    // Finds the record for uid or inserts a new one, and returns it with a reference for the
    // caller. The allocation may sleep, so the spinlock is dropped for it and the tree is then
    // searched again from the root. If another caller has inserted the same uid meanwhile, the
    // candidate is freed and the existing record returned. Null means out of memory.
    key_user* candidate = nullptr;
    for (;;) {
        spin_lock(&key_user_lock);
        rb_tree_node** p = &key_user_tree.rb_node;
        rb_tree_node* parent = nullptr;
        while (*p) {
            parent = *p;
            key_user* u = container_of(parent, key_user, node);
            if (uid < u->uid)
                p = &(*p)->rb_left;
            else if (uid > u->uid)
                p = &(*p)->rb_right;
            else {
                refcount_inc(&u->usage);
                spin_unlock(&key_user_lock);
                kfree(candidate);
                return u;
            }
        }
        if (candidate) {
            // parent and p come from the search just made under this same hold of the lock, so
            // they still name the empty slot.
            rb_link_node(&candidate->node, parent, p);
            rb_insert_color(&candidate->node, &key_user_tree);
            spin_unlock(&key_user_lock);
            return candidate;
        }
        spin_unlock(&key_user_lock);
        candidate = (key_user*)kzalloc(sizeof(*candidate), GFP_KERNEL);
        if (!candidate) return nullptr;
        refcount_set(&candidate->usage, 1);
        atomic_set(&candidate->nkeys, 0);
        atomic_set(&candidate->nikeys, 0);
        candidate->uid = uid;
        spin_lock_init(&candidate->lock);
        mutex_init(&candidate->cons_lock);
    }
}

void key_user_release(key_user* user) {
    if (!user) return;
    spin_lock(&key_user_lock);
    // The count reaches zero and the node leaves the tree under one hold of the lock. Otherwise
    // key_user_get could find the record in between and hand out a reference to memory about to be
    // freed.
    if (refcount_dec_and_test(&user->usage)) {
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        kfree(user);
        return;
    }
    spin_unlock(&key_user_lock);
}

static void key_limits_of(kuid_t uid, unsigned* maxkeys, unsigned* maxbytes) {
    *maxkeys = uid == GLOBAL_ROOT_UID ? key_quota_root_maxkeys : key_quota_maxkeys;
    *maxbytes = uid == GLOBAL_ROOT_UID ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// ---- serials ----

static void key_alloc_serial(key_record* key) {
    // The shift clears the sign bit, so 0xffffffff becomes 0x7fffffff and the serial is never
    // negative. That leaves negative ids free for the special keyrings; 0, 1 and 2 are drawn
    // again.
    do {
        key->serial = (key_serial_t)(get_random_u32() >> 1);
    } while (key->serial < 3);
    spin_lock(&key_serial_lock);
    // Each pass searches from the root, and the lock is kept between passes. If 500 and 501 are
    // taken, a key that drew 500 ends up with 502.
    for (;;) {
        rb_tree_node** p = &key_serial_tree.rb_node;
        rb_tree_node* parent = nullptr;
        bool taken = false;
        while (*p) {
            parent = *p;
            key_record* x = container_of(parent, key_record, serial_node);
            if (key->serial < x->serial)
                p = &(*p)->rb_left;
            else if (key->serial > x->serial)
                p = &(*p)->rb_right;
            else {
                taken = true;
                break;
            }
        }
        if (!taken) {
            rb_link_node(&key->serial_node, parent, p);
            rb_insert_color(&key->serial_node, &key_serial_tree);
            break;
        }
        // Taken: the next free serial above it, restarting at 3 on a wrap.
        key->serial++;
        if (key->serial < 3) key->serial = 3;
    }
    spin_unlock(&key_serial_lock);
}

key_record* key_lookup(key_serial_t id) {
    spin_lock(&key_serial_lock);
    rb_tree_node* n = key_serial_tree.rb_node;
    while (n) {
        key_record* k = container_of(n, key_record, serial_node);
        if (id < k->serial)
            n = n->rb_left;
        else if (id > k->serial)
            n = n->rb_right;
        else {
            // A key whose count is already zero can still be in the tree until the collector
            // removes it. Taking a reference only from a non-zero count keeps such a key from
            // being revived; the caller sees -ENOKEY.
            bool got = refcount_inc_not_zero(&k->usage);
            spin_unlock(&key_serial_lock);
            return got ? k : (key_record*)ERR_PTR(-ENOKEY);
        }
    }
    spin_unlock(&key_serial_lock);
    return (key_record*)ERR_PTR(-ENOKEY);
}

// ---- allocation ----

key_record* key_alloc_record(key_type_record* type, const char* desc, kuid_t uid, kgid_t gid, const cred* c,
                             key_perm_t perm, unsigned long flags, keyring_restriction* restrict_link) {
    if (!desc || !*desc) return (key_record*)ERR_PTR(-EINVAL);
    if (type->vet_description) {
        int err = type->vet_description(desc);
        if (err) return (key_record*)ERR_PTR(err);
    }
    size_t desclen = strlen(desc);
    // The charge covers the description, its terminator and the type's default payload size: "abc"
    // with a def_datalen of 16 costs 3 + 1 + 16 = 20 bytes. key_payload_reserve adjusts it once
    // the real payload size is known.
    size_t quotalen = desclen + 1 + type->def_datalen;
    key_user* user = key_user_get(uid);
    if (!user) return (key_record*)ERR_PTR(-ENOMEM);
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        unsigned maxkeys, maxbytes;
        key_limits_of(uid, &maxkeys, &maxbytes);
        unsigned long irq;
        spin_lock_irqsave(&user->lock, irq);
        // Reaching the limit is allowed, passing it is not: with 200 keys permitted, the 200th
        // gives 199 + 1 = 200 and passes, the next fails. KEY_ALLOC_QUOTA_OVERRUN lets a key
        // through regardless, but it is still charged.
        bool over = (unsigned)user->qnkeys + 1 > maxkeys || (unsigned)user->qnbytes + quotalen > maxbytes ||
                    (unsigned)user->qnbytes + quotalen < (unsigned)user->qnbytes;
        if (over && !(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
            spin_unlock_irqrestore(&user->lock, irq);
            key_user_release(user);
            return (key_record*)ERR_PTR(-EDQUOT);
        }
        // Charged in the same hold of the lock as the test, so two callers cannot both take the
        // last place. The allocations come later, and their failure path has to give back exactly
        // these amounts.
        user->qnkeys++;
        user->qnbytes += (int)quotalen;
        spin_unlock_irqrestore(&user->lock, irq);
    }
    key_record* key = key_jar ? (key_record*)kmem_cache_zalloc(key_jar, GFP_KERNEL) : nullptr;
    char* d = key ? (char*)kmemdup(desc, desclen + 1, GFP_KERNEL) : nullptr;
    if (!key || !d) {
        if (key) kmem_cache_free(key_jar, key);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
            unsigned long irq;
        spin_lock_irqsave(&user->lock, irq);
            user->qnkeys--;
            user->qnbytes -= (int)quotalen;
            spin_unlock_irqrestore(&user->lock, irq);
        }
        key_user_release(user);
        return (key_record*)ERR_PTR(-ENOMEM);
    }
    key->index_key.type = type;
    key->index_key.description = d;
    key->index_key.desc_len = (u16)desclen;
    key->index_key.domain_tag = &key_default_domain;
    refcount_inc(&key_default_domain.usage);
    key_set_index_key(&key->index_key);
    refcount_set(&key->usage, 1);
    init_rwsem(&key->sem);
    key->user = user;
    key->quotalen = (u16)quotalen;
    key->datalen = (u16)type->def_datalen;
    key->uid = uid;
    key->gid = gid;
    key->perm = perm;
    key->expiry = KEY_EXPIRY_NONE;
    key->restrict_link = restrict_link;
    key->last_used_at = key_now();
    // Stays set while references exist. key_put clears it as its last access to the key.
    key->flags = 1ul << KEY_FLAG_FINAL_PUT;
    // Records that the key was charged. key_put, key_payload_reserve and a change of owner touch
    // the quota only when this flag is set, so it must match what was done above.
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) key->flags |= 1ul << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_BUILT_IN) key->flags |= 1ul << KEY_FLAG_BUILTIN;
    if (flags & KEY_ALLOC_UID_KEYRING) key->flags |= 1ul << KEY_FLAG_UID_KEYRING;
    if (flags & KEY_ALLOC_SET_KEEP) key->flags |= 1ul << KEY_FLAG_KEEP;
    atomic_fetch_add(1, &user->nkeys);
    // Comes last, because entering the serial tree makes the key visible to key_lookup, and the
    // fields have to be filled in by then.
    key_alloc_serial(key);
    (void)c;
    return key;
}

key_record* key_get(key_record* key) {
    if (key) refcount_inc(&key->usage);
    return key;
}

extern "C" void key_put(key_record* key) {
    if (!key || IS_ERR(key)) return;
    if (!refcount_dec_and_test(&key->usage)) return;
    // The quota is returned on the last put, not when the memory is freed, so an owner at the
    // limit need not wait for the collector.
    if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
        unsigned long irq;
        spin_lock_irqsave(&key->user->lock, irq);
        key->user->qnkeys--;
        key->user->qnbytes -= key->quotalen;
        spin_unlock_irqrestore(&key->user->lock, irq);
    }
    // Release ordering makes the quota work above visible before the cleared flag. From here the
    // key belongs to the collector and must not be touched by this function again.
    __atomic_fetch_and(&key->flags, ~(1ul << KEY_FLAG_FINAL_PUT), __ATOMIC_RELEASE);
    key_gc_queue_work();
}

int key_payload_reserve(key_record* key, size_t datalen) {
    // Only the difference is charged: going from 16 to 50 bytes adds 34, and going back takes 34
    // off. Shrinking cannot fail; growth past the limit returns -EDQUOT and leaves the quota and
    // datalen as they were.
    int delta = (int)datalen - key->datalen;
    int ret = 0;
    if (delta != 0 && key_flag(key, KEY_FLAG_IN_QUOTA)) {
        unsigned maxkeys, maxbytes;
        key_limits_of(key->user->uid, &maxkeys, &maxbytes);
        unsigned long irq;
        spin_lock_irqsave(&key->user->lock, irq);
        if (delta > 0 && ((unsigned)key->user->qnbytes + (unsigned)delta > maxbytes ||
                          (unsigned)key->user->qnbytes + (unsigned)delta < (unsigned)key->user->qnbytes)) {
            ret = -EDQUOT;
        } else {
            key->user->qnbytes += delta;
            key->quotalen = (u16)(key->quotalen + delta);
        }
        spin_unlock_irqrestore(&key->user->lock, irq);
    }
    if (!ret) key->datalen = (u16)datalen;
    return ret;
}

int key_validate(const key_record* key) {
    // One snapshot of the flags serves both tests. Invalidation is reported before revocation, and
    // either before expiry. The expiry second itself counts as expired: an expiry of 1000 fails as
    // soon as the clock reads 1000.
    unsigned long flags = READ_ONCE(key->flags);
    if (flags & (1ul << KEY_FLAG_INVALIDATED)) return -ENOKEY;
    if (flags & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_DEAD))) return -EKEYREVOKED;
    s64 expiry = READ_ONCE(key->expiry);
    if (expiry != KEY_EXPIRY_NONE && key_now() >= expiry) return -EKEYEXPIRED;
    return 0;
}

void key_construction_wake(key_record* key) {
    (void)key;
    wake_up_all(&key_construction_wq);
}

int key_wait_construction(key_record* key, bool intr) {
    int r = 0;
    if (intr)
        r = wait_event_interruptible(key_construction_wq, !key_flag(key, KEY_FLAG_USER_CONSTRUCT));
    else
        wait_event(key_construction_wq, !key_flag(key, KEY_FLAG_USER_CONSTRUCT));
    if (r) return -ERESTARTSYS;
    // Having seen the construction flag clear, the waiter must not go on to use an older state or
    // payload. This pairs with the ordered stores in key_instantiate_locked.
    smp_rmb();
    // A rejected key keeps its negative error in state, and that error becomes the waiter's
    // result.
    if (READ_ONCE(key->state) < 0) return key->state;
    return key_validate(key);
}

void key_set_expiry(key_record* key, s64 expiry) {
    WRITE_ONCE(key->expiry, expiry);
    if (expiry != KEY_EXPIRY_NONE) {
        // The key stops being valid at its expiry, but collection waits a further key_gc_delay
        // unless the type asks for instant reaping. With a delay of 300, an expiry of 1060
        // schedules the collector for 1360; the stored expiry stays 1060.
        if (!(key->index_key.type->flags & KEY_TYPE_INSTANT_REAP)) expiry += key_gc_delay;
        key_gc_schedule_at(expiry);
    }
}

// ---- instantiation ----

// With the construction mutex held (and the keyring's link begun).
int key_instantiate_locked(key_record* key, key_preparsed* prep, key_record* keyring, key_record* authkey,
                           assoc_array_edit** edit) {
    // Any other state means the key was already instantiated or rejected, so a payload is filled
    // in this way at most once.
    if (key->state != 0) return -EBUSY;
    int ret = key->index_key.type->instantiate(key, prep);
    if (ret) return ret;
    atomic_fetch_add(1, &key->user->nikeys);
    // The payload has to be visible before the state that announces it, or a reader without the
    // mutex could see state 1 and a payload still being written.
    smp_wmb();
    WRITE_ONCE(key->state, 1);
    __atomic_fetch_and(&key->flags, ~(1ul << KEY_FLAG_USER_CONSTRUCT), __ATOMIC_RELEASE);
    if (keyring) {
        // A key linked into a KEEP keyring takes on that protection too, and does so before the
        // commit makes it reachable there.
        if (key_flag(keyring, KEY_FLAG_KEEP)) __atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_KEEP, __ATOMIC_RELAXED);
        keyring_link_commit(keyring, key, edit);
    }
    // Done only after success, so a failed instantiation leaves the authorisation usable for
    // another attempt.
    if (authkey) key_invalidate(authkey);
    if (prep->expiry != KEY_EXPIRY_NONE) key_set_expiry(key, prep->expiry);
    return 0;
}

int key_instantiate_and_link(key_record* key, const void* data, size_t datalen, key_record* keyring,
                             key_record* authkey) {
    key_preparsed prep{};
    prep.data = data;
    prep.datalen = datalen;
    prep.quotalen = key->index_key.type->def_datalen;
    prep.expiry = KEY_EXPIRY_NONE;
    // Parsing happens before the link lock and the mutex are taken. free_preparse follows on
    // success as well as on failure and releases what the key did not take over.
    if (key->index_key.type->preparse) {
        int r = key->index_key.type->preparse(&prep);
        if (r) {
            if (key->index_key.type->free_preparse) key->index_key.type->free_preparse(&prep);
            return r;
        }
    }
    assoc_array_edit* edit = nullptr;
    int ret = 0;
    if (keyring) {
        ret = keyring_link_lock(keyring, &key->index_key);
        if (ret) goto out;
        // Reserving the link and checking the restriction come before instantiation, so a failure
        // in either leaves the key at state 0 and able to be instantiated later.
        ret = keyring_link_begin(keyring, &key->index_key, &edit);
        if (!ret) ret = keyring_link_check_restriction(keyring, key);
        if (ret) {
            keyring_link_end(keyring, &key->index_key, edit);
            goto out;
        }
    }
    mutex_lock(&key_construction_mutex);
    ret = key_instantiate_locked(key, &prep, keyring, authkey, &edit);
    mutex_unlock(&key_construction_mutex);
    if (keyring) keyring_link_end(keyring, &key->index_key, edit);
    if (!ret) key_construction_wake(key);
out:
    if (key->index_key.type->free_preparse) key->index_key.type->free_preparse(&prep);
    return ret;
}

int key_reject_and_link(key_record* key, unsigned timeout, unsigned error, key_record* keyring, key_record* authkey) {
    assoc_array_edit* edit = nullptr;
    int ret = 0;
    if (keyring) {
        // There is no payload here for a restriction to examine, so a keyring that has one is
        // refused outright.
        if (keyring->restrict_link) return -EPERM;
        ret = keyring_link_lock(keyring, &key->index_key);
        if (ret) return ret;
        ret = keyring_link_begin(keyring, &key->index_key, &edit);
        if (ret) {
            keyring_link_end(keyring, &key->index_key, edit);
            return ret;
        }
    }
    mutex_lock(&key_construction_mutex);
    if (key->state == 0) {
        atomic_fetch_add(1, &key->user->nikeys);
        // The negated error becomes the state: an error of 126 is stored as -126, and
        // key_wait_construction hands it to those waiting.
        WRITE_ONCE(key->state, (s16)((int)error > 0 ? -(int)error : 1));
        // The rejection carries an expiry of its own. A timeout of 0 makes it expire at once,
        // since key_validate compares with >=.
        key_set_expiry(key, key_now() + timeout);
        __atomic_fetch_and(&key->flags, ~(1ul << KEY_FLAG_USER_CONSTRUCT), __ATOMIC_RELEASE);
        if (keyring) keyring_link_commit(keyring, key, &edit);
        if (authkey) key_invalidate(authkey);
    } else {
        ret = -EBUSY;
    }
    mutex_unlock(&key_construction_mutex);
    if (keyring) keyring_link_end(keyring, &key->index_key, edit);
    if (!ret) key_construction_wake(key);
    return ret;
}

int generic_key_instantiate(key_record* key, key_preparsed* prep) {
    int ret = key_payload_reserve(key, prep->quotalen);
    if (ret < 0) return ret;
    for (int i = 0; i < 4; i++) {
        // Ownership of the payload pointers passes from prep to the key. Clearing the slots leaves
        // the later free_preparse nothing to release in them; without this the key could be left
        // holding freed memory.
        key->payload.data[i] = prep->payload.data[i];
        prep->payload.data[i] = nullptr;
    }
    return 0;
}

// ---- update ----

static int key_update_under_sem(key_record* key, key_preparsed* prep) {
    down_write(&key->sem);
    int ret = key->index_key.type->update(key, prep);
    if (ret == 0) {
        mutex_lock(&key_construction_mutex);
        // A successful update also brings an uninstantiated or rejected key to state 1. nikeys
        // rises only from state 0, because a rejected key was already counted when it was
        // rejected.
        if (key->state == 0) {
            atomic_fetch_add(1, &key->user->nikeys);
            __atomic_fetch_and(&key->flags, ~(1ul << KEY_FLAG_USER_CONSTRUCT), __ATOMIC_RELEASE);
        }
        WRITE_ONCE(key->state, 1);
        mutex_unlock(&key_construction_mutex);
    }
    up_write(&key->sem);
    return ret;
}

int key_update_payload(key_ref_t key_ref, const void* payload, size_t plen) {
    key_record* key = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0) return ret;
    if (!key->index_key.type->update) return -EOPNOTSUPP;
    key_preparsed prep{};
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = key->index_key.type->def_datalen;
    prep.expiry = KEY_EXPIRY_NONE;
    if (key->index_key.type->preparse) {
        ret = key->index_key.type->preparse(&prep);
        if (ret < 0) goto error;
    }
    ret = key_update_under_sem(key, &prep);
error:
    if (key->index_key.type->free_preparse) key->index_key.type->free_preparse(&prep);
    // The update may have ended the key's construction, so its waiters need waking here too.
    if (!ret) key_construction_wake(key);
    return ret;
}

key_ref_t key_add_or_update(key_ref_t keyring_ref, const char* type_name, const char* description,
                            const void* payload, size_t plen, key_perm_t perm, unsigned long flags) {
    // From here the type registry is held for reading until error_type. The labels at the end undo
    // the set-up in reverse: end the link, free the parsed data, release the type. A failed find
    // holds nothing, hence the plain return.
    key_type_record* type = key_type_find(type_name);
    if (IS_ERR(type)) return (key_ref_t)ERR_PTR(-ENODEV);
    key_record* keyring = key_ref_to_ptr(keyring_ref);
    key_ref_t result;
    key_preparsed prep{};
    keyring_index_key index_key{};
    assoc_array_edit* edit = nullptr;
    keyring_restriction* restrict_link = nullptr;
    key_ref_t found;
    int ret;
    result = (key_ref_t)ERR_PTR(-EINVAL);
    if (!type->instantiate || (!description && !type->preparse)) goto error_type;
    result = (key_ref_t)ERR_PTR(-ENOTDIR);
    if (keyring->index_key.type != &key_type_keyring) goto error_type;
    if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION)) restrict_link = keyring->restrict_link;
    (void)restrict_link;
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = type->def_datalen;
    prep.expiry = KEY_EXPIRY_NONE;
    if (type->preparse) {
        ret = type->preparse(&prep);
        if (ret < 0) {
            result = (key_ref_t)ERR_PTR(ret);
            goto error_free_prep;
        }
        // A caller may leave out the description if the type's preparse derives one from the
        // payload. With neither, the call ends in -EINVAL.
        if (!description) description = prep.description;
        result = (key_ref_t)ERR_PTR(-EINVAL);
        if (!description) goto error_free_prep;
    }
    index_key.type = type;
    index_key.description = description;
    index_key.desc_len = (u16)strlen(description);
    index_key.domain_tag = &key_default_domain;
    key_set_index_key(&index_key);
    // The link lock spans both the search for an existing key and the commit of a new one, so two
    // callers adding the same type and description do not both find nothing.
    ret = keyring_link_lock(keyring, &index_key);
    if (ret) {
        result = (key_ref_t)ERR_PTR(ret);
        goto error_free_prep;
    }
    ret = keyring_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        result = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }
    // The restriction judges the parsed payload, before a key has been allocated or charged.
    if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION) && keyring->restrict_link && keyring->restrict_link->check) {
        ret = keyring->restrict_link->check(keyring, type, &prep.payload, keyring->restrict_link->key);
        if (ret < 0) {
            result = (key_ref_t)ERR_PTR(ret);
            goto error_link_end;
        }
    }
    ret = key_task_permission(keyring_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0) {
        result = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }
    if (type->update) {
        found = keyring_find_to_update(keyring_ref, &index_key);
        if (found) {
            // An existing key is updated in place, so the reserved link is given up first. This
            // path must then leave through error_free_prep, since error_link_end would end the
            // link a second time. The reference in found keeps the key alive without the lock.
            keyring_link_end(keyring, &index_key, edit);
            key_record* k = key_ref_to_ptr(found);
            if (key_flag(k, KEY_FLAG_USER_CONSTRUCT)) {
                ret = key_wait_construction(k, true);
                if (ret < 0) {
                    key_ref_put(found);
                    result = (key_ref_t)ERR_PTR(ret);
                    goto error_free_prep;
                }
            }
            ret = key_task_permission(found, current_cred(), KEY_NEED_WRITE);
            if (!ret) ret = key_update_under_sem(k, &prep);
            if (ret < 0) {
                key_ref_put(found);
                result = (key_ref_t)ERR_PTR(ret);
            } else {
                result = found;
            }
            goto error_free_prep;
        }
    }
    // A perm of -1 asks for defaults: the possessor may view, search, link and set attributes,
    // while the owner's user may only view. Read and write for the possessor depend on the type;
    // keyrings get write even without an update method.
    if (perm == (key_perm_t)-1) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (type->read) perm |= KEY_POS_READ;
        if (type == &key_type_keyring || type->update) perm |= KEY_POS_WRITE;
    }
    {
        const cred* c = current_cred();
        key_record* key = key_alloc_record(type, description, c->fsuid, c->fsgid, c, perm, flags, nullptr);
        if (IS_ERR(key)) {
            result = (key_ref_t)key;
            goto error_link_end;
        }
        mutex_lock(&key_construction_mutex);
        ret = key_instantiate_locked(key, &prep, keyring, nullptr, &edit);
        mutex_unlock(&key_construction_mutex);
        if (ret < 0) {
            key_put(key);
            result = (key_ref_t)ERR_PTR(ret);
            goto error_link_end;
        }
        key_construction_wake(key);
        // The new key counts as possessed exactly when the keyring it went into was.
        result = make_key_ref(key, is_key_possessed(keyring_ref));
    }
error_link_end:
    keyring_link_end(keyring, &index_key, edit);
error_free_prep:
    if (type->preparse && type->free_preparse) type->free_preparse(&prep);
error_type:
    key_type_release();
    return result;
}

// ---- revocation, invalidation and time-outs ----

void key_revoke(key_record* key) {
    down_write(&key->sem);
    // fetch_or returns the old flags, so the type's revoke method runs once however many callers
    // revoke the key.
    if (!(__atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_REVOKED, __ATOMIC_ACQ_REL) & (1ul << KEY_FLAG_REVOKED))) {
        if (key->index_key.type->revoke) key->index_key.type->revoke(key);
        s64 now = key_now();
        if (key->expiry == 0 || key->expiry > now) {
            key->expiry = now;
            key_gc_schedule_at(now + key_gc_delay);
        }
    }
    up_write(&key->sem);
}

void key_invalidate(key_record* key) {
    // This test without the semaphore is just a shortcut. The fetch_or below decides, so of
    // several racing callers one schedules the sweep of links.
    if (key_flag(key, KEY_FLAG_INVALIDATED)) return;
    down_write(&key->sem);
    bool was = __atomic_fetch_or(&key->flags, 1ul << KEY_FLAG_INVALIDATED, __ATOMIC_ACQ_REL) &
               (1ul << KEY_FLAG_INVALIDATED);
    up_write(&key->sem);
    if (!was) key_gc_schedule_links();
}

void key_set_timeout(key_record* key, unsigned timeout) {
    down_write(&key->sem);
    // A timeout of 0 removes the expiry; otherwise it counts from now, so 60 at second 1000 gives
    // 1060.
    key_set_expiry(key, timeout ? key_now() + timeout : KEY_EXPIRY_NONE);
    up_write(&key->sem);
}

// ---- the type registry ----

key_type_record* key_type_find(const char* name) {
    down_read(&key_types_sem);
    key_type_record* t;
    list_for_each_entry(t, &key_types_list, link) {
        // Returns with the semaphore still held for reading, and the caller owes a
        // key_type_release. The -ENOKEY path has already dropped it and owes nothing.
        if (!strcmp(t->name, name)) return t;
    }
    up_read(&key_types_sem);
    return (key_type_record*)ERR_PTR(-ENOKEY);
}

void key_type_release() { up_read(&key_types_sem); }

int register_key_type(key_type_record* ktype) {
    down_write(&key_types_sem);
    key_type_record* t;
    list_for_each_entry(t, &key_types_list, link) {
        if (!strcmp(t->name, ktype->name)) {
            up_write(&key_types_sem);
            return -EEXIST;
        }
    }
    list_add(&ktype->link, &key_types_list);
    up_write(&key_types_sem);
    printk(KERN_NOTICE "Key type %s registered\n", ktype->name);
    return 0;
}

void unregister_key_type(key_type_record* ktype) {
    // Waits for callers that still hold a type from key_type_find. Only when the type is off the
    // list, where no new lookup can find it, is the collector told to deal with it.
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    up_write(&key_types_sem);
    key_gc_remove_type(ktype);
    printk(KERN_NOTICE "Key type %s unregistered\n", ktype->name);
}

// ---- start-up ----

void key_service_init() {
    key_jar = kmem_cache_create("key_jar", sizeof(key_record), 0, 0, nullptr);
    INIT_LIST_HEAD(&key_type_keyring.link);
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);
    // This record is static, and key_user_release would kfree it at zero, so the starting count
    // has to outlast all matched gets and releases.
    refcount_set(&root_key_user.usage, 3);
    atomic_set(&root_key_user.nkeys, 0);
    atomic_set(&root_key_user.nikeys, 0);
    root_key_user.uid = GLOBAL_ROOT_UID;
    spin_lock_init(&root_key_user.lock);
    mutex_init(&root_key_user.cons_lock);
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
    key_gc_init();
}

void key_free_record(key_record* key);
// Final teardown of a key that nobody references. It does not take serial_node out of
// key_serial_tree, so that must have happened before, or the tree would point into freed memory.
void key_free_record(key_record* key) {
    if (key->index_key.type && key_is_positive(key) && key->index_key.type->destroy)
        key->index_key.type->destroy(key);
    // nkeys drops here and not in key_put, so it still includes keys awaiting collection, while
    // the quota counts no longer do.
    atomic_fetch_add(-1, &key->user->nkeys);
    if (key->state != 0) atomic_fetch_add(-1, &key->user->nikeys);
    // May free the user record, so it has to follow the counter updates.
    key_user_release(key->user);
    key_domain_tag_put(key->index_key.domain_tag);
    kfree(key->index_key.description);
    // Overwrites the whole record, its pointers included, so nothing after this line may read a
    // field of the key.
    memset(key, 0x6b, sizeof(*key));
    kmem_cache_free(key_jar, key);
}
