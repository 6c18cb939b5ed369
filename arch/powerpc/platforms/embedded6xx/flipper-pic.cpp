// The Flipper interrupt controller in the processor-interface block: the
// default domain, driving the processor's external-interrupt input.
#include <asm/io.h>
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/printk.h>
#include "wii_platform.h"

namespace {
// Every access is an offset from the mapped base kept as the domain's host_data. A set bit in the
// mask register lets its line through, so masking clears bits; writing ones to the cause register
// acknowledges those lines.
constexpr u32 kCause = 0x00;
constexpr u32 kMask = 0x04;

irq_domain* flipper_irq_host;
fwnode_handle flipper_fwnode;

u32 line_bit(irq_data* d) { return d->hwirq < 32 ? 1u << d->hwirq : 0; }
volatile u8* regs_of(irq_data* d) { return (volatile u8*)d->chip_data; }

// A plain write of one bit, not a read-modify-write: writing back the bits read would acknowledge
// other pending lines as well.
void flipper_ack(irq_data* d) { out_be32(regs_of(d) + kCause, line_bit(d)); }
void flipper_mask(irq_data* d) { clrbits32(regs_of(d) + kMask, line_bit(d)); }
void flipper_mask_and_ack(irq_data* d) {
    clrbits32(regs_of(d) + kMask, line_bit(d));
    out_be32(regs_of(d) + kCause, line_bit(d));
}
void flipper_unmask(irq_data* d) { setbits32(regs_of(d) + kMask, line_bit(d)); }

irq_chip flipper_pic = {
    .name = "flipper-pic",
    .ack = flipper_ack,
    .mask = flipper_mask,
    .mask_ack = flipper_mask_and_ack,
    .unmask = flipper_unmask,
};

// The register base becomes the chip data, which is where regs_of() looks for it in each callback.
int flipper_pic_map(irq_domain* h, unsigned int virq, u32) {
    irq_set_chip_data(virq, h->host_data);
    irq_modify_status(virq, 0, IRQ_LEVEL);
    irq_set_chip_and_handler_name(virq, &flipper_pic, irq_flow_level, nullptr);
    return 0;
}

const irq_domain_ops_table flipper_irq_domain_ops = {.map = flipper_pic_map};
}

extern "C" void flipper_pic_quiet() {
    if (!flipper_irq_host) return;
    volatile u8* io = (volatile u8*)flipper_irq_host->host_data;
    out_be32(io + kMask, 0);
    out_be32(io + kCause, 0xffffffff);
}

extern "C" void flipper_pic_setup() {
    const void* fdt = initial_boot_params();
    int np = wii_fdt_find_compatible(fdt, -1, "nintendo,flipper-pic");
    BUG_ON(np < 0);
    int pi = wii_fdt_parent(fdt, np);
    if (pi < 0) {
        printk(KERN_ERR "flipper-pic: no parent found\n");
        BUG();
    }
    if (!wii_fdt_is_compatible(fdt, pi, "nintendo,flipper-pi")) {
        printk(KERN_ERR "flipper-pic: unexpected parent compatible\n");
        BUG();
    }
    u32 base, size;
    if (wii_fdt_reg(fdt, pi, &base, &size)) {
        printk(KERN_ERR "flipper-pic: no io memory range found\n");
        BUG();
    }
    void* io = ioremap(base, size);
    printk(KERN_INFO "flipper-pic: controller at 0x%pa mapped to 0x%p\n", &base, io);
    // Mask before acknowledging, so that nothing left enabled from before can come in between the
    // two writes.
    out_be32((volatile u8*)io + kMask, 0);
    out_be32((volatile u8*)io + kCause, 0xffffffff);
    // The domain is identified by the controller's own node, although the registers come from its
    // parent.
    flipper_fwnode.fdt_offset = np;
    irq_domain_setup s = {};
    s.fwnode = &flipper_fwnode;
    s.size = 32;
    s.hwirq_max = 32;
    s.ops = &flipper_irq_domain_ops;
    s.host_data = io;
    irq_domain* d = irq_domain_instantiate(&s);
    if (IS_ERR(d)) {
        printk(KERN_ERR "flipper-pic: failed to allocate irq_domain\n");
        BUG();
    }
    flipper_irq_host = d;
    // hlwd_pic_setup() maps its cascade line with a null domain, which means this default one, so
    // this setup has to run first.
    irq_set_default_domain(d);
}

extern "C" unsigned int flipper_pic_pending_irq() {
    volatile u8* io = (volatile u8*)flipper_irq_host->host_data;
    u32 cause = in_be32(io + kCause);
    u32 mask = in_be32(io + kMask);
    u32 pending = cause & mask;
    if (!pending) return 0;
    return irq_find_mapping(flipper_irq_host, (u32)__builtin_ctz(pending));
}

extern "C" irq_domain* flipper_pic_domain() { return flipper_irq_host; }
