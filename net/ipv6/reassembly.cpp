// IPv6 reassembly: the fragments of one packet are kept in a queue of the
// fragment-queue service keyed by addresses, identification and (for
// scoped destinations) the device, checked as they come, and handed back
// to the dispatch loop as one packet once complete; queues that time out
// answer with ICMPv6 time exceeded.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/inet_frag.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jhash.h>
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>

namespace {

// Collects the fragments of each IPv6 packet and rebuilds the packet when the last missing piece
// arrives. ipv6_reasm_receive is the way in: it refuses malformed headers, passes a fragment that
// is already a whole packet, and otherwise finds the queue and runs ipv6_reasm_enqueue under the
// queue lock, which calls ipv6_reasm_join once no byte is missing. The expiry timer takes the same
// lock and gives up on queues still incomplete. Whoever finishes a queue collects the references
// to drop in a counter, and they are put only after the lock is released.
constexpr drop_reason DROP_DUP_FRAG = (drop_reason)92;
constexpr drop_reason DROP_FRAG_REASM_TIMEOUT = (drop_reason)93;
constexpr int IP6_MIB_REASM_OVERLAPS = 37;

// Hashed and compared as raw bytes, so it must have no padding: 16 + 16 + 4 + 4 + 4 = 44. A new
// field needs the same care, or equal keys could differ in bytes that nobody set.
struct ipv6_reasm_key {
    in6_addr saddr;
    in6_addr daddr;
    u32 user;
    u32 id;
    int iif;
};
static_assert(sizeof(ipv6_reasm_key) == 44);

// The generic queue must stay the first member, because the code casts between frag_queue and this
// type in both directions. nhoffset is the offset, from the network header, of the next-header
// byte that names the fragment header; ecn is a set with one bit for each ECN code point seen.
struct ipv6_reasm_queue {
    frag_queue q;
    int iif;
    u16 nhoffset;
    u8 ecn;
};

// The reassembled traffic class's ECN bits by the set of code points seen
// (0xff: an invalid mix).
const u8 frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};

frag_family ip6_frags;

// Drops count references of a queue; the last one destroys it.
void ipv6_reasm_queue_put(frag_queue* q, int count) { frag_queue_put(q, count); }
int ip6frag_secret_interval;

void stat(net* ns, net_device* dev, int field) { ip6_stats_add(ns, dev ? inet6_dev_peek(dev) : nullptr, field, 1); }

void ipv6_reasm_queue_init(frag_queue* q, const void* a) {
    memcpy(q->key, a, sizeof(ipv6_reasm_key));
    ((ipv6_reasm_queue*)q)->ecn = 0;
}

// Runs when a queue's time is up. refs starts at 1 for the reference put at the end on every path,
// and frag_queue_finish adds those it frees. A queue completed just before the timer got the lock
// is left alone.
void ipv6_reasm_expire(wheel_timer* t) {
    frag_queue* q = container_of(t, frag_queue, timer);
    ipv6_reasm_queue* fq = (ipv6_reasm_queue*)q;
    net* ns = q->fqdir->ns;
    int refs = 1;
    skbuff* head = nullptr;
    rcu_read_lock();
    spin_lock(&q->lock);
    if (q->flags & INET_FRAG_COMPLETE) goto out;
    q->flags |= INET_FRAG_DROP;
    frag_queue_finish(q, &refs);
    // A namespace on its way out gets its fragments freed here, with no statistics and no ICMPv6
    // message.
    if (READ_ONCE(q->fqdir->dead)) {
        frag_queue_purge_frags(q, DROP_FRAG_REASM_TIMEOUT);
        goto out;
    }
    {
        net_device* dev = __dev_get_by_index(ns, fq->iif);
        if (!dev) goto out;
        stat(ns, dev, IP6_MIB_REASMFAILS);
        stat(ns, dev, IP6_MIB_REASMTIMEOUT);
        // Time exceeded quotes the start of the packet, so it is sent only if the fragment with
        // offset 0 has arrived.
        if (!(q->flags & INET_FRAG_FIRST_IN)) goto out;
        head = frag_queue_pull_first(q);
        if (!head) goto out;
        head->dev = dev;
        // The first fragment now belongs to this function alone, so the lock can go before
        // icmp6_send; the jump past the other unlock keeps it from being released twice.
        spin_unlock(&q->lock);
        icmp6_send(head, 3, 1, 0, nullptr);
        goto out_rcu_unlock;
    }
out:
    spin_unlock(&q->lock);
out_rcu_unlock:
    rcu_read_unlock();
    kfree_skb_reason(head, DROP_FRAG_REASM_TIMEOUT);
    ipv6_reasm_queue_put(q, refs);
}

// Turns the queue's fragments into one packet in skb, the fragment that arrived last. Called with
// the queue lock held. Returns 1 on success and -1 on failure; the queue is finished in both
// cases, so no later fragment can join it.
int ipv6_reasm_join(ipv6_reasm_queue* fq, skbuff* skb, skbuff* prev_tail, net_device* dev, int* refs) {
    net* ns = fq->q.fqdir->ns;
    frag_queue_finish(&fq->q, refs);
    u8 ecn = frag_ecn_table[fq->ecn];
    if (ecn == 0xff) goto out_fail;
    {
        void* reasm_data = frag_reasm_head_prepare(&fq->q, skb, prev_tail);
        if (!reasm_data) goto out_fail;
        // The transport header still marks the fragment header.
        unsigned fhoff = (unsigned)(skb_transport_header(skb) - skb_network_header(skb));
        // The length counts extension headers before the fragment header but not that header
        // itself. With 1000 bytes of data and 8 bytes of options, fhoff is 48 and the result is
        // 1000 + 48 - 40 = 1008.
        unsigned payload_len = (unsigned)fq->q.len + fhoff - sizeof(ipv6hdr);
        if (payload_len > 65535) {
            if (net_ratelimit()) pr_debug("IPv6: reassembly: packet too big\n");
            goto out_fail;
        }
        u8* nh = skb_network_header(skb);
        // Must come before the move below: the header that pointed to the fragment header now
        // names what follows it, and the fragment header's own bytes are about to be overwritten.
        nh[fq->nhoffset] = nh[fhoff];  // the fragment header's next header
        // Close the gap of the fragment header.
        memmove(skb->head + 8, skb->head, (size_t)(nh + fhoff - skb->head));
        // The headers moved up by 8 bytes, so their offsets follow; 0xffff marks a MAC header that
        // was never set and has to stay as it is.
        if (skb->mac_offset != 0xffff) skb->mac_offset = (u16)(skb->mac_offset + 8);
        skb->net_offset = (u16)(skb->net_offset + 8);
        skb_reset_transport_header(skb);
        frag_reasm_finish_chain(&fq->q, skb, reasm_data, true);
        skb->dev = dev;
        ipv6hdr* h = ipv6_hdr(skb);
        h->payload_len = (u16)payload_len;
        // ORs the combined ECN bits into the traffic class, whose lowest bit is bit 20 of the
        // first header word.
        h->word0 |= (u32)ecn << 20;
        IP6CB(skb)->nhoff = fq->nhoffset;
        // The flag makes ipv6_reasm_receive refuse a second fragment header in the same packet.
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = fq->q.max_size;
        // Enqueueing took the headers out of the hardware checksum; the rewritten ones are added
        // back so that it covers the packet from the network header on.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_partial(skb_network_header(skb), (int)(skb_transport_header(skb) -
                                                                     skb_network_header(skb)), skb->csum);
        stat(ns, dev, IP6_MIB_REASMOKS);
        // The chain now hangs on skb. The queue has to forget it, or destroying the queue would
        // release fragments that are part of the delivered packet.
        fq->q.rb_fragments = RB_ROOT;
        fq->q.fragments_tail = nullptr;
        fq->q.last_run_head = nullptr;
        return 1;
    }
out_fail:
    stat(ns, dev, IP6_MIB_REASMFAILS);
    return -1;
}

// Queues one fragment; *prob_offset gets the pointer of a parameter
// problem to send.
int ipv6_reasm_enqueue(ipv6_reasm_queue* fq, skbuff* skb, unsigned fhoff, u16 fragword, int* prob_offset,
                       int* refs) {
    // Called with the queue lock held. Returns 1 when skb has become the complete packet,
    // -EINPROGRESS when the queue keeps it, and another negative value on failure. When the
    // problem offset is set, skb is not freed here, since the caller still needs it for the ICMPv6
    // error.
    net* ns = fq->q.fqdir->ns;
    net_device* dev = skb->dev;
    int err = -ENOENT;
    if (fq->q.flags & INET_FRAG_COMPLETE) {
        kfree_skb_reason(skb, DROP_DUP_FRAG);
        return -ENOENT;
    }
    {
        // The offset field counts 8-byte units above three flag bits, so masking those bits gives
        // bytes directly. For 0x05a9 the offset is 0x5a8 = 1448 with the more-fragments bit set;
        // payload length 1456 and fhoff 40 then give end = 1448 + 1456 - 8 = 2896.
        int offset = fragword & ~7;
        int end = offset + (int)ipv6_hdr(skb)->payload_len - (int)(fhoff + 8 - sizeof(ipv6hdr));
        // The unsigned comparison also catches a negative end, which arises when the payload
        // length is smaller than the headers it should cover.
        if ((unsigned)end > 65535) {
            frag_queue_finish(&fq->q, refs);
            stat(ns, dev, IP6_MIB_REASMFAILS);
            *prob_offset = (int)fhoff + 2;
            return -1;
        }
        // Takes the headers up to and including the fragment header out of the checksum, leaving
        // the sum of the data alone.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), (int)fhoff + 8, 0));
        err = -EINVAL;
        if (!(fragword & 1)) {
            // A last fragment fixes the total length. It is refused if data beyond its end has
            // been seen already, or if an earlier last fragment gave a different end.
            if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len)) goto discard_fq;
            fq->q.flags |= INET_FRAG_LAST_IN;
            fq->q.len = end;
        } else {
            // Only the last fragment may have a length that is not a multiple of 8. The pointer 4
            // is the offset of the payload length field in the IPv6 header.
            if (end & 7) {
                frag_queue_finish(&fq->q, refs);
                stat(ns, dev, IP6_MIB_REASMFAILS);
                *prob_offset = 4;
                return -1;
            }
            // Until the last fragment arrives, len is just the highest end seen so far; after that
            // nothing may reach past it.
            if (end > fq->q.len) {
                if (fq->q.flags & INET_FRAG_LAST_IN) goto discard_fq;
                fq->q.len = end;
            }
        }
        // A fragment without data gives up the whole queue, with the -EINVAL set above.
        if (end == offset) goto discard_fq;
        err = -ENOMEM;
        // Moves data past the fragment header, so that from here on skb->len counts payload only.
        // The trim after it cuts bytes beyond the announced end, such as link-layer padding.
        if (!pskb_pull(skb, (unsigned)(skb_network_header(skb) - skb->data) + fhoff + 8)) goto discard_fq;
        err = pskb_trim_rcsum(skb, (unsigned)(end - offset));
        if (err) goto discard_fq;
        skbuff* prev_tail = fq->q.fragments_tail;
        err = frag_queue_insert_frag(&fq->q, skb, offset, end);
        if (err) {
            // An exact duplicate costs only itself and the queue goes on. Any other overlap
            // discards the queue.
            if (err == IPFRAG_DUP) {
                kfree_skb_reason(skb, DROP_DUP_FRAG);
                return -EINVAL;
            }
            stat(ns, dev, IP6_MIB_REASM_OVERLAPS);
            err = -EINVAL;
            goto discard_fq;
        }
        if (dev) fq->iif = dev->ifindex;
        fq->q.stamp = skb->timestamp;
        fq->q.tstamp_type = skb->stamp_kind;
        fq->q.meat += (int)skb->len;
        // Each code point sets its own bit: 2 sets bit value 4 and 3 sets 8, so a queue that saw
        // both looks up entry 12 in the table.
        fq->ecn |= (u8)(1 << (ipv6_tclass(ipv6_hdr(skb)) & 3));
        add_frag_mem_limit(fq->q.fqdir, skb->true_size);
        // Size of this fragment as a packet, headers included; the largest one becomes
        // frag_max_size of the result.
        unsigned fragsize = (unsigned)(skb->data - skb_network_header(skb)) + skb->len;
        if (fragsize > fq->q.max_size) fq->q.max_size = fragsize;
        // Only the first fragment's headers survive, so the place of the next-header byte is taken
        // from it.
        if (offset == 0) {
            fq->nhoffset = IP6CB(skb)->nhoff;
            fq->q.flags |= INET_FRAG_FIRST_IN;
        }
        // Comparing the flags for equality also rules out a queue already complete or dropped. As
        // overlaps never get in, meat equal to len means there is no hole.
        if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
            unsigned long orefdst = skb->dst_ref;
            skb->dst_ref = 0;
            err = ipv6_reasm_join(fq, skb, prev_tail, dev, refs);
            skb->dst_ref = orefdst;
            return err;
        }
        skb_dst_drop(skb);
        return -EINPROGRESS;
    }
// Gives up the queue together with the fragment in hand; the fragments queued before go when the
// queue is destroyed.
discard_fq:
    frag_queue_finish(&fq->q, refs);
    stat(ns, dev, IP6_MIB_REASMFAILS);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return err;
}

// Consumes skb, so callers must not touch it afterwards. pointer counts from the start of the IPv6
// header.
void header_error(skbuff* skb, net* ns, u8 code, unsigned pointer) {
    stat(ns, skb->dev, IP6_MIB_INHDRERRORS);
    icmp6_send_param_problem(skb, code, pointer);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

// Returns 1 when skb can go on to the next header, and a negative value when it was queued or
// freed.
int ipv6_reasm_receive(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    unsigned fhoff = (unsigned)(skb_transport_header(skb) - skb_network_header(skb));
    if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED) {
        header_error(skb, ns, 0, fhoff);
        return -1;
    }
    stat(ns, skb->dev, IP6_MIB_REASMREQDS);
    if (!ipv6_hdr(skb)->payload_len) {
        header_error(skb, ns, 0, fhoff);
        return -1;
    }
    // The pull may move the header data, so the fragment header's address is taken only after it.
    if (!pskb_may_pull(skb, (unsigned)(skb_transport_header(skb) - skb->data) + 8)) {
        header_error(skb, ns, 0, fhoff);
        return -1;
    }
    const u8* fh = skb_transport_header(skb);
    u16 fragword = get_unaligned_be16(fh + 2);
    u32 id = get_unaligned_be32(fh + 4);
    // The mask covers the offset and the more-fragments bit but leaves out the two reserved bits:
    // 0x0006 still counts as a whole packet.
    if (!(fragword & 0xfff9)) {
        // An atomic fragment: nothing to wait for.
        skb->trans_offset = (u16)(skb->trans_offset + 8);
        stat(ns, skb->dev, IP6_MIB_REASMOKS);
        // The fragment header stays in place here, and its first byte is the next-header field to
        // read on from.
        IP6CB(skb)->nhoff = (u16)fhoff;
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        IP6CB(skb)->frag_max_size = (u32)ipv6_hdr(skb)->payload_len + sizeof(ipv6hdr);
        return 1;
    }
    {
        // The first fragment must carry the start of the upper header.
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        int netoff = (int)(skb_network_header(skb) - skb->data);
        int off = ipv6_ext_skip(skb, netoff + (int)sizeof(ipv6hdr), &nexthdr);
        if (off >= 0 && !(fragword & ~7)) {
            // Smallest start of the upper header that is accepted: 20 bytes for TCP, 8 for UDP and
            // ICMPv6, 1 for anything else. A negative off, where the headers could not be
            // followed, is not treated as an error.
            int need = nexthdr == 6 ? 20 : nexthdr == 17 || nexthdr == 58 ? 8 : 1;
            if ((int)skb->len - off < need) {
                header_error(skb, ns, 3, 0);
                return -1;
            }
        }
    }
    const ipv6hdr* h = ipv6_hdr(skb);
    ipv6_reasm_key key{};
    key.saddr = h->saddr;
    key.daddr = h->daddr;
    key.id = id;
    int iif = skb->dev ? skb->dev->ifindex : 0;
    // The device is part of the key only for multicast and link-local destinations, whose
    // addresses mean something only on a link. For others, fragments of one packet may come in
    // through different devices.
    key.iif = (__ipv6_addr_type(&h->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) ? iif : 0;
    frag_dir* d = ns->ipv6.frags;
    // The lookup leaves no reference to put here, so the RCU read section is what keeps the queue
    // until enqueueing is over. References collected in refs are owned and may be put after it.
    rcu_read_lock();
    frag_queue* q = d ? frag_queue_lookup_create(d, &key) : nullptr;
    if (!q) {
        rcu_read_unlock();
        stat(ns, skb->dev, IP6_MIB_REASMFAILS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -1;
    }
    ipv6_reasm_queue* fq = (ipv6_reasm_queue*)q;
    int refs = 0, prob_offset = -1;
    spin_lock(&q->lock);
    fq->iif = iif;
    int ret = ipv6_reasm_enqueue(fq, skb, fhoff, fragword, &prob_offset, &refs);
    spin_unlock(&q->lock);
    rcu_read_unlock();
    if (refs) ipv6_reasm_queue_put(q, refs);
    // Sent once the lock is gone; -1 means no problem was reported. This is also where skb is
    // freed in that case.
    if (prob_offset >= 0) header_error(skb, ns, 0, (unsigned)prob_offset);
    return ret;
}

const inet6_upper_proto frag_protocol = {ipv6_reasm_receive, nullptr, INET6_PROTO_NOPOLICY};

u32 ipv6_reasm_key_words_hash(const u32* words, u32 len, u32 seed) { return jenkins_hash_words(words, len / 4, seed); }
u32 ipv6_reasm_hash(const void* data, u32 len, u32 seed) { return ipv6_reasm_key_words_hash((const u32*)data, len, seed); }
// Must give the same value as ipv6_reasm_hash for the same key, or lookups would search the wrong
// bucket. Both therefore end in one word hash, over 44 / 4 = 11 words.
u32 ipv6_reasm_obj_hash(const void* data, u32 len, u32 seed) {
    return ipv6_reasm_key_words_hash(((const frag_queue*)data)->key_words, len, seed);
}
int ipv6_reasm_key_cmp(rhashtable_compare_arg* arg, const void* ptr) {
    return !!memcmp(((const frag_queue*)ptr)->key, arg->key, sizeof(ipv6_reasm_key));
}

// ---- settings ----

// The thresholds bound each other.
ctl_table reasm_ns_template[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
};

// Creates the namespace's queue directory and its settings. The namespace fields are filled only
// when everything worked, so a failure leaves them untouched and undoes its own steps.
int ipv6_reasm_net_init(net* ns) {
    frag_dir* d = nullptr;
    int res = frag_dir_create(&d, &ip6_frags, ns);
    if (res < 0) return res;
    d->high_thresh = 4 * 1024 * 1024;
    d->low_thresh = 3 * 1024 * 1024;
    d->timeout = 60000;
    // Each namespace needs its own copy, because the entries point into its directory. The copy
    // must live as long as the registration.
    ctl_table* t = (ctl_table*)kmemdup(reasm_ns_template, sizeof(reasm_ns_template), GFP_KERNEL);
    if (!t) {
        frag_dir_destroy_later(d);
        return -ENOMEM;
    }
    t[0].data = &d->high_thresh;
    t[0].extra1 = &d->low_thresh;
    t[1].data = &d->low_thresh;
    t[1].extra2 = &d->high_thresh;
    t[2].data = &d->timeout;
    sysctl_table_head* h = net_sysctl_register(ns, "net/ipv6", t, 3);
    if (!h) {
        kfree(t);
        frag_dir_destroy_later(d);
        return -ENOMEM;
    }
    ns->ipv6.frags = d;
    ns->ipv6.frags_hdr = h;
    ns->ipv6.frags_tbl = t;
    return 0;
}

// First step of a namespace's teardown: no fragment is taken any more and
// the incomplete queues let theirs go.
void ipv6_reasm_net_pre_exit(net* ns) {
    if (ns->ipv6.frags) frag_dir_quiesce(ns->ipv6.frags);
}

// The settings go first, since their entries point into the directory and a reader could still
// reach it through them.
void ipv6_reasm_net_exit(net* ns) {
    if (ns->ipv6.frags_hdr) {
        unregister_sysctl_table(ns->ipv6.frags_hdr);
        kfree(ns->ipv6.frags_tbl);
    }
    if (ns->ipv6.frags) frag_dir_destroy_later(ns->ipv6.frags);
    ns->ipv6.frags = nullptr;
}

pernet_operations ipv6_reasm_ops = {{}, ipv6_reasm_net_init, ipv6_reasm_net_exit, nullptr, ipv6_reasm_net_pre_exit};

ctl_table reasm_global_table[] = {
    {"ip6frag_secret_interval", &ip6frag_secret_interval, sizeof(int), 0644, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
};

sysctl_table_head* reasm_sysctl;

}  // namespace

// Registers the parts in order, and each failure undoes the earlier ones. The protocol handler
// goes live before the namespaces have directories, which is why ipv6_reasm_receive copes with a
// null one by dropping the fragment.
extern "C" int ipv6_reasm_setup() {
    ip6_frags.constructor = ipv6_reasm_queue_init;
    ip6_frags.destructor = nullptr;
    ip6_frags.qsize = sizeof(ipv6_reasm_queue);
    ip6_frags.frag_expire = ipv6_reasm_expire;
    ip6_frags.frags_cache_name = "ip6-frags";
    ip6_frags.rhash_params.key_len = sizeof(ipv6_reasm_key);
    ip6_frags.rhash_params.key_offset = offsetof(frag_queue, key);
    ip6_frags.rhash_params.head_offset = offsetof(frag_queue, node);
    ip6_frags.rhash_params.automatic_shrinking = true;
    ip6_frags.rhash_params.hashfn = ipv6_reasm_hash;
    ip6_frags.rhash_params.obj_hashfn = ipv6_reasm_obj_hash;
    ip6_frags.rhash_params.obj_cmpfn = ipv6_reasm_key_cmp;
    int err = frag_family_setup(&ip6_frags);
    if (err) return err;
    if (inet6_upper_proto_add(&frag_protocol, IPPROTO_FRAGMENT) < 0) {
        frag_family_teardown(&ip6_frags);
        return -EAGAIN;
    }
    reasm_sysctl = register_sysctl_sz("net/ipv6", reasm_global_table, 1);
    if (!reasm_sysctl) {
        inet6_upper_proto_del(&frag_protocol, IPPROTO_FRAGMENT);
        frag_family_teardown(&ip6_frags);
        return -ENOMEM;
    }
    err = register_pernet_subsys(&ipv6_reasm_ops);
    if (err) {
        unregister_sysctl_table(reasm_sysctl);
        inet6_upper_proto_del(&frag_protocol, IPPROTO_FRAGMENT);
        frag_family_teardown(&ip6_frags);
    }
    return err;
}

// Once the namespaces are gone their directory pointers are null, so a fragment arriving before
// the handler is removed is dropped.
extern "C" void ipv6_reasm_cleanup() {
    unregister_sysctl_table(reasm_sysctl);
    unregister_pernet_subsys(&ipv6_reasm_ops);
    inet6_upper_proto_del(&frag_protocol, IPPROTO_FRAGMENT);
    frag_family_teardown(&ip6_frags);
}

extern "C" unsigned ipv6_reasm_frag_mem(net* ns) {
    return ns->ipv6.frags ? (unsigned)frag_mem_limit(ns->ipv6.frags) : 0;
}
