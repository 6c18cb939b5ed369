// The UHS-II card type against a scripted host and card: the native
// packets of the link's initialisation (DEVICE_INIT, ENUMERATE, the
// capability reads and the settings written), the SD initialisation in
// packets, the two attach attempts, and the packet of an SD command.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/scatterlist.h>
#include <orvex/string.h>

#include "core.h"

namespace {

struct uhs2_script {
    unsigned requests = 0;
    unsigned dev_init_tries = 0;
    unsigned complete_after = 2;      // DEVICE_INIT tries before the completion bit
    bool enum_fails_at_52mhz = false;
    u32 host_clock = 0;
    u32 generic_set[2] = {}, phy_set[2] = {}, link_set[2] = {}, complete[2] = {};
    unsigned ctrl_codes[32] = {};
    unsigned ctrl_count = 0;
    u16 acmd41_arg = 0;                // the packet argument of the last ACMD41
    u16 scr_header = 0;                // the packet header of ACMD51 (a data command)
};
uhs2_script us;

void put_bits(u32* w, unsigned hi, unsigned lo, u32 v) {
    for (unsigned b = lo; b <= hi; ++b, v >>= 1) {
        u32& word = w[3 - b / 32];
        if (v & 1) word |= 1u << (b % 32);
        else word &= ~(1u << (b % 32));
    }
}

void be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

void native(mmc_cmd_record* c) {
    mmc_uhs2_packet& p = c->uhs2;
    unsigned ioadr = (p.arg >> 8 & 0xff) | (p.arg & 0xf) << 8;
    bool write = p.arg & 0x80;
    memset(p.resp, 0, sizeof p.resp);
    switch (ioadr) {
    case 0x202:  // DEVICE_INIT
        p.resp[2] = 0x02;
        p.resp[3] = 0x0f & (u8)p.payload[0];  // the GAP echoed
        if (++us.dev_init_tries > us.complete_after) p.resp[4] = 0x08;
        break;
    case 0x203:  // ENUMERATE
        p.resp[4] = us.enum_fails_at_52mhz && us.host_clock == 52000000 ? 0 : 0x03;
        p.resp[5] = 0x10;  // node id 1
        break;
    case 0x000:  // generic capabilities: two lanes, SD memory
        be32(p.resp + 4, 2u << 8 | 1u << 16);
        break;
    case 0x002:  // PHY: revision 1.0, N_LSS_SYN code 4, N_LSS_DIR code 2
        be32(p.resp + 4, 0x10);
        be32(p.resp + 8, 0x24);
        break;
    case 0x004:  // link: N_FCU 16, block length 1024, data gap 5
        be32(p.resp + 4, 1024u << 20 | 16u << 8 | 0x10);
        be32(p.resp + 8, 5);
        break;
    case 0x008:
        if (write && (p.payload[1] & 0x80000000u)) memcpy(us.complete, p.payload, 8);
        else if (write) memcpy(us.generic_set, p.payload, 8);
        else be32(p.resp + 8, 0x80000000u);  // active
        break;
    case 0x00a: memcpy(us.phy_set, p.payload, 8); break;
    case 0x00c: memcpy(us.link_set, p.payload, 8); break;
    default: c->error = -ETIMEDOUT; break;
    }
}

void sd_command(mmc_req_record* mrq) {
    mmc_cmd_record* c = mrq->cmd;
    switch (c->opcode) {
    case 0: break;
    case 8: c->resp[0] = c->arg & 0xfff; break;
    case 55: c->resp[0] = 0x120; break;
    case 41:
        us.acmd41_arg = c->uhs2.arg;
        c->resp[0] = 0xc0ff8000u;
        break;
    case 2:
        memset(c->resp, 0, sizeof c->resp);
        put_bits(c->resp, 127, 120, 0x4f);
        put_bits(c->resp, 103, 96, 'U');
        put_bits(c->resp, 55, 24, 0x2222);
        break;
    case 3: c->resp[0] = 0x12340000u; break;
    case 9:
        memset(c->resp, 0, sizeof c->resp);
        put_bits(c->resp, 127, 126, 1);
        put_bits(c->resp, 119, 112, 0x0e);
        put_bits(c->resp, 103, 96, 0x32);
        put_bits(c->resp, 95, 84, 0x5b1);  // no block read: no disk is made
        put_bits(c->resp, 83, 80, 9);
        put_bits(c->resp, 69, 48, 1023);
        put_bits(c->resp, 46, 46, 1);
        put_bits(c->resp, 45, 39, 0x7f);
        put_bits(c->resp, 28, 26, 2);
        put_bits(c->resp, 25, 22, 9);
        break;
    case 7: c->resp[0] = 0x700; break;
    case 51: {  // SCR: SD 3.0, 1 and 4 bits
        us.scr_header = c->uhs2.header;
        static const u8 scr[8] = {0x02, 0x35, 0x80, 0x00, 0, 0, 0, 0};
        sg_copy_from_buffer(mrq->data->sg, mrq->data->sg_entries, scr, sizeof scr);
        break;
    }
    case 6: {
        u8 status[64] = {};
        status[13] = 0x1f;  // functions of group 3 supported
        sg_copy_from_buffer(mrq->data->sg, mrq->data->sg_entries, status, sizeof status);
        break;
    }
    case 13: c->resp[0] = 0x900; break;
    default: c->error = -ETIMEDOUT; break;
    }
}

void script_request(mmc_host* host, mmc_req_record* mrq) {
    us.requests++;
    if (mrq->cmd->uhs2.native) native(mrq->cmd);
    else sd_command(mrq);
    if (mrq->data && !mrq->cmd->error) mrq->data->bytes_done = mrq->data->blksz * mrq->data->blocks;
    mmc_req_finished(host, mrq);
}
void script_bus(mmc_host*, mmc_bus_settings*) {}
int script_ctrl(mmc_host* host, int op) {
    if (us.ctrl_count < 32) us.ctrl_codes[us.ctrl_count++] = (unsigned)op;
    us.host_clock = host->ios.clock;
    return 0;
}
const mmc_host_ops_table script_ops = {.request = script_request, .bus_apply_hook = script_bus,
                                       .uhs2_ctrl = script_ctrl};

mmc_host* uhs2_host(bool capable) {
    mmc_host* host = mmc_host_create(0, nullptr);
    if (!host) return nullptr;
    host->ops = &script_ops;
    host->ocr_supported = 0x00ff8000;
    host->clock_max_hz = 52000000;
    host->blk_count_limit = 64;
    host->req_size_limit = 65536;
    if (capable) host->caps_word2 |= MMC_CAP2_UHS2;
    host->uhs2_caps.gap = 3;
    host->uhs2_caps.n_lanes = 2;
    host->uhs2_caps.n_lss_syn = 8;
    host->uhs2_caps.n_lss_dir = 8;
    host->uhs2_caps.max_blk_len = 512;
    host->uhs2_caps.n_fcu = 8;
    return host;
}

// The host's own device in sysfs (cards are its children), without the
// detect work that registering a host would start.
bool host_device_add(mmc_host* host) { return device_add(&host->class_dev) == 0; }

void detach(mmc_host* host) {
    if (host->card) {
        mmc_card_unregister(host->card);
        host->card = nullptr;
    }
    mmc_card_type_unbind(host);
    device_del(&host->class_dev);
}

}  // namespace

KTEST(mmc_uhs2, host_without_the_capability_is_left_alone) {
    us = {};
    mmc_host* host = uhs2_host(false);
    KT_ASSERT(host);
    mmc_host_claim(host);
    KT_CHECK_EQ(uhs2_card_attach(host), -EOPNOTSUPP);
    KT_CHECK_EQ(us.requests, 0u);
    KT_CHECK_EQ(us.ctrl_count, 0u);
    mmc_host_unclaim(host);
    mmc_host_destroy(host);
}

KTEST(mmc_uhs2, link_and_sd_initialisation_in_packets) {
    us = {};
    mmc_host* host = uhs2_host(true);
    KT_ASSERT(host);
    KT_ASSERT(host_device_add(host));
    static ktest_log_text line[] = {{"new UHS-II speed SDHC card at address 1234", 0}};
    ktest_log_watch(line, 1);
    mmc_host_claim(host);
    int rc = uhs2_card_attach(host);
    mmc_host_unclaim(host);
    ktest_log_unwatch();
    KT_ASSERT(rc == 0);
    KT_CHECK_EQ(line[0].seen, 1u);
    mmc_card_info* card = host->card;
    KT_ASSERT(card);
    KT_CHECK_EQ(host->uhs2_mode, 1);
    KT_CHECK_EQ(host->ios.timing, (u8)MMC_TIMING_UHS2_SPEED_A);
    KT_CHECK_EQ(us.host_clock, 52000000u);
    // DEVICE_INIT until the completion bit, then the node id of ENUMERATE.
    KT_CHECK_EQ(us.dev_init_tries, 3u);
    KT_CHECK_EQ(card->uhs2.node_id, 1u);
    // Capabilities as read.
    KT_CHECK_EQ(card->uhs2.n_lanes, 2u);
    KT_CHECK_EQ(card->uhs2.app_type, 1u);
    KT_CHECK_EQ(card->uhs2.phy_major, 1u);
    KT_CHECK_EQ(card->uhs2.n_lss_syn, 16u);
    KT_CHECK_EQ(card->uhs2.n_lss_dir, 16u);
    KT_CHECK_EQ(card->uhs2.n_fcu, 16u);
    KT_CHECK_EQ(card->uhs2.max_blk_len, 1024u);
    KT_CHECK_EQ(card->uhs2.n_data_gap, 5u);
    // Settings written: two lanes; range A; the larger LSS counts as codes;
    // SD memory takes 512-byte blocks; the smaller FCU count; the larger
    // data gap; three retries; then configuration complete.
    KT_CHECK_EQ(us.generic_set[0], 2u << 8);
    KT_CHECK_EQ(us.phy_set[0], 0u);
    KT_CHECK_EQ(us.phy_set[1], 2u << 4 | 4u);
    KT_CHECK_EQ(us.link_set[0], 512u << 20 | 3u << 16 | 8u << 8);
    KT_CHECK_EQ(us.link_set[1], 5u);
    KT_CHECK_EQ(us.complete[1], 0x80000000u);
    // Control codes: apply the bus settings, PHY initialisation, then the
    // configuration.
    KT_CHECK_EQ(us.ctrl_codes[0], 7u);  // the power-off before anything
    bool phy_then_config = false;
    for (unsigned i = 1; i + 1 < us.ctrl_count; ++i) phy_then_config |= us.ctrl_codes[i] == 0;
    KT_CHECK(phy_then_config);
    // SD commands in packets: ACMD41 as an application command, ACMD51 as
    // a data packet to node 1.
    KT_CHECK_EQ(us.acmd41_arg, (u16)(41u << 8 | 0x4000));
    KT_CHECK_EQ(us.scr_header, (u16)(1u | 0x10));
    KT_CHECK_EQ(card->rca, 0x1234u);
    KT_CHECK_EQ(card->cid.manfid, 0x4fu);
    KT_CHECK(card->state & MMC_CARD_BLOCKADDR);
    mmc_host_claim(host);
    detach(host);
    mmc_host_unclaim(host);
    mmc_host_destroy(host);
}

// DEVICE_INIT replies without the completion bit: after 30 tries the
// initialisation goes on; an ENUMERATE refused at 52 MHz makes the second
// attempt run at 26 MHz after a power-off.
KTEST(mmc_uhs2, device_init_limit_and_second_attempt) {
    us = {};
    us.complete_after = 1000;
    us.enum_fails_at_52mhz = true;
    mmc_host* host = uhs2_host(true);
    KT_ASSERT(host);
    KT_ASSERT(host_device_add(host));
    static ktest_log_text wrong[] = {{"ENUMERATE response is wrong!", 0}};
    ktest_log_watch(wrong, 1);
    mmc_host_claim(host);
    int rc = uhs2_card_attach(host);
    mmc_host_unclaim(host);
    ktest_log_unwatch();
    KT_ASSERT(rc == 0);
    KT_CHECK_EQ(wrong[0].seen, 1u);
    KT_CHECK_EQ(us.dev_init_tries, 60u);
    KT_CHECK_EQ(us.host_clock, 26000000u);
    mmc_host_claim(host);
    detach(host);
    mmc_host_unclaim(host);
    mmc_host_destroy(host);
}

KTEST(mmc_uhs2, sd_command_packets) {
    mmc_host* host = uhs2_host(true);
    KT_ASSERT(host);
    mmc_card_info card{};
    card.uhs2.node_id = 2;
    host->card = &card;
    struct row {
        u8 timing;
        u32 opcode, blksz, blocks;
        bool app, data;
        u16 arg;
        u8 words;
        u32 payload1;
        bool duplex;
    } rows[] = {
        {MMC_TIMING_UHS2_SPEED_A, 13, 0, 0, false, false, 13u << 8, 1, 0, false},
        {MMC_TIMING_UHS2_SPEED_A, 41, 0, 0, true, false, 41u << 8 | 0x4000, 1, 0, false},
        {MMC_TIMING_UHS2_SPEED_A, 18, 512, 8, false, true, 18u << 8, 1, 0, false},
        {MMC_TIMING_UHS2_SPEED_A_HD, 18, 512, 8, false, true, 18u << 8 | 0x60, 2, 8, true},
        {MMC_TIMING_UHS2_SPEED_B_HD, 25, 64, 1, false, true, 25u << 8 | 0x70, 2, 64, true},
        {MMC_TIMING_UHS2_SPEED_B_HD, 17, 512, 1, false, true, 17u << 8, 1, 0, false},
    };
    for (const row& r : rows) {
        host->ios.timing = r.timing;
        host->uhs2_app_cmd = r.app;
        mmc_cmd_record cmd{};
        mmc_data_record data{};
        mmc_req_record mrq{};
        cmd.opcode = r.opcode;
        cmd.arg = 0xabcd;
        data.blksz = r.blksz;
        data.blocks = r.blocks;
        if (r.data) cmd.data = &data;
        mrq.cmd = &cmd;
        uhs2_cmd_prepare(host, &mrq);
        KT_CHECK_EQ(cmd.uhs2.header, (u16)(2 | (r.data ? 0x10 : 0)));
        KT_CHECK_EQ(cmd.uhs2.arg, r.arg);
        KT_CHECK_EQ(cmd.uhs2.payload[0], 0xabcdu);
        KT_CHECK_EQ(cmd.uhs2.payload_len, (u8)(4 * r.words));
        KT_CHECK_EQ(cmd.uhs2.packet_len, (u8)(4 * r.words + 4));
        if (r.words == 2) KT_CHECK_EQ(cmd.uhs2.payload[1], r.payload1);
        KT_CHECK_EQ(cmd.uhs2.duplex, (u8)r.duplex);
        KT_CHECK_EQ(host->uhs2_app_cmd, 0);
    }
    host->card = nullptr;
    mmc_host_destroy(host);
}

namespace {

// A host for the 1.8 V switch: the card's busy lines before and after the
// host's switch, and whether the host's switch works.
struct v18_script {
    bool busy_after_cmd, busy_after_switch, switch_fails, cmd_error_bit;
    bool switched;
    unsigned cmd11;
};
v18_script vs;

void v18_request(mmc_host* host, mmc_req_record* mrq) {
    if (mrq->cmd->opcode == 11) {
        ++vs.cmd11;
        mrq->cmd->resp[0] = vs.cmd_error_bit ? 0x80000u : 0x900u;
    }
    mmc_req_finished(host, mrq);
}
int v18_switch(mmc_host*, mmc_bus_settings* ios) {
    if (ios->signal_level != MMC_SIGNAL_VOLTAGE_180) return 0;
    if (vs.switch_fails) return -EIO;
    vs.switched = true;
    return 0;
}
int v18_busy(mmc_host*) { return vs.switched ? vs.busy_after_switch : vs.busy_after_cmd; }
const mmc_host_ops_table v18_ops = {.request = v18_request, .bus_apply_hook = script_bus,
                                    .signalling_switch = v18_switch, .card_busy_test = v18_busy};

}  // namespace

KTEST(mmc_uhs2, voltage_switch_outcomes) {
    mmc_host* host = mmc_host_create(0, nullptr);
    KT_ASSERT(host);
    host->ops = &v18_ops;
    struct row { v18_script s; int result; u8 level; } rows[] = {
        {{true, false, false, false, false, 0}, 0, MMC_SIGNAL_VOLTAGE_180},       // lines low, then high: done
        {{false, false, false, false, false, 0}, -EAGAIN, MMC_SIGNAL_VOLTAGE_330},  // never went low
        {{true, true, false, false, false, 0}, -EAGAIN, MMC_SIGNAL_VOLTAGE_330},   // stayed low
        {{true, false, true, false, false, 0}, -EAGAIN, MMC_SIGNAL_VOLTAGE_330},   // the host cannot switch
        {{true, false, false, true, false, 0}, -EIO, MMC_SIGNAL_VOLTAGE_330},      // the card refused
    };
    mmc_host_claim(host);
    for (const row& r : rows) {
        vs = r.s;
        mmc_signalling_set(host, MMC_SIGNAL_VOLTAGE_330);
        KT_CHECK_EQ(mmc_signalling_uhs_switch(host, 0x00ff8000), r.result);
        KT_CHECK_EQ(vs.cmd11, 1u);
        // A failed switch power-cycles the card back to 3.3 V.
        KT_CHECK_EQ(host->ios.signal_level, r.level);
    }
    mmc_host_unclaim(host);
    // Without a switching slot there is nothing to do.
    host->ops = &script_ops;
    KT_CHECK_EQ(mmc_signalling_uhs_switch(host, 0x00ff8000), -EPERM);
    mmc_host_destroy(host);
}

namespace {

// The card clock each time the host applied its settings.
u32 applied_clocks[8];
unsigned applied;
void recording_bus(mmc_host* host, mmc_bus_settings*) {
    if (applied < 8) applied_clocks[applied++] = host->ios.clock;
}
const mmc_host_ops_table to_1v8_ops = {.request = v18_request, .bus_apply_hook = recording_bus,
                                       .signalling_switch = v18_switch};

}  // namespace

// The host alone goes to 1.8 V with its clock gated: 0 while switching, the
// old clock after; a host that cannot switch gives -11 and keeps 3.3 V.
KTEST(mmc_uhs2, signalling_to_1v8_gates_the_clock) {
    mmc_host* host = mmc_host_create(0, nullptr);
    KT_ASSERT(host);
    host->ops = &to_1v8_ops;
    struct row { bool fails; int result; u8 level; } rows[] = {
        {false, 0, MMC_SIGNAL_VOLTAGE_180},
        {true, -EAGAIN, MMC_SIGNAL_VOLTAGE_330},
    };
    for (const row& r : rows) {
        vs = {};
        vs.switch_fails = r.fails;
        host->ios.signal_level = MMC_SIGNAL_VOLTAGE_330;
        host->ios.clock = 50000000;
        applied = 0;
        KT_CHECK_EQ(mmc_signalling_to_1v8(host), r.result);
        KT_CHECK_EQ(host->ios.signal_level, r.level);
        KT_CHECK_EQ(host->ios.clock, 50000000u);
        KT_ASSERT(applied >= 2);
        KT_CHECK_EQ(applied_clocks[0], 0u);
        KT_CHECK_EQ(applied_clocks[applied - 1], 50000000u);
    }
    mmc_host_destroy(host);
}
