// Pool allocator for special memory.  Regions keep one bit per unit; runs
// are set and cleared word by word with compare-and-swap, so allocation and
// freeing need no lock against each other.
#include <orvex/bug.h>
#include <orvex/genalloc.h>
#include <orvex/bitmap.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

namespace {

inline size_t chunk_size(const gen_pool_chunk* c) { return c->end_addr - c->start_addr + 1; }

// Sets the mask bits of *p unless one of them is already set: 0, or the
// bits that could not be claimed.
unsigned long set_bits_ll(unsigned long* p, unsigned long mask) {
    unsigned long val = __atomic_load_n(p, __ATOMIC_RELAXED);
    do {
        if (val & mask) return mask;
    } while (!__atomic_compare_exchange_n(p, &val, val | mask, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return 0;
}

unsigned long clear_bits_ll(unsigned long* p, unsigned long mask) {
    unsigned long val = __atomic_load_n(p, __ATOMIC_RELAXED);
    do {
        if ((val & mask) != mask) return mask;
    } while (!__atomic_compare_exchange_n(p, &val, val & ~mask, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return 0;
}

// Claims (or releases) len bits from start; the number of bits it could
// not change, 0 on success.
unsigned long bitmap_set_ll(unsigned long* map, unsigned long start, unsigned long nr) {
    unsigned long* p = map + BIT_WORD(start);
    const unsigned long size = start + nr;
    int bits_to_set = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
    unsigned long mask = ~0ul << (start % BITS_PER_LONG);
    while (nr >= (unsigned long)bits_to_set) {
        if (set_bits_ll(p, mask)) return nr;
        nr -= (unsigned long)bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask = ~0ul;
        p++;
    }
    if (nr) {
        mask &= ~0ul >> (-size % BITS_PER_LONG);
        if (set_bits_ll(p, mask)) return nr;
    }
    return 0;
}

unsigned long bitmap_clear_ll(unsigned long* map, unsigned long start, unsigned long nr) {
    unsigned long* p = map + BIT_WORD(start);
    const unsigned long size = start + nr;
    int bits_to_clear = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
    unsigned long mask = ~0ul << (start % BITS_PER_LONG);
    while (nr >= (unsigned long)bits_to_clear) {
        if (clear_bits_ll(p, mask)) return nr;
        nr -= (unsigned long)bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask = ~0ul;
        p++;
    }
    if (nr) {
        mask &= ~0ul >> (-size % BITS_PER_LONG);
        if (clear_bits_ll(p, mask)) return nr;
    }
    return 0;
}

}  // namespace

gen_pool* gen_pool_new(int min_alloc_order, int nid) {
    gen_pool* pool = (gen_pool*)kmalloc_node(sizeof(gen_pool), GFP_KERNEL, nid);
    if (pool) {
        spin_lock_init(&pool->lock);
        INIT_LIST_HEAD(&pool->chunks);
        pool->min_alloc_order = min_alloc_order;
        pool->algo = gen_pool_fit_first;
        pool->data = nullptr;
        pool->name = nullptr;
    }
    return pool;
}

int gen_pool_add_owner(gen_pool* pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void* owner) {
    unsigned long nbits = size >> pool->min_alloc_order;
    unsigned long nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    gen_pool_chunk* chunk = (gen_pool_chunk*)vzalloc_on_node(nbytes, nid);
    if (!chunk) return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    atomic_set(&chunk->avail, (int)size);
    spinlock_guard g(&pool->lock);
    __atomic_thread_fence(__ATOMIC_RELEASE);  // readers walk the list under RCU
    list_add(&chunk->next_chunk, &pool->chunks);
    return 0;
}

phys_addr_t gen_pool_phys_of(gen_pool* pool, unsigned long addr) {
    phys_addr_t paddr = (phys_addr_t)-1;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            paddr = chunk->phys_addr + (phys_addr_t)(addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}

void gen_pool_delete(gen_pool* pool) {
    int order = pool->min_alloc_order;
    gen_pool_chunk *chunk, *tmp;
    list_for_each_entry_safe(chunk, tmp, &pool->chunks, next_chunk) {
        list_del(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long bit = find_first_bit(chunk->bits, end_bit);
        BUG_ON(bit < end_bit);
        vfree(chunk);
    }
    kfree_const(pool->name);
    kfree(pool);
}

unsigned long gen_pool_alloc_with_algo(gen_pool* pool, size_t size, genpool_algo_t algo, void* data, void** owner) {
    int order = pool->min_alloc_order;
    unsigned long addr = 0;
    if (owner) *owner = nullptr;
    if (size == 0) return 0;
    unsigned long nbits = (size + (1ul << order) - 1) >> order;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) {
        if (size > (size_t)atomic_read(&chunk->avail)) continue;
        unsigned long start_bit = 0;
        unsigned long end_bit = chunk_size(chunk) >> order;
        for (;;) {
            start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool, chunk->start_addr);
            if (start_bit >= end_bit) break;
            unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
            if (!remain) break;
            // Lost a race for some of the bits: give back the ones taken.
            remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
            BUG_ON(remain);
        }
        if (start_bit >= end_bit) continue;
        addr = chunk->start_addr + ((unsigned long)start_bit << order);
        size = nbits << order;
        atomic_sub((int)size, &chunk->avail);
        if (owner) *owner = chunk->owner;
        break;
    }
    rcu_read_unlock();
    return addr;
}

void* gen_pool_dma_alloc_with_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data) {
    if (!pool) return nullptr;
    unsigned long vaddr = gen_pool_alloc_with_algo(pool, size, algo, data, nullptr);
    if (!vaddr) return nullptr;
    if (dma) *dma = (dma_addr_t)gen_pool_phys_of(pool, vaddr);
    return (void*)vaddr;
}

void* gen_pool_dma_alloc_default(gen_pool* pool, size_t size, dma_addr_t* dma) {
    if (!pool) return nullptr;  // as the general form: no pool, no memory
    return gen_pool_dma_alloc_with_algo(pool, size, dma, pool->algo, pool->data);
}

void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align) {
    genpool_data_align data = {align};
    return gen_pool_dma_alloc_with_algo(pool, size, dma, gen_pool_fit_aligned, &data);
}

void* gen_pool_dma_alloc_zeroed_with_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo,
                                          void* data) {
    void* vaddr = gen_pool_dma_alloc_with_algo(pool, size, dma, algo, data);
    if (vaddr) memset(vaddr, 0, size);
    return vaddr;
}

void* gen_pool_dma_alloc_zeroed_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align) {
    genpool_data_align data = {align};
    return gen_pool_dma_alloc_zeroed_with_algo(pool, size, dma, gen_pool_fit_aligned, &data);
}

void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner) {
    int order = pool->min_alloc_order;
    if (owner) *owner = nullptr;
    unsigned long nbits = (size + (1ul << order) - 1) >> order;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            BUG_ON(addr + size - 1 > chunk->end_addr);
            unsigned long start_bit = (addr - chunk->start_addr) >> order;
            unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
            BUG_ON(remain);
            atomic_add((int)(nbits << order), &chunk->avail);
            if (owner) *owner = chunk->owner;
            rcu_read_unlock();
            return;
        }
    }
    rcu_read_unlock();
    BUG();
}

bool gen_pool_covers(gen_pool* pool, unsigned long start, size_t size) {
    bool found = false;
    unsigned long end = start + size - 1;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) {
        if (start >= chunk->start_addr && start <= chunk->end_addr) {
            found = end <= chunk->end_addr;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

size_t gen_pool_free_bytes(gen_pool* pool) {
    size_t avail = 0;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) avail += (size_t)atomic_read(&chunk->avail);
    rcu_read_unlock();
    return avail;
}

size_t gen_pool_total_bytes(gen_pool* pool) {
    size_t size = 0;
    rcu_read_lock();
    gen_pool_chunk* chunk;
    list_for_each_entry(chunk, &pool->chunks, next_chunk) size += chunk_size(chunk);
    rcu_read_unlock();
    return size;
}

void gen_pool_choose_algo(gen_pool* pool, genpool_algo_t algo, void* data) {
    rcu_read_lock();
    pool->algo = algo ? algo : gen_pool_fit_first;
    pool->data = data;
    rcu_read_unlock();
}

unsigned long gen_pool_fit_first(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void* data, gen_pool* pool, unsigned long start_addr) {
    return bitmap_find_zero_area(map, size, start, nr, 0, 0);
}

unsigned long gen_pool_fit_aligned(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                   void* data, gen_pool* pool, unsigned long start_addr) {
    genpool_data_align* alignment = (genpool_data_align*)data;
    int order = pool->min_alloc_order;
    unsigned long align_mask = (((unsigned long)alignment->align + (1ul << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & ((unsigned long)alignment->align - 1)) >> order;
    return bitmap_find_zero_area(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fit_fixed(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void* data, gen_pool* pool, unsigned long start_addr) {
    genpool_data_fixed* fixed_data = (genpool_data_fixed*)data;
    int order = pool->min_alloc_order;
    unsigned long offset_bit = fixed_data->offset >> order;
    if (WARN_ON(fixed_data->offset & ((1ul << order) - 1))) return size;
    unsigned long start_bit = bitmap_find_zero_area(map, size, start + offset_bit, nr, 0, 0);
    if (start_bit != offset_bit) start_bit = size;
    return start_bit;
}

unsigned long gen_pool_fit_order_aligned(unsigned long* map, unsigned long size, unsigned long start,
                                         unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr) {
    unsigned long align_mask = nr <= 1 ? 0 : (1ul << (32 - __builtin_clz(nr - 1))) - 1;
    return bitmap_find_zero_area(map, size, start, nr, align_mask, 0);
}
