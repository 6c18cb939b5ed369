// Classic filter programs (the BSD packet filter encoding) and their
// conversion into BPF programs that the interpreter runs. Socket filters
// and seccomp filters are built here.
#pragma once

#include <orvex/bpf.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// One classic instruction, in host byte order.
struct classic_insn {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(classic_insn) == 8);

// What user space passes: the count and a pointer to the instructions.
struct classic_prog_desc {
    u16 len;
    u16 pad;
    u32 filter;  // user address of classic_insn[len]
};
static_assert(sizeof(classic_prog_desc) == 8);

// The saved classic program, kept for read-back and seccomp's cache.
struct classic_prog_copy {
    u16 len;
    classic_insn* filter;
};

constexpr unsigned CLASSIC_MAX_INSNS = 4096;
constexpr unsigned CLASSIC_MEMWORDS = 16;
constexpr u32 CLASSIC_ANCILLARY_BASE = 0xfffff000u;

// An extra check of a program's instructions (seccomp's), which may
// rewrite them; 0 or a negative error.
using classic_check_fn = int (*)(classic_insn* insns, unsigned count);

int classic_prog_check(const classic_insn* insns, unsigned count);
int bpf_prog_build_from_user(bpf_program** out, const classic_prog_desc* desc, classic_check_fn check,
                             bool keep_copy);
// The same from instructions in kernel memory, without a saved copy.
int bpf_prog_build_kernel(bpf_program** out, const classic_insn* insns, unsigned count);
void bpf_prog_destroy(bpf_program* p);
void filter_prog_release(bpf_program* p);

// ---- socket filters ----

struct sock;
struct skbuff;

// What a socket points to while a filter is attached.
struct sock_filter_attachment {
    refcount_t refs;
    rcu_head rcu;
    bpf_program* prog;
};

// The descriptor of an option value: exactly 8 bytes, -EINVAL otherwise.
int sk_filter_prog_copy_in(classic_prog_desc* out, user_ptr<const void> optval, unsigned optlen, bool kernel);
// SO_ATTACH_FILTER, SO_DETACH_FILTER and the read side (SO_GET_FILTER),
// under the socket lock.
int sk_attach_filter(const classic_prog_desc* desc, struct sock* sk);
int sk_detach_filter(struct sock* sk);
int sk_filter_copy_out(struct sock* sk, user_ptr<void> to, unsigned count, bool kernel);
// SO_ATTACH_BPF and SO_ATTACH_REUSEPORT_EBPF: no program loader exists.
int sk_attach_prog_by_fd(int fd, struct sock* sk);
int sk_reuseport_attach_prog_by_fd(int fd, struct sock* sk);
// Runs the socket's filter on a received buffer: 0 when it may be queued
// (trimmed to what the program keeps, never below cap), else the drop
// reason.
int sk_filter_trim_cap(struct sock* sk, skbuff* skb, unsigned cap);
static inline int sk_filter(struct sock* sk, skbuff* skb) { return sk_filter_trim_cap(sk, skb, 1); }
// A cloned socket shares the attachment; destruction and replacement drop it.
bool sk_filter_share_charge(struct sock* sk, sock_filter_attachment* fp);
void sk_filter_drop_charge(struct sock* sk, sock_filter_attachment* fp);

// Functions converted programs call (R1 buffer, R2 data or A, R3 head
// length or X, R4 offset).
// The payload offset the flow dissector finds for a buffer.
u32 skb_get_payload_offset(const skbuff* skb);

u64 filter_load_u8(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 filter_load_u16(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 filter_load_u32(u64 skb, u64 data, u64 headlen, u64 offset, u64);
u64 filter_find_nlattr(u64 skb, u64 a, u64 x, u64, u64);
u64 filter_find_nested_nlattr(u64 skb, u64 a, u64 x, u64, u64);
u64 filter_skb_pkttype(u64 skb, u64, u64, u64, u64);
u64 filter_skb_vlan_tci(u64 skb, u64, u64, u64, u64);
u64 filter_skb_vlan_present(u64 skb, u64, u64, u64, u64);
u64 filter_skb_vlan_proto(u64 skb, u64, u64, u64, u64);
u64 filter_skb_payload_offset(u64 skb, u64, u64, u64, u64);
