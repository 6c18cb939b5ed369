// Boot options of the interrupt and time code.
#include <orvex/cmdline.h>
#include <orvex/irq.h>
#include <orvex/clocksource.h>
#include <orvex/ntp.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {
int irqfixup_setup(const char*);
int irqpoll_setup(const char*);
int noirqdebug_setup(const char*);
int powersave_off_setup(const char*);
}

namespace {
int threadirqs_setup(const char*) {
    force_irqthreads = true;
    return 1;
}

int powersave_setup(const char* v) { return v && !strcmp(v, "off") ? powersave_off_setup(v) : 0; }

struct option {
    const char* name;
    bool has_value;
    int (*fn)(const char*);
} const options[] = {
    {"threadirqs", false, threadirqs_setup},
    {"irqfixup", false, irqfixup_setup},
    {"irqpoll", false, irqpoll_setup},
    {"noirqdebug", false, noirqdebug_setup},
    {"irqhandler.duration_warn_us", true, irqhandler_duration_warn_setup},
    {"clocksource", true, clocksource_override_setup},
    {"clock", true, clocksource_clock_setup},
    {"ntp_tick_adj", true, ntp_tick_adj_setup},
    {"powersave", true, powersave_setup},
};
}

extern "C" void irq_time_options_parse(const char* cmdline) {
    static char copy[2048];
    strscpy(copy, cmdline, sizeof(copy));
    char* args = copy;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        for (const option& o : options)
            if (!strcmp(param, o.name) && o.has_value == (val != nullptr)) o.fn(val ? val : "");
    }
}
