// The Hollywood interrupt controller: the newer devices' lines, cascaded on
// Flipper line 14.
#include <asm/io.h>
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/printk.h>
#include "wii_platform.h"

namespace {
// The flags register shows raised lines and takes ones as acknowledgement; a line is delivered
// when its bit in kMask is also set.
constexpr u32 kFlags = 0x00;
constexpr u32 kMask = 0x04;
constexpr u32 kStarletMask = 0x0c;

irq_domain* hlwd_irq_host;
fwnode_handle hlwd_fwnode;

u32 line_bit(irq_data* d) { return d->hwirq < 32 ? 1u << d->hwirq : 0; }
volatile u8* regs_of(irq_data* d) { return (volatile u8*)d->chip_data; }

void hlwd_ack(irq_data* d) { out_be32(regs_of(d) + kFlags, line_bit(d)); }
void hlwd_mask(irq_data* d) { clrbits32(regs_of(d) + kMask, line_bit(d)); }
void hlwd_mask_and_ack(irq_data* d) {
    clrbits32(regs_of(d) + kMask, line_bit(d));
    out_be32(regs_of(d) + kFlags, line_bit(d));
}
// Enabling a line also clears its bit in the Starlet mask. Masking it again does not put that bit
// back.
void hlwd_unmask(irq_data* d) {
    setbits32(regs_of(d) + kMask, line_bit(d));
    clrbits32(regs_of(d) + kStarletMask, line_bit(d));
}

irq_chip hlwd_pic = {
    .name = "hlwd-pic",
    .ack = hlwd_ack,
    .mask = hlwd_mask,
    .mask_ack = hlwd_mask_and_ack,
    .unmask = hlwd_unmask,
};

int hlwd_pic_map(irq_domain* h, unsigned int virq, u32) {
    irq_set_chip_data(virq, h->host_data);
    irq_modify_status(virq, 0, IRQ_LEVEL);
    irq_set_chip_and_handler_name(virq, &hlwd_pic, irq_flow_level, nullptr);
    return 0;
}

const irq_domain_ops_table hlwd_irq_domain_ops = {.map = hlwd_pic_map};
}

// Returns the line number within this controller, not a mapped interrupt as
// flipper_pic_pending_irq() does; the cascade handler passes it on with the domain. 0 stands for
// nothing pending.
extern "C" unsigned int hlwd_pic_pending_irq(irq_domain* h) {
    volatile u8* io = (volatile u8*)h->host_data;
    u32 pending = in_be32(io + kFlags) & in_be32(io + kMask);
    return pending ? (unsigned)__builtin_ctz(pending) : 0;
}

// Runs for the Flipper line this controller hangs on: chip and d belong to that parent line, while
// h is the Hollywood domain given as handler data at setup. The parent is masked and acknowledged,
// one child line is served, and the parent is opened again. Other pending children are left for a
// later entry.
extern "C" void hlwd_pic_cascade_handler(irq_desc* desc) {
    irq_domain* h = (irq_domain*)irq_desc_get_handler_data(desc);
    irq_chip* chip = irq_desc_get_chip(desc);
    irq_data* d = irq_desc_get_irq_data(desc);
    preempt_disable();
    chip->mask_ack(d);
    preempt_enable_no_resched();
    unsigned int hwirq = hlwd_pic_pending_irq(h);
    if (!hwirq)
        printk(KERN_ERR "hlwd-pic: spurious interrupt!\n");
    else
        generic_handle_domain_irq(h, hwirq);
    preempt_disable();
    // The parent is acknowledged a second time because the child can have kept it raised until its
    // handler ran. It stays masked if it was disabled in the meantime.
    chip->ack(d);
    if (!(desc->state & DATA_DISABLED) && chip->unmask) chip->unmask(d);
    preempt_enable_no_resched();
}

extern "C" void hlwd_pic_quiet() {
    if (!hlwd_irq_host) return;
    volatile u8* io = (volatile u8*)hlwd_irq_host->host_data;
    out_be32(io + kMask, 0);
    out_be32(io + kFlags, 0xffffffff);
}

extern "C" void hlwd_pic_setup() {
    const void* fdt = initial_boot_params();
    int np = -1;
    u32 cascade_hwirq = 0;
    // Takes the first matching node that has an interrupt, passing over any without one, and
    // leaves its offset in np. If the search runs out, np is negative and setup returns quietly: a
    // machine without this controller is no error.
    for (np = wii_fdt_find_compatible(fdt, -1, "nintendo,hollywood-pic"); np >= 0;
         np = wii_fdt_find_compatible(fdt, np, "nintendo,hollywood-pic")) {
        if (wii_fdt_interrupt(fdt, np, &cascade_hwirq)) break;
    }
    if (np < 0) return;
    u32 base, size;
    if (wii_fdt_reg(fdt, np, &base, &size)) {
        printk(KERN_ERR "hlwd-pic: no io memory range found\n");
        BUG();
    }
    void* io = ioremap(base, size);
    if (!io) {
        printk(KERN_ERR "hlwd-pic: ioremap failed\n");
        BUG();
    }
    printk(KERN_INFO "hlwd-pic: controller at 0x%pa mapped to 0x%p\n", &base, io);
    // All lines are closed and cleared before the cascade is installed below, so the parent line
    // cannot bring in leftovers from before.
    out_be32((volatile u8*)io + kMask, 0);
    out_be32((volatile u8*)io + kFlags, 0xffffffff);
    hlwd_fwnode.fdt_offset = np;
    irq_domain_setup s = {};
    s.fwnode = &hlwd_fwnode;
    s.size = 32;
    s.hwirq_max = 32;
    s.ops = &hlwd_irq_domain_ops;
    s.host_data = io;
    irq_domain* d = irq_domain_instantiate(&s);
    if (IS_ERR(d)) {
        printk(KERN_ERR "hlwd-pic: failed to allocate irq_domain\n");
        iounmap(io);
        BUG();
    }
    // The null domain selects the default one, so flipper_pic_setup() must have run. The new
    // domain is handed over as handler data, which is how the cascade handler finds it without
    // hlwd_irq_host.
    unsigned int cascade = irq_create_mapping(nullptr, cascade_hwirq);
    irq_install_chained_handler_data(cascade, hlwd_pic_cascade_handler, d);
    hlwd_irq_host = d;
}

extern "C" irq_domain* hlwd_pic_domain() { return hlwd_irq_host; }
