// Sorting, searching, option patterns, lock references, UUIDs, kasprintf.
#include <orvex/errno.h>
#include <orvex/lockref.h>
#include <orvex/parser.h>
#include <orvex/sort.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utility.h>
#include <orvex/uuid.h>

#include "../kernel_shims.h"

namespace {

// Runs sorting, searching, pattern matching, lock references, UUIDs and formatted allocation on
// small inputs with known results. The comparison and swap callbacks bump file-wide counters,
// which a test clears just before the call it measures. Random data comes from a seeded generator,
// and the checks look at properties such as order, stability and whole records instead of fixed
// output.
int compares;
int cmp_int(const void* a, const void* b) {
    ++compares;
    int x = *(const int*)a, y = *(const int*)b;
    // Comparing instead of subtracting gives -1, 0 or 1 and cannot overflow for distant values.
    return x < y ? -1 : x > y;
}

// N is the record size in bytes, which lets one test body exercise different element sizes.
template <int N> struct rec {
    u8 key;
    u8 rest[N - 1];
};
template <int N> int cmp_rec(const void* a, const void* b) {
    return (int)((const rec<N>*)a)->key - (int)((const rec<N>*)b)->key;
}

int swaps;
// Ignores the size argument, so it suits int elements only; the counter proves that sort used the
// supplied callback.
void swap_int(void* a, void* b, int) {
    ++swaps;
    int t = *(int*)a;
    *(int*)a = *(int*)b;
    *(int*)b = t;
}

template <int N> void check_sorted_records() {
    rec<N> v[50];
    unsigned sum = 0;
    for (int i = 0; i < 50; ++i) {
        v[i].key = (u8)(test_random() % 200);
        // The rest is derived from the key (key 5 gives 5, 4, 7 and so on), so a record moved only
        // in part no longer matches its key.
        for (int j = 0; j < N - 1; ++j) v[i].rest[j] = (u8)(v[i].key ^ j);
        sum += v[i].key;
    }
    sort(v, 50, sizeof(v[0]), cmp_rec<N>, nullptr);
    unsigned after = 0;
    for (int i = 0; i < 50; ++i) {
        if (i) CHECK(v[i - 1].key <= v[i].key);
        for (int j = 0; j < N - 1; ++j) CHECK_EQ(v[i].rest[j], (u8)(v[i].key ^ j));  // moved whole
        after += v[i].key;
    }
    // An equal key sum catches records lost or duplicated, which the order check alone would miss.
    CHECK_EQ(after, sum);
}

// The order field keeps the insertion position, so that ties can be checked for stability.
struct item {
    int key, order;
    list_head link;
};
int cmp_item(void*, const list_head* a, const list_head* b) {
    ++compares;
    return container_of(a, const item, link)->key - container_of(b, const item, link)->key;
}

}  // namespace

TEST(sort, heap_sort) {
    int two[2] = {5, 1};
    compares = 0;
    sort(two, 2, sizeof(int), cmp_int, nullptr);
    CHECK(two[0] == 1 && two[1] == 5);
    CHECK_EQ(compares, 1);
    test_srandom(5);
    for (int n : {0, 1, 3, 4, 5, 7, 16, 100, 257}) {
        int v[257];
        for (int i = 0; i < n; ++i) v[i] = (int)(test_random() % 50) - 25;
        swaps = 0;
        // Odd sizes pass the counting swap and even sizes pass null, which covers both ways of
        // swapping.
        sort(v, (size_t)n, sizeof(int), cmp_int, n % 2 ? swap_int : nullptr);
        for (int i = 1; i < n; ++i) CHECK(v[i - 1] <= v[i]);
        if (n > 2 && n % 2) CHECK(swaps > 0);
    }
    check_sorted_records<12>();  // 32-bit word swaps
    check_sorted_records<16>();  // 64-bit word swaps
    check_sorted_records<3>();   // byte swaps
    int sorted[6] = {1, 2, 3, 4, 5, 6};
    sort(sorted, 6, sizeof(int), cmp_int, nullptr);
    for (int i = 0; i < 6; ++i) CHECK_EQ(sorted[i], i + 1);
}

TEST(sort, bsearch) {
    int v[9] = {1, 3, 5, 7, 9, 11, 13, 15, 17};
    for (int i = 0; i < 9; ++i) {
        int key = 2 * i + 1;
        CHECK(bsearch(&key, v, 9, sizeof(int), cmp_int) == &v[i]);
        // The array holds only odd numbers, so even keys probe below the first element and between
        // neighbours; 18 below probes past the end.
        key = 2 * i;
        CHECK(!bsearch(&key, v, 9, sizeof(int), cmp_int));
    }
    int key = 18;
    CHECK(!bsearch(&key, v, 9, sizeof(int), cmp_int));
    CHECK(!bsearch(&key, v, 0, sizeof(int), cmp_int));
}

TEST(list_sort, stable_and_complete) {
    test_srandom(9);
    for (int n : {0, 1, 2, 3, 10, 33, 200}) {
        static item items[200];
        LIST_HEAD(head);
        for (int i = 0; i < n; ++i) {
            // Eight possible keys for up to 200 items force many ties, without which stability
            // would go untested.
            items[i].key = (int)(test_random() % 8);
            items[i].order = i;
            list_add_tail(&items[i].link, &head);
        }
        compares = 0;
        list_sort(nullptr, &head, cmp_item);
        int count = 0;
        const item* prev = nullptr;
        item* pos;
        list_for_each_entry(pos, &head, link) {
            if (prev) {
                CHECK(prev->key <= pos->key);
                if (prev->key == pos->key) CHECK(prev->order < pos->order);
                // Backward links are checked too, as forward traversal alone would not notice
                // stale ones.
                CHECK(pos->link.prev == &prev->link);
            }
            prev = pos;
            ++count;
        }
        CHECK_EQ(count, n);
        CHECK(head.prev == (n ? &prev->link : &head));
        // Bounds the work: 200 times log2 of 200 is about 1529, just under 1600.
        if (n == 200) CHECK(compares < 200 * 8);
    }
}

TEST(parser, match_token) {
    enum { opt_size, opt_mode, opt_pct, opt_flag, opt_three, opt_err };
    // The entry with a null pattern ends the table, and its token is the result when nothing
    // matches.
    static const struct match_token table[] = {
        {opt_size, "size=%u"}, {opt_mode, "mode=%3sdef"}, {opt_pct, "a%%b"}, {opt_flag, "ro"},
        {opt_three, "%d:%d:%d:%d"}, {opt_err, nullptr},
    };
    substring_t args[MAX_OPT_ARGS];
    char t1[] = "size=0x10";
    CHECK_EQ(match_token(t1, table, args), opt_size);
    int v;
    CHECK_EQ(match_int(&args[0], &v), 0);
    CHECK_EQ(v, 16);
    char t2[] = "mode=abcdef";
    CHECK_EQ(match_token(t2, table, args), opt_mode);
    char out[8];
    CHECK_EQ(match_strlcpy(out, &args[0], sizeof(out)), 3u);
    CHECK_STREQ(out, "abc");
    // The return value is the full source length even when the copy is cut, so 3 with a size of 2
    // signals truncation.
    CHECK_EQ(match_strlcpy(out, &args[0], 2), 3u);
    CHECK_STREQ(out, "a");
    char t3[] = "a%b";
    CHECK_EQ(match_token(t3, table, args), opt_pct);
    char t4[] = "a%%b";
    CHECK_EQ(match_token(t4, table, args), opt_err);
    char t5[] = "ro";
    CHECK_EQ(match_token(t5, table, args), opt_flag);
    // The whole text must match: a width does not let text be left over.
    char t2b[] = "mode=abcdefg";
    CHECK_EQ(match_token(t2b, table, args), opt_err);
    char t6[] = "size=";
    CHECK_EQ(match_token(t6, table, args), opt_err);
    char t7[] = "mode=";
    CHECK_EQ(match_token(t7, table, args), opt_err);
    char t8[] = "1:2:3:4";  // a fourth argument does not match
    CHECK_EQ(match_token(t8, table, args), opt_err);
    char big[] = "123456789012345678901234567890";
    substring_t s = {big, big + 30};
    CHECK_EQ(match_int(&s, &v), -ERANGE);
    // This is 2 to the power 32, which would become 0 if it were merely narrowed to int.
    char num[] = "4294967296";
    s = {num, num + 10};
    CHECK_EQ(match_int(&s, &v), -ERANGE);
    s = {num, num};
    CHECK_EQ(match_int(&s, &v), -EINVAL);
}

TEST(lockref, operations) {
    // Taking a lock counts preemption in the current task's record, so the task must be installed
    // first.
    shim::install_task();
    lockref ref = {{}, 1};
    // Dropping the last reference is left to the caller: the result is false, the count stays 1
    // and the lock is held, hence the unlock below.
    CHECK(!lockref_put_or_lock(&ref));
    CHECK_EQ(ref.count, 1);
    CHECK_EQ(shim::preempt_count(), 1);  // lock held
    spin_unlock(&ref.lock);
    ref.count = 5;
    CHECK(lockref_put_or_lock(&ref));
    CHECK_EQ(ref.count, 4);
    CHECK_EQ(shim::preempt_count(), 0);
    lockref_get(&ref);
    CHECK_EQ(ref.count, 5);
    lockref_mark_dead(&ref);
    CHECK(!lockref_get_not_dead(&ref));
    CHECK_EQ(ref.count, -128);
    ref.count = 0;
    CHECK(!lockref_get_if_positive(&ref));
    // Zero is not dead, so this call raises the count to 1, and the positive-only variant then
    // takes it to 2.
    CHECK(lockref_get_not_dead(&ref));
    CHECK(lockref_get_if_positive(&ref));
    CHECK_EQ(ref.count, 2);
    // Here -1 is not a count, since dropping one from 2 would give 1.
    CHECK_EQ(lockref_put_return_fast(&ref), -1);
    CHECK_EQ(shim::preempt_count(), 0);
}

TEST(uuid, generate_and_validate) {
    u8 u[16], g[16];
    shim::random_fill = 0xff;
    generate_random_uuid(u);
    // The version nibble becomes 4 and the top two bits of byte 8 become binary 10, so 0xff turns
    // into 0x4f and 0xbf. A GUID keeps the version in byte 7 instead of 6.
    CHECK(u[6] == 0x4f && u[8] == 0xbf && u[7] == 0xff);
    generate_random_guid(g);
    CHECK(g[7] == 0x4f && g[8] == 0xbf && g[6] == 0xff);
    shim::random_fill = 0x00;
    uuid_t x;
    uuid_gen(&x);
    CHECK(x.b[6] == 0x40 && x.b[8] == 0x80);
    shim::random_fill = 0x5a;
    CHECK(uuid_text_is_valid("c33f4995-3701-450e-9fbf-206a2e98e576"));
    // Only the first 36 characters are judged, so trailing text passes while a 35-character string
    // fails.
    CHECK(uuid_text_is_valid("C33F4995-3701-450E-9FBF-206A2E98E576 trailing"));
    CHECK(!uuid_text_is_valid("c33f4995-3701x450e-9fbf-206a2e98e576"));
    CHECK(!uuid_text_is_valid("c33f4995-3701-450e-9fbf-206a2e98e57g"));
    CHECK(!uuid_text_is_valid("c33f4995-3701-450e-9fbf-206a2e98e57"));
    CHECK_EQ(_bcd2bin(0x59), 59u);
    CHECK_EQ(_bin2bcd(59), 0x59);
}

namespace {
// Wraps the va_list interface for variadic calls. The result must be released with kfree_const,
// not kfree.
const char* vconst(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char* r = kvasprintf_const(0, fmt, ap);
    va_end(ap);
    return r;
}
}  // namespace

TEST(kasprintf, allocates) {
    size_t before = test_alloc_in_use();
    char* s = kasprintf(0, "%s-%d", "dev", 42);
    CHECK_STREQ(s, "dev-42");
    kfree(s);
    const char* c = vconst("plain");
    CHECK_STREQ(c, "plain");
    kfree_const(c);
    c = vconst("%s", "arg");
    CHECK_STREQ(c, "arg");
    kfree_const(c);
    c = vconst("%d", 5);
    CHECK_STREQ(c, "5");
    kfree_const(c);
    // Compared before failures are switched on, this shows that every string above was released.
    CHECK_EQ(test_alloc_in_use(), before);
    shim::fail_after = 0;
    CHECK(!kasprintf(0, "%d", 1));
    shim::fail_after = -1;
}
