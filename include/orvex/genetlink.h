// Generic netlink: named families multiplexed on netlink protocol 16, with
// commands, attribute policies and multicast groups.
#pragma once

#include <orvex/netlink.h>
#include <orvex/nlattr.h>

// Lets a family describe its commands in a genl_family_record, register it, and then exchange
// messages under the id that registration fills in. A single request reaches doit with a
// genl_info, while a dump runs through start, dumpit and done with a netlink_callback. A message
// is built by calling genlmsg_put, adding attributes, and closing it with genlmsg_end or dropping
// it with genlmsg_cancel, both given the pointer that genlmsg_put returned.
struct genlmsghdr {
    u8 cmd;
    u8 version;
    u16 reserved;
};
// The header is 1 + 1 + 2 = 4 bytes, already a multiple of netlink's 4-byte alignment, so this is
// 4.
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(genlmsghdr)))

#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08
#define GENL_UNS_ADMIN_PERM 0x10

#define GENL_DONT_VALIDATE_STRICT 0x1
#define GENL_DONT_VALIDATE_DUMP 0x2
#define GENL_DONT_VALIDATE_DUMP_STRICT 0x4

#define GENL_MCAST_CAP_NET_ADMIN 0x1
#define GENL_MCAST_CAP_SYS_ADMIN 0x2

#define GENL_ID_CTRL 16
// The size includes the terminating null, which leaves 15 characters for a family or group name.
#define GENL_NAMSIZ 16

struct genl_family_record;

// What a do or dump handler is given about the request.
struct genl_request_info {
    u32 snd_seq;
    u32 snd_portid;
    const genl_family_record* family;
    const nlmsghdr* nlhdr;
    genlmsghdr* genlhdr;
    nlattr** attrs;
    net* ns;
    netlink_ext_ack* extack;
    long user_ptr[12];  // scratch space of the family, zeroed
};
typedef genl_request_info genl_info;

struct genl_split_ops;
struct genl_dumpit_info {
    const genl_split_ops* op_ptr;
    genl_split_ops* op_storage;
    genl_request_info info;
};

struct genl_ops {
    int (*doit)(skbuff* skb, genl_info* info);
    int (*start)(netlink_callback* cb);
    int (*dumpit)(skbuff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    const nla_policy_entry* policy;
    unsigned maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

// Has no start, done or policy of its own, so a command that needs any of these must use genl_ops
// or genl_split_ops.
struct genl_small_ops {
    int (*doit)(skbuff* skb, genl_info* info);
    int (*dumpit)(skbuff* skb, netlink_callback* cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

// The two halves of the union overlap, with pre_doit in the slot of start and doit in that of
// dumpit. An entry therefore describes either a do or a dump, and a command offering both takes
// two entries. Check which kind it is before calling through it, or a handler runs with the wrong
// arguments.
struct genl_split_ops {
    union {
        struct {
            int (*pre_doit)(const genl_split_ops* ops, skbuff* skb, genl_info* info);
            int (*doit)(skbuff* skb, genl_info* info);
            void (*post_doit)(const genl_split_ops* ops, skbuff* skb, genl_info* info);
        };
        struct {
            int (*start)(netlink_callback* cb);
            int (*dumpit)(skbuff* skb, netlink_callback* cb);
            int (*done)(netlink_callback* cb);
        };
    };
    const nla_policy_entry* policy;
    unsigned maxattr;
    u8 cmd;
    u8 internal_flags;
    u8 flags;
    u8 validate;
};

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
    u8 flags;
};

struct genl_family_record {
    unsigned hdrsize;
    char name[GENL_NAMSIZ];
    unsigned version;
    unsigned maxattr;
    u8 netnsok : 1;
    u8 parallel_ops : 1;
    // The op and group arrays have no end marker, so these counts must match them. Being u8, each
    // count stops at 255.
    u8 n_ops;
    u8 n_small_ops;
    u8 n_split_ops;
    u8 n_mcgrps;
    u8 resv_start_op;
    const nla_policy_entry* policy;
    int (*pre_doit)(const genl_split_ops* ops, skbuff* skb, genl_info* info);
    void (*post_doit)(const genl_split_ops* ops, skbuff* skb, genl_info* info);
    int (*bind)(int mcgrp);
    void (*unbind)(int mcgrp);
    const genl_ops* ops;
    const genl_small_ops* small_ops;
    const genl_split_ops* split_ops;
    const genl_multicast_group* mcgrps;
    module* module;
    size_t sock_priv_size;
    void (*sock_priv_init)(void* priv);
    void (*sock_priv_destroy)(void* priv);
    // Filled by registration.
    int id;
    unsigned mcgrp_offset;
    void* sock_privs;
};
typedef genl_family_record genl_family;

extern "C" {
// Registration writes into the record, so it cannot be const, and it must stay in place until the
// family is unregistered.
int genl_register_family(genl_family_record* family);
int genl_unregister_family(const genl_family_record* family);
void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family_record* family, int flags, u8 cmd);
void genl_message_cancel(skbuff* skb, void* hdr);
int genlmsg_multicast_allns(const genl_family_record* family, skbuff* skb, u32 portid, unsigned group);
void genl_notify(const genl_family_record* family, skbuff* skb, genl_info* info, u32 group, unsigned flags);
void* genl_socket_private(const genl_family_record* family, sock* sk);
}

// The message a header from genlmsg_put starts, closed at the buffer's tail.
static inline void genlmsg_end(skbuff* skb, void* hdr) {
    // Steps back over both headers to the start of the netlink message: with 16 and 4 bytes of
    // header, hdr at offset 20 leads to offset 0. A pointer moved past hdr would close the message
    // at the wrong place.
    nlmsg_end(skb, (nlmsghdr*)((u8*)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(skbuff* skb, void* hdr) { genl_message_cancel(skb, hdr); }
// The payload excludes the generic header, so 100 becomes 104 here. A family with a nonzero
// hdrsize must count its own header in the payload.
static inline skbuff* genlmsg_new(size_t payload, unsigned gfp) { return nlmsg_new(payload + GENL_HDRLEN, gfp); }
// Points at the family's own header when hdrsize is nonzero, and otherwise at the first attribute.
static inline void* genlmsg_data(const genlmsghdr* g) { return (u8*)g + GENL_HDRLEN; }
// The generic-netlink kernel socket of the request's namespace answers its sender.
int genlmsg_reply(skbuff* skb, genl_info* info);
int genlmsg_unicast(net* ns, skbuff* skb, u32 portid);
