// TCP fast open.  A server hands out cookies, SipHash values of the
// client's and its own address under a secret key, and accepts the data of
// a SYN that returns a valid one into a child socket at once; a client keeps
// the cookies it was given in the metrics cache and sends its first bytes in
// the SYN.  Keys live per namespace and optionally per listener; the
// black-hole detector turns active fast open off for a namespace while
// middle-boxes seem to drop such connections.
#include <orvex/ctype.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ip.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/tcp_proto.h>
#include <orvex/uio.h>

void tcp_fin(struct sock* sk);
extern "C" int inet_connstream_connect_locked(socket* sock, sockaddr* uaddr, int addr_len, int flags, int is_sendmsg);

namespace {

// Positions in the table that NET_INC_STATS adds to, so each value has to match the place its
// counter holds there.
enum {
    MIB_ACTIVE = 88,
    MIB_ACTIVE_FAIL = 89,
    MIB_PASSIVE = 90,
    MIB_PASSIVE_FAIL = 91,
    MIB_LISTEN_OVERFLOW = 92,
    MIB_COOKIE_REQD = 93,
    MIB_BLACKHOLE = 94,
    MIB_PASSIVE_ALTKEY = 123,
};

// Builds the value from the highest byte down, so the result does not depend on the machine's byte
// order and p needs no alignment: bytes 01 02 followed by six zeros give 0x0201.
u64 get_le64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
void put_le64(u8* p, u64 v) {
    for (int i = 0; i < 8; i++, v >>= 8) p[i] = (u8)v;
}

// Runs as an RCU callback, when no reader that picked the keys up under rcu_read_lock can still be
// using them. The secret is wiped before the memory goes back to the allocator.
void keys_free(rcu_head* head) {
    tcp_fastopen_keys* ctx = container_of(head, tcp_fastopen_keys, rcu);
    memzero_explicit(ctx, sizeof(*ctx));
    kfree(ctx);
}

// The caller must already have taken ctx out of its slot; otherwise new readers could still find
// it after the grace period. Null, meaning the slot was empty, is accepted.
void keys_retire(tcp_fastopen_keys* ctx) {
    if (ctx) call_rcu(&ctx->rcu, keys_free);
}

tcp_fastopen_keys** sock_slot(struct sock* sk) { return &conn_sk(sk)->listen_q.fastopenq.ctx; }

// The keys in force for a listener: its own, else its namespace's.
// Called under rcu_read_lock.
tcp_fastopen_keys* keys_of(struct sock* sk) {
    // A listener's own keys replace the namespace's entirely; the two sets are not merged. The
    // pointer, which may be null, holds only until the caller's rcu_read_unlock.
    tcp_fastopen_keys* ctx = sk ? rcu_dereference(*sock_slot(sk)) : nullptr;
    if (!ctx) ctx = rcu_dereference(net_tcp(sock_net(sk))->fastopen_ctx);
    return ctx;
}

void cookie_from(const tcp_fastopen_keys* ctx, int idx, const skbuff* syn, tcp_fastopen_cookie* foc) {
    tcp_fastopen_cookie_make(nullptr, syn, &ctx->key[idx], foc);
}

// The length must be positive, or two empty cookies would count as a match without any byte
// compared.
bool cookie_equal(const tcp_fastopen_cookie* a, const tcp_fastopen_cookie* b) {
    return a->len == b->len && a->len > 0 && !memcmp(a->val, b->val, (size_t)a->len);
}

// Whether the listener's fast-open queue takes one more child.
bool queue_admits(struct sock* sk) {
    fastopen_queue* q = &conn_sk(sk)->listen_q.fastopenq;
    // A limit of zero, as before tcp_fastopen_queue_tune sets one, keeps fast open off for this
    // listener.
    if (!q->max_qlen) return false;
    if (q->qlen >= q->max_qlen) {
        spin_lock(&q->lock);
        conn_request* old = q->rst_head;
        // The list head is the request held longest after a reset, so if its time is not up, no
        // other's is. The signed difference survives a wrap of the 32-bit clock: timeout 5 at time
        // 0xfffffffb gives 10, still held.
        if (!old || (s32)(old->timeout - (u32)jiffies) > 0) {
            spin_unlock(&q->lock);
            NET_INC_STATS(sock_net(sk), MIB_LISTEN_OVERFLOW);
            return false;
        }
        // The expired request gives up its place: with a limit of 16 and 16 counted, 15 remain and
        // one child fits. The list's reference is dropped after the unlock.
        q->rst_head = old->dl_next;
        if (!q->rst_head) q->rst_tail = nullptr;
        q->qlen--;
        spin_unlock(&q->lock);
        conn_request_put(old);
    }
    return true;
}

// The data of a SYN (or a SYN-ACK) becomes the first bytes of the
// receive queue.
extern "C" void tcp_fastopen_queue_syn_data(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    // The SYN takes one sequence number, so a segment from 1000 to 1001 carries no data and leaves
    // the socket as it was.
    if (TCP_SKB_CB(skb)->seg_end == TCP_SKB_CB(skb)->seg_start + 1) return;
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    // Without a clone recv_next has not moved, so the bytes are not acknowledged and the peer
    // sends them again.
    if (!c) return;
    skb_dst_drop(c);
    skb_pull(c, tcp_hdrlen_of(tcp_hdr(skb)));
    tcp_skb_cb* cb = TCP_SKB_CB(c);
    // Steps over the SYN's sequence number and clears its flag, so the queued piece looks like an
    // ordinary data segment starting at its first byte.
    cb->seg_start++;
    cb->seg_flags &= ~TCPHDR_SYN;
    tp->recv_next = cb->seg_end;
    skb_set_owner_r(c, sk);
    __skb_queue_tail(&sk->sk_receive_queue, c);
    tp->in_data_segments++;
    tp->received_bytes += c->len;
    // The FIN is handled last, once the data before it is queued and recv_next covers it.
    if (cb->seg_flags & TCPHDR_FIN) tcp_fin(sk);
}

// Makes the child before the handshake is complete, links it with its request both ways and takes
// in the SYN's data. Returns null, with the listener's queue count unchanged, when no child could
// be made.
struct sock* create_child(struct sock* sk, skbuff* skb, conn_request* req) {
    bool own_req = false;
    struct sock* child = conn_sk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
    if (!child) return nullptr;
    fastopen_queue* q = &conn_sk(sk)->listen_q.fastopenq;
    // This count is given back by tcp_fastopen_request_remove, or, if the request is held after a
    // reset, when it expires or the listener stops.
    spin_lock(&q->lock);
    q->qlen++;
    spin_unlock(&q->lock);
    tcp_endpoint* tp = tcp_sk(child);
    conn_sock* icsk = conn_sk(child);
    tp->fastopen_child_req = req;
    req->tfo_listener = 1;
    // The SYN's window is never scaled.
    tp->send_wnd = ntohs(tcp_hdr(skb)->window);
    tp->max_window_seen = tp->send_wnd;
    req->timeout = TCP_TIMEOUT_INIT;
    // Starts the timer for the SYN-ACK, which tcp_fastopen_synack_timer serves while the request
    // is linked. The first wait does not exceed the socket's own ceiling.
    conn_reset_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT < icsk->rto_ceiling ? TCP_TIMEOUT_INIT : icsk->rto_ceiling,
                     icsk->rto_ceiling);
    // One reference for the accept queue, one for the child.
    refcount_set(&req->sk.sk_refcnt, 2);
    tcp_transfer_init(child);
    // Must stand just past the SYN before the comparison below, which asks whether the segment
    // reaches further than that.
    tp->recv_next = TCP_SKB_CB(skb)->seg_start + 1;
    tcp_endpoint* ctp = tcp_sk(child);
    if (TCP_SKB_CB(skb)->seg_end != ctp->recv_next) {
        tcp_fastopen_queue_syn_data(child, skb);
        ctp->in_segments = 1;
        ctp->syn_payload_acked = 1;
        ctp->in_data_segments = 1;
        // Counts payload only: a SYN from 1000 to 1007 with a FIN gives 1007 - 1000 - 1 - 1 = 5
        // bytes. Plain assignments replace what tcp_fastopen_queue_syn_data added, so nothing
        // counts twice.
        ctp->received_bytes = TCP_SKB_CB(skb)->seg_end - TCP_SKB_CB(skb)->seg_start - 1 -
                              ((TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) ? 1 : 0);
    }
    req->rcv_nxt = tp->recv_next;
    // The read position stays at the first data byte while recv_next is past the data. For a SYN
    // from 1000 to 1006 they are 1001 and 1006, so the application finds five bytes to read.
    tp->recv_window_base = tp->copied_to_user = tp->read_seq = TCP_SKB_CB(skb)->seg_start + 1;
    tp->recv_window_max_edge = tp->recv_next + tp->recv_wnd;
    tp->fastopen_child = 1;
    return child;
}

} // namespace

// ---- keys ----

extern "C" int tcp_fastopen_key_set(net* ns, struct sock* sk, const void* primary, const void* backup) {
    // Builds the whole set before publishing it, so a reader sees either the old keys or the new
    // ones, never a mixture. Each key is sixteen bytes; backup may be null. The namespace's slot
    // is used when sk is null.
    auto* ctx = (tcp_fastopen_keys*)kzalloc(sizeof(tcp_fastopen_keys), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    const u8* p = (const u8*)primary;
    ctx->key[0].key[0] = get_le64(p);
    ctx->key[0].key[1] = get_le64(p + 8);
    ctx->num = 1;
    if (backup) {
        const u8* b = (const u8*)backup;
        ctx->key[1].key[0] = get_le64(b);
        ctx->key[1].key[1] = get_le64(b + 8);
        ctx->num = 2;
    }
    tcp_fastopen_keys** slot = sk ? sock_slot(sk) : &net_tcp(ns)->fastopen_ctx;
    if (sk) tcp_fastopen_key_init_once(ns);
    // The exchange hands each caller a different old set, so two concurrent setters cannot retire
    // the same one twice.
    keys_retire(__atomic_exchange_n(slot, ctx, __ATOMIC_ACQ_REL));
    return 0;
}

// Copies the keys out under RCU and returns how many there are, 0 if none. keys_out needs room for
// TCP_FASTOPEN_KEY_MAX keys. Unlike keys_of, it takes the namespace as an argument, so it also
// works with no socket.
extern "C" int tcp_fastopen_key_get(net* ns, struct sock* sk, u8* keys_out) {
    int n = 0;
    rcu_read_lock();
    tcp_fastopen_keys* ctx = sk ? rcu_dereference(*sock_slot(sk)) : nullptr;
    if (!ctx && ns) ctx = rcu_dereference(net_tcp(ns)->fastopen_ctx);
    if (ctx) {
        n = ctx->num;
        for (int i = 0; i < n; i++) {
            put_le64(keys_out + 16 * i, ctx->key[i].key[0]);
            put_le64(keys_out + 16 * i + 8, ctx->key[i].key[1]);
        }
    }
    rcu_read_unlock();
    return n;
}

// Gives the namespace a random primary key if it has none. The allocation is atomic, so it does
// not sleep; if it fails the slot stays empty and a later call can try again.
extern "C" void tcp_fastopen_key_init_once(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (READ_ONCE(tn->fastopen_ctx)) return;
    auto* ctx = (tcp_fastopen_keys*)kzalloc(sizeof(tcp_fastopen_keys), GFP_ATOMIC);
    if (!ctx) return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof(key));
    ctx->key[0].key[0] = get_le64(key);
    ctx->key[0].key[1] = get_le64(key + 8);
    ctx->num = 1;
    memzero_explicit(key, sizeof(key));
    tcp_fastopen_keys* none = nullptr;
    // Another caller may have installed keys since the check above. Then those stay, since cookies
    // may already have been made with them, and this set is freed at once: no reader ever saw it,
    // so no grace period is needed.
    if (!__atomic_compare_exchange_n(&tn->fastopen_ctx, &none, ctx, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        memzero_explicit(ctx, sizeof(*ctx));
        kfree(ctx);
    }
}

extern "C" void tcp_fastopen_key_drop_sock(struct sock* sk) {
    keys_retire(__atomic_exchange_n(sock_slot(sk), (tcp_fastopen_keys*)nullptr, __ATOMIC_ACQ_REL));
}

extern "C" void tcp_fastopen_key_drop_net(net* ns) {
    netns_tcp* tn = net_tcp(ns);
    if (tn) keys_retire(__atomic_exchange_n(&tn->fastopen_ctx, (tcp_fastopen_keys*)nullptr, __ATOMIC_ACQ_REL));
}

// "tcp_fastopen_key": each key as four 32-bit words, each taken
// little-endian from four of its sixteen bytes, the primary first, a comma
// before the backup; a namespace without keys shows one all-zero key.
extern "C" int tcp_fastopen_keys_show(net* ns, char* buf, size_t size) {
    u8 keys[TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX] = {};
    int n = tcp_fastopen_key_get(ns, nullptr, keys);
    if (!n) n = 1;
    size_t off = 0;
    buf[0] = 0;
    for (int k = 0; k < n && off < size; k++) {
        const u8* b = keys + 16 * k;
        // snprintf returns the length it wanted, so off can pass size when the text is cut; the
        // loop then ends and the return value falls back to size - 1. One key takes 35 characters,
        // two with their comma 71.
        off += (size_t)snprintf(buf + off, size - off, "%s%08x-%08x-%08x-%08x", k ? "," : "", get_unaligned_le32(b),
                                get_unaligned_le32(b + 4), get_unaligned_le32(b + 8), get_unaligned_le32(b + 12));
    }
    memzero_explicit(keys, sizeof(keys));
    return (int)(off < size ? off : size - 1);
}

namespace {

// One group as a hexadecimal scan reads it: white space, a sign, a 0x
// prefix, then digits of any width whose value fits 32 bits (a minus
// sign negates it modulo 2^32); the position after it, or null.
const char* parse_key_word(const char* p, u32* out) {
    while (isspace(*p)) p++;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    // The prefix is skipped only if a hexadecimal digit follows it. In "0xz" the zero is read as
    // the value and the scan stops at the x.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_to_bin(p[2]) >= 0) p += 2;
    u32 v = 0;
    const char* start = p;
    for (int d; (d = hex_to_bin(*p)) >= 0; p++) {
        // If any of the top four bits is set, another digit would push it out. Leading zeros are
        // therefore free: "000000001f" is 0x1f, while a ninth significant digit fails.
        if (v >> 28) return nullptr;
        v = v << 4 | (u32)d;
    }
    if (p == start) return nullptr;
    *out = negative ? 0u - v : v;
    return p;
}

} // namespace

extern "C" int tcp_fastopen_keys_parse(net* ns, const char* text) {
    // Accepts one or two keys in the form tcp_fastopen_keys_show writes. The keys are installed
    // only after the whole text has been read, so bad input returns -EINVAL and leaves the present
    // keys in force.
    u8 keys[TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX];
    int n = 0, err = -EINVAL;
    const char* p = text;
    for (;;) {
        // Reached with two keys read only when a comma follows the second, so a third key is
        // refused before it could be written past the buffer.
        if (n == TCP_FASTOPEN_KEY_MAX) goto out;
        for (int g = 0; g < 4; g++) {
            u32 word;
            p = parse_key_word(p, &word);
            if (!p) goto out;
            // The word's low byte is stored first: "04030201" becomes the bytes 01 02 03 04, which
            // the show function prints as the same word again.
            put_unaligned_le32(word, keys + 16 * n + 4 * g);
            if (g < 3 && *p++ != '-') goto out;
        }
        n++;
        if (*p != ',') break;
        p++;
    }
    while (*p == '\n' || *p == ' ') p++;
    // Anything left after the trailing newlines and spaces keeps the -EINVAL.
    if (!*p) err = tcp_fastopen_key_set(ns, nullptr, keys, n == 2 ? keys + 16 : nullptr);
out:
    memzero_explicit(keys, sizeof(keys));
    return err;
}

// ---- cookies ----

// Over the SYN's source and destination address as its header holds them.
extern "C" void tcp_fastopen_cookie_make(const conn_request*, const skbuff* syn, const siphash_key_t* key,
                                         tcp_fastopen_cookie* foc) {
    // Hashes both addresses in one run, relying on the destination following the source in the
    // header: 8 bytes for IPv4, 32 for IPv6. Ports are not included, so a client can use its
    // cookie on any later connection to the same address.
    u64 h;
    if (ip_hdr(syn)->ihl_version >> 4 == 6) {
        const ipv6hdr* ip6h = ipv6_hdr(syn);
        h = siphash_bytes(&ip6h->saddr, 2 * sizeof(in6_addr), key);
    } else {
        h = siphash_bytes(&ip_hdr(syn)->saddr, 2 * sizeof(u32), key);
    }
    put_le64(foc->val, h);
    foc->len = TCP_FASTOPEN_COOKIE_SIZE;
}

// Leaves foc untouched when the segment is no SYN or has no usable option, so callers preset len
// to -1. Afterwards 0 means the client asks for a cookie and a positive length means it presents
// one.
extern "C" void tcp_fastopen_cookie_parse(const skbuff* skb, tcp_fastopen_cookie* foc) {
    const tcphdr* th = tcp_hdr(skb);
    int length = (int)tcp_hdrlen_of(th) - (int)sizeof(tcphdr);
    const u8* ptr = (const u8*)(th + 1);
    if (!(th->flags & TCPHDR_SYN)) return;
    while (length > 0) {
        int op = *ptr++;
        if (op == TCPOPT_EOL) return;
        if (op == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2) return;
        int size = *ptr++;
        // The size counts the kind and length bytes themselves. Below 2 the scan could stand still
        // or go backwards, and above length it would leave the header.
        if (size < 2 || size > length) return;
        int len = -1;
        const u8* val = ptr;
        bool exp = false;
        if (op == TCPOPT_FASTOPEN) {
            len = size - 2;
        } else if (op == TCPOPT_EXP && size >= 4 && ((ptr[0] << 8) | ptr[1]) == TCPOPT_FASTOPEN_MAGIC) {
            len = size - 4;
            val = ptr + 2;
            exp = true;
        }
        // Odd lengths are ignored and keep what foc held. An even length outside the allowed
        // range, other than 0, turns into -1, as if there were no option.
        if (len >= 0 && !(len & 1)) {
            if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX) {
                memcpy(foc->val, val, (size_t)len);
                foc->len = (s8)len;
            } else {
                foc->len = len == 0 ? 0 : -1;
            }
            foc->exp = exp;
        }
        ptr += size - 2;
        length -= size;
    }
}

// Rounds up to whole 32-bit words: an 8-byte cookie takes 2 + 8 = 10, so 12, and in the
// experimental form 4 + 8 = 12 exactly. foc->len must not be negative.
extern "C" unsigned tcp_fastopen_option_size(const tcp_fastopen_cookie* foc) {
    unsigned need = (foc->exp ? 4 : 2) + (unsigned)foc->len;
    return (need + 3) & ~3u;
}

extern "C" void tcp_fastopen_option_write(u8* p, const tcp_fastopen_cookie* foc) {
    unsigned len = (foc->exp ? 4 : 2) + (unsigned)foc->len;
    if (foc->exp) {
        *p++ = TCPOPT_EXP;
        *p++ = (u8)len;
        *p++ = TCPOPT_FASTOPEN_MAGIC >> 8;
        *p++ = TCPOPT_FASTOPEN_MAGIC & 0xff;
    } else {
        *p++ = TCPOPT_FASTOPEN;
        *p++ = (u8)len;
    }
    memcpy(p, foc->val, (size_t)foc->len);
    p += foc->len;
    // With an even cookie length the remainder is 0 or 2, so two NOPs are enough to fill the size
    // tcp_fastopen_option_size gave. A bare cookie request is 2 bytes and becomes 4.
    if ((len & 3) == 2) {
        *p++ = TCPOPT_NOP;
        *p++ = TCPOPT_NOP;
    }
}

// One of three permissions is enough: the namespace setting under the given flag, the socket's own
// option, or the route's metric. dst may be null.
extern "C" bool tcp_fastopen_no_cookie_ok(const struct sock* sk, const struct dst_record* dst, int flag) {
    return (net_tcp(sock_net(sk))->tcp_fastopen & flag) || tcp_sk(sk)->fastopen_cookieless ||
           (dst && dst_metric_raw(dst, RTAX_FASTOPEN_NO_COOKIE));
}

// ---- the server ----

extern "C" void tcp_fastopen_queue_tune(struct sock* sk, int backlog) {
    // The smaller of the two limits holds; a backlog of 0 makes queue_admits refuse each child.
    int somax = sock_net(sk)->core.sysctl_somaxconn;
    WRITE_ONCE(conn_sk(sk)->listen_q.fastopenq.max_qlen, backlog < somax ? backlog : somax);
}

// foc is both question and answer: on entry the client's cookie, on return the one to send back,
// or a length of -1 for none. A null result means the normal handshake goes on.
extern "C" struct sock* tcp_fastopen_accept_syn(struct sock* sk, skbuff* skb, conn_request* req,
                                                tcp_fastopen_cookie* foc, const struct dst_record* dst) {
    net* ns = sock_net(sk);
    tcp_fastopen_cookie valid = {};
    valid.len = -1;
    bool syn_data = TCP_SKB_CB(skb)->seg_end != TCP_SKB_CB(skb)->seg_start + 1;
    int key_index = 0;
    if (foc->len == 0) NET_INC_STATS(ns, MIB_COOKIE_REQD);
    // queue_admits stands last because it can evict a held request and count an overflow, which
    // should not happen for a SYN that fails the cheaper tests.
    if (!((net_tcp(ns)->tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) && queue_admits(sk))) {
        foc->len = -1;
        return nullptr;
    }
    if (!tcp_fastopen_no_cookie_ok(sk, dst, TFO_SERVER_COOKIE_NOT_REQD)) {
        rcu_read_lock();
        tcp_fastopen_keys* ctx = keys_of(sk);
        if (ctx) {
            // Made under the primary key whatever the client sent, because it is the first
            // candidate and also the answer that goes out.
            cookie_from(ctx, 0, skb, &valid);
            if (foc->len > 0) {
                // key_index becomes 1 for the primary key and 2 for the backup, and ends the loop;
                // 0 means no key matched.
                for (int i = 0; i < ctx->num && !key_index; i++) {
                    tcp_fastopen_cookie c = valid;
                    if (i) cookie_from(ctx, i, skb, &c);
                    if (cookie_equal(&c, foc)) key_index = i + 1;
                }
            }
        }
        rcu_read_unlock();
        if (foc->len <= 0 || !key_index) {
            if (foc->len > 0) NET_INC_STATS(ns, MIB_PASSIVE_FAIL);
            goto fresh_cookie;
        }
    }
    {
        struct sock* child = create_child(sk, skb, req);
        if (!child) {
            NET_INC_STATS(ns, MIB_PASSIVE_FAIL);
            goto fresh_cookie;
        }
        // The cookie was good under the backup key only. The child is accepted all the same, and
        // the client gets a cookie under the primary key, so it still has a valid one when the
        // backup is dropped.
        if (key_index == 2) {
            valid.exp = foc->exp;
            *foc = valid;
            NET_INC_STATS(ns, MIB_PASSIVE_ALTKEY);
        } else {
            foc->len = -1;
        }
        NET_INC_STATS(ns, MIB_PASSIVE);
        return child;
    }
fresh_cookie:
    valid.exp = foc->exp;
    *foc = valid;
    return nullptr;
}

// Cuts the link between a child and its request. Without a reset, or when the listener no longer
// listens, the place in the queue and the child's reference are given up at once.
extern "C" void tcp_fastopen_request_remove(struct sock* sk, conn_request* req, bool reset) {
    struct sock* lsk = req->rsk_listener;
    fastopen_queue* q = &conn_sk(lsk)->listen_q.fastopenq;
    tcp_sk(sk)->fastopen_child_req = nullptr;
    spin_lock_bh(&q->lock);
    q->qlen--;
    req->tfo_listener = 0;
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        spin_unlock_bh(&q->lock);
        conn_request_put(req);
        return;
    }
    // A request that drew a reset holds its place for a while.
    req->timeout = (u32)jiffies + TCP_RST_HOLD;
    // On this path the child's reference passes to the list, so there is no put. Appending at the
    // tail keeps the list ordered by expiry, and the increment below cancels the decrement above,
    // leaving the place taken.
    req->dl_next = nullptr;
    if (q->rst_tail)
        q->rst_tail->dl_next = req;
    else
        q->rst_head = req;
    q->rst_tail = req;
    q->qlen++;
    spin_unlock_bh(&q->lock);
}

// A stopping listener lets go of the requests it held after resets.
extern "C" void tcp_fastopen_rst_flush(struct sock* sk) {
    fastopen_queue* q = &conn_sk(sk)->listen_q.fastopenq;
    spin_lock_bh(&q->lock);
    conn_request* req = q->rst_head;
    q->rst_head = q->rst_tail = nullptr;
    while (req) {
        conn_request* next = req->dl_next;
        q->qlen--;
        conn_request_put(req);
        req = next;
    }
    spin_unlock_bh(&q->lock);
}

// The write timer of a child still waiting for the handshake's last ACK:
// the SYN-ACK goes out again.
extern "C" void tcp_fastopen_synack_timer(struct sock* sk) {
    conn_request* req = tcp_sk(sk)->fastopen_child_req;
    conn_sock* icsk = conn_sk(sk);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPTIMEOUTS);
    // The socket's own limit is used as it stands; the namespace's count of retries gets one
    // added.
    int limit = icsk->syn_retry_limit ? icsk->syn_retry_limit : net_tcp(sock_net(sk))->tcp_synack_retries + 1;
    if (req->num_timeout >= limit) {
        tcp_close_with_error(sk, ETIMEDOUT);
        return;
    }
    tcp_synack_resend(sk, req);
    req->num_timeout++;
    icsk->retransmit_count++;
    // The count was raised just before, so the waits double from the first timeout T: 2T, 4T, 8T,
    // up to TCP_RTO_MAX.
    u32 t = req->timeout << req->num_timeout;
    conn_reset_timer(sk, ICSK_TIME_RETRANS, t < TCP_RTO_MAX ? t : TCP_RTO_MAX, TCP_RTO_MAX);
}

// The handshake of a fast-open child completes.
extern "C" void tcp_fastopen_child_established(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    icsk->retransmit_count = 0;
    // Drops the child's reference and frees its place in the listener's queue. It precedes the
    // rearming so that the timer no longer finds a handshake pending.
    tcp_fastopen_request_remove(sk, tcp_sk(sk)->fastopen_child_req, false);
    tcp_retransmit_timer_rearm(sk);
}

// ---- the client ----

extern "C" bool tcp_fastopen_client_cookie(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie) {
    // True means data may go in the SYN. The length tells which option goes with it: -1 none, 0 a
    // request for a cookie, positive the cookie. The black-hole test comes before the no-cookie
    // permission, so a disabled namespace sends no data either way.
    tcp_fastopen_cache_read(sk, mss, cookie);
    if (tcp_fastopen_blackhole_active(sk)) {
        cookie->len = -1;
        return false;
    }
    if (tcp_fastopen_no_cookie_ok(sk, sk->sk_dst_cache, TFO_CLIENT_NO_COOKIE)) {
        cookie->len = -1;
        return true;
    }
    if (cookie->len > 0) return true;
    tcp_sk(sk)->fastopen_fail_reason = 1;
    return false;
}

// True means connect can return now and the SYN waits for the first write. False lets the connect
// go on, with a request attached that asks for a cookie. A failed allocation also returns false,
// so the caller has to look at *err.
extern "C" bool tcp_fastopen_connect_defer(struct sock* sk, int* err) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->fastopen_on_connect || tp->fastopen_request) return false;
    tcp_fastopen_cookie cookie = {};
    u16 mss = 0;
    if (tcp_fastopen_client_cookie(sk, &mss, &cookie)) {
        if (mss) tp->rx_opt.peer_mss_limit = mss;
        inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
        return true;
    }
    auto* fo = (tcp_fastopen_request*)kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
    if (!fo) {
        *err = -ENOBUFS;
        return false;
    }
    fo->cookie = cookie;
    tp->fastopen_request = fo;
    return false;
}

extern "C" void tcp_fastopen_request_free(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    kfree(tp->fastopen_request);
    tp->fastopen_request = nullptr;
}

// Connects and sends in one call: hangs a request on the socket, which tcp_send_syn_data fills the
// SYN from, then reports in *copied how many bytes went with it. Only one request can be pending.
extern "C" int tcp_send_fastopen(struct sock* sk, msghdr* msg, int* copied, size_t size, zc_record_base* zc_record) {
    tcp_endpoint* tp = tcp_sk(sk);
    auto* uaddr = (sockaddr*)msg->msg_name;
    if (!(net_tcp(sock_net(sk))->tcp_fastopen & TFO_CLIENT_ENABLE)) return -EOPNOTSUPP;
    // For a connect, AF_UNSPEC means dissolving the association, which cannot be combined with
    // sending data.
    if (uaddr && msg->msg_namelen >= 2 && uaddr->sa_family == AF_UNSPEC) return -EOPNOTSUPP;
    if (tp->fastopen_request) return -EALREADY;
    auto* fo = (tcp_fastopen_request*)kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL);
    if (!fo) return -ENOBUFS;
    fo->data = msg;
    fo->size = size;
    fo->zc_record = zc_record;
    tp->fastopen_request = fo;
    int err;
    // The earlier connect only set this flag and sent nothing, so the SYN starts here; the call
    // below then waits for the result or returns, depending on MSG_DONTWAIT.
    if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
        err = tcp_connect_start(sk);
        if (err) {
            tcp_change_state(sk, TCP_CLOSE);
            sk->sk_dport = 0;
            sk->sk_route_caps = 0;
            goto out;
        }
    }
    err = inet_connstream_connect_locked(sk->sk_socket, uaddr, msg->msg_namelen,
                                         (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0, 1);
out:
    *copied = tp->fastopen_request ? tp->fastopen_request->copied : 0;
    // Freed before returning on both paths, since it points to the caller's msg. The byte count
    // has to be read first, and the connect may already have removed the request.
    tcp_fastopen_request_free(sk);
    inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
    return err;
}

// The SYN of a connect with a pending fast-open request: with a cookie (or
// none needed) the first bytes ride in it, else it asks for a cookie.
extern "C" int tcp_send_syn_data(struct sock* sk, skbuff* syn) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_fastopen_request* fo = tp->fastopen_request;
    gfp_t gfp = sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL;
    u16 mss = tp->advmss;
    int err;
    tp->rx_opt.peer_mss_limit = tp->advmss;
    if (!tcp_fastopen_client_cookie(sk, &mss, &fo->cookie)) goto fallback;
    {
        if (tp->rx_opt.user_mss_limit && mss > tp->rx_opt.user_mss_limit) mss = tp->rx_opt.user_mss_limit;
        tp->rx_opt.peer_mss_limit = mss;
        tcp_sync_mss(sk, icsk->path_mtu_cookie);
        // The SYN's data is sized as if no time stamps were to come.
        int space = tcp_mss_for_mtu(sk, (int)icsk->path_mtu_cookie) + tcp_steady_header_len(tp) -
                    (int)sizeof(tcphdr) - 40;
        // The 40 taken off above is the most that TCP options can occupy. With an MSS of 1448 and
        // a steady header of 32, 1448 + 32 - 20 - 40 leaves 1420 bytes.
        if (space > 4096) space = 4096;
        if (space < 0) space = 0;
        // A plain connect has no message, so its SYN goes out with the cookie option and no bytes.
        if (!fo->data || (size_t)space > fo->size) space = fo->data ? (int)fo->size : 0;
        skbuff* d = skb_alloc(MAX_TCP_HEADER + space, gfp);
        if (!d) goto fallback;
        skb_reserve_head(d, MAX_TCP_HEADER);
        if (space && copy_from_iter(skb_put(d, space), (size_t)space, &fo->data->msg_iter) != (size_t)space) {
            kfree_skb(d);
            goto fallback;
        }
        tcp_init_nondata_skb(d, TCP_SKB_CB(syn)->seg_start, TCPHDR_SYN);
        TCP_SKB_CB(d)->seg_end += (u32)space;
        d->sk = sk;
        err = tcp_send_buffer(sk, d, true, gfp);
        // The queued SYN was not itself transmitted; it takes the times of the packet that was, so
        // round-trip samples start at the real sending.
        TCP_SKB_CB(syn)->when = TCP_SKB_CB(d)->when;
        TCP_SKB_CB(syn)->tx_us = TCP_SKB_CB(d)->tx_us;
        // The SYN itself stays queued for retransmission; the copy kept
        // here is the data part.
        TCP_SKB_CB(d)->seg_start++;
        // From here d stands for the bytes after the SYN: with a SYN at 1000 and 500 bytes it
        // covers 1001 to 1501. It can then be acknowledged or retransmitted apart from the SYN.
        TCP_SKB_CB(d)->seg_flags = TCPHDR_ACK | TCPHDR_PSH;
        if (!err && space) {
            tp->syn_carried_data = 1;
            fo->copied = space;
            tcp_rtx_queue_add(sk, d);
            tcp_mem_force_charge(sk, (int)d->true_size);
            tcp_wqueue_charge(sk, d);
            tp->unacked_count++;
            // Moves the send positions past the data, so that the next write continues behind the
            // bytes already in flight.
            tp->write_end_seq += (u32)space;
            tp->send_next = tp->push_mark_seq = tp->write_end_seq;
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPORIGDATASENT);
        } else {
            // Not sent: the bytes stay with the caller for a normal send.
            if (space) iov_iter_revert(&fo->data->msg_iter, (size_t)space);
            kfree_skb(d);
        }
        // A SYN that went out without data also ends here. Only a failed send continues below,
        // where the bare SYN is tried.
        if (!err) goto done;
    }
fallback:
    // A known cookie is turned into a request for a new one, as no data goes along. A length of -1
    // stays, so no option is sent.
    if (fo->cookie.len > 0) fo->cookie.len = 0;
    err = tcp_send_buffer(sk, syn, true, gfp);
    if (err) tp->syn_had_fastopen = 0;
done:
    fo->cookie.len = -1;  // retransmitted SYNs carry no fast-open option
    return err;
}

// The SYN-ACK of an active fast open: remember its cookie, and resend the
// SYN's data when it was not acknowledged.
extern "C" void tcp_fastopen_synack_seen(struct sock* sk, skbuff* synack) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->syn_had_fastopen && !tp->syn_carried_data) return;
    tcp_fastopen_cookie cookie = {};
    cookie.len = -1;
    tcp_fastopen_cookie_parse(synack, &cookie);
    u16 mss = tp->rx_opt.peer_mss_limit;
    // The limit may then be just the user's own setting, so the options are parsed again into an
    // empty record to learn what the peer announced before it is cached.
    if (mss == tp->rx_opt.user_mss_limit) {
        tcp_rx_opts opt = {};
        tcp_parse_options(sock_net(sk), synack, &opt, 0);
        mss = opt.peer_mss_limit;
    }
    // If the SYN carried data, a packet still at the head of the retransmission queue is that
    // data, not acknowledged by this SYN-ACK.
    skbuff* data = tp->syn_carried_data ? tcp_rtx_head(tp) : nullptr;
    bool syn_drop = false;
    u16 try_exp = 0;
    if (!tp->syn_had_fastopen) {
        cookie.len = -1;  // unsolicited
    } else if (cookie.len <= 0) {
        // No cookie came back. If the data is unacknowledged and something was retransmitted, the
        // SYN with data was probably lost on the way, and the cache is told. If no data was sent,
        // it records which option form brought no answer: 1 the standard one, 2 the experimental.
        if (data && tp->retrans_total) syn_drop = true;
        else if (!tp->syn_carried_data) try_exp = tp->syn_fastopen_exp ? 2 : 1;
    }
    tcp_fastopen_cache_write(sk, mss, &cookie, syn_drop, try_exp);
    if (data) {
        tp->fastopen_fail_reason = tp->retrans_total ? 3 : 2;
        tcp_retransmit_skb(sk, data, 1);
        NET_INC_STATS(sock_net(sk), MIB_ACTIVE_FAIL);
        return;
    }
    tp->syn_payload_acked = tp->syn_carried_data;
    if (tp->syn_payload_acked) {
        NET_INC_STATS(sock_net(sk), MIB_ACTIVE);
        // The ACK counted SYN and data as two deliveries although one packet carried both.
        if (tp->delivered_count > 1) tp->delivered_count--;
    }
    tcp_fastopen_queue_syn_data(sk, synack);
}

// ---- the black-hole detector ----

extern "C" void tcp_fastopen_blackhole_mark(struct sock* sk) {
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (!READ_ONCE(tn->tcp_fastopen_blackhole_timeout)) return;
    // The stamp is written before the count is raised, with a release fence between. A reader that
    // sees the new count and passes its acquire fence also sees the new stamp, not an old one that
    // would end the pause early.
    WRITE_ONCE(tn->tfo_active_disable_stamp, jiffies);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_inc(&tn->tfo_active_disable_times);
    NET_INC_STATS(sock_net(sk), MIB_BLACKHOLE);
}

extern "C" bool tcp_fastopen_blackhole_active(struct sock* sk) {
    netns_tcp* tn = net_tcp(sock_net(sk));
    int timeout = READ_ONCE(tn->tcp_fastopen_blackhole_timeout);
    int times = atomic_read(&tn->tfo_active_disable_times);
    if (!timeout || !times) return false;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // Each further event doubles the pause, up to 64 times: a timeout of 3600 after three events
    // gives 3600 * 1000 << 2 = 14400000 jiffies.
    int mult = times - 1 < 6 ? times - 1 : 6;
    unsigned long span = ((unsigned long)timeout * 1000) << mult;
    if ((long)(jiffies - (READ_ONCE(tn->tfo_active_disable_stamp) + span)) < 0) return true;
    // The pause is over, but the count stays. This connection serves as a probe:
    // tcp_fastopen_ooo_fin_check clears the count if it works.
    tcp_sk(sk)->tfo_after_disable_check = 1;
    return false;
}

extern "C" bool tcp_fastopen_timeout_check(struct sock* sk, bool expired) {
    tcp_endpoint* tp = tcp_sk(sk);
    u8 rtx = conn_sk(sk)->retransmit_count;
    // Testing for exactly 2 retransmissions marks a connection once as its timeouts go on. If it
    // expires sooner, that marks it instead.
    if ((tp->syn_had_fastopen || tp->syn_carried_data || tp->syn_payload_acked) && (rtx == 2 || (rtx < 2 && expired))) {
        tcp_fastopen_blackhole_mark(sk);
        NET_INC_STATS(sock_net(sk), MIB_ACTIVE_FAIL);
        return true;
    }
    return false;
}

extern "C" void tcp_fastopen_ooo_fin_check(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->syn_had_fastopen) return;
    if (!tp->in_data_segments) {
        // With no data received in order, a lone out-of-order segment carrying a FIN suggests that
        // what came before it was dropped on the path.
        skbuff* only = rb_to_skb(rb_first(&tp->ooo_queue));
        if (only && rb_to_skb(rb_last(&tp->ooo_queue)) == only && (TCP_SKB_CB(only)->seg_flags & TCPHDR_FIN))
            tcp_fastopen_blackhole_mark(sk);
        return;
    }
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (tp->tfo_after_disable_check && atomic_read(&tn->tfo_active_disable_times)) {
        dst_record* dst = sk->sk_dst_cache;
        // Data did arrive, so active fast open works again and the next event starts from the
        // shortest pause. Loopback proves nothing about the network and does not count.
        if (!dst || !dst->dev || !(dst->dev->flags & IFF_LOOPBACK)) atomic_set(&tn->tfo_active_disable_times, 0);
    }
}

// ---- the TCP paths' entry points ----

// A listener's SYN: a fast-open child takes the SYN's data at once, or the
// SYN-ACK of the normal handshake carries the cookie the client should use.
extern "C" bool tcp_fastopen_conn_request(struct sock* sk, skbuff* skb, conn_request* req, const dst_record* dst) {
    // True means the SYN is fully dealt with and its child queued for accept. False leaves req to
    // the normal handshake, with a cookie stored in it if one is to be sent.
    tcp_fastopen_cookie foc = {};
    foc.len = -1;
    tcp_fastopen_cookie_parse(skb, &foc);
    bool syn_data = TCP_SKB_CB(skb)->seg_end != TCP_SKB_CB(skb)->seg_start + 1;
    if (foc.len < 0 && !syn_data) return false;
    struct sock* child = tcp_fastopen_accept_syn(sk, skb, req, &foc, dst);
    // Has to be stored before the SYN-ACK goes out below, since that too can carry a new cookie
    // when the client's matched the backup key.
    if (foc.len > 0) {
        size_t n = (size_t)foc.len < sizeof(req->fo_cookie) ? (size_t)foc.len : sizeof(req->fo_cookie);
        memcpy(req->fo_cookie, foc.val, n);
        req->fo_cookie_len = (s8)n;
        req->fo_cookie_exp = foc.exp;
    }
    if (!child) return false;
    tcp_synack_xmit_any(sk, req);
    if (!conn_accept_enqueue(sk, req, child)) conn_request_put(req);  // the queue's reference
    sk->sk_data_ready(sk);
    // The child is kept locked until it is queued and the listener woken, so its own packets
    // cannot be processed half-way. Then the reference from its creation goes.
    bh_unlock_sock(child);
    sock_put(child);
    return true;
}

extern "C" void tcp_fastopen_disconnect(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    // Runs first because it reads syn_had_fastopen, which is cleared below.
    tcp_fastopen_ooo_fin_check(sk);
    if (tp->fastopen_child_req) tcp_fastopen_request_remove(sk, tp->fastopen_child_req, false);
    tcp_fastopen_request_free(sk);
    inet_clear_bit(INET_FLAGS_DEFER_CONNECT, sk);
    tp->fastopen_fail_reason = 0;
    tp->syn_had_fastopen = tp->syn_fastopen_exp = tp->syn_carried_data = tp->syn_payload_acked = 0;
}

extern "C" void tcp_fastopen_sock_destroy(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    tcp_fastopen_ooo_fin_check(sk);
    // A child closed before its handshake ended still holds a request and a place in the
    // listener's queue; both are given back here.
    if (tp->fastopen_child_req) tcp_fastopen_request_remove(sk, tp->fastopen_child_req, false);
    tcp_fastopen_request_free(sk);
    tcp_fastopen_key_drop_sock(sk);
}
