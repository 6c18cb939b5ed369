// Device-tree address translation: a "reg" address is carried up through
// each parent bus's "ranges" (or "dma-ranges" for DMA addresses) to a
// processor address; resources, mapped windows and DMA regions are built
// from the result.
#include <orvex/errno.h>
#include <orvex/logic_pio.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <asm/io.h>
#include <libfdt.h>

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

u32 be32(const u32* p) { return fdt32_to_cpu(*(const fdt32_t*)p); }
void put_be32(u32* p, u32 v) { *(fdt32_t*)p = cpu_to_fdt32(v); }

bool cells_ok(int na) { return na >= 1 && na <= OF_MAX_ADDR_CELLS; }

// The default row mapping: the offset of the address into the row's child
// range, or the bad address when it lies outside.
u64 map_default_rows(const u32* addr, const u32* range, int na, int ns, int pna, int fna) {
    u64 cp = of_read_cells(range + fna, na - fna);
    u64 s = of_read_cells(range + na + pna, ns);
    u64 da = of_read_cells(addr + fna, na - fna);
    if (da < cp || da - cp >= s) return OF_BAD_ADDR;
    return da - cp;
}

int add_offset_default(u32* addr, u64 offset, int na) {
    u64 a = of_read_cells(addr, na);
    memset(addr, 0, na * 4);
    a += offset;
    if (na > 1) put_be32(addr + na - 2, (u32)(a >> 32));
    put_be32(addr + na - 1, (u32)a);
    return 0;
}

int add_offset_flags(u32* addr, u64 offset, int na) { return add_offset_default(addr + 1, offset, na - 1); }

void cells_default(const of_node* np, int* na, int* ns) {
    if (na) *na = of_addr_cells(np);
    if (ns) *ns = of_size_cells(np);
}

// ISA: two address cells whose first holds the space bit, one size cell.
bool match_isa(const of_node* np) { return of_node_name_eq(np, "isa"); }
void cells_isa(const of_node*, int* na, int* ns) {
    if (na) *na = 2;
    if (ns) *ns = 1;
}
u64 map_isa(const u32* addr, const u32* range, int na, int ns, int pna, int fna) {
    if ((be32(addr) ^ be32(range)) & 1) return OF_BAD_ADDR;
    return map_default_rows(addr, range, na, ns, pna, fna);
}
unsigned int flags_isa(const u32* addr) { return be32(addr) & 1 ? IORESOURCE_IO : IORESOURCE_MEM; }

// Three address cells: the first is a flags cell that rows must repeat.
bool match_default_flags(const of_node* np) {
    return of_find_property(np, "#address-cells", nullptr) && of_bus_addr_cells(np) == 3;
}
u64 map_default_flags(const u32* addr, const u32* range, int na, int ns, int pna, int fna) {
    if (*addr != *range) return OF_BAD_ADDR;
    return map_default_rows(addr, range, na, ns, pna, fna);
}
unsigned int flags_default_flags(const u32* addr) { return be32(addr); }

bool match_default(const of_node* np) { return of_find_property(np, "#address-cells", nullptr); }
unsigned int flags_default(const u32*) { return IORESOURCE_MEM; }

// Machines whose buses lack "ranges" but map one to one.
int one_to_one_machine = -1;
bool empty_ranges_quirk(const of_node* np) {
    if (of_device_is_compatible(np, "1682m-sdc")) return true;
    if (one_to_one_machine < 0) {
        const char* const macs[] = {"Power Macintosh", "MacRISC", nullptr};
        one_to_one_machine = of_root_node && of_compatible_list_score(of_root_node, macs) ? 1 : 0;
    }
    return one_to_one_machine == 1;
}

// Carries the address of one level into its parent's space.
int translate_one(const of_node* busnode, const of_bus_kind* bus, const of_bus_kind* pbus, u32* addr, int na,
                  int ns, int pna, const char* rprop) {
    int rlen;
    const u32* ranges = (const u32*)of_property_value(busnode, rprop, &rlen);
    u64 offset = OF_BAD_ADDR;
    if (!ranges && !empty_ranges_quirk(busnode) && strcmp(rprop, "dma-ranges")) return 1;
    if (!ranges || rlen == 0) {
        // One to one: the parent address is the child's, flags kept.
        offset = of_read_cells(addr, na);
        memset(addr + pbus->flag_cells, 0, (pna - pbus->flag_cells) * 4);
    } else {
        int rone = na + pna + ns;
        for (int left = rlen / 4; left >= rone; left -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna, bus->flag_cells);
            if (offset != OF_BAD_ADDR) break;
        }
        if (offset == OF_BAD_ADDR) return 1;
        memcpy(addr, ranges + na, 4 * pna);
    }
    return pbus->translate(addr, offset, pna);
}

of_node* tree_parent(const of_node* np) { return of_node_parent(np); }

}  // namespace

const of_bus_kind of_bus_kinds[] = {
    {"isa", "reg", match_isa, cells_isa, map_isa, add_offset_flags, 1, flags_isa},
    {"default-flags", "reg", match_default_flags, cells_default, map_default_flags, add_offset_flags, 1,
     flags_default_flags},
    {"default", "reg", match_default, cells_default, map_default_rows, add_offset_default, 0, flags_default},
};

const of_bus_kind* of_bus_kind_of(const of_node* np) {
    for (const of_bus_kind& b : of_bus_kinds)
        if (b.match(np)) return &b;
    return nullptr;
}

u64 of_read_cells(const u32* cells, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++) v = (v << 32) | be32(cells + i);
    return v;
}

u64 of_translate_core(const of_node* dev, of_node* (*parent_step)(const of_node*), const u32* in_addr,
                      const char* rprop, const of_node** host) {
    u32 addr[OF_MAX_ADDR_CELLS];
    *host = nullptr;
    const of_node* parent = parent_step(dev);
    if (!parent) return OF_BAD_ADDR;
    const of_bus_kind* bus = of_bus_kind_of(parent);
    if (!bus) return OF_BAD_ADDR;
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!cells_ok(na) || ns <= 0) return OF_BAD_ADDR;
    memcpy(addr, in_addr, na * 4);
    for (;;) {
        dev = parent;
        parent = parent_step(dev);
        if (!parent) return of_read_cells(addr, na);
        logic_pio_hwaddr* iorange = logic_pio_range_of(const_cast<fwnode_handle*>(&dev->fwnode));
        if (iorange && !(iorange->flags & LOGIC_PIO_CPU_MMIO)) {
            *host = dev;
            return of_read_cells(addr + 1, na - 1);
        }
        const of_bus_kind* pbus = of_bus_kind_of(parent);
        if (!pbus) return OF_BAD_ADDR;
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        if (!cells_ok(pna) || pns <= 0) {
            pr_err("OF: Bad cell count for %pOF\n", dev);
            return OF_BAD_ADDR;
        }
        if (translate_one(dev, bus, pbus, addr, na, ns, pna, rprop)) return OF_BAD_ADDR;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

u64 of_cpu_address(const of_node* np, const u32* addr) {
    const of_node* host;
    u64 ret = of_translate_core(np, tree_parent, addr, "ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

u64 of_dma_cpu_address(const of_node* np, const u32* addr) {
    const of_node* host;
    u64 ret = of_translate_core(np, of_dma_parent, addr, "dma-ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

of_node* of_dma_parent(const of_node* np) {
    int index = of_property_string_index(np, "interconnect-names", "dma-mem");
    if (index >= 0) {
        of_ref_args args;
        if (!__of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", 0, index, &args))
            return args.np;
    }
    return of_node_parent(np);
}

bool of_dma_coherent(const of_node* np) {
    for (const of_node* n = np; n; n = of_dma_parent(n)) {
        if (of_property_read_bool(n, "dma-coherent")) return true;
        if (of_property_read_bool(n, "dma-noncoherent")) return false;
    }
    // The processor does not snoop device accesses.
    return false;
}

const u32* of_node_address_at(const of_node* np, int index, int bar_no, u64* size, unsigned int* flags) {
    const of_node* parent = of_node_parent(np);
    if (!parent || bar_no >= 0) return nullptr;
    const of_bus_kind* bus = of_bus_kind_of(parent);
    if (!bus) return nullptr;
    int na, ns;
    bus->count_cells(np, &na, &ns);
    if (!cells_ok(na)) return nullptr;
    int psize;
    const u32* prop = (const u32*)of_property_value(np, bus->addresses, &psize);
    if (!prop) return nullptr;
    psize /= 4;
    int onesize = na + ns;
    for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++)
        if (i == index) {
            if (size) *size = of_read_cells(prop + na, ns);
            if (flags) *flags = bus->get_flags(prop);
            return prop;
        }
    return nullptr;
}

int of_reg_to_resource(const of_node* np, int index, resource* r) {
    u64 size;
    unsigned int flags;
    const u32* addrp = of_node_address_at(np, index, -1, &size, &flags);
    if (!addrp) return -EINVAL;
    const char* name = nullptr;
    if (index >= 0 && of_property_read_string_helper(np, "reg-names", &name, 1, index) < 0) name = nullptr;
    u64 taddr;
    if (flags & IORESOURCE_MEM) {
        taddr = of_cpu_address(np, addrp);
    } else if (flags & IORESOURCE_IO) {
        const of_node* host;
        taddr = of_translate_core(np, tree_parent, addrp, "ranges", &host);
        if (!host || taddr == OF_BAD_ADDR) return -EINVAL;
        unsigned long port = logic_pio_translate(const_cast<fwnode_handle*>(&host->fwnode), taddr, size);
        if (port == ~0ul) return -EINVAL;
        taddr = port;
    } else {
        return -EINVAL;
    }
    if (taddr == OF_BAD_ADDR) return -EINVAL;
    *r = {};
    if (of_property_read_bool(np, "nonposted-mmio") || of_property_read_bool(np->parent, "nonposted-mmio"))
        flags |= IORESOURCE_MEM_NONPOSTED;
    u64 end = taddr + size - 1;
    if ((resource_size_t)taddr != taddr || (resource_size_t)end != end) return -EOVERFLOW;
    r->start = (resource_size_t)taddr;
    r->end = (resource_size_t)end;
    r->flags = flags;
    r->name = name ? name : np->full_name;
    return 0;
}

void* of_iomap(const of_node* np, int index) {
    resource res;
    if (of_reg_to_resource(np, index, &res) || (res.flags & IORESOURCE_MEM_NONPOSTED)) return nullptr;
    return ioremap(res.start, res.end - res.start + 1);
}

int of_range_parser_start(of_range_cursor* parser, const of_node* np, const char* name) {
    *parser = {};
    parser->node = np;
    parser->pna = of_addr_cells(np);
    parser->na = of_bus_addr_cells(np);
    parser->ns = of_bus_size_cells(np);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->bus = of_bus_kind_of(np);
    int len;
    parser->range = (const u32*)of_property_value(np, name, &len);
    if (!parser->range) return -ENOENT;
    parser->end = parser->range + len / 4;
    if (!parser->bus || !cells_ok(parser->na) || !cells_ok(parser->pna) || parser->ns < 1) return -EINVAL;
    return 0;
}

int of_dma_range_parser_start(of_range_cursor* parser, const of_node* np) {
    return of_range_parser_start(parser, np, "dma-ranges");
}

of_range_entry* of_range_next(of_range_cursor* parser, of_range_entry* range) {
    int na = parser->na, ns = parser->ns, pna = parser->pna;
    int np = na + pna + ns;
    int fna = parser->bus ? parser->bus->flag_cells : 0;
    if (!parser->range || parser->range + np > parser->end) return nullptr;
    auto row_cpu = [&](const u32* row) {
        return parser->dma ? of_dma_cpu_address(parser->node, row + na) : of_cpu_address(parser->node, row + na);
    };
    range->flags = parser->bus->get_flags(parser->range);
    range->bus_addr = of_read_cells(parser->range + fna, na - fna);
    range->cpu_addr = row_cpu(parser->range);
    range->parent_bus_addr = of_read_cells(parser->range + na, pna);
    range->size = of_read_cells(parser->range + na + pna, ns);
    parser->range += np;
    // Rows that continue both the bus and the processor range are one range.
    while (parser->range + np <= parser->end) {
        unsigned int flags = parser->bus->get_flags(parser->range);
        u64 bus_addr = of_read_cells(parser->range + fna, na - fna);
        u64 cpu_addr = row_cpu(parser->range);
        if (flags != range->flags || bus_addr != range->bus_addr + range->size ||
            cpu_addr != range->cpu_addr + range->size)
            break;
        range->size += of_read_cells(parser->range + na + pna, ns);
        parser->range += np;
    }
    return range;
}

int of_dma_regions(const of_node* np, of_dma_region** out) {
    const of_node* node = np;
    const u32* ranges = nullptr;
    bool first = true;
    while (node) {
        int len;
        ranges = (const u32*)of_property_value(node, "dma-ranges", &len);
        if (ranges && len > 0) break;
        // Above the device every level must say how it maps (empty: one to one).
        if (!first && !ranges) return -ENODEV;
        first = false;
        node = of_dma_parent(node);
    }
    if (!node || !ranges) return -ENODEV;
    of_range_cursor parser;
    if (of_dma_range_parser_start(&parser, node)) return -EINVAL;
    of_range_entry range;
    int count = 0;
    while (of_range_next(&parser, &range)) {
        if (range.cpu_addr == OF_BAD_ADDR) {
            pr_err("OF: translation of DMA address(%llx) to CPU address failed node(%pOF)\n",
                   (unsigned long long)range.bus_addr, node);
            continue;
        }
        count++;
    }
    if (!count) return -EINVAL;
    auto* r = (of_dma_region*)kcalloc(count + 1, sizeof(of_dma_region), GFP_KERNEL);
    if (!r) return -ENOMEM;
    of_dma_range_parser_start(&parser, node);
    int i = 0;
    while (of_range_next(&parser, &range)) {
        if (range.cpu_addr == OF_BAD_ADDR) continue;
        r[i].cpu_start = (u32)range.cpu_addr;
        r[i].dma_start = (u32)range.bus_addr;
        r[i].size = range.size;
        i++;
    }
    *out = r;
    return 0;
}
