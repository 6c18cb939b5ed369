// RCU callbacks in their least form: without grace-period tracking a
// callback may never run early, so it waits (its memory stays allocated).
#include <orvex/least_form.h>
#include <orvex/rcupdate.h>

namespace {
rcu_head* pending_callbacks;
}

LEAST_FORM(call_rcu);
void call_rcu(rcu_head* head, void (*func)(rcu_head*)) {
    head->func = func;
    head->next = pending_callbacks;
    pending_callbacks = head;
}
