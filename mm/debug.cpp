// Page-state dumps for failed page checks, the consistent page snapshot
// behind them, and a description of what a pointer refers to.
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "mm_internal.h"

// Prints a page record's state to the kernel log and says what kind of memory a pointer refers to.
// dump_page works from a page_snapshot, a private copy of the page and the first records of its
// folio, so its lines agree with each other even if the live records change meanwhile. The
// snapshot carries a flag saying whether page and folio matched; without it the page is shown as a
// folio of its own. Pointer descriptions take a separate path: the slab and vmalloc reporters come
// first, then a classification by address range.
static const char* const page_type_names[] = {"buddy", "offline", "table", "guard", "hugetlb", "slab", nullptr,
                                              "unaccepted"};

// The null entry at 0xf6 and any type outside 0xf0 to 0xf7 come out as "unknown".
static const char* page_type_name(unsigned type) {
    if (type >= 0xf0 && type <= 0xf7 && page_type_names[type - 0xf0]) return page_type_names[type - 0xf0];
    return "unknown";
}

// The order sits in the low byte of the first tail's flags, so a head needs at least two copied
// records. Order 2 gives 1 << 2 = 4 pages.
static unsigned snapshot_folio_pages(const page* head_copy) {
    return PageHead(head_copy) ? 1u << (head_copy[1].flags & 0xff) : 1u;
}

void page_snapshot_take(page_snapshot* ps, const page* p) {
    // The records may change under us: retry until the head link and the
    // index agree, a few times.
    for (int attempt = 0; attempt < 6; attempt++) {
        memset(ps, 0, sizeof(*ps));
        memcpy(&ps->pg, p, sizeof(page));
        ps->pfn = page_to_pfn(p);
        const page* head = p;
        // Bit 0 marks a tail; the rest of the word is the head's address.
        if (ps->pg.compound_info & 1) {
            head = (const page*)(ps->pg.compound_info - 1);
            unsigned long idx = (unsigned long)(p - head);
            // A head above the page or too far below it is a link caught mid-change, so it is not
            // followed and the copy starts over.
            if (head > p || idx > 1023) continue;
            ps->idx = idx;
        }
        unsigned n = 1;
        // Only records that belong to the folio are read: one for a single page, two for order 1,
        // three from order 2 up.
        if (PageHead(head)) n = folio_order_of(head) > 1 ? 3 : 2;
        memcpy(ps->folio_pages, head, n * sizeof(page));
        // Index 3 fits a copied order of 2 (4 pages) but not of 1 (2 pages), which would mean
        // another attempt.
        if (ps->idx < snapshot_folio_pages(ps->folio_pages)) ps->flags |= PAGE_SNAPSHOT_FAITHFUL;
        if (page_is_type(&ps->pg, PGTY_buddy) ||
            (!ps->folio_pages[0]._refcount && page_is_buddy_free(const_cast<page*>(head))))
            ps->flags |= PAGE_SNAPSHOT_PG_BUDDY;
        if (ps->flags & PAGE_SNAPSHOT_FAITHFUL) return;
    }
    // No attempt matched: the page stands in as its own head, with the link cleared and index 0,
    // so readers still find a usable record.
    memset(ps->folio_pages, 0, sizeof(ps->folio_pages));
    ps->folio_pages[0] = ps->pg;
    ps->folio_pages[0].compound_info = 0;
    ps->idx = 0;
    ps->flags &= ~PAGE_SNAPSHOT_FAITHFUL;
}

// 32 bytes a line, in 4-byte groups.
static void dump_words(const char* prefix, const void* buf, size_t len) {
    const u32* w = (const u32*)buf;
    // Only full lines are printed: 64 bytes are 16 words, so i takes 0 and 8, and a remainder
    // under 32 bytes is dropped.
    for (size_t i = 0; i + 8 <= len / 4; i += 8)
        pr_warn("%s%08x %08x %08x %08x %08x %08x %08x %08x\n", prefix, w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4],
                w[i + 5], w[i + 6], w[i + 7]);
}

void dump_page(const page* p, const char* reason) {
    // This ends the dump before the snapshot, so the reason is not printed for such a page.
    if (p->flags == ~0ul) {
        pr_warn("page:%p is uninitialized and poisoned\n", p);
        return;
    }
    page_snapshot ps;
    page_snapshot_take(&ps, p);
    if (!(ps.flags & PAGE_SNAPSHOT_FAITHFUL)) pr_warn("page does not match folio\n");
    const page* head = ps.folio_pages;
    const folio* f = (const folio*)head;
    // The field stores the count minus one, so -1 reads as 0. A typed page keeps its type in the
    // same field and has no count to show.
    int mapcount = page_has_type(&ps.pg) ? 0 : ps.pg._mapcount + 1;
    pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", head->_refcount, mapcount,
            folio_mapping(f), head->index + ps.idx, ps.pfn);
    unsigned order = PageHead(head) ? (unsigned)(head[1].flags & 0xff) : 0;
    if (order) {
        // Second record: large map count, mapped pages; third: entire
        // map count and pins (order 2 and up).
        int large = (int)head[1].tail_word2 + 1;
        int mapped = (int)((unsigned long)head[1].mapping & 0x7fffff);
        int entire = order > 1 ? (int)head[2].index + 1 : 0;
        int pins = order > 1 ? (int)head[2].private_ : 0;
        pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n", order, large,
                entire, mapped, pins);
    }
    pr_warn("%sflags: %pGp%s\n", folio_test_anon(f) ? "anon " : "", &head->flags, "");
    if (page_has_type(&ps.pg)) {
        unsigned type = (unsigned)ps.pg._mapcount >> 24;
        pr_warn("page_type: %x(%s)\n", type, page_type_name(type));
    }
    dump_words("raw: ", &ps.pg, sizeof(page));
    if (order) dump_words("head: ", head, 2 * sizeof(page));
    if (reason) pr_warn("page dumped because: %s\n", reason);
}

void memory_object_describe(const void* ptr) {
    // A reporter that returns true ends the description here. Otherwise pr_cont finishes the line
    // the caller began.
    if (slab_object_report(ptr) || vmalloc_object_report(ptr)) return;
    unsigned long a = (unsigned long)ptr;
    const char* what;
    if (is_vmalloc_addr(ptr))
        what = "vmalloc memory";
    else if (a < PAGE_OFFSET)
        what = !a ? "NULL pointer" : ptr == ZERO_SIZE_PTR ? "zero-size pointer" : "non-paged memory";
    else if (a >= linear_map_end || !pfn_valid((a - PAGE_OFFSET) >> PAGE_SHIFT))
        what = "non-paged memory";
    else
        what = "non-slab/vmalloc memory";
    pr_cont(" %s\n", what);
}
