// Console-event listeners: a registered one hears the writes to a console
// and nothing after it is removed.
#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/notifier.h>
#include <orvex/vt.h>

#include "vt_internal.h"

namespace {
unsigned writes_heard;
int count_writes(notifier_entry*, unsigned long event, void*) {
    if (event == VT_EVENT_WRITE) writes_heard++;
    return 0;
}
}  // namespace

KTEST(vt_notify, listeners_hear_writes_until_removed) {
    notifier_entry n{};
    n.notifier_call = count_writes;
    KT_ASSERT(vt_notify_register(&n) == 0);
    console_take_lock();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    console_release_lock();
    KT_ASSERT(fg);
    writes_heard = 0;
    vt_notify(VT_EVENT_WRITE, fg, 'x');
    KT_CHECK_EQ(writes_heard, 1u);
    KT_CHECK_EQ(vt_notify_unregister(&n), 0);
    vt_notify(VT_EVENT_WRITE, fg, 'y');
    KT_CHECK_EQ(writes_heard, 1u);
}
