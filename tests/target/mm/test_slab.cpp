// Slab caches and kmalloc on the booted fake console memory.
#include "mm_env.h"

#include "../../../mm/slab.h"

namespace {
int ctor_runs;
// Fills the whole 24-byte object, so a test can tell from its first byte that the constructor ran.
void count_ctor(void* p) {
    ctor_runs++;
    memset(p, 0x5a, 24);
}
}  // namespace

TEST(kmalloc, size_classes) {
    mm_test_boot();
    // The usable size is that of the whole slot, not of the request. The 96 and 192 classes sit
    // between powers of two: 65 bytes go to 96 rather than 128, and 129 to 192 rather than 256.
    struct { size_t size; const char* cache; size_t usable; } table[] = {
        {1, "kmalloc-32", 32},     {32, "kmalloc-32", 32},    {33, "kmalloc-64", 64},
        {64, "kmalloc-64", 64},    {65, "kmalloc-96", 96},    {96, "kmalloc-96", 96},
        {97, "kmalloc-128", 128},  {129, "kmalloc-192", 192}, {192, "kmalloc-192", 192},
        {193, "kmalloc-256", 256}, {257, "kmalloc-512", 512}, {513, "kmalloc-1k", 1024},
        {1025, "kmalloc-2k", 2048}, {2049, "kmalloc-4k", 4096}, {4097, "kmalloc-8k", 8192},
        {8192, "kmalloc-8k", 8192},
    };
    for (auto& row : table) {
        kmem_cache* s = kmalloc_cache_for_size(row.size, GFP_KERNEL);
        CHECK_STREQ(s->name, row.cache);
        // The reclaimable twin: "kmalloc-rcl-" and the same size suffix.
        CHECK_STREQ(kmalloc_cache_for_size(row.size, __GFP_RECLAIMABLE)->name + 12, row.cache + 8);
        void* p = kmalloc(row.size, GFP_KERNEL);
        CHECK(p != nullptr);
        CHECK(IS_ALIGNED((unsigned long)p, 32ul));
        CHECK_EQ(slab_object_usable_size(p), row.usable);
        CHECK(virt_to_slab(p)->slab_cache == s);
        memset(p, 0xee, row.size);
        kfree(p);
    }
    // 40 bytes round up to the 64-byte class, and the flag selects its reclaimable twin.
    void* r = kmalloc(40, GFP_KERNEL | __GFP_RECLAIMABLE);
    CHECK_STREQ(virt_to_slab(r)->slab_cache->name, "kmalloc-rcl-64");
    kfree(r);
}

TEST(kmalloc, roundup_table) {
    mm_test_boot();
    // Up to 8192 the result is a cache's slot size. Above that it is a power-of-two run of pages,
    // so 8193 gives 16384. A size over 4 MiB comes back unchanged.
    struct { size_t in, out; } table[] = {
        {0, 0}, {1, 32}, {33, 64}, {65, 96}, {100, 128}, {129, 192}, {193, 256},
        {8192, 8192}, {8193, 16384}, {4u << 20, 4u << 20}, {(4u << 20) + 1, (4u << 20) + 1},
    };
    for (auto& row : table) CHECK_EQ(kmalloc_size_roundup(row.in), row.out);
    CHECK_EQ(kmalloc_size_index[0], 5);
}

TEST(kmalloc, zero_size_and_null) {
    mm_test_boot();
    // A zero-size request returns a marker that is not null, so it differs from a failed
    // allocation. The free functions accept the marker, and its usable size is 0.
    CHECK(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
    CHECK_EQ((unsigned long)ZERO_SIZE_PTR, 16ul);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    kvfree(ZERO_SIZE_PTR);
    CHECK_EQ(slab_object_usable_size(ZERO_SIZE_PTR), 0ul);
    CHECK(krealloc(nullptr, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

TEST(kmalloc, large_allocations) {
    mm_test_boot();
    unsigned long before = nr_free_pages();
    // One byte past the largest cache, so whole pages are used: 8193 bytes need three, and the
    // next power of two is four. This gives order 2, 16384 usable bytes and four pages fewer free.
    void* p = kmalloc(8193, GFP_KERNEL);
    CHECK(p && IS_ALIGNED((unsigned long)p, PAGE_SIZE));
    page* head = virt_to_page(p);
    CHECK(PageLargeKmalloc(head));
    CHECK_EQ(folio_order_of(head), 2u);
    CHECK_EQ(slab_object_usable_size(p), 16384ul);
    CHECK_EQ(nr_free_pages(), before - 4);
    memset(p, 1, 8193);
    kfree((char*)p);
    CHECK_EQ(nr_free_pages(), before);
    void* z = kzalloc(100000, GFP_KERNEL);
    bool zero = true;
    for (int i = 0; i < 100000; i++) zero &= ((char*)z)[i] == 0;
    CHECK(zero);
    kfree(z);
}

TEST(kmalloc, zeroing_and_reuse) {
    mm_test_boot();
    char* a = (char*)kmalloc(64, GFP_KERNEL);
    memset(a, 0x77, 64);
    kfree(a);
    char* b = (char*)kmalloc(64, GFP_KERNEL);
    CHECK(b == a);  // last freed, first reused
    kfree(b);
    // Blocks of this class were just filled with 0x77 and freed, so the zeroes have to come from
    // kzalloc itself.
    char* c = (char*)kzalloc(64, GFP_KERNEL);
    bool zero = true;
    for (int i = 0; i < 64; i++) zero &= c[i] == 0;
    CHECK(zero);
    kfree(c);
}

TEST(kmalloc, krealloc_keeps_or_moves) {
    mm_test_boot();
    char* p = (char*)kmalloc(20, GFP_KERNEL);
    for (int i = 0; i < 20; i++) p[i] = (char)i;
    // 20 and 30 bytes both fit the same 32-byte slot, so the pointer stays.
    CHECK(krealloc(p, 30, GFP_KERNEL) == p);
    // Fills the rest of the slot, so that the move to 40 bytes shows all 32 bytes being copied and
    // not just the first 20.
    for (int i = 20; i < 32; i++) p[i] = (char)i;
    char* q = (char*)krealloc(p, 40, GFP_KERNEL);
    CHECK(q != p);
    CHECK_STREQ(virt_to_slab(q)->slab_cache->name, "kmalloc-64");
    bool same = true;
    for (int i = 0; i < 32; i++) same &= q[i] == (char)i;
    CHECK(same);
    // 20000 bytes is beyond the caches, so this move goes from a slab object to whole pages.
    char* r = (char*)krealloc(q, 20000, GFP_KERNEL);
    same = true;
    for (int i = 0; i < 32; i++) same &= r[i] == (char)i;
    CHECK(same && PageLargeKmalloc(virt_to_page(r)));
    // Resizing to zero frees the block and returns the marker, so there is nothing left to
    // release.
    CHECK(krealloc(r, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

TEST(kmalloc, kfree_of_foreign_page_warns) {
    mm_test_boot();
    page* p = alloc_page(GFP_KERNEL);
    log_clear();
    // The page came straight from the page allocator and belongs neither to a slab nor to a large
    // kmalloc. kfree warns and leaves its reference alone, so the test must still free it with
    // __free_pages.
    kfree(page_address(p));
    CHECK(log_contains("Not a kmalloc allocation"));
    CHECK_EQ(page_ref_count(p), 1);  // not freed
    __free_pages(p, 0);
}

TEST(kmalloc, kfree_of_a_free_block_only_dumps_the_page) {
    mm_test_boot();
    void* big = kmalloc(20000, GFP_KERNEL);
    CHECK(big != nullptr);
    kfree(big);
    page* p = virt_to_page(big);
    // A 20000-byte block is made of whole pages, so its free goes directly to the buddy allocator,
    // and the page must be marked free before the second kfree.
    CHECK(page_is_buddy_free(p));
    log_clear();
    kfree(big);  // a second free: warned about, nothing else changes
    CHECK(log_contains("page dumped because: Not a kmalloc allocation"));
    CHECK(!log_contains("Bad page state"));
    CHECK(page_is_buddy_free(p));
    // The allocator must still be able to serve the same size after the repeated free.
    void* again = kmalloc(20000, GFP_KERNEL);
    CHECK(again != nullptr);
    kfree(again);
}

TEST(kmalloc, kvmalloc_paths) {
    mm_test_boot();
    void* small = kvmalloc(4096, GFP_KERNEL);
    CHECK(small && !is_vmalloc_addr(small));
    kvfree(small);
    // Beyond the page allocator's largest order only vmalloc can serve it.
    void* big = kvmalloc(8u << 20, GFP_KERNEL | __GFP_NOWARN);
    CHECK(big && is_vmalloc_addr(big));
    // kvfree takes either kind of pointer; the caller need not remember which path served it.
    kvfree(big);
}

TEST(cache, merging_rules) {
    mm_test_boot();
    kmem_cache* a = kmem_cache_create("test-24", 24, 0, 0, nullptr);
    kmem_cache* b = kmem_cache_create("test-28", 28, 0, 0, nullptr);
    // Both sizes round up to a 32-byte slot and neither has a constructor, so the second create
    // returns the first cache with one more reference.
    CHECK(a && a == b);
    CHECK_EQ(a->size, 32u);
    // The shared cache must report an object size that covers its largest user, here 28 bytes.
    CHECK(a->object_size >= 28u);
    // Read rather than assumed, since other caches with the same slot size may hold references
    // too. Destroying b drops just one and leaves a usable.
    int refs = a->refcount;
    kmem_cache_destroy(b);
    CHECK_EQ(a->refcount, refs - 1);
    kmem_cache* c = kmem_cache_create("test-40", 40, 0, 0, nullptr);
    CHECK_EQ(c->size, 64u);  // merged into a 64-byte slot cache
    kmem_cache* d = kmem_cache_create("test-60", 60, 0, 0, nullptr);
    CHECK_EQ(d->size, 64u);  // never into a 96-byte one
    kmem_cache* e = kmem_cache_create("test-100", 100, 0, 0, nullptr);
    CHECK_EQ(e->size, 128u);
    kmem_cache* f = kmem_cache_create("test-ctor", 24, 0, 0, count_ctor);
    CHECK(f != a);
    CHECK_EQ(f->size, 32u);
    // With a constructor the free pointer may not overwrite the object, so it goes behind the 24
    // bytes: 24 + 8 = 32.
    CHECK_EQ(f->offset, 24u);
    kmem_cache* g = kmem_cache_create("test-ctor2", 24, 0, 0, count_ctor);
    CHECK(g != f);  // a constructor cache is never a merge target
    kmem_cache_destroy(c);
    kmem_cache_destroy(d);
    kmem_cache_destroy(e);
    kmem_cache_destroy(g);
    kmem_cache_destroy(f);
    kmem_cache_destroy(a);
    kmem_cache_destroy(nullptr);
}

TEST(cache, invalid_flags_fail) {
    mm_test_boot();
    log_clear();
    // An unsupported flag makes creation fail with -22 instead of being ignored.
    CHECK(kmem_cache_create("bad", 32, 0, 0x8000, nullptr) == nullptr);
    CHECK(log_contains("__kmem_cache_create_args(bad) failed with error -22"));
}

TEST(cache, alloc_free_with_constructor) {
    mm_test_boot();
    kmem_cache* s = kmem_cache_create("test-objs", 24, 0, 0, count_ctor);
    // Reset after the cache exists, so the count covers the allocations below.
    ctor_runs = 0;
    static void* objs[500];
    for (int i = 0; i < 500; i++) {
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
        CHECK(objs[i] && IS_ALIGNED((unsigned long)objs[i], 32ul));
        // The first byte still holds the constructor's value, so free-list data has not
        // overwritten it.
        CHECK(((unsigned char*)objs[i])[0] == 0x5a);
    }
    // A lower bound only: the constructor runs for every slot when a slab is set up, so slots not
    // handed out are counted as well.
    CHECK(ctor_runs >= 500);
    for (int i = 1; i < 500; i++) CHECK(objs[i] != objs[i - 1]);
    for (int i = 0; i < 500; i++) kmem_cache_free(s, objs[i]);
    kmem_cache_destroy(s);
}

TEST(cache, without_sheaves_and_destroy_with_objects) {
    mm_test_boot();
    // Flag 0x800 keeps a cache off sheaves: every call takes the slab path.
    kmem_cache* s = kmem_cache_create("test-nosheaf", 200, 0, 0x800, nullptr);
    CHECK(s && s->sheaf_capacity == 0);
    unsigned long before = nr_free_pages();
    static void* objs[300];
    for (int i = 0; i < 300; i++) objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
    for (int i = 0; i < 300; i++) kmem_cache_free(s, objs[i]);
    // Empty slabs can stay with the cache after the last free; the shrink returns them so that the
    // page count can match exactly.
    cache_shrink(s);
    CHECK_EQ(nr_free_pages(), before);
    // One live object is enough to make the destroy below complain and leave the object's memory
    // in place.
    void* left = kmem_cache_alloc(s, GFP_KERNEL);
    log_clear();
    kmem_cache_destroy(s);
    CHECK(log_contains("Slab cache still has objects"));
    memset(left, 0, 200);  // stays valid
}

TEST(cache, sheaf_capacities) {
    mm_test_boot();
    // Capacity falls as objects grow, from 123 at 32 bytes to 11 at 8192. The cache that holds the
    // kmem_cache records has no sheaves.
    CHECK_EQ(kmalloc_cache_for_size(32, 0)->sheaf_capacity, 123u);
    CHECK_EQ(kmalloc_cache_for_size(256, 0)->sheaf_capacity, 27u);
    CHECK_EQ(kmalloc_cache_for_size(1024, 0)->sheaf_capacity, 19u);
    CHECK_EQ(kmalloc_cache_for_size(8192, 0)->sheaf_capacity, 11u);
    CHECK_EQ(kmem_cache_cache->sheaf_capacity, 0u);
}

TEST(cache, bulk) {
    mm_test_boot();
    kmem_cache* s = kmalloc_cache_for_size(128, 0);
    void* objs[300];
    // 300 is more than even the 32-byte cache keeps in one sheaf (123), so the call cannot be
    // served from a single sheaf. The return value is the number of objects delivered.
    CHECK_EQ(cache_alloc_bulk(s, GFP_KERNEL, 300, objs), 300);
    for (int i = 0; i < 300; i++) CHECK(virt_to_slab(objs[i])->slab_cache == s);
    // The whole batch is freed against one cache, which is why the loop above first checks that
    // every object belongs to it.
    slab_free_batch(s, 300, objs);
}
