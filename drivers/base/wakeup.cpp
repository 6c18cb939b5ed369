// Wake-up capability of devices.  The console never enters a system sleep
// state, so no device needs waking rights: every device counts as able to
// wake it, and marking one changes nothing.
#include <orvex/pm_wakeup.h>

bool device_may_wakeup(const device*) { return true; }

void device_init_wakeup(device*, bool) {}
