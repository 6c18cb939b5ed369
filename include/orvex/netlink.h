// Netlink: the message format, error reports that an extended
// acknowledgement carries back to the sender, kernel sockets and the
// delivery, request-loop and dump interfaces.
#pragma once

#include <orvex/sprintf.h>

#include <orvex/types.h>

struct nlattr;
struct nla_policy_entry;
struct skbuff;
struct sock;
struct net;
struct module;
struct user_namespace;
struct notifier_entry;
typedef notifier_entry notifier_block;

// What a request handler reports back: the message text, the offending
// attribute and policy entry, a missing attribute, a cookie.
struct netlink_ext_ack {
    const char* _msg;
    const nlattr* bad_attr;
    const nla_policy_entry* policy;
    const nlattr* miss_nest;
    u16 miss_type;
    u8 cookie[8];
    u8 cookie_len;
    char _msg_buf[80];
};
typedef netlink_ext_ack netlink_ack_info;

// The trace hook of message texts; empty.
static inline void do_trace_netlink_extack(const char*) {}

#define NL_SET_ERR_MSG(extack, msg)                 \
    do {                                            \
        netlink_ext_ack* __extack = (extack);       \
        if (__extack) {                             \
            __extack->_msg = (msg);                 \
            do_trace_netlink_extack(msg);           \
        }                                           \
    } while (0)
#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol)   \
    do {                                            \
        netlink_ext_ack* __extack = (extack);       \
        if (__extack) {                             \
            __extack->bad_attr = (attr);            \
            __extack->policy = (pol);               \
        }                                           \
    } while (0)
#define NL_SET_BAD_ATTR(extack, attr) NL_SET_BAD_ATTR_POLICY(extack, attr, nullptr)
#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg) \
    do {                                                \
        NL_SET_ERR_MSG(extack, msg);                    \
        NL_SET_BAD_ATTR_POLICY(extack, attr, pol);      \
    } while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, msg)
// A formatted message, kept in the record's own buffer.
#define NL_SET_ERR_MSG_FMT(extack, fmt, ...)                                        \
    do {                                                                            \
        netlink_ext_ack* __e = (extack);                                            \
        if (__e) {                                                                  \
            snprintf(__e->_msg_buf, sizeof(__e->_msg_buf), fmt, ##__VA_ARGS__);     \
            __e->_msg = __e->_msg_buf;                                              \
        }                                                                           \
    } while (0)

// ---- the message format ----

struct nlmsg_header {
    u32 nlmsg_len;
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;
};
static_assert(sizeof(nlmsg_header) == 16);
typedef nlmsg_header nlmsghdr;

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(nlmsg_header)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_MIN_TYPE 0x10

#define NLMSG_NOOP 1
#define NLMSG_ERROR 2
#define NLMSG_DONE 3
#define NLMSG_OVERRUN 4

#define NLM_F_REQUEST 0x01
#define NLM_F_MULTI 0x02
#define NLM_F_ACK 0x04
#define NLM_F_ECHO 0x08
#define NLM_F_DUMP_INTR 0x10
#define NLM_F_DUMP_FILTERED 0x20
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800
#define NLM_F_CAPPED 0x100
#define NLM_F_ACK_TLVS 0x200

#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2
#define NETLINK_SOCK_DIAG 4
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define MAX_LINKS 32

#define ack_attr_text 1
#define ack_attr_offset 2
#define ack_attr_cookie 3
#define ack_attr_policy 4
#define ack_attr_missing_type 5
#define ack_attr_missing_nest 6

#define NL_CFG_F_NONROOT_RECV 0x1
#define NL_CFG_F_NONROOT_SEND 0x2

struct nlmsgerr {
    int error;
    nlmsghdr msg;
};

struct netlink_address {
    u16 nl_family;
    u16 nl_pad;
    u32 nl_pid;
    u32 nl_groups;
};
static_assert(sizeof(netlink_address) == 12);
typedef netlink_address sockaddr_nl;

static inline void* nlmsg_data(const nlmsghdr* h) { return (u8*)h + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr* h) { return (int)h->nlmsg_len - NLMSG_HDRLEN; }
static inline nlattr* nlmsg_attrdata(const nlmsghdr* h, int hdrlen) {
    return (nlattr*)((u8*)nlmsg_data(h) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const nlmsghdr* h, int hdrlen) { return nlmsg_len(h) - (int)NLMSG_ALIGN(hdrlen); }
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN(NLMSG_HDRLEN + payload); }

// ---- kernel services ----

struct netlink_kernel_config {
    unsigned groups;
    unsigned flags;
    void (*input)(skbuff* skb);
    int (*bind)(net* ns, int group);
    void (*unbind)(net* ns, int group);
    void (*release)(struct sock* sk, unsigned long* groups);
};

// The dump state of one socket.
struct netlink_dump_state;
typedef netlink_dump_state netlink_callback;
struct netlink_dump_state {
    skbuff* skb;  // the buffer being filled
    const nlmsghdr* nlh;
    int (*dump)(skbuff* skb, netlink_dump_state* cb);
    int (*done)(netlink_dump_state* cb);
    void* data;
    module* module;
    netlink_ext_ack* extack;
    u16 family;
    u16 answer_flags;
    u32 min_dump_alloc;
    unsigned prev_seq, seq;
    int flags;
    bool strict_check;
    long args[6];
};

struct netlink_dump_control {
    int (*start)(netlink_callback* cb);
    int (*dump)(skbuff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    netlink_ext_ack* extack;
    void* data;
    module* module;
    u32 min_dump_alloc;
    int flags;
};
typedef netlink_dump_control netlink_dump_request;

struct netlink_notify {
    net* ns;
    u32 portid;
    int protocol;
};
#define NETLINK_URELEASE 1

extern "C" {
struct sock* netlink_kernel_sock_create(net* ns, int unit, module* owner, const netlink_kernel_config* cfg);
void netlink_kernel_sock_close(struct sock* sk);
nlmsghdr* nlmsg_append_header(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags);
nlmsghdr* nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags);
void nlmsg_end(skbuff* skb, nlmsghdr* nlh);
void nlmsg_cancel(skbuff* skb, nlmsghdr* nlh);
skbuff* nlmsg_new(size_t payload, unsigned gfp);
int netlink_unicast(struct sock* ssk, skbuff* skb, u32 portid, int nonblock);
int netlink_broadcast_filtered(struct sock* ssk, skbuff* skb, u32 portid, u32 group, unsigned allocation,
                               int (*filter)(struct sock* dsk, skbuff* skb, void* data), void* filter_data);
int netlink_group_send(struct sock* ssk, skbuff* skb, u32 portid, u32 group, unsigned allocation);
int netlink_notify_group(struct sock* sk, skbuff* skb, u32 portid, unsigned group, int report, unsigned flags);
bool netlink_has_listeners(struct sock* sk, unsigned group);
void netlink_send_ack(skbuff* in_skb, nlmsghdr* nlh, int err, const netlink_ext_ack* extack);
int netlink_run_requests(skbuff* skb, int (*cb)(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack));
int netlink_start_dump(struct sock* ssk, skbuff* skb, const nlmsghdr* nlh, netlink_dump_control* control);
int netlink_grow_groups(struct sock* sk, unsigned groups);
int __netlink_grow_groups(struct sock* sk, unsigned groups);
void netlink_clear_group_members(struct sock* sk, unsigned group);
bool netlink_strict_checking_on(const skbuff* skb);
bool netlink_capable(const skbuff* skb, int cap);
bool netlink_sender_ns_capable(const skbuff* skb, user_namespace* ns, int cap);
bool netlink_sender_net_capable(const skbuff* skb, int cap);
int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);
void netlink_set_group_error(sock* ssk, u32 group, int code);
void netlink_table_grab();
void netlink_table_ungrab();
}
