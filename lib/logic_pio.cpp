// Logical I/O-port ranges.
#include <orvex/bug.h>
#include <orvex/logic_pio.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>

namespace {
// Keeps a list of port ranges and maps a device's hardware address to a logical port number.
// Registration links the caller's own object into the list, so it must stay allocated while
// listed.
LIST_HEAD(io_range_list);
}

void logic_pio_register_range(logic_pio_hwaddr* range) { list_add_tail(&range->list, &io_range_list); }

logic_pio_hwaddr* logic_pio_range_of(fwnode_handle* fwnode) {
    logic_pio_hwaddr* found = nullptr;
    rcu_read_lock();
    logic_pio_hwaddr* range;
    list_for_each_entry(range, &io_range_list, list) {
        if (range->fwnode == fwnode) {
            found = range;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

unsigned long logic_pio_translate(fwnode_handle* fwnode, phys_addr_t addr, phys_addr_t size) {
    logic_pio_hwaddr* range = logic_pio_range_of(fwnode);
    if (!range || (range->flags & LOGIC_PIO_CPU_MMIO)) {
        _printk(KERN_ERR "LOGIC PIO: IO range not found or invalid\n");
        return ~0ul;
    }
    if (range->size < size) {
        _printk(KERN_ERR "LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
        return ~0ul;
    }
    // With hw_start 0x1000 and io_start 0x400, address 0x1010 becomes port 0x410. The caller must
    // pass an addr inside the range; failures return ~0ul.
    return addr - range->hw_start + range->io_start;
}
