// Keyed initial sequence numbers, time-stamp offsets and ephemeral-port
// offsets: SipHash-2-4 of a connection's addresses and ports under a
// 16-byte secret filled with random bytes on first use.
#include <orvex/jiffies.h>
#include <orvex/net_namespace.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/secure_seq.h>
#include <orvex/siphash.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

namespace {

siphash_key_t net_secret, ts_secret;
int secret_state;  // 0 unset, 1 being filled, 2 ready

// The keys are written once, before their first use; later uses only read.
void net_secret_init() {
    if (__atomic_load_n(&secret_state, __ATOMIC_ACQUIRE) == 2) return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&secret_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        get_random_bytes(&net_secret, sizeof(net_secret));
        get_random_bytes(&ts_secret, sizeof(ts_secret));
        __atomic_store_n(&secret_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&secret_state, __ATOMIC_ACQUIRE) != 2) cond_resched();
}

// A 64-ns clock: the sequence space turns over about every 274 seconds.
u32 seq_scale(u32 seq) { return seq + (u32)((u64)ktime_get_real() >> 6); }

tcp_seq_and_ts_off seq_and_ts(const net* ns, u64 hash) {
    tcp_seq_and_ts_off r;
    r.ts_off = READ_ONCE(ns->inet.sysctl_tcp_timestamps) == 1 ? (u32)hash : 0;
    r.seq = seq_scale((u32)(hash >> 32));
    return r;
}

}  // namespace

extern "C" tcp_seq_and_ts_off secure_tcp_seq_and_ts_off_v4(const net* ns, u32 saddr, u32 daddr, u16 sport,
                                                           u16 dport) {
    net_secret_init();
    return seq_and_ts(ns, siphash_three_u32(saddr, daddr, (u32)sport << 16 | dport, &net_secret));
}

extern "C" tcp_seq_and_ts_off secure_tcp_seq_and_ts_off_v6(const net* ns, const u32* saddr, const u32* daddr,
                                                           u16 sport, u16 dport) {
    net_secret_init();
    u8 rec[36];
    memcpy(rec, saddr, 16);
    memcpy(rec + 16, daddr, 16);
    memcpy(rec + 32, &sport, 2);
    memcpy(rec + 34, &dport, 2);
    return seq_and_ts(ns, siphash_bytes(rec, sizeof(rec), &net_secret));
}

extern "C" u32 secure_port_offset_v4(u32 saddr, u32 daddr, u16 dport) {
    net_secret_init();
    u32 words[4] = {saddr, daddr, dport, (u32)(jiffies / 10000)};
    return (u32)siphash_bytes(words, sizeof(words), &net_secret);
}

extern "C" u32 secure_port_offset_v6(const u32* saddr, const u32* daddr, u16 dport) {
    net_secret_init();
    u8 rec[38];
    u32 seed = (u32)(jiffies / 10000);
    memcpy(rec, saddr, 16);
    memcpy(rec + 16, daddr, 16);
    memcpy(rec + 32, &seed, 4);
    memcpy(rec + 36, &dport, 2);
    return (u32)siphash_bytes(rec, sizeof(rec), &net_secret);
}
