// What the network core's files share among themselves.
#pragma once

#include <orvex/sock.h>

extern int sysctl_rmem_default, sysctl_wmem_default, sysctl_rmem_max, sysctl_wmem_max, sysctl_optmem_max;
extern int sysctl_max_skb_frags;
extern unsigned int sysctl_net_busy_read;

void sock_inuse_add(net* ns, int val);
// The end of a socket whose last write-memory unit is gone.
void sk_release_final(struct sock* sk);
void sk_async_notify(struct sock* sk, int how, int band);
void sk_default_write_space(struct sock* sk);
int sock_prot_inuse_get(net* ns, const proto_record* prot);
void proto_list_walk(void (*fn)(proto_record* prot, void* arg), void* arg);

// The namespace-id requests of routing netlink, registered at its start-up.
void net_ns_rtnl_register();

// The data areas of socket buffers.
#define SKB_HEAD_ALIGNED SKB_ALIGN(sizeof(skbuff))
#define SKB_TRAILER_ALIGNED SKB_ALIGN(sizeof(skbuff_shinfo))
#define SKB_SMALL_HEAD_SIZE 576u  // 320 linear bytes and the trailer
// Allocates an area for *size linear bytes; *size becomes the whole area.
void* skb_area_alloc(unsigned int* size, gfp_t gfp);
void skb_area_setup(skbuff* skb, u8* data, unsigned int size);
void skb_area_free(skbuff* skb);
// Gives up this holder's share of the data area.
void skb_release_data(skbuff* skb, drop_reason reason);
extern kmem_cache* skbuff_head_cache;
// The last holder of a head record goes on to the release.
bool skb_unref(skbuff* skb);
void skb_free_head_record(skbuff* skb);
void skb_release_all(skbuff* skb, drop_reason reason);
// The NAPI head cache (bottom halves disabled): a free head record, or none
// when the cache is empty and may not be refilled.
skbuff* napi_head_cache_get(bool refill);
void napi_head_cache_put(skbuff* skb);
unsigned napi_head_cache_count();
