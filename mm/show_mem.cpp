// The memory report of the kernel log ("Mem-Info:"): global counters, each
// zone with its watermarks, the free blocks per order with the migrate
// types present, and the RAM totals.
#include <orvex/irqflags.h>
#include <orvex/least_form.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

namespace {
unsigned long kb(unsigned long pages) { return pages << 2; }
}  // namespace

LEAST_FORM(memory_state_report);
void memory_state_report(unsigned int, const void*, int max_zone_idx) {
    pglist_data* pgdat = NODE_DATA(0);
    printk("Mem-Info:\n");
    printk("free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu pagetables:%lu\n", nr_free_pages(),
           global_node_page_state(NR_SLAB_RECLAIMABLE_B) >> 12, global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) >> 12,
           global_node_page_state(NR_PAGETABLE));
    unsigned long ram = 0, reserved = 0;
    for (int z = 0; z < MAX_NR_ZONES && z <= max_zone_idx; z++) {
        zone* zn = &pgdat->node_zones[z];
        if (!zn->present_pages) continue;
        ram += zn->present_pages;
        reserved += zn->present_pages - zn->managed_pages;
        unsigned long boost = zn->watermark_boost;
        printk("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB present:%lukB managed:%lukB\n", zn->name,
               kb(zone_page_state(zn, NR_FREE_PAGES)), kb(boost), kb(zn->_watermark[WMARK_MIN] + boost),
               kb(zn->_watermark[WMARK_LOW] + boost), kb(zn->_watermark[WMARK_HIGH] + boost), kb(zn->present_pages),
               kb(zn->managed_pages));
        unsigned long count[NR_PAGE_ORDERS];
        unsigned char types[NR_PAGE_ORDERS];
        {
            irq_save_guard g;
            for (int o = 0; o < NR_PAGE_ORDERS; o++) {
                count[o] = zn->free_area[o].nr_free;
                types[o] = 0;
                for (int t = 0; t < MIGRATE_TYPES; t++)
                    if (!list_empty(&zn->free_area[o].free_list[t])) types[o] |= 1 << t;
            }
        }
        char line[512];
        int n = snprintf(line, sizeof(line), "%s: ", zn->name);
        unsigned long total = 0;
        for (int o = 0; o < NR_PAGE_ORDERS; o++) {
            n += snprintf(line + n, sizeof(line) - n, "%lu*%lukB ", count[o], 4ul << o);
            total += count[o] << o;
            if (!count[o]) continue;
            char letters[5];
            int k = 0;
            for (int t = 0; t < MIGRATE_TYPES; t++)
                if (types[o] & (1 << t)) letters[k++] = "UMEH"[t];
            letters[k] = 0;
            n += snprintf(line + n, sizeof(line) - n, "(%s) ", letters);
        }
        printk("%s= %lukB\n", line, kb(total));
    }
    printk("%lu pages RAM\n", ram);
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", reserved);
}
