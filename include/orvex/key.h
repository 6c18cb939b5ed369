// The key retention service: key records, key types, keyrings, references
// with their possession mark, permissions and the calls other subsystems
// make.
#pragma once

#include <orvex/assoc_array.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>

struct cred;
struct seq_file;
struct key_record;
struct key_user;
struct key_type_record;
struct user_namespace;

typedef s32 key_serial_t;
typedef u32 key_perm_t;

#define KEY_POS_VIEW 0x01000000u
#define KEY_POS_READ 0x02000000u
#define KEY_POS_WRITE 0x04000000u
#define KEY_POS_SEARCH 0x08000000u
#define KEY_POS_LINK 0x10000000u
#define KEY_POS_SETATTR 0x20000000u
#define KEY_POS_ALL 0x3f000000u
#define KEY_USR_VIEW 0x00010000u
#define KEY_USR_READ 0x00020000u
#define KEY_USR_WRITE 0x00040000u
#define KEY_USR_SEARCH 0x00080000u
#define KEY_USR_LINK 0x00100000u
#define KEY_USR_SETATTR 0x00200000u
#define KEY_USR_ALL 0x003f0000u

// Needed-permission codes.
enum key_need_perm {
    KEY_NEED_UNSPECIFIED,
    KEY_NEED_VIEW,
    KEY_NEED_READ,
    KEY_NEED_WRITE,
    KEY_NEED_SEARCH,
    KEY_NEED_LINK,
    KEY_NEED_SETATTR,
    KEY_NEED_UNLINK,
    KEY_SYSADMIN_OVERRIDE,
    KEY_AUTHTOKEN_OVERRIDE,
    KEY_DEFER_PERM_CHECK,
};

// Key flags (bit numbers).
enum {
    KEY_FLAG_DEAD = 0,
    KEY_FLAG_REVOKED = 1,
    KEY_FLAG_IN_QUOTA = 2,
    KEY_FLAG_USER_CONSTRUCT = 3,
    KEY_FLAG_ROOT_CAN_CLEAR = 4,
    KEY_FLAG_INVALIDATED = 5,
    KEY_FLAG_BUILTIN = 6,
    KEY_FLAG_ROOT_CAN_INVAL = 7,
    KEY_FLAG_KEEP = 8,
    KEY_FLAG_UID_KEYRING = 9,
    KEY_FLAG_FINAL_PUT = 10,
};

// Allocation flags.
#define KEY_ALLOC_QUOTA_OVERRUN 0x1u
#define KEY_ALLOC_NOT_IN_QUOTA 0x2u
#define KEY_ALLOC_BUILT_IN 0x4u
#define KEY_ALLOC_BYPASS_RESTRICTION 0x8u
#define KEY_ALLOC_UID_KEYRING 0x10u
#define KEY_ALLOC_SET_KEEP 0x20u
#define KEY_ALLOC_IN_QUOTA 0u

// Special key ids.
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_USER_KEYRING -4
#define KEY_SPEC_USER_SESSION_KEYRING -5
#define KEY_SPEC_GROUP_KEYRING -6
#define KEY_SPEC_REQKEY_AUTH_KEY -7
#define KEY_SPEC_REQUESTOR_KEYRING -8

#define KEY_EXPIRY_NONE 0x7fffffffffffffffll

// A key reference: bit 0 marks a possessed key.
struct key_ref_opaque;
typedef key_ref_opaque* key_ref_t;
static inline key_ref_t make_key_ref(const key_record* k, bool possessed) {
    return (key_ref_t)((unsigned long)k | (possessed ? 1ul : 0ul));
}
static inline key_record* key_ref_to_ptr(const key_ref_t r) { return (key_record*)((unsigned long)r & ~1ul); }
static inline bool is_key_possessed(const key_ref_t r) { return (unsigned long)r & 1ul; }

// A domain of key names (the default one, or a network namespace's).
struct key_domain_tag {
    refcount_t usage;
    bool removed;
    rcu_head rcu;
};
extern key_domain_tag key_default_domain;

// The identity of a key within a keyring.
struct keyring_index_key {
    u32 hash;
    u16 desc_len;
    char first[2];
    key_type_record* type;
    key_domain_tag* domain_tag;
    const char* description;
};

union key_payload {
    void* rcu_data0;
    void* data[4];
};

struct keyring_restriction {
    int (*check)(key_record* keyring, const key_type_record* type, const key_payload* payload,
                 key_record* restriction_key);
    key_record* key;
    key_type_record* keytype;
};

struct key_record {
    refcount_t usage;
    key_serial_t serial;
    union {
        rb_tree_node serial_node;
        list_head graveyard_link;
    };
    rw_semaphore sem;
    key_user* user;
    void* security;
    s64 expiry;
    s64 last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    u16 quotalen;
    u16 datalen;
    s16 state;
    unsigned long flags;
    keyring_index_key index_key;
    union {
        key_payload payload;
        struct {
            list_head name_link;  // in the user namespace's list of named keyrings
            assoc_array keys;
        };
    };
    keyring_restriction* restrict_link;
};

static inline bool key_flag(const key_record* k, int bit) { return (READ_ONCE(k->flags) >> bit) & 1ul; }
static inline bool key_is_positive(const key_record* k) { return READ_ONCE(k->state) == 1; }
static inline bool key_is_negative(const key_record* k) { return READ_ONCE(k->state) < 0; }
static inline key_serial_t key_serial(const key_record* k) { return k ? k->serial : 0; }

// Preparsed data of an instantiation or update.
struct key_preparsed {
    char* description;
    key_payload payload;
    const void* data;
    size_t datalen;
    size_t quotalen;
    s64 expiry;
};

// Match data of a search.
struct key_match_data {
    bool (*cmp)(const key_record* key, const key_match_data* match);
    const void* raw_data;
    void* preparsed;
    unsigned lookup_type;  // 0 direct, 1 iterate
};
#define KEYRING_SEARCH_LOOKUP_DIRECT 0
#define KEYRING_SEARCH_LOOKUP_ITERATE 1

// Asymmetric operations of a key type.
struct kernel_pkey_query {
    u32 supported_ops;
    u32 key_size;
    u16 max_data_size;
    u16 max_sig_size;
    u16 max_enc_size;
    u16 max_dec_size;
};
struct kernel_pkey_params {
    key_record* key;
    const char* encoding;
    const char* hash_algo;
    char* info;
    u32 in_len;
    union {
        u32 out_len;
        u32 in2_len;
    };
    u8 op;
};

struct key_type_record {
    const char* name;
    size_t def_datalen;
    unsigned flags;  // 0x1 network-namespace domain, 0x2 reap at once
    int (*vet_description)(const char* description);
    int (*preparse)(key_preparsed* prep);
    void (*free_preparse)(key_preparsed* prep);
    int (*instantiate)(key_record* key, key_preparsed* prep);
    int (*update)(key_record* key, key_preparsed* prep);
    int (*match_preparse)(key_match_data* match);
    void (*match_free)(key_match_data* match);
    void (*revoke)(key_record* key);
    void (*destroy)(key_record* key);
    void (*describe)(const key_record* key, seq_file* m);
    long (*read)(const key_record* key, char* buffer, size_t buflen);
    int (*request_key)(key_record* auth_key, void* aux);
    keyring_restriction* (*lookup_restriction)(const char* params);
    int (*asym_query)(const kernel_pkey_params* params, kernel_pkey_query* info);
    int (*asym_eds_op)(kernel_pkey_params* params, const void* in, void* out);
    int (*asym_verify_signature)(kernel_pkey_params* params, const void* in, const void* in2);
    list_head link;
};
#define KEY_TYPE_NET_DOMAIN 0x1u
#define KEY_TYPE_INSTANT_REAP 0x2u

struct key_user {
    rb_tree_node node;
    mutex cons_lock;
    spinlock_t lock;
    refcount_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

extern key_type_record key_type_keyring;
extern key_type_record key_type_user;
extern key_type_record key_type_logon;
extern key_type_record key_type_request_key_auth;

// ---- records and types ----
key_record* key_alloc_record(key_type_record* type, const char* desc, kuid_t uid, kgid_t gid, const cred* c,
                             key_perm_t perm, unsigned long flags, keyring_restriction* restrict_link);
int key_instantiate_and_link(key_record* key, const void* data, size_t datalen, key_record* keyring,
                             key_record* authkey);
int key_reject_and_link(key_record* key, unsigned timeout, unsigned error, key_record* keyring, key_record* authkey);
key_ref_t key_add_or_update(key_ref_t keyring_ref, const char* type, const char* description, const void* payload,
                            size_t plen, key_perm_t perm, unsigned long flags);
int key_update_payload(key_ref_t key_ref, const void* payload, size_t plen);
void key_revoke(key_record* key);
void key_invalidate(key_record* key);
void key_set_timeout(key_record* key, unsigned timeout);
void key_set_expiry(key_record* key, s64 expiry);
key_record* key_get(key_record* key);
extern "C" void key_put(key_record* key);
key_record* key_lookup(key_serial_t id);
int key_validate(const key_record* key);
int key_payload_reserve(key_record* key, size_t datalen);
int register_key_type(key_type_record* ktype);
void unregister_key_type(key_type_record* ktype);
int generic_key_instantiate(key_record* key, key_preparsed* prep);
key_type_record* key_type_find(const char* name);
void key_type_release();
key_user* key_user_get(kuid_t uid);
void key_user_release(key_user* user);
int key_wait_construction(key_record* key, bool intr);
static inline void key_ref_put(key_ref_t r) { key_put(key_ref_to_ptr(r)); }

// ---- keyrings ----
key_record* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
                          unsigned long flags, keyring_restriction* restrict_link, key_record* dest);
key_ref_t keyring_find_key(key_ref_t keyring, key_type_record* type, const char* description, bool recurse);
key_record* keyring_find_by_name(const char* name, bool uid_keyring);
int keyring_add_link(key_record* keyring, key_record* key);
int keyring_remove_link(key_record* keyring, key_record* key);
int keyring_move_link(key_record* key, key_record* from, key_record* to, unsigned flags);
int keyring_drop_all_links(key_record* keyring);
int keyring_set_restriction(key_ref_t keyring_ref, const char* type, const char* restriction);
bool key_domain_tag_put(key_domain_tag* tag);
void key_domain_remove(key_domain_tag* tag);
extern "C" void key_domain_release(key_domain_tag* tag);

// ---- process keyrings and permissions ----
int key_task_permission(const key_ref_t key_ref, const cred* c, int need);
#define KEY_LOOKUP_CREATE 0x01
#define KEY_LOOKUP_PARTIAL 0x02
key_ref_t key_lookup_user_ref(key_serial_t id, unsigned long flags, int need);
int key_install_thread_keyring(cred* new_cred);
int key_install_process_keyring(cred* new_cred);
int key_install_session_keyring(cred* new_cred, key_record* keyring);
long key_join_session_keyring(const char* name);
long key_session_to_parent();
void key_free_user_ns(user_namespace* ns);
extern "C" {
void key_fsuid_changed(cred* new_cred);
void key_fsgid_changed(cred* new_cred);
void key_on_fsuid_change(cred* new_cred);
void key_on_fsgid_change(cred* new_cred);
int key_thread_keyring_install(cred* new_cred);
// Holds references on the keyrings a copy of credentials carries, and
// drops them when the credentials go.
void key_cred_copy_refs(cred* c);
void key_cred_release(cred* c);
}
// The names the network stack calls.
key_ref_t user_key_lookup(key_serial_t id, unsigned long flags, int need);
int keyring_link_key(key_record* keyring, key_record* key);

// ---- requests ----
key_record* request_key_tag(key_type_record* type, const char* description, key_domain_tag* tag,
                            const char* callout_info);
key_record* request_key_with_auxdata(key_type_record* type, const char* description, key_domain_tag* tag,
                                     const void* callout_info, size_t callout_len, void* aux);
key_record* key_request_and_link(key_type_record* type, const char* description, key_domain_tag* tag,
                                 const void* callout_info, size_t callout_len, void* aux, key_record* dest,
                                 unsigned long flags);

// ---- start-up ----
void key_service_init();
