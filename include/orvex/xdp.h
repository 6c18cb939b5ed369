// XDP: programs that act on a received frame before (or, in generic mode,
// instead of) the normal receive path. The receive-queue information
// drivers register, memory models and frames, the program context, the
// redirect state, and the attachment of programs to devices.
#pragma once

#include <orvex/types.h>

struct net_device;
struct skbuff;
struct bpf_program;
struct netlink_ext_ack;
struct page;

// How a frame's memory goes back.
enum xdp_mem_type : u32 {
    MEM_TYPE_PAGE_SHARED = 0,
    MEM_TYPE_PAGE_ORDER0 = 1,
    MEM_TYPE_PAGE_POOL = 2,
    MEM_TYPE_XSK_BUFF_POOL = 3,
};

struct xdp_mem_info {
    u32 type;
    u32 id;
};

// Registration states of a receive queue's record.
enum : u32 { REG_STATE_NEW = 0, REG_STATE_REGISTERED, REG_STATE_UNREGISTERED, REG_STATE_UNUSED };

struct xdp_rxq_info {
    net_device* dev;
    u32 queue_index;
    u32 reg_state;
    xdp_mem_info mem;
    u32 napi_id;
    u32 frag_size;
};

// A registered allocator of a memory model.
struct xdp_mem_allocator {
    xdp_mem_info mem;
    void* allocator;
    xdp_mem_allocator* hash_next;
};

// The context a program runs on.
struct xdp_buff {
    void* data;
    void* data_end;
    void* data_meta;
    void* data_hard_start;
    xdp_rxq_info* rxq;
    void* txq;
    u32 frame_sz;
    u32 flags;  // bit 0: the buffer has fragments
};
#define XDP_FLAGS_HAS_FRAGS 0x1

// A frame, written at the start of its buffer (32 bytes).
struct xdp_frame {
    void* data;
    u32 len;
    u32 headroom;
    u32 metasize;
    u32 frame_sz;
    u32 mem_type;
    u32 flags;
};
static_assert(sizeof(xdp_frame) == 28);
#define XDP_FRAME_RECORD_SIZE 32
#define XDP_FRAME_TRAILER 288

enum xdp_action : u32 { XDP_ABORTED = 0, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };

// Redirect state of one execution context.
struct bpf_redirect_info {
    u64 tgt_index;
    void* tgt_value;
    u32 map_id;
    u32 flags;
    u32 map_type;
    void* map;
};
#define BPF_F_BROADCAST 0x8
#define XDP_REDIRECT_DEVICE_ID 0x7fffffff
enum : u32 { BPF_MAP_TYPE_UNSPEC = 0, BPF_MAP_TYPE_DEVMAP = 14, BPF_MAP_TYPE_CPUMAP = 16,
             BPF_MAP_TYPE_XSKMAP = 17, BPF_MAP_TYPE_DEVMAP_HASH = 25 };

// Attachment modes and request flags (IFLA_XDP_FLAGS).
enum : int { XDP_MODE_SKB = 0, XDP_MODE_DRV = 1, XDP_MODE_HW = 2, XDP_MODE_COUNT = 3 };
#define XDP_FLAGS_UPDATE_IF_NOEXIST 0x1
#define XDP_FLAGS_SKB_MODE 0x2
#define XDP_FLAGS_DRV_MODE 0x4
#define XDP_FLAGS_HW_MODE 0x8
#define XDP_FLAGS_REPLACE 0x10
#define XDP_FLAGS_MODES (XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE)
#define XDP_FLAGS_MASK 0x1f

// The request record of a device's bpf operation.
enum : int { XDP_SETUP_PROG = 0, XDP_SETUP_PROG_HW = 1 };
struct netdev_bpf {
    int command;
    u32 flags;
    bpf_program* prog;
    netlink_ext_ack* extack;
};

struct netdev_xdp_mode {
    bpf_program* prog;
    void* link;
};

extern "C" {
// Receive-queue information and memory models.
int __xdp_rxq_info_reg(xdp_rxq_info* info, net_device* dev, u32 queue_index, u32 napi_id, u32 frag_size);
void xdp_rxq_info_unreg(xdp_rxq_info* info);
bool xdp_rxq_info_is_reg(const xdp_rxq_info* info);
int xdp_rxq_info_reg_mem_model(xdp_rxq_info* info, u32 type, void* allocator);
xdp_mem_allocator* xdp_mem_model_register(xdp_mem_info* mem, u32 type, void* allocator);
void xdp_return_frame(xdp_frame* frame);
void xdp_return_frame_rx_napi(xdp_frame* frame);
xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp);
void xdp_set_features_flag(net_device* dev, u32 mask);
void xdp_warn(const char* msg, const char* func, int line);
void bpf_warn_invalid_xdp_action(net_device* dev, bpf_program* prog, u32 act);
u32 xdp_master_redirect(xdp_buff* xdp);
int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_program* prog);
int xdp_generic_redirect_apply(net_device* dev, skbuff* skb, xdp_buff* xdp, bpf_program* prog);
void xdp_do_flush();
bpf_redirect_info* bpf_redirect_state();

// Attachment (routing netlink's IFLA_XDP) and generic XDP.
int dev_xdp_request(net_device* dev, netlink_ext_ack* extack, int fd, int expected_fd, u32 flags);
int dev_xdp_prog_count(net_device* dev);
u32 dev_xdp_prog_id_get(net_device* dev, int mode);
int dev_xdp_install_prog(net_device* dev, int mode, int (*bpf_op)(net_device*, void*), netlink_ext_ack* extack,
                         u32 flags, bpf_program* prog);
int dev_xdp_propagate_core(net_device* dev, netdev_bpf* bpf);
int dev_xdp_propagate(net_device* dev, netdev_bpf* bpf);
int dev_generic_xdp_install(net_device* dev, void* bpf);
void dev_xdp_uninstall(net_device* dev);
unsigned dev_rx_mp_queue_count(net_device* dev);
int do_xdp_generic(bpf_program* prog, skbuff** pskb);
u32 generic_xdp_run(skbuff* skb, xdp_buff* xdp, bpf_program* prog);
void generic_xdp_transmit(skbuff* skb, bpf_program* prog);
// Devices with a generic program (the receive path skips the test at 0).
extern int generic_xdp_users;
}
