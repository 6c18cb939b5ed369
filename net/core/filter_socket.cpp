// Socket filters: a classic program attached to a socket runs on every
// buffer the socket would receive and drops it or keeps a prefix of it.
// Also the functions converted programs call for packet bytes and buffer
// properties.
#include <orvex/bpf.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/kernel.h>
#include <orvex/netdevice.h>
#include <orvex/preempt.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>
#include <orvex/string.h>
#include <orvex/tcp.h>
#include <orvex/uaccess.h>

// ---- loads of converted programs ----

namespace {

// Converted programs fetch packet bytes and buffer properties through the filter_* functions,
// which take the buffer as a u64 and return a u64. The rest ties a program to a socket: attaching
// builds it, charges its size to the socket's option memory and publishes it through an RCU
// pointer; detaching unpublishes it, then drops the charge and a reference. sk_filter_trim_cap
// runs the published program under the RCU read lock, which is why the last reference frees an
// attachment only after a grace period.
skbuff* skb_of(u64 v) { return (skbuff*)(unsigned long)v; }

// Offsets below zero address the packet from its network header
// (-0x100000 up) or its link-layer header (-0x200000 up). The header may
// lie before data (a socket sees the buffer past the headers it pulled),
// so the resolved offset may be negative.
bool filter_load_offset_resolve(const skbuff* skb, const u8* data, s32 off, s32* out) {
    if (off >= 0) {
        *out = off;
        return true;
    }
    // With the network header 20 bytes before data, an offset of -0x100000 + 9 resolves to 9 - 20
    // = -11, a byte in front of data.
    if (off >= -0x100000) {
        *out = off + 0x100000 + (s32)(skb_network_header(skb) - data);
        return true;
    }
    // A mac_offset of 0xffff means no link-layer header is recorded, so there is no base to count
    // from and the load is refused.
    if (off >= -0x200000 && skb->mac_offset != 0xffff) {
        *out = off + 0x200000 + (s32)(skb_mac_header(skb) - data);
        return true;
    }
    return false;
}

// Reads N bytes as a big-endian number. The value is zero-extended from 32 bits while an error is
// a sign-extended negative, so a loaded 0xffffffff cannot be taken for -EFAULT.
template <unsigned N> u64 load_be(u64 skb_, u64 data_, u64 headlen, u64 offset) {
    const skbuff* skb = skb_of(skb_);
    const u8* data = (const u8*)(unsigned long)data_;
    s32 off;
    if (!filter_load_offset_resolve(skb, data, (s32)(u32)offset, &off)) return (u64)(s64)-EFAULT;
    u8 b[N];
    if (off < 0) {
        // Before data only the linear bytes from the head on exist; a
        // load that runs on past data continues in the packet.
        if (off < -(s32)(data - skb->head)) return (u64)(s64)-EFAULT;
        // For N = 4 and off = -2, two bytes come from in front of data and the other two from
        // offset 0 of the packet.
        const unsigned before = (unsigned)-off < N ? (unsigned)-off : N;
        memcpy(b, data + off, before);
        if (before < N) {
            if ((s64)(u32)headlen >= (s64)(N - before))
                memcpy(b + before, data, N - before);
            else if (skb_copy_bits(skb, 0, b + before, (int)(N - before)) < 0)
                return (u64)(s64)-EFAULT;
        }
    } else if ((s64)(u32)headlen - off >= (s64)N) {
        // The test above works in 64 bits, so an offset near 0x7fffffff cannot wrap into passing.
        // Bytes outside the linear part go through skb_copy_bits instead.
        memcpy(b, data + off, N);
    } else if (skb_copy_bits(skb, off, b, N) < 0) {
        return (u64)(s64)-EFAULT;
    }
    u32 v = 0;
    for (unsigned i = 0; i < N; i++) v = v << 8 | b[i];
    return v;
}

struct nla_hdr {
    u16 len;
    u16 type;
};

// The offset from start of the first attribute of the given type among
// the attributes in [at, end), or 0.
u32 find_attr(const u8* start, u32 at, u32 end, u32 type) {
    while (at + sizeof(nla_hdr) <= end) {
        nla_hdr h;
        memcpy(&h, start + at, sizeof h);
        // A length of 0 would keep the walk on the same spot forever, and one past end would leave
        // the range; both end the search.
        if (h.len < sizeof(nla_hdr) || at + h.len > end) break;
        // The top two bits of type are not part of the number: 0x8003 matches type 3.
        if ((h.type & 0x3fff) == type) return at;
        // Attributes are padded to a multiple of 4, so a length of 5 advances by 8.
        at += (h.len + 3u) & ~3u;
    }
    return 0;
}

}  // namespace

u64 filter_load_u8(u64 skb, u64 data, u64 headlen, u64 offset, u64) { return load_be<1>(skb, data, headlen, offset); }
u64 filter_load_u16(u64 skb, u64 data, u64 headlen, u64 offset, u64) { return load_be<2>(skb, data, headlen, offset); }
u64 filter_load_u32(u64 skb, u64 data, u64 headlen, u64 offset, u64) { return load_be<4>(skb, data, headlen, offset); }

// Looks for attribute type x from offset a on. find_attr reads straight from skb->data, hence the
// refusal of nonlinear buffers. The length is tested before the subtraction, which would otherwise
// wrap for a buffer under 4 bytes.
u64 filter_find_nlattr(u64 skb_, u64 a, u64 x, u64, u64) {
    const skbuff* skb = skb_of(skb_);
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nla_hdr) || (u32)a > skb->len - sizeof(nla_hdr)) return 0;
    return find_attr(skb->data, (u32)a, skb->len, (u32)x);
}

// Takes the attribute at offset a as a container and searches only its payload, from behind its
// header to a + h.len. The result is still an offset from skb->data, not from the container.
u64 filter_find_nested_nlattr(u64 skb_, u64 a, u64 x, u64, u64) {
    const skbuff* skb = skb_of(skb_);
    if (skb_is_nonlinear(skb) || skb->len < sizeof(nla_hdr) || (u32)a > skb->len - sizeof(nla_hdr)) return 0;
    nla_hdr h;
    memcpy(&h, skb->data + (u32)a, sizeof h);
    if (h.len < sizeof(nla_hdr) || (u32)a + h.len > skb->len) return 0;
    return find_attr(skb->data, (u32)a + sizeof(nla_hdr), (u32)a + h.len, (u32)x);
}

u64 filter_skb_pkttype(u64 skb, u64, u64, u64, u64) { return skb_of(skb)->pkttype; }
// vlan_all holds the tag protocol in its upper half and the tag control value in its lower half:
// 0x81000064 gives 0x0064 here and 0x8100 in filter_skb_vlan_proto.
u64 filter_skb_vlan_tci(u64 skb, u64, u64, u64, u64) { return skb_of(skb)->vlan_all & 0xffff; }
u64 filter_skb_vlan_present(u64 skb, u64, u64, u64, u64) { return (skb_of(skb)->vlan_all & 0xffff) != 0; }
u64 filter_skb_vlan_proto(u64 skb, u64, u64, u64, u64) { return skb_of(skb)->vlan_all >> 16; }
u64 filter_skb_payload_offset(u64 skb, u64, u64, u64, u64) { return skb_get_payload_offset(skb_of(skb)); }

// ---- attachment ----

namespace {

sock_filter_attachment* filter_of(struct sock* sk) { return (sock_filter_attachment*)sk->sk_filter; }

unsigned prog_mem_size(const bpf_program* p) { return bpf_program_size(p->len); }

// Charges nothing on failure. The total has to stay below the limit: with a limit of 1000 and 600
// charged, a size of 399 passes and 400 is refused.
bool sk_filter_try_charge(struct sock* sk, const bpf_program* p) {
    const int limit = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);
    const unsigned size = prog_mem_size(p);
    if (size > (unsigned)limit || atomic_read(&sk->sk_omem_alloc) + (int)size >= limit) return false;
    atomic_fetch_add((int)size, &sk->sk_omem_alloc);
    return true;
}

// Runs after the grace period, when no reader that fetched the attachment under the RCU read lock
// can still be using the program.
void attachment_free_rcu(rcu_head* head) {
    auto* fp = container_of(head, sock_filter_attachment, rcu);
    filter_prog_release(fp->prog);
    kfree(fp);
}

void sk_filter_put(sock_filter_attachment* fp) {
    if (refcount_dec_and_test(&fp->refs)) call_rcu(&fp->rcu, attachment_free_rcu);
}

// Takes over p only on success; on -ENOMEM the caller still has to release it. The old filter
// stays charged until the new one is published, so a replacement needs room for both.
int sk_filter_install(bpf_program* p, struct sock* sk) {
    auto* fp = (sock_filter_attachment*)kzalloc(sizeof(sock_filter_attachment), GFP_KERNEL);
    if (!fp) return -ENOMEM;
    fp->prog = p;
    if (!sk_filter_try_charge(sk, p)) {
        kfree(fp);
        return -ENOMEM;
    }
    refcount_set(&fp->refs, 1);
    sock_filter_attachment* old = filter_of(sk);
    // A receiver may run the filter right after this store, so prog and refs have to be set before
    // it.
    rcu_assign_pointer(sk->sk_filter, (void*)fp);
    if (old) sk_filter_drop_charge(sk, old);
    return 0;
}

}  // namespace

int sk_filter_prog_copy_in(classic_prog_desc* out, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    if (optlen != sizeof(classic_prog_desc)) return -EINVAL;
    if (kernel) {
        memcpy(out, user_ptr_to_kernel_unchecked(optval), sizeof *out);
        return 0;
    }
    return copy_from_user(out, optval, sizeof *out) ? -EFAULT : 0;
}

namespace {

// A program for a socket: refused while the socket's filter is locked,
// with its classic copy kept for read-back.
int sk_filter_build(const classic_prog_desc* desc, struct sock* sk, bpf_program** out) {
    if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
    return bpf_prog_build_from_user(out, desc, nullptr, true);
}

}  // namespace

int sk_attach_filter(const classic_prog_desc* desc, struct sock* sk) {
    bpf_program* p = nullptr;
    int err = sk_filter_build(desc, sk, &p);
    if (err) return err;
    err = sk_filter_install(p, sk);
    // sk_filter_install did not take the program, so it is released here.
    if (err) filter_prog_release(p);
    return err;
}

int sk_detach_filter(struct sock* sk) {
    if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
    sock_filter_attachment* fp = filter_of(sk);
    if (!fp) return -ENOENT;
    rcu_assign_pointer(sk->sk_filter, (void*)nullptr);
    sk_filter_drop_charge(sk, fp);
    return 0;
}

// Lengths are in instructions, not bytes. A count of 0 only asks for the length, a count that is
// too small gives -EINVAL rather than a partial copy, and a socket without a filter gives 0.
int sk_filter_copy_out(struct sock* sk, user_ptr<void> to, unsigned count, bool kernel) {
    lock_sock_nested(sk, 0);
    int ret = 0;
    sock_filter_attachment* fp = filter_of(sk);
    if (fp) {
        const classic_prog_copy* copy = fp->prog->orig_prog;
        if (!copy) {
            ret = -EACCES;
        } else if (!count) {
            ret = copy->len;
        } else if (count < copy->len) {
            ret = -EINVAL;
        } else {
            const unsigned bytes = copy->len * sizeof(classic_insn);
            if (kernel)
                memcpy(user_ptr_to_kernel_unchecked(to), copy->filter, bytes);
            else if (copy_to_user(to, copy->filter, bytes))
                ret = -EFAULT;
            if (!ret) ret = copy->len;
        }
    }
    release_sock(sk);
    return ret;
}

// Checks the size against the option memory limit but charges nothing to the socket. On success
// the program is left to the reuseport side; on any error it is released here.
int sk_reuseport_attach_classic(const classic_prog_desc* desc, struct sock* sk) {
    bpf_program* p = nullptr;
    int err = sk_filter_build(desc, sk, &p);
    if (err) return err;
    if (prog_mem_size(p) > (unsigned)READ_ONCE(sock_net(sk)->core.sysctl_optmem_max))
        err = -ENOMEM;
    else
        err = reuseport_attach_program(sk, p);
    if (err) filter_prog_release(p);
    return err;
}

int sk_attach_prog_by_fd(int, struct sock* sk) { return sock_flag(sk, SOCK_FILTER_LOCKED) ? -EPERM : -EOPNOTSUPP; }
int sk_reuseport_attach_prog_by_fd(int, struct sock* sk) {
    return sock_flag(sk, SOCK_FILTER_LOCKED) ? -EPERM : -EOPNOTSUPP;
}

// Lets a further socket use an existing attachment. The reference is taken first, and fails if the
// count already fell to zero, so fp stays valid during the charge; a failed charge gives it back.
bool sk_filter_share_charge(struct sock* sk, sock_filter_attachment* fp) {
    if (!refcount_inc_not_zero(&fp->refs)) return false;
    if (!sk_filter_try_charge(sk, fp->prog)) {
        sk_filter_put(fp);
        return false;
    }
    return true;
}

void sk_filter_drop_charge(struct sock* sk, sock_filter_attachment* fp) {
    // The size is read before the put, since dropping the last reference lets the program be
    // freed.
    atomic_fetch_sub((int)prog_mem_size(fp->prog), &sk->sk_omem_alloc);
    sk_filter_put(fp);
}

// Returns 0 to accept the buffer, else a drop reason. cap is the least length to keep when the
// filter accepts.
int sk_filter_trim_cap(struct sock* sk, skbuff* skb, unsigned cap) {
    // Buffers taken from memory reserves are kept for sockets flagged SOCK_MEMALLOC.
    if (skb->from_reserves && !sock_flag(sk, SOCK_MEMALLOC)) {
        NET_INC_STATS(sock_net(sk), NET_MIB_PFMEMALLOCDROP);
        return SKB_DROP_REASON_PFMEMALLOC;
    }
    rcu_read_lock();
    sock_filter_attachment* fp = (sock_filter_attachment*)rcu_dereference(sk->sk_filter);
    if (!fp) {
        rcu_read_unlock();
        return 0;
    }
    struct sock* saved = skb->sk;
    // The program sees the receiving socket as the buffer's socket while it runs; the former value
    // is put back afterwards.
    skb->sk = sk;
    const u32 keep = bpf_program_run(fp->prog, skb);
    skb->sk = saved;
    rcu_read_unlock();
    if (!keep) return SKB_DROP_REASON_SOCKET_FILTER;
    // A keep of 10 with a cap of 40 leaves 40 bytes. Zero was handled above, so cap cannot rescue
    // a rejected buffer.
    const unsigned len = keep > cap ? keep : cap;
    // A buffer with paged data or a fragment list is cut by the reshaping
    // trim; only its failure drops the buffer.
    if (len < skb->len && skb_trim_any(skb, len)) return SKB_DROP_REASON_SOCKET_FILTER;
    return 0;
}
