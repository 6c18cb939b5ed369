// Preemption points.  Until the scheduler runs tasks there is nobody to
// switch to, so reaching a zero count does nothing.
#include <orvex/compiler.h>
#include <orvex/preempt.h>

extern "C" __weak void preempt_count_zero_check() {}
