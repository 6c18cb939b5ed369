// Device-tree interrupt parsing: a node's index-th interrupt specifier,
// carried through interrupt-map nexus nodes up to its controller.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include <libfdt.h>

namespace {

// Parent chains longer than any tree can be deep are cycles of
// "interrupt-parent" or "interrupt-map" references.
constexpr int MAX_IRQ_HOPS = 64;

// A node can be an interrupt controller and carry an "interrupt-map" as well. The map is normally
// followed; for the compatibles listed here the walk in of_irq_translate_raw stops at the node and
// ignores its map.
const char* const of_imap_exempt_ids[] = {
    "CBEA,platform-spider-pic", "sti,platform-spider-pic", "realtek,rtl-intc", "fsl,ls1021a-extirq",
    "fsl,ls1043a-extirq",       "fsl,ls1088a-extirq",      "renesas,rza1-irqc", "pasemi,rootbus",
    nullptr,
};

u32 be32(const u32* p) { return fdt32_to_cpu(*(const fdt32_t*)p); }

}  // namespace

// Finds the node that interprets child's interrupts. Each step follows "interrupt-parent" if the
// current node has one and otherwise climbs to the tree parent, so the property is inherited from
// ancestors. The first node reached with "#interrupt-cells" is the answer; child itself is not
// considered.
of_node* of_irq_parent(const of_node* child) {
    const of_node* np = child;
    for (int hops = 0; np && hops < MAX_IRQ_HOPS; hops++) {
        u32 ph;
        np = of_read_u32_prop(np, "interrupt-parent", &ph) ? np->parent : of_node_by_phandle(ph);
        if (np && of_find_property(np, "#interrupt-cells", nullptr)) return const_cast<of_node*>(np);
    }
    // np is still set only when the hop limit ran out. Walking off the root leaves it null and
    // returns without a message.
    if (np) pr_err("OF: %pOF: interrupt-parent chain does not end\n", child);
    return nullptr;
}

// Parses the parent half of one interrupt-map row: a phandle, the parent's unit address, then its
// specifier. Both widths come from the parent node, so rows of one map may differ in length, and
// the returned pointer is the only way to find the next row. With no address cells and one
// interrupt cell it returns pos + 2.
const u32* of_imap_parent_entry(const u32* pos, int left, of_ref_args* out) {
    if (left < 1) return nullptr;
    of_node* np = of_node_by_phandle(be32(pos));
    u32 intsize, addrsize = 0;
    if (!np || of_read_u32_prop(np, "#interrupt-cells", &intsize)) return nullptr;
    // A missing "#address-cells" counts as 0 here, while a missing "#interrupt-cells" refuses the
    // row.
    of_read_u32_prop(np, "#address-cells", &addrsize);
    if (addrsize + intsize > OF_MAX_PHANDLE_ARGS) {
        pr_warn("OF: %pOF: parent cell count %u too large\n", np, addrsize + intsize);
        return nullptr;
    }
    // left includes the phandle cell, so left - 1 cells remain for the address and specifier.
    if ((u32)(left - 1) < addrsize + intsize) return nullptr;
    out->np = np;
    out->args_count = intsize;
    // The specifier is stored in CPU byte order. The unit address is skipped here;
    // of_irq_translate_raw picks it up from the row itself.
    for (u32 i = 0; i < intsize; i++) out->args[i] = be32(pos + 1 + addrsize + i);
    return pos + 1 + addrsize + intsize;
}

// Rewrites out from one nexus to the next until it describes an interrupt of the final controller.
// On entry out holds a node and a specifier in CPU order, while addr points to raw big-endian
// cells or is null. After an error out may hold a half-finished translation.
int of_irq_translate_raw(const u32* addr, of_ref_args* out) {
    of_node* ipar = out->np;
    u32 intsize = 1;
    int hops = 0;
    while (ipar && of_read_u32_prop(ipar, "#interrupt-cells", &intsize)) {
        ipar = of_irq_parent(ipar);
        if (++hops > MAX_IRQ_HOPS) return -EINVAL;
    }
    if (!ipar || (u32)out->args_count != intsize) return -EINVAL;
    // The nearest "#address-cells" at or above the node applies; 2 stands when no ancestor has
    // one.
    u32 addrsize = 2;
    for (const of_node* n = ipar; n; n = n->parent)
        if (!of_read_u32_prop(n, "#address-cells", &addrsize)) break;
    if (addrsize + intsize > OF_MAX_PHANDLE_ARGS) {
        pr_warn("OF: %pOF: interrupt cells %u + address cells %u exceed %d\n", ipar, intsize, addrsize,
                OF_MAX_PHANDLE_ARGS);
        return -EFAULT;
    }
    // The match key is the unit address followed by the specifier, kept big-endian so that it
    // compares directly with raw map cells. The size check above keeps it within this array.
    u32 match[OF_MAX_PHANDLE_ARGS];
    for (u32 i = 0; i < addrsize; i++) match[i] = addr ? addr[i] : 0;
    for (u32 i = 0; i < intsize; i++) match[addrsize + i] = cpu_to_fdt32(out->args[i]);

    for (hops = 0; hops < MAX_IRQ_HOPS; hops++) {
        bool intc = of_find_property(ipar, "interrupt-controller", nullptr);
        int imaplen;
        const u32* imap = (const u32*)of_property_value(ipar, "interrupt-map", &imaplen);
        if (intc && (!imap || of_compatible_list_score(ipar, of_imap_exempt_ids))) return 0;
        // With address cells in the key and no address given, no row can be matched. After the
        // first nexus addr points at match, so this can only fail before any translation.
        if (addrsize && !addr) return -EINVAL;
        // A node that is neither a controller nor a nexus passes the unchanged key on to its own
        // interrupt parent.
        if (!imap) {
            ipar = of_irq_parent(ipar);
            if (!ipar) return -ENOENT;
            continue;
        }
        int masklen;
        const u32* mask = (const u32*)of_property_value(ipar, "interrupt-map-mask", &masklen);
        int left = imaplen / 4;
        const u32* row = imap;
        const u32* next = nullptr;
        of_ref_args parent = {};
        // A row needs its child cells, a phandle and at least one parent cell. With no address
        // cells and one interrupt cell that is three, hence left > 2.
        while (left > (int)(addrsize + intsize + 1)) {
            bool hit = true;
            for (u32 i = 0; i < addrsize + intsize; i++) {
                // Cells beyond the end of a short or absent mask are compared in full.
                u32 m = mask && (int)(i * 4) < masklen ? mask[i] : 0xffffffffu;
                // XOR leaves the differing bits and the mask drops those that do not matter: key
                // 0x0b against row 0x03 differs by 0x08, which mask 0x07 clears, so it is a hit.
                if ((match[i] ^ row[i]) & m) hit = false;
            }
            const u32* ppos = row + addrsize + intsize;
            // The parent half is parsed even on a miss, since the row's length is not known
            // without it.
            next = of_imap_parent_entry(ppos, left - (addrsize + intsize), &parent);
            if (!next) return -EINVAL;
            // A matching row whose controller is unavailable is passed over, so a later row can
            // still serve the interrupt.
            if (hit && of_device_is_available(parent.np)) break;
            left -= next - row;
            row = next;
            // next is cleared so that leaving the loop without a usable row reads as not found.
            next = nullptr;
        }
        if (!next) return -EINVAL;
        // The parent's unit address and specifier become the new match.
        u32 paddr = 0;
        of_read_u32_prop(parent.np, "#address-cells", &paddr);
        const u32* pcells = row + addrsize + intsize + 1;
        for (u32 i = 0; i < paddr + parent.args_count; i++) match[i] = pcells[i];
        *out = parent;
        addrsize = paddr;
        intsize = parent.args_count;
        // A row that names its own node as parent ends the walk there.
        if (parent.np == ipar) return 0;
        ipar = parent.np;
        addr = match;
    }
    return -EINVAL;
}

// Tries "interrupts-extended", whose entries name their own controller, and falls back to
// "interrupts" read in units of the inherited parent's cell count. At most three cells of "reg"
// serve as the unit address, padded with zeros.
int of_irq_spec_at(const of_node* np, int index, of_ref_args* out) {
    u32 addr[3] = {};
    int len;
    const void* reg = of_property_value(np, "reg", &len);
    if (reg) memcpy(addr, reg, len < 12 ? len : 12);
    if (!__of_parse_phandle_with_args(np, "interrupts-extended", "#interrupt-cells", -1, index, out))
        return of_irq_translate_raw(addr, out);
    of_node* p = of_irq_parent(np);
    if (!p) return -EINVAL;
    u32 n;
    if (of_read_u32_prop(p, "#interrupt-cells", &n)) return -EINVAL;
    // A specifier wider than the record is refused before anything is copied.
    if (n > OF_MAX_PHANDLE_ARGS) return -EINVAL;
    out->np = p;
    out->args_count = n;
    for (u32 i = 0; i < n; i++) {
        // Specifiers are packed back to back: with n = 2, index 1 reads cells 2 and 3.
        int rc = of_property_read_u32_at(np, "interrupts", index * n + i, &out->args[i]);
        if (rc) return rc;
    }
    return of_irq_translate_raw(addr, out);
}

#include <orvex/irqdomain.h>

// The interrupt number of a node's index-th interrupt, mapped in its
// controller's domain; 0 when there is none or it cannot be parsed
// (of_irq_number tells a controller that is not there yet).
unsigned irq_of_parse_and_map(const of_node* np, int index) {
    of_ref_args args;
    if (of_irq_spec_at(np, index, &args)) return 0;
    irq_spec ispec = {};
    ispec.fwnode = &args.np->fwnode;
    ispec.count = args.args_count;
    for (int i = 0; i < args.args_count && i < 16; i++) ispec.cells[i] = args.args[i];
    return irq_create_spec_mapping(&ispec);
}

// Unlike irq_of_parse_and_map this returns the parse error itself, and it looks for the
// controller's domain before mapping so that a caller can defer its probe.
int of_irq_number(const of_node* np, int index) {
    of_ref_args args;
    int rc = of_irq_spec_at(np, index, &args);
    if (rc) return rc;
    irq_spec ispec = {};
    ispec.fwnode = &args.np->fwnode;
    ispec.count = args.args_count;
    for (int i = 0; i < args.args_count && i < 16; i++) ispec.cells[i] = args.args[i];
    // A controller that has not made its domain yet will: try again later.
    if (!irq_domain_find_for_spec(&ispec, DOMAIN_BUS_WIRED) && !irq_domain_find_for_spec(&ispec, DOMAIN_BUS_ANY))
        return -EPROBE_DEFER;
    return (int)irq_create_spec_mapping(&ispec);
}

// The position of a name in "interrupt-names" is the index of its interrupt, so the two lists must
// keep the same order.
int of_irq_number_by_name(const of_node* np, const char* name) {
    if (!name) return -EINVAL;
    int index = of_property_string_index(np, "interrupt-names", name);
    if (index < 0) return index;
    return of_irq_number(np, index);
}

// The platform gives no affinity for any interrupt.
const void* of_irq_affinity(const of_node* np, int index) {
    of_ref_args args;
    if (of_irq_spec_at(np, index, &args)) return nullptr;
    return nullptr;
}

// Prepares a walk over the raw rows of a map. The child width is worked out once and kept in item,
// so the same item must be handed to of_imap_parser_next.
int of_imap_parser_start(of_imap_parser* parser, const of_node* np, of_imap_item* item) {
    u32 intsize;
    int rc = of_read_u32_prop(np, "#interrupt-cells", &intsize);
    if (rc) return rc;
    u32 size = (u32)of_bus_addr_cells(np) + intsize;
    if (size > OF_MAX_PHANDLE_ARGS) {
        pr_warn("child part size = %u, cannot fit in array of %zu items\n", size, (size_t)OF_MAX_PHANDLE_ARGS);
        return -EINVAL;
    }
    int len;
    const u32* imap = (const u32*)of_property_value(np, "interrupt-map", &len);
    if (!imap) return -ENOENT;
    parser->node = np;
    parser->imap = imap;
    parser->imap_end = imap + len / 4;
    *item = {};
    item->child_imap_count = size;
    return 0;
}

// Fills item with the next row, child cells in CPU order, or returns null at the end. Clearing
// imap on a malformed parent half makes later calls return null too.
of_imap_item* of_imap_parser_next(of_imap_parser* parser, of_imap_item* item) {
    u32 size = item->child_imap_count;
    if (!parser->imap || parser->imap_end - parser->imap < (int)size + 1) return nullptr;
    for (u32 i = 0; i < size; i++) item->child_imap[i] = be32(parser->imap + i);
    const u32* next = of_imap_parent_entry(parser->imap + size, parser->imap_end - parser->imap - size,
                                           &item->parent_args);
    if (!next) {
        parser->imap = nullptr;
        return nullptr;
    }
    parser->imap = next;
    return item;
}

// The first "msi-parent" controller that has a domain for the token.
irq_domain* of_msi_domain(device*, const of_node* np, u32 token) {
    of_phandle_iter it;
    if (of_phandle_iter_start(&it, np, "msi-parent", "#msi-cells", 0)) return nullptr;
    while (!of_phandle_iter_next(&it)) {
        // An entry that names no node is skipped, so controllers later in the list still get their
        // turn.
        if (!it.node) continue;
        irq_spec ispec = {};
        ispec.fwnode = &it.node->fwnode;
        if (irq_domain* d = irq_domain_find_for_spec(&ispec, token)) return d;
    }
    return nullptr;
}

// No device of this platform signals through messages: the domain found is
// not kept.
void of_msi_setup(device* dev, const of_node* np) { of_msi_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI); }
