// The key system calls: add_key, request_key and keyctl with its
// commands.
#include <orvex/sprintf.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "internal.h"

// Turns system call arguments into operations on keys: it copies strings and payloads from user
// memory, resolves ids with the permission a command needs, and calls the key and keyring
// functions. keyctl_call picks the handler from the option number. Handlers hold a reference while
// they work, drop it on the way out and return a negative error or a value such as zero, a serial
// or a length. Instantiating and rejecting rely on the authorisation key in the caller's
// credentials, which is given up on success. Some commands retry a refused lookup with an
// override.
#define KEY_MAX_DESC_SIZE 4096

static long key_get_type_from_user(char* type, user_ptr<const char> _type, unsigned len) {
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0) return ret;
    // strncpy_from_user returns the length without the terminator, or len if it met none. With the
    // 32-byte buffers used here, names of 1 to 31 characters pass.
    if (ret == 0 || ret >= (long)len) return -EINVAL;
    // Type names that begin with a dot, such as .dead, are registered but cannot be named from
    // user space.
    if (type[0] == '.') return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

static char* key_string_from_user(user_ptr<const char> u) {
    // A null pointer gives null and a failed copy gives an error pointer, so callers that need a
    // string have to test for both.
    if (!u) return nullptr;
    return strndup_user(u, KEY_MAX_DESC_SIZE);
}

static long sys_add_key(user_ptr<const char> _type, user_ptr<const char> _description, user_ptr<const void> _payload,
                        size_t plen,
                        key_serial_t ringid) {
    // The largest payload is 1048575 bytes; one byte more is refused before anything is copied.
    if (plen > 1024 * 1024 - 1) return -EINVAL;
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0) return ret;
    char* description = nullptr;
    if (user_ptr_addr(_description)) {
        description = key_string_from_user(_description);
        if (IS_ERR(description)) return PTR_ERR(description);
        // An empty description is treated as absent, which leaves it to the type's preparse to
        // supply one.
        if (!*description) {
            kfree(description);
            description = nullptr;
        } else if (description[0] == '.' && !strncmp(type, "keyring", 7)) {
            // A dot name is refused only for the keyring type; other types may have such a
            // description.
            kfree(description);
            return -EPERM;
        }
    }
    void* payload = nullptr;
    if (plen) {
        payload = kvmalloc(plen, GFP_KERNEL);
        ret = -ENOMEM;
        if (!payload) goto error;
        ret = -EFAULT;
        // A short copy fails the whole call, so a partly filled payload never reaches the type.
        // The buffer is still wiped at the label below.
        if (copy_from_user(payload, _payload, plen)) goto error;
    }
    {
        key_ref_t keyring_ref = key_lookup_user_ref(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(keyring_ref)) {
            ret = PTR_ERR(keyring_ref);
            goto error;
        }
        key_ref_t key_ref = key_add_or_update(keyring_ref, type, description, payload, plen, (key_perm_t)-1,
                                              KEY_ALLOC_IN_QUOTA);
        if (!IS_ERR(key_ref)) {
            // Read while the reference is held, since the put on the next line may be the last.
            ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        } else {
            ret = PTR_ERR(key_ref);
        }
        key_ref_put(keyring_ref);
    }
// Reached on success as well. The kernel's copy of the payload is wiped before it is freed,
// because it may hold key material.
error:
    if (payload) kvfree_wiped(payload, plen);
    kfree(description);
    return ret;
}

static long sys_request_key(user_ptr<const char> _type, user_ptr<const char> _description, user_ptr<const char> _callout_info,
                            key_serial_t destringid) {
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0) return ret;
    char* description = key_string_from_user(_description);
    // A missing description is an error here, whereas add_key passes it on for the type to fill
    // in.
    if (!description) return -EFAULT;
    if (IS_ERR(description)) return PTR_ERR(description);
    char* callout_info = nullptr;
    size_t callout_len = 0;
    key_ref_t dest_ref = nullptr;
    key_type_record* ktype;
    key_record* key;
    if (user_ptr_addr(_callout_info)) {
        callout_info = key_string_from_user(_callout_info);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // Replaces the error pointer with null, so that the kfree at the label does not
            // receive it.
            callout_info = nullptr;
            goto error;
        }
        callout_len = strlen(callout_info);
    }
    if (destringid) {
        dest_ref = key_lookup_user_ref(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto error;
        }
    }
    ktype = key_type_find(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error;
    }
    key = key_request_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr,
                               dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, KEY_ALLOC_IN_QUOTA);
    // The type is released before the wait below. That wait can last until some other process
    // completes the key, and holding the registry so long would block types from being registered
    // or removed.
    key_type_release();
    if (IS_ERR(key)) {
        ret = PTR_ERR(key);
        goto error;
    }
    // The wait can be interrupted by a signal. A rejected key yields its stored error here, and a
    // finished one is still checked for expiry and revocation before its serial is returned.
    ret = key_wait_construction(key, true);
    if (ret >= 0) ret = key->serial;
    key_put(key);
error:
    if (dest_ref) key_ref_put(dest_ref);
    kfree(callout_info);
    kfree(description);
    return ret;
}

// ---- commands ----

static long keyctl_get_keyring_id(key_serial_t id, int create) {
    key_ref_t key_ref = key_lookup_user_ref(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    // Taken before the put, which may drop the last reference.
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_join_session_keyring(user_ptr<const char> _name) {
    char* name = nullptr;
    if (user_ptr_addr(_name)) {
        name = key_string_from_user(_name);
        if (IS_ERR(name)) return PTR_ERR(name);
        // Keeps user space from joining a session keyring under a dot name, in line with add_key.
        if (name[0] == '.') {
            kfree(name);
            return -EPERM;
        }
    }
    long ret = key_join_session_keyring(name);
    kfree(name);
    return ret;
}

static long keyctl_update_key(key_serial_t id, user_ptr<const void> _payload, size_t plen) {
    // An update takes at most 4096 bytes, far less than the 1048575 that add_key accepts.
    if (plen > 4096) return -EINVAL;
    void* payload = nullptr;
    if (plen) {
        payload = kmalloc(plen, GFP_KERNEL);
        if (!payload) return -ENOMEM;
        if (copy_from_user(payload, _payload, plen)) {
            // Part of the payload may have arrived before the fault, so the buffer is wiped and
            // not just freed.
            kfree_sensitive(payload);
            return -EFAULT;
        }
    }
    long ret;
    key_ref_t key_ref = key_lookup_user_ref(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_update_payload(key_ref, payload, plen);
        key_ref_put(key_ref);
    }
    kfree_sensitive(payload);
    return ret;
}

static long keyctl_revoke_key(key_serial_t id) {
    key_ref_t key_ref = key_lookup_user_ref(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref)) {
        // Either write or setattr permission is enough to revoke. Only -EACCES leads to the second
        // lookup; other errors, such as a missing key, are returned as they are.
        if (PTR_ERR(key_ref) != -EACCES) return PTR_ERR(key_ref);
        key_ref = key_lookup_user_ref(id, 0, KEY_NEED_SETATTR);
        if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    }
    key_record* key = key_ref_to_ptr(key_ref);
    long ret = 0;
    // A KEEP key can be neither revoked nor, in the commands below, invalidated or given a timeout
    // from user space.
    if (key_flag(key, KEY_FLAG_KEEP))
        ret = -EPERM;
    else
        key_revoke(key);
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_invalidate_key(key_serial_t id) {
    key_ref_t key_ref = key_lookup_user_ref(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref)) {
        long ret = PTR_ERR(key_ref);
        // An administrator without search permission may still invalidate a key, but only one
        // marked KEY_FLAG_ROOT_CAN_INVAL. For an unmarked key the error of the first lookup is
        // returned, as if no override had been tried.
        if (!capable(CAP_SYS_ADMIN)) return ret;
        key_ref = key_lookup_user_ref(id, 0, KEY_SYSADMIN_OVERRIDE);
        if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
        if (!key_flag(key_ref_to_ptr(key_ref), KEY_FLAG_ROOT_CAN_INVAL)) {
            key_ref_put(key_ref);
            return ret;
        }
    }
    key_record* key = key_ref_to_ptr(key_ref);
    long ret = 0;
    if (key_flag(key, KEY_FLAG_KEEP))
        ret = -EPERM;
    else
        key_invalidate(key);
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_keyring_clear(key_serial_t ringid) {
    key_ref_t keyring_ref = key_lookup_user_ref(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
        long ret = PTR_ERR(keyring_ref);
        // The same fallback as for invalidation, with its own mark: the override clears only
        // keyrings that carry KEY_FLAG_ROOT_CAN_CLEAR.
        if (!capable(CAP_SYS_ADMIN)) return ret;
        keyring_ref = key_lookup_user_ref(ringid, 0, KEY_SYSADMIN_OVERRIDE);
        if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
        if (!key_flag(key_ref_to_ptr(keyring_ref), KEY_FLAG_ROOT_CAN_CLEAR)) {
            key_ref_put(keyring_ref);
            return ret;
        }
    }
    key_record* keyring = key_ref_to_ptr(keyring_ref);
    long ret = key_flag(keyring, KEY_FLAG_KEEP) ? -EPERM : keyring_drop_all_links(keyring);
    key_ref_put(keyring_ref);
    return ret;
}

static long keyctl_keyring_link(key_serial_t id, key_serial_t ringid) {
    key_ref_t keyring_ref = key_lookup_user_ref(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
    // Linking needs write permission on the keyring and link permission on the key. The keyring
    // reference is already held, so a failure here must still reach the put at the end.
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = keyring_add_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

static long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid) {
    key_ref_t keyring_ref = key_lookup_user_ref(ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        key_record* keyring = key_ref_to_ptr(keyring_ref);
        key_record* key = key_ref_to_ptr(key_ref);
        // Removal is refused only if both sides carry KEEP. A KEEP key can leave an ordinary
        // keyring, and an unmarked key can leave a KEEP keyring.
        if (key_flag(keyring, KEY_FLAG_KEEP) && key_flag(key, KEY_FLAG_KEEP))
            ret = -EPERM;
        else
            ret = keyring_remove_link(keyring, key);
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

static long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned flags) {
    // Bit 0 is the only flag accepted: 0 and 1 pass, 2 and 3 give -EINVAL.
    if (flags & ~1u) return -EINVAL;
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    long ret;
    // The three references are taken one inside the other and dropped in reverse, so a failed
    // lookup releases just those obtained before it.
    key_ref_t from_ref = key_lookup_user_ref(from_ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(from_ref)) {
        ret = PTR_ERR(from_ref);
    } else {
        key_ref_t to_ref = key_lookup_user_ref(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(to_ref)) {
            ret = PTR_ERR(to_ref);
        } else {
            ret = keyring_move_link(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
            key_ref_put(to_ref);
        }
        key_ref_put(from_ref);
    }
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_describe_key(key_serial_t keyid, user_ptr<char> buffer, size_t buflen) {
    key_ref_t key_ref = key_lookup_user_ref(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref)) {
        if (PTR_ERR(key_ref) != -EACCES) return PTR_ERR(key_ref);
        // A process that may instantiate the key may also look at it without view permission. The
        // authorisation key serves only as proof: its reference is dropped at once and the lookup
        // repeated with the override. Without it the caller gets the original -EACCES.
        key_record* instkey = key_get_instantiation_authkey(keyid);
        if (IS_ERR(instkey)) return PTR_ERR(key_ref);
        key_put(instkey);
        key_ref = key_lookup_user_ref(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    }
    key_record* key = key_ref_to_ptr(key_ref);
    user_namespace* ns = current_user_ns();
    char head[64];
    int n = snprintf(head, sizeof(head), "%s;%d;%d;%08x;", key->index_key.type->name, (int)from_kuid_munged(ns, key->uid),
                     gid_valid(key->gid) ? (int)from_kgid_munged(ns, key->gid) : -1, key->perm);
    // The description is copied after the head, and its terminator closes the joined string.
    // "user;1000;100;3f010000;" is 23 characters, and "abc" adds 3 + 1, so the result is 27.
    size_t dlen = strlen(key->index_key.description) + 1;
    long ret = (long)(n + dlen);
    // The needed length is returned whether or not it fits, so a caller can ask without a buffer
    // first and then allocate. A buffer that is too small receives nothing, not a truncated text.
    if (user_ptr_addr(buffer) && buflen >= (size_t)ret) {
        if (copy_to_user(buffer, head, (size_t)n) || copy_to_user(buffer + n, key->index_key.description, dlen))
            ret = -EFAULT;
    }
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_keyring_search(key_serial_t ringid, user_ptr<const char> _type, user_ptr<const char> _description,
                                  key_serial_t destringid) {
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0) return ret;
    char* description = key_string_from_user(_description);
    if (!description) return -EFAULT;
    if (IS_ERR(description)) return PTR_ERR(description);
    key_ref_t keyring_ref = key_lookup_user_ref(ringid, 0, KEY_NEED_SEARCH);
    key_ref_t dest_ref = nullptr;
    key_type_record* ktype;
    key_ref_t key_ref;
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto error;
    }
    if (destringid) {
        dest_ref = key_lookup_user_ref(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            // Cleared so that no later clean-up takes the error pointer for a reference. The jump
            // goes past error3, as there is no destination to release.
            dest_ref = nullptr;
            goto error2;
        }
    }
    ktype = key_type_find(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error3;
    }
    key_ref = keyring_find_key(keyring_ref, ktype, description, true);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
        // A search that ends in -EAGAIN is reported to user space as a missing key.
        if (ret == -EAGAIN) ret = -ENOKEY;
        goto error4;
    }
    if (dest_ref) {
        // Link permission on the found key matters only if a destination was named. A plain search
        // needs no more than what the search itself demanded.
        ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
        if (!ret) ret = keyring_add_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
        if (ret < 0) {
            key_ref_put(key_ref);
            goto error4;
        }
    }
    ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
// Each label releases one thing and falls through to those acquired earlier: the type, the
// destination, the keyring, then the description. A new step needs its label in the matching
// place.
error4:
    key_type_release();
error3:
    if (dest_ref) key_ref_put(dest_ref);
error2:
    key_ref_put(keyring_ref);
error:
    kfree(description);
    return ret;
}

long key_read_kernel(key_record* key, char* buf, size_t len) {
    // Update and revocation take this semaphore for writing, so the payload cannot change during
    // the read, and the validity test still holds while the type copies. The caller must have
    // checked that the type has a read method. buf is kernel memory and may be null when len is 0.
    down_read(&key->sem);
    long ret = key_validate(key);
    if (ret == 0) ret = key->index_key.type->read(key, buf, len);
    up_read(&key->sem);
    return ret;
}

static long keyctl_read_key(key_serial_t keyid, user_ptr<char> buffer, size_t buflen) {
    // The permission test is put off because there are two ways to qualify, read permission or
    // possession, and both are tried below. Any lookup failure is reported as -ENOKEY.
    key_ref_t key_ref = key_lookup_user_ref(keyid, 0, KEY_DEFER_PERM_CHECK);
    if (IS_ERR(key_ref)) return -ENOKEY;
    key_record* key = key_ref_to_ptr(key_ref);
    // Reading a rejected key returns the error it was rejected with, before any question of
    // permission.
    long ret = READ_ONCE(key->state) < 0 ? READ_ONCE(key->state) : 0;
    if (ret < 0) goto out;
    ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
    // Possession makes up for missing read permission; lacking both gives -EACCES.
    if (ret != 0 && !is_key_possessed(key_ref)) {
        ret = -EACCES;
        goto out;
    }
    ret = -EOPNOTSUPP;
    if (!key->index_key.type->read) goto out;
    // Without a buffer this only asks for the size of the payload.
    if (!buffer || !buflen) {
        down_read(&key->sem);
        ret = key_validate(key);
        if (ret == 0) ret = key->index_key.type->read(key, nullptr, 0);
        up_read(&key->sem);
        goto out;
    }
    {
        // A claimed size above 4096 is not allocated on the caller's word. With buflen 10000 and a
        // payload of 6000, the first pass runs with no buffer and learns 6000, and the second
        // allocates 6000 and reads the data.
        size_t key_data_len = buflen <= 4096 ? buflen : 0;
        char* key_data = nullptr;
        for (;;) {
            if (key_data_len) {
                key_data = (char*)kvmalloc(key_data_len, GFP_KERNEL);
                if (!key_data) {
                    ret = -ENOMEM;
                    goto out;
                }
            }
            ret = key_read_kernel(key, key_data, key_data_len);
            // Errors, empty payloads and payloads larger than the user's buffer end here with
            // nothing copied. In the last case the return value tells the caller how much room is
            // needed.
            if (ret <= 0 || ret > (long)buflen) break;
            // The semaphore is free between passes, so the payload may have grown since the last
            // one. The old buffer is wiped, and the loop tries again with the new size.
            if ((size_t)ret > key_data_len) {
                if (key_data) kvfree_wiped(key_data, key_data_len);
                key_data = nullptr;
                key_data_len = (size_t)ret;
                continue;
            }
            // The user copy happens after the semaphore has been released, so a page fault on the
            // user's buffer does not stall writers of the key. That is why the data goes through a
            // kernel buffer.
            if (copy_to_user(buffer, key_data, (size_t)ret)) ret = -EFAULT;
            break;
        }
        if (key_data) kvfree_wiped(key_data, key_data_len);
    }
out:
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_chown_key(key_serial_t id, u32 user, u32 group) {
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    // An id of (u32)-1 means no change. With both unchanged the call succeeds before the key is
    // looked up, so even an unknown key id returns 0.
    if (user == (u32)-1 && group == (u32)-1) return 0;
    if (user != (u32)-1 && !uid_valid(uid)) return -EINVAL;
    if (group != (u32)-1 && !gid_valid(gid)) return -EINVAL;
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key_record* key = key_ref_to_ptr(key_ref);
    key_user *newowner = nullptr, *zapowner = nullptr;
    long ret = -EACCES;
    down_write(&key->sem);
    if (!capable(CAP_SYS_ADMIN)) {
        // Without CAP_SYS_ADMIN the owner cannot change at all, and the group may only stay as it
        // is or become one the caller belongs to.
        if (user != (u32)-1 && key->uid != uid) goto out;
        if (group != (u32)-1 && !(gid == key->gid || in_group_p(gid))) goto out;
    }
    if (user != (u32)-1 && uid != key->uid) {
        ret = -ENOMEM;
        // On success this reference becomes the one held by key->user, and the old owner's
        // reference moves to zapowner.
        newowner = key_user_get(uid);
        if (!newowner) goto out;
        if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
            unsigned maxkeys = uid == GLOBAL_ROOT_UID ? key_quota_root_maxkeys : key_quota_maxkeys;
            unsigned maxbytes = uid == GLOBAL_ROOT_UID ? key_quota_root_maxbytes : key_quota_maxbytes;
            unsigned long irq;
            // The new owner is charged first and the old one credited afterwards. The two locks
            // are not held together, so no order between users has to be kept. If the charge
            // fails, the old owner's figures have not been touched.
            spin_lock_irqsave(&newowner->lock, irq);
            if ((unsigned)newowner->qnkeys + 1 > maxkeys ||
                (unsigned)newowner->qnbytes + key->quotalen > maxbytes ||
                (unsigned)newowner->qnbytes + key->quotalen < (unsigned)newowner->qnbytes) {
                spin_unlock_irqrestore(&newowner->lock, irq);
                ret = -EDQUOT;
                // Dropped here by hand, because the code at out releases only zapowner.
                key_user_release(newowner);
                goto out;
            }
            newowner->qnkeys++;
            newowner->qnbytes += key->quotalen;
            spin_unlock_irqrestore(&newowner->lock, irq);
            spin_lock_irqsave(&key->user->lock, irq);
            key->user->qnkeys--;
            key->user->qnbytes -= key->quotalen;
            spin_unlock_irqrestore(&key->user->lock, irq);
        }
        atomic_fetch_add(-1, &key->user->nkeys);
        atomic_fetch_add(1, &newowner->nkeys);
        // nikeys counts keys that were instantiated or rejected, so it moves only for a state
        // other than 0. key_free_record uses the same test on the new owner.
        if (key->state != 0) {
            atomic_fetch_add(-1, &key->user->nikeys);
            atomic_fetch_add(1, &newowner->nikeys);
        }
        zapowner = key->user;
        key->user = newowner;
        key->uid = uid;
    }
    if (group != (u32)-1) key->gid = gid;
    ret = 0;
out:
    up_write(&key->sem);
    // Still null if the owner did not change, which key_user_release ignores. Otherwise this drops
    // the reference the key had on its former owner.
    key_user_release(zapowner);
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_setperm_key(key_serial_t id, key_perm_t perm) {
    // Each of the four permission bytes uses its low six bits, and the top two must be clear:
    // 0x3f3f0000 passes, 0x40000000 does not.
    if (perm & 0xc0c0c0c0u) return -EINVAL;
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key_record* key = key_ref_to_ptr(key_ref);
    long ret = -EACCES;
    down_write(&key->sem);
    // Setattr permission gets the caller this far, but the change itself also requires being the
    // key's owner or having CAP_SYS_ADMIN.
    if (capable(CAP_SYS_ADMIN) || key->uid == current_cred()->fsuid) {
        key->perm = perm;
        ret = 0;
    }
    up_write(&key->sem);
    key_ref_put(key_ref);
    return ret;
}

// The destination of an instantiation: 0 none, the special ids the
// requestor's, a positive id resolved.
static long key_get_instantiation_keyring(key_serial_t ringid, key_request_auth_record* rka, key_record** dest) {
    *dest = nullptr;
    // No destination is a valid answer and leaves *dest null. Callers can pass it to key_put
    // either way, since that ignores null.
    if (ringid == 0) return 0;
    if (ringid > 0) {
        key_ref_t dkref = key_lookup_user_ref(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        // On success the lookup's reference passes to the caller through *dest and is not dropped
        // here.
        if (IS_ERR(dkref)) return PTR_ERR(dkref);
        *dest = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY) return -EINVAL;
    // Negative ids from KEY_SPEC_REQUESTOR_KEYRING upwards stand for the keyring recorded with the
    // request, so the instantiating process's own keyrings are not used. Lower ids give -ENOKEY.
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *dest = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

static long keyctl_change_reqkey_auth(key_record* key) {
    // The change is made on a copy of the credentials, which is then installed. The copy gives up
    // its reference to the old authorisation key and takes one of its own on the new, so the
    // caller keeps its reference; null clears the authority.
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    key_put(n->request_key_auth);
    n->request_key_auth = key_get(key);
    return cred_install_new(n);
}

static long keyctl_instantiate_common(key_serial_t id, user_ptr<const void> _payload, size_t plen, key_serial_t ringid,
                                      bool from_iov, unsigned ioc) {
    const cred* c = current_cred();
    key_record* instkey = c->request_key_auth;
    // The caller must already have assumed authority, and for exactly this key: none gives -EPERM,
    // one without its record -EKEYREVOKED, and one for a different serial -EPERM again.
    if (!instkey) return -EPERM;
    key_request_auth_record* rka = get_request_key_auth(instkey);
    if (!rka) return -EKEYREVOKED;
    if (rka->target_key->serial != id) return -EPERM;
    if (plen > 1024 * 1024 - 1) return -EINVAL;
    void* payload = nullptr;
    long ret;
    key_record* dest_keyring;
    if (plen) {
        payload = kvmalloc(plen, GFP_KERNEL);
        if (!payload) return -ENOMEM;
        if (from_iov) {
            // In the vector form _payload points to ioc pairs of base and length, and the pieces
            // are joined in order: pieces of 100 and 50 bytes land at offsets 0 to 99 and 100 to
            // 149.
            struct uvec {
                void* base;
                size_t len;
            };
            size_t done = 0;
            for (unsigned i = 0; i < ioc; i++) {
                uvec v;
                if (copy_from_user(&v, user_ptr_cast<const uvec>(_payload) + i, sizeof(v)) || done + v.len > plen ||
                    copy_from_user((char*)payload + done, as_user_ptr<const void>(v.base), v.len)) {
                    ret = -EFAULT;
                    goto out;
                }
                done += v.len;
            }
        } else if (copy_from_user(payload, _payload, plen)) {
            ret = -EFAULT;
            goto out;
        }
    }
    ret = key_get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0) goto out;
    ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
    key_put(dest_keyring);
    // Authority is given up only on success, so a caller whose attempt failed can try again. The
    // result is not examined, because the key is instantiated by now and that cannot be undone.
    if (ret == 0) keyctl_change_reqkey_auth(nullptr);
out:
    if (payload) kvfree_wiped(payload, plen);
    return ret;
}

static long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid) {
    // Accepts 1 to 4094 except the four values listed. The number is stored negated in the key's
    // state, and later becomes the error that those waiting for the key receive.
    if (error <= 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516)
        return -EINVAL;
    const cred* c = current_cred();
    key_record* instkey = c->request_key_auth;
    if (!instkey) return -EPERM;
    key_request_auth_record* rka = get_request_key_auth(instkey);
    if (!rka) return -EKEYREVOKED;
    if (rka->target_key->serial != id) return -EPERM;
    key_record* dest_keyring;
    long ret = key_get_instantiation_keyring(ringid, rka, &dest_keyring);
    // Nothing is held yet, so a plain return is enough. After this point dest_keyring, if not
    // null, carries a reference that must be put.
    if (ret < 0) return ret;
    ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0) keyctl_change_reqkey_auth(nullptr);
    return ret;
}

static long keyctl_set_reqkey_keyring(int reqkey_defl) {
    int old_setting = current_cred()->jit_keyring;
    // -1 only asks for the current setting and leaves the credentials alone.
    if (reqkey_defl == -1) return old_setting;
    if (reqkey_defl < 0 || reqkey_defl == 6 || reqkey_defl > 7) return -EINVAL;
    cred* n = prepare_creds();
    if (!n) return -ENOMEM;
    long ret = 0;
    // The keyring is installed in the new credentials before the setting refers to it. A failure
    // discards the copy, and the running credentials stay as they were.
    if (reqkey_defl == 1) ret = key_install_thread_keyring(n);
    if (reqkey_defl == 2) ret = key_install_process_keyring(n);
    if (ret < 0) {
        cred_discard_new(n);
        return ret;
    }
    n->jit_keyring = (unsigned char)reqkey_defl;
    cred_install_new(n);
    // Success returns the previous setting, so a caller can restore it later.
    return old_setting;
}

static long keyctl_set_timeout(key_serial_t id, unsigned timeout) {
    key_ref_t key_ref = key_lookup_user_ref(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) {
        if (PTR_ERR(key_ref) != -EACCES) return PTR_ERR(key_ref);
        // As with describing a key, the right to instantiate it stands in for the missing setattr
        // permission, and only after -EACCES. If the authority is missing too, the first error is
        // what the caller sees.
        key_record* instkey = key_get_instantiation_authkey(id);
        if (IS_ERR(instkey)) return PTR_ERR(key_ref);
        key_put(instkey);
        key_ref = key_lookup_user_ref(id, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    }
    key_record* key = key_ref_to_ptr(key_ref);
    long ret = 0;
    if (key_flag(key, KEY_FLAG_KEEP))
        ret = -EPERM;
    else
        key_set_timeout(key, timeout);
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_assume_authority(key_serial_t id) {
    if (id < 0) return -EINVAL;
    // Zero gives up any authority held, and negative ids have been refused above, so what remains
    // names a key under construction.
    if (id == 0) {
        long r = keyctl_change_reqkey_auth(nullptr);
        return r < 0 ? r : 0;
    }
    key_record* authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey)) return PTR_ERR(authkey);
    long ret = keyctl_change_reqkey_auth(authkey);
    // The authorisation key's own serial is returned, not the id that was passed in. It is read
    // before the put below.
    if (!ret) ret = authkey->serial;
    key_put(authkey);
    return ret;
}

static long keyctl_get_security(key_serial_t keyid, user_ptr<char> buffer, size_t buflen) {
    key_ref_t key_ref = key_lookup_user_ref(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref)) {
        if (PTR_ERR(key_ref) != -EACCES) return PTR_ERR(key_ref);
        key_record* instkey = key_get_instantiation_authkey(keyid);
        if (IS_ERR(instkey)) return PTR_ERR(key_ref);
        key_put(instkey);
        key_ref = key_lookup_user_ref(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    }
    // The answer is an empty label: one terminating byte, so the length is 1 with or without a
    // buffer.
    long ret = 1;
    if (user_ptr_addr(buffer) && buflen) {
        char z = 0;
        if (copy_to_user(buffer, &z, 1)) ret = -EFAULT;
    }
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_restrict_keyring(key_serial_t id, user_ptr<const char> _type, user_ptr<const char> _restriction) {
    // Type and restriction go together: both null or both given. Either one alone is -EINVAL.
    if (!_type != !_restriction) return -EINVAL;
    key_ref_t key_ref = key_lookup_user_ref(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    char type[32];
    char* restriction = nullptr;
    long ret = 0;
    if (user_ptr_addr(_type)) {
        ret = key_get_type_from_user(type, _type, sizeof(type));
        if (ret < 0) goto out;
        restriction = key_string_from_user(_restriction);
        if (IS_ERR(restriction)) {
            ret = PTR_ERR(restriction);
            restriction = nullptr;
            goto out;
        }
    }
    // With both arguments null, the keyring function receives a null type and a null restriction.
    ret = keyring_set_restriction(key_ref, user_ptr_addr(_type) ? type : nullptr, restriction);
    kfree(restriction);
out:
    key_ref_put(key_ref);
    return ret;
}

static long keyctl_capabilities(user_ptr<unsigned char> _buffer, size_t buflen) {
    const unsigned char caps[2] = {0xe9, 0x03};
    if (user_ptr_addr(_buffer) && buflen > 0) {
        size_t n = min(buflen, sizeof(caps));
        if (copy_to_user(_buffer, caps, n)) return -EFAULT;
        // Bytes beyond the table are cleared, so a caller with a longer buffer reads capabilities
        // unknown here as absent: with buflen 8, two bytes are copied and six zeroed. The return
        // value is the table's size whatever the buffer.
        if (buflen > sizeof(caps) && clear_user(_buffer + sizeof(caps), buflen - sizeof(caps)) != 0)
            return -EFAULT;
    }
    return sizeof(caps);
}

// ---- public-key commands ----

struct keyctl_pkey_params {
    s32 key_id;
    u32 in_len;
    u32 out_len;
    u32 spare[7];
};
// Three 4-byte fields and seven spare words make 12 + 28 = 40 bytes. User space passes this
// layout, so it must not shift.
static_assert(sizeof(keyctl_pkey_params) == 40);

static int keyctl_pkey_params_parse(kernel_pkey_params* params) {
    // Splits the option string in place, so encoding and hash_algo point into params->info and
    // last only as long as it does. "enc=pkcs1 hash=sha256" sets both. An option that is unknown,
    // repeated or has no value gives -EINVAL.
    char* p = params->info;
    bool enc = false, hash = false;
    while (p && *p) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        char* end = p;
        while (*end && *end != ' ' && *end != '\t') end++;
        // Remembers what the terminator overwrites. If the string ended here there is nothing left
        // to parse; otherwise p steps past the replaced blank.
        char saved = *end;
        *end = 0;
        if (!strncmp(p, "enc=", 4) && p[4] && !enc) {
            params->encoding = p + 4;
            enc = true;
        } else if (!strncmp(p, "hash=", 5) && p[5] && !hash) {
            params->hash_algo = p + 5;
            hash = true;
        } else {
            return -EINVAL;
        }
        if (!saved) break;
        p = end + 1;
    }
    return 0;
}

static long keyctl_pkey_params_get(key_serial_t id, user_ptr<const char> _info, kernel_pkey_params* params) {
    // With everything zero first, keyctl_pkey_params_free can follow a failure at any point below:
    // info and key stay null until they are really held. Callers therefore have to free even when
    // this function fails.
    memset(params, 0, sizeof(*params));
    params->encoding = "raw";
    char* p = strndup_user(_info, KEY_MAX_DESC_SIZE);
    if (IS_ERR(p)) return PTR_ERR(p);
    params->info = p;
    long ret = keyctl_pkey_params_parse(params);
    if (ret < 0) return ret;
    key_ref_t key_ref = key_lookup_user_ref(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    params->key = key_ref_to_ptr(key_ref);
    // The key reference is already stored in params, so the caller's clean-up drops it.
    if (!params->key->index_key.type->asym_query) return -EOPNOTSUPP;
    return 0;
}

static void keyctl_pkey_params_free(kernel_pkey_params* params) {
    // Frees only the option string. The encoding is either a pointer into that string or the
    // literal "raw", and neither may be freed by itself.
    kfree(params->info);
    key_put(params->key);
}

static long keyctl_pkey_query(key_serial_t id, user_ptr<const char> _info, user_ptr<void> _res) {
    kernel_pkey_params params;
    kernel_pkey_query res{};
    long ret = keyctl_pkey_params_get(id, _info, &params);
    if (ret < 0) goto error;
    ret = params.key->index_key.type->asym_query(&params, &res);
    if (ret < 0) goto error;
    {
        // User space gets a fixed 56 bytes: the query result in front and zeros behind it, so no
        // leftover stack contents go out.
        unsigned char out[56] = {};
        memcpy(out, &res, sizeof(res));
        ret = copy_to_user(_res, out, sizeof(out)) ? -EFAULT : 0;
    }
error:
    keyctl_pkey_params_free(&params);
    return ret;
}

static long keyctl_pkey_e_d_s(int op, user_ptr<const void> _params, user_ptr<const char> _info, user_ptr<const void> _in,
                              user_ptr<void> _out) {
    keyctl_pkey_params uparams;
    if (copy_from_user(&uparams, _params, sizeof(uparams))) return -EFAULT;
    kernel_pkey_params params;
    long ret = keyctl_pkey_params_get(uparams.key_id, _info, &params);
    void *in = nullptr, *out = nullptr;
    if (ret < 0) goto error;
    params.in_len = uparams.in_len;
    params.out_len = uparams.out_len;
    {
        kernel_pkey_query info{};
        ret = params.key->index_key.type->asym_query(&params, &info);
        if (ret < 0) goto error;
        // The key's own sizes bound the lengths before anything is allocated. Op 0 takes input up
        // to max_dec_size and output up to max_enc_size, op 1 the reverse, and the other two are
        // bounded by the data and signature sizes.
        switch (op) {
        case 0:
            if (uparams.in_len > info.max_dec_size || uparams.out_len > info.max_enc_size) ret = -EINVAL;
            break;
        case 1:
            if (uparams.in_len > info.max_enc_size || uparams.out_len > info.max_dec_size) ret = -EINVAL;
            break;
        default:
            if (uparams.in_len > info.max_data_size || uparams.out_len > info.max_sig_size) ret = -EINVAL;
            break;
        }
        if (ret < 0) goto error;
    }
    params.op = (u8)op;
    // Verification has two inputs: _out holds the signature to check and is copied in, not
    // written. Its outcome is the return value alone, so this branch leaves without a copy to user
    // space.
    if (op == 3) {
        if (!params.key->index_key.type->asym_verify_signature) {
            ret = -EOPNOTSUPP;
            goto error;
        }
        in = memdup_user(_in, uparams.in_len);
        if (IS_ERR(in)) {
            ret = PTR_ERR(in);
            in = nullptr;
            goto error;
        }
        out = memdup_user(user_ptr_cast<const void>(_out), uparams.out_len);
        if (IS_ERR(out)) {
            ret = PTR_ERR(out);
            // The clean-up passes both buffers to kfree_sensitive, so an error pointer must not
            // stay in either.
            out = nullptr;
            goto error;
        }
        params.in2_len = uparams.out_len;
        ret = params.key->index_key.type->asym_verify_signature(&params, in, out);
        goto error;
    }
    if (!params.key->index_key.type->asym_eds_op) {
        ret = -EOPNOTSUPP;
        goto error;
    }
    in = memdup_user(_in, uparams.in_len);
    if (IS_ERR(in)) {
        ret = PTR_ERR(in);
        in = nullptr;
        goto error;
    }
    // Asks for at least one byte, so an out_len of 0 still yields a real buffer and null can only
    // mean that memory ran out.
    out = kmalloc(uparams.out_len ? uparams.out_len : 1, GFP_KERNEL);
    if (!out) {
        ret = -ENOMEM;
        goto error;
    }
    ret = params.key->index_key.type->asym_eds_op(&params, in, out);
    // A result of zero or more is the number of bytes produced. It is copied out and also becomes
    // the return value.
    if (ret >= 0 && copy_to_user(_out, out, (size_t)ret)) ret = -EFAULT;
error:
    // Both buffers may hold plaintext or signatures, so they are wiped as they are freed. Those
    // not allocated yet are still null.
    kfree_sensitive(in);
    kfree_sensitive(out);
    keyctl_pkey_params_free(&params);
    return ret;
}

// ---- the system calls ----

extern "C" long sys_add_key_entry(register_frame* regs) {
    // The system call arguments start at gpr[3], so the fifth and last is in gpr[7].
    unsigned long* g = regs->gpr;
    return sys_add_key(user_ptr_from_addr<const char>(g[3]), user_ptr_from_addr<const char>(g[4]),
                       user_ptr_from_addr<const void>(g[5]), g[6], (key_serial_t)g[7]);
}

extern "C" long sys_request_key_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return sys_request_key(user_ptr_from_addr<const char>(g[3]), user_ptr_from_addr<const char>(g[4]),
                           user_ptr_from_addr<const char>(g[5]), (key_serial_t)g[6]);
}

long keyctl_call(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    // The option numbers are what user programs pass, so existing ones must keep their meaning.
    // Each case only casts its arguments to the types the handler expects.
    switch (option) {
    case 0: return keyctl_get_keyring_id((key_serial_t)arg2, (int)arg3);
    case 1: return keyctl_join_session_keyring(user_ptr_from_addr<const char>(arg2));
    case 2: return keyctl_update_key((key_serial_t)arg2, user_ptr_from_addr<const void>(arg3), arg4);
    case 3: return keyctl_revoke_key((key_serial_t)arg2);
    case 4: return keyctl_chown_key((key_serial_t)arg2, (u32)arg3, (u32)arg4);
    case 5: return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
    case 6: return keyctl_describe_key((key_serial_t)arg2, user_ptr_from_addr<char>(arg3), arg4);
    case 7: return keyctl_keyring_clear((key_serial_t)arg2);
    case 8: return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
    case 9: return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
    case 10:
        return keyctl_keyring_search((key_serial_t)arg2, user_ptr_from_addr<const char>(arg3), user_ptr_from_addr<const char>(arg4), (key_serial_t)arg5);
    case 11: return keyctl_read_key((key_serial_t)arg2, user_ptr_from_addr<char>(arg3), arg4);
    case 12:
        return keyctl_instantiate_common((key_serial_t)arg2, user_ptr_from_addr<const void>(arg3), arg4, (key_serial_t)arg5, false, 0);
    // Option 13 is the short form of 19: the error is fixed to ENOKEY, which moves the keyring
    // from arg5 to arg4.
    case 13: return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, ENOKEY, (key_serial_t)arg4);
    case 14: return keyctl_set_reqkey_keyring((int)arg2);
    case 15: return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
    case 16: return keyctl_assume_authority((key_serial_t)arg2);
    case 17: return keyctl_get_security((key_serial_t)arg2, user_ptr_from_addr<char>(arg3), arg4);
    case 18: return key_session_to_parent();
    case 19: return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
    case 20: {
        // The payload length is the sum of the vector's lengths.
        struct uvec {
            void* base;
            size_t len;
        };
        // A vector may have up to 1024 entries; 1025 is refused before any entry is read.
        if (arg4 > 1024) return -EINVAL;
        size_t total = 0;
        for (unsigned long i = 0; i < arg4; i++) {
            uvec v;
            if (copy_from_user(&v, user_ptr_from_addr<const uvec>(arg3) + i, sizeof(v))) return -EFAULT;
            total += v.len;
            if (total > 1024 * 1024 - 1) return -EINVAL;
        }
        return keyctl_instantiate_common((key_serial_t)arg2, user_ptr_from_addr<const void>(arg3), total, (key_serial_t)arg5, true,
                                         (unsigned)arg4);
    }
    case 21: return keyctl_invalidate_key((key_serial_t)arg2);
    case 22:
    // These two answer just as an unknown option does.
    case 23: return -EOPNOTSUPP;
    case 24:
        // arg3 is unused by this command and has to be zero.
        if (arg3 != 0) return -EINVAL;
        return keyctl_pkey_query((key_serial_t)arg2, user_ptr_from_addr<const char>(arg4), user_ptr_from_addr<void>(arg5));
    case 25:
    case 26:
    case 27:
    // Options 25 to 28 become ops 0 to 3: encrypt, decrypt, sign and verify. The four numbers must
    // stay consecutive for the subtraction to work.
    case 28: return keyctl_pkey_e_d_s(option - 25, user_ptr_from_addr<const void>(arg2), user_ptr_from_addr<const char>(arg3), user_ptr_from_addr<const void>(arg4), user_ptr_from_addr<void>(arg5));
    case 29: return keyctl_restrict_keyring((key_serial_t)arg2, user_ptr_from_addr<const char>(arg3), user_ptr_from_addr<const char>(arg4));
    case 30: return keyctl_keyring_move((key_serial_t)arg2, (key_serial_t)arg3, (key_serial_t)arg4, (unsigned)arg5);
    case 31: return keyctl_capabilities(user_ptr_from_addr<unsigned char>(arg2), arg3);
    default: return -EOPNOTSUPP;
    }
}

extern "C" long sys_keyctl_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return keyctl_call((int)g[3], g[4], g[5], g[6], g[7]);
}
