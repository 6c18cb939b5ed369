// What the parts of the key service share among themselves.
#pragma once

#include <orvex/key.h>
#include <orvex/spinlock.h>

// Declares the state and internal calls that the parts of the key service share: the serial and
// user trees with their spinlocks, the construction mutex, the quota limits, the search context
// and the steps for adding a link. A link goes through keyring_link_lock, keyring_link_begin, a
// restriction check where one applies, keyring_link_commit and keyring_link_end. Instantiation
// runs between begin and end, with the construction mutex taken inside the link lock, and waiters
// are woken once that mutex is free again.
struct cred;

extern rb_tree_root key_serial_tree;
extern spinlock_t key_serial_lock;
// Serialises the step that takes a key's state away from 0, so of two callers trying to
// instantiate or reject the same key one succeeds and the other gets -EBUSY.
extern mutex key_construction_mutex;
extern rb_tree_root key_user_tree;
extern spinlock_t key_user_lock;
extern key_user root_key_user;
extern key_type_record key_type_dead;

extern unsigned key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern unsigned key_gc_delay;

// Search context of a keyring search.
struct key_search_ctx {
    keyring_index_key index_key;
    const cred* cred;
    key_match_data match_data;
    unsigned flags;
    int (*iterator)(const void* object, void* iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    s64 now;
};
#define KEYRING_SEARCH_NO_STATE_CHECK 0x0001
#define KEYRING_SEARCH_DO_STATE_CHECK 0x0002
#define KEYRING_SEARCH_NO_UPDATE_TIME 0x0004
#define KEYRING_SEARCH_NO_CHECK_PERM 0x0008
#define KEYRING_SEARCH_DETECT_TOO_DEEP 0x0010
#define KEYRING_SEARCH_SKIP_EXPIRED 0x0020
#define KEYRING_SEARCH_RECURSE 0x0040
#define KEYRING_SEARCH_MAX_DEPTH 6

bool key_default_cmp(const key_record* key, const key_match_data* match);
key_ref_t keyring_find_key_rcu(key_ref_t keyring_ref, key_search_ctx* ctx);
key_ref_t key_search_cred_keyrings_rcu(key_search_ctx* ctx);
key_ref_t key_search_process_keyrings_rcu(key_search_ctx* ctx);
key_ref_t keyring_find_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key);
key_record* keyring_search_instkey(key_record* keyring, key_serial_t target_id);
void key_set_index_key(keyring_index_key* index_key);
void key_index_from_key(keyring_index_key* out, const key_record* key);

// Link steps.
struct assoc_array_edit;
// When this fails there is nothing to end. Once it has succeeded, keyring_link_end must run even
// if keyring_link_begin fails, with whatever edit holds by then.
int keyring_link_lock(key_record* keyring, const keyring_index_key* index_key);
int keyring_link_begin(key_record* keyring, const keyring_index_key* index_key, assoc_array_edit** edit);
int keyring_link_check_restriction(key_record* keyring, key_record* key);
void keyring_link_commit(key_record* keyring, key_record* key, assoc_array_edit** edit);
void keyring_link_end(key_record* keyring, const keyring_index_key* index_key, assoc_array_edit* edit);
int keyring_detect_cycle(key_record* a, key_record* b);
bool key_is_dead(const key_record* key, s64 limit);
void keyring_prune_dead_links(key_record* keyring, s64 limit);
void keyring_drop_dead_restriction(key_record* keyring, const key_type_record* dead_type);
void keyring_free_name_list(list_head* names);
unsigned long keyring_link_count(const key_record* keyring);

// Instantiation with the link already reserved.
int key_instantiate_locked(key_record* key, key_preparsed* prep, key_record* keyring, key_record* authkey,
                           assoc_array_edit** edit);
// Called after the construction mutex has been dropped, so a woken waiter does not run straight
// into it.
void key_construction_wake(key_record* key);

// The collector.
void key_gc_schedule_at(s64 when);
void key_gc_schedule_links();
void key_gc_queue_work();
void key_gc_flush();
void key_gc_remove_type(key_type_record* ktype);
void key_gc_init();

// Process keyrings.
int key_user_keyrings_get(key_record** user_keyring, key_record** user_session_keyring);
key_record* key_get_instantiation_authkey(key_serial_t target_id);
int key_check_possession(key_record* key);

// Requests.
struct key_request_auth_record {
    refcount_t usage;
    rcu_head rcu;
    // The key this authorisation covers. Instantiating or rejecting through keyctl is refused
    // unless its serial equals the id the caller names.
    key_record* target_key;
    key_record* dest_keyring;
    const cred* cred;
    void* callout_info;
    size_t callout_len;
    int pid;
    char op[8];
};
key_record* key_request_auth_new(key_record* target, const char* op, const void* callout_info, size_t callout_len,
                                 key_record* dest_keyring);
void complete_request_key(key_record* authkey, int error);
// The result is null when payload slot 0 is null, which the keyctl commands report as
// -EKEYREVOKED, so test it before reading target_key.
static inline key_request_auth_record* get_request_key_auth(const key_record* key) {
    return (key_request_auth_record*)READ_ONCE(key->payload.data[0]);
}

s64 key_now();
long key_read_kernel(key_record* key, char* buf, size_t len);
