// The card information structure (CIS) of SDIO cards: the tuple walk of the
// common CIS (function 0) and of each function, and the tuples the core
// reads (version 1, manufacturer, function extension); the others are kept
// for function drivers.
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sdio_func.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "core.h"

namespace {

// Where a parsed value goes: a function, or the card for the common CIS.
struct cis_target {
    mmc_card_info* card;
    sdio_function* func;
};

int cis_vers1(cis_target t, const u8* buf, unsigned size) {
    unsigned nr = 0, len = 0;
    const u8* p = buf + 2;
    unsigned left = size - 2;
    for (unsigned i = 0; i < left && p[i] != 0xff; ++i) {
        ++len;
        if (!p[i]) ++nr;
    }
    u8 major = buf[0], minor = buf[1];
    const char** info = nullptr;
    if (nr) {
        info = (const char**)kzalloc(sizeof(char*) * nr + len, GFP_KERNEL);
        if (!info) return -ENOMEM;
        char* strs = (char*)(info + nr);
        memcpy(strs, p, len);
        for (unsigned i = 0, at = 0; i < nr; ++i) {
            info[i] = strs + at;
            at += (unsigned)strlen(strs + at) + 1;
        }
    }
    if (t.func) {
        t.func->rev_major = major;
        t.func->rev_minor = minor;
        t.func->info_count = nr;
        t.func->info = info;
    } else {
        t.card->rev_major = major;
        t.card->rev_minor = minor;
        t.card->info_count = nr;
        t.card->info = info;
    }
    return 0;
}

int cis_manfid(cis_target t, const u8* buf, unsigned) {
    u16 vendor = (u16)(buf[0] | buf[1] << 8), device = (u16)(buf[2] | buf[3] << 8);
    if (t.func) {
        t.func->vendor = vendor;
        t.func->device_id = device;
    } else {
        t.card->cis.vendor = vendor;
        t.card->cis.device = device;
    }
    return 0;
}

int funce_common(cis_target t, const u8* buf, unsigned) {
    static const unsigned speed_val[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
    static const unsigned speed_unit[] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
    if (t.func) return -EINVAL;
    t.card->cis.blksize = (u16)(buf[1] | buf[2] << 8);
    t.card->cis.clock_max = speed_val[(buf[3] >> 3) & 15] * speed_unit[buf[3] & 7];
    return 0;
}

int funce_func(cis_target t, const u8* buf, unsigned size) {
    if (!t.func) return -EINVAL;
    mmc_card_info* card = t.func->card;
    unsigned vsn = card->cccr.sdio_version;
    unsigned min_size = vsn == 0 ? 28 : 42;
    if (size == 28 && vsn == 1) {
        pr_warn("%s: card has broken SDIO 1.1 CIS, forcing SDIO 1.0\n", mmc_hostname(card->host));
        vsn = 0;
        min_size = 28;
    }
    if (size < min_size) return -EINVAL;
    t.func->block_size_max = (u32)(buf[12] | buf[13] << 8);
    t.func->enable_time_limit = vsn ? (u32)(buf[28] | buf[29] << 8) * 10 : 1000;
    return 0;
}

struct cis_entry {
    u8 code;
    u8 min_size;
    int (*parse)(cis_target t, const u8* buf, unsigned size);
    const struct cis_entry* sub;
    unsigned sub_count;
};

const cis_entry funce_table[] = {
    {0x00, 4, funce_common, nullptr, 0},
    {0x01, 0, funce_func, nullptr, 0},
    {0x04, 8, nullptr, nullptr, 0},
};

int cis_parse(cis_target t, const char* table_name, const cis_entry* table, unsigned n, u8 code, const u8* buf,
              unsigned size);

int cis_funce(cis_target t, const u8* buf, unsigned size) {
    if (!size) return -EINVAL;
    return cis_parse(t, "CISTPL_FUNCE", funce_table, ARRAY_SIZE(funce_table), buf[0], buf, size);
}

const cis_entry cis_table[] = {
    {0x15, 3, cis_vers1, nullptr, 0},
    {0x20, 4, cis_manfid, nullptr, 0},
    {0x21, 2, nullptr, nullptr, 0},
    {0x22, 0, cis_funce, nullptr, 0},
    {0x91, 2, nullptr, nullptr, 0},
};

int cis_parse(cis_target t, const char* table_name, const cis_entry* table, unsigned n, u8 code, const u8* buf,
              unsigned size) {
    mmc_host* host = t.card->host;
    for (unsigned i = 0; i < n; ++i) {
        if (table[i].code != code) continue;
        if (size < table[i].min_size) {
            pr_err("%s: bad %s tuple 0x%02x (%u bytes)\n", mmc_hostname(host), table_name, code, size);
            return -EINVAL;
        }
        if (!table[i].parse) return -EILSEQ;
        int err = table[i].parse(t, buf, size);
        if (err && err != -EILSEQ && err != -ENOENT)
            pr_err("%s: bad %s tuple 0x%02x (%u bytes)\n", mmc_hostname(host), table_name, code, size);
        return err;
    }
    return -ENOENT;
}

DEFINE_RATELIMIT_STATE(cis_unknown_rs, 5 * HZ, 10);

int sdio_read_cis(mmc_card_info* card, sdio_function* func) {
    unsigned fn = func ? func->num : 0;
    u32 ptr = 0;
    for (unsigned i = 0; i < 3; ++i) {
        u8 b = 0;
        int err = sdio_cmd_direct(card, false, 0, fn * 0x100 + 0x09 + i, 0, &b);
        if (err) return err;
        ptr |= (u32)b << (8 * i);
    }
    sdio_cis_tuple** prev = func ? &func->tuples : &card->tuples;
    if (*prev) return -EINVAL;
    cis_target t{card, func};
    unsigned long start = jiffies;
    int ret = 0;
    for (;;) {
        u8 code = 0, link = 0;
        ret = sdio_cmd_direct(card, false, 0, ptr++, 0, &code);
        if (ret) break;
        if (code == 0xff) break;
        if (code == 0x00) continue;
        ret = sdio_cmd_direct(card, false, 0, ptr++, 0, &link);
        if (ret) break;
        if (link == 0xff) break;
        auto* tpl = (sdio_cis_tuple*)kzalloc(sizeof(sdio_cis_tuple) + link, GFP_KERNEL);
        if (!tpl) return -ENOMEM;
        for (unsigned i = 0; i < link && !ret; ++i) ret = sdio_cmd_direct(card, false, 0, ptr + i, 0, &tpl->data[i]);
        if (ret) {
            kfree(tpl);
            break;
        }
        ret = cis_parse(t, "CIS", cis_table, ARRAY_SIZE(cis_table), code, tpl->data, link);
        if (ret == -EILSEQ || ret == -ENOENT) {
            bool stop = false;
            if (ret == -ENOENT) {
                if (time_after(jiffies, start + 10000)) stop = true;
                else if ((code < 0x80 || code > 0x8f) && __ratelimit(&cis_unknown_rs))
                    pr_warn("%s: queuing unknown CIS tuple 0x%02x [%*ph] (%u bytes)\n", mmc_hostname(card->host),
                            code, (int)link, tpl->data, link);
            }
            tpl->code = code;
            tpl->size = link;
            *prev = tpl;
            prev = &tpl->next;
            ret = 0;
            if (stop) break;
        } else {
            kfree(tpl);
            if (ret) break;
        }
        ptr += link;
    }
    // A function's list continues with the card's common tuples.
    if (func) *prev = card->tuples;
    return ret;
}

void free_tuples(sdio_cis_tuple* t, sdio_cis_tuple* stop) {
    while (t && t != stop) {
        sdio_cis_tuple* next = t->next;
        kfree(t);
        t = next;
    }
}

}  // namespace

int sdio_cis_read_common(mmc_card_info* card) { return sdio_read_cis(card, nullptr); }

int sdio_cis_read_function(sdio_function* func) {
    int err = sdio_read_cis(func->card, func);
    if (err) return err;
    if (!func->vendor) {
        func->vendor = func->card->cis.vendor;
        func->device_id = func->card->cis.device;
    }
    return 0;
}

void sdio_cis_free_common(mmc_card_info* card) {
    free_tuples(card->tuples, nullptr);
    card->tuples = nullptr;
}

void sdio_cis_free_function(sdio_function* func) {
    free_tuples(func->tuples, func->card->tuples);
    func->tuples = nullptr;
}
