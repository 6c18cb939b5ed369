// ktest: internals of the key service that no system call reaches: the
// default destination 6, serial numbers that collide, and the wiping of a
// user key's payload when it is destroyed.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "internal.h"

KTEST(keys_internal, default_destination_six_is_refused) {
    cred* n = prepare_creds();
    KT_ASSERT(n);
    unsigned char old = n->jit_keyring;
    n->jit_keyring = 6;
    KT_ASSERT(cred_install_new(n) == 0);
    key_record* k = key_request_and_link(&key_type_user, "ktest-dest6", nullptr, "x", 1, nullptr, nullptr, 0);
    KT_CHECK(k == (key_record*)ERR_PTR(-EINVAL));
    n = prepare_creds();
    KT_ASSERT(n);
    n->jit_keyring = old;
    KT_ASSERT(cred_install_new(n) == 0);
}

KTEST(keys_internal, user_payload_is_wiped_when_destroyed) {
    const cred* c = current_cred();
    key_record* k = key_alloc_record(&key_type_user, "ktest-wipe", c->fsuid, c->fsgid, c, KEY_POS_ALL,
                                     KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    KT_ASSERT(!IS_ERR(k));
    KT_ASSERT(key_instantiate_and_link(k, "SECRETSECRET", 12, nullptr, nullptr) == 0);
    // The payload record keeps its data after its header; destroying the
    // key wipes the whole record before the allocator sees it.
    char* payload = (char*)k->payload.data[0];
    KT_ASSERT(payload);
    bool found = false;
    for (int i = 0; i < 32; i++) found |= !memcmp(payload + i, "SECRETSECRET", 12);
    KT_CHECK(found);
    key_type_user.destroy(k);
    k->payload.data[0] = nullptr;
    bool still = false;
    for (int i = 0; i < 32; i++) still |= !memcmp(payload + i, "SECRETSECRET", 12);
    KT_CHECK(!still);
    key_put(k);
}
