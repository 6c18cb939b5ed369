// The scheduling-attribute record of sched_setattr and sched_getattr.
#pragma once

struct sched_attr_record {
    unsigned size, policy;
    unsigned long long flags;
    int nice;
    unsigned priority;
    unsigned long long runtime, deadline, period;
    unsigned util_min, util_max;
};
static_assert(sizeof(sched_attr_record) == 56);
