// Boot options of the interrupt, time and DMA code.
#include <orvex/clocksource.h>
#include <orvex/dma-mapping.h>
#include <orvex/irq.h>
#include <orvex/moduleparam.h>
#include <orvex/ntp.h>
#include <orvex/string.h>

extern "C" {
int irqfixup_setup(const char*);
int irqpoll_setup(const char*);
int noirqdebug_setup(const char*);
int powersave_off_setup(const char*);
}

namespace {
int threadirqs_option(char*) {
    force_irqthreads = true;
    return 1;
}
int irqfixup_option(char* v) { return irqfixup_setup(v); }
int irqpoll_option(char* v) { return irqpoll_setup(v); }
int noirqdebug_option(char* v) { return noirqdebug_setup(v); }
int duration_warn_option(char* v) { return irqhandler_duration_warn_setup(v); }
int clocksource_option(char* v) { return clocksource_override_setup(v); }
int clock_option(char* v) { return clocksource_clock_setup(v); }
int ntp_tick_adj_option(char* v) { return ntp_tick_adj_setup(v); }
int coherent_pool_option(char* v) { return coherent_pool_setup(v); }
int powersave_option(char* v) { return v && !strcmp(v, "off") ? powersave_off_setup(v) : 0; }
}

__setup("threadirqs", threadirqs_option);
__setup("irqfixup", irqfixup_option);
__setup("irqpoll", irqpoll_option);
__setup("noirqdebug", noirqdebug_option);
__setup("irqhandler.duration_warn_us=", duration_warn_option);
__setup("clocksource=", clocksource_option);
__setup("clock=", clock_option);
__setup("ntp_tick_adj=", ntp_tick_adj_option);
__setup("coherent_pool=", coherent_pool_option);
__setup("powersave=", powersave_option);
