// Socket-lookup programs attached to a namespace steer UDP datagrams and
// TCP connection requests over lo: a pick is the answer (through its
// port-sharing group unless the program says not), a drop finds no
// socket, a connected UDP socket goes first, and without a program the
// tables answer as usual.
#include <orvex/bpf.h>
#include <orvex/bpf_sk_lookup.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/inet_sock.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "netns_ktest.h"

namespace {

constexpr u32 kLoopback = 0x7f000001;

sockaddr_in lo_port(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = ip4_hton(kLoopback);
    return a;
}

// A test's namespace with lo up and the sockets it opens, all let go when
// the test ends, on a failed assertion too.
struct lo_rig {
    net* ns;
    socket* opened[20] = {};
    unsigned count = 0;

    lo_rig() {
        local_irq_enable();
        ns = ktest_netns_with_lo_up();
    }
    ~lo_rig() {
        while (count) sock_release(opened[--count]);
        if (ns) put_net(ns);  // the namespace frees the programs still attached
    }
    // A socket bound to addr:port, in the rig's namespace unless `in` says.
    socket* open(int type, u16 port, bool shared = false, u32 addr = kLoopback, net* in = nullptr) {
        socket* s;
        if (count == ARRAY_SIZE(opened) || sock_create_kern(in ? in : ns, AF_INET, type, 0, &s)) return nullptr;
        s->sk->sk_reuseport = shared;
        sockaddr_in a = lo_port(port);
        a.sin_addr = ip4_hton(addr);
        if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
            sock_release(s);
            return nullptr;
        }
        return opened[count++] = s;
    }
};

// A program: when the lookup is for local port `port`, pick sk (if any)
// with the flags and answer `verdict`; other lookups pass untouched.
bpf_program* steer(u16 port, sock* sk, u64 flags, u32 verdict, u8 type = BPF_PROG_TYPE_SK_LOOKUP) {
    const bpf_insn pick[] = {
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
        bpf_make_insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_1, __builtin_offsetof(sk_lookup_ctx, local_port),
                      0),
        bpf_make_insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, 0, 7, port),
        bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_2, 0, 0, (s32)(unsigned long)sk),
        bpf_make_insn(0, 0, 0, 0, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, (s32)flags),
        bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, bpf_call_imm(bpf_sk_lookup_assign)),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, (s32)verdict),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, SK_PASS),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    bpf_insn insns[12];
    memcpy(insns, pick, sizeof(pick));
    if (!sk) {  // no call: straight to the verdict
        for (int i = 3; i < 8; i++) insns[i] = bpf_make_insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
    }
    bpf_program* p = bpf_program_alloc(bpf_program_size(12), 0);
    if (!p) return nullptr;
    p->type = type;
    p->len = 12;
    memcpy(p->insns, insns, sizeof(insns));
    int err;
    bpf_select_runtime(p, &err);
    if (err) {
        bpf_program_free_now(p);
        return nullptr;
    }
    return p;
}

int send_to(socket* from, u16 port, const char* text) {
    sockaddr_in to = lo_port(port);
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {(void*)text, strlen(text)};
    return kernel_sendmsg(from, &m, &v, 1, v.iov_len);
}

// Whether s got `text` (waiting a little for lo's soft interrupt).
bool got(socket* s, const char* text) { return ktest_dgram_got(s, text, 10); }

}  // namespace

KTEST(sk_lookup, udp_datagrams_go_where_the_programs_say) {
    lo_rig rig;
    net* ns = rig.ns;
    KT_ASSERT(ns);
    socket* target = rig.open(SOCK_DGRAM, 6100);
    socket* plain = rig.open(SOCK_DGRAM, 6101);
    socket* sender = rig.open(SOCK_DGRAM, 6102);
    socket* conn = rig.open(SOCK_DGRAM, 6103);
    KT_ASSERT(target && plain && sender && conn);
    sockaddr_in peer = lo_port(6102);
    KT_ASSERT(kernel_connect(conn, (sockaddr*)&peer, sizeof(peer), 0) == 0);
    const struct {
        bool program;
        u16 port;       // the lookup the program acts on, and the destination
        bool pick;      // pick target
        u32 verdict;
        socket* receiver;  // null: nobody
    } cases[] = {
        {false, 6101, false, SK_PASS, plain},  // no program: the table's answer
        {false, 6110, false, SK_PASS, nullptr},
        {true, 6110, true, SK_PASS, target},   // to an unbound port
        {true, 6101, true, SK_PASS, target},   // past a bound socket
        {true, 6101, false, SK_DROP, nullptr},
        {true, 6101, false, SK_PASS, plain},   // passing without a pick
        {true, 6103, true, SK_PASS, conn},     // a connected socket goes first
    };
    socket* all[] = {target, plain, conn};
    int k = 0;
    for (const auto& c : cases) {
        bpf_program* p = nullptr;
        if (c.program) {
            p = steer(c.port, c.pick ? target->sk : nullptr, 0, c.verdict);
            KT_ASSERT(p);
            KT_ASSERT(sk_lookup_prog_attach(ns, p) == 0);
        }
        char text[16] = "case-";
        text[5] = (char)('a' + k++);
        KT_CHECK_EQ(send_to(sender, c.port, text), 6);
        for (socket* s : all) KT_CHECK_EQ(got(s, text), s == c.receiver);
        if (p) KT_CHECK_EQ(sk_lookup_prog_detach(ns, p), 0);
    }
}

KTEST(sk_lookup, tcp_connections_reach_the_listener_picked) {
    lo_rig rig;
    net* ns = rig.ns;
    KT_ASSERT(ns);
    socket* l = rig.open(SOCK_STREAM, 6200);
    KT_ASSERT(l && kernel_listen(l, 8) == 0);
    const struct {
        bpf_program* prog;
        u16 port;
        int connect;  // result
    } cases[] = {
        {nullptr, 6200, 0},
        {steer(6201, l->sk, 0, SK_PASS), 6201, 0},  // to a port nobody listens on
        {steer(6200, nullptr, 0, SK_DROP), 6200, -ECONNREFUSED},
        {nullptr, 6201, -ECONNREFUSED},
    };
    for (const auto& c : cases) {
        if (c.prog) KT_ASSERT(sk_lookup_prog_attach(ns, c.prog) == 0);
        socket* s;
        KT_ASSERT(sock_create_kern(ns, AF_INET, SOCK_STREAM, 0, &s) == 0);
        sockaddr_in to = lo_port(c.port);
        KT_CHECK_EQ(kernel_connect(s, (sockaddr*)&to, sizeof(to), 0), c.connect);
        if (!c.connect) {
            socket* child = nullptr;
            KT_CHECK_EQ(kernel_accept(l, &child, O_NONBLOCK), 0);
            if (child) sock_release(child);
        }
        sock_release(s);
        if (c.prog) KT_CHECK_EQ(sk_lookup_prog_detach(ns, c.prog), 0);
    }
}

// Sixteen flows to a port nobody is bound to, all picked to one member of
// a two-socket group: the group spreads them, unless the pick says no.
KTEST(sk_lookup, picks_go_through_their_port_sharing_group) {
    lo_rig rig;
    net* ns = rig.ns;
    KT_ASSERT(ns);
    socket* a = rig.open(SOCK_DGRAM, 6300, true);
    socket* b = rig.open(SOCK_DGRAM, 6300, true);
    KT_ASSERT(a && b);
    socket* senders[16];
    for (int i = 0; i < 16; i++) KT_ASSERT((senders[i] = rig.open(SOCK_DGRAM, (u16)(6310 + i))));
    const u64 flag_cases[] = {BPF_SK_LOOKUP_F_NO_REUSEPORT, 0};
    for (u64 flags : flag_cases) {
        bpf_program* p = steer(6399, a->sk, flags, SK_PASS);
        KT_ASSERT(p && sk_lookup_prog_attach(ns, p) == 0);
        int to_a = 0, to_b = 0;
        for (socket* s : senders) {
            KT_CHECK_EQ(send_to(s, 6399, "flow"), 4);
            to_a += got(a, "flow");
            to_b += got(b, "flow");
        }
        KT_CHECK_EQ(to_a + to_b, 16);
        if (flags) KT_CHECK_EQ(to_a, 16);
        else KT_CHECK(to_a > 0 && to_b > 0);
        KT_CHECK_EQ(sk_lookup_prog_detach(ns, p), 0);
    }
}

// Programs run in order: a later pick replaces an earlier one only with
// the replace flag, and any pick outweighs a drop.
KTEST(sk_lookup, programs_run_in_order) {
    lo_rig rig;
    net* ns = rig.ns;
    KT_ASSERT(ns);
    socket* a = rig.open(SOCK_DGRAM, 6400);
    socket* b = rig.open(SOCK_DGRAM, 6401);
    socket* sender = rig.open(SOCK_DGRAM, 6402);
    KT_ASSERT(a && b && sender);
    const struct {
        sock* first;
        u32 first_verdict;
        u64 second_flags;
        socket* receiver;
    } cases[] = {
        {a->sk, SK_PASS, BPF_SK_LOOKUP_F_REPLACE, b},
        {a->sk, SK_PASS, 0, a},  // no replace: the first pick stands
        {nullptr, SK_DROP, 0, b},
    };
    for (const auto& c : cases) {
        bpf_program* p1 = steer(6450, c.first, 0, c.first_verdict);
        bpf_program* p2 = steer(6450, b->sk, c.second_flags, SK_PASS);
        KT_ASSERT(p1 && p2);
        KT_ASSERT(sk_lookup_prog_attach(ns, p1) == 0 && sk_lookup_prog_attach(ns, p2) == 0);
        KT_CHECK_EQ(send_to(sender, 6450, "order"), 5);
        KT_CHECK(got(c.receiver, "order"));
        KT_CHECK(!got(c.receiver == a ? b : a, "order"));
        KT_CHECK_EQ(sk_lookup_prog_detach(ns, p1), 0);
        KT_CHECK_EQ(sk_lookup_prog_detach(ns, p2), 0);
    }
}

// Only a socket the lookup itself could have found is taken, and the
// namespace takes only lookup programs, at most 64.
KTEST(sk_lookup, picks_and_attachments_are_checked) {
    lo_rig rig;
    net* ns = rig.ns;
    KT_ASSERT(ns);
    socket* udp = rig.open(SOCK_DGRAM, 6500);
    socket* connected = rig.open(SOCK_DGRAM, 6501);
    socket* listener = rig.open(SOCK_STREAM, 6502);
    socket* elsewhere = rig.open(SOCK_DGRAM, 6503, false, 0, &init_net);
    KT_ASSERT(udp && connected && listener && elsewhere && kernel_listen(listener, 1) == 0);
    sockaddr_in peer = lo_port(6500);
    KT_ASSERT(kernel_connect(connected, (sockaddr*)&peer, sizeof(peer), 0) == 0);
    const struct {
        u32 protocol;
        sock* sk;
        u64 flags;
        s64 result;
    } cases[] = {
        {IPPROTO_UDP, udp->sk, 0, 0},
        {IPPROTO_TCP, listener->sk, 0, 0},
        {IPPROTO_UDP, listener->sk, 0, -ESOCKTNOSUPPORT},
        {IPPROTO_TCP, udp->sk, 0, -ESOCKTNOSUPPORT},
        {IPPROTO_UDP, connected->sk, 0, -ESOCKTNOSUPPORT},
        {IPPROTO_UDP, elsewhere->sk, 0, -EINVAL},
        {IPPROTO_UDP, udp->sk, 4, -EINVAL},
        {IPPROTO_UDP, nullptr, 0, -EINVAL},
        {IPPROTO_UDP, nullptr, BPF_SK_LOOKUP_F_REPLACE, 0},
    };
    for (const auto& c : cases) {
        sk_lookup_ctx ctx{AF_INET, c.protocol, 0, 0, 0, 0, 0, nullptr, 0, ns};
        KT_CHECK_EQ((s64)bpf_sk_lookup_assign((unsigned long)&ctx, (unsigned long)c.sk, c.flags, 0, 0), c.result);
        KT_CHECK(ctx.selected == (c.result ? nullptr : c.sk));
    }
    bpf_program* classic = steer(1, nullptr, 0, SK_PASS, 0);
    KT_ASSERT(classic);
    KT_CHECK_EQ(sk_lookup_prog_attach(ns, classic), -EINVAL);
    KT_CHECK_EQ(sk_lookup_prog_detach(ns, classic), -ENOENT);
    bpf_program_free_now(classic);
    bpf_program* progs[SK_LOOKUP_MAX_PROGS + 1];
    for (auto& p : progs) KT_ASSERT((p = steer(1, nullptr, 0, SK_PASS)));
    for (unsigned i = 0; i < SK_LOOKUP_MAX_PROGS; i++) KT_CHECK_EQ(sk_lookup_prog_attach(ns, progs[i]), 0);
    KT_CHECK_EQ(sk_lookup_prog_attach(ns, progs[SK_LOOKUP_MAX_PROGS]), -E2BIG);
    bpf_program_free_now(progs[SK_LOOKUP_MAX_PROGS]);
    KT_CHECK(sk_lookup_enabled());
}
