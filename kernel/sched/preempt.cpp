// The preemption point of a count dropping to 0.
#include <orvex/least_form.h>
#include <orvex/preempt.h>
#include <orvex/sprintf.h>

extern "C" {
LEAST_FORM(preempt_count_zero_check);
void preempt_count_zero_check() {}
}

extern "C" const char* preempt_model_text() {
    static char text[128];
    if (!text[0]) snprintf(text, sizeof(text), "PREEMPT" "LAZY%s", "");
    return text;
}
