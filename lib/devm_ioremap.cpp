// Device-managed I/O mappings: unmapped when the device lets go of its
// resources, or on request.
#include <asm/io.h>
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/of_address.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

namespace {

// Ties I/O mappings to a device by keeping each mapped address in a devres record whose release
// function unmaps it. Mapping a resource checks its type, builds a name, claims the region and
// then maps it, with the region given back if the last step fails. An early unmap finds its record
// by release function and address, which is what this match compares.
int addr_match(device*, void* res, void* match_data) { return *(void**)res == match_data; }

// Nothing to undo: the function's address serves to identify the record.
void ioport_release(device*, void*) {}
// The string is the record's own memory and goes with it, so there is nothing more to free.
void name_release(device*, void*) {}

// The region's name lives as long as the device's resources.
const char* region_name(device* dev, const resource* res) {
    // With no buffer, snprintf only returns the length, without the NUL. A device uart0 with a
    // resource regs gives "uart0 regs", so len is 10 and 11 bytes are allocated.
    int len = res->name ? snprintf(nullptr, 0, "%s %s", dev_name(dev), res->name) : snprintf(nullptr, 0, "%s", dev_name(dev));
    char* name = (char*)__devres_alloc_node(name_release, (size_t)len + 1, GFP_KERNEL, -1, "name");
    if (!name) return nullptr;
    if (res->name)
        snprintf(name, (size_t)len + 1, "%s %s", dev_name(dev), res->name);
    else
        snprintf(name, (size_t)len + 1, "%s", dev_name(dev));
    devres_add(dev, name);
    return name;
}

}  // namespace

void devm_ioremap_release(device*, void* res) { iounmap(*(void**)res); }

void* devm_ioremap_typed(device* dev, phys_addr_t offset, u32 size, int kind) {
    // The record is allocated before mapping, so once a mapping exists nothing can fail and leave
    // it without an owner.
    void** ptr = (void**)__devres_alloc_node(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL, -1, "ioremap");
    if (!ptr) return nullptr;
    void* addr = nullptr;
    switch (kind) {
    case DEVM_IOREMAP: addr = ioremap(offset, size); break;
    case DEVM_IOREMAP_WC: addr = ioremap_uncached(offset, size); break;  // cache-inhibited, not guarded
    default: break;  // no uncached-ordered or non-posted form on this platform
    }
    if (!addr) {
        // The record was never added to the device, so it is freed without its release function
        // being run.
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    // Added only after the address is stored, because the release function reads it from there.
    devres_add(dev, ptr);
    return addr;
}

void* devm_ioremap_plain(device* dev, phys_addr_t offset, u32 size) {
    return devm_ioremap_typed(dev, offset, size, DEVM_IOREMAP);
}

// Reports failure as an ERR_PTR value, unlike devm_ioremap_typed, which returns null; callers must
// test with IS_ERR.
void* devm_ioremap_resource_typed(device* dev, const resource* res, bool write_combining) {
    BUG_ON(!dev);
    // The type is a field of several bits, so it is masked and compared as a whole.
    if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
        printk(KERN_ERR "%s: invalid resource %pR\n", dev_name(dev), res);
        return ERR_PTR(-EINVAL);
    }
    const char* name = region_name(dev, res);
    if (!name) {
        printk(KERN_ERR "%s: can't generate pretty name for resource %pR\n", dev_name(dev), res);
        return ERR_PTR(-ENOMEM);
    }
    u32 size = resource_size(res);
    if (!devm_resource_region_claim(dev, &memory_resource_root, res->start, size, name)) {
        printk(KERN_ERR "%s: can't request region for resource %pR\n", dev_name(dev), res);
        return ERR_PTR(-EBUSY);
    }
    // Write combining takes priority over the non-posted flag. A non-posted request has no mapping
    // form in devm_ioremap_typed, so it comes back null and ends as -ENOMEM below.
    int kind = write_combining ? DEVM_IOREMAP_WC : (res->flags & IORESOURCE_MEM_NONPOSTED) ? DEVM_IOREMAP_NP
                                                                                           : DEVM_IOREMAP;
    void* addr = devm_ioremap_typed(dev, res->start, size, kind);
    if (!addr) {
        printk(KERN_ERR "%s: ioremap failed for resource %pR\n", dev_name(dev), res);
        // Gives the claim back now instead of holding it until the device goes away.
        devm_resource_region_release(dev, &memory_resource_root, res->start, size);
        return ERR_PTR(-ENOMEM);
    }
    return addr;
}

void* devm_ioremap_region(device* dev, const resource* res) { return devm_ioremap_resource_typed(dev, res, false); }

// Any failed lookup of the index becomes -EINVAL. The size is stored before mapping, so it can be
// set even when an error is returned.
void* devm_of_iomap_index(device* dev, const of_node* np, int index, u32* size) {
    resource res;
    if (of_reg_to_resource(np, index, &res)) return ERR_PTR(-EINVAL);
    if (size) *size = resource_size(&res);
    return devm_ioremap_region(dev, &res);
}

void devm_iounmap_managed(device* dev, void* addr) {
    // Runs the release function, which unmaps, and warns if this device has no such record. A
    // region claimed along with the mapping stays claimed.
    WARN_ON(devres_release(dev, devm_ioremap_release, addr_match, addr));
}

// Port mappings need no undoing here; only the record goes.
void devm_ioport_unmap_managed(device* dev, void* addr) {
    WARN_ON(devres_release(dev, ioport_release, addr_match, addr));
}
