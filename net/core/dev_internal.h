// What the device layer's files share among themselves.
#pragma once

#include <orvex/netdevice.h>
#include <orvex/offload.h>

struct timer_list;

// The rename sequence counter: odd while a name is being rewritten.
extern u32 devnet_rename_seq;

// Names.
void name_node_hash_in(net* ns, name_node* nn);
void name_node_hash_out(name_node* nn);
name_node* name_node_find(net* ns, const char* name);
void ifindex_release(net* ns, int ifindex);
void adjacency_rename_links(net_device* dev, const char* oldname);
void unregister_batch_notify(list_head* head, u32 portid, const nlmsghdr* nlh);
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops_table* ops);
bool netdev_has_default_ethtool_ops(const net_device* dev);
void netdev_memory_free(net_device* dev);

// Address lists.
int dev_addr_init(net_device* dev);
void dev_addr_flush(net_device* dev);
void dev_rx_mode_state_init(net_device* dev);
void dev_rx_mode_state_free(net_device* dev);
void dev_uc_flush(net_device* dev);
void dev_mc_flush(net_device* dev);
int dev_addr_check(net_device* dev);
void dev_rx_mode_cancel_retry(net_device* dev);
void dev_rx_mode_run_pending(net_device* dev);
void netdev_rx_mode_defer(net_device* dev, unsigned long bits);
bool netdev_rx_mode_defer_take(net_device* dev, unsigned long bits);
void netdev_rx_mode_defer_cancel(net_device* dev);

// Features and ethtool.
int ethtool_check_ops(const ethtool_ops_table* ops);
void dev_register_features(net_device* dev);
extern "C" void netdev_update_features(net_device* dev);
netdev_features_t dev_skb_offload_features(skbuff* skb);
extern "C" int skb_csum_hwoffload_help(skbuff* skb, netdev_features_t features);
extern "C" int skb_checksum_help(skbuff* skb);

// Sysfs objects of the devices.
int netdev_sysfs_register(net_device* dev);
void netdev_sysfs_announce(net_device* dev);
void netdev_sysfs_unregister(net_device* dev);
int netdev_class_register();
int netdev_sysfs_move(net_device* dev, const char* old_name);
int netdev_sysfs_change_owner(net_device* dev, const net* old, const net* ns);
int netdev_rx_queue_objects_update(net_device* dev, unsigned int old, unsigned int n);
int netdev_tx_queue_objects_update(net_device* dev, unsigned int old, unsigned int n);
extern "C" void netdev_warn(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Receive side.
void backlog_flush_unregistering();
void skb_deferred_free_flush(softnet_state* sd);
void softnet_take_over(softnet_state* dead);
extern "C" int dev_cpu_offline(unsigned int cpu);
void softnet_init();
void backlog_napi_thread_start();
extern list_head ptype_base[16];

// Link messages.
skbuff* rtnl_build_link_msg(int type, net_device* dev, unsigned int change, u32 event, gfp_t flags, int new_nsid,
                            int new_ifindex, u32 portid, const nlmsghdr* nlh);
void rtnl_send_link_msg(skbuff* skb, net* ns, u32 portid, const nlmsghdr* nlh);
void rtnl_link_init();
// The smallest buffer a link dump needs for the request's extended mask.
u32 rtnl_link_dump_min_alloc(net* ns, const nlmsghdr* nlh);
void rtnl_stats_init();
void rtnl_bridge_init();
// Each registered family's part of a statistics message, and its size.
int rtnl_fill_stats_af(skbuff* skb, const net_device* dev);
size_t rtnl_stats_af_size(const net_device* dev);
void netdev_offload_xstats_free(net_device* dev);

// One poll of a context by the softirq or its thread; a context that used
// its whole budget is added to repoll.
int napi_poll_one(napi_context* n, list_head* repoll);

// Watchdog.
void netdev_watchdog_expire(wheel_timer* t);

// The /proc/net files.
int dev_proc_init();

// Services of other parts of the network core not built yet.
extern "C" {
int skb_vlan_push_tag(skbuff* skb, u16 proto, u16 tci);
void skb_tstamp_tx(skbuff* orig_skb, void* hwtstamps);
void __skb_tstamp_tx(skbuff* orig, skbuff* ack_skb, void* hwtstamps, sock* sk, int kind);
int sk_error_queue_push(sock* sk, skbuff* skb);
skbuff* sk_error_queue_pop(sock* sk);
}

// Link types.
struct rtnl_link_type;
bool rtnl_link_type_refunds(const rtnl_link_type* t);
bool rtnl_link_type_dellink(const rtnl_link_type* t, net_device* dev, list_head* head);

// Applies user flags without announcing them (the caller announces).
int dev_flags_apply(net_device* dev, unsigned int flags, netlink_ext_ack* extack);

// Messages prefixed with the device (driver, bus name, device name).
extern "C" {
void netdev_err(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_info(const net_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}
