// The MMC core and the SD host controller's arithmetic against a scripted
// host: SPI command frames, the interface-condition check, request limits,
// data time-outs, the voltage helpers and the SD host controller's clock
// divider.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mmc.h>
#include <orvex/string.h>

#include "host/mmc_spi.h"
#include "host/sdhci.h"

namespace {

// A host whose request slot answers from a script.
struct script {
    u32 if_cond_echo;  // what the card returns to CMD8
    unsigned requests;
    u32 last_opcode;
};
script sc;

void script_request(mmc_host* host, mmc_req_record* mrq) {
    sc.requests++;
    sc.last_opcode = mrq->cmd->opcode;
    if (mrq->cmd->opcode == 8) mrq->cmd->resp[0] = sc.if_cond_echo;
    if (mrq->cmd->opcode == 13) mrq->cmd->error = -ETIMEDOUT;
    mmc_req_finished(host, mrq);
}
void script_bus(mmc_host*, mmc_bus_settings*) {}
const mmc_host_ops_table script_ops = {.request = script_request, .bus_apply_hook = script_bus};

mmc_host* script_host() {
    mmc_host* host = mmc_host_create(0, nullptr);
    if (host) host->ops = &script_ops;
    return host;
}

}  // namespace

KTEST(mmc_core, spi_command_frames) {
    struct { u32 opcode, arg; u8 frame[6]; } cases[] = {
        {0, 0, {0x40, 0x00, 0x00, 0x00, 0x00, 0x95}},
        {8, 0x1aa, {0x48, 0x00, 0x00, 0x01, 0xaa, 0x87}},
        {55, 0, {0x77, 0x00, 0x00, 0x00, 0x00, 0x65}},
    };
    for (auto& c : cases) {
        u8 out[6];
        mmcspi_frame(out, c.opcode, c.arg);
        KT_CHECK(memcmp(out, c.frame, 6) == 0);
    }
}

KTEST(mmc_core, if_cond_echo_and_request_limits) {
    mmc_host* host = script_host();
    KT_ASSERT(host);
    mmc_host_claim(host);
    struct { u32 echo; int result; } cases[] = {{0x1aa, 0}, {0x155, -EIO}, {0x1ab, -EIO}};
    for (auto& c : cases) {
        sc.if_cond_echo = c.echo;
        KT_CHECK_EQ(sd_cmd_if_cond(host, 0x300000), c.result);
        KT_CHECK_EQ(sc.last_opcode, 8u);
    }
    // Blocks x size equal to the request limit passes; one block more fails
    // before the host sees it.
    static u8 buf[4096 + 512];
    static const u32 block_counts[] = {8, 9};
    for (u32 blocks : block_counts) {
        mmc_req_record mrq{};
        mmc_cmd_record cmd{};
        mmc_data_record data{};
        scatterlist sg;
        sg_init_one(&sg, buf, blocks * 512);
        cmd.opcode = 18;
        data.blksz = 512;
        data.blocks = blocks;
        data.sg = &sg;
        data.sg_entries = 1;
        data.flags = MMC_DATA_READ;
        mrq.cmd = &cmd;
        mrq.data = &data;
        unsigned before = sc.requests;
        mmc_req_run_sync(host, &mrq);
        KT_CHECK_EQ(cmd.error, blocks == 8 ? 0 : -EINVAL);
        KT_CHECK_EQ(sc.requests - before, blocks == 8 ? 1u : 0u);
    }
    // A failing command with 3 retries goes out four times.
    mmc_cmd_record status{};
    status.opcode = 13;
    status.flags = MMC_RSP_R1;
    unsigned before = sc.requests;
    KT_CHECK_EQ(mmc_cmd_run_sync(host, &status, 3), -ETIMEDOUT);
    KT_CHECK_EQ(sc.requests - before, 4u);
    mmc_host_unclaim(host);
    mmc_host_destroy(host);
}

KTEST(mmc_core, data_timeouts_of_sd_cards) {
    mmc_host* host = script_host();
    KT_ASSERT(host);
    mmc_card_info card{};
    card.host = host;
    card.type = MMC_TYPE_SD;
    struct { u32 taac_ns, r2w, flags, quirks, ns; } cases[] = {
        {0, 4, MMC_DATA_READ, 0, 100000000},            // nothing computed: 100 ms
        {1000000000, 4, MMC_DATA_WRITE, 0, 3000000000u},  // huge: capped at 3 s
        {1000, 4, MMC_DATA_READ, 0x200, 600000000},     // quirk: 600 ms
        {1500, 2, MMC_DATA_READ, 0, 150000},            // 100 x 1.5 us
    };
    for (auto& c : cases) {
        card.csd.taac_ns = c.taac_ns;
        card.csd.r2w_factor = c.r2w;
        card.quirks = c.quirks;
        mmc_data_record d{};
        d.flags = c.flags;
        mmc_data_timeout_compute(&d, &card);
        KT_CHECK_EQ(d.time_limit_ns, c.ns);
    }
    mmc_host_destroy(host);
}

KTEST(mmc_core, voltage_ranges) {
    struct { int min, max; u32 ocr; } cases[] = {
        {3300, 3400, 0x00700000}, {1800, 1900, 0x80}, {3300, 3600, 0x00f00000}, {3400, 3300, 0}, {1600, 3300, 0},
    };
    for (auto& c : cases) KT_CHECK_EQ(mmc_mv_range_to_ocr(c.min, c.max), c.ocr);
    mmc_host* host = script_host();
    KT_ASSERT(host);
    host->ocr_supported = 0x00300000;
    host->ios.vdd = 21;
    KT_CHECK_EQ(mmc_ocr_choose(host, 0x00ff8000), 0x00300000u);
    mmc_host_destroy(host);
}

KTEST(sdhci, clock_divider) {
    sdhci_ctrl h{};
    h.base_clock_hz = 50000000;
    struct { u32 version, wanted; u16 value; u32 actual; } cases[] = {
        {1, 400000, 0x4000, 390625},    // 2.00: a power of two, 128
        {1, 50000000, 0x0000, 50000000},
        {1, 25000000, 0x0100, 25000000},
        {2, 25000000, 0x0100, 25000000},  // 3.00: divisor 2
        {2, 400000, 0x3f00, 396825},      // divisor 126
        {2, 30000, 0, 0},                 // divisor 1668: field 834, high bits in 6-7
    };
    for (auto& c : cases) {
        h.version = c.version;
        unsigned actual = 0;
        u16 v = sdhci_clock_divider(&h, c.wanted, &actual);
        if (c.wanted == 30000) {
            KT_CHECK_EQ(v, (u16)(((834 & 0xff) << 8) | ((834 >> 2) & 0xc0)));
            continue;
        }
        KT_CHECK_EQ(v, c.value);
        KT_CHECK_EQ(actual, c.actual);
    }
}
