// Keyed sequence numbers and port offsets: the clock part of the sequence,
// the time-stamp offset setting, a port offset stable within its window
// and different for other destinations.
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/secure_seq.h>
#include <orvex/timekeeping.h>

KTEST(secure_seq, sequence_follows_the_clock) {
    local_irq_enable();
    // The clock is read around each call: the difference lies between.
    u64 t0a = (u64)ktime_get_real();
    tcp_seq_and_ts_off a = secure_tcp_seq_and_ts_off_v4(&init_net, 0x7f000001, 0x7f000001, 40000, 80);
    u64 t0b = (u64)ktime_get_real();
    msleep(1000);
    u64 t1a = (u64)ktime_get_real();
    tcp_seq_and_ts_off b = secure_tcp_seq_and_ts_off_v4(&init_net, 0x7f000001, 0x7f000001, 40000, 80);
    u64 t1b = (u64)ktime_get_real();
    u32 got = b.seq - a.seq;
    KT_CHECK(got >= (u32)((t1a >> 6) - (t0b >> 6)) - 1 && got <= (u32)((t1b >> 6) - (t0a >> 6)) + 1);
    // Another port pair: another sequence.
    tcp_seq_and_ts_off c = secure_tcp_seq_and_ts_off_v4(&init_net, 0x7f000001, 0x7f000001, 40001, 80);
    KT_CHECK(c.seq - b.seq > 1000);
    u8 saved = init_net.inet.sysctl_tcp_timestamps;
    static const u8 settings[] = {0, 2};
    for (u8 s : settings) {
        init_net.inet.sysctl_tcp_timestamps = s;
        KT_CHECK_EQ(secure_tcp_seq_and_ts_off_v4(&init_net, 1, 2, 3, 4).ts_off, 0u);
    }
    init_net.inet.sysctl_tcp_timestamps = 1;
    tcp_seq_and_ts_off d = secure_tcp_seq_and_ts_off_v4(&init_net, 1, 2, 3, 4);
    KT_CHECK_EQ(secure_tcp_seq_and_ts_off_v4(&init_net, 1, 2, 3, 4).ts_off, d.ts_off);
    init_net.inet.sysctl_tcp_timestamps = saved;
    local_irq_disable();
}

KTEST(secure_seq, port_offset_window) {
    local_irq_enable();
    // Stay inside one 10-second window.
    while (jiffies % 10000 > 8000) msleep(100);
    u32 a = secure_port_offset_v4(0x7f000001, 0x0a000001, 53);
    msleep(500);
    KT_CHECK_EQ(secure_port_offset_v4(0x7f000001, 0x0a000001, 53), a);
    KT_CHECK(secure_port_offset_v4(0x7f000001, 0x0a000002, 53) != a);
    u32 s6[4] = {0, 0, 0, 1}, d6[4] = {0, 0, 0, 2};
    u32 b = secure_port_offset_v6(s6, d6, 53);
    KT_CHECK_EQ(secure_port_offset_v6(s6, d6, 53), b);
    local_irq_disable();
}
