// The Hollywood GPIO block: 24 lines on the memory-mapped GPIO library,
// with an interrupt controller of its own cascaded on Hollywood line 10.
// Its interrupts are level-triggered; edges are emulated by flipping a
// line's level bit after each interrupt.
#include <asm/io.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/irqflags.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/seq_file.h>

#include "gpio-mmio.h"

namespace {
// Drives the GPIO registers directly for interrupts and hands plain line input, output and
// direction to the memory-mapped library. The probe maps the registers, sets up the library chip,
// quiets the interrupt hardware and registers the chip last. At run time the parent interrupt
// enters hlwd_gpio_irqhandler, which works out which lines fired and passes each to the interrupt
// domain, whose flow handler calls back into the mask and unmask functions here. The level, flag
// and mask registers and the emulation words are shared by these paths, so their read-modify-write
// sequences run with interrupts off.
#define HW_GPIOB_OUT 0x00
#define HW_GPIOB_DIR 0x04
#define HW_GPIOB_IN 0x08
#define HW_GPIOB_INTLVL 0x0c
#define HW_GPIOB_INTFLAG 0x10
#define HW_GPIOB_INTMASK 0x14
#define HW_GPIO_OWNER 0x3c

struct hlwd_gpio_ctrl {
    mmio_gpio_chip chip;
    device* dev;
    u8* regs;
    int irq;
    // One bit per line. A bit in edge_emulation marks a line whose level bit is flipped on each
    // interrupt; rising_edge and falling_edge say which of its transitions are passed on, and are
    // consulted for such lines alone.
    u32 edge_emulation;
    u32 rising_edge, falling_edge;
};

hlwd_gpio_ctrl* ctrl_of(gpio_chip* gc) { return (hlwd_gpio_ctrl*)gpiochip_get_data(gc); }
hlwd_gpio_ctrl* ctrl_of(irq_data* d) { return ctrl_of((gpio_chip*)irq_data_get_irq_chip_data(d)); }
u32 rd(hlwd_gpio_ctrl* h, unsigned off) { return in_be32(h->regs + off); }
void wr(hlwd_gpio_ctrl* h, unsigned off, u32 v) { out_be32(h->regs + off, v); }

void hlwd_gpio_irqhandler(irq_desc* desc) {
    hlwd_gpio_ctrl* h = ctrl_of((gpio_chip*)irq_desc_get_handler_data(desc));
    irq_chip* chip = irq_desc_get_chip(desc);
    irq_data* d = irq_desc_get_irq_data(desc);
    unsigned long pending;
    {
        irq_save_guard g;
        u32 flags = rd(h, HW_GPIOB_INTFLAG) & rd(h, HW_GPIOB_INTMASK);
        // Level lines go straight to their handlers and keep their flag until unmask. Emulated
        // lines are held back until the direction of the transition is known.
        pending = flags & ~h->edge_emulation;
        u32 emulated = flags & h->edge_emulation;
        if (emulated) {
            u32 level = rd(h, HW_GPIOB_INTLVL);
            // Flip the level so the next transition of the line fires too.
            wr(h, HW_GPIOB_INTLVL, level ^ emulated);
            wr(h, HW_GPIOB_INTFLAG, emulated);
            // The old level bit tells the direction. If it was 1, the line was waited on to go
            // high, so this is a rising edge; if it was 0, a falling one. With only rising wanted,
            // the falling transition still flips the level but reaches no handler.
            pending |= emulated & level & h->rising_edge;
            pending |= emulated & ~level & h->falling_edge;
        }
    }
    if (chip->mask_ack) chip->mask_ack(d);
    else {
        if (chip->mask) chip->mask(d);
        if (chip->ack) chip->ack(d);
    }
    for (unsigned hwirq = 0; pending; hwirq++, pending >>= 1)
        if (pending & 1) generic_handle_domain_irq(h->chip.gc.irq.domain, hwirq);
    if (chip->eoi) chip->eoi(d);
    else if (!(desc->state & DATA_DISABLED) && chip->unmask) chip->unmask(d);
}

// Clears the line's mask bit before telling the GPIO library that the interrupt is off; unmask
// goes the opposite way round.
void hlwd_gpio_irq_mask(irq_data* d) {
    hlwd_gpio_ctrl* h = ctrl_of(d);
    {
        irq_save_guard g;
        wr(h, HW_GPIOB_INTMASK, rd(h, HW_GPIOB_INTMASK) & ~(1u << d->hwirq));
    }
    gpiochip_disable_irq(&h->chip.gc, (unsigned)d->hwirq);
}

// A level interrupt's flag latches until written: it is cleared once its
// handler has run, before the line is unmasked, so that a level that is
// still there fires again and one that went away does not.
void hlwd_gpio_irq_unmask(irq_data* d) {
    hlwd_gpio_ctrl* h = ctrl_of(d);
    gpiochip_enable_irq(&h->chip.gc, (unsigned)d->hwirq);
    irq_save_guard g;
    u32 bit = 1u << d->hwirq;
    // An emulated line's flag is left alone, because it may hold an edge that arrived while the
    // line was masked, and clearing it would lose that edge.
    if (!(h->edge_emulation & bit)) wr(h, HW_GPIOB_INTFLAG, bit);
    wr(h, HW_GPIOB_INTMASK, rd(h, HW_GPIOB_INTMASK) | bit);
}

// Drops whatever was latched before the interrupt was enabled, for emulated lines too, which the
// unmask by itself would not do.
void hlwd_gpio_irq_enable(irq_data* d) {
    hlwd_gpio_ctrl* h = ctrl_of(d);
    wr(h, HW_GPIOB_INTFLAG, 1u << d->hwirq);
    hlwd_gpio_irq_unmask(d);
}

// Runs with interrupts off, under the guard of hlwd_gpio_irq_set_type. A line that is high now
// gets level bit 0 and so fires when it goes low; a low line gets 1 and fires when it goes high.
// The old direction bits are cleared first, so a change from both edges to rising leaves no
// falling bit behind.
void hlwd_gpio_irq_setup_emulation(hlwd_gpio_ctrl* h, unsigned hwirq, unsigned flow_type) {
    u32 bit = 1u << hwirq;
    u32 level = rd(h, HW_GPIOB_INTLVL);
    u32 input = rd(h, HW_GPIOB_IN);
    // Interrupt when the line leaves its present level.
    if (input & bit) level &= ~bit;
    else level |= bit;
    wr(h, HW_GPIOB_INTLVL, level);
    h->edge_emulation |= bit;
    h->rising_edge &= ~bit;
    h->falling_edge &= ~bit;
    if (flow_type & IRQ_TYPE_EDGE_RISING) h->rising_edge |= bit;
    if (flow_type & IRQ_TYPE_EDGE_FALLING) h->falling_edge |= bit;
}

int hlwd_gpio_irq_set_type(irq_data* d, unsigned int flow_type) {
    hlwd_gpio_ctrl* h = ctrl_of(d);
    u32 bit = 1u << d->hwirq;
    irq_save_guard g;
    h->edge_emulation &= ~bit;
    switch (flow_type) {
    case IRQ_TYPE_LEVEL_HIGH:
        wr(h, HW_GPIOB_INTLVL, rd(h, HW_GPIOB_INTLVL) | bit);
        return 0;
    case IRQ_TYPE_LEVEL_LOW:
        wr(h, HW_GPIOB_INTLVL, rd(h, HW_GPIOB_INTLVL) & ~bit);
        return 0;
    case IRQ_TYPE_EDGE_RISING:
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_EDGE_BOTH:
        hlwd_gpio_irq_setup_emulation(h, (unsigned)d->hwirq, flow_type);
        return 0;
    default:
        return -EINVAL;
    }
}

void hlwd_gpio_irq_print_chip(irq_data* d, seq_file* p) {
    seq_printf(p, "%s", dev_name(ctrl_of(d)->dev));
}

// Being immutable, the chip is not patched by the GPIO library, which is why mask and unmask call
// gpiochip_disable_irq and gpiochip_enable_irq themselves.
irq_chip hlwd_gpio_irq_chip = {
    .name = "hlwd-gpio",
    .enable = hlwd_gpio_irq_enable,
    .mask = hlwd_gpio_irq_mask,
    .unmask = hlwd_gpio_irq_unmask,
    .set_type = hlwd_gpio_irq_set_type,
    .print_chip = hlwd_gpio_irq_print_chip,
    .request_resources = gpiochip_irq_reqres,
    .release_resources = gpiochip_irq_relres,
    .flags = IRQCHIP_IMMUTABLE,
};

int hlwd_gpio_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    auto* h = (hlwd_gpio_ctrl*)devm_kzalloc(dev, sizeof(hlwd_gpio_ctrl), GFP_KERNEL);
    if (!h) return -ENOMEM;
    h->dev = dev;
    h->regs = (u8*)devm_platform_map_region(pdev, 0);
    if (IS_ERR(h->regs)) return (int)PTR_ERR(h->regs);
    // Every line belongs to the PowerPC side.
    wr(h, HW_GPIO_OWNER, 0xffffffff);
    u32 ngpios;
    if (!dev->fwnode || fwnode_property_read_u32(dev->fwnode, "ngpios", &ngpios)) ngpios = 32;
    // Set before mmio_gpio_init, which looks for a count of its own only when this is zero.
    h->chip.gc.ngpio = (u16)ngpios;
    mmio_gpio_config cfg = {};
    cfg.dev = dev;
    cfg.sz = 4;
    cfg.dat = h->regs + HW_GPIOB_IN;
    cfg.set = h->regs + HW_GPIOB_OUT;
    cfg.dirout = h->regs + HW_GPIOB_DIR;
    // This swaps byte order only, not bit order: line n stays at 1 << n, as the interrupt code
    // above assumes.
    cfg.flags = MMIO_GPIO_BIG_ENDIAN_BYTE_ORDER;
    int ret = mmio_gpio_init(&h->chip, &cfg);
    if (ret) {
        dev_warn(dev, "failed to initialize generic GPIO chip: %d\n", ret);
        return ret;
    }
    // Masks all lines and clears old latches before the parent handler is attached, so that
    // nothing left from earlier is delivered.
    wr(h, HW_GPIOB_INTMASK, 0);
    wr(h, HW_GPIOB_INTFLAG, 0xffffffff);
    if (dev->of_node && of_property_read_bool(dev->of_node, "interrupt-controller")) {
        h->irq = platform_irq_by_index(pdev, 0);
        if (h->irq < 0) {
            dev_info(dev, "platform_get_irq returned %d\n", h->irq);
            return h->irq;
        }
        gpio_irq_chip* girq = &h->chip.gc.irq;
        girq->chip = &hlwd_gpio_irq_chip;
        girq->parent_handler = hlwd_gpio_irqhandler;
        girq->num_parents = 1;
        girq->parents = (unsigned*)devm_kzalloc(dev, sizeof(unsigned), GFP_KERNEL);
        if (!girq->parents) return -ENOMEM;
        girq->parents[0] = (unsigned)h->irq;
        girq->default_type = IRQ_TYPE_NONE;
        // The level flow masks the line, runs its handler and unmasks it, which is the order that
        // the flag clearing in hlwd_gpio_irq_unmask relies on, for emulated edges as well.
        girq->handler = irq_flow_level;
    }
    return devm_gpiochip_register(dev, &h->chip.gc, h);
}

const of_match_entry hlwd_gpio_match[] = {
    {"", "", "nintendo,hollywood-gpio", nullptr},
    {},
};

platform_drv hlwd_gpio_driver = {
    .probe = hlwd_gpio_probe,
    .driver = {.name = "gpio-hlwd", .of_match_table = hlwd_gpio_match, .mod_name = "gpio_hlwd"},
};

int hlwd_gpio_init() { return platform_driver_register(&hlwd_gpio_driver); }
}  // namespace

device_initcall(hlwd_gpio_init);
