// The power button through the Hollywood cascade, then power-off and
// restart through the machine description; each stops the machine.
#include <asm/io.h>
#include <asm/setup.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

extern "C" irq_domain* hlwd_pic_domain();

namespace {
constexpr unsigned kGpioHwirq = 10;  // Hollywood line of the PowerPC-side GPIO interrupt
constexpr u32 kIntLevel = 0x0c, kIntFlags = 0x10, kIntMask = 0x14, kOwner = 0x3c;
constexpr u32 kPowerButton = 0x1;    // GPIO line 0
volatile u8* gpio;
volatile int presses;

// Interrupts while the button's level matches: wait for the other edge
// next.
irqreturn_t power_button(int, void*) {
    if (!(in_be32(gpio + kIntFlags) & in_be32(gpio + kIntMask) & kPowerButton)) return IRQ_UNCLAIMED;
    u32 level = in_be32(gpio + kIntLevel);
    out_be32(gpio + kIntLevel, level ^ kPowerButton);
    out_be32(gpio + kIntFlags, kPowerButton);
    if (level & kPowerButton) presses = presses + 1;
    return IRQ_CLAIMED;
}
}

KTEST(manual_power, button_then_power_off) {
    gpio = (volatile u8*)ioremap(0x0d8000c0, 0x40);
    KT_ASSERT(gpio);
    unsigned int irq = irq_create_mapping(hlwd_pic_domain(), kGpioHwirq);
    KT_ASSERT(irq);
    setbits32(gpio + kOwner, kPowerButton);
    setbits32(gpio + kIntLevel, kPowerButton);  // a press drives the line high
    out_be32(gpio + kIntFlags, kPowerButton);
    KT_ASSERT(request_irq(irq, power_button, 0, "power-button", nullptr) == 0);
    setbits32(gpio + kIntMask, kPowerButton);
    unsigned long start = jiffies;
    local_irq_enable();
    while (!presses && jiffies - start < 2000) barrier();
    local_irq_disable();
    KT_CHECK_EQ(presses, 1);
    printk("power button: irq %u, hlwd-pic line %u, %d press\n", irq, kGpioHwirq, presses);
    machine_power_off();
}

KTEST(manual_restart, through_the_machine) { machine_do_restart(nullptr); }
