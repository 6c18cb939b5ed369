// The power button through the Hollywood cascade, then power-off and
// restart through the machine description; each stops the machine.
#include <asm/io.h>
#include <asm/setup.h>
#include <orvex/gpio_driver.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>

extern "C" irq_domain* hlwd_pic_domain();

namespace {
constexpr unsigned kGpioHwirq = 10;  // Hollywood line of the PowerPC-side GPIO interrupt
gpio_desc* power;
volatile int presses;

// Both edges of the line, shared with the buttons driver: a press is the
// edge that leaves the line high.
irqreturn_t power_button(int, void*) {
    if (gpiod_get_raw_value(power) == 1) presses = presses + 1;
    return IRQ_CLAIMED;
}
}

KTEST(manual_power, button_then_power_off) {
    // The button's line through the GPIO chip's domain, cascaded on
    // Hollywood line 10, itself on Flipper line 14.
    power = gpio_number_to_desc(512);
    KT_ASSERT(power);
    int irq = gpiod_to_irq(power);
    KT_ASSERT(irq > 0);
    unsigned int parent = irq_find_mapping(hlwd_pic_domain(), kGpioHwirq);
    KT_ASSERT(parent != 0);
    KT_ASSERT(request_irq((unsigned)irq, power_button, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_BOTH, "power-button",
                          (void*)&presses) == 0);
    unsigned long start = jiffies;
    local_irq_enable();
    while (!presses && jiffies - start < 2000) barrier();
    local_irq_disable();
    KT_CHECK_EQ(presses, 1);
    printk("power button: irq %d, hlwd-pic line %u, %d press\n", irq, kGpioHwirq, presses);
    machine_power_off();
}

KTEST(manual_restart, through_the_machine) { machine_do_restart(nullptr); }
