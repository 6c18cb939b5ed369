// Copies between scatter-gather tables and flat buffers for the crypto
// requests, fast-forward into a table, and the counter-block increment.
#include <orvex/atomic.h>
#include <orvex/pagemap.h>
#include <orvex/crypto/algapi.h>
#include <orvex/mm.h>
#include <orvex/module.h>
#include <orvex/scatterlist.h>
#include <orvex/string.h>

// Moves bytes through a scatter_walk, a cursor made of a table entry and a byte offset that
// already includes the entry's own offset, so an entry's data ends at its offset plus its length.
// The flat copies place a cursor, then repeat clamp, map, memcpy and advance until no bytes are
// left; memcpy_sglist runs two cursors in step. A cursor may rest at the end of an entry, and the
// next entry is fetched when more bytes are wanted, so a copy that finishes exactly at the table's
// end does not step past it.
void scatterwalk_start(scatter_walk* walk, scatterlist* sg) {
    walk->sg = sg;
    walk->offset = sg->offset;
}

void scatterwalk_start_at_pos(scatter_walk* walk, scatterlist* sg, unsigned pos) {
    // The test is strict, so a pos equal to the length stays on this entry with the cursor at its
    // end, and scatterwalk_clamp steps on later. With lengths 16 and 32, pos 20 gives byte 4 of
    // the second entry, and pos 16 gives the end of the first.
    while (pos > sg->length) {
        pos -= sg->length;
        sg = sg_next(sg);
    }
    walk->sg = sg;
    walk->offset = sg->offset + pos;
}

// Returns the least of the request, the rest of the entry and PAGE_SIZE. It may move the cursor to
// the next entry, so it has to run before scatterwalk_map.
static unsigned scatterwalk_clamp(scatter_walk* walk, unsigned nbytes) {
    if (walk->offset >= walk->sg->offset + walk->sg->length) scatterwalk_start(walk, sg_next(walk->sg));
    unsigned left = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned n = nbytes < left ? nbytes : left;
    return n < PAGE_SIZE ? n : (unsigned)PAGE_SIZE;
}

static void scatterwalk_map(scatter_walk* walk) {
    walk->addr = (u8*)page_address(sg_page(walk->sg)) + walk->offset;
}

// Pages written through the direct map are flushed before they are next
// mapped for execution.
static void scatterwalk_flush_pages(page* base, unsigned offset, unsigned len) {
    page* p = base + offset / PAGE_SIZE;
    unsigned first = offset % PAGE_SIZE;
    // Rounds up to the pages touched: with 4096-byte pages, first 4000 and len 200 give n = 2.
    unsigned n = (first + len + PAGE_SIZE - 1) / PAGE_SIZE;
    for (unsigned i = 0; i < n; i++) folio_clear_dcache_clean(page_folio(p + i));
}

void memcpy_from_scatterwalk(void* buf, scatter_walk* walk, unsigned nbytes) {
    u8* out = (u8*)buf;
    while (nbytes) {
        unsigned n = scatterwalk_clamp(walk, nbytes);
        scatterwalk_map(walk);
        memcpy(out, walk->addr, n);
        walk->offset += n;
        out += n;
        nbytes -= n;
    }
}
EXPORT_SYMBOL(memcpy_from_scatterwalk);

void memcpy_to_scatterwalk(scatter_walk* walk, const void* buf, unsigned nbytes) {
    const u8* in = (const u8*)buf;
    while (nbytes) {
        unsigned n = scatterwalk_clamp(walk, nbytes);
        scatterwalk_map(walk);
        memcpy(walk->addr, in, n);
        scatterwalk_flush_pages(sg_page(walk->sg), walk->offset, n);
        walk->offset += n;
        in += n;
        nbytes -= n;
    }
}
EXPORT_SYMBOL(memcpy_to_scatterwalk);

void memcpy_from_sglist(void* buf, scatterlist* sg, unsigned start, unsigned nbytes) {
    if (!nbytes) return;
    scatter_walk walk;
    scatterwalk_start_at_pos(&walk, sg, start);
    memcpy_from_scatterwalk(buf, &walk, nbytes);
}
EXPORT_SYMBOL(memcpy_from_sglist);

void memcpy_to_sglist(scatterlist* sg, unsigned start, const void* buf, unsigned nbytes) {
    if (!nbytes) return;
    scatter_walk walk;
    scatterwalk_start_at_pos(&walk, sg, start);
    memcpy_to_scatterwalk(&walk, buf, nbytes);
}
EXPORT_SYMBOL(memcpy_to_sglist);

void memcpy_sglist(scatterlist* dst, scatterlist* src, unsigned nbytes) {
    if (!nbytes) return;
    scatter_walk d, s;
    scatterwalk_start(&d, dst);
    scatterwalk_start(&s, src);
    while (nbytes) {
        if (d.offset >= d.sg->offset + d.sg->length) scatterwalk_start(&d, sg_next(d.sg));
        if (s.offset >= s.sg->offset + s.sg->length) scatterwalk_start(&s, sg_next(s.sg));
        unsigned n = d.sg->offset + d.sg->length - d.offset;
        unsigned sl = s.sg->offset + s.sg->length - s.offset;
        if (sl < n) n = sl;
        if (nbytes < n) n = nbytes;
        scatterwalk_map(&d);
        scatterwalk_map(&s);
        // Equal addresses mean this stretch is in place already, so copy and flush are skipped
        // while both cursors still advance.
        if (d.addr != s.addr) {
            memcpy(d.addr, s.addr, n);
            scatterwalk_flush_pages(sg_page(d.sg), d.offset, n);
        }
        d.offset += n;
        s.offset += n;
        nbytes -= n;
    }
}
EXPORT_SYMBOL(memcpy_sglist);

// Returns src's own entry when len ends on an entry boundary. Otherwise dst[0] describes the rest
// of the split entry and dst[1] is spent on the chain to what follows, so dst must live as long as
// the result is used.
scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len) {
    for (;;) {
        if (!len) return src;
        if (src->length > len) break;
        len -= src->length;
        src = sg_next(src);
    }
    sg_init_table(dst, 2);
    sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
    if (sg_is_last(src)) sg_mark_end(dst);
    scatterlist* next = sg_next(src);
    if (next) sg_chain(dst, 2, next);
    return dst;
}
EXPORT_SYMBOL(scatterwalk_ffwd);

// Treats the buffer as one big-endian number and adds 1 from the last byte backwards, a word at a
// time. The bytes 00 00 00 ff become 00 00 01 00; a word that wraps to zero carries into the bytes
// before it, and a buffer of ff bytes wraps to zeros.
void crypto_inc(u8* a, unsigned size) {
    u8* p = a + size;
    while (size >= 4) {
        p -= 4;
        u32 v = ((u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]) + 1;
        p[0] = (u8)(v >> 24);
        p[1] = (u8)(v >> 16);
        p[2] = (u8)(v >> 8);
        p[3] = (u8)v;
        size -= 4;
        if (v) return;
    }
    while (size--) {
        if (++*--p) return;
    }
}
EXPORT_SYMBOL(crypto_inc);
