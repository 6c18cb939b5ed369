// Scatterlist pools and chained tables; processor groups.
#include <orvex/cpumask.h>
#include <orvex/ktest.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>

static unsigned table_entries(scatterlist_table* t) {
    unsigned n = 0;
    scatterlist* sg = t->sgl;
    for (; sg; sg = sg_next(sg)) n++;
    return n;
}

KTEST(sg_pool, chained_tables) {
    scatterlist_table t;
    KT_ASSERT(sg_table_alloc_chained(&t, 300, nullptr, 0) == 0);
    KT_CHECK_EQ(t.orig_nents, 300u);
    KT_CHECK_EQ(table_entries(&t), 300u);  // 127 + 127 + 46 over three chunks
    sg_table_free_chained(&t, 0);
    KT_CHECK(t.sgl == nullptr);
    // The caller's first chunk: used alone when it holds everything, and
    // kept (not pooled) when the table grows beyond it.
    static scatterlist first[16];
    KT_ASSERT(sg_table_alloc_chained(&t, 10, first, 16) == 0);
    KT_CHECK(t.sgl == first);
    KT_CHECK_EQ(table_entries(&t), 10u);
    sg_table_free_chained(&t, 16);
    KT_CHECK(t.sgl == first);  // nothing to free
    KT_ASSERT(sg_table_alloc_chained(&t, 200, first, 16) == 0);
    KT_CHECK(t.sgl == first);
    KT_CHECK_EQ(table_entries(&t), 200u);
    sg_table_free_chained(&t, 16);
    KT_CHECK(t.sgl == nullptr);
}

KTEST(sg_pool, cpu_groups) {
    unsigned n = 0;
    KT_CHECK(cpu_groups_spread(0, &n) == nullptr);
    cpumask* m = cpu_groups_spread(4, &n);
    KT_ASSERT(m != nullptr);
    KT_CHECK_EQ(n, 1u);
    KT_CHECK(cpumask_test_cpu(0, &m[0]));
    KT_CHECK(cpumask_empty(&m[1]) && cpumask_empty(&m[3]));
    kfree(m);
}
