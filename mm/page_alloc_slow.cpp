// What the page allocator does when no zone is above its low watermark:
// lower watermarks and reserve access as the request allows, reclaim,
// retry, the out-of-memory step, and the failure report.
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>

#include <stdarg.h>

#include <orvex/signal.h>

#include "compaction.h"
#include "mm_internal.h"
#include "vmscan.h"

// With defrag_mode set, kswapd works toward the largest blocks whatever the
// request, so that fragmentation is kept off the allocation path.
unsigned int kswapd_wake_order(unsigned int order) { return READ_ONCE(defrag_mode) ? 10u : order; }

namespace {

constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;

}  // namespace

// An out-of-memory victim: its process's signal record names the victim
// address space.  It may dip into part of the reserves to finish and exit.
static bool current_is_oom_victim() { return current->signal && current->signal->oom_mm; }

// A task in a memory-allocation scope (reclaim itself) may use the whole
// reserve, also from a software interrupt it is serving; an out-of-memory
// victim part of it.
unsigned int gfp_pfmemalloc_flags(gfp_t gfp_mask) {
    if (gfp_mask & __GFP_NOMEMALLOC) return 0;
    if (gfp_mask & __GFP_MEMALLOC) return ALLOC_NO_WATERMARKS;
    bool scope = current->process_flags & PF_MEMALLOC;
    if (in_serving_softirq() && scope) return ALLOC_NO_WATERMARKS;
    if (!in_interrupt()) {
        if (scope) return ALLOC_NO_WATERMARKS;
        if (current_is_oom_victim()) return ALLOC_OOM;
    }
    return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return gfp_pfmemalloc_flags(gfp_mask) != 0; }

unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order) {
    unsigned int flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    if (gfp_mask & __GFP_HIGH) flags |= ALLOC_MIN_RESERVE;
    if (gfp_mask & __GFP_KSWAPD_RECLAIM) flags |= ALLOC_KSWAPD;
    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
        if (!(gfp_mask & __GFP_NOMEMALLOC)) {
            flags |= ALLOC_NON_BLOCK;
            if (order > 0 && (flags & ALLOC_MIN_RESERVE)) flags |= ALLOC_HIGHATOMIC;
        }
        if (flags & ALLOC_MIN_RESERVE) flags &= ~ALLOC_CPUSET;
    }
    return flags;
}

bool unreserve_highatomic_pageblock(const alloc_context* ac, bool force) {
    for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
         zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone* z = zr->zone_;
        if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages) continue;
        irq_save_guard irqs;
        for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
            list_head* l = &z->free_area[order].free_list[MIGRATE_HIGHATOMIC];
            if (list_empty(l)) continue;
            page* p = container_of(l->next, page, lru);
            if (z->nr_reserved_highatomic < pageblock_nr_pages) {
                WARN_ON_ONCE(true);
                z->nr_reserved_highatomic = 0;
            } else {
                z->nr_reserved_highatomic -= pageblock_nr_pages;
            }
            // Give the pageblock (or the whole block) to the request's type.
            unsigned long start = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
            unsigned long end = order >= pageblock_order ? page_to_pfn(p) + (1ul << order)
                                                         : start + pageblock_nr_pages;
            for (unsigned long pfn = start; pfn < end;) {
                page* q = pfn_to_page(pfn);
                if (PageBuddy(q)) {
                    unsigned int o = q->private_;
                    list_move_tail(&q->lru, &z->free_area[o].free_list[ac->migratetype]);
                    z->nr_free_highatomic -= 1ul << o;
                    pfn += 1ul << o;
                } else {
                    pfn++;
                }
            }
            for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages)
                set_pageblock_migratetype(pfn_to_page(pfn), ac->migratetype);
            return true;
        }
    }
    return false;
}

void warn_alloc(gfp_t gfp_mask, nodemask_t* nodemask, const char* fmt, ...) {
    static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);
    if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs) || (gfp_mask & __GFP_DMA)) return;
    va_list ap;
    va_start(ap, fmt);
    va_format vaf = {fmt, &ap};
    pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl\n", current->comm, &vaf, gfp_mask, &gfp_mask,
            MAX_NUMNODES, nodemask ? nodemask->bits : nullptr);
    va_end(ap);
    dump_stack();
    // The report covers every node when the request may not keep to its
    // own (an out-of-memory victim, an exiting task, interrupt context, a
    // request that cannot reclaim).
    bool all = !(gfp_mask & __GFP_NOMEMALLOC) &&
               (current_is_oom_victim() || (current->process_flags & (PF_EXITING | PF_MEMALLOC)) || in_interrupt() ||
                !(gfp_mask & __GFP_DIRECT_RECLAIM));
    memory_state_report(all ? 0 : 1, nodemask, gfp_zone(gfp_mask));
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, alloc_context* ac,
                                 unsigned int alloc_flags, bool did_progress, int* no_progress_loops) {
    if (order > PAGE_ALLOC_COSTLY_ORDER || !did_progress)
        (*no_progress_loops)++;
    else
        *no_progress_loops = 0;
    if (*no_progress_loops > MAX_RECLAIM_RETRIES) return unreserve_highatomic_pageblock(ac, true);
    for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
         zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone* z = zr->zone_;
        // Pages reclaim can still free count as available.
        unsigned long reclaimable = zone_reclaimable_pages(z);
        long available = (long)(zone_page_state(z, NR_FREE_PAGES) + reclaimable);
        if (__zone_watermark_ok(z, order, min_wmark_pages(z), ac->highest_zoneidx, alloc_flags, available)) {
            // Nothing freed, but most of what could be is on its way to
            // the disk (a slow card takes far longer than the retries'
            // ticks): wait for writes to end instead of counting down to
            // the out-of-memory killer while they are in flight.
            if (!did_progress && 2 * zone_page_state(z, NR_ZONE_WRITE_PENDING) > reclaimable)
                reclaim_throttle_wait(NODE_DATA(0), THROTTLE_WRITEBACK);
            else
                schedule_timeout_uninterruptible(1);
            return true;
        }
    }
    // A work-queue worker gives up the processor for a tick before the
    // reserves and the out-of-memory step: running work without ever
    // sleeping, it would keep kswapd from lowering a watermark boost that
    // is all that stands between it and free pages (the initramfs
    // unpacker, for one, runs as async work).
    if (current->process_flags & PF_WQ_WORKER) schedule_timeout_uninterruptible(1);
    (void)gfp_mask;
    return unreserve_highatomic_pageblock(ac, true);
}

// Direct compaction at `prio` in a memory-allocation scope, then the fast
// path; the zone that served it stops deferring that order.
static page* direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags, alloc_context* ac,
                            int prio, compact_result* result) {
    unsigned long saved = current->process_flags & PF_MEMALLOC;
    current->process_flags |= PF_MEMALLOC;
    page* captured = nullptr;
    *result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &captured);
    current->process_flags = (current->process_flags & ~PF_MEMALLOC) | saved;
    if (*result == compact_result::skipped || *result == compact_result::deferred) return nullptr;
    count_vm_events(COMPACT_STALL, 1);
    page* p = captured;
    if (p)
        prep_new_page(p, order, gfp_mask, alloc_flags);
    else
        p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
    if (p) {
        zone* z = page_zone(p);
        compaction_defer_reset(z, (int)order, true);
        z->compact_blockskip_flush = false;
        count_vm_events(COMPACT_SUCCESS, 1);
        return p;
    }
    count_vm_events(COMPACT_FAIL, 1);
    return nullptr;
}

// Whether another compaction pass is worth it after reclaim made progress.
static bool should_compact_retry(alloc_context* ac, unsigned int order, unsigned int alloc_flags,
                                 compact_result result, int* prio, int* retries) {
    bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    if (result == compact_result::skipped) return compaction_zonelist_suitable(ac, (int)order, alloc_flags);
    if (result == compact_result::success && ++*retries <= (costly ? 4 : MAX_RECLAIM_RETRIES)) return true;
    int floor = costly ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;
    if (*prio > floor) {
        (*prio)--;
        *retries = 0;
        return true;
    }
    return false;
}

// A request that has waited more than 10 s reports itself, at most once
// every 10 s over all requests.
static unsigned long alloc_stall_next_report;

void alloc_stall_report(gfp_t gfp_mask, unsigned int order, nodemask_t* nodemask, unsigned long started) {
    unsigned long now = jiffies;
    if (!time_after(now, started + 10 * HZ) || (gfp_mask & __GFP_NOWARN)) return;
    {
        preempt_guard g;
        if (alloc_stall_next_report && time_before(now, alloc_stall_next_report)) return;
        alloc_stall_next_report = now + 10 * HZ;
    }
    pr_warn("%s: page allocation stall for %lu secs: order:%d, mode:%#x(%pGg) nodemask=%*pbl\n", current->comm,
            (now - started) / HZ, order, gfp_mask, &gfp_mask, MAX_NUMNODES, nodemask ? nodemask->bits : nullptr);
    dump_stack();
    memory_state_report(1, nodemask, gfp_zone(gfp_mask));
}

page* alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, alloc_context* ac, bool* progress) {
    *progress = false;
    page* p = get_page_from_freelist((gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_HARDWALL, order,
                                     ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
    if (p) return p;
    // A task writing its core dump is dying already: what it cannot get,
    // another process must not be killed for.
    if (order <= PAGE_ALLOC_COSTLY_ORDER && !(current->process_flags & PF_DUMPCORE) &&
        !(gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)))
        *progress = out_of_memory(ac->zonelist, ac->nodemask, gfp_mask, order);
    if (gfp_mask & __GFP_NOFAIL) {
        // The request cannot fail, but the killer did nothing for it: say
        // so once, since it now lives off the reserves.
        WARN_ON_ONCE(!*progress && !(gfp_mask & __GFP_NOWARN));
        p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
        if (!p) p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
        *progress = true;
    }
    return p;
}

page* __alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, alloc_context* ac) {
    unsigned long alloc_start = jiffies;
    // A may-fail scope (orvex/alloc_mayfail.h) gives up rather than kill.
    if (current->alloc_mayfail && !(gfp_mask & __GFP_NOFAIL) && !in_interrupt()) gfp_mask |= __GFP_RETRY_MAYFAIL;
    bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
    bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
    unsigned int alloc_flags = gfp_to_alloc_flags(gfp_mask, order);
    int no_progress_loops = 0;
    bool first_pass = true;
    bool can_compact = can_direct_reclaim && (gfp_mask & __GFP_IO);
    // Costly requests, and small ones that would fragment movable blocks,
    // try cheap compaction before any reclaim.
    bool first_compaction = can_compact && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE));
    int compact_prio = first_compaction ? COMPACT_PRIO_ASYNC : COMPACT_PRIO_SYNC_LIGHT;
    int compaction_retries = 0;
    compact_result compaction = compact_result::skipped;
    bool in_scope = current->process_flags & PF_MEMALLOC;
    WARN_ONCE((gfp_mask & __GFP_NOFAIL) && (!can_direct_reclaim || in_scope),
              "__GFP_NOFAIL without __GFP_DIRECT_RECLAIM or inside reclaim\n");
    for (;;) {
        if (alloc_flags & ALLOC_KSWAPD) {
            for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
                 zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask))
                kswapd_wake(zr->zone_, gfp_mask, (int)kswapd_wake_order(order), ac->highest_zoneidx);
        }
        page* p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
        if (p) return p;
        unsigned int reserve = gfp_pfmemalloc_flags(gfp_mask);
        if (reserve) alloc_flags = reserve | (alloc_flags & ALLOC_KSWAPD);
        if (reserve || !(alloc_flags & ALLOC_CPUSET)) {
            // Reserves and requests without the allowed set are not
            // bound to the caller's nodes.
            ac->nodemask = nullptr;
            ac->preferred_zoneref = next_zonelist_entry(ac->zonelist, ac->highest_zoneidx, nullptr);
            if (reserve) {
                p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
                if (p) return p;
            }
        }
        // Reclaim does not recurse into itself: an allocation made inside
        // reclaim (or compaction) that the reserves cannot serve fails.
        if (!can_direct_reclaim || in_scope) break;
        alloc_stall_report(gfp_mask, order, ac->nodemask, alloc_start);

        unsigned long progress = 0;
        if (!first_compaction) {
            current->process_flags |= PF_MEMALLOC;
            progress = direct_reclaim_pages(ac->zonelist, order, gfp_mask, ac->nodemask);
            current->process_flags &= ~PF_MEMALLOC;
            if (progress) {
                p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
                if (!p) {
                    unreserve_highatomic_pageblock(ac, false);
                    drain_all_pages(nullptr);
                    p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
                }
                if (p) return p;
            }
        }
        if (order > 0 && can_compact) {
            p = direct_compact(gfp_mask, order, alloc_flags, ac, compact_prio, &compaction);
            if (p) return p;
        }
        if (first_compaction) {
            first_compaction = false;
            if ((gfp_mask & __GFP_NORETRY) && (gfp_mask & __GFP_THISNODE)) break;
            if (!(gfp_mask & __GFP_NORETRY)) compact_prio = COMPACT_PRIO_SYNC_LIGHT;
            continue;
        }
        first_pass = false;
        if (gfp_mask & __GFP_NORETRY) break;
        if (costly && !(gfp_mask & __GFP_RETRY_MAYFAIL)) break;
        if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, progress != 0, &no_progress_loops))
            continue;
        if (progress && order > 0 && can_compact && !fatal_signal_pending(current) &&
            should_compact_retry(ac, order, alloc_flags, compaction, &compact_prio, &compaction_retries))
            continue;

        // Out-of-memory step, one task at a time.  The last try with the
        // high watermark runs with the lock held: a task that failed while
        // the previous victim still held its memory must see that memory
        // once the victim is gone, instead of killing another process.
        bool oom_progress = false;
        if (!mutex_trylock(&oom_lock)) {
            schedule_timeout_uninterruptible(1);
            oom_progress = true;
        } else {
            p = alloc_pages_may_oom(gfp_mask, order, ac, &oom_progress);
            mutex_unlock(&oom_lock);
            if (p) return p;
        }
        if (!oom_progress) break;
        // A victim that the reserves could not serve fails instead of
        // waiting for its own death.
        if (current_is_oom_victim() && ((alloc_flags & ALLOC_OOM) || (gfp_mask & __GFP_NOMEMALLOC))) break;
        no_progress_loops = 0;
    }
    (void)first_pass;
    if ((gfp_mask & __GFP_NOFAIL) && can_direct_reclaim) {
        // Never fails: dip into the min reserve, then keep trying.
        for (;;) {
            page* p = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE | ALLOC_CPUSET, ac);
            if (!p) p = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE, ac);
            if (p) return p;
            schedule_timeout_uninterruptible(1);
        }
    }
    warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
    return nullptr;
}
