// The UHS-II card type: SD cards on the packet interface.  Native control
// packets initialise the link (DEVICE_INIT, ENUMERATE), read the card's
// capabilities and write the chosen settings; the SD initialisation then
// runs over it with ordinary SD commands carried in packets
// (`uhs2_cmd_prepare`).  Only hosts with the UHS-II capability try it.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "core.h"

namespace {

// I/O addresses of the card's configuration and command registers.
constexpr u16 IOADR_GENERIC_CAPS = 0x000, IOADR_PHY_CAPS = 0x002, IOADR_LINK_CAPS = 0x004,
              IOADR_GENERIC_SETTINGS = 0x008, IOADR_PHY_SETTINGS = 0x00a, IOADR_LINK_SETTINGS = 0x00c,
              IOADR_GO_DORMANT = 0x201, IOADR_DEVICE_INIT = 0x202, IOADR_ENUMERATE = 0x203;
// Host control codes.
enum { UHS2_PHY_INIT = 0, UHS2_SET_CONFIG = 1, UHS2_ENABLE_INT = 2, UHS2_DISABLE_INT = 3, UHS2_ENABLE_CLK = 4,
       UHS2_DISABLE_CLK = 5, UHS2_CHECK_DORMANT = 6, UHS2_SET_IOS = 7 };

// A native command: `payload_words` words (1 or 2) written, or read with
// the payload length code of that many words.
u16 native_arg(u16 ioadr, bool write, unsigned payload_words) {
    // The low address byte goes to the top half and the high address byte to the lowest bits, with
    // the write flag and length code between them. Writing one word to 0x202 gives 0x0200 | 0x80 |
    // 0x10 | 0x02 = 0x0292; reading two words from 0x008 gives 0x0820.
    unsigned plen = payload_words == 2 ? 2 : payload_words ? 1 : 0;
    return (u16)((ioadr & 0xff) << 8 | (write ? 0x80 : 0) | plen << 4 | (ioadr >> 8));
}

// Clears the whole record first, so one variable can serve several commands in a row. `words`
// counts the payload sent: a read passes 0 and a null pointer, which is then not touched, and its
// length stands in `arg` alone. One word gives payload_len 4 and packet_len 8, the other 4 bytes
// being header and argument.
void native_cmd(mmc_cmd_record* cmd, u32 node_id, u16 arg, const u32* payload, unsigned words, unsigned resp_len) {
    memset(cmd, 0, sizeof *cmd);
    cmd->uhs2.native = 1;
    cmd->uhs2.header = (u16)(node_id | 0x80);
    cmd->uhs2.arg = arg;
    for (unsigned i = 0; i < words && i < 2; ++i) cmd->uhs2.payload[i] = payload[i];
    cmd->uhs2.payload_len = (u8)(4 * words);
    cmd->uhs2.packet_len = (u8)(4 + 4 * words);
    cmd->uhs2.resp_len = (u8)resp_len;
}

// Payload words follow the first 4 response bytes, most significant byte first: word 0 is bytes 4
// to 7, word 1 bytes 8 to 11. A caller therefore asks for a resp_len of 8 to read word 0 and 12 to
// read both.
u32 resp_word(const mmc_cmd_record& c, unsigned i) {
    const u8* b = c.uhs2.resp + 4 + 4 * i;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// Reports only whether the command went through. A refusal carried in the response bytes is not
// noticed here, so callers look at `resp` themselves.
int send_native(mmc_host* host, mmc_cmd_record* cmd, const char* fn) {
    int err = mmc_cmd_run_sync(host, cmd, 0);
    if (err) pr_err("%s: %s: UHS2 CMD send fail, err= 0x%x!\n", mmc_hostname(host), fn, err);
    return err;
}

// A host without the hook yields -EOPNOTSUPP, which makes UHS2_PHY_INIT fail and ends an attach or
// reinit before a packet is sent. The two power functions ignore the result.
int host_ctrl(mmc_host* host, int op) { return host->ops->uhs2_ctrl ? host->ops->uhs2_ctrl(host, op) : -EOPNOTSUPP; }

void uhs2_power_up(mmc_host* host) {
    // With power already on nothing is done, so a caller that wants a fresh start must go through
    // uhs2_power_off first, as uhs2_reset_hw does.
    if (host->ios.power_state == MMC_POWER_ON) return;
    // The highest supported voltage bit is taken. For ocr_supported 0x00ff8000 that is bit 23, so
    // vdd becomes 23; an empty mask gives 0.
    host->ios.vdd = (u16)(host->ocr_supported ? mmc_fls(host->ocr_supported) - 1 : 0);
    host->ios.clock = host->f_init;
    host->ios.timing = MMC_TIMING_UHS2_SPEED_A;
    host->ios.power_state = MMC_POWER_ON;
    host_ctrl(host, UHS2_SET_IOS);
}

void uhs2_power_off(mmc_host* host) {
    host->ios.clock = 0;
    host->ios.vdd = 0;
    host->ios.power_state = MMC_POWER_OFF;
    host->uhs2_mode = 0;
    host_ctrl(host, UHS2_SET_IOS);
    // The timing returns to legacy only after the SET_IOS call, so the host hook still sees the
    // timing that was in force while it removes power.
    host->ios.timing = MMC_TIMING_LEGACY;
}

int uhs2_dev_init(mmc_host* host) {
    mmc_cmd_record cmd;
    u32 gd = 0;
    int err = 0;
    // A failed send uses up one of the 30 tries and is repeated, while a response of the wrong
    // kind ends the exchange at once with -EIO.
    for (int tries = 0; tries < 30; ++tries) {
        // With dap 1, gap 2 and gd 0 the word is 0x1000 | 0x800 | 0x2 = 0x1802; moving to the next
        // group makes it 0x1812.
        u32 payload = host->uhs2_caps.dap << 12 | 0x800 | gd << 4 | host->uhs2_caps.gap;
        native_cmd(&cmd, 0, native_arg(IOADR_DEVICE_INIT, true, 1), &payload, 1, 6);
        err = mmc_cmd_run_sync(host, &cmd, 0);
        if (err) {
            pr_err("%s: %s: UHS2 CMD send fail, err= 0x%x!\n", mmc_hostname(host), "sd_uhs2_dev_init", err);
            continue;
        }
        if (cmd.uhs2.resp[2] != 0x02) {
            pr_err("%s: DEVICE_INIT response is wrong!\n", mmc_hostname(host));
            return -EIO;
        }
        // Bit 3 of byte 4 ends the exchange, and the group number in use at that moment is kept in
        // the host's capabilities.
        if (cmd.uhs2.resp[4] & 0x08) {
            host->uhs2_caps.group_desc = gd;
            return 0;
        }
        // The group number moves on only when the card answers with the same gap that was offered;
        // otherwise the next try sends the same word again.
        if ((cmd.uhs2.resp[3] & 0xf) == host->uhs2_caps.gap) ++gd;
    }
    return err;
}

int uhs2_enum(mmc_host* host, u32* node_id) {
    mmc_cmd_record cmd;
    u32 payload = 0xf0;
    native_cmd(&cmd, 0, native_arg(IOADR_ENUMERATE, true, 1), &payload, 1, 8);
    int err = send_native(host, &cmd, "sd_uhs2_enum");
    if (err) return err;
    // The expected 0x03 equals the low byte of IOADR_ENUMERATE. The node id is the upper half of
    // the byte after it, so 0x1f there gives node 1; `*node_id` is written only on success.
    if (cmd.uhs2.resp[4] != 0x03) {
        pr_err("%s: ENUMERATE response is wrong!\n", mmc_hostname(host));
        return -EIO;
    }
    *node_id = cmd.uhs2.resp[5] >> 4;
    return 0;
}

// The node id must already be in the card record, since it addresses the reads. An error leaves
// the fields read so far in place, and uhs2_init then gives up a newly made card.
int uhs2_config_read(mmc_host* host, mmc_card_info* card) {
    mmc_cmd_record cmd;
    u32 id = card->uhs2.node_id;
    native_cmd(&cmd, id, native_arg(IOADR_GENERIC_CAPS, false, 1), nullptr, 0, 8);
    int err = send_native(host, &cmd, "sd_uhs2_config_read");
    if (err) return err;
    u32 w = resp_word(cmd, 0);
    card->uhs2.n_lanes = (w >> 8) & 0x3f;
    card->uhs2.dadr_len = (w >> 14) & 1;
    card->uhs2.app_type = (w >> 16) & 0xff;
    native_cmd(&cmd, id, native_arg(IOADR_PHY_CAPS, false, 2), nullptr, 0, 12);
    err = send_native(host, &cmd, "sd_uhs2_config_read");
    if (err) return err;
    w = resp_word(cmd, 0);
    card->uhs2.phy_minor = w & 0xf;
    card->uhs2.phy_major = (w >> 4) & 3;
    card->uhs2.hibernate = (w >> 15) & 1;
    w = resp_word(cmd, 1);
    // A zero field stands for the largest count, not for none: 16 units of 4 make 64 here, and 16
    // units of 8 make 128 on the next line. uhs2_config_write relies on the same rule when it
    // folds the counts back into four bits.
    card->uhs2.n_lss_syn = (w & 0xf) ? (w & 0xf) * 4 : 64;
    card->uhs2.n_lss_dir = ((w >> 4) & 0xf) ? ((w >> 4) & 0xf) * 8 : 128;
    native_cmd(&cmd, id, native_arg(IOADR_LINK_CAPS, false, 2), nullptr, 0, 12);
    err = send_native(host, &cmd, "sd_uhs2_config_read");
    if (err) return err;
    w = resp_word(cmd, 0);
    card->uhs2.link_minor = w & 0xf;
    card->uhs2.link_major = (w >> 4) & 3;
    // Zero again means the maximum, 256. Storing the real count lets the min() in
    // uhs2_config_write compare the two sides correctly.
    card->uhs2.n_fcu = ((w >> 8) & 0xff) ? (w >> 8) & 0xff : 256;
    card->uhs2.dev_type = (w >> 16) & 7;
    card->uhs2.max_blk_len = (w >> 20) & 0xfff;
    card->uhs2.n_data_gap = resp_word(cmd, 1) & 0xff;
    return 0;
}

// Writes one settings register; -5 when the card refuses it.
int config_write(mmc_host* host, mmc_card_info* card, u16 ioadr, const u32* payload) {
    mmc_cmd_record cmd;
    native_cmd(&cmd, card->uhs2.node_id, native_arg(ioadr, true, 2), payload, 2, 4);
    int err = send_native(host, &cmd, "sd_uhs2_config_write");
    if (err) return err;
    // A command that was delivered can still be refused: bit 7 of byte 2 says so, which is why a
    // successful send alone is not enough.
    if (cmd.uhs2.resp[2] & 0x80) {
        pr_err("%s: %s: UHS2 CMD not accepted, resp= 0x%x!\n", mmc_hostname(host), "sd_uhs2_config_write",
               cmd.uhs2.resp[2]);
        return -EIO;
    }
    return 0;
}

// The order is the point here: interrupts go off before the command, and the clock stops only
// after the host has confirmed the dormant state. On the way back the clock comes first, then
// interrupts, then a new PHY initialisation. An error ends the sequence at the step where it
// occurs.
int uhs2_go_dormant(mmc_host* host, u32 node_id) {
    if (host_ctrl(host, UHS2_DISABLE_INT)) {
        pr_err("%s: %s: UHS2 DISABLE_INT fail!\n", mmc_hostname(host), "sd_uhs2_go_dormant");
        return -EIO;
    }
    mmc_cmd_record cmd;
    u32 payload = 0;
    native_cmd(&cmd, node_id, native_arg(IOADR_GO_DORMANT, true, 1), &payload, 1, 0);
    int err = send_native(host, &cmd, "sd_uhs2_go_dormant");
    if (err) return err;
    static const int after[] = {UHS2_CHECK_DORMANT, UHS2_DISABLE_CLK};
    for (int op : after)
        if ((err = host_ctrl(host, op))) return err;
    usleep_range_state(5000, 6250, TASK_UNINTERRUPTIBLE);
    static const int back[] = {UHS2_ENABLE_CLK, UHS2_ENABLE_INT, UHS2_PHY_INIT};
    for (int op : back)
        if ((err = host_ctrl(host, op))) return err;
    return 0;
}

// Dormant, then active again: the generic settings show the card active.
int uhs2_dormant_and_back(mmc_host* host, mmc_card_info* card) {
    int err = uhs2_go_dormant(host, card->uhs2.node_id);
    if (err) {
        pr_err("%s: %s: UHS2 GO_DORMANT_STATE fail, err= 0x%x!\n", mmc_hostname(host), "sd_uhs2_go_dormant_state",
               err);
        return err;
    }
    // Allows up to 100 polls with a sleep of at least 1 ms after each. Only the nominal sleep is
    // counted, so the time the commands take comes on top of the 100 ms.
    for (int waited = 0; waited < 100000; waited += 1000) {
        mmc_cmd_record cmd;
        native_cmd(&cmd, card->uhs2.node_id, native_arg(IOADR_GENERIC_SETTINGS, false, 2), nullptr, 0, 12);
        err = send_native(host, &cmd, "sd_uhs2_go_dormant_state");
        if (err) return err;
        // This is the same bit that uhs2_config_write sets with its last settings write.
        if (resp_word(cmd, 1) & 0x80000000u) return 0;
        usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    }
    pr_err("%s: %s: Not switch to Active in 100 ms\n", mmc_hostname(host), "sd_uhs2_go_dormant_state");
    return -ETIMEDOUT;
}

int uhs2_config_write(mmc_host* host, mmc_card_info* card) {
    // This is a reference, so each choice below lands directly in the host's settings, where the
    // host hook can find it at UHS2_SET_CONFIG.
    mmc_uhs2_settings& set = host->uhs2_set;
    // Generic settings: two lanes, no half duplex yet.
    set.n_lanes = 2;
    u32 generic[2] = {set.n_lanes << 8, 0};
    int err = config_write(host, card, IOADR_GENERIC_SETTINGS, generic);
    if (err) return err;
    // Half-duplex timing is chosen only if card and host both report one lane; it also lowers the
    // smallest data gap from 3 to 1.
    bool both_hd = card->uhs2.n_lanes == 1 && host->uhs2_caps.n_lanes == 1;
    u32 min_gap;
    if (host->uhs2_caps.speed_range == 1) {
        mmc_bus_timing_set(host, both_hd ? MMC_TIMING_UHS2_SPEED_B_HD : MMC_TIMING_UHS2_SPEED_B);
        set.speed_range = 1;
    } else {
        mmc_bus_timing_set(host, both_hd ? MMC_TIMING_UHS2_SPEED_A_HD : MMC_TIMING_UHS2_SPEED_A);
        set.speed_range = 0;
    }
    min_gap = both_hd ? 1 : 3;
    // The larger need of the two sides wins and is then scaled to register units. A count of 64
    // becomes 16, which the & 0xf below turns into 0, the code that uhs2_config_read takes for 64.
    set.n_lss_syn = max(card->uhs2.n_lss_syn, host->uhs2_caps.n_lss_syn) / 4;
    set.n_lss_dir = max(card->uhs2.n_lss_dir, host->uhs2_caps.n_lss_dir) / 8;
    u32 phy[2] = {set.speed_range << 6, (set.n_lss_dir & 0xf) << 4 | (set.n_lss_syn & 0xf)};
    err = config_write(host, card, IOADR_PHY_SETTINGS, phy);
    if (err) return err;
    set.max_blk_len = card->uhs2.app_type == 1 ? 512 : min(card->uhs2.max_blk_len, host->uhs2_caps.max_blk_len);
    set.n_fcu = min(card->uhs2.n_fcu, host->uhs2_caps.n_fcu);
    set.n_data_gap = max(card->uhs2.n_data_gap, min_gap);
    set.retry_cnt = 3;
    // With blocks of 512 bytes, 3 retries and n_fcu 8 the first word is 0x20000000 | 0x30000 |
    // 0x800 = 0x20030800. An n_fcu of 256 is written as 0.
    u32 link[2] = {set.max_blk_len << 20 | set.retry_cnt << 16 | (set.n_fcu & 0xff) << 8, set.n_data_gap};
    err = config_write(host, card, IOADR_LINK_SETTINGS, link);
    if (err) return err;
    // The completion bit goes out last, once the card has accepted the lane, PHY and link
    // settings; only then does the host switch to them through UHS2_SET_CONFIG.
    u32 complete[2] = {0, 0x80000000u};
    err = config_write(host, card, IOADR_GENERIC_SETTINGS, complete);
    if (err) return err;
    card->uhs2.set = set;
    if (host_ctrl(host, UHS2_SET_CONFIG)) {
        pr_err("%s: %s: UHS2 SET_CONFIG fail!\n", mmc_hostname(host), "sd_uhs2_config_write");
        return -EIO;
    }
    // Range B needs the dormant cycle before the link is used further; with range A the set-up
    // ends here.
    if (host->ios.timing == MMC_TIMING_UHS2_SPEED_B || host->ios.timing == MMC_TIMING_UHS2_SPEED_B_HD)
        return uhs2_dormant_and_back(host, card);
    return 0;
}

// The link: device init, enumeration, capabilities, settings.  The host
// then talks to the card in UHS-II mode.
int uhs2_init(mmc_host* host, mmc_card_info* old, mmc_card_info** out) {
    int err = uhs2_dev_init(host);
    if (err) return err;
    u32 node_id = 0;
    err = uhs2_enum(host, &node_id);
    if (err) return err;
    // A null `old` means a first attach: the record is made here and unregistered again on error.
    // With `old` the existing record is refilled, and on error it is left to the caller.
    mmc_card_info* card = old;
    if (!card) {
        card = mmc_card_create(host, &sd_card_kind);
        if (IS_ERR(card)) return (int)PTR_ERR(card);
        card->type = MMC_TYPE_SD;
    }
    card->uhs2.node_id = node_id;
    err = uhs2_config_read(host, card);
    if (!err) err = uhs2_config_write(host, card);
    if (err) {
        if (!old) mmc_card_unregister(card);
        return err;
    }
    // Published before the SD commands start, because uhs2_cmd_prepare takes the node id for their
    // packets from host->card.
    host->card = card;
    host->uhs2_mode = 1;
    *out = card;
    return 0;
}

// The SD initialisation carried over the link.
int uhs2_sd_init(mmc_host* host, mmc_card_info* card, bool reinit) {
    int err = mmc_cmd_go_idle(host);
    if (err) return err;
    usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    // The result is not looked at: whether the card can go on is decided by the
    // operating-condition command that follows.
    sd_cmd_if_cond(host, host->ocr_supported);
    u32 ocr = 0;
    // The first call, with argument 0, only asks for the card's voltage range; the second one
    // carries the window chosen from it. If no common window is found, the host's whole mask is
    // used.
    err = sd_cmd_app_op_cond(host, 0, &ocr);
    if (err) return err;
    card->ocr = ocr;
    u32 window = mmc_ocr_choose(host, ocr & ~0x7fffu);
    if (!window) window = host->ocr_supported;
    err = sd_cmd_app_op_cond(host, window | 0x50000000u, nullptr);
    if (err) return err;
    u32 cid[4];
    err = mmc_cmd_all_send_cid(host, cid);
    if (err) return err;
    if (reinit) {
        // Another CID means that the card was exchanged while power was off. The old record must
        // not be applied to it, so the reinit fails.
        if (memcmp(cid, card->cid_words, sizeof cid)) return -ENOENT;
    } else {
        memcpy(card->cid_words, cid, sizeof cid);
        sd_cid_decode(card);
    }
    err = sd_cmd_get_rca(host, &card->rca);
    if (err) return err;
    // The CSD can be read only while the card is not yet selected, and the SCR only once it is, so
    // the select has to stand between them.
    err = sd_card_read_csd(card, false);
    if (err) return err;
    err = mmc_cmd_select(card);
    if (err) return err;
    err = sd_cmd_read_scr(card);
    if (err) return err;
    err = sd_scr_decode(card);
    if (err) return err;
    u8* buf = (u8*)kmalloc(64, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    if (card->csd.cmdclass & 0x400) {
        // The request with 1 is sent only after the same request with 0 has succeeded. Neither
        // result is passed on, so a card that declines still finishes its initialisation.
        if (!sd_cmd_switch_func(card, 0, 3, 4, buf)) sd_cmd_switch_func(card, 1, 3, 4, buf);
    } else {
        pr_warn("%s: card lacks mandatory switch function, performance might suffer\n", mmc_hostname(host));
    }
    int ro = sd_card_write_protect(host);
    if (ro < 0) pr_warn("%s: host does not support read-only switch, assuming write-enable\n", mmc_hostname(host));
    else if (ro > 0) card->state |= MMC_CARD_READONLY;
    kfree(buf);
    return 0;
}

// Works on the existing record, so the registered card device stays in place across a power cycle.
// The caller must have switched power off, or uhs2_power_up does nothing.
int uhs2_reinit(mmc_host* host) {
    mmc_card_info* card = host->card;
    uhs2_power_up(host);
    int err = host_ctrl(host, UHS2_PHY_INIT);
    if (!err) err = uhs2_init(host, card, &card);
    if (!err) err = uhs2_sd_init(host, card, true);
    return err;
}

// --- card-type operations ------------------------------------------------------------------

void uhs2_remove(mmc_host* host) {
    mmc_card_unregister(host->card);
    host->card = nullptr;
}

// The presence check runs with the host claimed, the removal with it released, and unbinding and
// power-off under a second claim.
void uhs2_detect(mmc_host* host) {
    mmc_card_claim(host->card, nullptr);
    int gone = mmc_card_gone_check(host);
    mmc_host_unclaim(host);
    if (gone) {
        uhs2_remove(host);
        mmc_host_claim(host);
        mmc_card_type_unbind(host);
        uhs2_power_off(host);
        mmc_host_unclaim(host);
    }
}

int uhs2_alive(mmc_host* host) { return mmc_cmd_status(host->card, nullptr); }

int uhs2_suspend(mmc_host* host) {
    mmc_host_claim(host);
    // The state bit keeps a second call, for instance a shutdown after a suspend, from powering
    // off again.
    if (!(host->card->state & MMC_CARD_SUSPENDED)) {
        uhs2_power_off(host);
        host->card->state |= MMC_CARD_SUSPENDED;
    }
    mmc_host_unclaim(host);
    return 0;
}

// Nothing is restored here: the card stays marked as suspended, and uhs2_rt_resume brings it back.
int uhs2_resume(mmc_host*) { return 0; }

int uhs2_rt_suspend(mmc_host* host) {
    if (!(host->caps & MMC_CAP_AGGRESSIVE_PM)) return 0;
    int err = uhs2_suspend(host);
    if (err) pr_err("%s: error %d doing aggressive suspend\n", mmc_hostname(host), err);
    return err;
}

int uhs2_rt_resume(mmc_host* host) {
    mmc_host_claim(host);
    int err = 0;
    if (host->card->state & MMC_CARD_SUSPENDED) {
        err = uhs2_reinit(host);
        // The mark is cleared only on success, so after a failure the next runtime resume tries
        // the whole reinit again.
        if (!err) host->card->state &= ~MMC_CARD_SUSPENDED;
    }
    mmc_host_unclaim(host);
    if (err && err != -ENOMEDIUM) pr_err("%s: error %d doing runtime resume\n", mmc_hostname(host), err);
    return err;
}

int uhs2_reset_hw(mmc_host* host) {
    uhs2_power_off(host);
    usleep_range_state(1000, 1250, TASK_UNINTERRUPTIBLE);
    return uhs2_reinit(host);
}

const mmc_card_type_ops uhs2_card_ops = {
    .remove = uhs2_remove,
    .detect = uhs2_detect,
    .suspend = uhs2_suspend,
    .resume = uhs2_resume,
    .rt_suspend = uhs2_rt_suspend,
    .rt_resume = uhs2_rt_resume,
    .alive = uhs2_alive,
    .shutdown = uhs2_suspend,
    .reset_hw = uhs2_reset_hw,
};

}  // namespace

int uhs2_card_attach(mmc_host* host) {
    if (!(host->caps_word2 & MMC_CAP2_UHS2)) return -EOPNOTSUPP;
    uhs2_power_off(host);
    static const u32 freqs[] = {52000000, 26000000};
    int err = -EIO;
    // The link is tried from cold at 52 MHz and then at 26 MHz. Power goes off between the
    // attempts, without which uhs2_power_up would skip applying the new f_init.
    for (u32 f : freqs) {
        host->f_init = f;
        uhs2_power_up(host);
        err = host_ctrl(host, UHS2_PHY_INIT);
        mmc_card_info* card = nullptr;
        if (!err) err = uhs2_init(host, nullptr, &card);
        if (!err) {
            err = uhs2_sd_init(host, card, false);
            if (!err) {
                mmc_card_type_bind(host, &uhs2_card_ops);
                // Called with the host claimed. The claim is given up around the registration and
                // taken back afterwards, so the caller finds it as it was on success and on
                // failure.
                mmc_host_unclaim(host);
                err = mmc_card_register(card);
                mmc_host_claim(host);
                if (!err) return 0;
            }
            // Reached only when uhs2_init succeeded and a later step failed; uhs2_init unregisters
            // its own card when it fails itself.
            mmc_card_unregister(card);
            host->card = nullptr;
        }
        mmc_card_type_unbind(host);
        uhs2_power_off(host);
    }
    return err;
}

void uhs2_cmd_prepare(mmc_host* host, mmc_req_record* mrq) {
    mmc_cmd_record* cmd = mrq->cmd;
    // Native packets were completed by native_cmd and must not be rebuilt from the SD opcode.
    if (cmd->uhs2.native) return;
    mmc_uhs2_packet& p = cmd->uhs2;
    u8 timing = host->ios.timing;
    p.header = (u16)(host->card ? host->card->uhs2.node_id : 0);
    if (cmd->data) p.header |= 0x10;
    p.arg = (u16)(cmd->opcode << 8);
    // The flag marks a single command as an application command, so it is used up here; left set,
    // it would turn the next ordinary command into one as well.
    if (host->uhs2_app_cmd) {
        p.arg |= 0x4000;
        host->uhs2_app_cmd = 0;
    }
    p.duplex = (cmd->opcode == 18 || cmd->opcode == 25) &&
               (timing == MMC_TIMING_UHS2_SPEED_A_HD || timing == MMC_TIMING_UHS2_SPEED_B_HD);
    unsigned words = 1;
    p.payload[0] = cmd->arg;
    // Only multi-block transfers (18 and 25) in a half-duplex timing get a second payload word
    // with the length. Opcode 18 with 8 blocks gives arg 0x1200 | 0x40 | 0x20 = 0x1260,
    // payload_len 8 and packet_len 12; other commands stay at 4 and 8.
    if (cmd->data && p.duplex) {
        if (timing == MMC_TIMING_UHS2_SPEED_A_HD || timing == MMC_TIMING_UHS2_SPEED_B_HD) p.arg |= 0x40;
        p.arg |= 0x20;
        if (cmd->data->blocks == 1 && cmd->data->blksz != 512 && cmd->opcode != 17 && cmd->opcode != 24) {
            p.arg |= 0x30;
            p.payload[1] = cmd->data->blksz;
        } else {
            p.payload[1] = cmd->data->blocks;
        }
        words = 2;
    }
    p.payload_len = (u8)(4 * words);
    p.packet_len = (u8)(p.payload_len + 4);
    p.resp_len = 0;
}
