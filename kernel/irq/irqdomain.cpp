// Interrupt domains: linear reverse maps from a controller's hardware
// numbers to interrupt descriptors, created on first use.
#include <asm/setup.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
extern "C" {
#include <libfdt.h>
}

namespace {
// The head points at itself, which is how an empty list looks, so list_add and the search in
// irq_domain_find_for_spec work before any domain exists.
list_head domain_list = {&domain_list, &domain_list};
irq_domain* default_domain;
// Counts the domains that got no usable name from their node, so that the first is "unknown-1" and
// the next "unknown-2".
int unknown_domains;
// Handles of controllers that have no firmware node answer no property calls.
const fwnode_ops irq_fwnode_ops = {};

irq_domain* domain_or_default(irq_domain* d) { return d ? d : default_domain; }

// The device-tree path of a node with every "/" turned into ":".
char* fwnode_domain_name(fwnode_handle* fw, const char* suffix, u32 token, bool with_token) {
    char path[128] = "";
    const void* fdt = initial_boot_params();
    if (fdt && fw->fdt_offset >= 0) fdt_get_path(fdt, fw->fdt_offset, path, sizeof(path));
    char* name = with_token ? kasprintf(GFP_KERNEL, "%s%s%s-%d", path, suffix ? "-" : "", suffix ? suffix : "", (int)token)
                            : kasprintf(GFP_KERNEL, "%s%s%s", path, suffix ? "-" : "", suffix ? suffix : "");
    if (name)
        for (char* p = name; *p; p++)
            if (*p == '/') *p = ':';
    return name;
}
}

extern "C" void irq_set_default_domain(irq_domain* domain) { WRITE_ONCE(default_domain, domain); }
extern "C" irq_domain* irq_get_default_domain() { return READ_ONCE(default_domain); }

// Picks the name by the kind of node: a record made by __irq_domain_alloc_fwnode gives its own
// name, a flat-tree record (null ops) its path, and anything else a numbered "unknown" name.
// DOMAIN_NAME_ALLOCATED marks a name the domain owns, and domain_free frees the name only when it
// is set.
static int domain_name_set(irq_domain* d, const irq_domain_setup* s) {
    fwnode_handle* fw = s->fwnode;
    bool tok = s->bus_token != 0;
    if (fw && fw->ops == &irq_fwnode_ops) {
        auto* rec = container_of(fw, irq_fwnode_record, handle);
        if (s->name_suffix) return -EINVAL;
        if (rec->name) {
            if (rec->kind == 1 || rec->kind == 2 || tok) {
                char* n = tok ? kasprintf(GFP_KERNEL, "%s-%d", rec->name, (int)s->bus_token)
                              : kasprintf(GFP_KERNEL, "%s", rec->name);
                if (!n) return -ENOMEM;
                d->name = n;
                d->flags |= DOMAIN_NAME_ALLOCATED;
            } else {
                // The name is borrowed from the record here, without the flag. The record must
                // therefore live as long as the domain, or d->name points at freed memory.
                d->name = rec->name;
            }
            return 0;
        }
    } else if (fw && fw->ops == nullptr) {
        char* n = fwnode_domain_name(fw, s->name_suffix, s->bus_token, tok);
        if (!n) return -ENOMEM;
        d->name = n;
        d->flags |= DOMAIN_NAME_ALLOCATED;
        return 0;
    } else if (fw) {
        printk(KERN_ERR "irq: Invalid fwnode type for irqdomain\n");
    }
    int n = ++unknown_domains;
    char* name = tok ? kasprintf(GFP_KERNEL, "unknown-%d-%d", n, (int)s->bus_token) : kasprintf(GFP_KERNEL, "unknown-%d", n);
    if (!name) return -ENOMEM;
    d->name = name;
    d->flags |= DOMAIN_NAME_ALLOCATED;
    return 0;
}

// Writes to the node before freeing the domain, so a handle from __irq_domain_alloc_fwnode must be
// freed after its domain and not before.
static void domain_free(irq_domain* d) {
    if (d->fwnode) d->fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
    if (d->flags & DOMAIN_NAME_ALLOCATED) kfree(d->name);
    kfree(d);
}

// Builds the domain completely before list_add makes it visible to searches, so each failure up to
// that point only has to undo private memory. Errors come back as ERR_PTR values, not as null.
static irq_domain* domain_instantiate(const irq_domain_setup* s, bool allow_alloc, bool force_assoc) {
    if (s->direct_max) {
        WARN_ON(1);
        return (irq_domain*)ERR_PTR(-EINVAL);
    }
    size_t bytes = sizeof(irq_domain) + (size_t)s->size * sizeof(irq_data*);
    // Keeps the whole allocation, header plus one pointer for each hardware number, below 2 GiB. A
    // larger size is reported as -ENOMEM without trying.
    if (s->size > (0x7fffffffu - sizeof(irq_domain)) / sizeof(irq_data*)) return (irq_domain*)ERR_PTR(-ENOMEM);
    auto* d = (irq_domain*)kzalloc(bytes, GFP_KERNEL);
    if (!d) return (irq_domain*)ERR_PTR(-ENOMEM);
    int err = domain_name_set(d, s);
    if (err) {
        // A plain kfree is enough here: no name was stored and the node has not been marked
        // initialized yet. Later failures must go through domain_free.
        kfree(d);
        return (irq_domain*)ERR_PTR(err);
    }
    d->fwnode = s->fwnode;
    if (d->fwnode) d->fwnode->flags |= FWNODE_FLAG_INITIALIZED;
    // The flags are merged in, not assigned, because domain_name_set may already have set
    // DOMAIN_NAME_ALLOCATED; overwriting it would leak the name.
    d->flags |= s->domain_flags;
    d->ops = s->ops;
    d->host_data = s->host_data;
    d->root = d;
    d->bus_token = s->bus_token;
    d->dev = s->dev;
    d->exit = s->exit;
    d->hwirq_max = s->hwirq_max;
    d->revmap_size = s->size;
    INIT_RADIX_TREE(&d->revmap_tree, GFP_KERNEL);
    if (s->parent) {
        domain_free(d);
        return (irq_domain*)ERR_PTR(-EINVAL);
    }
    if (s->init && (err = s->init(d)) != 0) {
        domain_free(d);
        return (irq_domain*)ERR_PTR(err);
    }
    // list_add inserts at the head, so when several domains would match, irq_domain_find_for_spec
    // returns the one created last.
    list_add(&d->link, &domain_list);
    if (allow_alloc && s->virq_base) {
        // A failure is only logged, since the descriptors may exist already. If they do not,
        // irq_domain_associate_one warns for each number that has none.
        if (irq_desc_alloc_range((int)s->virq_base, s->virq_base, s->size, 0, nullptr, nullptr) < 0)
            printk(KERN_INFO "irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", (int)s->virq_base);
    }
    if (force_assoc || s->virq_base)
        irq_domain_associate_range(d, s->virq_base, s->hwirq_base, (int)(s->size - s->hwirq_base));
    return d;
}

extern "C" irq_domain* irq_domain_instantiate(const irq_domain_setup* setup) {
    return domain_instantiate(setup, false, false);
}

// Turns the ERR_PTR of domain_instantiate into null, so the reason for a failure is lost to the
// caller. A first_irq of 0 leaves the domain unmapped, and mappings are then created on demand.
extern "C" irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                                const irq_domain_ops_table* ops, void* host_data) {
    irq_domain_setup s = {};
    s.fwnode = fwnode;
    s.size = size;
    s.hwirq_max = size;
    s.virq_base = first_irq;
    s.ops = ops;
    s.host_data = host_data;
    irq_domain* d = domain_instantiate(&s, true, false);
    return IS_ERR(d) ? nullptr : d;
}

extern "C" void irq_domain_remove(irq_domain* d) {
    if (d->exit) d->exit(d);
    WARN_ON(!radix_tree_empty(&d->revmap_tree));
    list_del(&d->link);
    // Clears the default before the memory goes, because domain_or_default would otherwise keep
    // handing out the freed domain.
    if (default_domain == d) irq_set_default_domain(nullptr);
    domain_free(d);
}

// Ties one descriptor to one hardware number. The reverse map entry is written only after the map
// callback has accepted the pair, so __irq_resolve_mapping does not find a pair that was refused.
static int irq_domain_associate_one(irq_domain* d, unsigned int virq, u32 hwirq) {
    irq_data* data = irq_data_of_irq(virq);
    if (hwirq >= d->hwirq_max) {
        WARN(1, "error: hwirq 0x%x is too large for %s\n", (unsigned)hwirq, d->name);
        return -EINVAL;
    }
    if (!data) {
        WARN(1, "error: virq%i is not allocated", (int)virq);
        return -EINVAL;
    }
    // A descriptor belongs to at most one domain at a time; irq_dispose_mapping or a failed map
    // callback clears this pointer and makes it usable again.
    if (data->domain) {
        WARN(1, "error: virq%i is already associated", (int)virq);
        return -EINVAL;
    }
    data->hwirq = hwirq;
    data->domain = d;
    if (d->ops && d->ops->map) {
        int ret = d->ops->map(d, virq, hwirq);
        if (ret) {
            // A callback can refuse quietly by returning -1; other error codes are logged. Both
            // undo the association and are passed on.
            if (ret != -1)
                printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", d->name,
                       (unsigned long)hwirq, (int)virq, ret);
            data->domain = nullptr;
            data->hwirq = 0;
            return ret;
        }
    }
    d->map_count++;
    // Numbers below revmap_size sit in the array, the rest in the radix tree. Lookup and disposal
    // make the same comparison, so the three must stay in step.
    if (hwirq < d->revmap_size)
        d->revmap[hwirq] = data;
    else
        radix_tree_insert(&d->revmap_tree, hwirq, data);
    // Lifts the bar that makes request_threaded_irq answer -EINVAL, now that the line has a
    // controller behind it.
    irq_modify_status(virq, IRQ_NOREQUEST, 0);
    return 0;
}

extern "C" void irq_domain_associate_range(irq_domain* d, unsigned int virq_base, u32 hwirq_base, int count) {
    for (int i = 0; i < count; i++) irq_domain_associate_one(d, virq_base + i, hwirq_base + i);
}

static int domain_alloc_descs(u32 hwirq) {
    // Tries to keep the interrupt number near the hardware number: with a total of 64, hardware
    // number 130 gives the hint 2. A hint of 0 becomes 1, because 0 means "no mapping" to the
    // callers.
    unsigned int hint = hwirq % irq_total_count();
    if (!hint) hint = 1;
    int virq = irq_desc_alloc_range(-1, hint, 1, 0, nullptr, nullptr);
    // The second attempt starts from 1, to use free numbers below the hint. It is skipped when the
    // hint was 1 already.
    if (virq <= 0 && hint > 1) virq = irq_desc_alloc_range(-1, 1, 1, 0, nullptr, nullptr);
    return virq;
}

static unsigned int create_mapping_locked(irq_domain* d, u32 hwirq) {
    int virq = domain_alloc_descs(hwirq);
    if (virq <= 0) return 0;
    if (irq_domain_associate_one(d, (unsigned)virq, hwirq)) {
        // The descriptor was allocated just above for this pair alone, so it is given back when
        // the association fails.
        irq_desc_free_range((unsigned)virq, 1);
        return 0;
    }
    return (unsigned)virq;
}

// Returns the existing number when the pair is already mapped, so repeated calls give the same
// result. Zero means failure, and the affinity argument is ignored.
extern "C" unsigned int irq_create_mapping_affinity(irq_domain* domain, u32 hwirq, const void*) {
    irq_domain* d = domain_or_default(domain);
    if (!d) {
        WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity", (unsigned long)hwirq);
        return 0;
    }
    unsigned int virq = 0;
    if (__irq_resolve_mapping(d, hwirq, &virq) && virq) return virq;
    return create_mapping_locked(d, hwirq);
}

extern "C" irq_desc* __irq_resolve_mapping(irq_domain* domain, u32 hwirq, unsigned int* irq) {
    irq_domain* d = domain_or_default(domain);
    if (!d) return nullptr;
    irq_data* data = hwirq < d->revmap_size ? d->revmap[hwirq] : (irq_data*)radix_tree_lookup(&d->revmap_tree, hwirq);
    if (!data) return nullptr;
    // The output is written only on success, which is why the callers start it at 0.
    if (irq) *irq = data->irq;
    return data->common;
}

// A controller's flat-tree record and the live node of the boot tree name
// the same node when their flat-tree offsets agree.
static bool fwnode_same_node(const fwnode_handle* wanted, const fwnode_handle* dom) {
    if (wanted == dom) return true;
    // What remains after this test is a live node compared with a flat-tree record; other mixed
    // pairs count as different.
    if (!wanted || !dom || dom->ops || dom->fdt_offset < 0 || wanted->ops != &of_fwnode_ops) return false;
    const of_node* np = to_of_node(wanted);
    while (np->parent) np = np->parent;
    // Offsets are comparable only within one tree, so the walk up to the root rules out a node of
    // another tree that happens to have the same offset.
    return np == of_root_node && wanted->fdt_offset == dom->fdt_offset;
}

extern "C" irq_domain* irq_domain_find_for_spec(const irq_spec* specifier, u32 token) {
    irq_domain* d;
    list_for_each_entry(d, &domain_list, link) {
        bool hit;
        // The select callback is asked only for a nonzero token. A search with token 0 goes to
        // match, or to the plain node comparison, where 0 accepts a domain of any bus.
        if (d->ops && d->ops->select && token)
            hit = d->ops->select(d, specifier, token);
        else if (d->ops && d->ops->match)
            hit = d->ops->match(d, specifier->fwnode && !specifier->fwnode->ops ? specifier->fwnode : nullptr, token);
        else
            hit = specifier->fwnode && fwnode_same_node(specifier->fwnode, d->fwnode) &&
                  (token == 0 || token == d->bus_token);
        if (hit) return d;
    }
    return nullptr;
}

static const char* spec_node_name(const irq_spec* specifier) {
    // The result may point into this one static buffer, so it holds only until the next call; the
    // callers pass it straight to printk.
    static char path[128];
    const void* fdt = initial_boot_params();
    if (!specifier->fwnode || specifier->fwnode->ops || specifier->fwnode->fdt_offset < 0 || !fdt) return "<no-node>";
    if (fdt_get_path(fdt, specifier->fwnode->fdt_offset, path, sizeof(path))) return "<no-node>";
    return path;
}

// Resolves a firmware specifier in three steps: find the domain, translate the cells to a hardware
// number and trigger, then reuse or create the mapping. Each failure returns 0.
extern "C" unsigned int irq_create_spec_mapping(const irq_spec* specifier) {
    irq_domain* d;
    if (specifier->fwnode) {
        // A domain registered for wired interrupts is preferred. The wider search runs only when
        // there is none.
        d = irq_domain_find_for_spec(specifier, DOMAIN_BUS_WIRED);
        if (!d) d = irq_domain_find_for_spec(specifier, DOMAIN_BUS_ANY);
    } else {
        d = default_domain;
    }
    if (!d) {
        printk(KERN_WARNING "irq: no irq domain found for %s !\n", spec_node_name(specifier));
        return 0;
    }
    u32 hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (d->ops && d->ops->xlate) {
        if (d->ops->xlate(d, specifier->fwnode, specifier->cells, (unsigned)specifier->count, &hwirq, &type)) return 0;
    } else {
        hwirq = specifier->cells[0];
    }
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK)) type &= IRQ_TYPE_SENSE_MASK;
    unsigned int virq = 0;
    irq_desc* desc = __irq_resolve_mapping(d, hwirq, &virq);
    if (desc && virq) {
        unsigned int cur = desc->state & IRQ_TYPE_SENSE_MASK;
        // An existing mapping is shared when the caller states no trigger or the same one. If the
        // line has no trigger yet, it takes the caller's; two different triggers cannot both hold,
        // so that request fails.
        if (type == IRQ_TYPE_NONE || type == cur) return virq;
        if (cur == IRQ_TYPE_NONE) {
            irq_trigger_record(&desc->irq_data, type);
            return virq;
        }
        printk(KERN_WARNING "irq: type mismatch, failed to map hwirq-%lu for %s!\n", (unsigned long)hwirq,
               spec_node_name(specifier));
        return 0;
    }
    virq = create_mapping_locked(d, hwirq);
    if (!virq) return 0;
    irq_data* data = irq_data_of_irq(virq);
    if (!data) {
        WARN_ON(1);
        return 0;
    }
    irq_trigger_record(data, type);
    return virq;
}

extern "C" unsigned int irq_create_mapping_from_args(const of_phandle_args* args) {
    irq_spec specifier = {};
    specifier.fwnode = args->np;
    specifier.count = args->args_count;
    // Copies at most 16 cells; the cells not filled stay zero from the initializer.
    for (int i = 0; i < args->args_count && i < 16; i++) specifier.cells[i] = args->args[i];
    return irq_create_spec_mapping(&specifier);
}

extern "C" void irq_dispose_mapping(unsigned int virq) {
    irq_data* data = virq ? irq_data_of_irq(virq) : nullptr;
    if (!data) return;
    irq_domain* d = data->domain;
    if (WARN_ON(!d)) return;
    unsigned int found = 0;
    // Goes on only if the reverse map leads back to this very number, so an inconsistent entry
    // cannot make the call clear another line's slot.
    if (!__irq_resolve_mapping(d, data->hwirq, &found) || found != virq) {
        WARN(1, "virq%i doesn't exist; cannot disassociate\n", (int)virq);
        return;
    }
    // The order matters: first new requests are barred, then the chip and handler are detached,
    // then running handlers are waited for, and only then does the driver unmap the line.
    irq_modify_status(virq, 0, IRQ_NOREQUEST);
    irq_set_chip_and_handler_name(virq, nullptr, nullptr, nullptr);
    synchronize_irq(virq);
    if (d->ops && d->ops->unmap) d->ops->unmap(d, virq);
    // Kept aside because the field is zeroed below, while the reverse map entry is still to be
    // found by it.
    u32 hwirq = data->hwirq;
    data->domain = nullptr;
    data->hwirq = 0;
    d->map_count--;
    if (hwirq < d->revmap_size)
        d->revmap[hwirq] = nullptr;
    else
        radix_tree_delete(&d->revmap_tree, hwirq);
    irq_desc_free_range(virq, 1);
}

// Kind 1 uses the name as given, kind 2 appends the id ("pic-2"), and other kinds build "irqchip@"
// from the address, so 0xfee00000 gives "irqchip@fee00000". The name is copied, but phys is kept
// as a pointer.
extern "C" fwnode_handle* __irq_domain_alloc_fwnode(unsigned int kind, int id, const char* name, const u64* phys,
                                                    fwnode_handle* parent) {
    auto* rec = (irq_fwnode_record*)kzalloc(sizeof(irq_fwnode_record), GFP_KERNEL);
    char* n = kind == 1 ? kasprintf(GFP_KERNEL, "%s", name)
            : kind == 2 ? kasprintf(GFP_KERNEL, "%s-%d", name, id)
                        : kasprintf(GFP_KERNEL, "irqchip@%llx", phys ? (unsigned long long)*phys : 0ull);
    // Both allocations are checked together. kfree accepts null, so it does not matter which of
    // them failed.
    if (!rec || !n) {
        kfree(rec);
        kfree(n);
        return nullptr;
    }
    rec->handle.ops = &irq_fwnode_ops;
    rec->handle.fdt_offset = -1;
    rec->kind = kind;
    rec->name = n;
    rec->phys = phys;
    rec->parent = parent;
    return &rec->handle;
}

extern "C" void irq_domain_free_fwnode(fwnode_handle* handle) {
    if (!handle) return;
    // container_of yields a valid record only for handles embedded in one, and the ops pointer is
    // what tells them apart.
    if (WARN_ON(handle->ops != &irq_fwnode_ops)) return;
    auto* rec = container_of(handle, irq_fwnode_record, handle);
    kfree(rec->name);
    kfree(rec);
}

extern "C" int irq_domain_xlate_one_cell(irq_domain*, fwnode_handle*, const u32* cells, unsigned int count,
                                         u32* hwirq, unsigned int* type) {
    if (WARN_ON(count < 1)) return -EINVAL;
    *hwirq = cells[0];
    *type = IRQ_TYPE_NONE;
    return 0;
}

// The second cell is optional: {33, 4} gives hardware number 33 with trigger bits 4, while {33}
// alone gives IRQ_TYPE_NONE.
extern "C" int irq_domain_xlate_one_or_two(irq_domain*, fwnode_handle*, const u32* cells, unsigned int count,
                                           u32* hwirq, unsigned int* type) {
    if (WARN_ON(count < 1)) return -EINVAL;
    *hwirq = cells[0];
    *type = count > 1 ? cells[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

extern "C" int irq_spec_translate_one(const irq_spec* specifier, u32* hwirq, unsigned int* type) {
    if (WARN_ON(specifier->count < 1)) return -EINVAL;
    *hwirq = specifier->cells[0];
    *type = IRQ_TYPE_NONE;
    return 0;
}

extern "C" int irq_spec_translate_two(const irq_spec* specifier, u32* hwirq, unsigned int* type) {
    if (WARN_ON(specifier->count < 2)) return -EINVAL;
    *hwirq = specifier->cells[0];
    *type = specifier->cells[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// With three cells the first is skipped, so {0, 27, 4} and {27, 4} both give hardware number 27
// with trigger bits 4. Other counts are refused.
extern "C" int irq_spec_translate_two_or_three(const irq_spec* specifier, u32* hwirq, unsigned int* type) {
    if (specifier->count == 2) {
        *hwirq = specifier->cells[0];
        *type = specifier->cells[1] & IRQ_TYPE_SENSE_MASK;
        return 0;
    }
    if (specifier->count == 3) {
        *hwirq = specifier->cells[1];
        *type = specifier->cells[2] & IRQ_TYPE_SENSE_MASK;
        return 0;
    }
    return -EINVAL;
}

// Gives irq_spec_translate_two_or_three the signature of an xlate callback by packing the cells
// into a temporary specifier.
extern "C" int irq_domain_xlate_cells(irq_domain*, fwnode_handle* node, const u32* cells, unsigned int count,
                                      u32* hwirq, unsigned int* type) {
    irq_spec specifier = {};
    specifier.fwnode = node;
    specifier.count = (s32)count;
    for (unsigned int i = 0; i < count && i < 16; i++) specifier.cells[i] = cells[i];
    return irq_spec_translate_two_or_three(&specifier, hwirq, type);
}
