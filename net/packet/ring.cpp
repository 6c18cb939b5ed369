// Mapped receive and transmit rings of packet sockets.  Frames (versions 1
// and 2) or blocks of packets (version 3) pass between the kernel and the
// mapping's user through a status word at a fixed place in each.
#include <asm/mmu.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/flow_dissector.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/if_vlan.h>
#include <orvex/jiffies.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/net_namespace.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

#include "internal.h"

namespace {

enum { TPACKET_V1, TPACKET_V2, TPACKET_V3 };

// Frame and block status words.
constexpr u32 ST_KERNEL = 0, ST_USER = 0x1, ST_COPY = 0x2, ST_LOSING = 0x4, ST_CSUMNOTREADY = 0x8,
              ST_VLAN_VALID = 0x10, ST_BLK_TMO = 0x20, ST_VLAN_TPID_VALID = 0x40, ST_CSUM_VALID = 0x80,
              ST_GSO_TCP = 0x100, ST_TS_SOFTWARE = 0x20000000, ST_TS_RAW_HARDWARE = 0x80000000;
constexpr u32 TX_AVAILABLE = 0, TX_SEND_REQUEST = 0x1, TX_SENDING = 0x2, TX_WRONG_FORMAT = 0x4;

constexpr u32 BLK_HDR_LEN = 48;  // the version-3 block descriptor

// The user-visible layouts, in host byte order.
struct tp1_hdr {
    u32 status, len, snaplen;
    u16 mac, net;
    u32 sec, usec;
};
static_assert(sizeof(tp1_hdr) == 24);
struct tp2_hdr {
    u32 status, len, snaplen;
    u16 mac, net;
    u32 sec, nsec;
    u16 vlan_tci, vlan_tpid;
    u8 padding[4];
};
static_assert(sizeof(tp2_hdr) == 32);
struct tp3_hdr {
    u32 next_offset, sec, nsec, snaplen, len, status;
    u16 mac, net;
    u32 rxhash;
    u32 vlan_tci;
    u16 vlan_tpid;
    u8 padding[2];
    u8 padding2[8];
};
static_assert(sizeof(tp3_hdr) == 48);
struct tp3_block {
    u32 version, offset_to_priv, block_status, num_pkts, offset_to_first_pkt, blk_len;
    u64 seq_num;
    u32 first_sec, first_nsec, last_sec, last_nsec;
};
static_assert(sizeof(tp3_block) == 48);

// The ring request of options 5 and 13.
struct ring_req {
    u32 block_size, block_nr, frame_size, frame_nr;
    u32 retire_tmo, sizeof_priv, feature_req;
};

constexpr unsigned align16(unsigned x) { return (x + 15) & ~15u; }
constexpr unsigned align8(unsigned x) { return (x + 7) & ~7u; }

// The status change is published to the mapping's user.
void ring_flush(const void* p, unsigned len) {
    unsigned long a = (unsigned long)p;
    flush_dcache_range(a, a + len);
}

u32* frame_status(pkt_sock* po, u8* frame) { return (u32*)(frame + (po->ring_version == TPACKET_V3 ? 20 : 0)); }

u32 status_get(pkt_sock* po, u8* frame) { return __atomic_load_n(frame_status(po, frame), __ATOMIC_ACQUIRE); }

void status_set(pkt_sock* po, u8* frame, u32 v) {
    __atomic_store_n(frame_status(po, frame), v, __ATOMIC_RELEASE);
    ring_flush(frame_status(po, frame), 4);
}

u8* frame_at(pkt_ring* r, unsigned k) {
    unsigned b = k / r->frames_per_block;
    return r->pg_vec->blocks[b].addr + (k % r->frames_per_block) * r->frame_size;
}

unsigned ring_next(pkt_ring* r, unsigned k) { return k == r->frame_max ? 0 : k + 1; }
unsigned ring_prev(pkt_ring* r, unsigned k) { return k ? k - 1 : r->frame_max; }

// ---- block memory ----

void free_block_vec(pkt_block_vec* v) {
    if (!v) return;
    for (unsigned i = 0; i < v->count; i++) {
        if (!v->blocks[i].addr) continue;
        if (v->blocks[i].virt)
            vfree(v->blocks[i].addr);
        else
            free_pages((unsigned long)v->blocks[i].addr, v->order);
    }
    kfree(v);
}

// Blocks of one page are taken from the page allocator; larger blocks are
// virtually contiguous, because the mapping inserts every page of a block
// on its own and the tail pages of a compound allocation cannot be.
u8* alloc_one_block(unsigned order, bool* virt) {
    *virt = false;
    gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN;
    if (!order)
        if (unsigned long a = __get_free_pages(gfp | __GFP_NORETRY, 0)) return (u8*)a;
    if (void* v = vzalloc(PAGE_SIZE << order)) {
        *virt = true;
        return (u8*)v;
    }
    return order ? nullptr : (u8*)__get_free_pages(gfp | __GFP_RETRY_MAYFAIL, 0);
}

pkt_block_vec* alloc_block_vec(unsigned order, unsigned count) {
    pkt_block_vec* v = (pkt_block_vec*)kzalloc(sizeof(pkt_block_vec) + count * sizeof(v->blocks[0]), GFP_KERNEL);
    if (!v) return nullptr;
    v->order = order;
    v->count = count;
    for (unsigned i = 0; i < count; i++) {
        v->blocks[i].addr = alloc_one_block(order, &v->blocks[i].virt);
        if (!v->blocks[i].addr) {
            free_block_vec(v);
            return nullptr;
        }
    }
    return v;
}

// ---- time stamps ----

void now_real(timespec64* ts) { ktime_get_real_ts64(ts); }

}  // namespace

// The time stamp a ring frame carries for flags: the raw hardware stamp
// (flag 0x40), else the buffer's software stamp (flag 0x10); the status
// bit that names it, 0 when there is none.
u32 pkt_ring_timestamp(const skbuff* skb, u32 flags, timespec64* ts) {
    u64 hw = skb_shinfo(skb)->hw_stamp;
    if ((flags & 0x40) && hw) {
        *ts = ns_to_timespec64((s64)hw);
        return ST_TS_RAW_HARDWARE;
    }
    if ((flags & 0x10) && skb->timestamp && !skb->stamp_kind) {
        *ts = ns_to_timespec64((s64)skb->timestamp);
        return ST_TS_SOFTWARE;
    }
    return 0;
}

namespace {

// ---- version-3 blocks ----

tp3_block* block_desc(pkt_block_core* bc, unsigned i) { return (tp3_block*)bc->vec->blocks[i].addr; }

u32 block_status(pkt_block_core* bc, unsigned i) {
    return __atomic_load_n(&block_desc(bc, i)->block_status, __ATOMIC_ACQUIRE);
}

void block_open(pkt_block_core* bc, unsigned i) {
    tp3_block* d = block_desc(bc, i);
    d->seq_num = bc->next_seq++;
    d->num_pkts = 0;
    d->offset_to_first_pkt = d->blk_len = BLK_HDR_LEN + align8(bc->priv_size);
    timespec64 ts;
    now_real(&ts);
    d->first_sec = (u32)ts.tv_sec;
    d->first_nsec = (u32)ts.tv_nsec;
    d->offset_to_priv = BLK_HDR_LEN;
    d->version = bc->version;
    bc->active = (u16)i;
    bc->block_start = (u8*)d;
    bc->block_end = (u8*)d + bc->block_size;
    bc->next_packet = bc->last_packet = (u8*)d + d->offset_to_first_pkt;
    bc->frozen = 0;
}

void wait_for_fills(pkt_block_core* bc) {
    while (atomic_read(&bc->filling)) barrier();
}

// Hands the active block to user space with status s (0 from the receive
// path, 0x20 from the timer) and moves to the next block.
void block_close(pkt_sock* po, pkt_block_core* bc, u32 s) {
    tp3_block* d = block_desc(bc, bc->active);
    if (block_status(bc, bc->active) == ST_KERNEL) {
        if (!s) wait_for_fills(bc);
        s |= ST_USER;
        if (atomic_read(&po->drop_count)) s |= ST_LOSING;
        if (d->num_pkts) {
            tp3_hdr* last = (tp3_hdr*)bc->last_packet;
            last->next_offset = 0;
            d->last_sec = last->sec;
            d->last_nsec = last->nsec;
        } else {
            timespec64 ts;
            now_real(&ts);
            d->last_sec = (u32)ts.tv_sec;
            d->last_nsec = (u32)ts.tv_nsec;
        }
        ring_flush(d, bc->block_size);
        __atomic_store_n(&d->block_status, s, __ATOMIC_RELEASE);
        po->sk.sk_data_ready(&po->sk);
    }
    bc->active = (u16)(bc->active + 1 == bc->nr_blocks ? 0 : bc->active + 1);
}

// Opens the (new) active block, or freezes when user space still owns it.
// The block to fill, or none.
u8* block_dispatch_next(pkt_sock* po, pkt_block_core* bc) {
    if (block_status(bc, bc->active) & ST_USER) {
        bc->frozen = 1;
        po->counters[2]++;
        return nullptr;
    }
    block_open(bc, bc->active);
    return bc->next_packet;
}

// The place of a packet of len bytes in the active block (under the
// receive-queue lock); the fill is counted until block_fill_done.
u8* block_slot(pkt_sock* po, pkt_block_core* bc, const skbuff* skb, unsigned len) {
    if (bc->frozen) {
        if (block_status(bc, bc->active) & ST_USER) return nullptr;
        block_open(bc, bc->active);
    }
    u8* at;
    if (bc->next_packet + align8(len) < bc->block_end) {
        at = bc->next_packet;
    } else {
        block_close(po, bc, 0);
        at = block_dispatch_next(po, bc);
        if (!at) return nullptr;
    }
    tp3_block* d = (tp3_block*)bc->block_start;
    tp3_hdr* h = (tp3_hdr*)at;
    h->next_offset = align8(len);
    bc->last_packet = at;
    bc->next_packet += align8(len);
    d->blk_len += align8(len);
    d->num_pkts++;
    atomic_fetch_add(1, &bc->filling);
    h->status = 0;
    h->rxhash = (bc->features & 1) ? (skb->hash ? skb->hash : __skb_get_hash_net(sock_net(&po->sk), (skbuff*)skb)) : 0;
    return at;
}

void block_fill_done(pkt_block_core* bc) { atomic_fetch_sub(1, &bc->filling); }

int pkt_block_timer_expired(hrtimer* t);

// ---- set-up ----

int block_core_init(pkt_sock* po, pkt_ring* r, const ring_req* req) {
    pkt_block_core* bc = &r->bc;
    bc->vec = r->pg_vec;
    bc->next_seq = 1;
    bc->block_size = req->block_size;
    bc->nr_blocks = req->block_nr;
    bc->hdr_len = sizeof(tp3_hdr);
    bc->version = TPACKET_V3;
    po->counters[2] = 0;
    // A device of unknown speed, or none, retires blocks every 8 ms.
    u32 ms = req->retire_tmo ? req->retire_tmo : 8;
    bc->interval_ns = (u64)ms * 1000000ull;
    bc->priv_size = (u16)req->sizeof_priv;
    bc->max_packet = req->block_size - BLK_HDR_LEN - align8(req->sizeof_priv);
    bc->features = req->feature_req;
    atomic_set(&bc->filling, 0);
    hrtimer_setup(&bc->timer, pkt_block_timer_expired, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
    hrtimer_start_range_ns(&bc->timer, (ktime_t)bc->interval_ns, 0, HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
    block_open(bc, 0);
    return 0;
}

pkt_sock* timer_owner(hrtimer* t) {
    pkt_block_core* bc = container_of(t, pkt_block_core, timer);
    pkt_ring* r = container_of(bc, pkt_ring, bc);
    return container_of(r, pkt_sock, recv_ring);
}

int pkt_block_timer_expired(hrtimer* t) {
    pkt_sock* po = timer_owner(t);
    pkt_block_core* bc = &po->recv_ring.bc;
    {
        spinlock_irqsave_guard g(&po->sk.sk_receive_queue.lock);
        if (block_desc(bc, bc->active)->num_pkts && !bc->frozen) {
            wait_for_fills(bc);
            block_close(po, bc, ST_BLK_TMO);
            block_dispatch_next(po, bc);
        } else if (bc->frozen && !(block_status(bc, bc->active) & ST_USER)) {
            block_open(bc, bc->active);
        }
    }
    hrtimer_advance_expiry(t, hrtimer_clock_now(t), (ktime_t)bc->interval_ns);
    return HRTIMER_RESTART;
}

bool ring_mapped(pkt_sock* po) { return atomic_read(&po->map_count) > 0; }

}  // namespace

extern "C" int pkt_set_ring(struct sock* sk, const void* reqp, unsigned, bool closing, bool tx_ring) {
    pkt_sock* po = pkt_sk(sk);
    ring_req req{};
    memcpy(&req, reqp, po->ring_version == TPACKET_V3 ? 28 : 16);
    pkt_ring* r = tx_ring ? &po->send_ring : &po->recv_ring;
    if (!closing && (ring_mapped(po) || po->send_ring.pending)) return -EBUSY;
    pkt_block_vec* vec = nullptr;
    unsigned long* owners = nullptr;
    unsigned order = 0;
    pkt_ring fresh{};
    if (req.block_nr) {
        if (r->pg_vec) return -EBUSY;
        po->ring_hdr_len = po->ring_version == TPACKET_V3 ? 68 : 52;
        unsigned hdr = po->ring_hdr_len;
        if ((int)req.block_size <= 0 || req.block_size % PAGE_SIZE) return -EINVAL;
        if (po->ring_version == TPACKET_V3 && !tx_ring) {
            u64 need = (((u64)req.sizeof_priv + 7) & ~7ull) + BLK_HDR_LEN + hdr + po->ring_reserve;
            if (need > req.block_size) return -EINVAL;
        }
        if ((u64)req.frame_size < (u64)hdr + po->ring_reserve || req.frame_size % 16) return -EINVAL;
        unsigned fpb = req.block_size / req.frame_size;
        if (!fpb) return -EINVAL;
        if ((u64)fpb * req.block_nr > 0xffffffffull || fpb * req.block_nr != req.frame_nr) return -EINVAL;
        if (po->ring_version == TPACKET_V3 && tx_ring && (req.retire_tmo || req.sizeof_priv || req.feature_req))
            return -EINVAL;
        while ((PAGE_SIZE << order) < req.block_size) order++;
        vec = alloc_block_vec(order, req.block_nr);
        if (!vec) return -ENOMEM;
        fresh.pg_vec = vec;
        fresh.frames_per_block = fpb;
        fresh.frame_size = req.frame_size;
        if (!tx_ring) {
            if (po->ring_version == TPACKET_V3) {
                // The block state lives in the ring itself; it starts once
                // the ring is in place below.
            } else {
                owners = (unsigned long*)kzalloc(((req.frame_nr + 31) / 32) * sizeof(unsigned long), GFP_KERNEL);
                if (!owners) {
                    free_block_vec(vec);
                    return -ENOMEM;
                }
            }
        }
    } else if (req.frame_nr) {
        return -EINVAL;
    }

    // Stop the hook while the ring changes.
    spin_lock(&po->bind_lock);
    bool was_running = pkt_flag(po, PKT_HOOK_RUNNING);
    u16 num = po->hook_proto;
    if (was_running) {
        po->hook_proto = 0;
        if (po->fanout)
            pkt_fanout_unlink(sk);
        else
            dev_remove_pack(&po->hook);
        pkt_assign_flag(po, PKT_HOOK_RUNNING, false);
    }
    spin_unlock(&po->bind_lock);
    synchronize_rcu();

    int err = -EBUSY;
    pkt_block_vec* old_vec = nullptr;
    unsigned long* old_owners = nullptr;
    mutex_lock(&po->ring_lock);
    // A send may have started since the first look: its frames are still out.
    if (closing || (!ring_mapped(po) && !(tx_ring && po->send_ring.pending))) {
        if (r->bc.vec && !tx_ring) hrtimer_cancel(&r->bc.timer);
        {
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            old_vec = r->pg_vec;
            old_owners = r->owner_map;
            int pending = r->pending;
            *r = fresh;
            r->pending = pending;
            r->owner_map = owners;
            if (vec) {
                r->frame_max = req.frame_nr - 1;
                r->pg_vec_order = order;
                r->pg_vec_len = req.block_nr;
                r->pg_vec_pages = req.block_size / PAGE_SIZE;
            }
            if (!tx_ring) po->hook.func = po->recv_ring.pg_vec ? tpacket_rcv : pkt_rcv;
        }
        if (vec && !tx_ring && po->ring_version == TPACKET_V3) block_core_init(po, r, &req);
        skb_queue_purge(tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue);
        if (ring_mapped(po)) pr_err("af_packet: packet_mmap: vma is busy: %ld\n", (long)atomic_read(&po->map_count));
        err = 0;
    }
    mutex_unlock(&po->ring_lock);

    spin_lock(&po->bind_lock);
    if (was_running) {
        po->hook_proto = num;
        if (po->bound_ifindex >= 0) {
            if (po->fanout)
                pkt_fanout_link(sk);
            else
                dev_add_pack(&po->hook);
            pkt_assign_flag(po, PKT_HOOK_RUNNING, true);
        } else {
            sock_put(sk);
        }
    }
    spin_unlock(&po->bind_lock);

    if (err) {
        free_block_vec(vec);
        kfree(owners);
        return err;
    }
    free_block_vec(old_vec);
    kfree(old_owners);
    return 0;
}

extern "C" bool pkt_ring_exists(const struct sock* sk) {
    const pkt_sock* po = pkt_sk(sk);
    return po->recv_ring.pg_vec || po->send_ring.pg_vec;
}

// ---- mapping ----

namespace {

void ring_vma_open(vm_area_struct* vma) {
    struct sock* sk = ((socket*)vma->vm_file->private_data)->sk;
    if (sk) atomic_fetch_add(1, &pkt_sk(sk)->map_count);
}

void ring_vma_close(vm_area_struct* vma) {
    struct sock* sk = ((socket*)vma->vm_file->private_data)->sk;
    if (sk) atomic_fetch_sub(1, &pkt_sk(sk)->map_count);
}

const vm_area_operations ring_vm_ops = {
    .open = ring_vma_open,
    .close = ring_vma_close,
};

page* block_page(const pkt_block_vec* v, unsigned b, unsigned i) {
    u8* a = v->blocks[b].addr + i * PAGE_SIZE;
    return v->blocks[b].virt ? vmalloc_to_page(a) : virt_to_page(a);
}

}  // namespace

extern "C" int packet_mmap(file*, socket* sock, vm_area_struct* vma) {
    pkt_sock* po = pkt_sk(sock->sk);
    if (vma->vm_pgoff) return -EINVAL;
    pkt_ring* rings[2] = {&po->recv_ring, &po->send_ring};
    mutex_lock(&po->ring_lock);
    int err = -EINVAL;
    unsigned long expected = 0;
    for (pkt_ring* r : rings)
        if (r->pg_vec) expected += (unsigned long)r->pg_vec_len * r->pg_vec_pages * PAGE_SIZE;
    unsigned long size = vma->vm_end - vma->vm_start;
    if (expected && size == expected) {
        unsigned long at = vma->vm_start;
        err = 0;
        for (pkt_ring* r : rings) {
            if (!r->pg_vec) continue;
            for (unsigned b = 0; b < r->pg_vec_len && !err; b++) {
                for (unsigned i = 0; i < r->pg_vec_pages && !err; i++) {
                    page* p = block_page(r->pg_vec, b, i);
                    unsigned long one = 1;
                    err = vma_map_pages(vma, at, &p, &one);
                    at += PAGE_SIZE;
                }
            }
        }
        if (!err) {
            atomic_fetch_add(1, &po->map_count);
            vma->vm_ops = &ring_vm_ops;
        }
    }
    mutex_unlock(&po->ring_lock);
    return err;
}

// ---- room and poll ----

extern "C" int pkt_ring_room(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    pkt_ring* r = &po->recv_ring;
    if (!r->pg_vec) return 0;
    if (po->ring_version == TPACKET_V3) {
        unsigned n = r->bc.nr_blocks, c = r->bc.active, k = c + n / 4;
        if (k >= n) k -= n;
        if (block_status(&r->bc, k) == ST_KERNEL) return 2;
        return block_status(&r->bc, c) == ST_KERNEL ? 1 : 0;
    }
    unsigned n = r->frame_max + 1, c = r->head, k = c + n / 4;
    if (k >= n) k -= n;
    if (status_get(po, frame_at(r, k)) == ST_KERNEL) return 2;
    return status_get(po, frame_at(r, c)) == ST_KERNEL ? 1 : 0;
}

extern "C" u32 pkt_ring_poll(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    u32 mask = 0;
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        pkt_ring* r = &po->recv_ring;
        if (r->pg_vec) {
            bool ready;
            if (po->ring_version == TPACKET_V3) {
                pkt_block_core* bc = &r->bc;
                unsigned prev = bc->active ? bc->active - 1u : bc->nr_blocks - 1;
                ready = block_status(bc, prev) != ST_KERNEL;
            } else {
                ready = status_get(po, frame_at(r, ring_prev(r, r->head))) != ST_KERNEL;
            }
            if (ready) mask |= POLLIN | POLLRDNORM;
        }
        pkt_rcv_try_clear_pressure(sk);
    }
    {
        spinlock_irqsave_guard g(&sk->sk_write_queue.lock);
        pkt_ring* t = &po->send_ring;
        if (t->pg_vec && status_get(po, frame_at(t, t->head)) == TX_AVAILABLE) mask |= POLLOUT | POLLWRNORM;
    }
    return mask;
}

// ---- receive ----

namespace {

// The VLAN tag of a frame: the buffer's tag, or for datagram sockets an
// 802.1Q / 802.1ad header in the data.
bool frame_vlan(const skbuff* skb, bool dgram, u16* tci, u16* tpid) {
    if (skb->vlan_all) {
        *tci = skb->vlan_all & 0xffff;
        *tpid = (u16)(skb->vlan_all >> 16);
        return true;
    }
    if (!dgram || (skb->proto != htons(0x8100) && skb->proto != htons(0x88A8))) return false;
    u8 tag[2];
    if (skb_copy_bits(skb, 0, tag, 2)) return false;
    *tci = (u16)(tag[0] << 8 | tag[1]);
    *tpid = ntohs(skb->proto);
    return true;
}

void set_owner_bit(pkt_ring* r, unsigned k, bool on) {
    unsigned long m = 1ul << (k % 32);
    if (on)
        r->owner_map[k / 32] |= m;
    else
        r->owner_map[k / 32] &= ~m;
}

bool owner_bit(pkt_ring* r, unsigned k) { return (r->owner_map[k / 32] >> (k % 32)) & 1; }

}  // namespace

extern "C" int tpacket_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev) {
    struct sock* sk = (struct sock*)pt->af_packet_priv;
    pkt_sock* po = pkt_sk(sk);
    pkt_ring* r = &po->recv_ring;
    if (skb->pkttype == PACKET_LOOPBACK || dev_net(dev) != sock_net(sk)) {
        consume_skb(skb);
        return 0;
    }
    // A copy queued beside the ring may wait unread as long as the reader
    // likes: pages a sender lent go back to it first, copied while the
    // buffer is still as it came.
    bool may_copy = po->ring_version != TPACKET_V3 && po->copy_thresh &&
                    !(skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC));
    bool dgram = sk->sk_type == SOCK_DGRAM;
    u8* skb_head = skb->data;
    unsigned int skb_len = skb->len;
    if (dev->hdr_ops) {
        if (!dgram)
            skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
        else if (skb->pkttype == PACKET_OUTGOING)
            skb_pull(skb, (unsigned)(skb_network_header(skb) - skb_mac_header(skb)));
    }
    unsigned snaplen = skb->frags_unreadable ? skb_headlen(skb) : skb->len;
    skbuff* copy = nullptr;
    u8* slot = nullptr;
    unsigned frame_k = 0;
    unsigned mac, net;
    u32 status;
    if (sk->sk_filter) {
        // The filter's verdict caps what is captured; 0 drops the frame.
        if (sk_filter_trim_cap(sk, skb, 0)) goto drop_quiet;
        if (skb->len < snaplen) snaplen = skb->len;
    }
    if (pkt_rcv_has_room(sk, skb) == 0) {
        atomic_fetch_add(1, &po->drop_count);
        goto drop_quiet;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status = ST_USER | ST_CSUMNOTREADY;
    else if (skb->pkttype != PACKET_OUTGOING && skb->ip_summed == CHECKSUM_UNNECESSARY)
        status = ST_USER | ST_CSUM_VALID;
    else
        status = ST_USER;
    if (skb_shinfo(skb)->gso_size && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        status |= ST_GSO_TCP;
    if (dgram) {
        mac = net = align16(po->ring_hdr_len) + 16 + po->ring_reserve;
    } else {
        unsigned maclen = (unsigned)(skb_network_header(skb) - skb->data);
        net = align16(po->ring_hdr_len + (maclen < 16 ? 16 : maclen)) + po->ring_reserve + po->virtio_hdr_len;
        mac = net - maclen;
    }
    if (net > 65535) {
        atomic_fetch_add(1, &po->drop_count);
        goto drop_quiet;
    }
    if (po->ring_version != TPACKET_V3) {
        if (mac + snaplen > r->frame_size) {
            if (may_copy && atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
                copy = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_ref(skb);
                // The buffer itself is queued: the reader gets it as seen
                // here, with its link-layer header.
                if (copy == skb) skb_head = skb->data;
                if (copy) {
                    memset(copy->control_block, 0, sizeof(link_sockaddr));
                    skb_set_owner_r(copy, sk);
                }
            }
            int left = (int)r->frame_size - (int)mac;
            snaplen = left < 0 ? 0 : (unsigned)left;
        }
    } else if (mac + snaplen > r->bc.max_packet) {
        int left = (int)r->bc.max_packet - (int)mac;
        if (left < 0) {
            snaplen = 0;
            mac = (u16)r->bc.max_packet;
        } else {
            printk_once(KERN_ERR "af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n",
                        snaplen, (unsigned)left, mac);
            snaplen = (unsigned)left;
        }
    }
    {
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        if (po->ring_version == TPACKET_V3) {
            slot = block_slot(po, &r->bc, skb, mac + snaplen);
        } else {
            frame_k = r->head;
            u8* f = frame_at(r, frame_k);
            if (status_get(po, f) == ST_KERNEL && !owner_bit(r, frame_k)) {
                slot = f;
                set_owner_bit(r, frame_k, true);
            }
        }
        if (!slot) {
            atomic_fetch_add(1, &po->drop_count);
        } else {
            if (po->ring_version != TPACKET_V3) {
                r->head = ring_next(r, r->head);
                if (atomic_read(&po->drop_count)) status |= ST_LOSING;
            }
            po->counters[0]++;
            if (copy) {
                status |= ST_COPY;
                __skb_queue_tail(&sk->sk_receive_queue, copy);
                copy = nullptr;
                sk->sk_data_ready(sk);
            }
        }
    }
    if (!slot) {
        sk->sk_data_ready(sk);
        if (copy) kfree_skb(copy);
        goto drop_quiet;
    }
    if (snaplen) skb_copy_bits(skb, 0, slot + mac, (int)snaplen);
    {
        timespec64 ts;
        u32 ts_status = pkt_ring_timestamp(skb, po->ring_ts_flags | 0x10, &ts);
        if (!ts_status) now_real(&ts);
        status |= ts_status;
        u16 tci = 0, tpid = 0;
        bool vlan = frame_vlan(skb, dgram, &tci, &tpid);
        unsigned addr_at;
        switch (po->ring_version) {
        case TPACKET_V1:
        case TPACKET_V2: {
            // The two share their first 24 bytes; the sub-second field is
            // in microseconds in version 1, nanoseconds in version 2.
            tp1_hdr* h = (tp1_hdr*)slot;
            h->len = skb->len;
            h->snaplen = snaplen;
            h->mac = (u16)mac;
            h->net = (u16)net;
            h->sec = (u32)ts.tv_sec;
            h->usec = (u32)(po->ring_version == TPACKET_V1 ? ts.tv_nsec / 1000 : ts.tv_nsec);
            addr_at = align16(po->ring_version == TPACKET_V1 ? sizeof(tp1_hdr) : sizeof(tp2_hdr));
            if (po->ring_version == TPACKET_V1) break;
            tp2_hdr* h2 = (tp2_hdr*)slot;
            h2->vlan_tci = vlan ? tci : 0;
            h2->vlan_tpid = vlan ? tpid : 0;
            if (vlan) status |= ST_VLAN_VALID | ST_VLAN_TPID_VALID;
            memset(h2->padding, 0, sizeof(h2->padding));
            break;
        }
        default: {
            tp3_hdr* h = (tp3_hdr*)slot;
            h->vlan_tci = vlan ? tci : 0;
            h->vlan_tpid = vlan ? tpid : 0;
            if (vlan) status |= ST_VLAN_VALID | ST_VLAN_TPID_VALID;
            h->status |= status;
            h->snaplen = snaplen;
            h->len = skb->len;
            h->mac = (u16)mac;
            h->net = (u16)net;
            h->sec = (u32)ts.tv_sec;
            h->nsec = (u32)ts.tv_nsec;
            memset(h->padding, 0, sizeof(h->padding));
            memset(h->padding2, 0, sizeof(h->padding2));
            addr_at = align16(sizeof(tp3_hdr));
            break;
        }
        }
        link_sockaddr* sll = (link_sockaddr*)(slot + addr_at);
        memset(sll, 0, sizeof(*sll));
        pkt_fill_link_addr(sll, skb, dev);
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        u16 proto = skb->proto;
        if (dgram && (proto == htons(0x8100) || proto == htons(0x88A8))) {
            u8 inner[2];
            if (!skb_copy_bits(skb, 2, inner, 2)) proto = htons((u16)(inner[0] << 8 | inner[1]));
        }
        sll->sll_protocol = proto;
        sll->sll_pkttype = skb->pkttype;
        sll->sll_ifindex = pkt_flag(po, PKT_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
    }
    if (po->ring_version != TPACKET_V3) {
        ring_flush(slot, mac + snaplen);
        {
            spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
            status_set(po, slot, status);
            set_owner_bit(r, frame_k, false);
        }
        sk->sk_data_ready(sk);
    } else {
        block_fill_done(&r->bc);
    }
    // The stack may still hold this buffer (the receive path shares it
    // with every tap): it must get it back as it came.
    if (skb_head != skb->data) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
    consume_skb(skb);
    return 0;
drop_quiet:
    if (skb_head != skb->data) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
    kfree_skb(skb);
    return 0;
}

// ---- transmit ----

namespace {

// A transmit frame lent to the stack: its pages are the buffer's fragments,
// so the frame goes back to user space only when no buffer holds them any
// more (the last holder freed, or the bytes copied for a receiver).  The
// buffer's destructor is no guide: the loopback device runs it before the
// receivers have read a byte.
struct ring_tx_record {
    zc_record_base base;
    pkt_sock* po;  // holds a socket reference
    u8* frame;
};

void ring_frame_release(skbuff* skb, zc_record_base* rec, bool) {
    ring_tx_record* t = (ring_tx_record*)rec;
    pkt_sock* po = t->po;
    {
        // The ring cannot be replaced under this lock (only freed after).
        spinlock_irqsave_guard g(&po->sk.sk_receive_queue.lock);
        if (po->send_ring.pg_vec) {
            u8* frame = t->frame;
            timespec64 ts;
            u32 bit = skb ? pkt_ring_timestamp(skb, po->ring_ts_flags, &ts) : 0;
            if (bit) {
                switch (po->ring_version) {
                case TPACKET_V1:
                    ((tp1_hdr*)frame)->sec = (u32)ts.tv_sec;
                    ((tp1_hdr*)frame)->usec = (u32)(ts.tv_nsec / 1000);
                    break;
                case TPACKET_V2:
                    ((tp2_hdr*)frame)->sec = (u32)ts.tv_sec;
                    ((tp2_hdr*)frame)->nsec = (u32)ts.tv_nsec;
                    break;
                default:
                    ((tp3_hdr*)frame)->sec = (u32)ts.tv_sec;
                    ((tp3_hdr*)frame)->nsec = (u32)ts.tv_nsec;
                    break;
                }
            }
            status_set(po, frame, TX_AVAILABLE | bit);
            po->send_ring.pending--;
        }
    }
    complete(&po->send_done);
    sock_put(&po->sk);
    kfree(t);
}

const zc_record_ops ring_tx_ops = {ring_frame_release, nullptr};

}  // namespace

// The destructor of ring transmit buffers: the write memory goes back; the
// frame itself is released by its record (above).
extern "C" void pkt_ring_buf_release(skbuff* skb) { sk_wbuf_uncharge(skb); }

namespace {

// The length and data offset of a transmit frame, or an error.
int tx_frame_layout(socket* sock, pkt_sock* po, u8* frame, unsigned size_max, unsigned* len, unsigned* off) {
    unsigned l, mac, net;
    if (po->ring_version == TPACKET_V3) {
        tp3_hdr* h = (tp3_hdr*)frame;
        if (h->next_offset) {
            pr_warn_once("af_packet: variable sized slot not supported");
            return -EINVAL;
        }
        l = h->len;
        mac = h->mac;
        net = h->net;
    } else {
        // Versions 1 and 2 share the first 16 bytes.
        tp1_hdr* h = (tp1_hdr*)frame;
        l = h->len;
        mac = h->mac;
        net = h->net;
    }
    if (l > size_max) {
        pr_err("af_packet: packet size is too long (%d > %d)\n", (int)l, (int)size_max);
        return -EMSGSIZE;
    }
    unsigned o = po->ring_hdr_len - 20;
    if (pkt_flag(po, PKT_TX_HAS_OFF)) {
        unsigned want = sock->type == SOCK_DGRAM ? net : mac;
        if (want < o || want > po->send_ring.frame_size - l) return -EINVAL;
        o = want;
    }
    *len = l;
    *off = o;
    return 0;
}

// Lends len bytes of a frame to buf as fragments of at most one page each,
// every one holding a reference on its page; their size is write memory.
int tx_attach_frame_pages(struct sock* sk, skbuff* skb, u8* data, unsigned len) {
    skbuff_shinfo* sh = skb_shinfo(skb);
    unsigned added = 0;
    while (len) {
        unsigned long a = (unsigned long)data;
        unsigned in_page = (unsigned)(a & (PAGE_SIZE - 1));
        unsigned chunk = PAGE_SIZE - in_page < len ? (unsigned)PAGE_SIZE - in_page : len;
        if (sh->nr_frags == MAX_SKB_FRAGS) {
            pr_err("af_packet: Packet exceed the number of skb frags(%u)\n", (unsigned)MAX_SKB_FRAGS);
            refcount_add((int)added, &sk->sk_wmem_alloc);
            return -EFAULT;
        }
        page* pg = is_vmalloc_addr(data) ? vmalloc_to_page(data) : virt_to_page(data);
        get_page(pg);
        skb_add_frag(skb, sh->nr_frags, pg, in_page, chunk, chunk);
        added += chunk;
        data += chunk;
        len -= chunk;
    }
    refcount_add((int)added, &sk->sk_wmem_alloc);
    return 0;
}

// The virtio header leading a frame's data (vh): its header length covers
// a checksum the device is asked to fill; -EINVAL when it does not fit.
int tx_frame_vnet_hdr(pkt_sock* po, u8** data, unsigned* len, pkt_vnet_hdr* vh) {
    unsigned vlen = po->virtio_hdr_len;
    if (*len < vlen) return -EINVAL;
    memcpy(vh, *data, sizeof(*vh));
    *data += vlen;
    *len -= vlen;
    if ((vh->flags & 1) && (unsigned)vh->csum_start + vh->csum_offset + 2 > vh->hdr_len)
        vh->hdr_len = (u16)(vh->csum_start + vh->csum_offset + 2);
    return vh->hdr_len > *len ? -EINVAL : 0;
}

// A buffer for one frame: the link-layer header (or the virtio header's
// header length, when longer) in the linear part, built for datagram
// sockets, copied for raw ones; the rest the frame's pages.
skbuff* tx_frame_build(socket* sock, const pkt_dest* d, u8* data, unsigned len, const pkt_vnet_hdr* vh, bool nonblock,
                       int* errp) {
    struct sock* sk = sock->sk;
    net_device* dev = d->dev;
    bool raw = sock->type == SOCK_RAW;
    unsigned reserve = raw ? dev->hard_header_len : 0;
    unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    unsigned copylen = vh && vh->hdr_len > dev->hard_header_len ? vh->hdr_len : dev->hard_header_len;
    int err;
    skbuff* skb = sock_alloc_send_skb(sk, hlen + dev->needed_tailroom + 20 + copylen - dev->hard_header_len, nonblock,
                                      &err);
    if (!skb) {
        *errp = err;
        return nullptr;
    }
    skb_reserve_head(skb, hlen);
    skb_reset_network_header(skb);
    unsigned head = 0;
    err = -EINVAL;
    if (!raw) {
        int off = dev->hdr_ops && dev->hdr_ops->create
                      ? dev->hdr_ops->create(skb, dev, d->proto, d->addr, nullptr, len)
                      : 0;
        if (off < 0 || !len) goto out_free;
        skb_reset_mac_header(skb);
    } else {
        if (reserve) {
            skb_reserve_head(skb, (unsigned)-(int)reserve);
            skb_reset_network_header(skb);
            skb->net_offset = (u16)(skb->net_offset + reserve);
        }
        skb_reset_mac_header(skb);
        head = copylen < len ? copylen : len;
        memcpy(skb_put(skb, head), data, head);
        if (len < reserve ||
            (dev->hdr_ops && dev->hdr_ops->validate && !dev->hdr_ops->validate((const char*)skb->data, len)))
            goto out_free;
    }
    err = tx_attach_frame_pages(sk, skb, data + head, len - head);
    if (err) goto out_free;
    err = -EMSGSIZE;
    if (!vh && len > dev->mtu + reserve &&
        !(dev->type == ARPHRD_ETHER && len >= 14 && skb->data[12] == 0x81 && skb->data[13] == 0x00))
        goto out_free;
    skb->proto = d->proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    if (raw) skb->net_offset = (u16)(skb->mac_offset + reserve);
    pkt_derive_headers(skb, raw);
    err = -EINVAL;
    if (vh && pkt_vnet_hdr_apply(skb, vh)) goto out_free;
    return skb;
out_free:
    kfree_skb(skb);
    *errp = err;
    return nullptr;
}

}  // namespace

extern "C" int pkt_ring_send(socket* sock, msghdr* msg) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    pkt_ring* r = &po->send_ring;
    mutex_lock(&po->ring_lock);
    int err;
    long sent = 0;
    pkt_dest d{};
    if (!r->pg_vec) {
        err = -EBUSY;
        goto out;
    }
    err = pkt_send_dest(sock, msg, &d);
    if (err) goto out;
    {
        unsigned reserve = sock->type == SOCK_RAW ? d.dev->hard_header_len : 0;
        unsigned size_max = r->frame_size - po->ring_hdr_len + 20;
        if (!po->virtio_hdr_len && size_max > d.dev->mtu + reserve + 4) size_max = d.dev->mtu + reserve + 4;
        bool wait = !(msg->msg_flags & MSG_DONTWAIT);
        long timeo = wait ? sk->sk_sndtimeo : 0;
        reinit_completion(&po->send_done);
        for (;;) {
            u8* frame = frame_at(r, r->head);
            if (status_get(po, frame) != TX_SEND_REQUEST) {
                if (!wait || !r->pending) break;
                mutex_unlock(&po->ring_lock);
                long left = wait_for_completion_interruptible_timeout(&po->send_done, (unsigned long)timeo);
                mutex_lock(&po->ring_lock);
                if (left < 0) {
                    err = -ERESTARTSYS;
                    goto out_put;
                }
                if (!left) {
                    err = -ETIMEDOUT;
                    goto out_put;
                }
                timeo = left;
                if (!r->pg_vec) {
                    err = -EBUSY;
                    goto out_put;
                }
                continue;
            }
            unsigned len = 0, off = 0;
            skbuff* skb = nullptr;
            int ferr = tx_frame_layout(sock, po, frame, size_max, &len, &off);
            u8* data = frame + off;
            pkt_vnet_hdr vh{};
            if (!ferr && po->virtio_hdr_len) ferr = tx_frame_vnet_hdr(po, &data, &len, &vh);
            if (!ferr) {
                skb = tx_frame_build(sock, &d, data, len, po->virtio_hdr_len ? &vh : nullptr, !wait, &ferr);
                if (!skb && ferr == -ENOBUFS && sent) break;
                if (!skb && (ferr == -EAGAIN || ferr == -ENOBUFS)) {
                    // No memory for the buffer: the frame stays a send request.
                    if (sent) break;
                    err = ferr;
                    goto out_put;
                }
            }
            if (ferr) {
                if (pkt_flag(po, PKT_TP_LOSS)) {
                    status_set(po, frame, TX_AVAILABLE);
                    r->head = ring_next(r, r->head);
                    continue;
                }
                status_set(po, frame, TX_WRONG_FORMAT);
                err = ferr;
                goto out_put;
            }
            ring_tx_record* rec = (ring_tx_record*)kmalloc(sizeof(*rec), sk->sk_allocation);
            if (!rec) {
                // As a buffer that could not be had: the frame stays a send request.
                kfree_skb(skb);
                if (sent) break;
                err = -ENOBUFS;
                goto out_put;
            }
            rec->base.ops = &ring_tx_ops;
            atomic_set(&rec->base.refs, 1);
            rec->base.flags = SKB_SH_ZEROCOPY | SKB_SH_SHARED_FRAG;
            rec->po = po;
            rec->frame = frame;
            sock_hold(sk);
            skb->release_hook = pkt_ring_buf_release;
            status_set(po, frame, TX_SENDING);
            {
                irq_save_guard g;
                r->pending++;
            }
            skb_zcopy_attach(skb, &rec->base, false);
            int x = pkt_xmit(sk, skb);
            if (x > 0 && x != 2) x = -ENOBUFS;
            if (x < 0 && status_get(po, frame) == TX_AVAILABLE) {
                status_set(po, frame, TX_SEND_REQUEST);
                err = x;
                goto out_put;
            }
            r->head = ring_next(r, r->head);
            sent += len;
        }
        err = (int)sent;
    }
out_put:
    dev_ref_put(d.dev);
out:
    mutex_unlock(&po->ring_lock);
    return err;
}
