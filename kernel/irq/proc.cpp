// The /proc/interrupts report and the widths of its columns.
#include <orvex/irqflags.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/seq_buf.h>
#include <orvex/string.h>

namespace {
unsigned int irq_proc_num_width = 4;
unsigned int irq_proc_chip_width = 8;
}

// The architecture's own counters, after the lines.
extern "C" void irq_stats_show(seq_buf* p, int width);

extern "C" void irq_proc_update_listed(irq_desc* desc) {
    bool listed = !(desc->settings & IRQ_HIDDEN) && desc->action && desc->action != &irq_chained_action;
    if (listed)
        desc->settings |= IRQ_PROC_LISTED;
    else
        desc->settings &= ~IRQ_PROC_LISTED;
}

extern "C" void irq_proc_widen_numbers() {
    unsigned int width = 4, limit = 10000;
    for (int i = 0; i < 6 && irq_total_count() >= limit; i++) {
        limit *= 10;
        width++;
    }
    irq_save_guard g;
    if (width > irq_proc_num_width) irq_proc_num_width = width;
}

extern "C" void irq_proc_widen_chip(const irq_chip* chip) {
    if (!chip || !chip->name || !*chip->name) return;
    unsigned int len = strlen(chip->name);
    irq_save_guard g;
    if (len > irq_proc_chip_width) irq_proc_chip_width = len;
}

static void show_line(seq_buf* p, irq_desc* desc, int nw, int cw) {
    seq_buf_format(p, "%*d:", nw, (int)desc->irq_data.irq);
    if ((desc->settings & (IRQ_PER_CPU | IRQ_PERCPU_COOKIE)) || desc->total_count) {
        if (desc->stats[0])
            seq_buf_format(p, " %10u", desc->stats[0]);
        else
            seq_buf_append_str(p, "          0");
    } else {
        seq_buf_append_str(p, "          0");
    }
    seq_buf_append_str(p, "  ");
    spinlock_irqsave_guard g(&desc->lock);
    irq_chip* chip = desc->irq_data.chip;
    if (!chip)
        seq_buf_append_str(p, "None");
    else
        seq_buf_format(p, "%-*s", cw, chip->name ? chip->name : "-");
    if (desc->irq_data.domain)
        seq_buf_format(p, " %*lu", nw, (unsigned long)desc->irq_data.hwirq);
    else
        seq_buf_format(p, " %*s", nw, "");
    seq_buf_format(p, " %-8s", (desc->state & DATA_LEVEL) ? "Level" : "Edge");
    if (desc->name) seq_buf_format(p, "-%-8s", desc->name);
    if (desc->action) {
        seq_buf_format(p, "  %s", desc->action->name);
        for (irq_action* a = desc->action->next; a; a = a->next) seq_buf_format(p, ", %s", a->name);
    }
    seq_buf_append_char(p, '\n');
}

extern "C" void irq_proc_interrupts_show(seq_buf* p) {
    int nw = (int)irq_proc_num_width, cw = (int)irq_proc_chip_width;
    seq_buf_format(p, "%*s", nw + 8, "");
    seq_buf_format(p, "CPU%-8d", 0);
    seq_buf_append_char(p, '\n');
    rcu_read_lock();
    for (irq_desc* d = irq_desc_next(0); d; d = irq_desc_next(d->irq_data.irq + 1))
        if (d->settings & IRQ_PROC_LISTED) show_line(p, d, nw, cw);
    rcu_read_unlock();
    irq_stats_show(p, nw);
}
