// The data window of a socket buffer's linear part: reserving head room,
// growing at the tail or the head, pulling from the head and trimming.
#include <orvex/skbuff.h>
#include <orvex/string.h>

void skb_reserve_head(skbuff* skb, unsigned int n) {
    skb->data += n;
    skb->tail += n;
}

void* skb_put(skbuff* skb, unsigned int len) {
    u8* tmp = skb->tail;
    // Writing past the end would corrupt the trailer and whatever follows.
    if (skb->data_len || len > (unsigned int)(skb->end - skb->tail))
        skb_room_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    skb->tail += len;
    skb->len += len;
    return tmp;
}

void* skb_put_data(skbuff* skb, const void* data, unsigned int len) {
    void* p = skb_put(skb, len);
    memcpy(p, data, len);
    return p;
}

void* skb_put_zero(skbuff* skb, unsigned int len) {
    void* p = skb_put(skb, len);
    memset(p, 0, len);
    return p;
}

void* skb_push(skbuff* skb, unsigned int len) {
    if (len > (unsigned int)(skb->data - skb->head))
        skb_room_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

void* skb_pull(skbuff* skb, unsigned int len) {
    if (len > skb->len) return nullptr;
    if (skb->len - len < skb->data_len)
        skb_room_panic(skb, len, __builtin_return_address(0), "skb_pull");
    skb->len -= len;
    skb->data += len;
    return skb->data;
}

void* skb_pull_data(skbuff* skb, unsigned int len) {
    if (skb->len < len) return nullptr;
    u8* old = skb->data;
    skb_pull(skb, len);
    return old;
}

void skb_trim(skbuff* skb, unsigned int len) {
    if (len >= skb->len) return;
    if (skb->data_len) return;  // non-linear buffers are trimmed by the reshaping code
    skb->len = len;
    skb->tail = skb->data + len;
}
