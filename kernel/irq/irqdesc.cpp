// Interrupt descriptors, in their least form: no interrupt has a handler.
#include <asm/traps.h>
#include <orvex/least_form.h>

extern "C" {
LEAST_FORM(handle_irq_number);
void handle_irq_number(unsigned int) {}
}
