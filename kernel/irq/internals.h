// Shared by the interrupt core's files.
#pragma once

#include <orvex/irq.h>

// Looks a line up and holds its descriptor lock (and, when asked, the
// chip's bus lock) for the guard's life.
struct desc_guard {
    irq_desc* desc;
    unsigned long saved = 0;
    bool bus;
    desc_guard(unsigned int irq, bool bus_lock, unsigned int check = 0) : bus(bus_lock) {
        desc = irq_desc_lock_get(irq, &saved, bus, check);
    }
    ~desc_guard() {
        if (desc) irq_desc_lock_put(desc, saved, bus);
    }
    desc_guard(const desc_guard&) = delete;
    desc_guard& operator=(const desc_guard&) = delete;
};
