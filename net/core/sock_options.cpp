// SOL_SOCKET options, and the socket-level control messages: writing
// control messages into a received message, parsing a send's credentials
// and delivering them.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/fs.h>
#include <orvex/slab.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "net_core.h"

// Sets and reads socket options and moves control messages between a send, its scm_record and a
// receiver. The two exported option entry points unwrap the socket and hand over to sk_sockopt_set
// and sk_sockopt_get, which share the option numbers and the sock fields behind them. On the send
// side scm_parse_control_msgs fills a record with references to files and a process. On the
// receive side scm_recv or scm_recv_local writes that record into the message and then drops the
// references. Each message written moves msg_control forward and shrinks msg_controllen, so the
// order of writes is the order the receiver sees.
extern "C" int sk_timestamping_set(struct sock* sk, int option, u32 flags, int phc_index);

namespace {

// The kernel flag says which kind of address src holds, and the caller must get it right: the
// kernel path is a plain memcpy with no fault handling. The user path turns any uncopied remainder
// into -EFAULT, so callers test only for nonzero.
int opt_copy_in(void* dst, user_ptr<const void> src, unsigned len, bool kernel) {
    if (kernel) {
        memcpy(dst, user_ptr_to_kernel_unchecked(src), len);
        return 0;
    }
    return copy_from_user(dst, src, len) ? -EFAULT : 0;
}

// This is the user namespace owning the socket's network namespace. Capability checks against it
// admit that namespace's administrator, while the checks against init_user_ns elsewhere demand the
// capability in the initial namespace.
user_namespace* sk_user_ns(const struct sock* sk) { return sock_net(sk)->owner_ns; }

void sk_rcvbuf_apply(struct sock* sk, int val) {
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    // The value is capped before doubling so the result fits an int: 0x3fffffff * 2 is 0x7ffffffe.
    // The comparison is unsigned, so a negative value would land on the cap, not on the minimum.
    unsigned v = (unsigned)val < 0x3fffffffu ? (unsigned)val : 0x3fffffffu;
    int size = (int)v * 2;
    if (size < SOCK_MIN_RCVBUF) size = SOCK_MIN_RCVBUF;
    WRITE_ONCE(sk->sk_rcvbuf, size);
    if (sk->sk_socket && sk->sk_socket->ops->set_rcvbuf) sk->sk_socket->ops->set_rcvbuf(sk, size);
}

void sk_sndbuf_apply(struct sock* sk, int val) {
    sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    unsigned v = (unsigned)val < 0x3fffffffu ? (unsigned)val : 0x3fffffffu;
    int size = (int)v * 2;
    if (size < SOCK_MIN_SNDBUF) size = SOCK_MIN_SNDBUF;
    WRITE_ONCE(sk->sk_sndbuf, size);
    // A larger buffer may give room to writers already waiting, so the write-space callback runs
    // after the new size is stored.
    sk->sk_write_space(sk);
}

// Priorities 0 to 6 are open to everyone. Any other value, negative ones included, needs one of
// the two capabilities in the socket's namespace.
bool sk_priority_permitted(const struct sock* sk, int val) {
    return (val >= 0 && val <= 6) || sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_RAW) ||
           sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_ADMIN);
}

// The caller holds the socket lock. Binding an unbound socket is free, but changing or clearing an
// existing binding needs CAP_NET_RAW; index 0 clears it. The permission test comes first, so a
// bound socket without the capability gets -EPERM even for a negative index. The rehash hook runs
// after the store so that it sees the new device.
int sk_bind_ifindex_locked(struct sock* sk, int ifindex) {
    if (sk->sk_bound_dev_if && !sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_RAW)) return -EPERM;
    if (ifindex < 0) return -EINVAL;
    WRITE_ONCE(sk->sk_bound_dev_if, ifindex);
    if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    return 0;
}

bool scm_family(const struct sock* sk) { return sk->sk_family == AF_UNIX || sk->sk_family == AF_NETLINK || sk->sk_family == 31; }

// Converts a stored timeout, kept in thousandths of a second, to seconds and microseconds, and
// returns the bytes written. 2500 becomes {2, 500000}. An endless timeout is reported as {0, 0},
// which is also what sock_set_timeout accepts to mean endless.
int timeout_export(long timeo, void* rec, bool old) {
    s64 sec = 0, usec = 0;
    if (timeo != MAX_SCHEDULE_TIMEOUT) {
        sec = timeo / 1000;
        usec = (timeo % 1000) * 1000;
    }
    if (old) {
        s32* t = (s32*)rec;
        t[0] = (s32)sec;
        t[1] = (s32)usec;
        return 8;
    }
    s64* t = (s64*)rec;
    t[0] = sec;
    t[1] = usec;
    return 16;
}

// Options are handled in three stages: those with their own argument layout, then those that
// return without taking the socket lock here, then the rest under that lock. Past the device name,
// every option needs at least 4 bytes, read into val; options with a longer record read optval
// again from its start.
int sk_sockopt_set(struct sock* sk, int name, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    // Handled ahead of the 4-byte minimum because a device name may be shorter than that, or
    // empty.
    if (name == 25) {  // SO_BINDTODEVICE
        if ((int)optlen < 0) return -EINVAL;
        char devname[16] = {};
        // At most 15 bytes are copied into the zeroed 16, so the name stays terminated however
        // long the input is. An empty name leaves index at 0, which removes the binding.
        unsigned n = optlen < 15 ? optlen : 15;
        if (opt_copy_in(devname, optval, n, kernel)) return -EFAULT;
        int index = 0;
        if (devname[0]) {
            index = dev_index_by_name(sock_net(sk), devname);
            if (index <= 0) return -ENODEV;
        }
        lock_sock_nested(sk, 0);
        int err = sk_bind_ifindex_locked(sk, index);
        release_sock(sk);
        return err;
    }
    if (optlen < 4) return -EINVAL;
    int val;
    if (opt_copy_in(&val, optval, 4, kernel)) return -EFAULT;
    if (name == 26 || name == 27 || name == 50 || name == 51 || name == 52) {  // filters and selectors
        // A classic filter on a TCP socket sees the connection's segments:
        // only the namespace's administrator may attach one.
        if (name == 26 && sk_is_tcp(sk) && !sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_ADMIN)) return -EPERM;
        classic_prog_desc desc;
        int err = 0;
        // The program is copied in before the lock is taken, so a bad pointer or length returns
        // with the socket untouched and no lock to release.
        if (name == 26 || name == 51) err = sk_filter_prog_copy_in(&desc, optval, optlen, kernel);
        if (err) return err;
        // A program descriptor is one int, exactly.
        if ((name == 50 || name == 52) && optlen != 4) return -EINVAL;
        const int fd = val;
        lock_sock_nested(sk, 0);
        err = name == 26   ? sk_attach_filter(&desc, sk)
              : name == 27 ? sk_detach_filter(sk)
              : name == 51 ? sk_reuseport_attach_classic(&desc, sk)
              : name == 50 ? sk_attach_prog_by_fd(fd, sk)
                           : sk_reuseport_attach_prog_by_fd(fd, sk);
        release_sock(sk);
        return err;
    }
    if (name == 37 || name == 65) {
        // Exactly 8 bytes: {flags, hardware-clock index}; else the flags.
        int pair[2] = {val, 0};
        if (optlen == 8 && opt_copy_in(pair, optval, 8, kernel)) return -EFAULT;
        lock_sock_nested(sk, 0);
        int err = sk_timestamping_set(sk, name, (u32)pair[0], pair[1]);
        release_sock(sk);
        return err;
    }
    bool valbool = val != 0;
    switch (name) {
    // These can only be read; sk_sockopt_get answers them.
    case 3: case 4: case 38: case 39:
        return -ENOPROTOOPT;
    case 18: case 66:
        // The option number picks the record layout, two 32-bit or two 64-bit fields.
        // sock_set_timeout checks optlen against that layout itself, since the 4 bytes tested
        // above do not cover either.
        return sock_set_timeout(&sk->sk_rcvtimeo, optval, (int)optlen, name == 18, kernel);
    case 19: case 67:
        return sock_set_timeout(&sk->sk_sndtimeo, optval, (int)optlen, name == 19, kernel);
    case 12:
        if (!sk_priority_permitted(sk, val)) return -EPERM;
        WRITE_ONCE(sk->sk_priority, (u32)val);
        return 0;
    case 42:
        if (!sk->sk_socket || !sk->sk_socket->ops->set_peek_off) return -EOPNOTSUPP;
        return sk->sk_socket->ops->set_peek_off(sk, val);
    case 46:
        if (val < 0) return -EINVAL;
        WRITE_ONCE(sk->sk_ll_usec, (unsigned)val);
        return 0;
    case 47:
        // The pacing status only moves from 0 to 1; a status already set to something else is
        // kept. The value 0xffffffff does not start pacing.
        if ((unsigned)val != 0xffffffffu)
            __atomic_compare_exchange_n(&sk->sk_pacing_status, (u32[]){0}, 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
        WRITE_ONCE(sk->sk_max_pacing_rate, (u32)val);
        // A lower ceiling pulls the current rate down with it, while a higher one leaves the rate
        // alone. With a rate of 5000, a ceiling of 3000 sets the rate to 3000 and a ceiling of
        // 9000 changes nothing.
        if (sk->sk_pacing_rate > (u32)val) WRITE_ONCE(sk->sk_pacing_rate, (u32)val);
        return 0;
    case 69:
        if (valbool && !sockopt_capable_in_ns(&init_user_ns, CAP_NET_ADMIN)) return -EPERM;
        WRITE_ONCE(sk->sk_prefer_busy_poll, (u8)valbool);
        return 0;
    case 70:
        // Lowering the budget is free and raising it is privileged: from 8, a caller may set 4 but
        // needs the capability for 16. A negative value passes this test and is caught by the
        // unsigned range check below.
        if (val > (int)sk->sk_busy_poll_budget && !sockopt_capable_in_ns(&init_user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if ((unsigned)val > 65535) return -EINVAL;
        WRITE_ONCE(sk->sk_busy_poll_budget, (u16)val);
        return 0;
    case 74:  // SO_TXREHASH: -1 takes the namespace's setting
        if (!sk_is_tcp(sk)) return -EOPNOTSUPP;
        if (val < -1 || val > 1) return -EINVAL;
        // The namespace setting is resolved now and its value stored, so a later change of the
        // sysctl does not reach this socket.
        if (val == -1) val = READ_ONCE(sock_net(sk)->core.sysctl_txrehash);
        WRITE_ONCE(sk->sk_txrehash, (u8)val);
        return 0;
    case 49:
        reuseport_set_preferred_cpu(sk, val);
        return 0;
    default:
        break;
    }
    int ret = 0;
    // From here on, each case must put its result in ret and break. Returning from inside the
    // switch would skip release_sock and leave the socket locked.
    lock_sock_nested(sk, 0);
    switch (name) {
    case 1:
        // Only switching the flag on is privileged; anyone may clear it.
        if (val && !sockopt_capable_in_ns(&init_user_ns, CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case 2: sk->sk_reuse = valbool ? 1 : 0; break;
    case 5: sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool); break;
    case 6: sock_valbool_flag(sk, SOCK_BROADCAST, valbool); break;
    case 7: {
        // The comparison is unsigned, so a negative request becomes the sysctl maximum: -1 reads
        // as 0xffffffff and max is taken. The doubling in sk_sndbuf_apply comes after this cap, so
        // the stored size can reach twice the sysctl.
        unsigned max = (unsigned)READ_ONCE(sysctl_wmem_max);
        sk_sndbuf_apply(sk, (int)((unsigned)val < max ? (unsigned)val : max));
        break;
    }
    case 32:
        if (!sockopt_capable_in_ns(&init_user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        // This privileged form ignores the sysctl maximum. A negative request turns into 0 and so
        // ends at the minimum size, the opposite of the unprivileged form above.
        sk_sndbuf_apply(sk, val < 0 ? 0 : val);
        break;
    case 8: {
        unsigned max = (unsigned)READ_ONCE(sysctl_rmem_max);
        sk_rcvbuf_apply(sk, (int)((unsigned)val < max ? (unsigned)val : max));
        break;
    }
    case 33:
        if (!sockopt_capable_in_ns(&init_user_ns, CAP_NET_ADMIN)) {
            ret = -EPERM;
            break;
        }
        sk_rcvbuf_apply(sk, val < 0 ? 0 : val);
        break;
    case 9:
        // The protocol hook runs before the flag changes, so during the call SOCK_KEEPOPEN still
        // shows the previous state and the new one arrives as the argument.
        if (sk->sk_prot->keepalive) sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case 10: sock_valbool_flag(sk, SOCK_URGINLINE, valbool); break;
    case 11: sk->sk_no_check_tx = valbool; break;
    case 13: {
        if (optlen < 8) {
            ret = -EINVAL;
            break;
        }
        int l[2];
        if (opt_copy_in(l, optval, 8, kernel)) {
            ret = -EFAULT;
            break;
        }
        // Switching linger off leaves the stored time as it was; only the flag decides whether it
        // applies.
        if (!l[0]) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            // Seconds become thousandths: 10 is stored as 10000. Because the test is unsigned,
            // negative values join the very large ones and wait without limit; the largest finite
            // input, 2147482, gives 2147482000.
            sk->sk_lingertime = (unsigned)l[1] >= 2147483u ? MAX_SCHEDULE_TIMEOUT : (long)l[1] * 1000;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case 14: break;
    case 15:
        if (valbool && sk->sk_family != AF_INET && sk->sk_family != AF_INET6)
            ret = -EOPNOTSUPP;
        else
            sk->sk_reuseport = valbool;
        break;
    case 16: {
        // A negative mark means the largest int. A protocol hook receives 0 unchanged, while the
        // fallback stores 1 so that the mark is never zero there.
        int v = val < 0 ? 0x7fffffff : val;
        if (sk->sk_socket && sk->sk_socket->ops->set_rcvlowat)
            ret = sk->sk_socket->ops->set_rcvlowat(sk, v);
        else
            WRITE_ONCE(sk->sk_rcvlowat, v ? v : 1);
        break;
    }
    case 20:
        if (!scm_family(sk))
            ret = -EOPNOTSUPP;
        else if (valbool)
            sk->sk_scm_bits |= SK_SCM_CREDENTIALS;
        else
            sk->sk_scm_bits &= ~SK_SCM_CREDENTIALS;
        break;
    case 34: ret = -EOPNOTSUPP; break;
    case 36:
        if (!sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_RAW) && !sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_ADMIN))
            ret = -EPERM;
        else
            WRITE_ONCE(sk->sk_mark, (u32)val);
        break;
    case 40: sock_valbool_flag(sk, SOCK_RXQ_OVFL, valbool); break;
    case 41: sock_valbool_flag(sk, SOCK_WIFI_STATUS, valbool); break;
    case 43: sock_valbool_flag(sk, SOCK_NOFCS, valbool); break;
    case 44:
        // This flag is one-way: once it is set, an attempt to clear it gets -EPERM. Setting it
        // again is harmless.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case 45: sock_valbool_flag(sk, SOCK_SELECT_ERR_QUEUE, valbool); break;
    case 60:
        // Zero-copy sends: TCP and UDP over IPv4 and IPv6, and family 21.
        if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) {
            bool tcp = sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6;
            bool udp = sk->sk_type == SOCK_DGRAM && sk->sk_protocol == 17;
            if (!tcp && !udp) ret = -EOPNOTSUPP;
        } else if (sk->sk_family != 21) {
            ret = -EOPNOTSUPP;
        }
        // The value is examined only for a supported socket, so an unsupported one reports
        // -EOPNOTSUPP whatever the value. On a supported one, 2 is an error and does not count as
        // true.
        if (!ret && (val < 0 || val > 1)) ret = -EINVAL;
        if (!ret) sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
        break;
    case 62: ret = sk_bind_ifindex_locked(sk, val); break;
    case 53:  // SO_CNX_ADVICE: the peer seems unreachable on this path
        if (val == 1) {
            if (sk->sk_txhash && READ_ONCE(sk->sk_txrehash) == 1) {
                // A new random hash is drawn only where one is already in use and rehashing is
                // enabled. Zero stands for no hash in the test above, so a random 0 is replaced by
                // 1.
                u32 h = get_random_u32();
                sk->sk_txhash = h ? h : 1;
            }
            dst_record* dst = sk->sk_dst_cache;
            if (dst && dst->ops->negative_advice) dst->ops->negative_advice(sk, dst);
        }
        break;
    case 61: {  // SO_TXTIME: {clock id, flags}
        if (optlen != 8) {
            ret = -EINVAL;
            break;
        }
        int t[2];
        if (opt_copy_in(t, optval, 8, kernel)) {
            ret = -EFAULT;
            break;
        }
        // The order of tests decides the error: unknown flag bits come first, then permission,
        // then the clock. Clock 1 needs no capability. Clock 5 gives -EPERM to an ordinary caller
        // and -EINVAL to a privileged one.
        if ((unsigned)t[1] & ~3u) {
            ret = -EINVAL;
        } else if (t[0] != 1 && !sockopt_capable_in_ns(sk_user_ns(sk), CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else if (t[0] != 0 && t[0] != 1 && t[0] != 11) {
            ret = -EINVAL;
        } else {
            sock_set_flag(sk, SOCK_TXTIME);
            sk->sk_clockid = (u8)t[0];
            sk->sk_txtime_flags = (u8)t[1];
        }
        break;
    }
    case 73:  // SO_RESERVE_MEM: no memory-group accounting to reserve from
        if (val < 0) {
            ret = -EINVAL;
        } else if (val > sk->sk_reserved_mem) {
            ret = -EOPNOTSUPP;
        } else if (val < sk->sk_reserved_mem) {
            // The reserve shrinks by whole 4096-byte pages. Going from 10000 to a requested 5000,
            // the difference of 5000 rounds down to 4096 and 5904 stays reserved.
            sk->sk_reserved_mem -= (int)((unsigned)(sk->sk_reserved_mem - val) & ~4095u);
            sk_mem_reclaim_surplus(sk);
        }
        break;
    case 72:
        if ((unsigned)val > 3)
            ret = -EINVAL;
        else
            sk->sk_userlocks = (u8)((sk->sk_userlocks & ~3) | val);
        break;
    case 68: ret = reuseport_detach_program(sk); break;
    case 29:
    case 35:
    case 63:
    case 64: sk_rx_timestamp_set(sk, name, valbool); break;
    case 75: sock_valbool_flag(sk, SOCK_RCVMARK, valbool); break;
    case 82: sock_valbool_flag(sk, SOCK_RCVPRIORITY, valbool); break;
    case 76:
    case 83:
        if (sk->sk_family != AF_UNIX) {
            ret = -EOPNOTSUPP;
            break;
        }
        if (valbool)
            sk->sk_scm_bits |= name == 76 ? SK_SCM_PIDFD : SK_SCM_RIGHTS;
        else
            sk->sk_scm_bits &= ~(name == 76 ? SK_SCM_PIDFD : SK_SCM_RIGHTS);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}

// Most cases fill the union and set size, then share the tail, which copies the smaller of the
// caller's length and size and writes that count back. A caller with room for 2 bytes gets the
// first 2 of an int, not an error. Options of variable length, or with side effects to undo,
// return from their own case.
int sk_sockopt_get(struct sock* sk, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    int len;
    if (copy_from_user(&len, optlen, 4)) return -EFAULT;
    if (len < 0) return -EINVAL;
    if (name == 26) {  // the attached filter: the length counts instructions
        // Here the value written back is the count returned by sk_filter_copy_out, not a number of
        // bytes.
        int n = sk_filter_copy_out(sk, user_ptr_cast<void>(optval), (unsigned)len, false);
        if (n < 0) return n;
        return copy_to_user(optlen, &n, 4) ? -EFAULT : 0;
    }
    union {
        int val;
        int lin[2];
        u32 mem[9];
        u64 cookie;
        u8 raw[16];
        ucred cr;
    } v;
    // Clearing the whole union matters because some cases set a size of 8 and fill nothing, as
    // option 61 does when its flag is off. The caller then reads zeros and not leftover stack
    // contents.
    memset(&v, 0, sizeof(v));
    int size = 4;
    switch (name) {
    case 1: v.val = sock_flag(sk, SOCK_DBG); break;
    case 2: v.val = sk->sk_reuse; break;
    case 3: v.val = sk->sk_type; break;
    case 4:
        // Reading consumes the error. sock_error yields a negative code, hence the sign change;
        // only when there is none is the soft error swapped out for 0, so one call reports one
        // error.
        v.val = -sock_error(sk);
        if (!v.val) v.val = __atomic_exchange_n(&sk->sk_err_soft, 0, __ATOMIC_SEQ_CST);
        break;
    case 5: v.val = sock_flag(sk, SOCK_LOCALROUTE); break;
    case 6: v.val = sock_flag(sk, SOCK_BROADCAST); break;
    case 7: v.val = READ_ONCE(sk->sk_sndbuf); break;
    case 8: v.val = READ_ONCE(sk->sk_rcvbuf); break;
    case 9: v.val = sock_flag(sk, SOCK_KEEPOPEN); break;
    case 10: v.val = sock_flag(sk, SOCK_URGINLINE); break;
    case 11: v.val = sk->sk_no_check_tx; break;
    case 12: v.val = (int)sk->sk_priority; break;
    case 13:
        size = 8;
        v.lin[0] = sock_flag(sk, SOCK_LINGER);
        v.lin[1] = (int)(sk->sk_lingertime / 1000);
        break;
    case 14: v.val = 0; break;
    case 15: v.val = sk->sk_reuseport; break;
    case 16: v.val = sk->sk_rcvlowat; break;
    case 17: v.val = 1; break;
    case 18: case 66: size = timeout_export(sk->sk_rcvtimeo, v.raw, name == 18); break;
    case 19: case 67: size = timeout_export(sk->sk_sndtimeo, v.raw, name == 19); break;
    case 20:
        if (!scm_family(sk)) return -EOPNOTSUPP;
        v.val = !!(sk->sk_scm_bits & SK_SCM_CREDENTIALS);
        break;
    case 21: {
        size = 12;
        // The lock keeps the peer's process and credentials from being replaced while both are
        // read. It is released at the end of this case, before the shared tail copies to user
        // memory, which may fault. With no credentials recorded, both ids read as -1.
        spinlock_guard g(&sk->sk_peer_lock);
        v.cr.pid = sk->sk_peer_pid ? pid_vnr(sk->sk_peer_pid) : 0;
        if (sk->sk_peer_cred) {
            v.cr.uid = from_kuid_munged(current_user_ns(), sk->sk_peer_cred->euid);
            v.cr.gid = from_kgid_munged(current_user_ns(), sk->sk_peer_cred->egid);
        } else {
            v.cr.uid = v.cr.gid = (u32)-1;
        }
        break;
    }
    case 25:
        if (!sk->sk_bound_dev_if) {
            len = 0;
            return copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
        }
        // A bound socket demands room for the longest name even when the actual one is short. The
        // length written back counts the terminator, so "eth0" reports 5; an unbound socket
        // reports 0.
        if (len < 16) return -EINVAL;
        {
            char devname[16];
            int err = dev_name_by_index(sock_net(sk), sk->sk_bound_dev_if, devname);
            if (err) return err;
            len = (int)strlen(devname) + 1;
            if (copy_to_user(optval, devname, (unsigned long)len)) return -EFAULT;
            return copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
        }
    case 28: {  // SO_PEERNAME: exactly the caller's length of the peer's address
        sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        // A socket without an owner and any failure of getname are both reported as -ENOTCONN.
        int alen = sk->sk_socket ? sk->sk_socket->ops->getname(sk->sk_socket, (sockaddr*)&a, 2) : -ENOTCONN;
        if (alen < 0) return -ENOTCONN;
        if (len > alen) return -EINVAL;
        if (copy_to_user(optval, &a, (unsigned long)len)) return -EFAULT;
        return copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
    }
    case 59: {  // SO_PEERGROUPS
        const cred* c;
        {
            spinlock_guard g(&sk->sk_peer_lock);
            // The extra reference lets the lock be dropped before the loop below, whose copies to
            // user memory may sleep.
            c = sk->sk_peer_cred ? get_cred(sk->sk_peer_cred) : nullptr;
        }
        if (!c) return -ENODATA;
        const int n = c->group_info ? c->group_info->ngroups : 0;
        int err = 0;
        // Too small a buffer still learns the size needed: with 5 groups and a length of 8 the
        // call returns -ERANGE and writes 20 back. Only a failed copy leaves the length alone.
        if (len < 4 * n) {
            err = -ERANGE;
        } else {
            for (int i = 0; i < n && !err; i++) {
                u32 gid = from_kgid_munged(current_user_ns(), c->group_info->gid[i]);
                if (copy_to_user(optval + 4 * i, &gid, 4)) err = -EFAULT;
            }
        }
        cred_put(c);
        if (err == -EFAULT) return err;
        len = 4 * n;
        if (copy_to_user(optlen, &len, 4)) return -EFAULT;
        return err;
    }
    case 77: {  // SO_PEERPIDFD: a new pidfd of the peer process
        if (len > 4) len = 4;
        pid* p;
        {
            spinlock_guard g(&sk->sk_peer_lock);
            p = sk->sk_peer_pid ? pid_get(sk->sk_peer_pid) : nullptr;
        }
        if (!p) return -ENODATA;
        file* f = nullptr;
        int fd = pidfd_create_for_pid(p, sk->sk_family == AF_UNIX ? PIDFD_STALE : 0, &f);
        put_pid(p);
        if (fd < 0) return fd;
        // The descriptor is still just reserved here, so a failed copy can be undone by returning
        // the number and dropping the file. After fd_install other threads could already be using
        // it.
        if (copy_to_user(optval, &fd, (unsigned long)len) || copy_to_user(optlen, &len, 4)) {
            put_unused_fd((unsigned)fd);
            fput(f);
            return -EFAULT;
        }
        fd_install((unsigned)fd, f);
        return 0;
    }
    case 61:  // SO_TXTIME
        size = 8;
        if (sock_flag(sk, SOCK_TXTIME)) {
            v.lin[0] = sk->sk_clockid;
            v.lin[1] = sk->sk_txtime_flags & 3;
        }
        break;
    // Options 29, 35, 63 and 64 share three flags, and their tests exclude one another, so at most
    // one of the four reads as 1. Nanosecond mode hides options 29 and 63.
    case 29: v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS); break;
    case 30: v.val = sk->sk_state == TCP_LISTEN; break;
    case 34: return -EOPNOTSUPP;
    case 35: v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW); break;
    case 36: v.val = (int)sk->sk_mark; break;
    case 38: v.val = sk->sk_protocol; break;
    case 39: v.val = sk->sk_family; break;
    case 40: v.val = sock_flag(sk, SOCK_RXQ_OVFL); break;
    case 41: v.val = sock_flag(sk, SOCK_WIFI_STATUS); break;
    case 42:
        if (!sk->sk_socket || !sk->sk_socket->ops->set_peek_off) return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_peek_off);
        break;
    case 43: v.val = sock_flag(sk, SOCK_NOFCS); break;
    case 44: v.val = sock_flag(sk, SOCK_FILTER_LOCKED); break;
    case 45: v.val = sock_flag(sk, SOCK_SELECT_ERR_QUEUE); break;
    case 46: v.val = (int)sk->sk_ll_usec; break;
    case 47: v.val = (int)sk->sk_max_pacing_rate; break;
    case 48: v.val = 64; break;
    case 49: v.val = sk->sk_incoming_cpu; break;
    case 55:
        size = 36;
        sk_meminfo_fill(sk, v.mem);
        break;
    // Ids below 2 are reported as 0.
    case 56: v.val = sk->sk_napi_id >= 2 ? (int)sk->sk_napi_id : 0; break;
    case 57:
        // The cookie is all or nothing: a shorter buffer is refused here, where the shared tail
        // would cut the value.
        if (len < 8) return -EINVAL;
        size = 8;
        v.cookie = sock_gen_cookie(sk);
        break;
    case 60: v.val = sock_flag(sk, SOCK_ZEROCOPY); break;
    case 62: v.val = sk->sk_bound_dev_if; break;
    case 37:
    case 65:
        size = 8;
        // Option 65 shows the flags only in the new timestamp mode and otherwise returns 8 zero
        // bytes; option 37 shows them in either mode.
        if (name == 37 || sock_flag(sk, SOCK_TSTAMP_NEW)) {
            v.lin[0] = (int)READ_ONCE(sk->sk_tsflags);
            v.lin[1] = sk->sk_bind_phc;
        }
        break;
    // Not in nanosecond mode, as the old form: only the record that arrives reads on.
    case 63:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case 64: v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW); break;
    case 69: v.val = sk->sk_prefer_busy_poll; break;
    case 71:
        if (len != 8) return -EINVAL;
        size = 8;
        v.cookie = sock_net(sk)->net_cookie;
        break;
    case 72: v.val = sk->sk_userlocks & 3; break;
    case 73: v.val = sk->sk_reserved_mem; break;
    case 74:
        if (!sk_is_tcp(sk)) return -EOPNOTSUPP;
        v.val = READ_ONCE(sk->sk_txrehash);
        break;
    case 75: v.val = sock_flag(sk, SOCK_RCVMARK); break;
    case 76:
        if (sk->sk_family != AF_UNIX) return -EOPNOTSUPP;
        v.val = !!(sk->sk_scm_bits & SK_SCM_PIDFD);
        break;
    case 82: v.val = sock_flag(sk, SOCK_RCVPRIORITY); break;
    case 83:
        if (sk->sk_family != AF_UNIX) return -EOPNOTSUPP;
        v.val = !!(sk->sk_scm_bits & SK_SCM_RIGHTS);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len > size) len = size;
    if (copy_to_user(optval, &v, (unsigned long)len)) return -EFAULT;
    return copy_to_user(optlen, &len, 4) ? -EFAULT : 0;
}

}  // namespace

extern "C" int sock_set_timeout(long* timeo, user_ptr<const void> optval, int optlen, bool old, bool kernel) {
    s64 sec, usec;
    if (old) {
        if (optlen < 8) return -EINVAL;
        s32 t[2];
        if (opt_copy_in(t, optval, 8, kernel)) return -EFAULT;
        sec = t[0];
        usec = t[1];
    } else {
        if (optlen < 16) return -EINVAL;
        s64 t[2];
        if (opt_copy_in(t, optval, 16, kernel)) return -EFAULT;
        sec = t[0];
        usec = t[1];
    }
    // The microseconds are checked before the sign of the seconds, so a malformed pair is refused
    // and leaves the stored timeout unchanged.
    if (usec < 0 || usec >= 1000000) return -EDOM;
    // Negative seconds are accepted as a timeout of 0, meaning no wait, and the call succeeds. The
    // counter is shared by all sockets and stops the log message after ten.
    if (sec < 0) {
        static int warned;
        *timeo = 0;
        if (warned < 10 && net_ratelimit()) {
            ++warned;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", __func__, current->comm,
                    task_pid_vnr(current));
        }
        return 0;
    }
    long val = MAX_SCHEDULE_TIMEOUT;
    // Microseconds round up, so a short wait never becomes 0: {0, 1} gives 1 and {1, 1500} gives
    // 1002. {0, 0} and anything from 2147482 seconds upward keep the endless default.
    if ((sec || usec) && sec < 2147482) val = (long)(sec * 1000 + (usec + 999) / 1000);
    WRITE_ONCE(*timeo, val);
    return 0;
}

extern "C" int socket_level_setsockopt(socket* sock, int, int name, user_ptr<const void> optval, unsigned optlen, bool kernel) {
    return sk_sockopt_set(sock->sk, name, optval, optlen, kernel);
}

extern "C" int socket_level_getsockopt(socket* sock, int, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    return sk_sockopt_get(sock->sk, name, optval, optlen);
}

// ---- control messages ----

extern "C" int put_cmsg(msghdr* msg, int level, int type, int len, const void* data) {
    // Lack of room is not an error: the call returns 0 and MSG_CTRUNC tells the receiver. Without
    // space for even a header, nothing is written.
    if (!msg->msg_control || msg->msg_controllen < sizeof(cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    size_t size = sizeof(cmsghdr) + (size_t)len;
    if (size > msg->msg_controllen) {
        msg->msg_flags |= MSG_CTRUNC;
        size = msg->msg_controllen;
    }
    // The header carries the shortened size when the data is cut, so the receiver never reads past
    // what was written.
    cmsghdr h = {(u32)size, level, type};
    u8* p = (u8*)msg->msg_control;
    if (msg->msg_control_is_user) {
        user_ptr<u8> up = as_user_ptr(p);
        if (copy_to_user(up, &h, sizeof(h)) || copy_to_user(up + (long)sizeof(h), data, size - sizeof(h)))
            return -EFAULT;
    } else {
        memcpy(p, &h, sizeof(h));
        memcpy(p + sizeof(h), data, size - sizeof(h));
    }
    size_t step = CMSG_ALIGN(sizeof(cmsghdr) + (size_t)len);
    // Alignment padding can reach beyond the end of the buffer even when the data fits. Without
    // this limit the subtraction below would wrap msg_controllen to a huge value.
    if (step > msg->msg_controllen) step = msg->msg_controllen;
    msg->msg_control = p + step;
    msg->msg_controllen -= step;
    return 0;
}

// The fp slots are left unset; only the first count entries may be read.
void scm_file_list_init(scm_file_list* fpl) {
    fpl->count = 0;
    fpl->max = SCM_MAX_FD;
    fpl->count_local = 0;
    fpl->in_graph = fpl->purged = false;
    INIT_LIST_HEAD(&fpl->spare_vertices);
    fpl->edges = nullptr;
    fpl->user = nullptr;
}

// Takes its own reference on each file, so both lists are freed independently. The copy's max
// equals its count, and its graph state starts afresh. Null comes back for a null list as well as
// for a failed allocation, so callers must tell the two apart by what they passed in.
scm_file_list* scm_file_list_dup(const scm_file_list* fpl) {
    if (!fpl) return nullptr;
    scm_file_list* n = (scm_file_list*)kmalloc(sizeof(scm_file_list), GFP_KERNEL);
    if (!n) return nullptr;
    scm_file_list_init(n);
    n->count = n->max = fpl->count;
    for (int i = 0; i < fpl->count; i++) n->fp[i] = get_file(fpl->fp[i]);
    return n;
}

void scm_file_list_free(scm_file_list* fpl) {
    if (!fpl) return;
    for (int i = 0; i < fpl->count; i++) fput(fpl->fp[i]);
    kfree(fpl);
}

// Clearing the pointer makes a second call harmless. The receive path depends on that: scm_deliver
// releases the files and scm_release then comes through here again.
void scm_release_files(scm_record* scm) {
    scm_file_list_free(scm->fp);
    scm->fp = nullptr;
}

void scm_release(scm_record* scm) {
    scm_release_files(scm);
    if (scm->pid) put_pid(scm->pid);
    scm->pid = nullptr;
}

// Appends to the record's list, so several SCM_RIGHTS messages in one send share a single
// SCM_MAX_FD limit. Leftover bytes are ignored: 10 bytes of data give 2 descriptors. On failure
// the files taken so far stay counted in the list, and scm_parse_control_msgs drops them through
// scm_release.
static int scm_add_files(scm_record* scm, const cmsghdr* h, const u8* data) {
    int n = (int)(h->cmsg_len - sizeof(cmsghdr)) / 4;
    if (n <= 0) return 0;
    if (n > SCM_MAX_FD) return -EINVAL;
    if (!scm->fp) {
        scm->fp = (scm_file_list*)kmalloc(sizeof(scm_file_list), GFP_KERNEL);
        if (!scm->fp) return -ENOMEM;
        scm_file_list_init(scm->fp);
    }
    if (scm->fp->count + n > SCM_MAX_FD) return -EINVAL;
    for (int i = 0; i < n; i++) {
        int fd;
        memcpy(&fd, data + 4 * i, 4);
        file* f = fd < 0 ? nullptr : fget_raw((unsigned)fd);
        if (!f) return -EBADF;
        scm->fp->fp[scm->fp->count++] = f;
    }
    return 0;
}

// Control data is read with memcpy, so msg_control must already be kernel memory. The record
// starts with the sender's own ids, and have_creds stays false until an explicit credentials
// message passes its checks. On error everything gathered is released; on success the caller owns
// the references.
int scm_parse_control_msgs(socket* sock, msghdr* msg, scm_record* scm, bool) {
    const cred* c = current_cred();
    scm->fp = nullptr;
    scm->pid = nullptr;
    scm->creds.pid = task_tgid_vnr(current);
    scm->creds.uid = from_kuid_munged(c->user_ns, c->uid);
    scm->creds.gid = from_kgid_munged(c->user_ns, c->gid);
    scm->have_creds = false;
    if (!msg->msg_controllen) return 0;
    int err = 0;
    u8* p = (u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof(h));
        // The length must cover its own header and stay inside the remaining bytes. Everything
        // below relies on this, including the subtraction in scm_add_files and the advance at the
        // end of the loop.
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left) {
            err = -EINVAL;
            break;
        }
        if (h.cmsg_level == SOL_SOCKET) {
            if (h.cmsg_type == SCM_RIGHTS) {
                // Only local sockets carry open files.
                err = sock->sk->sk_family == AF_UNIX ? scm_add_files(scm, &h, p + sizeof(cmsghdr)) : -EINVAL;
                if (err) break;
            } else if (h.cmsg_type == SCM_CREDENTIALS) {
                if (h.cmsg_len != sizeof(cmsghdr) + sizeof(ucred)) {
                    err = -EINVAL;
                    break;
                }
                ucred cr;
                memcpy(&cr, p + sizeof(cmsghdr), sizeof(cr));
                kuid_t uid = make_kuid(c->user_ns, cr.uid);
                kgid_t gid = make_kgid(c->user_ns, cr.gid);
                if (!uid_valid(uid) || !gid_valid(gid)) {
                    err = -EINVAL;
                    break;
                }
                // Each claimed id is judged separately. The sender's own process number, and its
                // real, effective or saved user and group ids, are free; any other needs the
                // matching capability. Claiming another process does not by itself allow another
                // user id.
                if ((cr.pid != task_tgid_vnr(current) &&
                     !ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN)) ||
                    (uid != c->uid && uid != c->euid && uid != c->suid && !ns_capable(c->user_ns, CAP_SETUID)) ||
                    (gid != c->gid && gid != c->egid && gid != c->sgid && !ns_capable(c->user_ns, CAP_SETGID))) {
                    err = -EPERM;
                    break;
                }
                if (cr.pid != task_tgid_vnr(current)) {
                    pid* p2 = find_get_pid(cr.pid);
                    if (!p2) {
                        err = -ESRCH;
                        break;
                    }
                    // A later credentials message may name a process again, so the reference from
                    // the earlier one is dropped first.
                    if (scm->pid) put_pid(scm->pid);
                    scm->pid = p2;
                }
                scm->creds = cr;
                scm->have_creds = true;
            } else {
                err = -EINVAL;
                break;
            }
        }
        size_t step = CMSG_ALIGN(h.cmsg_len);
        // The last message may lack its trailing padding. Stopping here accepts it and keeps left
        // from wrapping below zero.
        if (step > left) break;
        p += step;
        left -= step;
    }
    if (err) {
        scm_release(scm);
        return err;
    }
    if (scm->fp && !scm->fp->count) {
        kfree(scm->fp);
        scm->fp = nullptr;
    }
    return 0;
}

namespace {

// Credentials and passed files into the message; the record keeps its process.
void scm_deliver(socket* sock, msghdr* msg, scm_record* scm, int flags) {
    bool creds = (sock->sk->sk_scm_bits & SK_SCM_CREDENTIALS) && scm->have_creds;
    // With nowhere to write, requested credentials or files are reported as truncated, and the
    // files are released without being installed.
    if (!msg->msg_control) {
        if (creds || scm->fp) msg->msg_flags |= MSG_CTRUNC;
        scm_release_files(scm);
        return;
    }
    if (creds) put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred), &scm->creds);
    if (scm->fp) {
        // Counts the descriptors that fit after a header. With room for 2 and 5 files queued, 2
        // are installed, the rest are released and MSG_CTRUNC is set.
        int fdmax = msg->msg_controllen > sizeof(cmsghdr) ? (int)(msg->msg_controllen - sizeof(cmsghdr)) / 4 : 0;
        int want = scm->fp->count < fdmax ? scm->fp->count : fdmax;
        int done = 0;
        u8* base = (u8*)msg->msg_control;
        user_ptr<u8> ubase = as_user_ptr(base);
        unsigned cl = (flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
        for (; done < want; done++) {
            user_ptr<int> slot = user_ptr_cast<int>(ubase + (long)(sizeof(cmsghdr) + 4 * done));
            // Each descriptor number goes straight into its slot in the receiver's buffer, and the
            // header follows after the loop because its length depends on how many succeeded. A
            // kernel control buffer receives none, since the slots are written as user memory.
            int fd = msg->msg_control_is_user ? file_receive_fd(scm->fp->fp[done], slot, cl) : -EFAULT;
            if (fd < 0) break;
        }
        if (done) {
            cmsghdr h = {(u32)(sizeof(cmsghdr) + 4 * done), SOL_SOCKET, SCM_RIGHTS};
            if (!copy_to_user(ubase, &h, sizeof(h))) {
                size_t step = CMSG_ALIGN(h.cmsg_len);
                if (step > msg->msg_controllen) step = msg->msg_controllen;
                msg->msg_control = base + step;
                msg->msg_controllen -= step;
            }
        }
        if (done < scm->fp->count) msg->msg_flags |= MSG_CTRUNC;
    }
    scm_release_files(scm);
}

}  // namespace

// Gives the number in the initial pid namespace, the common form that scm_pid_seen_by_receiver
// translates for the reading process. Without a recorded process the current one is the sender, so
// this belongs in the sender's context.
int scm_sender_pid_nr(const scm_record* scm) {
    return scm->pid ? pid_nr(scm->pid) : task_tgid_nr_ns(current, &init_pid_ns);
}

int scm_pid_seen_by_receiver(int initial_nr) {
    // The lookup takes no reference, so the read lock must span both it and pid_vnr. The result is
    // 0 when the number no longer names a process.
    rcu_read_lock();
    pid* p = find_pid_ns(initial_nr, &init_pid_ns);
    int nr = p ? pid_vnr(p) : 0;
    rcu_read_unlock();
    return nr;
}

void scm_recv(socket* sock, msghdr* msg, scm_record* scm, int flags) {
    scm_deliver(sock, msg, scm, flags);
    scm_release(scm);
}

void scm_recv_local(socket* sock, msghdr* msg, scm_record* scm, int flags) {
    // Decided before delivery, while the buffer is untouched. scm_deliver leaves scm->pid in
    // place, so the pidfd message can follow the credentials and files.
    bool pidfd = (sock->sk->sk_scm_bits & SK_SCM_PIDFD) && scm->pid;
    if (!msg->msg_control && pidfd) msg->msg_flags |= MSG_CTRUNC;
    scm_deliver(sock, msg, scm, flags);
    if (pidfd && msg->msg_control) {
        // put_cmsg would cut the data short and still return 0, and a partial descriptor number is
        // useless. Full room is therefore checked before the pidfd is created.
        if (msg->msg_controllen < sizeof(cmsghdr) + 4) {
            msg->msg_flags |= MSG_CTRUNC;
        } else {
            file* f = nullptr;
            int fd = pidfd_create_for_pid(scm->pid, (flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0, &f);
            if (fd >= 0) {
                // The descriptor becomes visible only after its number has reached the receiver;
                // until then a failed write can still be undone.
                if (put_cmsg(msg, SOL_SOCKET, 4, sizeof(fd), &fd)) {
                    put_unused_fd((unsigned)fd);
                    fput(f);
                } else {
                    fd_install((unsigned)fd, f);
                }
            }
        }
    }
    scm_release(scm);
}

extern "C" int put_cmsg_exact(msghdr* msg, int level, int type, int len, const void* data) {
    // Unlike put_cmsg, too little room is an error here: nothing is written and MSG_CTRUNC is not
    // set.
    if (!msg->msg_control || msg->msg_controllen < sizeof(cmsghdr) + (size_t)len) return -ETOOSMALL;
    return put_cmsg(msg, level, type, len, data);
}
