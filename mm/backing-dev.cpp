// Backing-device information: the per-device write-back counters.
#include <orvex/pagemap.h>
#include <orvex/irqflags.h>

static s64 bdi_dropbehind_dirty;

// Dirty drop-behind pages of the device behind a mapping; the 64-bit
// counter is changed with interrupts off.
void bdi_dropbehind_dirty_sub(page_cache_mapping*, long pages) {
    irq_save_guard irqs;
    bdi_dropbehind_dirty -= pages;
}
