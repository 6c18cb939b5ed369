// Page-table pages: the slab caches of table sizes and whole-page tables
// (fragments) for user and kernel page tables.
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

constexpr unsigned int kMaxTableOrder = 15;
kmem_cache* pgtable_caches[kMaxTableOrder + 1];

// One constructor per order: a table starts zeroed.
template <unsigned int order> void table_ctor(void* obj) { memset(obj, 0, 4u << order); }

typedef void (*table_ctor_t)(void*);
template <unsigned int... orders> table_ctor_t ctors_for(unsigned int order) {
    static const table_ctor_t table[] = {table_ctor<orders>...};
    return table[order];
}

table_ctor_t table_ctor_of(unsigned int order) {
    return ctors_for<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(order);
}

void pte_fragment_free_rcu(rcu_head* head) {
    page* p = container_of((list_head*)head, page, lru);
    __free_page(p);
}

}  // namespace

kmem_cache* page_table_cache(unsigned int order) { return order <= kMaxTableOrder ? pgtable_caches[order] : nullptr; }

void page_table_cache_add(unsigned int order) {
    BUG_ON(order > kMaxTableOrder);
    if (pgtable_caches[order]) return;
    static char names[kMaxTableOrder + 1][16];
    snprintf(names[order], sizeof(names[order]), "pgtable-2^%u", order);
    unsigned int size = 4u << order;
    unsigned int align = size < 16 ? 16 : size;
    kmem_cache* c = kmem_cache_create(names[order], size, align, 0, table_ctor_of(order));
    if (!c) panic("Could not allocate pgtable cache for order %d", order);
    pgtable_caches[order] = c;
}

// The directory cache: 1024 entries of 4 bytes.
void pgtable_cache_init() { page_table_cache_add(10); }

void* pte_fragment_alloc_page(bool kernel) {
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO | (kernel ? 0 : __GFP_ACCOUNT);
    page* p = alloc_page(gfp);
    if (!p) return nullptr;
    page_set_type(p, PGTY_table);
    mod_node_page_state(&contig_page_data, NR_PAGETABLE, 1);
    return page_address(p);
}

void pte_fragment_free_page(void* table, bool kernel) {
    page* p = virt_to_page(table);
    BUG_ON(p->_refcount <= 0);
    if (!put_page_testzero(p)) return;
    mod_node_page_state(&contig_page_data, NR_PAGETABLE, -1);
    page_clear_type(p);
    set_page_count(p, 1);
    // User tables marked for deferred freeing may still be walked by a
    // lock-less reader until a grace period has passed.
    if (!kernel && test_page_flag(p, PG_active)) {
        clear_page_flag(p, PG_active);
        call_rcu((rcu_head*)&p->lru, pte_fragment_free_rcu);
        return;
    }
    __free_page(p);
}
