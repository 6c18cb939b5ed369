// The console's reset button: the processor interface raises Flipper line
// 1 on every change of the switch, and the cause register shows its level
// (bit 0x10000 set while released).  A press is the reboot key.
#include <asm/io.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/slab.h>

namespace {
constexpr u32 kCause = 0x00, kResetLevel = 0x10000;

struct rsw_drvdata {
    volatile u8* base;
    int irq;
    device* dev;
};

// Both edges of the switch arrive here. On release the level bit reads as set, so the interrupt is
// claimed and nothing else happens; only a clear bit, the button held down, starts the reboot.
irqreturn_t rsw_interrupt(int, void* cookie) {
    rsw_drvdata* d = (rsw_drvdata*)cookie;
    if (!(in_be32(d->base + kCause) & kResetLevel)) reboot_on_ctrl_alt_del();
    return IRQ_CLAIMED;
}

int rsw_probe(platform_dev* pdev) {
    resource* mem = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    // The resource's end is inclusive, hence the + 1: 0x1000 to 0x10ff is 0x100 bytes.
    volatile u8* base = mem ? (volatile u8*)ioremap(mem->start, mem->end - mem->start + 1) : nullptr;
    if (!base) {
        dev_err(&pdev->dev, "no io memory range found\n");
        return -ENODEV;
    }
    int irq = platform_irq_optional(pdev, 0);
    if (irq <= 0) {
        dev_err(&pdev->dev, "no irq found\n");
        iounmap(base);
        return -ENODEV;
    }
    auto* d = (rsw_drvdata*)kzalloc(sizeof(rsw_drvdata), GFP_KERNEL);
    if (!d) {
        dev_err(&pdev->dev, "failed to allocate rsw_drvdata\n");
        iounmap(base);
        return -ENOMEM;
    }
    d->base = base;
    d->irq = irq;
    d->dev = &pdev->dev;
    // The handler may run as soon as this succeeds and reads d->base, so the structure is filled
    // in beforehand. On failure no handler holds d, and it can be freed.
    int err = request_irq((unsigned)irq, rsw_interrupt, 0, "gcn-rsw", d);
    if (err) {
        dev_err(&pdev->dev, "request of IRQ %d failed\n", irq);
        kfree(d);
        iounmap(base);
        return err;
    }
    dev_set_drvdata(&pdev->dev, d);
    return 0;
}

// These name the processor-interface node itself, the parent whose registers flipper_pic_setup()
// also maps. This driver has its own mapping and only reads the cause register, leaving
// acknowledgement to the interrupt chip.
const of_match_entry rsw_ids[] = {{.compatible = "nintendo,flipper-pi"}, {.compatible = "nintendo,hollywood-pi"}, {}};

platform_drv rsw_driver = {
    .probe = rsw_probe,
    .driver = {.name = "gcn-rsw", .of_match_table = rsw_ids},
};

int __init rsw_init() {
    printk(KERN_INFO "%s\n", "Nintendo GameCube/Wii Reset SWitch (RSW) driver");
    return platform_driver_register(&rsw_driver);
}
device_initcall(rsw_init);
}  // namespace
