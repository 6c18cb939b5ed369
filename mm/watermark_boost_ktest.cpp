// A watermark boost is taken back only by kswapd's balancing run. On a node
// kswapd has given up on (hopeless) that run never comes, so waking kswapd
// there must drop the boost itself: left standing, the boost hides its pages
// from every allocation, and the node, never balanced, stays hopeless.
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>

#include "mm_internal.h"
#include "vmscan.h"

KTEST(watermark_boost, hopeless_node_drops_the_boost_on_a_wake) {
    zone* z = &NODE_DATA(0)->node_zones[0];
    KT_ASSERT(z->managed_pages > 0);
    const int saved_failures = READ_ONCE(node_reclaim.balance_failures);
    unsigned long saved_boost;
    {
        irq_save_guard irqs;
        saved_boost = z->watermark_boost;
        z->watermark_boost = 1024;
    }
    WRITE_ONCE(node_reclaim.balance_failures, MAX_RECLAIM_RETRIES);
    kswapd_wake(z, GFP_KERNEL, 0, 0);
    const unsigned long after = READ_ONCE(z->watermark_boost);
    WRITE_ONCE(node_reclaim.balance_failures, saved_failures);
    {
        irq_save_guard irqs;
        z->watermark_boost = saved_boost;
    }
    KT_CHECK_EQ(after, 0ul);
}
