// Socket buffer reshaping and checksums over a table of buffer shapes
// (linear, paged, fragment list, both), judged against the same bytes in
// one flat array: copies, pulls, trims, linearising, sums; then the edge
// cases of sharing, head room, merging, partial sums and segmentation.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/netdevice.h>
#include <orvex/pagemap.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

// Fails the case with the shape and figures that went wrong.
#define CASE_FAIL(...)                                  \
    do {                                                \
        kt->checks++;                                   \
        ktest_fail(kt, __FILE__, __LINE__, "case");     \
        ktest_diag(__VA_ARGS__);                        \
    } while (0)

namespace {

// The total ends on an odd byte, so sums over the whole range finish with a half-filled 16-bit
// word.
constexpr int kTotal = 3001;
u8 flat[kTotal];

// Refills the reference from a fixed seed, so a failure repeats with the same bytes. The tests
// that compare bytes call it before building buffers, since those are copied from flat.
void fill_flat() {
    u32 x = 0x2545f491;
    for (int i = 0; i < kTotal; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator repeat after very short
        // cycles.
        flat[i] = (u8)(x >> 16);
    }
}

// Puts bytes [from, from + n) of the reference into a new page fragment.
void add_page_frag(skbuff* skb, int from, int n, int page_off) {
    page* pg = alloc_page(GFP_KERNEL);
    memcpy((u8*)page_address(pg) + page_off, flat + from, (size_t)n);
    skbuff_shinfo* sh = skb_shinfo(skb);
    // The page reference now belongs to the buffer, and freeing the buffer drops it. page_off + n
    // must stay within one page.
    sh->frags[sh->nr_frags++] = {(unsigned long)pg, (u32)n, (u32)page_off};
    skb->len += (unsigned)n;
    // len and data_len grow together, so their difference, the length of the linear part, does not
    // change.
    skb->data_len += (unsigned)n;
    // Charges the whole page, however few bytes of it are used.
    skb->true_size += PAGE_SIZE;
}

// Builds a linear buffer from n reference bytes starting at from, with 64 bytes of head room.
// Later checks depend on that 64, such as 64 + 32 after expanding and 64 + 20 for csum_start.
skbuff* linear_of(int from, int n) {
    skbuff* skb = skb_alloc((unsigned)n + 64, GFP_KERNEL);
    skb_reserve_head(skb, 64);
    skb_put_data(skb, flat + from, (unsigned)n);
    return skb;
}

// Appends m to the end of the fragment list, and skb owns it from then on. m must already have its
// final size: its len and true_size are added here once, and growing m later would leave the
// parent's totals short.
void add_list_member(skbuff* skb, skbuff* m) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    skbuff** at = &sh->fraglist;
    while (*at) at = &(*at)->next;
    *at = m;
    skb->len += m->len;
    skb->data_len += m->len;
    skb->true_size += m->true_size;
}

// The values index shape_name and are walked by the loops from 0 to 3, so a new shape needs a
// name, a case in make_shape and a higher loop bound.
enum shape { LINEAR, PAGED, LISTED, MIXED };
const char* const shape_name[] = {"linear", "paged", "fragment list", "paged with fragment list"};

// kTotal bytes of the reference in the given shape; odd piece lengths so
// that pieces start at odd positions.
skbuff* make_shape(int s) {
    switch (s) {
    case LINEAR: return linear_of(0, kTotal);
    case PAGED: {
        skbuff* skb = linear_of(0, 101);
        add_page_frag(skb, 101, 1000, 7);
        add_page_frag(skb, 1101, 1900, 3);
        return skb;
    }
    // 999 linear bytes, then list members covering 999 to 1999 and 2000 to 3000.
    case LISTED: {
        skbuff* skb = linear_of(0, 999);
        add_list_member(skb, linear_of(999, 1001));
        add_list_member(skb, linear_of(2000, 1001));
        return skb;
    }
    // MIXED: 55 linear bytes and a 945-byte fragment reach 1000, a member that is itself paged
    // (333 + 668) reaches 2001, and a linear member of 1000 reaches 3001.
    default: {
        skbuff* skb = linear_of(0, 55);
        add_page_frag(skb, 55, 945, 1);
        skbuff* m = linear_of(1000, 333);
        // Must come before m is linked, so that the parent counts these 668 bytes too.
        add_page_frag(m, 1333, 668, 0);
        add_list_member(skb, m);
        add_list_member(skb, linear_of(2001, 1000));
        return skb;
    }
    }
}

// Compares the first n bytes of the buffer with the reference from position from; a failed copy
// counts as a mismatch. The scratch array is static, which keeps 3001 bytes off the stack but
// makes calls share it. n must not exceed kTotal.
bool bytes_match(const skbuff* skb, int from, int n) {
    static u8 out[kTotal];
    if (skb_copy_bits(skb, 0, out, n)) return false;
    return memcmp(out, flat + from, (size_t)n) == 0;
}

u16 ref_sum(int off, int n) { return csum_fold(__csum_partial(flat + off, n, 0)); }

}  // namespace

KTEST(skbuff_reshape, shapes_copy_and_sum_like_flat_bytes) {
    fill_flat();
    // The pairs are offset and length. {100, 2} straddles the end of the 101-byte linear part of
    // PAGED, {998, 3} crosses 999 in LISTED and 1000 in MIXED, {2999, 2} takes the last two bytes,
    // and {57, 0} is empty.
    static const int ranges[][2] = {{0, kTotal}, {1, 200}, {100, 2}, {101, 1999}, {998, 3}, {2999, 2}, {57, 0}};
    for (int s = 0; s < 4; s++) {
        skbuff* skb = make_shape(s);
        KT_ASSERT(skb && skb->len == (unsigned)kTotal);
        KT_CHECK(bytes_match(skb, 0, kTotal));
        for (const auto& r : ranges) {
            u16 got = csum_fold(skb_checksum(skb, r[0], r[1], 0));
            if (got != ref_sum(r[0], r[1])) CASE_FAIL("%s: sum of %d+%d: %#x", shape_name[s], r[0], r[1], got);
            static u8 out[kTotal];
            u16 copied = csum_fold(skb_copy_and_csum_bits(skb, r[0], out, r[1]));
            KT_CHECK_EQ(copied, ref_sum(r[0], r[1]));
            KT_CHECK(memcmp(out, flat + r[0], (size_t)r[1]) == 0);
        }
        // Offset at the end: nothing to copy is fine, one byte is not.
        u8 b;
        KT_CHECK_EQ(skb_copy_bits(skb, kTotal, &b, 0), 0);
        KT_CHECK_EQ(skb_copy_bits(skb, kTotal, &b, 1), -EFAULT);
        kfree_skb(skb);
    }
}

KTEST(skbuff_reshape, shapes_pull_trim_and_linearize) {
    fill_flat();
    // The lengths sit on and around piece borders: 101 is exactly the linear part of PAGED, 1000
    // is one byte past that of LISTED, 1101 takes in the first PAGED fragment whole, and 2500
    // stops inside the last piece of the non-linear shapes.
    static const unsigned pulls[] = {14, 101, 1000, 1101, 2500, (unsigned)kTotal};
    // 2001 falls between the two list members of MIXED, 1101 between the two PAGED fragments, and
    // 1000 just before the MIXED list; 3000 removes a single byte.
    static const unsigned cuts[] = {3000, 2001, 1500, 1101, 1000, 100, 1};
    for (int s = 0; s < 4; s++) {
        for (unsigned n : pulls) {
            skbuff* skb = make_shape(s);
            KT_CHECK(pskb_may_pull(skb, n));
            // A pull moves bytes into the linear part, so headlen grows while len stays the same.
            KT_CHECK(skb_headlen(skb) >= n && skb->len == (unsigned)kTotal);
            if (!bytes_match(skb, 0, kTotal)) CASE_FAIL("%s: pull %u changed the bytes", shape_name[s], n);
            KT_CHECK(memcmp(skb->data, flat, n) == 0);
            kfree_skb(skb);
        }
        for (unsigned c : cuts) {
            skbuff* skb = make_shape(s);
            skb->sk = nullptr;
            KT_CHECK_EQ(pskb_trim(skb, c), 0);
            KT_CHECK_EQ(skb->len, c);
            if (!bytes_match(skb, 0, (int)c)) CASE_FAIL("%s: trim to %u changed the bytes", shape_name[s], c);
            kfree_skb(skb);
        }
        skbuff* skb = make_shape(s);
        KT_CHECK_EQ(skb_linearize(skb), 0);
        KT_CHECK(!skb_is_nonlinear(skb) && skb_headlen(skb) == (unsigned)kTotal);
        KT_CHECK(memcmp(skb->data, flat, kTotal) == 0);
        KT_CHECK(!skb_shinfo(skb)->fraglist && skb_shinfo(skb)->nr_frags == 0);
        skb = make_shape(s);
        // One byte more than the buffer holds cannot be pulled. The call returns false and the
        // buffer is still the caller's to free.
        KT_CHECK(!pskb_may_pull(skb, kTotal + 1));
        kfree_skb(skb);
    }
}

KTEST(skbuff_reshape, pull_of_a_whole_fragment_removes_it) {
    fill_flat();
    skbuff* skb = make_shape(PAGED);
    // The count here is the number of bytes to add to the linear part, not the wanted length as in
    // pskb_may_pull. 1000 uses up the first fragment, so the 1900-byte one moves down to slot 0.
    KT_ASSERT(__pskb_pull_tail(skb, 1000));
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 1);
    KT_CHECK_EQ(skb_shinfo(skb)->frags[0].len, 1900u);
    kfree_skb(skb);
    skb = make_shape(PAGED);
    KT_ASSERT(__pskb_pull_tail(skb, 999));
    KT_CHECK_EQ((int)skb_shinfo(skb)->nr_frags, 2);
    // With 999 of 1000 bytes taken, the fragment stays with one byte, and its offset advances from
    // 7 to 1006.
    KT_CHECK(skb_shinfo(skb)->frags[0].len == 1u && skb_shinfo(skb)->frags[0].offset == 7u + 999u);
    KT_CHECK(bytes_match(skb, 0, kTotal));
    kfree_skb(skb);
    // A cut inside the linear part leaves a linear buffer.
    skb = make_shape(MIXED);
    KT_CHECK_EQ(___pskb_trim(skb, 20), 0);
    KT_CHECK(!skb_is_nonlinear(skb) && !skb_shinfo(skb)->fraglist && skb->len == 20u);
    kfree_skb(skb);
}

KTEST(skbuff_reshape, private_area_for_one_clone) {
    fill_flat();
    skbuff* a = linear_of(0, 100);
    skbuff* b = skb_clone(a, GFP_KERNEL);
    KT_ASSERT(b);
    KT_CHECK_EQ(pskb_expand_head(b, 32, 0, GFP_KERNEL), 0);
    // Expanding gives b a data area of its own and drops its hold on the shared one, so neither
    // buffer counts as cloned afterwards.
    KT_CHECK_EQ(atomic_read(&skb_shinfo(b)->data_refs), 1);
    KT_CHECK(!skb_cloned(b) && !skb_cloned(a) && b->data != a->data);
    KT_CHECK_EQ(skb_headroom(b), 64u + 32u);
    // Writing through b must not show up in a, which proves that the areas are separate.
    b->data[0] ^= 0xff;
    KT_CHECK_EQ(a->data[0], flat[0]);
    kfree_skb(b);
    // Asking for less head room than there is returns the buffer unchanged.
    KT_CHECK(skb_expand_head(a, 8) == a);
    // The call takes over a: from here only c is valid and only c is freed.
    skbuff* c = skb_expand_head(a, 200);
    KT_ASSERT(c);
    KT_CHECK(skb_headroom(c) >= 200u && memcmp(c->data, flat, 100) == 0);
    kfree_skb(c);
    // Writable first bytes of a clone.
    a = linear_of(0, 100);
    b = skb_clone(a, GFP_KERNEL);
    KT_CHECK_EQ(skb_ensure_writable(b, 40), 0);
    KT_CHECK(b->data != a->data);
    // The buffer holds 100 bytes, so 101 cannot be made writable.
    KT_CHECK_EQ(skb_ensure_writable(b, 101), -ENOMEM);
    kfree_skb(a);
    kfree_skb(b);
}

KTEST(skbuff_reshape, split_coalesce_copy_and_pad) {
    fill_flat();
    // The cuts fall inside the linear part, at its end, inside the first fragment, between the
    // fragments and inside the second.
    static const unsigned split_cuts[] = {50u, 101u, 600u, 1101u, 2000u};
    for (unsigned cut : split_cuts) {
        skbuff* skb = make_shape(PAGED);
        // rest needs tail room for linear bytes beyond the cut; with a cut at 50, 101 - 50 = 51
        // bytes land there.
        skbuff* rest = skb_alloc(200, GFP_KERNEL);
        skb_split_at(skb, rest, cut);
        KT_CHECK(skb->len == cut && rest->len == (unsigned)kTotal - cut);
        KT_CHECK(bytes_match(skb, 0, (int)cut));
        static u8 out[kTotal];
        KT_CHECK_EQ(skb_copy_bits(rest, 0, out, (int)rest->len), 0);
        if (memcmp(out, flat + cut, rest->len)) CASE_FAIL("split at %u: second part differs", cut);
        kfree_skb(skb);
        kfree_skb(rest);
    }
    // A 100-byte linear buffer into 200 bytes of tail room: copied, delta 0.
    skbuff* to = skb_alloc(300, GFP_KERNEL);
    skb_put_data(to, flat, 10);
    skbuff* from = linear_of(10, 100);
    // stolen and delta start with values the merge should not leave behind, so the check below
    // shows that the call sets both.
    bool stolen = true;
    int delta = -1;
    KT_CHECK(skb_coalesce_into(to, from, &stolen, &delta));
    KT_CHECK(!stolen && delta == 0 && to->len == 110u && memcmp(to->data, flat, 110) == 0);
    skb_free_maybe_stolen(from, stolen);
    // Purely paged: the descriptors move.
    from = skb_alloc(0, GFP_KERNEL);
    add_page_frag(from, 110, 500, 0);
    KT_CHECK(skb_coalesce_into(to, from, &stolen, &delta));
    // from ends with no fragments, so freeing it does not release the page that to now holds.
    KT_CHECK(!stolen && to->len == 610u && skb_shinfo(to)->nr_frags == 1 && skb_shinfo(from)->nr_frags == 0);
    KT_CHECK(bytes_match(to, 0, 610));
    skb_free_maybe_stolen(from, stolen);
    // Copies keep the bytes and the head room.
    skbuff* cp = skb_copy_expand(to, 100, 20, GFP_KERNEL);
    KT_ASSERT(cp);
    KT_CHECK(!skb_is_nonlinear(cp) && skb_headroom(cp) >= 100u && bytes_match(cp, 0, 610));
    kfree_skb(cp);
    cp = __pskb_copy_fclone(to, 32, GFP_KERNEL, true);
    KT_ASSERT(cp);
    // Only the linear part is copied; the 500 paged bytes stay in a fragment, unlike in the fully
    // linear copy above.
    KT_CHECK(cp->pair_state == 1 && skb_shinfo(cp)->nr_frags == 1 && bytes_match(cp, 0, 610));
    kfree_skb(cp);
    KT_CHECK_EQ(__skb_pad(to, 64, false), 0);
    KT_CHECK(!skb_is_nonlinear(to) && to->len == 610u);
    // The 64 zero bytes lie past the end of the data, and len stays 610.
    for (int i = 0; i < 64; i++) KT_CHECK_EQ(to->data[610 + i], 0);
    KT_CHECK_EQ(skb_write_bytes(to, 600, "xyz", 3), 0);
    KT_CHECK(memcmp(to->data + 600, "xyz", 3) == 0);
    // 609 + 3 = 612 runs past the 610 bytes, so the write is refused although its first byte would
    // fit.
    KT_CHECK_EQ(skb_write_bytes(to, 609, "xyz", 3), -EFAULT);
    kfree_skb(to);
}

KTEST(skbuff_csum, checksum_state) {
    fill_flat();
    skbuff* skb = linear_of(0, 200);
    // A start 0xffff bytes from the head is refused.
    KT_CHECK(!skb_partial_csum_set(skb, (u16)(0xffff - skb_headroom(skb)), 0));
    KT_CHECK(skb_partial_csum_set(skb, 20, 6));
    KT_CHECK(skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_start == 64 + 20 && skb->csum_offset == 6);
    KT_CHECK(skb->trans_offset == skb->csum_start);
    // A trim that would cut the checksum field is refused.
    KT_CHECK_EQ(pskb_trim_rcsum(skb, 27), -EINVAL);
    // The two-byte checksum field starts at 20 + 6 = 26, so 28 is the shortest length that keeps
    // it whole.
    KT_CHECK_EQ(pskb_trim_rcsum(skb, 28), 0);
    skb_pull_rcsum(skb, 22);
    // Pulling 22 bytes passes the checksum start at 20, so the partial state no longer applies.
    KT_CHECK_EQ((int)skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
    // A complete sum follows pulls and trims.
    skb = make_shape(PAGED);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
    skb->csum_complete_sw = 1;
    skb_pull_rcsum(skb, 10);
    KT_CHECK_EQ(csum_fold(skb->csum), ref_sum(10, kTotal - 10));
    KT_CHECK_EQ(pskb_trim_rcsum(skb, 1501), 0);
    // 1501 is the length after the pull, so the remaining bytes are 10 to 1510 of the reference.
    KT_CHECK_EQ(csum_fold(skb->csum), ref_sum(10, 1501));
    kfree_skb(skb);
    // Verifying: the stored pseudo sum plus the bytes fold to 0 when valid.
    skb = linear_of(0, 100);
    // A sum added to its own complement gives all ones, which csum_fold turns into 0, the value
    // for a valid packet.
    skb->csum = ~__csum_partial(flat, 100, 0);
    skbuff* other = skb_ref(skb);
    KT_CHECK_EQ(__skb_checksum_complete(skb), 0);
    KT_CHECK_EQ((int)skb->ip_summed, CHECKSUM_NONE);  // shared: state untouched
    kfree_skb(other);
    // With the extra reference gone the buffer is no longer shared, so this time the result is
    // recorded in it.
    KT_CHECK_EQ(__skb_checksum_complete(skb), 0);
    KT_CHECK(skb->ip_summed == CHECKSUM_COMPLETE && skb->csum_valid && skb->csum_complete_sw);
    kfree_skb(skb);
    // A flat copy of a partial-sum packet carries the folded sum.
    skb = make_shape(PAGED);
    KT_CHECK(skb_partial_csum_set(skb, 10, 4));
    static u8 out[kTotal];
    skb_copy_and_csum_to_flat(skb, out);
    // The field sits at 10 + 4 = 14, high byte first. The bytes that stood there before are part
    // of the sum, so the expected value covers them as well.
    u16 stored = (u16)(out[14] << 8 | out[15]);
    KT_CHECK_EQ(stored, csum_fold(__csum_partial(flat + 10, kTotal - 10, 0)));
    KT_CHECK(memcmp(out, flat, 14) == 0 && memcmp(out + 16, flat + 16, kTotal - 16) == 0);
    kfree_skb(skb);
}

KTEST(skbuff_csum, segment_without_scatter_gather) {
    fill_flat();
    // 14 link-header bytes and 3000 payload bytes in segments of 1000.
    skbuff* head = linear_of(0, 14 + 3000);
    skb_reset_mac_header(head);
    // The link header must be recorded before this pull, because segmentation copies those 14
    // bytes in front of each segment.
    skb_pull(head, 14);
    skb_reset_network_header(head);
    head->proto = 0x0800;
    // gso_size counts payload only; the 14 header bytes come on top of it.
    skb_shinfo(head)->gso_size = 1000;
    skbuff* segs = skb_segment(head, 0);
    KT_ASSERT(!IS_ERR(segs));
    int n = 0;
    // Each segment starts at its own copy of the link header.
    for (skbuff* s = segs; s; s = s->next, n++) {
        KT_CHECK(!skb_is_nonlinear(s) && s->len == 14u + 1000u);
        KT_CHECK(skb_mac_header(s) == s->data && memcmp(s->data, flat, 14) == 0);
        KT_CHECK(memcmp(s->data + 14, flat + 14 + 1000 * n, 1000) == 0);
    }
    KT_CHECK_EQ(n, 3);
    // The segments form a list of their own and head is not consumed, so both are freed.
    kfree_skb_list_reason(segs, SKB_CONSUMED);
    kfree_skb(head);
    // With scatter-gather the fragments are shared by reference.
    head = skb_alloc(64 + 14, GFP_KERNEL);
    skb_reserve_head(head, 64);
    skb_put_data(head, flat, 14);
    skb_reset_mac_header(head);
    skb_pull(head, 14);
    // The payload is entirely paged, and 2500 bytes at 1000 a segment give 1000, 1000 and 500.
    add_page_frag(head, 14, 2500, 0);
    head->proto = 0x0800;
    skb_shinfo(head)->gso_size = 1000;
    segs = skb_segment(head, NETIF_F_SG | NETIF_F_HW_CSUM);
    KT_ASSERT(!IS_ERR(segs));
    n = 0;
    for (skbuff* s = segs; s; s = s->next, n++) {
        // One fragment per segment is enough, since the payload lies in a single page and each
        // segment refers to a slice of it.
        KT_CHECK(s->len == 14u + (n < 2 ? 1000u : 500u) && skb_shinfo(s)->nr_frags == 1);
        KT_CHECK(skb_headlen(s) == 14u && memcmp(s->data, flat, 14) == 0);
        static u8 out[1000];
        KT_CHECK_EQ(skb_copy_bits(s, 14, out, (int)s->len - 14), 0);
        KT_CHECK(memcmp(out, flat + 14 + 1000 * n, s->len - 14) == 0);
    }
    KT_CHECK_EQ(n, 3);
    kfree_skb_list_reason(segs, SKB_CONSUMED);
    kfree_skb(head);
    // An unknown network protocol.
    head = linear_of(0, 100);
    skb_reset_mac_header(head);
    skb_shinfo(head)->gso_size = 10;
    // proto was not set on this buffer, unlike the two above. The error comes back encoded in the
    // pointer, and head remains the caller's to free.
    KT_CHECK_EQ(PTR_ERR(skb_segment(head, 0)), -EINVAL);
    kfree_skb(head);
}

KTEST(skbuff_csum, paged_allocation_limits) {
    int err = 0;
    // Order 0 means single pages, so 17 * 4096 bytes fill 17 fragments exactly.
    skbuff* skb = skb_alloc_paged(0, 17 * 4096, 0, &err, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK(err == 0 && skb_shinfo(skb)->nr_frags == 17);
    kfree_skb(skb);
    // One more byte would need an eighteenth fragment. The call returns null with the reason in
    // err, so there is nothing to free.
    KT_CHECK(!skb_alloc_paged(0, 17 * 4096 + 1, 0, &err, GFP_KERNEL));
    KT_CHECK_EQ(err, -EMSGSIZE);
}
