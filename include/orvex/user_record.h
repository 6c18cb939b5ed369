// Per-user accounting records, one per uid that has processes or objects
// charged.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/ratelimit.h>
#include <orvex/refcount.h>
#include <orvex/uidgid.h>

struct user_record {
    refcount_t __count;
    atomic_t epoll_watches;
    unsigned long unix_inflight;
    atomic_t pipe_bufs;
    hlist_node uidhash_node;
    kuid_t uid;
    ratelimit_state ratelimit;
    atomic_t locked_vm;  // pages pinned by zero-copy sends
};

extern user_record root_user_record;

extern "C" {
user_record* user_record_find(kuid_t uid);
user_record* user_record_alloc(kuid_t uid);
void user_record_put(user_record* u);
}

static inline user_record* user_record_get(user_record* u) {
    refcount_inc(&u->__count);
    return u;
}
