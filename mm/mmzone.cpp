// The memory node's place in sysfs: /sys/kernel/mm, made on first use.
#include <orvex/kobject.h>

#include "vmscan.h"

extern kobject* kernel_kobj;
static kobject* mm_kobj;

kobject* mm_kobject() {
    if (!mm_kobj && kernel_kobj) mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj;
}
