// Wake-up capability of devices.  The console never enters a system sleep
// state, so no device needs waking rights: every device counts as able to
// wake it, and marking one changes nothing.
#include <orvex/least_form.h>
#include <orvex/pm_wakeup.h>

LEAST_FORM(device_may_wakeup);
bool device_may_wakeup(const device*) { return true; }

LEAST_FORM(device_init_wakeup);
void device_init_wakeup(device*, bool) {}
