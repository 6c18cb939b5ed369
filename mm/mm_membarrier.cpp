// The memory-barrier registration word of an address space.  Every task
// here shares the kernel's address space, so one word serves them all.
#include <orvex/least_form.h>
#include <orvex/types.h>

struct mm_struct;

LEAST_FORM(mm_membarrier_state);
static u32 shared_membarrier_state;
u32* mm_membarrier_state(mm_struct*) { return &shared_membarrier_state; }
