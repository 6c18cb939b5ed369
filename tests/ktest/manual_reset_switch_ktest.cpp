// The reset button restarts the machine: the model presses it (wiisim
// --press reset@1500ms) while this case waits; a press during early boot
// could fall in a stretch with interrupts off and be missed.
// Run by the test ktest/manual_reset_switch.press_restarts.
#include <orvex/delay.h>
#include <orvex/ktest.h>

KTEST(manual_reset_switch, press_restarts) {
    msleep(3000);
    KT_CHECK(!"the press should have restarted the machine");
}
