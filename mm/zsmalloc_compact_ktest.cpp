// zsmalloc compaction: objects of sparse zspages move into the fullest
// ones and whole zspages are freed, every object still reads back through
// its handle; a zspage that is being read is left where it is.
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/zsmalloc.h>

namespace {

// 1500-byte objects: class 1504, 19 objects on a 7-page zspage, some of
// them straddling two pages.
constexpr unsigned kLen = 1500, kPerZspage = 19, kZspages = 4, kCount = kPerZspage * kZspages;

void pattern(u8* buf, unsigned k) {
    for (unsigned i = 0; i < kLen; i++) buf[i] = (u8)(k * 37 + i * 3);
}

// A kept object (every fourth) on zspage z.
unsigned kept_on(unsigned z) { return (z * kPerZspage + 3) / 4 * 4; }

unsigned bad_objects(zs_pool_record* pool, const unsigned long* h) {
    static u8 want[kLen], local[kLen];
    unsigned bad = 0;
    for (unsigned k = 0; k < kCount; k += 4) {
        pattern(want, k);
        void* p = zs_obj_read_begin(pool, h[k], kLen, local);
        bad += memcmp(p, want, kLen) != 0;
        zs_obj_read_end(pool, h[k], p);
    }
    return bad;
}

}  // namespace

KTEST(zsmalloc_compact, sparse_zspages_are_emptied_and_freed) {
    zs_pool_record* pool = zs_create_pool("kt-compact");
    KT_ASSERT(pool);
    KT_ASSERT(zs_pages_per_zspage_of(pool, kLen) == 7 && zs_objs_per_zspage_of(pool, kLen) == kPerZspage);
    static unsigned long h[kCount];
    static u8 buf[kLen];
    for (unsigned k = 0; k < kCount; k++) {
        h[k] = zs_malloc(pool, kLen, GFP_KERNEL, 0);
        KT_ASSERT(!IS_ERR_VALUE(h[k]));
        pattern(buf, k);
        zs_obj_write(pool, h[k], buf, kLen);
    }
    KT_CHECK_EQ(zs_get_total_pages(pool), 7ul * kZspages);
    // Every fourth object stays: 19 objects over the four zspages.
    for (unsigned k = 0; k < kCount; k++)
        if (k % 4) zs_free(pool, h[k]);
    KT_CHECK_EQ(zs_get_total_pages(pool), 7ul * kZspages);
    // Readers on every zspage: nothing moves.
    static void* held[kZspages];
    static u8 local[kZspages][kLen];
    for (unsigned z = 0; z < kZspages; z++) held[z] = zs_obj_read_begin(pool, h[kept_on(z)], kLen, local[z]);
    KT_CHECK_EQ(zs_compact(pool), 0ul);
    for (unsigned z = 0; z < kZspages; z++) zs_obj_read_end(pool, h[kept_on(z)], held[z]);
    KT_CHECK_EQ(bad_objects(pool, h), 0u);
    // Three of the four zspages go; the objects follow their handles.
    KT_CHECK_EQ(zs_compact(pool), 21ul);
    KT_CHECK_EQ(zs_get_total_pages(pool), 7ul);
    KT_CHECK_EQ(bad_objects(pool, h), 0u);
    zs_pool_stats_out st;
    zs_pool_stats(pool, &st);
    KT_CHECK_EQ(st.pages_compacted, 21ul);
    KT_CHECK_EQ(zs_compact(pool), 0ul);
    for (unsigned k = 0; k < kCount; k += 4) zs_free(pool, h[k]);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}
