// TCP zero-copy: the completion record of zero-copy sends, and the
// receive that maps queued pages into the caller's mapping.
#pragma once

#include <orvex/types.h>

struct sock;
struct msghdr;
struct zc_record_base;

// The record of a MSG_ZEROCOPY send (none for other sends); *err is
// -ENOBUFS when one was asked for and none could be had.
zc_record_base* tcp_zc_send_begin(struct sock* sk, msghdr* msg, size_t size, int* err);
// The send is over: its own reference goes, or the attempt is undone when
// nothing was queued.
void tcp_zc_send_end(zc_record_base* rec, int copied);
