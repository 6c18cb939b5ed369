// The MMC card commands against a scripted host: erase rounding and its
// commands, erase time-outs, the largest SD discard and an SD erase's busy
// time, the SWITCH argument and its time-out, HPI in the transfer state,
// the bus test's patterns and the busy-poll time-out.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/string.h>

#include "block.h"

namespace {

struct sent {
    u32 opcode, arg, busy_ms;
};
struct script {
    sent log[32];
    unsigned n;
    u32 status;      // what CMD13 answers
    bool invert;     // CMD14 returns the inverse of what CMD19 wrote
    u8 written[8];
};
script sc;

void script_request(mmc_host* host, mmc_req_record* mrq) {
    mmc_cmd_record* cmd = mrq->cmd;
    if (sc.n < ARRAY_SIZE(sc.log)) sc.log[sc.n++] = {cmd->opcode, cmd->arg, cmd->busy_limit_ms};
    if (cmd->opcode == 13) cmd->resp[0] = sc.status;
    mmc_data_record* data = mrq->data;
    if (data && data->sg) {
        u8* buf = (u8*)sg_virt(data->sg);
        unsigned len = data->blksz;
        if (cmd->opcode == 19) memcpy(sc.written, buf, len < 8 ? len : 8);
        if (cmd->opcode == 14)
            for (unsigned i = 0; i < len && i < 8; ++i) buf[i] = sc.invert ? (u8)~sc.written[i] : sc.written[i];
        data->bytes_done = len;
    }
    mmc_req_finished(host, mrq);
}
void script_bus(mmc_host*, mmc_bus_settings*) {}
const mmc_host_ops_table script_ops = {.request = script_request, .bus_apply_hook = script_bus};

// An MMC card on a scripted host, in the transfer state and ready for data.
mmc_card_info* script_card(mmc_host** hostp) {
    mmc_host* host = mmc_host_create(0, nullptr);
    if (!host) return nullptr;
    host->ops = &script_ops;
    host->ios.clock = 52000000;
    mmc_card_info* card = mmc_card_create(host, nullptr);
    card->type = MMC_TYPE_MMC;
    card->rca = 1;
    card->state |= MMC_CARD_BLOCKADDR;
    card->csd.cmdclass = 0x20;
    card->ext.cmd6_time_limit = 123;
    memset(&sc, 0, sizeof(sc));
    sc.status = R1_READY_FOR_DATA | 4u << 9;
    *hostp = host;
    mmc_host_claim(host);
    return card;
}

// A card of erase units of 8 sectors with the given security features, on
// the scripted host.
mmc_card_info* erase_card(mmc_host** hostp, u8 security_features) {
    mmc_card_info* card = script_card(hostp);
    if (!card) return nullptr;
    card->erase_size = 8;
    mmc_erase_params_init(card);
    card->ext.security_features = security_features;
    return card;
}

void script_done(mmc_host* host, mmc_card_info* card) {
    mmc_host_unclaim(host);
    mmc_card_unregister(card);
    mmc_host_destroy(host);
}

}  // namespace

// The block driver's erase of a card with quirk 0x40: SWITCH of byte 113
// (1 before a trim, 0 before an erase or discard), then the erase itself;
// other cards get the erase alone.
KTEST(emmc_ops, erase_kind_switch_of_quirky_cards) {
    mmc_host* host;
    mmc_card_info* card = erase_card(&host, 0x10);
    KT_ASSERT(card);
    struct { u32 quirks, arg, first_arg; } cases[] = {
        {0x40, 1, 0x03710101u},  // trim
        {0x40, 3, 0x03710001u},  // discard
        {0x40, 0, 0x03710001u},  // erase
        {0, 1, 0},
    };
    for (auto& c : cases) {
        card->quirks = c.quirks;
        sc.n = 0;
        KT_CHECK(mmcblk_erase_run(nullptr, card, 8, 16, c.arg, MMCBLK_TYPE_DISCARD) == 0);
        unsigned at = 0;
        if (c.quirks) {
            KT_ASSERT(sc.n >= 1);
            KT_CHECK(sc.log[0].opcode == 6 && sc.log[0].arg == c.first_arg && sc.log[0].busy_ms == 123);
            while (at < sc.n && sc.log[at].opcode != 35) ++at;
        }
        KT_ASSERT(sc.n >= at + 3);
        KT_CHECK(sc.log[at].opcode == 35 && sc.log[at + 1].opcode == 36);
        KT_CHECK(sc.log[at + 2].opcode == 38 && sc.log[at + 2].arg == c.arg);
        for (unsigned k = 0; k < at; ++k) KT_CHECK(sc.log[k].opcode == 6 || sc.log[k].opcode == 13);
    }
    card->quirks = 0;
    script_done(host, card);
}

// The secure kinds: a range of whole erase groups is a secure erase, any
// other the two steps of a secure trim; quirk 0x40 puts the code of each
// step in byte 113 before it.
KTEST(emmc_ops, secure_erase_and_trim_steps) {
    mmc_host* host;
    mmc_card_info* card = erase_card(&host, 0x11);
    KT_ASSERT(card);
    struct { u32 quirks; u64 from; u32 count; u32 want[4]; } cases[] = {
        {0x40, 8, 16, {0x03718001u, 0x80000000u}},
        {0x40, 5, 10, {0x03718101u, 0x80000001u, 0x03718801u, 0x80008000u}},
        {0, 8, 16, {0x80000000u}},
        {0, 5, 10, {0x80000001u, 0x80008000u}},
    };
    for (auto& c : cases) {
        card->quirks = c.quirks;
        sc.n = 0;
        KT_CHECK(mmcblk_secure_erase_run(nullptr, card, c.from, c.count) == 0);
        // The switches and erase commands, in order.
        u32 got[4] = {};
        unsigned k = 0;
        for (unsigned i = 0; i < sc.n; ++i)
            if ((sc.log[i].opcode == 6 || sc.log[i].opcode == 38) && k < 4) got[k++] = sc.log[i].arg;
        KT_CHECK(sc.n < ARRAY_SIZE(sc.log));
        KT_CHECK(memcmp(got, c.want, sizeof got) == 0);
    }
    card->quirks = 0;
    script_done(host, card);
}

// A plain erase covers whole erase units only; trim and discard are not rounded.
KTEST(emmc_ops, erase_rounds_to_units) {
    mmc_host* host;
    mmc_card_info* card = erase_card(&host, 0x10);
    KT_ASSERT(card);
    struct { u64 from; u32 count, arg; u32 start, end; } cases[] = {
        {5, 12, 0, 8, 15},   // one unit: 8..15
        {5, 10, 0, 0, 0},    // no whole unit: nothing sent
        {5, 10, 1, 5, 14},   // trim as asked
        {5, 3, 3, 5, 7},     // discard as asked
    };
    for (auto& c : cases) {
        sc.n = 0;
        KT_CHECK(mmc_erase(card, c.from, c.count, c.arg) == 0);
        if (!c.end) {
            KT_CHECK(sc.n == 0);
            continue;
        }
        KT_ASSERT(sc.n >= 3);
        KT_CHECK(sc.log[0].opcode == 35 && sc.log[0].arg == c.start);
        KT_CHECK(sc.log[1].opcode == 36 && sc.log[1].arg == c.end);
        KT_CHECK(sc.log[2].opcode == 38 && sc.log[2].arg == c.arg);
    }
    // A secure erase must be unit-aligned; without the feature it is refused.
    card->ext.security_features = 0x1;
    KT_CHECK(mmc_erase(card, 5, 8, 0x80000000u) == -EINVAL);
    card->ext.security_features = 0;
    KT_CHECK(mmc_erase(card, 8, 8, 0x80000000u) == -EOPNOTSUPP);
    KT_CHECK(mmc_erase(card, 8, 8, 1) == -EOPNOTSUPP);
    script_done(host, card);
}

// The largest discard counts whole erase groups: as many as the host's
// busy limit allows for the erase argument and, on a trimming card, for
// trim, the smaller, less one group (one group alone marks the bound).
KTEST(emmc_ops, largest_discard_in_erase_groups) {
    mmc_host* host;
    mmc_card_info* card = script_card(&host);
    KT_ASSERT(card);
    card->ext.rev = 8;
    card->ext.hc_erase_time_limit = 300;
    card->ext.trim_time_limit = 600;
    card->erase_size = 1024;
    mmc_erase_params_init(card);
    card->erase_argument = 0;
    struct { u32 group_mode, security, busy_ms, want, bound; } cases[] = {
        {1, 0, 0, 199 * 1024, 0},    // 200 erases of 300 ms in 60 s
        {1, 0x10, 0, 99 * 1024, 0},  // 100 trims of 600 ms
        {1, 0, 100, 1024, 1},        // a single group
        {0, 0, 0, 1024, 0},          // no erase groups: the preferred size
    };
    for (auto& c : cases) {
        card->ext.erase_group_mode = c.group_mode;
        card->ext.security_features = c.security;
        host->busy_timeout_limit = c.busy_ms;
        card->erase_group_bound = 0;
        KT_CHECK_EQ(mmc_discard_limit_compute(card), c.want);
        KT_CHECK_EQ(card->erase_group_bound, c.bound);
    }
    host->busy_timeout_limit = 0;
    script_done(host, card);
}

KTEST(emmc_ops, erase_time_limits) {
    mmc_host* host;
    mmc_card_info* card = script_card(&host);
    KT_ASSERT(card);
    card->ext.rev = 8;
    card->ext.trim_time_limit = 300;
    card->ext.hc_erase_time_limit = 600;
    card->ext.secure_erase_mult = 2;
    card->ext.erase_group_mode = 1;
    struct { u32 type, arg, groups, ms; } cases[] = {
        {MMC_TYPE_MMC, 3, 4, 1200},           // discard: the trim time per group
        {MMC_TYPE_MMC, 0, 4, 2400},           // erase: the erase-group time
        {MMC_TYPE_MMC, 0x80000000u, 1, 1200}, // secure erase: times its multiplier
        {MMC_TYPE_SD, 1, 1000, 250},          // SD discard: 250 ms whatever its size
        {MMC_TYPE_SD, 0, 2, 1000},            // SD erase without a known time-out: at least 1 s
    };
    for (auto& c : cases) {
        card->type = c.type;
        KT_CHECK(mmc_erase_time_limit(card, c.arg, c.groups) == c.ms);
    }
    card->type = MMC_TYPE_MMC;
    script_done(host, card);
}

// An SD card on the scripted host: with an allocation unit (AU 4 MiB, 1 s
// per AU plus 1 s) it erases and times whole AUs, without one sectors.
static mmc_card_info* sd_script_card(mmc_host** hostp, u32 au, u32 erase_arg) {
    mmc_card_info* card = script_card(hostp);
    if (!card) return nullptr;
    card->type = MMC_TYPE_SD;
    card->csd.read_block_bits = 9;
    card->erase_size = 1;
    card->erase_argument = erase_arg;
    card->ssr.au = au;
    card->ssr.erase_timeout = au ? 1000 : 0;
    card->ssr.erase_offset = au ? 1000 : 0;
    mmc_erase_params_init(card);
    return card;
}

// The largest SD discard: as many AUs (or sectors) as the host's busy limit
// allows for an erase (less one AU; counted in sectors, all of them), also
// on a discarding card, whose discards may be sent as erases.
KTEST(sd_ops, largest_discard) {
    struct { u32 au, arg, busy_ms, want, bound; } cases[] = {
        {8192, 0, 0, 58 * 8192, 0},          // 59 AUs of 1 s in 60 s, less one
        {8192, 0, 1000, 8192, 1},            // a single AU
        {8192, 1, 0, 58 * 8192, 0},          // discard: sized as an erase
        {0, 0, 300000, 1200, 0},             // 1200 sectors of 250 ms
        {0, 1, 0, 1024, 0},                  // the preferred size always passes
    };
    for (auto& c : cases) {
        mmc_host* host;
        mmc_card_info* card = sd_script_card(&host, c.au, c.arg);
        KT_ASSERT(card);
        host->busy_timeout_limit = c.busy_ms;
        KT_CHECK_EQ(mmc_discard_limit_compute(card), c.want);
        KT_CHECK_EQ(card->erase_group_bound, c.bound);
        host->busy_timeout_limit = 0;
        script_done(host, card);
    }
}

// An SD erase is sent as asked and its busy time-out counts the AUs it
// touches (sectors without an AU); a discard waits 250 ms.
KTEST(sd_ops, erase_busy_time_out) {
    struct { u32 au, arg; u64 from; u32 count, busy_ms; } cases[] = {
        {8192, 0, 8192, 8192, 2000},         // one AU: 1 s + 1 s
        {8192, 0, 8000, 400, 3000},          // across an AU edge: two
        {8192, 0, 0, 58 * 8192, 59000},      // the largest discard
        {8192, 1, 0, 58 * 8192, 250},
        {0, 0, 0, 2, 1000},                  // 2 x 250 ms, at least 1 s
        {0, 0, 100, 8, 2000},
    };
    for (auto& c : cases) {
        mmc_host* host;
        mmc_card_info* card = sd_script_card(&host, c.au, c.arg);
        KT_ASSERT(card);
        KT_CHECK(mmc_erase(card, c.from, c.count, c.arg) == 0);
        KT_ASSERT(sc.n >= 3);
        KT_CHECK(sc.log[0].opcode == 32 && sc.log[0].arg == c.from);
        KT_CHECK(sc.log[1].opcode == 33 && sc.log[1].arg == c.from + c.count - 1);
        KT_CHECK(sc.log[2].opcode == 38 && sc.log[2].arg == c.arg);
        KT_CHECK_EQ(sc.log[2].busy_ms, c.busy_ms);
        script_done(host, card);
    }
}

// An SDUC card's erase addresses past 2^32 sectors: each end command is
// preceded by CMD22 with the address bits above 32.
KTEST(sd_ops, sduc_erase_sends_the_address_extension) {
    mmc_host* host;
    mmc_card_info* card = sd_script_card(&host, 8192, 1);
    KT_ASSERT(card);
    card->state |= MMC_CARD_SDUC;
    host->card = card;
    KT_CHECK(mmc_erase(card, 0x1fffffff8ull, 16, 1) == 0);
    sent want[] = {{22, 1, 0}, {32, 0xfffffff8u, 0}, {22, 2, 0}, {33, 7, 0}, {38, 1, 250}};
    KT_ASSERT(sc.n >= ARRAY_SIZE(want));
    for (unsigned i = 0; i < ARRAY_SIZE(want); ++i) {
        KT_CHECK_EQ(sc.log[i].opcode, want[i].opcode);
        KT_CHECK_EQ(sc.log[i].arg, want[i].arg);
        KT_CHECK_EQ(sc.log[i].busy_ms, want[i].busy_ms);
    }
    host->card = nullptr;
    script_done(host, card);
}

// SWITCH writes one EXT_CSD byte; a time-out of 0 takes the card's CMD6 limit.
KTEST(emmc_ops, switch_argument_and_time_out) {
    mmc_host* host;
    mmc_card_info* card = script_card(&host);
    KT_ASSERT(card);
    KT_CHECK(mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_BUS_WIDTH, 1, 0) == 0);
    KT_ASSERT(sc.n >= 2);
    KT_CHECK(sc.log[0].opcode == 6 && sc.log[0].arg == 0x03b70101u && sc.log[0].busy_ms == 123);
    KT_CHECK(sc.log[sc.n - 1].opcode == 13);
    // The card's status names a switch error: -74.
    sc.n = 0;
    sc.status |= R1_SWITCH_ERROR;
    KT_CHECK(mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_HS_TIMING, 2, 50) == -EBADMSG);
    script_done(host, card);
}

// HPI: off gives 1; in the transfer state nothing but the status is sent.
KTEST(emmc_ops, hpi_in_transfer_state) {
    mmc_host* host;
    mmc_card_info* card = script_card(&host);
    KT_ASSERT(card);
    KT_CHECK(mmc_cmd_hpi(card) == 1);
    KT_CHECK(sc.n == 0);
    card->ext.hpi_on = 1;
    card->ext.hpi_command = 13;
    KT_CHECK(mmc_cmd_hpi(card) == 0);
    KT_CHECK(sc.n == 1 && sc.log[0].opcode == 13);
    sc.status = 6u << 9;  // receive-data: HPI has no meaning there
    KT_CHECK(mmc_cmd_hpi(card) == -EINVAL);
    script_done(host, card);
}

// The bus test writes its pattern with BUS_TEST_W and wants its inverse back.
KTEST(emmc_ops, bus_test_patterns) {
    mmc_host* host;
    mmc_card_info* card = script_card(&host);
    KT_ASSERT(card);
    sc.invert = true;
    KT_CHECK(mmc_bus_width_test(card, MMC_BUS_WIDTH_4) == 0);
    KT_CHECK(sc.written[0] == 0x5a);
    KT_CHECK(mmc_bus_width_test(card, MMC_BUS_WIDTH_8) == 0);
    KT_CHECK(sc.written[0] == 0x55 && sc.written[1] == 0xaa);
    sc.invert = false;
    KT_CHECK(mmc_bus_width_test(card, MMC_BUS_WIDTH_8) == -EIO);
    KT_CHECK(mmc_bus_width_test(card, MMC_BUS_WIDTH_1) == 0);
    KT_CHECK(mmc_bus_width_test(card, 7) == -EINVAL);
    script_done(host, card);
}

namespace {
int always_busy(void* p, bool* busy) {
    ++*(unsigned*)p;
    *busy = true;
    return 0;
}
}  // namespace

// A card still busy after the deadline gives -110; the sleeps double.
KTEST(emmc_ops, busy_poll_times_out) {
    local_irq_enable();
    mmc_host* host = mmc_host_create(0, nullptr);
    KT_ASSERT(host);
    unsigned polls = 0;
    KT_CHECK(__mmc_poll_for_busy(host, 0, 20, always_busy, &polls) == -ETIMEDOUT);
    // 32, 64, ... µs: about ten sleeps fill 20 ms, far fewer than 20 ms / 32 µs.
    KT_CHECK(polls >= 5 && polls <= 20);
    mmc_host_destroy(host);
}
