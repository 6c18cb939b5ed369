// Bios: allocation from bio sets (slabs shared by size, per-CPU caches of
// free bios, reserves and the rescuer), segment tables, adding pages,
// advancing, trimming, cloning, splitting, chaining and completion.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cpuhotplug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/writeback.h>

// ---- status codes ----

struct blk_status_entry {
    int err;
    const char* name;
    const char* desc;
};
static const blk_status_entry blk_errors[20] = {
    {0, "OK", ""},
    {-EOPNOTSUPP, "NOTSUPP", "operation not supported"},
    {-ETIMEDOUT, "TIMEOUT", "timeout"},
    {-ENOSPC, "NOSPC", "critical space allocation"},
    {-ENOLINK, "TRANSPORT", "recoverable transport"},
    {-EREMOTEIO, "TARGET", "critical target"},
    {-EBADE, "RESV_CONFLICT", "reservation conflict"},
    {-ENODATA, "MEDIUM", "critical medium"},
    {-EILSEQ, "PROTECTION", "protection"},
    {-ENOMEM, "RESOURCE", "kernel resource"},
    {-EIO, "IOERR", "I/O"},
    {-EREMCHG, "DM_REQUEUE", "dm internal retry"},
    {-EAGAIN, "AGAIN", "nonblocking retry"},
    {-EBUSY, "DEV_RESOURCE", "device resource"},
    {-ETOOMANYREFS, "ZONE_OPEN_RESOURCE", "open zones exceeded"},
    {-EOVERFLOW, "ZONE_ACTIVE_RESOURCE", "active zones exceeded"},
    {-ENODEV, "OFFLINE", "device offline"},
    {-ETIME, "DURATION_LIMIT", "duration limit exceeded"},
    {0, nullptr, nullptr},
    {-EINVAL, "INVAL", "invalid"},
};
static_assert(EOPNOTSUPP == 95 && ETIMEDOUT == 110 && ENOLINK == 67 && EREMOTEIO == 121 && EBADE == 52 &&
              ENODATA == 61 && EILSEQ == 84 && EREMCHG == 78 && ETOOMANYREFS == 109 && EOVERFLOW == 75 &&
              ETIME == 62);

int blk_status_to_errno(blk_status_t status) {
    if (WARN_ON_ONCE(status >= ARRAY_SIZE(blk_errors))) return -EIO;
    return blk_errors[status].err;
}

blk_status_t errno_to_blk_status(int err) {
    for (unsigned i = 0; i < ARRAY_SIZE(blk_errors); i++)
        if (blk_errors[i].err == err) return (blk_status_t)i;
    return BLK_STS_IOERR;
}

const char* blk_status_name(blk_status_t status) {
    return status < ARRAY_SIZE(blk_errors) && blk_errors[status].name ? blk_errors[status].name : "<null>";
}
const char* blk_status_desc(blk_status_t status) {
    return status < ARRAY_SIZE(blk_errors) && blk_errors[status].desc ? blk_errors[status].desc : "<null>";
}

const char* blk_op_name(u32 op) {
    static const char* const names[36] = {
        [REQ_OP_READ] = "READ",
        [REQ_OP_WRITE] = "WRITE",
        [REQ_OP_FLUSH] = "FLUSH",
        [REQ_OP_DISCARD] = "DISCARD",
        [REQ_OP_SECURE_ERASE] = "SECURE_ERASE",
        [REQ_OP_ZONE_APPEND] = "ZONE_APPEND",
        [REQ_OP_WRITE_ZEROES] = "WRITE_ZEROES",
        [REQ_OP_ZONE_OPEN] = "ZONE_OPEN",
        [REQ_OP_ZONE_CLOSE] = "ZONE_CLOSE",
        [REQ_OP_ZONE_FINISH] = "ZONE_FINISH",
        [REQ_OP_ZONE_RESET] = "ZONE_RESET",
        [REQ_OP_ZONE_RESET_ALL] = "ZONE_RESET_ALL",
        [REQ_OP_DRV_IN] = "DRV_IN",
        [REQ_OP_DRV_OUT] = "DRV_OUT",
    };
    op &= REQ_OP_MASK;
    return op < ARRAY_SIZE(names) && names[op] ? names[op] : "UNKNOWN";
}

// ---- segment cursors ----

bvec bvec_page_step_at(const bvec* table, const bvec_cursor& it) {
    bvec v = bvec_at(table, it);
    page* pg = v.bv_page + v.bv_offset / PAGE_SIZE;
    u32 off = v.bv_offset % PAGE_SIZE;
    u32 len = min<u32>(v.bv_len, PAGE_SIZE - off);
    return bvec{pg, len, off};
}

bool bvec_cursor_advance(const bvec* table, bvec_cursor* it, u32 bytes) {
    if (bytes > it->bi_size) {
        it->bi_size = 0;
        return false;
    }
    it->bi_size -= bytes;
    bytes += it->bi_bvec_done;
    unsigned idx = it->bi_idx;
    while (bytes && bytes >= table[idx].bv_len) {
        bytes -= table[idx].bv_len;
        idx++;
    }
    it->bi_idx = idx;
    it->bi_bvec_done = bytes;
    return true;
}

// ---- slabs of segment tables and of bios ----

struct biovec_slab {
    unsigned nr_vecs;
    const char* name;
    kmem_cache* slab;
};
static biovec_slab bvec_slabs[] = {
    {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},
    {128, "biovec-128", nullptr},
    {BIO_MAX_VECS, "biovec-max", nullptr},
};

static biovec_slab* biovec_slab_for(unsigned short nr_vecs) {
    switch (nr_vecs) {
    case 5 ... 16: return &bvec_slabs[0];
    case 17 ... 64: return &bvec_slabs[1];
    case 65 ... 128: return &bvec_slabs[2];
    case 129 ... BIO_MAX_VECS: return &bvec_slabs[3];
    default: BUG(); return nullptr;
    }
}

// Allocates a table for *nr_vecs (> 4) segments; *nr_vecs becomes its size.
static bvec* bvec_alloc(mempool* pool, unsigned short* nr_vecs, gfp_t gfp) {
    biovec_slab* bvs = biovec_slab_for(*nr_vecs);
    *nr_vecs = (unsigned short)bvs->nr_vecs;
    if (*nr_vecs < BIO_MAX_VECS) {
        if (auto* v = (bvec*)kmem_cache_alloc(bvs->slab, (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) |
                                                            __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN))
            return v;
        if (!gfpflags_allow_blocking(gfp)) {
            *nr_vecs = BIO_MAX_VECS;
            return nullptr;
        }
        *nr_vecs = BIO_MAX_VECS;
        return (bvec*)mempool_alloc(pool, gfp);
    }
    return (bvec*)mempool_alloc(pool, gfp);
}

static void bvec_free(mempool* pool, bvec* bv, unsigned short nr_vecs) {
    if (nr_vecs == BIO_MAX_VECS)
        mempool_free(bv, pool);
    else if (nr_vecs > BIO_INLINE_VECS)
        kmem_cache_free(biovec_slab_for(nr_vecs)->slab, bv);
}

struct bio_slab_entry {
    kmem_cache* slab;
    unsigned int slab_ref;
    unsigned int slab_size;
    char name[12];
};
static DEFINE_MUTEX(bio_slab_lock);
static DEFINE_XARRAY(bio_slabs);

static kmem_cache* bio_slab_get(unsigned int size) {
    mutex_guard g(&bio_slab_lock);
    if (auto* e = (bio_slab_entry*)xa_load(&bio_slabs, size)) {
        e->slab_ref++;
        return e->slab;
    }
    auto* e = (bio_slab_entry*)kzalloc(sizeof(bio_slab_entry), GFP_KERNEL);
    if (!e) return nullptr;
    snprintf(e->name, sizeof(e->name), "bio-%d", size);
    e->slab = kmem_cache_create(e->name, size, 32, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
    if (!e->slab) {
        kfree(e);
        return nullptr;
    }
    e->slab_ref = 1;
    e->slab_size = size;
    if (xa_is_err(xa_store(&bio_slabs, size, e, GFP_KERNEL))) {
        kmem_cache_destroy(e->slab);
        kfree(e);
        return nullptr;
    }
    return e->slab;
}

static void bio_slab_put(bioset* bs) {
    unsigned int size = bs->front_pad + sizeof(bio) + bs->back_pad;
    mutex_guard g(&bio_slab_lock);
    auto* e = (bio_slab_entry*)xa_load(&bio_slabs, size);
    if (!e) {
        printk(KERN_ERR "bio: unable to find slab!\n");
        WARN_ON(1);
        return;
    }
    if (WARN_ON(!e->slab_ref) || WARN_ON(bs->bio_slab != e->slab)) return;
    if (--e->slab_ref) return;
    xa_erase(&bio_slabs, size);
    kmem_cache_destroy(e->slab);
    kfree(e);
}

// ---- initialisation ----

void bio_init(bio* b, bdev* bd, bvec* table, unsigned short max_vecs, u32 opf) {
    b->bi_next = nullptr;
    b->bi_bdev = bd;
    b->bi_opf = opf;
    b->bi_flags = 0;
    b->bi_ioprio = 0;
    b->bi_write_hint = 0;
    b->bi_write_stream = 0;
    b->bi_status = 0;
    b->bi_gap_pos = 0;
    atomic_set(&b->__bi_remaining, 1);
    b->bi_io_vec = table;
    b->bi_iter = bvec_cursor{};
    b->bi_cookie = BIO_COOKIE_NONE;
    b->bi_end_io = nullptr;
    b->bi_private = nullptr;
    b->bi_vcnt = 0;
    b->bi_max_vecs = max_vecs;
    atomic_set(&b->__bi_cnt, 1);
    b->bi_pool = nullptr;
}

void bio_uninit(bio*) {}

void bio_reset(bio* b, bdev* bd, u32 opf) {
    bio_uninit(b);
    memset(b, 0, __builtin_offsetof(bio, bi_max_vecs));
    b->bi_cookie = BIO_COOKIE_NONE;
    atomic_set(&b->__bi_remaining, 1);
    b->bi_bdev = bd;
    b->bi_opf = opf;
}

void bio_reset_keep_vecs(bio* b, u32 opf) {
    WARN_ON_ONCE(bio_flagged(b, BIO_CLONED));
    unsigned short vcnt = b->bi_vcnt;
    bio_end_io_t* end = b->bi_end_io;
    void* priv = b->bi_private;
    bvec* table = b->bi_io_vec;
    bio_reset(b, b->bi_bdev, opf);
    b->bi_io_vec = table;
    u32 size = 0;
    for (unsigned i = 0; i < vcnt; i++) size += table[i].bv_len;
    b->bi_iter.bi_size = size;
    b->bi_vcnt = vcnt;
    b->bi_end_io = end;
    b->bi_private = priv;
}

bio* bio_kmalloc(unsigned short nr_vecs, gfp_t gfp) {
    if (nr_vecs > 1024) return nullptr;
    return (bio*)kmalloc(sizeof(bio) + (size_t)nr_vecs * sizeof(bvec), gfp);
}

// ---- per-CPU caches ----

void bio_cache_prune_count(bio_percpu_cache* c, unsigned int nr) {
    unsigned int i = 0;
    while (bio* b = c->free_list) {
        c->free_list = b->bi_next;
        c->nr--;
        bioset* bs = b->bi_pool;
        kmem_cache_free(bs->bio_slab, (char*)b - bs->front_pad);
        if (++i == nr) break;
    }
}

void bio_cache_prune_all(bio_percpu_cache* c) {
    bio_cache_prune_count(c, 0);
    unsigned long flags = arch_local_irq_save();
    c->free_list = c->free_list_irq;
    c->free_list_irq = nullptr;
    c->nr += c->nr_irq;
    c->nr_irq = 0;
    arch_local_irq_restore(flags);
    bio_cache_prune_count(c, 0);
}

static bio* bio_alloc_percpu_cache(bdev* bd, unsigned short nr_vecs, u32 opf, bioset* bs) {
    preempt_guard pg;
    bio_percpu_cache* c = bs->cache;
    if (!c->free_list) {
        if (READ_ONCE(c->nr_irq) >= 16) {
            unsigned long flags = arch_local_irq_save();
            WARN_ON_ONCE(c->free_list);
            c->free_list = c->free_list_irq;
            c->free_list_irq = nullptr;
            c->nr += c->nr_irq;
            c->nr_irq = 0;
            arch_local_irq_restore(flags);
        }
        if (!c->free_list) return nullptr;
    }
    bio* b = c->free_list;
    c->free_list = b->bi_next;
    c->nr--;
    bio_init(b, bd, nr_vecs ? b->bi_inline_vecs : nullptr, nr_vecs, opf);
    b->bi_pool = bs;
    return b;
}

// ---- allocation from a set ----

static void bio_set_rescue_work(work_item* work) {
    bioset* bs = container_of(work, bioset, rescue_work);
    for (;;) {
        bio* b;
        {
            spinlock_guard g(&bs->rescue_lock);
            b = bio_fifo_pop(&bs->rescue_list);
        }
        if (!b) break;
        submit_bio_unaccounted(b);
    }
}

// Moves this set's bios out of the submitting task's lists to the rescuer.
static void punt_bios_to_rescuer(bioset* bs) {
    bio_fifo* lists = current->bio_list;
    if (!lists || !bs->rescue_workqueue) return;
    if (bio_fifo_empty(&lists[0]) && bio_fifo_empty(&lists[1])) return;
    bio_fifo punt, nopunt;
    bio_fifo_init(&punt);
    for (int i = 0; i < 2; i++) {
        bio_fifo_init(&nopunt);
        while (bio* b = bio_fifo_pop(&lists[i])) bio_fifo_add(b->bi_pool == bs ? &punt : &nopunt, b);
        lists[i] = nopunt;
    }
    {
        spinlock_guard g(&bs->rescue_lock);
        bio_fifo_merge(&bs->rescue_list, &punt);
    }
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

bio* bio_alloc_bioset(bdev* bd, unsigned short nr_vecs, u32 opf, gfp_t gfp, bioset* bs) {
    gfp_t saved_gfp = gfp;
    if (WARN_ON_ONCE(!bs->bvec_pool.elements && nr_vecs > 0)) return nullptr;
    if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
        opf |= REQ_ALLOC_CACHE;
        if (bio* b = bio_alloc_percpu_cache(bd, nr_vecs, opf, bs)) return b;
    } else {
        opf &= ~REQ_ALLOC_CACHE;
    }
    if (gfpflags_allow_blocking(gfp))
        gfp = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;

    void* p = kmem_cache_alloc(bs->bio_slab, gfp);
    bvec* table = nullptr;
    if (p && nr_vecs > BIO_INLINE_VECS) {
        table = bvec_alloc(&bs->bvec_pool, &nr_vecs, gfp);
        if (!table) {
            kmem_cache_free(bs->bio_slab, p);
            p = nullptr;
        }
    }
    if (!p) {
        if (!gfpflags_allow_blocking(saved_gfp)) return nullptr;
        punt_bios_to_rescuer(bs);
        gfp = saved_gfp;
        opf &= ~REQ_ALLOC_CACHE;
        p = mempool_alloc(&bs->bio_pool, gfp);
        if (!p) return nullptr;
        if (nr_vecs > BIO_INLINE_VECS) {
            nr_vecs = BIO_MAX_VECS;
            table = (bvec*)mempool_alloc(&bs->bvec_pool, gfp);
            if (!table) {
                mempool_free(p, &bs->bio_pool);
                return nullptr;
            }
        }
    }
    bio* b = (bio*)((char*)p + bs->front_pad);
    if (nr_vecs && nr_vecs <= BIO_INLINE_VECS)
        bio_init(b, bd, b->bi_inline_vecs, nr_vecs, opf);
    else
        bio_init(b, bd, table, nr_vecs, opf);
    b->bi_pool = bs;
    return b;
}

bio* bio_alloc_clone(bdev* bd, bio* src, gfp_t gfp, bioset* bs) {
    bio* b = bio_alloc_bioset(bd, 0, src->bi_opf, gfp, bs);
    if (!b) return nullptr;
    bio_set_flag(b, BIO_CLONED);
    b->bi_ioprio = src->bi_ioprio;
    b->bi_write_hint = src->bi_write_hint;
    b->bi_write_stream = src->bi_write_stream;
    b->bi_iter = src->bi_iter;
    if (bd == src->bi_bdev && bio_flagged(src, BIO_REMAPPED)) bio_set_flag(b, BIO_REMAPPED);
    b->bi_io_vec = src->bi_io_vec;
    return b;
}

static void bio_release_to_set(bio* b) {
    bioset* bs = b->bi_pool;
    if (WARN_ON_ONCE(!bs) || WARN_ON_ONCE(b->bi_max_vecs > BIO_MAX_VECS)) return;
    bio_uninit(b);
    if (b->bi_max_vecs > BIO_INLINE_VECS && b->bi_io_vec) bvec_free(&bs->bvec_pool, b->bi_io_vec, b->bi_max_vecs);
    mempool_free((char*)b - bs->front_pad, &bs->bio_pool);
}

void bio_put(bio* b) {
    if (bio_flagged(b, BIO_REFFED)) {
        BUG_ON(!atomic_read(&b->__bi_cnt));
        if (!atomic_dec_and_test(&b->__bi_cnt)) return;
    }
    if (b->bi_opf & REQ_ALLOC_CACHE) {
        preempt_guard pg;
        bio_percpu_cache* c = b->bi_pool->cache;
        if (READ_ONCE(c->nr) + READ_ONCE(c->nr_irq) > 256) {
            bio_release_to_set(b);
        } else if (in_task()) {
            bio_uninit(b);
            b->bi_bdev = nullptr;
            b->bi_next = c->free_list;
            c->free_list = b;
            c->nr++;
        } else if (in_hardirq()) {
            unsigned long flags = arch_local_irq_save();
            bio_uninit(b);
            b->bi_next = c->free_list_irq;
            c->free_list_irq = b;
            c->nr_irq++;
            arch_local_irq_restore(flags);
        } else {
            bio_release_to_set(b);
        }
        return;
    }
    bio_release_to_set(b);
}

// A processor that went away leaves its cached bios to be freed; on this
// one-processor system the callback runs only if that ever changes.
static int bio_cache_cpu_dead(unsigned int, hlist_node* node) {
    bioset* bs = hlist_entry_safe(node, bioset, cpuhp_dead);
    if (bs && bs->cache) bio_cache_prune_all(bs->cache);
    return 0;
}

void bioset_exit(bioset* bs) {
    if (bs->cache) {
        if (!hlist_unhashed(&bs->cpuhp_dead)) __cpuhp_state_remove_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false);
        bio_cache_prune_all(bs->cache);
        kfree(bs->cache);
        bs->cache = nullptr;
    }
    if (bs->rescue_workqueue) destroy_workqueue(bs->rescue_workqueue);
    bs->rescue_workqueue = nullptr;
    mempool_exit(&bs->bio_pool);
    mempool_exit(&bs->bvec_pool);
    if (bs->bio_slab) bio_slab_put(bs);
    bs->bio_slab = nullptr;
}

int bioset_init(bioset* bs, unsigned int pool_size, unsigned int front_pad, int flags) {
    bs->front_pad = front_pad;
    bs->back_pad = (flags & BIOSET_NEED_BVECS) ? BIO_INLINE_VECS * sizeof(bvec) : 0;
    spin_lock_init(&bs->rescue_lock);
    bio_fifo_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_set_rescue_work);
    bs->bio_slab = bio_slab_get(front_pad + sizeof(bio) + bs->back_pad);
    if (!bs->bio_slab) return -ENOMEM;
    if (mempool_init_node(&bs->bio_pool, (int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_slab,
                          GFP_KERNEL, NUMA_NO_NODE))
        goto bad;
    if ((flags & BIOSET_NEED_BVECS) &&
        mempool_init_node(&bs->bvec_pool, (int)pool_size, mempool_alloc_slab, mempool_free_slab,
                          bvec_slabs[3].slab, GFP_KERNEL, NUMA_NO_NODE))
        goto bad;
    if (flags & BIOSET_NEED_RESCUER) {
        bs->rescue_workqueue = alloc_workqueue_noprof("bioset", WQ_MEM_RECLAIM, 0);
        if (!bs->rescue_workqueue) goto bad;
    }
    if (flags & BIOSET_PERCPU_CACHE) {
        bs->cache = (bio_percpu_cache*)kzalloc(sizeof(bio_percpu_cache), GFP_KERNEL);
        if (!bs->cache) goto bad;
        INIT_HLIST_NODE(&bs->cpuhp_dead);
        if (__cpuhp_state_add_instance(CPUHP_BIO_DEAD, &bs->cpuhp_dead, false)) goto bad;
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

// ---- adding data ----

// The mend of the segment-table overflow: nothing is appended and the bio
// fails when it is issued.
void __bio_add_page(bio* b, page* pg, unsigned int len, unsigned int off) {
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED)) || WARN_ON_ONCE(b->bi_vcnt >= b->bi_max_vecs) ||
        WARN_ON_ONCE(b->bi_iter.bi_size > 0xFFFFFFFFu - len)) {
        b->bi_status = BLK_STS_IOERR;
        return;
    }
    b->bi_io_vec[b->bi_vcnt] = bvec{pg, len, off};
    b->bi_vcnt++;
    b->bi_iter.bi_size += len;
}

// Whether (pg, off) continues the segment physically, with contiguous page
// records when it starts in another page.
static bool bvec_try_extend(bvec* bv, page* pg, unsigned int len, unsigned int off) {
    phys_addr_t vec_end = page_to_phys(bv->bv_page) + bv->bv_offset + bv->bv_len;
    phys_addr_t start = page_to_phys(pg) + off;
    if (vec_end != start) return false;
    unsigned int end_in_seg = bv->bv_offset + bv->bv_len;
    if (((end_in_seg - 1) / PAGE_SIZE) != (end_in_seg / PAGE_SIZE) || end_in_seg % PAGE_SIZE == 0) {
        if (bv->bv_page + end_in_seg / PAGE_SIZE != pg + off / PAGE_SIZE) return false;
    }
    bv->bv_len += len;
    return true;
}

int bio_add_page(bio* b, page* pg, unsigned int len, unsigned int off) {
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED))) return 0;
    if (WARN_ON_ONCE(!len)) return 0;
    if (b->bi_iter.bi_size > 0xFFFFFFFFu - len) return 0;
    if (b->bi_vcnt > 0 && bvec_try_extend(&b->bi_io_vec[b->bi_vcnt - 1], pg, len, off)) {
        b->bi_iter.bi_size += len;
        return (int)len;
    }
    if (b->bi_vcnt >= b->bi_max_vecs) return 0;
    __bio_add_page(b, pg, len, off);
    return (int)len;
}

bool bio_add_folio(bio* b, folio* f, size_t len, size_t off) {
    return bio_add_page(b, folio_page(f, off / PAGE_SIZE), (unsigned)len, (unsigned)(off % PAGE_SIZE)) > 0;
}

void bio_add_folio_nofail(bio* b, folio* f, size_t len, size_t off) {
    __bio_add_page(b, folio_page(f, off / PAGE_SIZE), (unsigned)len, (unsigned)(off % PAGE_SIZE));
}

void bio_add_virt_nofail(bio* b, void* vaddr, unsigned int len) {
    __bio_add_page(b, virt_to_page(vaddr), len, (unsigned)((unsigned long)vaddr % PAGE_SIZE));
}

unsigned int bio_add_vmalloc_chunk(bio* b, void* vaddr, unsigned int len) {
    unsigned int off = (unsigned)((unsigned long)vaddr % PAGE_SIZE);
    len = min<unsigned>(len, PAGE_SIZE - off);
    if (bio_add_page(b, vmalloc_to_page(vaddr), len, off) < (int)len) return 0;
    return len;
}

bool bio_add_vmalloc(bio* b, void* vaddr, unsigned int len) {
    while (len) {
        unsigned int added = bio_add_vmalloc_chunk(b, vaddr, len);
        if (!added) return false;
        vaddr = (char*)vaddr + added;
        len -= added;
    }
    return true;
}

void bio_release_pages_dirty(bio* b, bool mark_dirty) {
    bvec* bv;
    bio_for_each_bvec_all(bv, b, i) {
        unsigned npages = (bv->bv_offset + bv->bv_len + PAGE_SIZE - 1) / PAGE_SIZE - bv->bv_offset / PAGE_SIZE;
        page* first = bv->bv_page + bv->bv_offset / PAGE_SIZE;
        if (mark_dirty) {
            folio* f = page_folio(first);
            folio_lock(f);
            folio_mark_dirty(f);
            folio_unlock(f);
        }
        for (unsigned k = 0; k < npages; k++) {
            if (bio_flagged(b, BIO_PAGE_PINNED))
                unpin_user_page(first + k);
            else
                folio_put(page_folio(first + k));
        }
    }
}

// Cuts the bio's size down to a multiple of mask + 1, dropping whole
// trailing segments.
static int bio_align_down_size(bio* b, iov_iter* it, unsigned int mask) {
    u32 trim = b->bi_iter.bi_size & mask;
    if (!trim) return 0;
    iov_iter_revert(it, trim);
    b->bi_iter.bi_size -= trim;
    while (trim && b->bi_vcnt) {
        bvec* bv = &b->bi_io_vec[b->bi_vcnt - 1];
        if (bv->bv_len > trim) {
            bv->bv_len -= trim;
            trim = 0;
            break;
        }
        trim -= bv->bv_len;
        unsigned npages = (bv->bv_offset + bv->bv_len + PAGE_SIZE - 1) / PAGE_SIZE - bv->bv_offset / PAGE_SIZE;
        for (unsigned k = 0; k < npages; k++) {
            page* pg = bv->bv_page + bv->bv_offset / PAGE_SIZE + k;
            if (bio_flagged(b, BIO_PAGE_PINNED)) unpin_user_page(pg);
            else folio_put(page_folio(pg));
        }
        b->bi_vcnt--;
    }
    return b->bi_vcnt ? 0 : -EFAULT;
}

// The bio shares a segment-vector iterator's table.
static void bio_use_iter_vectors(bio* b, iov_iter* it) {
    b->bi_io_vec = (bvec*)it->bvec;
    b->bi_iter.bi_idx = 0;
    b->bi_iter.bi_bvec_done = (u32)it->iov_offset;
    b->bi_iter.bi_size = (u32)iov_iter_count(it);
    bio_set_flag(b, BIO_CLONED);
    iov_iter_advance(it, b->bi_iter.bi_size);
}

int bio_fill_from_iter(bio* b, iov_iter* it, unsigned int len_align_mask) {
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED))) return -EIO;
    if (iov_iter_is_bvec(it)) {
        bio_use_iter_vectors(b, it);
        return 0;
    }
    if (user_backed_iter(it)) bio_set_flag(b, BIO_PAGE_PINNED);
    int err = 0;
    while (iov_iter_count(it) && b->bi_vcnt < b->bi_max_vecs) {
        unsigned short nr = b->bi_vcnt;
        ssize_t got = iov_iter_extract_to_bvecs(it, b->bi_io_vec, 0xFFFFFFFFu - b->bi_iter.bi_size, &nr,
                                                b->bi_max_vecs, 0);
        if (got <= 0) {
            err = got ? (int)got : -EFAULT;
            break;
        }
        b->bi_vcnt = nr;
        b->bi_iter.bi_size += (u32)got;
    }
    if (!b->bi_iter.bi_size) return err ? err : -EFAULT;
    return bio_align_down_size(b, it, len_align_mask);
}

// Direct I/O through pages of our own: a read takes one bounce folio and
// pins the user pages behind it for the copy back; a write copies the
// user data into folios.
int bio_fill_bounced_from_iter(bio* b, iov_iter* it, size_t maxlen, unsigned int align) {
    size_t total = min(maxlen, iov_iter_count(it));
    if (!total) return 0;
    if (!op_is_write(b->bi_opf)) {
        size_t len = min<size_t>(total, 1u << 20);
        unsigned order = 0;
        while ((PAGE_SIZE << order) < len) order++;
        page* pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
        if (!pg) return -ENOMEM;
        __bio_add_page(b, pg, (unsigned)len, 0);
        b->bi_iter.bi_size = 0;  // the pinned pages behind it describe the user buffer
        unsigned short nr = b->bi_vcnt;
        ssize_t got = iov_iter_extract_to_bvecs(it, b->bi_io_vec, len, &nr, b->bi_max_vecs, 0);
        if (got <= 0) {
            __free_pages(pg, order);
            b->bi_vcnt = 0;
            return got ? (int)got : -EFAULT;
        }
        b->bi_vcnt = nr;
        b->bi_io_vec[0].bv_len = (u32)got;
        b->bi_iter.bi_size = (u32)got;
        bio_set_flag(b, BIO_PAGE_PINNED);
        return 0;
    }
    while (total && b->bi_vcnt < b->bi_max_vecs) {
        size_t len = min<size_t>(total, 1u << 20);
        if (len > 2 * align) len = 1u << (31 - __builtin_clz((u32)len));
        unsigned order = 0;
        while ((PAGE_SIZE << order) < len) order++;
        page* pg = alloc_pages(GFP_KERNEL, order);
        if (!pg) return -ENOMEM;
        size_t copied = copy_from_iter(page_address(pg), len, it);
        if (copied != len) {
            iov_iter_revert(it, copied);
            __free_pages(pg, order);
            bio_free_pages(b);
            b->bi_vcnt = 0;
            return -EFAULT;
        }
        __bio_add_page(b, pg, (unsigned)len, 0);
        total -= len;
    }
    return 0;
}

void bio_bounce_complete(bio* b, bool failed, bool mark_dirty) {
    if (op_is_write(b->bi_opf)) {
        bio_free_pages(b);
        return;
    }
    bvec* bounce = &b->bi_io_vec[0];
    char* src = (char*)page_address(bounce->bv_page) + bounce->bv_offset;
    if (!failed) {
        size_t done = 0;
        for (int i = 1; i < b->bi_vcnt; i++) {
            bvec& v = b->bi_io_vec[i];
            memcpy((char*)page_address(v.bv_page) + v.bv_offset, src + done, v.bv_len);
            done += v.bv_len;
        }
        WARN_ON_ONCE(done != bounce->bv_len);
    }
    for (int i = 1; i < b->bi_vcnt; i++) {
        page* pg = b->bi_io_vec[i].bv_page;
        if (mark_dirty) set_page_dirty(pg);
        unpin_user_page(pg);
    }
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bounce->bv_len) order++;
    __free_pages(bounce->bv_page, order);
}

// ---- moving through data ----

void __bio_advance(bio* b, unsigned int bytes) {
    b->bi_iter.bi_sector += bytes >> SECTOR_SHIFT;
    if (bio_no_data_op(bio_op(b))) {
        b->bi_iter.bi_size -= min(bytes, b->bi_iter.bi_size);
        return;
    }
    if (bytes > b->bi_iter.bi_size) {
        WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
        b->bi_iter.bi_size = 0;
        return;
    }
    bvec_cursor_advance(b->bi_io_vec, &b->bi_iter, bytes);
}

void bio_trim(bio* b, sector_t offset, sector_t size) {
    if ((b->bi_opf & REQ_ATOMIC) && size) {
        WARN_ON_ONCE(1);
        return;
    }
    if (WARN_ON_ONCE(offset > (1u << 23) || size > (1u << 23) || offset + size > bio_sectors(b))) return;
    size <<= SECTOR_SHIFT;
    if (offset == 0 && size == b->bi_iter.bi_size) return;
    bio_advance(b, (unsigned)(offset << SECTOR_SHIFT));
    b->bi_iter.bi_size = (u32)size;
}

void zero_fill_bio(bio* b) {
    bvec bv;
    bio_for_each_segment(bv, b, it) memset((char*)page_address(bv.bv_page) + bv.bv_offset, 0, bv.bv_len);
}

// Zeroes the data from byte done on.
static void bio_zero_tail(bio* b, unsigned int done) {
    bvec bv;
    bio_for_each_segment(bv, b, it) {
        if (done >= bv.bv_len) {
            done -= bv.bv_len;
            continue;
        }
        memset((char*)page_address(bv.bv_page) + bv.bv_offset + done, 0, bv.bv_len - done);
        done = 0;
    }
}

void bio_trim_at_device_end(bio* b) {
    sector_t maxsector = bdev_nr_sectors(b->bi_bdev);
    if (!maxsector || b->bi_iter.bi_sector >= maxsector) return;
    maxsector -= b->bi_iter.bi_sector;
    if (bio_sectors(b) <= maxsector) return;
    u32 new_size = (u32)(maxsector << SECTOR_SHIFT);
    if (bio_op(b) == REQ_OP_READ) bio_zero_tail(b, new_size);
    b->bi_iter.bi_size = new_size;
}

bio* bio_split(bio* b, int sectors, gfp_t gfp, bioset* bs) {
    if (WARN_ON_ONCE(sectors <= 0)) return (bio*)ERR_PTR(-EINVAL);
    if (WARN_ON_ONCE((u32)sectors >= bio_sectors(b))) return (bio*)ERR_PTR(-EINVAL);
    if (WARN_ON_ONCE(bio_op(b) == REQ_OP_ZONE_APPEND)) return (bio*)ERR_PTR(-EINVAL);
    if (b->bi_opf & REQ_ATOMIC) return (bio*)ERR_PTR(-EINVAL);
    bio* split = bio_alloc_clone(b->bi_bdev, b, gfp, bs);
    if (!split) return (bio*)ERR_PTR(-ENOMEM);
    split->bi_iter.bi_size = (u32)sectors << SECTOR_SHIFT;
    bio_advance(b, split->bi_iter.bi_size);
    if (bio_flagged(b, BIO_QUEUE_ENTERED)) bio_set_flag(split, BIO_QUEUE_ENTERED);
    return split;
}

void bio_free_pages(bio* b) {
    bvec* bv;
    bio_for_each_bvec_all(bv, b, i) {
        unsigned npages = (bv->bv_offset + bv->bv_len + PAGE_SIZE - 1) / PAGE_SIZE - bv->bv_offset / PAGE_SIZE;
        for (unsigned k = 0; k < npages; k++) __free_page(bv->bv_page + bv->bv_offset / PAGE_SIZE + k);
    }
}

void bio_put_page_refs(bio* b) {
    bvec* bv;
    bio_for_each_bvec_all(bv, b, i) {
        folio* f = page_folio(bv->bv_page);
        if (page_to_pfn(&f->page_) != zero_page_pfn) folio_put(f);
    }
}

// ---- chaining and completion ----

static void bio_chain_endio(bio*) { BUG(); }

void bio_chain(bio* b, bio* parent) {
    BUG_ON(b->bi_private || b->bi_end_io);
    b->bi_private = parent;
    b->bi_end_io = bio_chain_endio;
    bio_set_flag(parent, BIO_CHAIN);
    atomic_inc(&parent->__bi_remaining);
}

static bool bio_remaining_done(bio* b) {
    if (!bio_flagged(b, BIO_CHAIN)) return true;
    BUG_ON(atomic_read(&b->__bi_remaining) <= 0);
    if (atomic_dec_and_test(&b->__bi_remaining)) {
        bio_clear_flag(b, BIO_CHAIN);
        return true;
    }
    return false;
}

void bio_endio(bio* b) {
    for (;;) {
        if (!bio_remaining_done(b)) return;
        if (b->bi_bdev && bio_flagged(b, BIO_QOS_THROTTLED | BIO_QOS_MERGED)) rq_qos_done_bio(b);
        if (b->bi_bdev && bio_flagged(b, BIO_QUEUE_ENTERED)) bio_clear_flag(b, BIO_QUEUE_ENTERED);
        if (b->bi_end_io == bio_chain_endio) {
            bio* parent = (bio*)b->bi_private;
            if (b->bi_status && !parent->bi_status) parent->bi_status = b->bi_status;
            bio_put(b);
            b = parent;
            continue;
        }
        if (b->bi_end_io) b->bi_end_io(b);
        return;
    }
}

static void submit_bio_wait_endio(bio* b) { complete((completion*)b->bi_private); }

int submit_bio_wait(bio* b) {
    completion done;
    init_completion(&done);
    b->bi_private = &done;
    b->bi_end_io = submit_bio_wait_endio;
    b->bi_opf |= REQ_SYNC;
    submit_bio(b);
    wait_for_completion_io(&done);
    return blk_status_to_errno(b->bi_status);
}

int bio_submit_wait_killable(bio* b, int flags) {
    if ((flags & BIO_AWAIT_KILLABLE) && fatal_signal_pending(current)) {
        completion done;
        init_completion(&done);
        b->bi_private = &done;
        b->bi_end_io = submit_bio_wait_endio;
        bio_endio(b);
        wait_for_completion_io(&done);
        return -EINTR;
    }
    return submit_bio_wait(b);
}

int bdev_rw_virt(bdev* bd, sector_t sector, void* data, size_t len, u32 op) {
    if (WARN_ON_ONCE(is_vmalloc_addr(data))) return -EIO;
    bvec table;
    bio b;
    bio_init(&b, bd, &table, 1, op);
    b.bi_iter.bi_sector = sector;
    bio_add_virt_nofail(&b, data, (unsigned)len);
    int err = submit_bio_wait(&b);
    bio_uninit(&b);
    return err;
}

bio* bio_chain_and_submit(bio* prev, bio* next) {
    if (prev) {
        bio_chain(prev, next);
        submit_bio(prev);
    }
    return next;
}

bio* bio_alloc_chained_next(bio* prev, bdev* bd, unsigned int nr_pages, u32 opf, gfp_t gfp) {
    return bio_chain_and_submit(prev, bio_alloc(bd, (unsigned short)nr_pages, opf, gfp));
}

// ---- re-dirtying user pages after reads ----

void bio_dirty_all_folios(bio* b) {
    bvec* bv;
    bio_for_each_bvec_all(bv, b, i) {
        folio* f = page_folio(bv->bv_page);
        folio_lock(f);
        folio_mark_dirty(f);
        folio_unlock(f);
    }
}

static DEFINE_SPINLOCK(bio_dirty_lock);
static bio* bio_dirty_list;
static work_item bio_dirty_work_item;

static void bio_dirty_work(work_item*) {
    bio* head;
    {
        spinlock_irqsave_guard g(&bio_dirty_lock);
        head = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (head) {
        bio* next = head->bi_private ? (bio*)head->bi_private : nullptr;
        bio_release_pages_dirty(head, true);
        bio_put(head);
        head = next;
    }
}

void bio_redirty_after_read(bio* b) {
    bvec* bv;
    bool all_dirty = true;
    bio_for_each_bvec_all(bv, b, i) {
        if (!folio_test_dirty(page_folio(bv->bv_page))) {
            all_dirty = false;
            break;
        }
    }
    if (all_dirty) {
        bio_release_pages_dirty(b, false);
        bio_put(b);
        return;
    }
    {
        spinlock_irqsave_guard g(&bio_dirty_lock);
        b->bi_private = bio_dirty_list;
        bio_dirty_list = b;
    }
    schedule_work(&bio_dirty_work_item);
}

// ---- start-up ----

bioset fs_bio_set;

static int __init init_bio() {
    for (auto& s : bvec_slabs) {
        s.slab = kmem_cache_create(s.name, s.nr_vecs * sizeof(bvec), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    }
    INIT_WORK(&bio_dirty_work_item, bio_dirty_work);
    __cpuhp_setup_state(CPUHP_BIO_DEAD, "block/bio:dead", false, nullptr,
                        reinterpret_cast<int (*)(unsigned int)>(bio_cache_cpu_dead), true);
    if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_BVECS | BIOSET_PERCPU_CACHE)) panic("bio: can't allocate bios\n");
    return 0;
}
subsys_initcall(init_bio);
