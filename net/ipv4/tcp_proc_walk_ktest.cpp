// The walk of /proc/net/tcp resumed where a read stopped: once it has run
// to the end, a read that resumes there finds nothing more, even when the
// last entry lies in the last established bucket.
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/seq_file.h>
#include <orvex/tcp_proto.h>

#include "tcp_segment_ktest.h"

namespace {

const char kHead[] = "header";

// Entries of the walk from the start to its end.
int walk_to_the_end(seq_file* m, s64* pos) {
    int n = 0;
    *pos = 0;
    void* v = tcp_seq_start_family(m, pos, AF_INET, (void*)kHead);
    while (v) {
        if (v != kHead) n++;
        v = tcp_seq_next_family(m, v, pos, AF_INET, (void*)kHead);
    }
    tcp_seq_stop_bh(m, v);
    return n;
}

}  // namespace

KTEST(tcp_proc_walk, a_resume_past_the_end_finds_nothing_more) {
    tcp_ktest_conn t;
    KT_ASSERT(tcp_ktest_conn_open(&t, AF_INET, 5990));
    struct sock* sk = t.client->sk;
    conn_hash_tables* h = &tcp_hashinfo;
    // The client's entry last of all: at the tail of the last bucket.
    {
        bh_guard g;
        list_del_init(&sk->sk_node);
        list_add_tail(&sk->sk_node, &h->ehash[h->ehash_mask]);
    }
    tcp_seq_state st{};
    st.ns = t.ns;
    seq_file m{};
    m.sf_private = &st;
    s64 pos = 0;
    int entries = walk_to_the_end(&m, &pos);
    void* again = tcp_seq_start_family(&m, &pos, AF_INET, (void*)kHead);
    tcp_seq_stop_bh(&m, again);
    {
        bh_guard g;
        list_del_init(&sk->sk_node);
        list_add(&sk->sk_node, &h->ehash[sk->sk_hash & h->ehash_mask]);
    }
    ktest_diag("%d entries, then %s", entries, again ? "the last again" : "nothing");
    KT_CHECK(entries >= 3);  // listener, client, server
    KT_CHECK(again == nullptr);
    tcp_ktest_conn_close(&t);
}
