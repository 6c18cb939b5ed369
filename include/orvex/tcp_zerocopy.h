// TCP zero-copy: the completion record of zero-copy sends, and the
// receive that maps queued pages into the caller's mapping.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct sock;
struct msghdr;
struct zc_record_base;

// A MSG_ZEROCOPY send: its completion record (none for other sends),
// whether the caller brought it, and whether the user's pages may join
// the buffers (the route gathers) or the data is copied.
struct tcp_zc_send {
    zc_record_base* rec;
    bool caller_owned;
    bool pages;
};
// 0, or -ENOBUFS when a record was asked for and none could be had.
int tcp_zc_send_begin(struct sock* sk, msghdr* msg, size_t size, tcp_zc_send* zs);
// The send is over: its own reference goes, or the attempt is undone when
// nothing was queued; a caller's record stays the caller's.
void tcp_zc_send_end(tcp_zc_send* zs, int copied);
struct skbuff;
// Attaches up to copy bytes of the user's pages to the buffer: the bytes
// taken, 0 to wait for memory (with *full set: the buffer takes no more,
// start another) or an error.
int tcp_send_zerocopy_frag(struct sock* sk, skbuff* skb, msghdr* msg, int copy, zc_record_base* rec, bool* full);

struct skbuff_frag;
struct file;
struct socket;
struct vm_area_struct;

// The request record of zero-copy receive (getsockopt level 6, option 35).
struct tcp_zc_request {
    u64 map_address;     // page-aligned start in the socket's mapping
    u32 map_length;      // in: bytes wanted mapped; out: bytes mapped
    u32 skip_hint;       // bytes to read by ordinary receive before mappable data
    u32 bytes_queued;
    s32 error;
    u64 copy_address;    // buffer for bytes that cannot be mapped
    s32 copy_length;     // in: its size; out: bytes copied or an error
    u32 request_flags;   // 0x1: the caller emptied the area itself
    u64 control_address;
    u64 control_length;
    u32 control_flags;
    u32 reserved;
};
static_assert(sizeof(tcp_zc_request) == 64);

// The socket's mapping operation: read-only, pages inserted by receive only.
int tcp_rx_map_setup(file* f, socket* sock, vm_area_struct* area);
// Option 35: the record at optval, *optlen bytes of it, read and written back.
int tcp_zc_sockopt(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen);
struct tcp_rx_stamps;
// The request under the socket lock; receive stamps found go to *tss.
int tcp_zc_receive(struct sock* sk, tcp_zc_request* zc, tcp_rx_stamps* tss);
int tcp_zc_copy_fallback(struct sock* sk, tcp_zc_request* zc, int inq, tcp_rx_stamps* tss);
const skbuff_frag* tcp_frag_at_offset(const skbuff* skb, u32 offset, u32* offset_frag);
bool tcp_frag_mappable(const skbuff_frag* f);
u32 tcp_next_mappable_offset(const skbuff_frag* f, u32 remaining);
