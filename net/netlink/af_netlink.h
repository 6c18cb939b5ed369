// The netlink socket record and the protocol table, shared by the netlink
// files.
#pragma once

#include <orvex/mutex.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/rhashtable.h>
#include <orvex/sock.h>

#define NETLINK_F_KERNEL_SOCKET 0x1
#define NETLINK_F_RECV_PKTINFO 0x2
#define NETLINK_F_BROADCAST_SEND_ERROR 0x4
#define NETLINK_F_RECV_NO_ENOBUFS 0x8
#define NETLINK_F_LISTEN_ALL_NSID 0x10
#define NETLINK_F_CAP_ACK 0x20
#define NETLINK_F_EXT_ACK 0x40
#define NETLINK_F_STRICT_CHK 0x80

#define NETLINK_CONNECTED 1

// The key of a bound socket in its protocol's table: two words, hashed
// with jenkins_hash_words.
struct netlink_compare_arg {
    net* ns;
    u32 portid;
};
static_assert(sizeof(netlink_compare_arg) == 8);

struct netlink_sock_record {
    sock sk;
    unsigned long flags;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    unsigned subscriptions;
    unsigned ngroups;
    unsigned long* groups;
    unsigned long state;  // bit 0: congested
    u32 max_recvmsg_len;
    waitqueue_head wait;
    bool bound;
    bool hashed;
    bool cb_running;
    int dump_done_errno;
    netlink_callback cb;
    mutex dump_lock;
    module* module;
    int (*netlink_bind)(net* ns, int group);
    void (*netlink_unbind)(net* ns, int group);
    void (*netlink_release)(struct sock* sk, unsigned long* groups);
    void (*netlink_rcv)(skbuff* skb);
    netlink_compare_arg hash_key;  // set while hashed
    rhash_head hash_node;
    list_head mc_link;
};

static inline netlink_sock_record* nlk_sk(struct sock* sk) { return (netlink_sock_record*)sk; }
static inline const netlink_sock_record* nlk_sk(const struct sock* sk) { return (const netlink_sock_record*)sk; }

struct netlink_protocol_entry {
    rhashtable hash;    // sockets with a port, of every namespace, by (namespace, port)
    list_head mc_list;  // sockets with at least one group
    unsigned long* listeners;
    unsigned flags;
    unsigned groups;
    module* module;
    int (*bind)(net* ns, int group);
    void (*unbind)(net* ns, int group);
    void (*release)(struct sock* sk, unsigned long* groups);
    int registered;
};

// One dump step on the socket; the dump lock is held when lock_taken.
int netlink_dump(struct sock* sk, bool lock_taken);
void skb_set_owner_r_charged(skbuff* skb, struct sock* sk);

// Generic netlink's hooks into the socket release and start-up.
void genl_sk_destructing_begin();
void genl_sk_destructing_end();
void genl_init();
// Routing netlink's start-up, inside the netlink protocol's.
void rtnetlink_init();

// Attribute-policy descriptions.
struct policy_dump_state;
int policy_dump_add(policy_dump_state** state, const nla_policy_entry* policy, unsigned maxtype);
int policy_dump_index(policy_dump_state* state, const nla_policy_entry* policy, unsigned maxtype);
bool policy_dump_more(policy_dump_state* state);
int policy_dump_write_next(skbuff* skb, policy_dump_state* state);
int policy_dump_write_entry(skbuff* skb, const nla_policy_entry* pt, int nestattr);
int policy_dump_entry_size(const nla_policy_entry* pt);
void policy_dump_free(policy_dump_state* state);
