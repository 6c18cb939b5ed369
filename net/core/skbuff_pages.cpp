// Page views of socket buffers: a buffer as a scatter-gather list, page
// pieces appended as fragments, and fragments that take their own page
// references.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/mm_types.h>
#include <orvex/scatterlist.h>
#include <orvex/skbuff.h>
#include <orvex/uio.h>

#include "net_core.h"

namespace {

// Translates between a buffer's bytes and page pieces in both directions. to_sg walks the linear
// part, the fragments and the fragment list, calling itself for list members, and
// skb_to_scatterlist closes the result with an end mark. The other way, skb_attach_pages_from_iter
// feeds an iterator's pages one by one to skb_append_page_piece, which fills the trailer's
// fragment slots and takes page references but leaves the buffer's length fields to its caller.
constexpr int SG_MAX_RECURSION = 24;

// start is the packet position where the current area begins, and copy the number of its bytes
// past offset. With 100 linear bytes and fragments of 300 and 200, offset 350 and len 200 give 50
// bytes from 250 into the first fragment, then 150 from the second.
int to_sg(const skbuff* skb, scatterlist* sg, int offset, int len, int level) {
    if (level >= SG_MAX_RECURSION) return -EMSGSIZE;
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int elt = 0;
    auto piece = [&](page* pg, unsigned len_, unsigned off) -> int {
        // The array's size is known from its end mark alone, so the previous entry is tested
        // before the next is written.
        if (elt && sg_is_last(&sg[elt - 1])) return -EMSGSIZE;
        sg_set_page(&sg[elt], pg, len_, off);
        elt++;
        return 0;
    };
    if (copy > 0) {
        if (copy > len) copy = len;
        const u8* at = skb->data + offset;
        if (piece(virt_to_page(at), (unsigned)copy, (unsigned)((unsigned long)at & (PAGE_SIZE - 1)))) return -EMSGSIZE;
        if ((len -= copy) == 0) return elt;
        offset += copy;
    }
    const skbuff_shinfo* sh = skb_shinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++) {
        int end = start + (int)sh->frags[i].len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            const skbuff_frag* f = &sh->frags[i];
            if (piece((page*)f->page_ref, (unsigned)copy, f->offset + (unsigned)(offset - start))) return -EMSGSIZE;
            if (!(len -= copy)) return elt;
            offset += copy;
        }
        start = end;
    }
    for (const skbuff* it = sh->fraglist; it; it = it->next) {
        int end = start + (int)it->len;
        if ((copy = end - offset) > 0) {
            if (copy > len) copy = len;
            // The nested call counts from zero and cannot see this entry's end mark, so it is
            // tested here.
            if (elt && sg_is_last(&sg[elt - 1])) return -EMSGSIZE;
            int n = to_sg(it, sg + elt, offset - start, copy, level + 1);
            if (n < 0) return n;
            elt += n;
            if ((len -= copy) == 0) return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

}  // namespace

int skb_to_scatterlist(const skbuff* skb, scatterlist* sg, int offset, int len) {
    int n = to_sg(skb, sg, offset, len, 0);
    if (n <= 0) return n;
    sg_mark_end(&sg[n - 1]);
    return n;
}

int skb_append_page_piece(skbuff* skb, page* pg, int offset, size_t size, int frag_limit) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    int i = sh->nr_frags;
    if (i) {
        skbuff_frag* last = &sh->frags[i - 1];
        // The descriptor already holds a reference to this page, so growing it takes none. This
        // comes before the limit test: a full buffer can still extend its last fragment.
        if (last->page_ref == (unsigned long)pg && last->offset + last->len == (unsigned)offset) {
            last->len += (u32)size;
            return 0;
        }
    }
    if (i >= frag_limit || i >= MAX_SKB_FRAGS) return -EMSGSIZE;
    get_page(pg);
    sh->frags[i].page_ref = (unsigned long)pg;
    sh->frags[i].offset = (u32)offset;
    sh->frags[i].len = (u32)size;
    sh->nr_frags = (u8)(i + 1);
    return 0;
}

// Fragments whose references were managed elsewhere take their own.
void skb_frags_take_page_refs(skbuff* skb) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    sh->flags &= (u8)~0x10;
    for (int i = 0; i < sh->nr_frags; i++)
        if (!(sh->frags[i].page_ref & 1)) get_page((page*)sh->frags[i].page_ref);
}

// Page-splicing sends: the iterator's pages (a pipe's, a file's) become
// fragments by reference; memory the slab owns or a page nobody holds
// cannot be referenced that way.
ssize_t skb_attach_pages_from_iter(skbuff* skb, iov_iter* iter, ssize_t maxsize) {
    const int frag_limit = READ_ONCE(sysctl_max_skb_frags);
    page* pages[8];
    ssize_t spliced = 0, ret = 0;
    while (iov_iter_count(iter) > 0 && maxsize > 0) {
        int nr = skb_shinfo(skb)->nr_frags;
        if (nr > frag_limit) {
            ret = -EMSGSIZE;
            break;
        }
        // At least one: the first page may continue the last fragment.
        unsigned max_pages = (unsigned)clamp(frag_limit - nr, 1, 8);
        page** pp = pages;
        size_t off;
        ssize_t len = iov_iter_extract_pages(iter, &pp, (size_t)maxsize, max_pages, 0, &off);
        if (len <= 0) {
            ret = len ? len : -EIO;
            break;
        }
        for (unsigned i = 0; len > 0; i++, off = 0) {
            page* pg = pages[i];
            size_t part = min((size_t)len, PAGE_SIZE - off);
            if (WARN_ON_ONCE(PageSlab(pg) || !page_ref_count(pg))) {
                // The extraction moved the iterator over all len bytes; the part not attached,
                // this page included, is handed back.
                iov_iter_revert(iter, (size_t)len);
                ret = -EIO;
                goto out;
            }
            ret = skb_append_page_piece(skb, pg, (int)off, part, frag_limit);
            if (ret < 0) {
                iov_iter_revert(iter, (size_t)len);
                goto out;
            }
            if (skb->ip_summed == CHECKSUM_NONE) {
                u32 sum = csum_partial((const u8*)page_address(pg) + off, (int)part, 0);
                // skb->len is not raised until the end, so the piece's position is len plus what
                // this call has attached so far; whether it is odd matters to the sum.
                skb->csum = csum_block_add(skb->csum, sum, (int)(skb->len + (u32)spliced));
            }
            maxsize -= (ssize_t)part;
            len -= (ssize_t)part;
            spliced += (ssize_t)part;
        }
    }
out:
    // Errors come through here too. With 200 bytes offered and room for one page of 100, the call
    // counts and returns 100; the error is returned when nothing was attached.
    skb->len += (u32)spliced;
    skb->data_len += (u32)spliced;
    skb->true_size += (u32)spliced;
    return spliced ? spliced : ret;
}
