// Socket memory accounting: page charges, the protocol limits and pressure,
// the guaranteed minimums, send-buffer moderation, the non-blocking send
// allocation, option memory and page-fragment refill.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/net_namespace.h>
#include <orvex/pagemap.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

long kt_mem_allocated;
int kt_fw_alloc;
unsigned long kt_pressure;
atomic_t kt_sockets;
long kt_mem_limits[3] = {10, 20, 30};
int kt_wmem[3] = {4096, 16384, 65536};
int kt_rmem[3] = {8192, 65536, 131072};

proto_record kt_proto;

sock* kt_sock(int type) {
    if (!kt_proto.obj_size) {
        memcpy(kt_proto.name, "KTMEM", 6);
        kt_proto.obj_size = sizeof(sock);
        kt_proto.memory_allocated = &kt_mem_allocated;
        kt_proto.per_cpu_fw_alloc = &kt_fw_alloc;
        kt_proto.memory_pressure = &kt_pressure;
        kt_proto.sockets_allocated = &kt_sockets;
        kt_proto.sysctl_mem = kt_mem_limits;
        kt_proto.sysctl_wmem = kt_wmem;
        kt_proto.sysctl_rmem = kt_rmem;
    }
    sock* sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, &kt_proto, 1);
    sock_init_data(nullptr, sk);
    sk->sk_type = (u16)type;
    return sk;
}

// Puts the protocol's shared count at `pages` with an empty local reserve.
void set_allocated(long pages) {
    kt_fw_alloc = 0;
    kt_mem_allocated = pages;
    kt_pressure = 0;
}

}  // namespace

KTEST(sock_mem, charges_in_pages) {
    sock* sk = kt_sock(SOCK_DGRAM);
    set_allocated(0);
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 1, SK_MEM_RECV), 1);
    KT_CHECK_EQ(sk->sk_forward_alloc, 4096);
    KT_CHECK_EQ(kt_fw_alloc + kt_mem_allocated, 1l);
    sk_mem_release_pages(sk, 4095);  // less than a page: nothing given back
    KT_CHECK_EQ(sk->sk_forward_alloc, 4096);
    sk_mem_reclaim_surplus(sk);
    KT_CHECK_EQ(sk->sk_forward_alloc, 0);
    KT_CHECK_EQ(kt_fw_alloc + kt_mem_allocated, 0l);
    // The local reserve moves into the shared count at mem_pcpu_rsv pages.
    long high = kt_mem_limits[2];
    kt_mem_limits[2] = 100000;
    KT_CHECK_EQ(sk_mem_charge_pages(sk, sysctl_mem_pcpu_rsv * 4096, SK_MEM_RECV), 1);
    KT_CHECK(kt_fw_alloc == 0 && kt_mem_allocated == sysctl_mem_pcpu_rsv);
    sk_mem_reclaim_surplus(sk);
    KT_CHECK_EQ(kt_fw_alloc + kt_mem_allocated, 0l);
    kt_mem_limits[2] = high;
    sk_free(sk);
}

KTEST(sock_mem, limits_pressure_and_minimums) {
    sock* sk = kt_sock(SOCK_DGRAM);
    // Under pressure a receive charge is granted below the read minimum...
    set_allocated(25);
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 100, SK_MEM_RECV), 1);
    KT_CHECK_EQ(kt_pressure, 1ul);
    sk_mem_reclaim_surplus(sk);
    // ...and above the high limit refused, with the pages taken back.
    set_allocated(40);
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 100, SK_MEM_RECV), 0);
    KT_CHECK(sk->sk_forward_alloc == 0 && kt_mem_allocated + kt_fw_alloc == 40);
    // Under pressure at the read minimum: room while the sockets fit.
    atomic_set(&sk->sk_backlog.rmem_alloc, kt_rmem[0]);
    set_allocated(25);
    kt_pressure = 1;
    atomic_set(&kt_sockets, 1);
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 100, SK_MEM_RECV), 1);
    sk_mem_reclaim_surplus(sk);
    atomic_set(&kt_sockets, 100000);
    set_allocated(25);
    kt_pressure = 1;
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 100, SK_MEM_RECV), 0);
    atomic_set(&kt_sockets, 0);
    // Falling to the low limit leaves pressure.
    set_allocated(5);
    kt_pressure = 1;
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 100, SK_MEM_RECV), 1);
    KT_CHECK_EQ(kt_pressure, 0ul);
    sk_mem_reclaim_surplus(sk);
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
    sk_free(sk);
    // A stream send that would stall is granted after the send buffer shrinks.
    sk = kt_sock(SOCK_STREAM);
    set_allocated(40);
    sk->sk_wmem_queued = 100000;
    sk->sk_sndbuf = 60000;
    KT_CHECK_EQ(sk_mem_charge_pages(sk, 4096, SK_MEM_SEND), 1);
    KT_CHECK_EQ(sk->sk_sndbuf, 50000);
    sk->sk_wmem_queued = 0;
    sk_mem_reclaim_surplus(sk);
    set_allocated(0);
    sk_free(sk);
}

KTEST(sock_mem, send_allocation_and_option_memory) {
    sock* sk = kt_sock(SOCK_DGRAM);
    skbuff* skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(sk_wmem_alloc_get(sk), (int)skb->true_size);
    // With write memory at the send buffer a non-blocking send has no room.
    sk->sk_sndbuf = sk_wmem_alloc_get(sk);
    int err = 0;
    KT_CHECK(!sock_alloc_send_skb(sk, 100, 1, &err));
    KT_CHECK_EQ(err, -EAGAIN);
    KT_CHECK(!sock_wmalloc(sk, 100, 0, GFP_KERNEL));
    kfree_skb(skb);
    KT_CHECK_EQ(sk_wmem_alloc_get(sk), 0);
    skb = sock_alloc_send_pskb(sk, 64, 9000, 1, &err, 0);
    KT_ASSERT(skb);
    KT_CHECK(skb_shinfo(skb)->nr_frags == 3 && skb->true_size > 3 * 4096u);
    kfree_skb(skb);
    // A pending error is taken and returned.
    sk->sk_err = ECONNREFUSED;
    KT_CHECK(!sock_alloc_send_skb(sk, 1, 1, &err));
    KT_CHECK(err == -ECONNREFUSED && sk->sk_err == 0);
    // Option memory refuses what would reach optmem_max exactly.
    int max = init_net.core.sysctl_optmem_max;
    void* a = sk_optmem_alloc(sk, max - 100, GFP_KERNEL);
    KT_ASSERT(a);
    KT_CHECK(!sk_optmem_alloc(sk, 100, GFP_KERNEL));
    void* b = sk_optmem_alloc(sk, 99, GFP_KERNEL);
    KT_CHECK(b);
    sk_optmem_free(sk, b, 99);
    sk_optmem_free(sk, a, max - 100);
    KT_CHECK_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    u32 info[9];
    sk_meminfo_fill(sk, info);
    KT_CHECK(info[1] == (u32)sk->sk_rcvbuf && info[2] == 0u && info[6] == 0u);
    sk_free(sk);
}

KTEST(sock_mem, page_fragment_refill) {
    page_frag_holder h{};
    KT_CHECK(skb_page_frag_refill(32, &h, GFP_KERNEL));
    KT_CHECK(h.page && (h.size == 32768u || h.size == 4096u) && h.offset == 0u);
    // Held by nobody else: reused from the start.
    h.offset = 1000;
    page* first = h.page;
    KT_CHECK(skb_page_frag_refill(32, &h, GFP_KERNEL) && h.page == first && h.offset == 0u);
    // Shared: kept while the piece fits, replaced when it does not.
    folio_get(page_folio(first));
    h.offset = h.size - 32;
    KT_CHECK(skb_page_frag_refill(32, &h, GFP_KERNEL) && h.page == first);
    KT_CHECK(skb_page_frag_refill(33, &h, GFP_KERNEL) && h.page != first && h.offset == 0u);
    folio_put(page_folio(first));
    folio_put(page_folio(h.page));
}
