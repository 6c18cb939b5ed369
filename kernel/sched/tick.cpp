// The scheduler's per-tick time accounting of the running task.
#include <orvex/least_form.h>
#include <orvex/sched.h>

LEAST_FORM(tick_account_task_time);
void tick_account_task_time(task_struct*, int) {}
