// The architecture's interrupt counters, for /proc/interrupts and
// /proc/stat.
#include <asm/traps.h>
#include <orvex/seq_buf.h>

extern "C" void irq_stats_show(seq_buf* p, int width) {
    static const struct {
        const char* label;
        u32 irq_stats::*counter;
        const char* text;
    } rows[] = {
        {"LOC", &irq_stats::timer_irqs_event, "  Local timer interrupts for timer event device\n"},
        {"BCT", &irq_stats::broadcast_irqs_event, "  Broadcast timer interrupts for timer event device\n"},
        {"LOC", &irq_stats::timer_irqs_others, "  Local timer interrupts for others\n"},
        {"SPU", &irq_stats::spurious_irqs, "  Spurious interrupts\n"},
        {"PMI", &irq_stats::pmu_irqs, "  Performance monitoring interrupts\n"},
        {"MCE", &irq_stats::mce_exceptions, "  Machine check exceptions\n"},
        {"NMI", &irq_stats::sreset_irqs, "  System Reset interrupts\n"},
    };
    for (const auto& r : rows) {
        seq_buf_format(p, "%*s:", width, r.label);
        seq_buf_format(p, "%10u", irq_stat.*r.counter);
        seq_buf_append_str(p, r.text);
    }
}

extern "C" u64 irq_stats_sum() {
    const irq_stats& s = irq_stat;
    return (u64)s.timer_irqs_event + s.broadcast_irqs_event + s.timer_irqs_others + s.spurious_irqs + s.pmu_irqs +
           s.mce_exceptions + s.sreset_irqs;
}
