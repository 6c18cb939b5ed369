// The base headers and the compiler support routines, on the target.
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/string.h>
#include <orvex/utility.h>

#include "tap.h"

namespace {

// Runs list, error-pointer, byte-order, utility and string helpers, and 64-bit division and
// shifts, on small known inputs and compares the results with written-out answers. The list tests
// thread stack items through their embedded nodes, so unlinking a node frees nothing. The
// arithmetic tests pass operands through opaque so that the operators work on values unknown at
// build time. One division test uses a table of answers, and another uses generated operands and
// checks them by multiplying back. The tests share no variables and can run in any order.
struct item {
    int value;
    list_head link;
    hlist_node hash;
};

// Opaque so the compiler cannot fold the divisions at build time.
template <typename T> __attribute__((noinline)) T opaque(T v) {
    // The empty asm claims to read and change v, so the compiler must forget what it knew about
    // the value; noinline alone would not promise that.
    __asm__ volatile("" : "+r"(v));
    return v;
}

}  // namespace

TEST(list, queue_order_and_delete) {
    LIST_HEAD(head);
    item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
    list_add_tail(&a.link, &head);
    list_add_tail(&b.link, &head);
    list_add(&c.link, &head);  // front
    int seen[3], n = 0;
    item* pos;
    list_for_each_entry(pos, &head, link) seen[n++] = pos->value;
    CHECK_EQ(n, 3);
    CHECK(seen[0] == 3 && seen[1] == 1 && seen[2] == 2);
    list_del(&a.link);
    // list_del leaves a poison pointer in the removed node, so it must not be walked from or
    // tested with list_empty. list_del_init instead points the node at itself, which is why b.link
    // tests empty below.
    CHECK(a.link.next == LIST_POISON1);
    CHECK_EQ(list_count_nodes(&head), 2u);
    item *p, *tmp;
    // tmp holds the successor before the body runs. The plain walk would never end here, because
    // list_del_init makes p->link its own next.
    list_for_each_entry_safe(p, tmp, &head, link) list_del_init(&p->link);
    CHECK(list_empty(&head));
    CHECK(list_empty(&b.link));
}

TEST(list, splice_keeps_order) {
    LIST_HEAD(x);
    LIST_HEAD(y);
    item v[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    list_add_tail(&v[0].link, &x);
    list_add_tail(&v[1].link, &x);
    list_add_tail(&v[2].link, &y);
    list_add_tail(&v[3].link, &y);
    list_splice_tail_init(&y, &x);
    CHECK(list_empty(&y));
    int expect = 0;
    item* pos;
    list_for_each_entry(pos, &x, link) CHECK_EQ(pos->value, expect++);
    // The order check alone would pass if the walk ended early; the count shows that all four
    // nodes were reached.
    CHECK_EQ(expect, 4);
}

TEST(hlist, add_delete) {
    hlist_head h = HLIST_HEAD_INIT;
    item a{1, {}, {}}, b{2, {}, {}};
    hlist_add_head(&a.hash, &h);
    hlist_add_head(&b.hash, &h);
    int sum = 0, count = 0;
    item* pos;
    // Weighting by position makes the sum depend on order: b then a gives 2*1 + 1*2 = 4, while a
    // then b would give 1*1 + 2*2 = 5.
    hlist_for_each_entry(pos, &h, hash) sum += pos->value * ++count;
    CHECK_EQ(sum, 2 * 1 + 1 * 2);
    hlist_del_init(&b.hash);
    CHECK(hlist_unhashed(&b.hash));
    // pprev holds the address of the pointer that leads to the node, so removing the first node
    // must redirect it to the head's own field.
    CHECK(h.first == &a.hash && a.hash.pprev == &h.first);
    hlist_del(&a.hash);
    CHECK(hlist_empty(&h));
}

TEST(err, pointers) {
    void* p = ERR_PTR(-ENOMEM);
    CHECK(IS_ERR(p));
    CHECK_EQ(PTR_ERR(p), -12L);
    // Only the top MAX_ERRNO addresses encode errors. A high address such as 0xc0000000 is an
    // ordinary pointer, and so is the one just below -MAX_ERRNO.
    CHECK(!IS_ERR((void*)0xc0000000));
    CHECK(IS_ERR(ERR_PTR(-MAX_ERRNO)));
    CHECK(!IS_ERR(ERR_PTR(-MAX_ERRNO - 1)));
    CHECK(IS_ERR_OR_NULL(nullptr));
    CHECK_EQ(PTR_ERR_OR_ZERO((void*)0x1000), 0);
}

TEST(endian, wrappers_store_in_their_order) {
    struct __attribute__((packed)) rec {
        le32 a;
        be32 b;
        le16 c;
    } r;
    r.a = cpu_to_le32(0x11223344);
    r.b = cpu_to_be32(0x11223344);
    r.c = cpu_to_le16(0xa1b2);
    const u8* bytes = (const u8*)&r;
    const u8 expect[] = {0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33, 0x44, 0xb2, 0xa1};
    CHECK(memcmp(bytes, expect, sizeof(expect)) == 0);
    CHECK_EQ(le32_to_cpu(r.a), 0x11223344u);
    // Bytes 1 to 4 are 33 22 11 11, so the little-endian read gives 0x11112233 across the border
    // of a and b.
    CHECK_EQ(get_unaligned_le32(bytes + 1), 0x11112233u);
    CHECK_EQ(get_unaligned_be16(bytes + 8), 0xb2a1u);
}

TEST(utility, move_and_swap) {
    int a = 1, b = 2;
    orvex::swap(a, b);
    CHECK(a == 2 && b == 1);
    CHECK_EQ(orvex::exchange(a, 7), 2);
    CHECK_EQ(a, 7);
    static_assert(orvex::is_same_v<orvex::remove_reference_t<int&&>, int>);
    int sum = 0;
    for (int v : {1, 2, 3}) sum += v;
    CHECK_EQ(sum, 6);
}

TEST(compiler_rt, division_table) {
    // The row with divisor 0x100000001 catches a quotient estimated from the high words alone:
    // 0xfedcba98 / 1 is one too many, and the right answer is 0xfedcba97.
    struct { u64 n, d, q, r; } cases[] = {
        {0, 1, 0, 0},
        {7, 7, 1, 0},
        {0xffffffffffffffffull, 1, 0xffffffffffffffffull, 0},
        {0xffffffffffffffffull, 0xffffffffffffffffull, 1, 0},
        {0x123456789abcdef0ull, 0x10, 0x0123456789abcdefull, 0},
        {1000000000000ull, 1000, 1000000000ull, 0},
        {0x8000000000000000ull, 3, 0x2aaaaaaaaaaaaaaaull, 2},
        {0xfedcba9876543210ull, 0x100000001ull, 0xfedcba97ull, 0x77777779ull},
        {5, 0x100000000ull, 0, 5},
    };
    for (auto& c : cases) {
        CHECK_EQ(opaque(c.n) / opaque(c.d), c.q);
        CHECK_EQ(opaque(c.n) % opaque(c.d), c.r);
    }
    // Signed division truncates toward zero and the remainder takes the dividend's sign: -3 * 2 +
    // -1 = -7.
    CHECK_EQ(opaque(-7ll) / opaque(2ll), -3ll);
    CHECK_EQ(opaque(-7ll) % opaque(2ll), -1ll);
    CHECK_EQ(opaque(7ll) / opaque(-2ll), -3ll);
    CHECK_EQ(opaque((s64)0x8000000000000000ll) / opaque(-1ll + 2), (s64)0x8000000000000000ll);
}

// Divisors of every width against 64-bit dividends, judged by the
// multiplication (which the compiler does inline): n = q * d + r, r < d.
TEST(compiler_rt, division_identity) {
    // The generator state must not be zero, since the xor-shift steps would keep it there. A fixed
    // seed repeats the same operands on each run.
    u64 x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 4000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        u64 n = x >> (i % 7 == 0 ? 0 : (i % 23));
        // Shifting by 32 to 63 leaves a divisor of at most 32 bits, and possibly zero, hence the
        // guard below.
        u64 d = (x * 0x2545f4914f6cdd1dull) >> (32 + (i % 32));
        if (i % 5 == 0) d |= 0x80000000u;  // a normalized divisor
        if (i % 11 == 0) d = 0x100000000ull - 1 - (i % 3);
        if (d == 0) d = 1;
        u64 q = opaque(n) / opaque(d), r = opaque(n) % opaque(d);
        // Both checks are needed: q = 0 with r = n would satisfy the identity alone.
        CHECK(r < d);
        CHECK_EQ(q * d + r, n);
    }
    CHECK_EQ(opaque(0xffffffffffffffffull) / opaque(0xffffffffull), 0x100000001ull);
    // Here q is 0xffffffff and r is 0xfffffffe, the largest remainder this divisor allows.
    CHECK_EQ(opaque(0xfffffffeffffffffull) % opaque(0xffffffffull), 0xfffffffeull);
    CHECK_EQ(opaque(0x1234567800000000ull) / opaque(0x12345679ull), 0xfffffff1ull);
}

TEST(compiler_rt, shifts) {
    for (int s = 0; s < 64; ++s) {
        // The top bit is set so that the signed right shift, which brings in ones, differs from
        // the unsigned one.
        u64 v = 0x8123456789abcdefull;
        CHECK_EQ(opaque(v) << opaque(s), v << s);
        CHECK_EQ(opaque(v) >> opaque(s), v >> s);
        CHECK_EQ(opaque((s64)v) >> opaque(s), (s64)v >> s);
    }
}

TEST(string, basics) {
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    memcpy(buf, "hello", 6);
    CHECK_EQ(strlen(buf), 5u);
    memmove(buf + 1, buf, 6);  // overlapping, forward
    CHECK_STREQ(buf + 1, "hello");
    memmove(buf, buf + 1, 6);  // overlapping, backward
    CHECK_STREQ(buf, "hello");
    CHECK(strchr(buf, 'l') == buf + 2);
    CHECK(strrchr(buf, 'l') == buf + 3);
    CHECK(strchr(buf, 0) == buf + 5);
    CHECK(memchr(buf, 'z', 6) == nullptr);
    CHECK(strcmp("abc", "abd") < 0 && strcmp("b", "a") > 0 && strcmp("", "") == 0);
    CHECK(strncmp("abcx", "abcy", 3) == 0);
    CHECK_EQ(strnlen("abc", 2), 2u);
    CHECK(memcmp("\x80", "\x01", 1) > 0);  // unsigned comparison
}
