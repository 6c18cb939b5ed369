// The console's platform code: device-tree lookups on the flat tree, the
// two interrupt controllers and the machine hooks.
#pragma once

#include <orvex/types.h>

struct irq_domain;

extern "C" {
int wii_fdt_find_compatible(const void* fdt, int start, const char* compatible);
int wii_fdt_parent(const void* fdt, int node);
bool wii_fdt_is_compatible(const void* fdt, int node, const char* compatible);
// The first register range (one address and one size cell); 0 or -1.
int wii_fdt_reg(const void* fdt, int node, u32* base, u32* size);
// The first cell of the node's "interrupts" property.
bool wii_fdt_interrupt(const void* fdt, int node, u32* hwirq);

void flipper_pic_setup();
unsigned int flipper_pic_pending_irq();
void flipper_pic_quiet();
irq_domain* flipper_pic_domain();
void hlwd_pic_setup();
unsigned int hlwd_pic_pending_irq(irq_domain* h);
void hlwd_pic_quiet();
irq_domain* hlwd_pic_domain();
}
