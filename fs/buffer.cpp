// Buffer heads: the cache their records come from and the bound on how
// many may exist at once.
#include <orvex/bug.h>
#include <orvex/buffer_head.h>
#include <orvex/cpuhotplug.h>
#include <orvex/mmzone.h>
#include <orvex/slab.h>

#define CPUHP_FS_BUFF_DEAD 25

static kmem_cache* bh_cachep;
unsigned long max_buffer_heads;

// Heads are not kept per processor, so a processor that goes away leaves
// nothing behind.
static int buffer_exit_cpu_dead(unsigned) { return 0; }

void buffer_heads_init() {
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
    // The heads that fill a tenth of the pages buffers can live in (all
    // memory is directly mapped here).
    unsigned long pages = nr_free_pages() * 10 / 100;
    max_buffer_heads = pages * (PAGE_SIZE / sizeof(buffer_head));
    int ret = __cpuhp_setup_state(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", false, nullptr, buffer_exit_cpu_dead, false);
    WARN_ON(ret < 0);
}

// The per-processor cache of recently used buffers (16 entries, most
// recent first); each entry holds a reference of its own.
#define BH_LRU_SIZE 16
static buffer_head* bh_lru[BH_LRU_SIZE];

void __brelse(buffer_head* bh) {
    if (atomic_read(&bh->b_refs)) {
        atomic_dec(&bh->b_refs);
        return;
    }
    WARN(1, "VFS: brelse: Trying to free free buffer\n");
}

void bh_lru_invalidate_all() {
    for (auto& e : bh_lru) {
        if (e) __brelse(e);
        e = nullptr;
    }
}
