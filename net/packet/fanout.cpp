// Packet-socket fanout groups: sockets bound to one protocol and device
// share a single receive hook that hands each frame to exactly one member,
// chosen by flow hash, round robin, processor, rollover, random choice,
// receive queue or a selection program, optionally rolling over from a
// member without room.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/flow_dissector.h>
#include <orvex/ip.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/cpumask.h>
#include <orvex/string.h>

#include "internal.h"

// Joining finds or creates a group in the global list under fanout_mutex and, if the socket's own
// hook was running, replaces it with the group's hook. Frames then enter through that hook, which
// picks a slot in the member array, may move on to another member through the rollover search, and
// calls the chosen member's own handler directly. A group counts the sockets that belong to it
// separately from those linked for receiving. A socket has to be unlinked before it leaves,
// because the last one to leave frees the group.
enum { FANOUT_HASH, FANOUT_LB, FANOUT_CPU, FANOUT_ROLLOVER, FANOUT_RND, FANOUT_QM, FANOUT_CBPF, FANOUT_EBPF };
enum {
    FANOUT_FLAG_ROLLOVER = 0x10,
    FANOUT_FLAG_UNIQUEID = 0x20,
    FANOUT_FLAG_IGNORE_OUTGOING = 0x40,
    FANOUT_FLAG_DEFRAG = 0x80
};
enum { ROOM_NONE, ROOM_LOW, ROOM_NORMAL };

struct pkt_rollover {
    unsigned last;
    u32 rollovers, large_flow_rollovers, failed;
    u32 history[8];
};

struct pkt_fanout {
    net* ns;
    u32 member_count;
    u32 max_members;
    u16 id;
    u8 mode;
    u8 flags;
    u32 rr_counter;
    bpf_program* prog;
    list_head list;
    // Sockets that joined, whether or not they are receiving, capped at max_members. member_count
    // covers only the linked ones, so it never exceeds this and members[] cannot overflow.
    u32 socket_count;
    spinlock_t lock;
    packet_handler hook;
    struct sock* members[];
};

namespace {

DEFINE_MUTEX(fanout_mutex);
LIST_HEAD(fanout_list);
u16 fanout_next_id;

}  // namespace

// Room for one more frame: normal above a quarter of the buffer, or of
// the receive ring.
int pkt_rcv_has_room(struct sock* sk, const skbuff* skb) {
    if (pkt_sk(sk)->hook.func == tpacket_rcv) return pkt_ring_room(sk);
    // The frame being offered counts as already queued. With a 200000-byte buffer, 160000 bytes
    // queued and a 1000-byte frame, 39000 remain, which is not above 50000, so the answer is
    // ROOM_LOW.
    int avail = sk->sk_rcvbuf - atomic_read(&sk->sk_backlog.rmem_alloc) - (skb ? (int)skb->true_size : 0);
    if (avail > (sk->sk_rcvbuf >> 2)) return ROOM_NORMAL;
    return avail > 0 ? ROOM_LOW : ROOM_NONE;
}

void pkt_rcv_try_clear_pressure(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    if (pkt_flag(po, PKT_PRESSURE) && pkt_rcv_has_room(sk, nullptr) == ROOM_NORMAL) pkt_assign_flag(po, PKT_PRESSURE, false);
}

namespace {

// Writes the flag only when the state changes, so a steady stream of frames causes no atomic write
// to the shared flag word for each one.
int pkt_rcv_pressure_update(struct sock* sk, const skbuff* skb) {
    pkt_sock* po = pkt_sk(sk);
    int room = pkt_rcv_has_room(sk, skb);
    bool pressed = room != ROOM_NORMAL;
    if (pkt_flag(po, PKT_PRESSURE) != pressed) pkt_assign_flag(po, PKT_PRESSURE, pressed);
    return room;
}

// Counts a flow as large when its hash fills at least five of the eight history slots, measured
// before this frame is recorded. Overwriting a random slot lets old flows fade without keeping
// timestamps or an order.
bool large_flow(pkt_rollover* r, const skbuff* skb) {
    u32 h = skb->hash;
    int count = 0;
    for (u32 v : r->history) count += v == h;
    unsigned victim = get_random_u32() % 8;
    if (r->history[victim] != h) r->history[victim] = h;
    return count > 4;
}

// Needs a member with rollover state. That holds because a group's members share its mode and
// flags, and joining allocates the state whenever either one calls for rollover.
unsigned pkt_fanout_rollover(pkt_fanout* f, skbuff* skb, unsigned idx, bool try_self, unsigned num) {
    pkt_sock* po = pkt_sk(f->members[idx]);
    pkt_rollover* r = po->rollover;
    int room = ROOM_NONE;
    if (try_self) {
        room = pkt_rcv_pressure_update(&po->sk, skb);
        // A member that is running low keeps its small flows, so their frames stay on one socket,
        // and gives up only large ones. With no room at all, every flow moves on.
        if (room == ROOM_NORMAL || (room == ROOM_LOW && !large_flow(r, skb))) return idx;
    }
    // The search resumes where the previous one succeeded. The remembered slot may lie past the
    // end after members were unlinked, so it is clamped: with last at 5 and three members left, it
    // starts at slot 2.
    unsigned start = r->last < num - 1 ? r->last : num - 1, i = start;
    do {
        pkt_sock* pi = pkt_sk(f->members[i]);
        if (i != idx && !pkt_flag(pi, PKT_PRESSURE) && pkt_rcv_pressure_update(&pi->sk, skb) == ROOM_NORMAL) {
            if (i != start) r->last = i;
            __atomic_add_fetch(&r->rollovers, 1, __ATOMIC_RELAXED);
            if (room == ROOM_LOW) __atomic_add_fetch(&r->large_flow_rollovers, 1, __ATOMIC_RELAXED);
            return i;
        }
        if (++i == num) i = 0;
    } while (i != start);
    // After a full circle without success the original choice stands, and that member's handler
    // deals with the frame itself.
    __atomic_add_fetch(&r->failed, 1, __ATOMIC_RELAXED);
    return idx;
}

int pkt_fanout_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev) {
    pkt_fanout* f = (pkt_fanout*)pt->af_packet_priv;
    // Read once, so that every index below is computed against the same count even while members
    // are linked or unlinked on other processors.
    unsigned num = READ_ONCE(f->member_count);
    if (dev_net(dev) != f->ns || !num) {
        kfree_skb(skb);
        return 0;
    }
    if (f->flags & FANOUT_FLAG_DEFRAG) {
        skb = ip_check_defrag(f->ns, skb, 0x30005);
        // A null result means the fragment was kept for reassembly or consumed, so there is
        // nothing left to deliver or free here.
        if (!skb) return 0;
    }
    unsigned idx = 0;
    switch (f->mode) {
    case FANOUT_HASH:
    default:
        // Scales the 32-bit hash to a slot without a division: hash 0x80000000 with four members
        // gives slot 2. The symmetric hash puts both directions of a connection on the same
        // member.
        idx = (unsigned)(((u64)__skb_get_hash_symmetric_net(f->ns, skb) * num) >> 32);
        break;
    case FANOUT_LB: idx = __atomic_add_fetch(&f->rr_counter, 1, __ATOMIC_RELAXED) % num; break;
    case FANOUT_CPU: idx = smp_processor_id() % num; break;
    case FANOUT_RND: idx = (unsigned)(((u64)get_random_u32() * num) >> 32); break;
    case FANOUT_QM: idx = skb->tx_queue % num; break;
    case FANOUT_ROLLOVER: idx = pkt_fanout_rollover(f, skb, 0, false, num); break;
    case FANOUT_CBPF:
    case FANOUT_EBPF: {
        bpf_program* prog = READ_ONCE(f->prog);
        // Until a program is attached, frames go to slot 0. The control block is cleared first so
        // the program cannot read what an earlier layer left there, and the modulo keeps any
        // result within the array.
        if (prog) {
            memset(skb->control_block, 0, sizeof(skb->control_block));
            idx = prog->run(skb, prog->insns) % num;
        }
        break;
    }
    }
    if (f->mode != FANOUT_ROLLOVER && (f->flags & FANOUT_FLAG_ROLLOVER))
        idx = pkt_fanout_rollover(f, skb, idx, true, num);
    pkt_sock* po = pkt_sk(f->members[idx]);
    return po->hook.func(skb, dev, &po->hook, orig_dev);
}

pkt_fanout* find(net* ns, u16 id) {
    pkt_fanout* f;
    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id && f->ns == ns) return f;
    }
    return nullptr;
}

} // namespace

extern "C" bool pkt_fanout_match(packet_handler* pt, struct sock* sk) {
    if (!sk || sk->sk_family != AF_PACKET) return false;
    return pkt_sk(sk)->fanout == pt->af_packet_priv;
}

extern "C" int pkt_fanout_join(struct sock* sk, u16 id, u8 mode, u8 flags, u32 max_members) {
    pkt_sock* po = pkt_sk(sk);
    if (mode > FANOUT_EBPF || (mode == FANOUT_ROLLOVER && (flags & FANOUT_FLAG_ROLLOVER))) return -EINVAL;
    if (flags & ~(FANOUT_FLAG_ROLLOVER | FANOUT_FLAG_UNIQUEID | FANOUT_FLAG_IGNORE_OUTGOING | FANOUT_FLAG_DEFRAG))
        return -EINVAL;
    mutex_lock(&fanout_mutex);
    int err = -EALREADY;
    pkt_rollover* r = nullptr;
    pkt_fanout* f = nullptr;
    net* ns = sock_net(sk);
    if (po->fanout) goto out;
    // Allocated before the spinlock below is taken, since GFP_KERNEL may sleep. If the join fails
    // later, r is still set and is freed at the end.
    if (mode == FANOUT_ROLLOVER || (flags & FANOUT_FLAG_ROLLOVER)) {
        err = -ENOMEM;
        r = (pkt_rollover*)kzalloc(sizeof(*r), GFP_KERNEL);
        if (!r) goto out;
    }
    if (flags & FANOUT_FLAG_UNIQUEID) {
        err = -EINVAL;
        if (id) goto out;
        err = -ENOMEM;
        u16 cand = fanout_next_id;
        bool found = false;
        // Tries each 16-bit id once, wrapping from 65535 to 0, and starts after the last id handed
        // out so that a released one is not reused at once.
        for (u32 tries = 0; tries < 65536; tries++, cand++) {
            if (!find(ns, cand)) {
                found = true;
                break;
            }
        }
        if (!found) goto out;
        id = cand;
        fanout_next_id = (u16)(cand + 1);
        // Dropped so that other sockets can join the new group by its id with plain flags; the
        // flags must match exactly below.
        flags &= (u8)~FANOUT_FLAG_UNIQUEID;
    }
    f = find(ns, id);
    err = -EINVAL;
    if (f) {
        // A max_members of zero accepts whatever size the group has; any other value must equal
        // it.
        if (f->flags != flags || (max_members && max_members != f->max_members)) goto out;
    } else {
        if (max_members > 65536) goto out;
        if (!max_members) max_members = 256;
        err = -ENOMEM;
        f = (pkt_fanout*)kvzalloc(sizeof(*f) + max_members * sizeof(struct sock*), GFP_KERNEL);
        if (!f) goto out;
        f->ns = ns;
        f->id = id;
        f->mode = mode;
        f->flags = flags;
        f->max_members = max_members;
        spin_lock_init(&f->lock);
        f->hook.type = po->hook.type;
        f->hook.dev = po->hook.dev;
        f->hook.func = pkt_fanout_rcv;
        f->hook.af_packet_priv = f;
        f->hook.af_packet_net = ns;
        f->hook.id_match = pkt_fanout_match;
        f->hook.ignore_outgoing = flags & FANOUT_FLAG_IGNORE_OUTGOING;
        list_add(&f->list, &fanout_list);
    }
    spin_lock(&po->bind_lock);
    err = -EINVAL;
    // The socket must be bound to a protocol, and its type and device must equal the group's,
    // because one hook serves all members. bind_lock keeps the binding still during the check.
    if (po->hook_proto && f->mode == mode && f->hook.type == po->hook.type && f->hook.dev == po->hook.dev) {
        err = -ENOSPC;
        if (f->socket_count < f->max_members) {
            po->rollover = r;
            r = nullptr;
            f->socket_count++;
            WRITE_ONCE(po->fanout, f);
            if (pkt_flag(po, PKT_HOOK_RUNNING)) {
                dev_remove_pack(&po->hook);
                pkt_fanout_link(sk);
            }
            err = 0;
        }
    }
    spin_unlock(&po->bind_lock);
    // Reached with no sockets only when the group was created in this call, so a failed first join
    // leaves no empty group in the list.
    if (err && !f->socket_count) {
        list_del(&f->list);
        kvfree(f);
    }
out:
    kfree(r);
    mutex_unlock(&fanout_mutex);
    return err;
}

extern "C" void pkt_fanout_link(struct sock* sk) {
    pkt_fanout* f = pkt_sk(sk)->fanout;
    spin_lock(&f->lock);
    f->members[f->member_count] = sk;
    // The count is raised after the slot is filled, as receivers index up to the count without
    // taking the lock. The first member also registers the group's hook.
    WRITE_ONCE(f->member_count, f->member_count + 1);
    if (f->member_count == 1) dev_add_pack(&f->hook);
    spin_unlock(&f->lock);
}

extern "C" void pkt_fanout_unlink(struct sock* sk) {
    pkt_fanout* f = pkt_sk(sk)->fanout;
    spin_lock(&f->lock);
    unsigned i = 0;
    while (i < f->member_count && f->members[i] != sk) i++;
    BUG_ON(i >= f->member_count);
    // Moving the last member into the gap keeps the array dense, but it changes which slot that
    // member holds, so flows may shift to other sockets.
    f->members[i] = f->members[f->member_count - 1];
    WRITE_ONCE(f->member_count, f->member_count - 1);
    if (!f->member_count) dev_remove_pack(&f->hook);
    spin_unlock(&f->lock);
}

extern "C" void pkt_fanout_leave(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    pkt_fanout* f = po->fanout;
    if (!f) {
        mutex_unlock(&fanout_mutex);
        return;
    }
    po->fanout = nullptr;
    bool last = --f->socket_count == 0;
    if (last) list_del(&f->list);
    mutex_unlock(&fanout_mutex);
    // Receivers may still be using the rollover state or the group, so both are freed only after a
    // grace period. The group is already off the list, so no new join can find it.
    synchronize_rcu();
    kfree(po->rollover);
    po->rollover = nullptr;
    if (last) {
        if (f->prog) bpf_prog_destroy(f->prog);
        kvfree(f);
    }
}

extern "C" int pkt_fanout_set_prog(struct sock* sk, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    pkt_fanout* f = pkt_sk(sk)->fanout;
    if (!f) return -EINVAL;
    if (f->mode != FANOUT_CBPF && f->mode != FANOUT_EBPF) return -EINVAL;
    if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
    if (f->mode == FANOUT_EBPF) return optlen != sizeof(u32) ? -EINVAL : -EOPNOTSUPP;
    classic_prog_desc desc;
    int err = sk_filter_prog_copy_in(&desc, optval, optlen, kernel);
    if (err) return err;
    bpf_program* prog = nullptr;
    err = bpf_prog_build_from_user(&prog, &desc, nullptr, false);
    if (err) return err;
    spin_lock(&f->lock);
    bpf_program* old = f->prog;
    WRITE_ONCE(f->prog, prog);
    spin_unlock(&f->lock);
    if (old) {
        // A receiver may still be running the old program, so it is destroyed only after those
        // readers finish.
        synchronize_rcu();
        bpf_prog_destroy(old);
    }
    return 0;
}

// Packs the id into the low 16 bits, the mode above it and the flags on top: id 7, FANOUT_LB and
// the rollover flag give 0x10010007. Zero is reported when there is no group.
extern "C" int pkt_fanout_option(struct sock* sk, u32* value) {
    pkt_fanout* f = READ_ONCE(pkt_sk(sk)->fanout);
    *value = f ? (u32)f->id | (u32)f->mode << 16 | (u32)f->flags << 24 : 0;
    return 0;
}

extern "C" int pkt_rollover_stats(struct sock* sk, u64 out[3]) {
    pkt_rollover* r = pkt_sk(sk)->rollover;
    if (!r) return -EINVAL;
    out[0] = __atomic_load_n(&r->rollovers, __ATOMIC_RELAXED);
    out[1] = __atomic_load_n(&r->large_flow_rollovers, __ATOMIC_RELAXED);
    out[2] = __atomic_load_n(&r->failed, __ATOMIC_RELAXED);
    return 0;
}
