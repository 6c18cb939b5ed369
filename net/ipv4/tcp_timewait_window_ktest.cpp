// What a time-wait record in FIN-wait-2 takes as acceptable: a segment at
// the next byte, one reaching into the window (a closed window has nothing
// to reach into), or an empty one at its right edge; anything else (a copy
// of bytes already received, even one ending at the next byte) is answered
// with an ACK. Each case at two places of the sequence space, one of them
// across the wrap.
#include <orvex/ktest.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp_proto.h>

KTEST(tcp_timewait_window, fin_wait2_acceptance) {
    static const struct {
        u32 wnd;
        s32 seq, end;  // from the next byte
        bool ok;
    } cases[] = {
        {500, 0, 0, true},         // empty, at the next byte
        {500, 0, 100, true},       // new bytes at the next byte
        {500, -100, 0, false},     // a copy that ends at the next byte
        {500, -200, -100, false},  // an older copy
        {500, -100, 100, true},    // old and new bytes
        {500, -1, 1, true},
        {500, 499, 600, true},     // starts inside the window
        {500, 500, 600, false},    // starts at its right edge
        {500, 500, 500, true},     // empty, at the right edge
        {500, 501, 501, false},    // empty, beyond it
        // A closed window: only what starts at the next byte.
        {0, 0, 0, true},
        {0, 0, 1, true},
        {0, -1, 1, false},         // across the next byte: nothing of it is in the window
        {0, -1, 0, false},
        {0, 1, 1, false},
    };
    static timewait_rec tw;
    static const u32 bases[] = {1000u, 0xffffff80u};
    for (u32 base : bases) {
        tw.tw_rcv_nxt = base;
        for (const auto& c : cases) {
            tw.tw_rcv_wnd = c.wnd;
            bool ok = tcp_sequence_ok_tw(&tw, base + (u32)c.seq, base + (u32)c.end);
            if (ok != c.ok) ktest_diag("next %08x, window %u: [%d, %d) gave %d", base, c.wnd, c.seq, c.end, ok);
            KT_CHECK_EQ(ok, c.ok);
        }
    }
}
