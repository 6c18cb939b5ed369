// Work queued for a task's return to user mode, in its least form: no
// work is ever queued.
#include <orvex/least_form.h>
#include <orvex/sched.h>

extern "C" {
LEAST_FORM(task_work_run_all);
void task_work_run_all() {}
}
