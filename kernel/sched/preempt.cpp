// Preemption points.  Until the scheduler runs tasks there is nobody to
// switch to, so reaching a zero count does nothing.
#include <orvex/preempt.h>

extern "C" void preempt_count_zero_check() {}
