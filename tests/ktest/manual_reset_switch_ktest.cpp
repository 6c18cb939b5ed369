// The reset button restarts the machine: the model presses it (wiisim
// --press reset@400ms) while this case waits.
// Run by the test ktest/manual_reset_switch.press_restarts.
#include <orvex/delay.h>
#include <orvex/ktest.h>

KTEST(manual_reset_switch, press_restarts) {
    msleep(3000);
    KT_CHECK(!"the press should have restarted the machine");
}
