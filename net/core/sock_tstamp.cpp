// Socket-level receive control messages: receive time stamps in their four
// formats and the time-stamping triple, drop count, mark and priority; the
// time-stamp switches of a socket (SO_TIMESTAMP* and SO_TIMESTAMPING) and
// the ioctl read of its last receive time.
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/errqueue.h>
#include <orvex/if_packet.h>
#include <orvex/netdevice.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/tcp.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

namespace {

// Turns the times kept with a received buffer into control messages and manages the switches that
// ask for them. __sock_recv_cmsgs leads to sock_recv_stamps_and_status, which calls
// __sock_recv_timestamp when a flag wants a report and otherwise only records the time in
// sk_stamp, where sock_gettstamp reads it. Times stay signed nanoseconds until they are split into
// seconds and a fraction for output; SOCK_TSTAMP_NEW selects 64-bit over 32-bit fields in the
// messages. sk_timestamp_enable and sk_timestamp_disable keep each socket down to one request for
// network-wide stamping.
struct stamp32 {
    s32 sec;
    s32 frac;
};
struct stamp64 {
    s64 sec;
    s64 frac;
};

// Puts a time in the format the socket asked for.
void put_stamp(msghdr* msg, struct sock* sk, s64 ns) {
    // The flag picks both the unit and the message type. For 5000001500 ns the result is 5 s and
    // 1500 ns, or 5 s and 1 us, as the division drops the rest.
    bool nsec = sock_flag(sk, SOCK_RCVTSTAMPNS);
    s64 sec = ns / 1000000000;
    s64 rem = ns % 1000000000;
    s64 frac = nsec ? rem : rem / 1000;
    if (sock_flag(sk, SOCK_TSTAMP_NEW)) {
        stamp64 v = {sec, frac};
        put_cmsg(msg, SOL_SOCKET, nsec ? 64 : 63, sizeof(v), &v);
    } else {
        stamp32 v = {(s32)sec, (s32)frac};
        put_cmsg(msg, SOL_SOCKET, nsec ? 35 : 29, sizeof(v), &v);
    }
}

// Set while software or hardware stamps are to be reported.
constexpr int SOCK_TIMESTAMPING_ANY = 29;

// Time-stamping flags.
constexpr u32 TS_RX_HARDWARE = 0x4, TS_RX_SOFTWARE = 0x8, TS_SOFTWARE = 0x10, TS_RAW_HARDWARE = 0x40,
              TS_OPT_ID = 0x80, TS_OPT_TSONLY = 0x800, TS_OPT_STATS = 0x1000, TS_OPT_PKTINFO = 0x2000,
              TS_BIND_PHC = 0x8000, TS_OPT_ID_TCP = 0x10000, TS_OPT_RX_FILTER = 0x20000, TS_LAST = 0x80000;

// A buffer handed back from the error queue (a sent packet's report).
bool skb_from_error_queue(const skbuff* skb) { return skb->pkttype == PACKET_OUTGOING; }

// Packet information beside a hardware stamp.
struct scm_ts_pktinfo {
    u32 ifindex;
    u32 pkt_length;
    u32 reserved[2];
};
// The struct is copied to the receiver byte for byte, so its size is part of the interface.
static_assert(sizeof(scm_ts_pktinfo) == 16);

// Transmit flag: the device keeps the stamp and is asked for it.
constexpr u8 SKBTX_HW_STAMP_BY_DEVICE = 0x20;

// The index of the device whose NAPI context received a buffer, or 0.
int napi_device_index(u32 napi_id) {
    if (!napi_id) return 0;
    rcu_read_lock();
    // No reference is taken on the device, so its index is copied out before the RCU section ends.
    net_device* dev = dev_by_napi_id(napi_id);
    int ifindex = dev ? dev->ifindex : 0;
    rcu_read_unlock();
    return ifindex;
}

}  // namespace

// The hardware time of a buffer whose stamp its arrival device keeps, with
// that device's index. No device of this system has a hardware clock, so
// the time is always 0.
extern "C" s64 sk_hwtstamp_from_device(const struct sock* sk, const skbuff* skb, int* ifindex) {
    // ifindex is written only when the device is found, so the caller must set it beforehand. The
    // 0 returned makes __sock_recv_timestamp report no hardware time for such a buffer.
    net_device* dev = dev_get_by_index(sock_net(sk), (int)skb->iif);
    if (dev) {
        *ifindex = dev->ifindex;
        dev_ref_put(dev);
    }
    return 0;
}

extern "C" void put_cmsg_stamps_old(msghdr* msg, const s64 t[3]) {
    stamp32 v[3];
    // Slot 0 carries the software time and slot 2 the hardware time; __sock_recv_timestamp leaves
    // slot 1 at zero. 1500000000 ns becomes {1, 500000000}.
    for (int i = 0; i < 3; i++) v[i] = {(s32)(t[i] / 1000000000), (s32)(t[i] % 1000000000)};
    put_cmsg(msg, SOL_SOCKET, 37, sizeof(v), v);
}

extern "C" void put_cmsg_stamps64(msghdr* msg, const s64 t[3]) {
    stamp64 v[3];
    for (int i = 0; i < 3; i++) v[i] = {t[i] / 1000000000, t[i] % 1000000000};
    put_cmsg(msg, SOL_SOCKET, 65, sizeof(v), v);
}

// Binding the stamps to one of the bound device's virtual hardware clocks.
extern "C" int sock_timestamping_bind_phc(struct sock* sk, int phc_index) {
    // Clocks are looked up on the bound device, so an unbound socket (index 0) fails with
    // -EOPNOTSUPP, while a clock the device lacks gives -EINVAL.
    int ifindex = READ_ONCE(sk->sk_bound_dev_if);
    net_device* dev = ifindex ? dev_get_by_index(sock_net(sk), ifindex) : nullptr;
    if (!dev) {
        pr_err("sock: %s: sock not bind to device\n", "sock_timestamping_bind_phc");
        return -EOPNOTSUPP;
    }
    const int* clocks;
    int n = ethtool_get_phc_vclocks(dev, &clocks);
    dev_ref_put(dev);
    for (int i = 0; i < n; i++)
        if (clocks[i] == phc_index) return 0;
    return -EINVAL;
}

extern "C" int sk_timestamping_set(struct sock* sk, int option, u32 flags, int phc_index) {
    // Any bit from 0x80000 up is refused, and TS_OPT_ID_TCP only refines TS_OPT_ID, so it can't
    // stand alone.
    if (flags >= TS_LAST || ((flags & TS_OPT_ID_TCP) && !(flags & TS_OPT_ID))) return -EINVAL;
    // The key is seeded only when TS_OPT_ID goes from off to on; setting the same flags again
    // doesn't restart the numbering.
    if ((flags & TS_OPT_ID) && !(sk->sk_tsflags & TS_OPT_ID)) {
        if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM) {
            if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) return -EINVAL;
            tcp_endpoint* tp = tcp_sk(sk);
            // On a TCP stream keys count from a sequence number: the end of what was written, or
            // the oldest unacknowledged byte. A closed or listening socket is refused above.
            sk->sk_tskey = (flags & TS_OPT_ID_TCP) ? tp->write_end_seq : tp->send_unacked;
        } else {
            sk->sk_tskey = 0;
        }
    }
    if ((flags & TS_OPT_STATS) && !(flags & TS_OPT_TSONLY)) return -EINVAL;
    if (flags & TS_BIND_PHC) {
        // Done before the flags are stored, so a failed bind leaves sk_tsflags as it was.
        int err = sock_timestamping_bind_phc(sk, phc_index);
        if (err) return err;
        sk->sk_bind_phc = phc_index;
    }
    WRITE_ONCE(sk->sk_tsflags, flags);
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, option == 65);
    sock_valbool_flag(sk, SOCK_TIMESTAMPING_ANY, flags & (TS_SOFTWARE | TS_RAW_HARDWARE));
    // Enable takes a flag number but disable takes a mask of flags, hence the shift in the second
    // call.
    if (flags & TS_RX_SOFTWARE)
        sk_timestamp_enable(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    else
        sk_timestamp_disable(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    return 0;
}

extern "C" void sk_stamp_write(struct sock* sk, s64 t) {
    preempt_guard g;
    // The receive path and sock_gettstamp share sk_stamp without taking a lock here, so each side
    // uses a single marked access.
    WRITE_ONCE(sk->sk_stamp, t);
}

extern "C" void sk_timestamp_enable(struct sock* sk, int flag) {
    if (sock_flag(sk, flag)) return;
    // Read before the new flag is set. If SOCK_TIMESTAMP is on and the software flag joins it,
    // before is true and the global switch isn't requested again.
    bool before = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    sock_set_flag(sk, flag);
    if (sk->sk_family > AF_UNIX && !before) net_timestamps_enable();
}

extern "C" void sk_timestamp_disable(struct sock* sk, unsigned long mask) {
    // Mirrors the enable side: the request is given back only when the last of the two flags goes.
    // Clearing one of two leaves after true. The family test must match the one in
    // sk_timestamp_enable or the requests would not balance.
    bool before = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    __atomic_and_fetch(&sk->sk_flags, ~mask, __ATOMIC_RELAXED);
    bool after = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    if (sk->sk_family > AF_UNIX && before && !after) net_timestamps_disable();
}

extern "C" void sk_rx_timestamp_set(struct sock* sk, int option, bool on) {
    bool is_new = option == 63 || option == 64;
    // 35 and 64 are the nanosecond options, 63 and 64 the 64-bit ones; 29 is neither.
    bool ns = option == 35 || option == 64;
    sock_valbool_flag(sk, SOCK_RCVTSTAMP, on);
    sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, on && ns);
    // Switching off stops the messages only: SOCK_TIMESTAMP stays set, so stamping continues and
    // sock_gettstamp still has times to read.
    if (on) {
        sock_valbool_flag(sk, SOCK_TSTAMP_NEW, is_new);
        sk_timestamp_enable(sk, SOCK_TIMESTAMP);
    }
}

extern "C" void __sock_recv_timestamp(msghdr* msg, struct sock* sk, skbuff* skb) {
    bool late = false;
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
        if (!skb->timestamp) {
            // An unstamped buffer gets the present time, written into the buffer so the code below
            // uses it too. late remembers that this isn't a real arrival or send time.
            skb->timestamp = (u64)ktime_get_real();
            late = true;
        }
        put_stamp(msg, sk, (s64)skb->timestamp);
    }
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    bool from_errq = skb_from_error_queue(skb);
    s64 triple[3] = {0, 0, 0};
    // Without TS_OPT_RX_FILTER, TS_SOFTWARE alone is enough to report a received buffer's time;
    // with it, TS_RX_SOFTWARE must be set as well. Error-queue reports pass either way.
    if ((tsflags & TS_SOFTWARE) && ((tsflags & TS_RX_SOFTWARE) || from_errq || !(tsflags & TS_OPT_RX_FILTER)))
        triple[0] = (s64)skb->timestamp;
    // A sent packet's report that has a software time leaves out the hardware one. A time filled
    // in above doesn't count.
    bool errq_tx_stamp = from_errq && skb->timestamp && !late;
    if ((tsflags & TS_RAW_HARDWARE) && ((tsflags & TS_RX_HARDWARE) || from_errq || !(tsflags & TS_OPT_RX_FILTER)) &&
        !errq_tx_stamp && !(tsflags & TS_BIND_PHC)) {
        int ifindex = 0;
        s64 hw = (skb_shinfo(skb)->txflags & SKBTX_HW_STAMP_BY_DEVICE) ? sk_hwtstamp_from_device(sk, skb, &ifindex)
                                                                       : (s64)skb_shinfo(skb)->hw_stamp;
        if (hw) {
            triple[2] = hw;
            // The offset 0xffff means no MAC header is recorded, and the length below is measured
            // from that header.
            if ((tsflags & TS_OPT_PKTINFO) && !from_errq && skb->mac_offset != 0xffff) {
                if (!ifindex) ifindex = napi_device_index(skb->busy_poll_id);
                // Adds the bytes already stepped over: len 1480 with data 34 bytes past the MAC
                // header gives 1514.
                scm_ts_pktinfo info = {(u32)ifindex, skb->len + (u32)(skb->data - skb_mac_header(skb)), {0, 0}};
                put_cmsg(msg, SOL_SOCKET, 58, sizeof(info), &info);
            }
        }
    }
    if (triple[0] || triple[2]) {
        if (sock_flag(sk, SOCK_TSTAMP_NEW)) put_cmsg_stamps64(msg, triple);
        else put_cmsg_stamps_old(msg, triple);
        // A report of TCP's statistics carries them as its data.
        if (from_errq && skb->len && skb_error(skb)->opt_stats && !skb_is_nonlinear(skb))
            put_cmsg(msg, SOL_SOCKET, 54, skb->len, skb->data);
    }
    // Also runs when nothing was reported; an unstamped buffer then stores 0, which sock_gettstamp
    // replaces with the present time.
    sk_stamp_write(sk, (s64)skb->timestamp);
}

extern "C" void __sock_recv_wifi_status(msghdr* msg, struct sock* sk, skbuff* skb) {
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->ack_status_valid) {
        int v = skb->ack_status;
        put_cmsg(msg, SOL_SOCKET, 41, sizeof(v), &v);
    }
}

extern "C" void sock_recv_stamps_and_status(msghdr* msg, struct sock* sk, skbuff* skb) {
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    // TS_RX_SOFTWARE and SOCK_RCVTSTAMP take the long path even without a stamp; the other flags
    // need a stamp to report.
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & TS_RX_SOFTWARE) || (skb->timestamp && (tsflags & TS_SOFTWARE)) ||
        (skb_shinfo(skb)->hw_stamp && (tsflags & TS_RAW_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk_stamp_write(sk, (s64)skb->timestamp);
    __sock_recv_wifi_status(msg, sk, skb);
}

extern "C" void __sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb) {
    sock_recv_stamps_and_status(msg, sk, skb);
    // The drop count is read as 32 bits at byte 44 of the control block, so the code that queues
    // the buffer must have left it there. Zero sends no message.
    u32 drops = *(u32*)(skb->control_block + 44);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && drops) put_cmsg(msg, SOL_SOCKET, 40, sizeof(drops), &drops);
    if (sock_flag(sk, SOCK_RCVMARK)) put_cmsg(msg, SOL_SOCKET, 36, sizeof(skb->mark), &skb->mark);
    if (sock_flag(sk, SOCK_RCVPRIORITY)) put_cmsg(msg, SOL_SOCKET, 12, sizeof(skb->priority), &skb->priority);
}

extern "C" int sock_gettstamp(socket* sock, user_ptr<void> userstamp, bool timeval, bool time32) {
    struct sock* sk = sock->sk;
    // Asking for the time turns stamping on, so later packets carry one even if this call finds
    // none.
    sk_timestamp_enable(sk, SOCK_TIMESTAMP);
    s64 t = READ_ONCE(sk->sk_stamp);
    // Minus one second marks a socket with no receive time yet, as distinct from 0, a buffer that
    // came unstamped.
    if (t == -1000000000ll) return -ENOENT;
    if (t == 0) {
        t = (s64)ktime_get_real();
        // Stored so that a second call without new traffic gives the same answer.
        sk_stamp_write(sk, t);
    }
    s64 sec = t / 1000000000, rem = t % 1000000000;
    s64 frac = timeval ? rem / 1000 : rem;
    if (time32) {
        stamp32 v = {(s32)sec, (s32)frac};
        return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
    }
    stamp64 v = {sec, frac};
    return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" void sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb) { __sock_recv_cmsgs(msg, sk, skb); }
