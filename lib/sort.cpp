// Heap sort with bottom-up sift-down (one comparison per level on the way
// down), extracting two elements per round, and binary search.
#include <orvex/sort.h>

namespace {

// Sorts arrays of fixed-size elements in place and searches sorted ones. sort packs its plain
// callbacks into plain_funcs and passes them through priv to sort_r, which picks a swap routine,
// builds a max-heap and moves the largest elements behind the shrinking heap. The sorter struct
// holds what stays fixed during one call and works on element indexes. bsearch stands apart and
// needs an array already ordered by its comparison.
typedef u32 __attribute__((aligned(1), may_alias)) u32_any;
typedef u64 __attribute__((aligned(1), may_alias)) u64_any;

// u32_any may alias other types and needs no alignment, so the element size alone decides whether
// this routine fits: n must be a multiple of 4.
void swap_words_32(void* a, void* b, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
        u32 t = *(u32_any*)((char*)a + i);
        *(u32_any*)((char*)a + i) = *(u32_any*)((char*)b + i);
        *(u32_any*)((char*)b + i) = t;
    }
}

void swap_words_64(void* a, void* b, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        u64 t = *(u64_any*)((char*)a + i);
        *(u64_any*)((char*)a + i) = *(u64_any*)((char*)b + i);
        *(u64_any*)((char*)b + i) = t;
    }
}

void swap_bytes(void* a, void* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char t = ((char*)a)[i];
        ((char*)a)[i] = ((char*)b)[i];
        ((char*)b)[i] = t;
    }
}

enum swap_kind { SWAP_CALLER, SWAP_WORDS_64, SWAP_WORDS_32, SWAP_BYTES };

struct sorter {
    char* base;
    size_t size;
    cmp_r_func_t cmp;
    swap_r_func_t swap_func;
    const void* priv;
    swap_kind kind;

    char* at(size_t i) const { return base + i * size; }
    int compare(size_t i, size_t j) const { return cmp(at(i), at(j), priv); }
    void swap(size_t i, size_t j) const {
        switch (kind) {
        case SWAP_WORDS_64: swap_words_64(at(i), at(j), size); break;
        case SWAP_WORDS_32: swap_words_32(at(i), at(j), size); break;
        case SWAP_BYTES: swap_bytes(at(i), at(j), size); break;
        default: swap_func(at(i), at(j), (int)size, priv); break;
        }
    }

    static size_t parent(size_t i) { return (i - 1) / 2; }

    // Restores the heap below a within [0, n): follow the larger child to
    // a leaf, climb back to where a's element belongs, rotate it in.
    void sift_down(size_t a, size_t n) const {
        if (a >= n) return;
        size_t b = a, d;
        while ((d = 2 * b + 2) < n) b = compare(d - 1, d) > 0 ? d - 1 : d;
        if (d == n) b = d - 1;  // a last leaf without a sibling
        while (b != a && compare(a, b) >= 0) b = parent(b);
        // Slot c is swapped with each ancestor up to a, which shifts the elements on the path up
        // one level and leaves a's old element in c.
        size_t c = b;
        while (b != a) {
            b = parent(b);
            swap(b, c);
        }
    }
};

}  // namespace

void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_r_func_t swap_func, const void* priv) {
    if (num < 2 || !size) return;
    sorter s = {(char*)base, size, cmp, swap_func, priv, SWAP_CALLER};
    // Size 24 is swapped in 8-byte words, 12 in 4-byte words and 10 byte by byte.
    if (!swap_func) s.kind = size % 8 == 0 ? SWAP_WORDS_64 : size % 4 == 0 ? SWAP_WORDS_32 : SWAP_BYTES;
    if (num == 2) {
        if (s.compare(0, 1) > 0) s.swap(0, 1);
        return;
    }
    // Starts at the last element that has a child, index 1 for five elements, and goes down so
    // that both subtrees are heaps before their parent is sifted.
    for (size_t a = num / 2; a-- > 0;) s.sift_down(a, num);
    size_t n = num;
    while (n > 3) {
        // Take out the two largest: the root, then the larger child.
        --n;
        s.swap(0, n);
        size_t c = s.compare(1, 2) > 0 ? 1 : 2;
        --n;
        // When n has come down to 2, c can be 2 as well, so a caller's swap function may get the
        // same element twice.
        s.swap(c, n);
        // The subtree at c must be a heap again before the root is sifted through it.
        s.sift_down(c, n);
        s.sift_down(0, n);
    }
    --n;
    s.swap(0, n);
    // From three elements, two remain here, and a heap says nothing about the order of siblings.
    if (n == 2 && s.compare(0, 1) > 0) s.swap(0, 1);
}

namespace {
struct plain_funcs {
    cmp_func_t cmp;
    swap_func_t swap;
};
int plain_cmp(const void* a, const void* b, const void* priv) { return ((const plain_funcs*)priv)->cmp(a, b); }
void plain_swap(void* a, void* b, int size, const void* priv) { ((const plain_funcs*)priv)->swap(a, b, size); }
}  // namespace

void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap) {
    plain_funcs funcs = {cmp, swap};
    sort_r(base, num, size, plain_cmp, swap ? plain_swap : nullptr, &funcs);
}

void* bsearch(const void* key, const void* base, size_t num, size_t size, cmp_func_t cmp) {
    const char* pivot;
    while (num > 0) {
        pivot = (const char*)base + (num >> 1) * size;
        int result = cmp(key, pivot);
        if (result == 0) return (void*)pivot;
        if (result > 0) {
            base = pivot + size;
            // The pivot is dropped before halving: of 5 elements with pivot 2, the right side
            // keeps (5 - 1) / 2 = 2, indexes 3 and 4.
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}
