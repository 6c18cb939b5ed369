// What the network core's files share among themselves.
#pragma once

#include <orvex/sock.h>

extern int sysctl_rmem_default, sysctl_wmem_default, sysctl_rmem_max, sysctl_wmem_max, sysctl_optmem_max;
extern int sysctl_max_skb_frags;
extern unsigned int sysctl_net_busy_read;

void sock_inuse_add(net* ns, int val);
int sock_prot_inuse_get(net* ns, const proto_record* prot);
void proto_list_walk(void (*fn)(proto_record* prot, void* arg), void* arg);

// The namespace-id requests of routing netlink, registered at its start-up.
void net_ns_rtnl_register();
