// The /proc/interrupts report and the widths of its columns; the /proc/irq
// tree of lines and their handlers.
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/mutex.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_buf.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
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

extern "C" {
proc_dir_entry* irq_proc_root;
DEFINE_MUTEX(irq_proc_lock);
}

// With 1000 jiffies a second the jiffies value is the millisecond value.
static int irq_spurious_show(seq_file* m, void*) {
    auto* desc = (irq_desc*)m->sf_private;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->recent_count, desc->unhandled_count,
               desc->last_unhandled);
    return 0;
}

extern "C" void irq_proc_register(unsigned int irq, irq_desc* desc) {
    if (!irq_proc_root || !desc || desc->irq_data.chip == &irq_chip_none) return;
    mutex_lock(&irq_proc_lock);
    if (!desc->proc_dir) {
        char name[11];
        snprintf(name, sizeof(name), "%u", irq);
        auto* dir = proc_mkdir(name, irq_proc_root);
        desc->proc_dir = dir;
        if (dir) proc_create_single_data("spurious", 0444, dir, irq_spurious_show, desc);
    }
    mutex_unlock(&irq_proc_lock);
}

extern "C" void irq_proc_unregister(unsigned int irq, irq_desc* desc) {
    if (!irq_proc_root || !desc->proc_dir) return;
    char name[11];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry("spurious", (proc_dir_entry*)desc->proc_dir);
    remove_proc_entry(name, irq_proc_root);
    desc->proc_dir = nullptr;
}

// Handlers that share one name share the first one's directory.
extern "C" void irq_proc_register_handler(unsigned int irq, irq_action* action) {
    irq_desc* desc = irq_desc_lookup(irq);
    if (!desc || !desc->proc_dir || action->proc_dir || !action->name) return;
    {
        spinlock_irqsave_guard g(&desc->lock);
        for (irq_action* a = desc->action; a; a = a->next)
            if (a != action && a->name && !strcmp(a->name, action->name)) return;
    }
    char name[128];
    strscpy(name, action->name, sizeof(name));
    action->proc_dir = proc_mkdir(name, (proc_dir_entry*)desc->proc_dir);
}

extern "C" void irq_proc_unregister_handler(unsigned int, irq_action* action) {
    proc_remove((proc_dir_entry*)action->proc_dir);
    action->proc_dir = nullptr;
}

// Handlers requested before /proc came up get their directories here too.
extern "C" int irq_proc_init() {
    irq_proc_root = proc_mkdir("irq", nullptr);
    if (!irq_proc_root) return 0;
    for (irq_desc* d = irq_desc_next(0); d; d = irq_desc_next(d->irq_data.irq + 1)) {
        irq_proc_register(d->irq_data.irq, d);
        if (d->action == &irq_chained_action) continue;
        mutex_lock(&d->request_lock);
        for (irq_action* a = d->action; a; a = a->next) irq_proc_register_handler(d->irq_data.irq, a);
        mutex_unlock(&d->request_lock);
    }
    return 0;
}
fs_initcall(irq_proc_init);
