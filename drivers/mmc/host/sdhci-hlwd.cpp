// The Hollywood SD host controllers ("sdhci-hlwd"): standard registers
// wired as big-endian words.  Standard byte w + k of a word is bits
// 8k..8k+7 of the big-endian word at w, so a 16-bit register at r is the
// half-word at r ^ 2 and an 8-bit one the byte at r ^ 3.  Narrow writes are
// read-modify-write of their word; the transfer mode is held back until the
// command is written, so both reach the controller in one store.  Every
// write is followed by 5 us.  Also the platform helpers of the glue.
#include <asm/io.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>

#include "sdhci.h"

// Probing maps the device's first memory region and interrupt, creates the core's host object with
// this struct as its glue data, copies in ops and quirks, applies the device-tree properties and
// registers the host. From then on the core reaches the registers through the ops table, whose
// 16-bit write keeps its state in held_transfer_mode here. A transfer mode write must therefore
// come before the command write it belongs to. Removal finds the host again through the device's
// driver data.
struct sdhci_plat_host {
    void* clk;
    u32 clock;
    u16 held_transfer_mode;
    unsigned long priv[] __attribute__((aligned(8)));
};

struct sdhci_plat_data {
    const sdhci_glue_ops* ops;
    u32 quirks;
    u32 quirks2;
};

static sdhci_plat_host* plat_host(sdhci_ctrl* h) { return (sdhci_plat_host*)sdhci_glue_private(h); }
static u8* reg_at(sdhci_ctrl* h, int reg) { return (u8*)h->regs_base + reg; }

static u32 hlwd_sdhci_rd32(sdhci_ctrl* h, int reg) { return in_be32(reg_at(h, reg)); }
// Register 0x06 is read at 0x04, and 0x04 at 0x06.
static u16 hlwd_sdhci_rd16(sdhci_ctrl* h, int reg) { return in_be16(reg_at(h, reg ^ 2)); }
static u8 hlwd_sdhci_rd8(sdhci_ctrl* h, int reg) { return in_8(reg_at(h, reg ^ 3)); }

static void hlwd_sdhci_wr32(sdhci_ctrl* h, u32 val, int reg) {
    out_be32(reg_at(h, reg), val);
    udelay(5);
}

static void hlwd_sdhci_wr16(sdhci_ctrl* h, u16 val, int reg) {
    if (reg == SDHCI_TRANSFER_MODE) {
        plat_host(h)->held_transfer_mode = val;
    } else if (reg == SDHCI_COMMAND) {
        // The command sits two bytes above the transfer mode, so it takes the upper half of the
        // word. Writing it starts the command, which is why the mode cannot follow later.
        out_be32(reg_at(h, SDHCI_TRANSFER_MODE), ((u32)val << 16) | plat_host(h)->held_transfer_mode);
    } else {
        u8* word = reg_at(h, reg & ~3);
        // For register 0x06 the word is at 0x04 and the shift 16; the other half-word is written
        // back as it was read.
        unsigned shift = (reg & 2) * 8;
        u32 v = in_be32(word);
        v = (v & ~(0xffffu << shift)) | ((u32)val << shift);
        out_be32(word, v);
    }
    udelay(5);
}

static void hlwd_sdhci_wr8(sdhci_ctrl* h, u8 val, int reg) {
    u8* word = reg_at(h, reg & ~3);
    // For register 0x29 the word is at 0x28 and the shift 8.
    unsigned shift = (reg & 3) * 8;
    u32 v = in_be32(word);
    v = (v & ~(0xffu << shift)) | ((u32)val << shift);
    out_be32(word, v);
    udelay(5);
}

static const sdhci_glue_ops hlwd_sdhci_glue_ops = {
    .rd32 = hlwd_sdhci_rd32,
    .rd16 = hlwd_sdhci_rd16,
    .rd8 = hlwd_sdhci_rd8,
    .wr32 = hlwd_sdhci_wr32,
    .wr16 = hlwd_sdhci_wr16,
    .wr8 = hlwd_sdhci_wr8,
    .clock_hook = sdhci_clock_set,
    .width_hook = sdhci_width_set,
    .reset = sdhci_soft_reset,
    .uhs_mode_hook = sdhci_uhs_mode_set,
};

static const sdhci_glue_ops sdhci_pltfm_default_ops = {
    .clock_hook = sdhci_clock_set,
    .width_hook = sdhci_width_set,
    .reset = sdhci_soft_reset,
    .uhs_mode_hook = sdhci_uhs_mode_set,
};

static const sdhci_plat_data hlwd_sdhci_data = {
    .ops = &hlwd_sdhci_glue_ops,
    .quirks = SDHCI_QUIRK_32BIT_DMA_SIZE | SDHCI_QUIRK_32BIT_DMA_ADDR,
    .quirks2 = 0x00100000u,
};

// Returns the host or an error pointer. pdata may be null: the host then gets the default ops and
// no quirks from here. priv_size is extra room for a glue's own data behind sdhci_plat_host.
static sdhci_ctrl* sdhci_pltfm_init(platform_dev* pdev, const sdhci_plat_data* pdata, size_t priv_size) {
    void* regs = devm_platform_map_region(pdev, 0);
    if (IS_ERR(regs)) return (sdhci_ctrl*)regs;
    int irq = platform_irq_by_index(pdev, 0);
    if (irq < 0) return (sdhci_ctrl*)ERR_PTR(irq);
    sdhci_ctrl* h = sdhci_ctrl_create(&pdev->dev, sizeof(sdhci_plat_host) + priv_size);
    if (IS_ERR(h)) {
        dev_err(&pdev->dev, "%s failed %pe\n", "sdhci_pltfm_init", h);
        return h;
    }
    h->regs_base = regs;
    h->irq = irq;
    h->glue_name = dev_name(&pdev->dev);
    // The default table has no register accessors, so with it the core uses plain little-endian
    // access.
    h->ops = (pdata && pdata->ops) ? pdata->ops : &sdhci_pltfm_default_ops;
    if (pdata) {
        h->quirks = pdata->quirks;
        h->quirks2 = pdata->quirks2;
    }
    // sdhci_dt_properties and sdhci_plat_remove fetch the host from here.
    dev_set_drvdata(&pdev->dev, h);
    return h;
}

static void sdhci_dt_properties(platform_dev* pdev) {
    sdhci_ctrl* h = (sdhci_ctrl*)dev_get_drvdata(&pdev->dev);
    of_node* np = pdev->dev.of_node;
    if (!np) return;
    u32 width = 0;
    if (of_property_read_bool(np, "sdhci,auto-cmd12")) h->quirks |= SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12;
    // Either the boolean property or a bus-width of exactly 1 forces one data line; a missing
    // bus-width changes nothing.
    if (of_property_read_bool(np, "sdhci,1-bit-only") ||
        (of_property_read_u32_at(np, "bus-width", 0, &width) == 0 && width == 1))
        h->quirks |= SDHCI_QUIRK_FORCE_1_BIT_DATA;
    if (of_property_read_bool(np, "sdhci,wp-inverted") || of_property_read_bool(np, "wp-inverted"))
        h->quirks |= SDHCI_QUIRK_INVERTED_WRITE_PROTECT;
    if (of_property_read_bool(np, "broken-cd")) h->quirks |= SDHCI_QUIRK_BROKEN_CARD_DETECTION;
    if (of_property_read_bool(np, "no-1-8-v")) h->quirks2 |= 0x4;
    if (of_device_is_compatible(np, "fsl,p2020-rev1-esdhc")) h->quirks |= SDHCI_QUIRK_BROKEN_DMA;
    if (of_device_is_compatible(np, "fsl,p2020-esdhc") || of_device_is_compatible(np, "fsl,p1010-esdhc") ||
        of_device_is_compatible(np, "fsl,t4240-esdhc") || of_device_is_compatible(np, "fsl,mpc8536-esdhc"))
        h->quirks |= SDHCI_QUIRK_BROKEN_TIMEOUT_VAL;
    u32 clock;
    if (of_property_read_u32_at(np, "clock-frequency", 0, &clock) == 0) plat_host(h)->clock = clock;
}

static int sdhci_plat_register(platform_dev* pdev, const sdhci_plat_data* pdata, size_t priv_size) {
    sdhci_ctrl* h = sdhci_pltfm_init(pdev, pdata, priv_size);
    if (IS_ERR(h)) return (int)PTR_ERR(h);
    // Properties add to the quirks of pdata and must be in place before sdhci_ctrl_add, which
    // derives the host's capabilities from them.
    sdhci_dt_properties(pdev);
    return sdhci_ctrl_add(h);
}

static void sdhci_plat_remove(platform_dev* pdev) {
    sdhci_ctrl* h = (sdhci_ctrl*)dev_get_drvdata(&pdev->dev);
    if (!h) return;
    // A device that is gone reads as all ones, a value that is the same in either byte order.
    bool dead = in_le32(reg_at(h, SDHCI_INT_STATUS)) == 0xffffffffu;
    sdhci_ctrl_remove(h, dead);
}

static int hlwd_sdhci_probe(platform_dev* pdev) { return sdhci_plat_register(pdev, &hlwd_sdhci_data, 0); }

static const of_match_entry hlwd_sdhci_match[] = {
    {"", "", "nintendo,hollywood-sdhci", nullptr},
    {},
};

static platform_drv hlwd_sdhci_driver = {
    .probe = hlwd_sdhci_probe,
    .remove = sdhci_plat_remove,
    .driver = {.name = "sdhci-hlwd", .probe_type = PROBE_PREFER_ASYNC, .of_match_table = hlwd_sdhci_match},
};

static int hlwd_sdhci_init() { return __platform_driver_register(&hlwd_sdhci_driver, nullptr, nullptr); }
device_initcall(hlwd_sdhci_init);
