// Signal delivery on the way back to user mode, in its least form: no
// handlers exist, so the pending state is cleared.
#include <orvex/least_form.h>
#include <orvex/sched.h>

extern "C" {
LEAST_FORM(do_signal_delivery);
void do_signal_delivery(register_frame*) { clear_tsk_thread_flag(current, TIF_SIGPENDING | TIF_NOTIFY_SIGNAL); }
}
