// Socket buffers, as far as the library's users need them: the linear data
// area between head and end, with the data from data to tail.
#pragma once

#include <orvex/types.h>

struct skbuff {
    unsigned int len;       // bytes of data, paged data included
    unsigned int data_len;  // bytes of paged data
    int users;
    u8* head;
    u8* data;
    u8* tail;
    u8* end;
    char cb[48] __attribute__((aligned(8)));  // the protocol's control block
};

// Room after the tail; none when the buffer has paged data.
static inline unsigned int skb_tailroom(const skbuff* skb) {
    return skb->data_len ? 0 : (unsigned int)(skb->end - skb->tail);
}

// Extends the data at the tail by len bytes; the old tail.
void* skb_put(skbuff* skb, unsigned int len);
