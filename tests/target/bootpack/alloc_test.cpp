// The fixed-table heap: first fit, whole blocks, 32-byte granularity.
#include "shims.h"

TEST(alloc, granularity_and_first_fit_reuse) {
    fresh_heap();
    char* a = static_cast<char*>(simple_malloc(1));
    char* b = static_cast<char*>(simple_malloc(1));
    CHECK(a != nullptr);
    CHECK_EQ(b - a, 32);  // one byte takes a 32-byte block
    CHECK_EQ(uintptr_t(a) % 32, 0u);
    simple_free(a);
    CHECK_EQ(simple_malloc(20), static_cast<void*>(a));  // the freed block, reused whole
    char* c = static_cast<char*>(simple_malloc(40));
    CHECK(c != a && c != b);
    CHECK_EQ(c - b, 32);
    CHECK(simple_malloc(0) == nullptr);
}

TEST(alloc, table_and_space_limits) {
    fresh_heap();
    for (int i = 0; i < 64; i++) CHECK(simple_malloc(32) != nullptr);
    CHECK(simple_malloc(32) == nullptr);  // a 65th block, although space remains

    fresh_heap(4096);
    // The table (64 entries of 12 bytes) comes out of the heap too.
    CHECK(simple_malloc(4096) == nullptr);
    void* p = simple_malloc(2048);
    CHECK(p != nullptr);
    CHECK(simple_malloc(2048) == nullptr);
    CHECK(simple_malloc(~0ul) == nullptr);
}

TEST(alloc, realloc) {
    fresh_heap();
    char* a = static_cast<char*>(simple_realloc(nullptr, 64));
    CHECK(a != nullptr);
    for (int i = 0; i < 64; i++) a[i] = char(i);
    CHECK_EQ(simple_realloc(a, 50), static_cast<void*>(a));
    char* b = static_cast<char*>(simple_realloc(a, 200));
    CHECK(b != a);
    bool same = true;
    for (int i = 0; i < 64; i++) same &= b[i] == char(i);
    CHECK(same);
    CHECK_EQ(simple_malloc(64), static_cast<void*>(a));  // the old block was freed
    CHECK(simple_realloc(b + 1, 300) == nullptr);          // unknown address
    CHECK(simple_realloc(b, 0) == nullptr);
    CHECK_EQ(simple_malloc(100), static_cast<void*>(b));

    fresh_heap(8192);
    void* big = simple_malloc(4096);
    CHECK(simple_realloc(big, 8192) == nullptr);  // no room: the old block stays
    CHECK(simple_malloc(4096) != big);
}
