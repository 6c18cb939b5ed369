// Device-tree address translation: a "reg" address is carried up through
// each parent bus's "ranges" to a processor address.
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>

#include <libfdt.h>

namespace {

u64 read_cells(const u32* p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 32) | fdt32_to_cpu(((const fdt32_t*)p)[i]);
    return v;
}

}  // namespace

u64 of_translate_address(const of_node* np, const u32* in) {
    int na = of_addr_cells(np);
    if (na < 1 || na > 2) return OF_BAD_ADDR;
    u64 addr = read_cells(in, na);
    // The bus holding the address is the node's parent; each bus below the
    // root maps into its own parent through "ranges".
    for (const of_node* bus = np->parent; bus && bus->parent; bus = bus->parent) {
        int len;
        const u32* ranges = (const u32*)of_property_value(bus, "ranges", &len);
        if (!ranges) return OF_BAD_ADDR;
        int pna = of_addr_cells(bus), ns = of_bus_size_cells(bus);
        if (pna < 1 || pna > 2) return OF_BAD_ADDR;
        if (!len) {
            na = pna;
            continue;
        }
        int row = na + pna + ns, rows = len / 4 / row;
        bool found = false;
        for (int i = 0; i < rows; i++) {
            const u32* r = ranges + i * row;
            u64 child = read_cells(r, na), parent = read_cells(r + na, pna), size = read_cells(r + na + pna, ns);
            if (addr >= child && addr - child < size) {
                addr = addr - child + parent;
                found = true;
                break;
            }
        }
        if (!found) return OF_BAD_ADDR;
        na = pna;
    }
    return addr;
}

int of_address_to_resource(const of_node* np, int index, resource* r) {
    int len;
    const u32* reg = (const u32*)of_property_value(np, "reg", &len);
    int na = of_addr_cells(np), ns = of_size_cells(np);
    if (!reg || index < 0 || na < 1) return -EINVAL;
    int row = na + ns;
    if ((index + 1) * row * 4 > len) return -EINVAL;
    const u32* p = reg + index * row;
    u64 start = of_translate_address(np, p);
    if (start == OF_BAD_ADDR) return -EINVAL;
    u64 size = read_cells(p + na, ns);
    *r = {};
    r->start = start;
    r->end = start + size - 1;
    r->flags = IORESOURCE_MEM;
    r->name = np->full_name;
    return 0;
}
