// The "user" and "logon" key types: opaque data of up to 32767 bytes,
// readable by the owner ("user") or never from user space ("logon").
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "internal.h"

// Keeps a key's bytes in one heap block that changes owner. user_preparse builds the block and
// parks it in prep, user_key_update moves it into the key, and user_free_preparse frees whatever
// prep still holds. Readers may be using an old block, so update and revoke first take it out of
// the key and then free it through RCU. Both key types share these functions, but logon has no
// read operation.
struct user_data_payload {
    rcu_head rcu;
    unsigned short datalen;
    char data[] __attribute__((aligned(4)));
};

static void user_payload_free_rcu(rcu_head* head) {
    user_data_payload* p = container_of(head, user_data_payload, rcu);
    kfree_sensitive(p);
}

int user_preparse(key_preparsed* prep) {
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > 32767 || !prep->data) return -EINVAL;
    user_data_payload* upayload = (user_data_payload*)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
    if (!upayload) return -ENOMEM;
    prep->quotalen = datalen;
    prep->payload.data[0] = upayload;
    upayload->datalen = (unsigned short)datalen;
    memcpy(upayload->data, prep->data, datalen);
    return 0;
}

void user_free_preparse(key_preparsed* prep) { kfree_sensitive(prep->payload.data[0]); }

int user_key_update(key_record* key, key_preparsed* prep) {
    // Reserve first: a failure returns with the old payload and expiry untouched and the new block
    // still owned by prep.
    int ret = key_payload_reserve(key, prep->datalen);
    if (ret < 0) return ret;
    key->expiry = prep->expiry;
    user_data_payload* zap = nullptr;
    if (key_is_positive(key)) zap = (user_data_payload*)key->payload.data[0];
    __atomic_store_n(&key->payload.data[0], prep->payload.data[0], __ATOMIC_RELEASE);
    // The key owns the block now; left here, user_free_preparse would free it while in use.
    prep->payload.data[0] = nullptr;
    if (zap) call_rcu(&zap->rcu, user_payload_free_rcu);
    return ret;
}

void user_revoke(key_record* key) {
    user_data_payload* upayload = (user_data_payload*)key->payload.data[0];
    key_payload_reserve(key, 0);
    if (upayload) {
        // The null slot makes user_read return -EKEYREVOKED and keeps user_destroy from freeing
        // the block a second time.
        __atomic_store_n(&key->payload.data[0], nullptr, __ATOMIC_RELEASE);
        call_rcu(&upayload->rcu, user_payload_free_rcu);
    }
}

void user_destroy(key_record* key) {
    user_data_payload* upayload = (user_data_payload*)key->payload.data[0];
    kfree_sensitive(upayload);
}

void user_describe(const key_record* key, seq_file* m) {
    seq_puts(m, key->index_key.description);
    if (key_is_positive(key)) seq_printf(m, ": %u", key->datalen);
}

// Returns the full length even when the buffer is smaller: with 10 bytes stored and buflen 4, it
// copies 4 and returns 10.
long user_read(const key_record* key, char* buffer, size_t buflen) {
    const user_data_payload* upayload = (const user_data_payload*)key->payload.data[0];
    if (!upayload) return -EKEYREVOKED;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        if (buflen > upayload->datalen) buflen = upayload->datalen;
        memcpy(buffer, upayload->data, buflen);
    }
    return ret;
}

// Needs at least one character before the first colon: "a:b" passes, ":b" and "ab" give -EINVAL.
static int logon_check_description(const char* desc) {
    const char* p = strchr(desc, ':');
    if (!p || p == desc) return -EINVAL;
    return 0;
}

key_type_record key_type_user = {
    .name = "user",
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_key_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
};

key_type_record key_type_logon = {
    .name = "logon",
    .vet_description = logon_check_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_key_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
};
