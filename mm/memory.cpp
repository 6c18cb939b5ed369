// The generic page-fault handler, in its least form: no address space has
// areas, so every user fault is a bad area.
#include <asm/traps.h>
#include <orvex/least_form.h>
#include <orvex/mm.h>

extern "C" {
LEAST_FORM(mm_fault_resolve);
int mm_fault_resolve(register_frame*, unsigned long, unsigned long) { return SIGSEGV; }
}
