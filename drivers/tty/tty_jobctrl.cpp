// Job control: signals from the terminal go to its foreground process group.
#include <orvex/pid.h>
#include <orvex/signal.h>
#include <orvex/tty.h>

extern "C" {

void tty_signal_fg(tty* t, int sig) {
    pid* pgrp;
    {
        spinlock_irqsave_guard g(&t->ctrl.lock);
        pgrp = t->ctrl.pgrp ? pid_get(t->ctrl.pgrp) : nullptr;
    }
    if (!pgrp) return;
    signal_send_to_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
}

}
