// Fragment queues: runs built in order, gaps, duplicates and overlaps of
// the run tree, the memory limit, joining into one datagram, pulling the
// first fragment, and the teardown of a directory with a live queue.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/inet_frag.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_proto.h>

namespace {

struct kt_queue {
    frag_queue q;
};

void kt_construct(frag_queue* q, const void* key) { memcpy(q->key, key, 4); }
void kt_expire(wheel_timer*) {}

frag_family kt_family;
u8 payload[4000];

frag_dir* kt_dir() {
    if (!kt_family.frags_cachep) {
        kt_family.qsize = sizeof(kt_queue);
        kt_family.constructor = kt_construct;
        kt_family.frag_expire = kt_expire;
        kt_family.frags_cache_name = "kt-frags";
        kt_family.rhash_params.key_len = 4;
        kt_family.rhash_params.key_offset = offsetof(frag_queue, key);
        kt_family.rhash_params.head_offset = offsetof(frag_queue, node);
        kt_family.rhash_params.automatic_shrinking = true;
        if (frag_family_setup(&kt_family)) return nullptr;
        for (int i = 0; i < 4000; i++) payload[i] = (u8)(i * 13 + 5);
    }
    frag_dir* d = nullptr;
    if (frag_dir_create(&d, &kt_family, &init_net)) return nullptr;
    d->high_thresh = 4 << 20;
    d->timeout = 30000;
    return d;
}

// A fragment [offset, end) of the payload, its network header at data.
skbuff* frag(int offset, int end) {
    skbuff* skb = skb_alloc((unsigned)(end - offset) + 32, GFP_KERNEL);
    skb_reserve_head(skb, 32);
    skb_reset_network_header(skb);
    skb_put_data(skb, payload + offset, (unsigned)(end - offset));
    return skb;
}

int insert(frag_queue* q, int offset, int end, skbuff** out = nullptr) {
    skbuff* skb = frag(offset, end);
    int r = frag_queue_insert_frag(q, skb, offset, end);
    if (r == IPFRAG_OK) {
        add_frag_mem_limit(q->fqdir, skb->true_size);
        if (out) *out = skb;
    } else {
        kfree_skb(skb);
    }
    return r;
}

void finish(frag_queue* q) {
    int refs = 0;
    frag_queue_finish(q, &refs);
    frag_queue_put(q, refs);
}

}  // namespace

KTEST(inet_frag, runs_duplicates_and_overlaps) {
    frag_dir* d = kt_dir();
    KT_ASSERT(d);
    u32 key = 1;
    frag_queue* q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    KT_CHECK(frag_queue_lookup_create(d, &key) == q);
    // In order: one run of 4000 bytes, the tail at the last fragment.
    skbuff* last = nullptr;
    KT_CHECK_EQ(insert(q, 0, 1480), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 1480, 2960), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 2960, 4000, &last), IPFRAG_OK);
    KT_CHECK(q->fragments_tail == last && q->last_run_head != last);
    KT_CHECK_EQ(FRAG_CB(q->last_run_head)->frag_run_len, 4000);
    // Starting below the tail end and ending beyond it: overlap.
    KT_CHECK_EQ(insert(q, 3500, 4100), IPFRAG_OVERLAP);
    finish(q);
    // A gap filled later becomes a run of its own.
    key = 2;
    q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    KT_CHECK_EQ(insert(q, 0, 1480), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 2960, 4000), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 1480, 2960), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 1480, 2000), IPFRAG_DUP);
    KT_CHECK_EQ(insert(q, 1000, 2000), IPFRAG_OVERLAP);
    finish(q);
    // Only the last part first: the earlier one goes left of it.
    key = 3;
    q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    KT_CHECK_EQ(insert(q, 2960, 4000), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 1480, 2960), IPFRAG_OK);
    skbuff* first = frag_queue_pull_first(q);
    KT_CHECK(first && FRAG_CB(first)->offset == 1480);
    kfree_skb(first);
    finish(q);
    KT_CHECK_EQ(frag_mem_limit(d), 0l);
    frag_dir_quiesce(d);
    frag_dir_destroy_later(d);
}

KTEST(inet_frag, memory_limit_refuses_existing_queues) {
    frag_dir* d = kt_dir();
    KT_ASSERT(d);
    u32 key = 7;
    frag_queue* q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    KT_CHECK_EQ(frag_mem_limit(d), (long)sizeof(kt_queue));
    d->high_thresh = 1;
    KT_CHECK(frag_queue_lookup_create(d, &key) == nullptr);
    d->high_thresh = 4 << 20;
    KT_CHECK(frag_queue_lookup_create(d, &key) == q);
    finish(q);
    KT_CHECK_EQ(frag_mem_limit(d), 0l);
    frag_dir_quiesce(d);
    frag_dir_destroy_later(d);
}

KTEST(inet_frag, joined_in_offset_order) {
    frag_dir* d = kt_dir();
    KT_ASSERT(d);
    u32 key = 9;
    frag_queue* q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    // Out of order; the fragment at 1000 completes the datagram.
    skbuff* done = nullptr;
    KT_CHECK_EQ(insert(q, 0, 1000), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 2500, 4000), IPFRAG_OK);
    KT_CHECK_EQ(insert(q, 1000, 2500, &done), IPFRAG_OK);
    void* link = frag_reasm_head_prepare(q, done, nullptr);
    KT_ASSERT(link);
    frag_reasm_finish_chain(q, done, link, false);
    KT_CHECK_EQ(done->len, 4000u);
    static u8 out[4000];
    KT_CHECK_EQ(skb_copy_bits(done, 0, out, 4000), 0);
    KT_CHECK(memcmp(out, payload, 4000) == 0);
    KT_CHECK(RB_EMPTY_ROOT(&q->rb_fragments));
    q->fragments_tail = q->last_run_head = nullptr;
    finish(q);
    KT_CHECK_EQ(frag_mem_limit(d), 0l);
    kfree_skb(done);
    // A directory torn down with a live queue releases it once.
    key = 10;
    q = frag_queue_lookup_create(d, &key);
    KT_ASSERT(q);
    KT_CHECK_EQ(insert(q, 0, 100), IPFRAG_OK);
    frag_dir_quiesce(d);
    KT_CHECK(frag_queue_lookup_create(d, &key) == nullptr);
    KT_CHECK_EQ(frag_mem_limit(d), (long)sizeof(kt_queue));
    frag_dir_destroy_later(d);
    local_irq_enable();
    msleep(1200);
    // Every directory of these cases is gone: the family's own reference is left.
    KT_CHECK_EQ(refcount_read(&kt_family.refcnt), 1u);
    local_irq_disable();
}

// A datagram completed by a fragment its sender still owns: whichever of
// the send-memory hooks it carries, the whole datagram ends up charged to
// the sender, and freeing it returns exactly that charge.
KTEST(inet_frag, a_senders_fragment_carries_the_charge_of_the_whole) {
    frag_dir* d = kt_dir();
    KT_ASSERT(d);
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    const int base = (int)refcount_read(&sk->sk_wmem_alloc);
    void (*const hooks[])(skbuff*) = {sk_wbuf_uncharge, sk_wbuf_uncharge_plain, tcp_tx_done};
    u32 key = 20;
    for (auto hook : hooks) {
        frag_queue* q = frag_queue_lookup_create(d, &key);
        KT_ASSERT(q);
        skbuff* done = nullptr;
        KT_CHECK_EQ(insert(q, 0, 1480), IPFRAG_OK);
        KT_CHECK_EQ(insert(q, 2960, 4000), IPFRAG_OK);
        KT_CHECK_EQ(insert(q, 1480, 2960, &done), IPFRAG_OK);
        done->sk = sk;
        done->release_hook = hook;
        __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)done->true_size, __ATOMIC_SEQ_CST);
        void* link = frag_reasm_head_prepare(q, done, nullptr);
        KT_ASSERT(link);
        frag_reasm_finish_chain(q, done, link, false);
        KT_CHECK(done->sk == sk && done->release_hook == hook);
        KT_CHECK_EQ(done->len, 4000u);
        KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base + (int)done->true_size);
        q->fragments_tail = q->last_run_head = nullptr;
        finish(q);
        kfree_skb(done);
        KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base);
        key++;
    }
    KT_CHECK_EQ(frag_mem_limit(d), 0l);
    sock_release(s);
    frag_dir_quiesce(d);
    frag_dir_destroy_later(d);
}
