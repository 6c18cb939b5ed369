// The "handshake" generic netlink family: new requests are announced to
// their class's group; an agent accepts one (getting its socket as a new
// descriptor) and reports the result with done.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "internal.h"

namespace {

// Carries the agent's side of a handshake: hs_announce multicasts a queued request, hs_cmd_accept
// claims one from the namespace's pending list and returns its socket as a descriptor, and
// hs_cmd_done looks the request up again by that socket and completes it. No state passes between
// accept and done here; the socket is the link. The tables below are empty until hs_family_prepare
// fills them, so it has to run before the family is registered.
nla_policy_entry accept_policy[HANDSHAKE_A_ACCEPT_MAX + 1];
nla_policy_entry done_policy[HANDSHAKE_A_DONE_MAX + 1];

void missing_attr(genl_info* info, int type) {
    if (info->extack) info->extack->miss_type = (u16)type;
}

// Two file references matter here: the one hs_request_take adds and the one the request has held
// since it was queued. On failure fput drops the first, while hs_request_finish drops the second
// and reports -EIO to the consumer. On success the new descriptor takes over the first.
int hs_cmd_accept(skbuff*, genl_info* info) {
    hs_net_state* hn = hs_net_state_of(info->ns);
    if (!hn) return -EOPNOTSUPP;
    if (!info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]) {
        missing_attr(info, HANDSHAKE_A_ACCEPT_HANDLER_CLASS);
        return -EINVAL;
    }
    u32 cls = nla_get_u32(info->attrs[HANDSHAKE_A_ACCEPT_HANDLER_CLASS]);
    hs_request* req = hs_request_take(info->ns, hn, cls);
    if (!req) return -EAGAIN;
    file* f = req->file;
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        fput(f);
        hs_request_finish(req, -EIO, nullptr);
        return fd;
    }
    int err = req->proto->accept(req, info, fd);
    if (err) {
        put_unused_fd((unsigned)fd);
        fput(f);
        hs_request_finish(req, -EIO, nullptr);
        return err;
    }
    // Installing comes last because put_unused_fd can take back a reserved number, but not a
    // descriptor the process can already use.
    fd_install((unsigned)fd, f);
    return 0;
}

int hs_cmd_done(skbuff*, genl_info* info) {
    if (!info->attrs[HANDSHAKE_A_DONE_SOCKFD]) {
        missing_attr(info, HANDSHAKE_A_DONE_SOCKFD);
        return -EINVAL;
    }
    int err;
    socket* sock = sockfd_lookup(nla_get_s32(info->attrs[HANDSHAKE_A_DONE_SOCKFD]), &err);
    if (!sock) return err;
    // The reference from sockfd_lookup keeps the socket, and with it the request, alive until the
    // fput below; the request is freed when its socket is destroyed.
    hs_request* req = hs_request_find(sock->sk);
    if (!req) {
        fput(sock->file);
        return -EBUSY;
    }
    int status = -EIO;
    // The agent sends a positive error number: 5 becomes -5, and 0 stays 0 for success. The
    // policy's limit of 4095 keeps the negation in range. A message without this attribute counts
    // as -EIO.
    if (info->attrs[HANDSHAKE_A_DONE_STATUS]) status = -(int)nla_get_u32(info->attrs[HANDSHAKE_A_DONE_STATUS]);
    hs_request_finish(req, status, info);
    fput(sock->file);
    return 0;
}

genl_split_ops hs_ops[2];

// The order is significant, since hs_announce uses the handler class as the index into this array.
const genl_multicast_group hs_mcgrps[] = {
    {"none", GENL_MCAST_CAP_NET_ADMIN},
    {"tlshd", GENL_MCAST_CAP_NET_ADMIN},
};

}  // namespace

genl_family handshake_nl_family;

// Fills the family's tables; start-up calls it before registering.
void hs_family_prepare() {
    accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].type = NLA_U32;
    accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].validation_type = NLA_VALIDATE_MAX;
    accept_policy[HANDSHAKE_A_ACCEPT_HANDLER_CLASS].max = 2;
    done_policy[HANDSHAKE_A_DONE_STATUS].type = NLA_U32;
    done_policy[HANDSHAKE_A_DONE_STATUS].validation_type = NLA_VALIDATE_MAX;
    done_policy[HANDSHAKE_A_DONE_STATUS].max = 4095;
    done_policy[HANDSHAKE_A_DONE_SOCKFD].type = NLA_S32;
    done_policy[HANDSHAKE_A_DONE_REMOTE_AUTH].type = NLA_U32;
    hs_ops[0].cmd = HANDSHAKE_CMD_ACCEPT;
    hs_ops[0].doit = hs_cmd_accept;
    hs_ops[0].policy = accept_policy;
    hs_ops[0].maxattr = HANDSHAKE_A_ACCEPT_HANDLER_CLASS;
    hs_ops[0].flags = GENL_CMD_CAP_DO | GENL_ADMIN_PERM;
    hs_ops[1].cmd = HANDSHAKE_CMD_DONE;
    hs_ops[1].doit = hs_cmd_done;
    hs_ops[1].policy = done_policy;
    hs_ops[1].maxattr = HANDSHAKE_A_DONE_MAX;
    hs_ops[1].flags = GENL_CMD_CAP_DO | GENL_ADMIN_PERM;
    genl_family& f = handshake_nl_family;
    memcpy(f.name, "handshake", 10);
    f.version = 1;
    f.netnsok = 1;
    f.parallel_ops = 1;
    f.split_ops = hs_ops;
    f.n_split_ops = 2;
    f.resv_start_op = HANDSHAKE_CMD_DONE + 1;
    f.mcgrps = hs_mcgrps;
    f.n_mcgrps = 2;
}

int hs_announce(net* ns, const hs_protocol* proto, gfp_t flags) {
    if (!(proto->flags & HS_F_PROTO_NOTIFY)) return 0;
    u32 cls = proto->handler_class;
    bool has_group = cls < handshake_nl_family.n_mcgrps;
    // With no listener in the group nobody would pick the request up, so -ESRCH lets
    // hs_request_queue withdraw it at once.
    if (has_group && !netlink_has_listeners(ns->nl.genl_sk, handshake_nl_family.mcgrp_offset + cls)) return -ESRCH;
    WARN_ON_ONCE(!has_group);
    skbuff* skb = genlmsg_new(3840, flags);
    if (!skb) return -ENOMEM;
    void* hdr = genlmsg_put(skb, 0, 0, &handshake_nl_family, 0, HANDSHAKE_CMD_READY);
    if (!hdr || nla_put_u32(skb, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, cls)) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    if (!has_group) {
        kfree_skb(skb);
        return -EINVAL;
    }
    NETLINK_CB(skb).dst_group = handshake_nl_family.mcgrp_offset + cls;
    int err = netlink_group_send(ns->nl.genl_sk, skb, 0, handshake_nl_family.mcgrp_offset + cls, flags);
    return err < 0 ? err : 0;
}
