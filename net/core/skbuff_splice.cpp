// Splicing a buffer's bytes into a pipe without copying the paged part:
// the pipe takes page references on the fragments; the linear bytes, which
// live in the buffer's head, are first copied into the socket's page
// fragment so that the pipe never holds the head.
#include <orvex/errno.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/splice.h>
#include <orvex/string.h>

namespace {

constexpr unsigned kSplicePieces = 17;

struct splice_collect {
    void* pages[kSplicePieces];
    splice_page_list::part parts[kSplicePieces];
    splice_page_list list;
    size_t want;  // bytes still asked for
};

void splice_drop_piece(splice_page_list* list, unsigned index) { folio_put(virt_to_folio(list->pages[index])); }

// Adds the bytes at addr as pipe pieces, one per page, merging with the
// last piece when they continue it. False once no piece is left.
bool splice_add(splice_collect* c, const u8* addr, size_t len) {
    splice_page_list* l = &c->list;
    while (len && c->want) {
        void* page_start = (void*)((unsigned long)addr & ~(PAGE_SIZE - 1));
        u32 off = (u32)((unsigned long)addr & (PAGE_SIZE - 1));
        u32 n = (u32)min(min(len, (size_t)(PAGE_SIZE - off)), c->want);
        splice_page_list::part* last = l->page_count ? &l->parts[l->page_count - 1] : nullptr;
        if (last && l->pages[l->page_count - 1] == page_start && last->offset + last->len == off) {
            last->len += n;
        } else {
            if (l->page_count == l->page_limit) return false;
            folio_get(virt_to_folio(page_start));
            l->pages[l->page_count] = page_start;
            l->parts[l->page_count] = {off, n, 0};
            l->page_count++;
        }
        addr += n;
        len -= n;
        c->want -= n;
    }
    return true;
}

// Linear bytes go through the socket's page fragment.
bool splice_add_linear(splice_collect* c, sock* sk, const u8* data, size_t len) {
    page_frag_holder* pfrag = &sk->sk_frag;
    len = min(len, c->want);
    while (len) {
        if (!skb_page_frag_refill(1, pfrag, sk->sk_allocation)) return false;
        size_t n = min(len, (size_t)(pfrag->size - pfrag->offset));
        u8* to = (u8*)page_address(pfrag->page) + pfrag->offset;
        memcpy(to, data, n);
        size_t before = c->want;
        bool room = splice_add(c, to, n);
        size_t taken = before - c->want;
        pfrag->offset += (u32)taken;
        if (!room || taken < n) return false;
        data += n;
        len -= n;
    }
    return true;
}

// Collects the bytes from offset on (within the buffer and its fragment
// list); false when the pieces ran out or a fragment cannot be read.
bool splice_collect_skb(splice_collect* c, skbuff* skb, sock* sk, u32* offset) {
    u32 headlen = skb_headlen(skb);
    if (*offset < headlen) {
        if (!splice_add_linear(c, sk, skb->data + *offset, headlen - *offset)) return false;
        *offset = 0;
    } else {
        *offset -= headlen;
    }
    skbuff_shinfo* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags && c->want; i++) {
        skbuff_frag* f = &sh->frags[i];
        if (*offset >= f->len) {
            *offset -= f->len;
            continue;
        }
        if (f->page_ref & 1) return false;  // device memory
        const u8* base = (const u8*)page_address((page*)f->page_ref) + f->offset;
        if (!splice_add(c, base + *offset, f->len - *offset)) return false;
        *offset = 0;
    }
    for (skbuff* m = sh->fraglist; m && c->want; m = m->next)
        if (!splice_collect_skb(c, m, sk, offset)) return false;
    return true;
}

}  // namespace

long skb_splice_to_pipe(skbuff* skb, sock* sk, u32 offset, void* pipe, size_t len, unsigned flags) {
    splice_collect c;
    c.list = {c.pages, c.parts, 0, kSplicePieces, &nosteal_pipe_buf_ops, splice_drop_piece};
    c.want = len;
    splice_collect_skb(&c, skb, sk, &offset);
    return splice_pages_to_pipe((pipe_info*)pipe, &c.list);
}
