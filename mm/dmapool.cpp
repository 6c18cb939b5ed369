// DMA pools.  Each pool takes coherent pages from the DMA layer and cuts
// them into blocks that never straddle the pool's boundary.  A free block
// keeps the next free block and its own bus address in its first two
// words, so the free list costs no memory of its own.  The device's
// "pools" file lists its pools.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/dmapool.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm_types.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

struct dma_block {
    dma_block* next_block;
    dma_addr_t dma;
};
static_assert(sizeof(dma_block) <= 16, "a free block fits in its first words");

struct dma_page {
    list_head page_list;
    void* vaddr;
    dma_addr_t dma;
};

// Create and destroy are serialised (the "pools" file comes with a
// device's first pool and goes with its last); the device lists have their
// own lock so the file can be read meanwhile.
static DEFINE_MUTEX(pools_reg_lock);
static DEFINE_MUTEX(pools_lock);

static ssize_t pools_show(device* dev, device_attribute*, char* buf) {
    int len = sysfs_emit(buf, "poolinfo - 0.1\n");
    mutex_lock(&pools_lock);
    dma_pool* pool;
    list_for_each_entry(pool, &dev->dma_pools, pools) {
        // Racy reads: the figures are a snapshot for people.
        len += sysfs_emit_at(buf, len, "%-16s %4zu %4zu %4u %2zu\n", pool->name, pool->nr_active, pool->nr_blocks,
                             pool->size, pool->nr_pages);
    }
    mutex_unlock(&pools_lock);
    return len;
}
static device_attribute dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

static bool power_of_two(size_t x) { return x && !(x & (x - 1)); }

dma_pool* dma_block_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary, int node) {
    if (!dev) return nullptr;
    if (align < 32) align = 32;
    if (!power_of_two(align)) return nullptr;
    if (size == 0 || size > 0x7fffffff) return nullptr;
    if (size < sizeof(dma_block)) size = sizeof(dma_block);
    size = ALIGN(size, align);
    size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !power_of_two(boundary))
        return nullptr;
    if (boundary > allocation) boundary = allocation;

    dma_pool* pool = (dma_pool*)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool) return nullptr;
    strscpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = (unsigned)size;
    pool->boundary = (unsigned)boundary;
    pool->allocation = (unsigned)allocation;
    pool->node = node;
    INIT_LIST_HEAD(&pool->pools);

    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool first = list_empty(&dev->dma_pools);
    list_add(&pool->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (first && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&pool->pools);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return pool;
}

// Cuts a new page into blocks and puts them in front of the free list.
static void pool_initialise_page(dma_pool* pool, dma_page* page) {
    unsigned offset = 0, next_boundary = pool->boundary;
    dma_block* first = nullptr;
    dma_block* last = nullptr;
    while (offset + pool->size <= pool->allocation) {
        if (offset + pool->size > next_boundary) {
            offset = next_boundary;
            next_boundary += pool->boundary;
            continue;
        }
        dma_block* block = (dma_block*)((char*)page->vaddr + offset);
        block->dma = page->dma + offset;
        block->next_block = nullptr;
        if (last)
            last->next_block = block;
        else
            first = block;
        last = block;
        offset += pool->size;
        pool->nr_blocks++;
    }
    if (last) {
        last->next_block = pool->next_block;
        pool->next_block = first;
    }
    list_add(&page->page_list, &pool->page_list);
    pool->nr_pages++;
}

static dma_block* pool_block_pop(dma_pool* pool) {
    dma_block* block = pool->next_block;
    if (block) {
        pool->next_block = block->next_block;
        pool->nr_active++;
    }
    return block;
}

void* dma_block_pool_take_block(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    dma_block* block = pool_block_pop(pool);
    spin_unlock_irqrestore(&pool->lock, flags);
    if (!block) {
        // The coherent memory is obtained without the lock: it may sleep.
        dma_page* page = (dma_page*)kmalloc(sizeof(*page), mem_flags & ~__GFP_ZERO);
        if (!page) return nullptr;
        page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags & ~__GFP_ZERO);
        if (!page->vaddr) {
            kfree(page);
            return nullptr;
        }
        spin_lock_irqsave(&pool->lock, flags);
        pool_initialise_page(pool, page);
        block = pool_block_pop(pool);
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    *handle = block->dma;
    if (mem_flags & __GFP_ZERO) memset(block, 0, pool->size);
    return block;
}

void dma_block_pool_release_block(dma_pool* pool, void* vaddr, dma_addr_t dma) {
    dma_block* block = (dma_block*)vaddr;
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    block->dma = dma;
    block->next_block = pool->next_block;
    pool->next_block = block;
    pool->nr_active--;
    spin_unlock_irqrestore(&pool->lock, flags);
}

void dma_pool_destroy(dma_pool* pool) {
    if (!pool) return;
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    bool empty = list_empty(&pool->dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (empty) device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);

    // Blocks still in use may be under DMA: their memory is leaked rather
    // than handed to someone else.
    bool busy = pool->nr_active != 0;
    if (busy) dev_err(pool->dev, "%s %s busy\n", __func__, pool->name);
    dma_page* page;
    dma_page* tmp;
    list_for_each_entry_safe(page, tmp, &pool->page_list, page_list) {
        if (!busy) dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
        list_del(&page->page_list);
        kfree(page);
    }
    kfree(pool);
}

// ---- managed pools ----

static void dmam_pool_release(device*, void* res) { dma_pool_destroy(*(dma_pool**)res); }

static int dmam_pool_match(device*, void* res, void* match_data) { return *(dma_pool**)res == match_data; }

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary) {
    dma_pool** ptr = (dma_pool**)__devres_alloc_node(dmam_pool_release, sizeof(*ptr), GFP_KERNEL, -1, "dmam_pool");
    if (!ptr) return nullptr;
    dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, boundary);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(dma_pool* pool) {
    device* dev = pool->dev;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
