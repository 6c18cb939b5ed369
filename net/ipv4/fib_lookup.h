// What the forwarding-table files share among themselves: the alias record
// and the notifier events.
#pragma once

#include <orvex/fib_notifier.h>
#include <orvex/ip_fib.h>

// One route of one prefix in one table.
struct fib_alias {
    hlist_node fa_list;
    fib_info* fa_info;
    u8 fa_dscp;
    u8 fa_type;
    u8 fa_state;
    u8 fa_slen;
    u32 tb_id;
    s16 fa_default;
    u8 offload;
    u8 trap;
    u8 offload_failed;
    rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

// FIB notifier events.
enum : unsigned long {
    FIB_EVENT_ENTRY_REPLACE = 0,
    FIB_EVENT_ENTRY_APPEND = 1,
    FIB_EVENT_ENTRY_ADD = 2,
    FIB_EVENT_ENTRY_DEL = 3,
    FIB_EVENT_NH_ADD = 6,
    FIB_EVENT_NH_DEL = 7,
};

// What an entry event carries.
struct fib_entry_notifier_info {
    fib_notifier_info info;
    u32 dst;
    int dst_len;
    fib_info* fi;
    u8 dscp;
    u8 type;
    u32 tb_id;
};

static inline void fib_alias_accessed(fib_alias* fa) {
    if (!(fa->fa_state & FA_S_ACCESSED)) fa->fa_state |= FA_S_ACCESSED;
}

// The route cache's invalidation (route entries).
extern "C" void rt_cache_flush(net* ns);

// The attribute policy of route requests.
struct nla_policy_entry;
extern nla_policy_entry rtm_ipv4_policy[RTA_MAX + 1];
