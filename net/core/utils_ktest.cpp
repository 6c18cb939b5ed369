// Network utility routines: the textual address parsers and incremental
// checksum updates.
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>

extern "C" {
// These tests run the address parsers over tables of good and bad text and check the checksum
// update against hand-computed values. Output buffers are filled with a marker first, so that both
// written and untouched bytes show. The checksum test reuses one buffer and its field through
// three updates, so its steps depend on their order.
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
u32 inet_aton_lenient(const char* cp);
void inet_csum_fix_4byte(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr);
}

KTEST(net_utils, in4_pton_cases) {
    struct {
        const char* text;
        int ok;
    } cases[] = {{"192.168.0.1", 1}, {"192.168.0", 0}, {"192.168.0.256", 0}, {"1..2.3", 0}, {"1.2.3.4.5", 0}};
    for (auto& c : cases) {
        // The nines must survive a refused address, because in4_pton writes only on success.
        u8 a[4] = {9, 9, 9, 9};
        KT_CHECK_EQ(in4_pton(c.text, -1, a, -1, nullptr), c.ok);
        if (c.ok) KT_CHECK(a[0] == 192 && a[1] == 168 && a[2] == 0 && a[3] == 1);
        else KT_CHECK(a[0] == 9);
    }
    KT_CHECK_EQ(inet_aton_lenient("10.1"), 0x0a010000u);
}

KTEST(net_utils, in6_pton_cases) {
    struct {
        const char* text;
        int ok;
        u8 last, b10;
    } cases[] = {{"::", 1, 0, 0},          {"::1", 1, 1, 0},      {"fe80::1:2", 1, 2, 0},
                 {"::ffff:10.0.0.1", 1, 1, 0xff}, {"1:2:3:4:5:6:7:8", 1, 8, 0}, {"1:2:3:4:5:6:7:8:9", 0, 0, 0},
                 {"1:::2", 0, 0, 0},       {"1::2::3", 0, 0, 0}};
    for (auto& c : cases) {
        u8 a[16];
        // A non-zero fill proves that the zeros of "::" are really written.
        memset(a, 0x55, 16);
        KT_CHECK_EQ(in6_pton(c.text, -1, a, -1, nullptr), c.ok);
        if (c.ok) {
            KT_CHECK_EQ(a[15], c.last);
            KT_CHECK_EQ(a[10], c.b10);
        }
    }
}

// Replacing 10.0.0.1 by 10.0.0.2 in a header keeps its checksum right.
KTEST(net_utils, checksum_fix) {
    skbuff* skb = skb_alloc(0, GFP_KERNEL);
    KT_ASSERT(skb);
    u8 sum[2] = {0x12, 0x34};
    u32 from = 0x0a000001, to = 0x0a000002;
    inet_csum_fix_4byte((u16*)sum, skb, from, to, false);
    // ~(~0x1234 + ~0x0001 + 0x0002) over 16 bits: the sum loses one.
    KT_CHECK_EQ(sum[0], 0x12);
    KT_CHECK_EQ(sum[1], 0x33);
    // The field now counts as an uncomplemented pseudo-header sum. A change outside that header
    // leaves 0x1233 alone, and one inside it adds the difference of one directly, giving 0x1234.
    skb->ip_summed = CHECKSUM_PARTIAL;
    inet_csum_fix_4byte((u16*)sum, skb, from, to, false);
    KT_CHECK_EQ(sum[1], 0x33);
    inet_csum_fix_4byte((u16*)sum, skb, from, to, true);
    KT_CHECK_EQ(sum[1], 0x34);
    kfree_skb(skb);
}
