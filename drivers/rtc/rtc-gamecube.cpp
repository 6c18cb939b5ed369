// The console's real-time clock behind the EXI bus: a seconds counter with
// an epoch of its own, whose offset to 1970 (the bias) sits in the clock's
// SRAM behind the SRAM protection register.
#include <asm/io.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/printk.h>
#include <orvex/regmap.h>
#include <orvex/rtc.h>
#include <orvex/spi.h>
#include <orvex/uaccess.h>

namespace {
#define RTC_COUNTER 0x200000
#define RTC_SRAM_BIAS 0x200004
#define RTC_CONTROL0 0x21000c
#define RTC_CONTROL0_UNSTABLE_POWER 0x00000800
#define RTC_CONTROL0_LOW_BATTERY 0x00000200

#define HW_SRNPROT_AHPEN 0x7bf  // the value that opens the clock's SRAM

#define RTC_VL_READ 0x40047013u
#define RTC_VL_DATA_INVALID 0x1u
#define RTC_VL_BACKUP_LOW 0x2u

// Reached by two routes: the register callbacks get it as their context, the clock operations as
// the device's driver data. It is device-managed, so probe's error returns need not free it.
struct gamecube_rtc_priv {
    regmap* map;
    spi_device* spi;
    s32 rtc_bias;
};

int gamecube_rtc_read_time(device* dev, rtc_time* t) {
    auto* d = (gamecube_rtc_priv*)dev_get_drvdata(dev);
    u32 counter;
    int ret = regmap_fetch_register(d->map, RTC_COUNTER, &counter);
    if (ret) return ret;
    // Both terms are widened first because the sum can pass 32 bits: bias 1000 and counter
    // 4294967295 give 4294968295.
    rtc_time64_to_tm((time64_t)d->rtc_bias + (time64_t)counter, t);
    return 0;
}

// The core has already refused times outside the counter's range past the
// bias; a time before the bias cannot be held (it would come back as a
// time 136 years later).
int gamecube_rtc_set_time(device* dev, rtc_time* t) {
    auto* d = (gamecube_rtc_priv*)dev_get_drvdata(dev);
    time64_t timestamp = rtc_tm_to_time64(t);
    // The difference is tested in 64 bits before it is cut to u32. With a bias of 1000, time 999
    // gives -1 and is refused, while time 1000 stores 0.
    s64 counter = timestamp - d->rtc_bias;
    if (counter < 0 || counter > 0xffffffffll) return -ERANGE;
    return regmap_store_register(d->map, RTC_COUNTER, (u32)counter);
}

int gamecube_rtc_ioctl(device* dev, unsigned int cmd, user_ptr<void> arg) {
    auto* d = (gamecube_rtc_priv*)dev_get_drvdata(dev);
    if (cmd != RTC_VL_READ) return -ENOIOCTLCMD;
    u32 control0;
    int ret = regmap_fetch_register(d->map, RTC_CONTROL0, &control0);
    if (ret) return ret;
    u32 value = 0;
    // The chip's bits are translated to the user-visible flags independently, so both can be
    // reported: 0xa00 in the register gives the value 3.
    if (control0 & RTC_CONTROL0_UNSTABLE_POWER) value |= RTC_VL_DATA_INVALID;
    if (control0 & RTC_CONTROL0_LOW_BATTERY) value |= RTC_VL_BACKUP_LOW;
    // copy_to_user returns the number of bytes it could not copy, so any nonzero result becomes
    // -EFAULT.
    return copy_to_user(arg, &value, sizeof(value)) ? -EFAULT : 0;
}

const rtc_driver_ops gamecube_rtc_ops = {
    .ioctl = gamecube_rtc_ioctl,
    .read_time = gamecube_rtc_read_time,
    .set_time = gamecube_rtc_set_time,
};

// Each register access is one message: the command word, then the value.
int gamecube_rtc_spi_reg_read(void* context, u32 reg, u32* data) {
    auto* d = (gamecube_rtc_priv*)context;
    // The command is the 24-bit register number shifted up by 8, most significant byte first, with
    // the top bit clear for a read: 0x200004 is sent as 20 00 04 00.
    u8 cmd[4] = {(u8)(reg >> 16), (u8)(reg >> 8), (u8)reg, 0};
    u8 value[4];
    spi_xfer xfers[2] = {};
    xfers[0].tx_data = cmd;
    xfers[0].len = 4;
    xfers[1].rx_data = value;
    xfers[1].len = 4;
    spi_msg msg;
    spi_msg_init(&msg);
    spi_msg_add_tail(&xfers[0], &msg);
    spi_msg_add_tail(&xfers[1], &msg);
    int ret = spi_sync(d->spi, &msg);
    // On a failed transfer *data is left as it was, so callers must test the result before using
    // it.
    if (ret) return ret;
    *data = (u32)value[0] << 24 | (u32)value[1] << 16 | (u32)value[2] << 8 | value[3];
    return 0;
}

int gamecube_rtc_spi_reg_write(void* context, u32 reg, u32 data) {
    auto* d = (gamecube_rtc_priv*)context;
    // The top bit marks a write, so register 0x200004 is sent as a0 00 04 00. The value follows in
    // the same big-endian order that the read side decodes.
    u32 c = 0x80000000u | (reg << 8);
    u8 cmd[4] = {(u8)(c >> 24), (u8)(c >> 16), (u8)(c >> 8), (u8)c};
    u8 value[4] = {(u8)(data >> 24), (u8)(data >> 16), (u8)(data >> 8), (u8)data};
    spi_xfer xfers[2] = {};
    xfers[0].tx_data = cmd;
    xfers[0].len = 4;
    xfers[1].tx_data = value;
    xfers[1].len = 4;
    spi_msg msg;
    spi_msg_init(&msg);
    spi_msg_add_tail(&xfers[0], &msg);
    spi_msg_add_tail(&xfers[1], &msg);
    return spi_sync(d->spi, &msg);
}

const regmap_transport gamecube_rtc_regmap_bus = {
    .reg_write = gamecube_rtc_spi_reg_write,
    .reg_read = gamecube_rtc_spi_reg_read,
};

// Both ends of a span are included. The counter, the bias and the control register must all lie
// within these spans, or regmap refuses the read.
const regmap_span rtc_rd_ranges[] = {
    {0x200000, 0x200010}, {0x204000, 0x204000}, {0x210000, 0x210001},
    {0x210004, 0x210007}, {0x21000c, 0x21000d},
};
// The count must be kept equal to the number of spans above when one is added or removed.
const regmap_reg_table rtc_rd_regs = {rtc_rd_ranges, 5, nullptr, 0};

// 0x21000c is absent here, so the power and battery flags can be read through the map but not
// written.
const regmap_span rtc_wr_ranges[] = {
    {0x200000, 0x200010}, {0x204000, 0x204000}, {0x210000, 0x210001}, {0x21000d, 0x21000d},
};
const regmap_reg_table rtc_wr_regs = {rtc_wr_ranges, 4, nullptr, 0};

regmap_setup_record gamecube_rtc_regmap_config() {
    regmap_setup_record c = {};
    c.name = "gamecube-rtc";
    c.reg_bits = 24;
    c.val_bits = 32;
    c.rd_table = &rtc_rd_regs;
    c.wr_table = &rtc_wr_regs;
    // Equals the end of the highest span; a span added beyond it needs this raised too.
    c.max_register = 0x21000d;
    return c;
}

int gamecube_rtc_read_offset_from_sram(gamecube_rtc_priv* d) {
    device* dev = &d->spi->dev;
    // The two nodes are tried in turn. If neither exists there is no protection register to open,
    // and the bias is read directly.
    of_node* np = of_next_compatible_node(nullptr, nullptr, "nintendo,latte-srnprot");
    if (!np) np = of_next_compatible_node(nullptr, nullptr, "nintendo,hollywood-srnprot");
    if (!np) {
        pr_info("HW_SRNPROT not found, assuming a GameCube\n");
        return regmap_fetch_register(d->map, RTC_SRAM_BIAS, (u32*)&d->rtc_bias);
    }
    resource res;
    int ret = of_reg_to_resource(np, 0, &res);
    // The address has been copied into res, so the node reference is dropped here, before the
    // error test, and both outcomes release it.
    of_node_put(np);
    if (ret) {
        pr_err("no io memory range found\n");
        return -1;
    }
    // The end address of a resource is inclusive, hence the added 1.
    void* hw_srnprot = ioremap(res.start, res.end - res.start + 1);
    if (!hw_srnprot) {
        pr_err("failed to ioremap hw_srnprot\n");
        return -ENOMEM;
    }
    // The previous value is kept so that the protection can be put back as found; if the SRAM is
    // already open, the register is not written at all.
    u32 old = in_be32(hw_srnprot);
    if (old != HW_SRNPROT_AHPEN) out_be32(hw_srnprot, HW_SRNPROT_AHPEN);
    ret = regmap_fetch_register(d->map, RTC_SRAM_BIAS, (u32*)&d->rtc_bias);
    // Restored before ret is examined, so a failed bias read does not leave the SRAM open. It must
    // also come before the unmapping.
    if (old != HW_SRNPROT_AHPEN) out_be32(hw_srnprot, old);
    iounmap(hw_srnprot);
    if (ret) dev_err(dev, "failed to get the RTC bias\n");
    return ret;
}

int gamecube_rtc_probe(spi_device* spi) {
    device* dev = &spi->dev;
    auto* d = (gamecube_rtc_priv*)devm_kzalloc(dev, sizeof(gamecube_rtc_priv), GFP_KERNEL);
    if (!d) return -ENOMEM;
    // Must be set before any register access, since the transport callbacks take the SPI device
    // from this structure.
    d->spi = spi;
    regmap_setup_record config = gamecube_rtc_regmap_config();
    d->map = regmap_create_managed(dev, &gamecube_rtc_regmap_bus, d, &config, nullptr, nullptr);
    if (IS_ERR(d->map)) return (int)PTR_ERR(d->map);
    // Needs the map created above, and must finish before registration because reading and setting
    // the time both use the bias.
    int ret = gamecube_rtc_read_offset_from_sram(d);
    if (ret) return ret;
    // The clock operations fetch this pointer, so it is set before the device is registered and
    // they can be called.
    dev_set_drvdata(dev, d);
    rtc_dev* rtc = rtc_dev_allocate(dev);
    if (IS_ERR(rtc)) return (int)PTR_ERR(rtc);
    rtc->range_min = 0;
    rtc->range_max = 0xffffffffull;
    rtc->ops = &gamecube_rtc_ops;
    return rtc_dev_register(nullptr, rtc);
}

// The empty entry ends the table.
const spi_id_entry gamecube_rtc_ids[] = {
    {"gamecube-rtc", 0},
    {},
};

spi_dev_driver gamecube_rtc_driver = {
    .id_table = gamecube_rtc_ids,
    .probe = gamecube_rtc_probe,
    .driver = {.name = "rtc-gamecube"},
};

int gamecube_rtc_init() { return __spi_register_driver(nullptr, &gamecube_rtc_driver); }
}  // namespace

device_initcall(gamecube_rtc_init);
