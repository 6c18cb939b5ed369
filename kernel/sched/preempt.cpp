// Preemption points.  Until the scheduler runs tasks there is nobody to
// switch to, so reaching a zero count does nothing.
#include <orvex/compiler.h>
#include <orvex/preempt.h>
#include <orvex/sprintf.h>

extern "C" __weak void preempt_count_zero_check() {}

extern "C" const char* preempt_model_text() {
    static char text[128];
    if (!text[0]) snprintf(text, sizeof(text), "PREEMPT" "LAZY%s", "");
    return text;
}
