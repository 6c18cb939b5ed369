// Socket buffer data management.
#include <orvex/bug.h>
#include <orvex/skbuff.h>

void* skb_put(skbuff* skb, unsigned int len) {
    u8* tmp = skb->tail;
    // Writing past the end would corrupt whatever follows the buffer.
    BUG_ON(len > skb_tailroom(skb));
    skb->tail += len;
    skb->len += len;
    return tmp;
}
