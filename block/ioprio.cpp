// I/O priorities: a value is a class (top three bits) and a level.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>

LEAST_FORM(ioprio_value_check);
int ioprio_value_check(int prio) {
    unsigned cls = ((unsigned)prio >> 13) & 0x7, level = (unsigned)prio & 0x1fff;
    switch (cls) {
    case 0: return level ? -EINVAL : 0;  // none: the task's default
    case 1:                              // real time
        if (!capable(CAP_SYS_NICE) && !capable(CAP_SYS_ADMIN)) return -EPERM;
        return level > 7 ? -EINVAL : 0;
    case 2: return level > 7 ? -EINVAL : 0;  // best effort
    case 3: return 0;                        // idle
    default: return -EINVAL;
    }
}
