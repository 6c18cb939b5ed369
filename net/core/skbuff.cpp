// Socket buffer data management, in its least form: linear buffers only,
// which is all the netlink attribute builders need.
#include <orvex/bug.h>
#include <orvex/least_form.h>
#include <orvex/skbuff.h>

LEAST_FORM(skb_put);

void* skb_put(skbuff* skb, unsigned int len) {
    u8* tmp = skb->tail;
    // Writing past the end would corrupt whatever follows the buffer.
    BUG_ON(len > skb_tailroom(skb));
    skb->tail += len;
    skb->len += len;
    return tmp;
}
