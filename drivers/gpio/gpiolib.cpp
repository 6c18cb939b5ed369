// The GPIO core: chips registered by controller drivers become devices on
// the "gpio" bus with one descriptor per line; consumers look lines up,
// request them and drive them through their descriptors.
#include <orvex/gpio_driver.h>

#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/irqdomain.h>
#include <orvex/module.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "gpiolib.h"

namespace {
// Numbers for the "gpiochip%d" names. gpiodevice_release gives them back, so a number is not
// reused while somebody still holds the old device.
DEFINE_IDA(gpio_ida);
u32 gpio_devt;
// Set by gpiolib_dev_init. Chips registered earlier wait on gpio_devices without a character
// device until that function reaches them.
bool gpiolib_initialized;
// Sorted by base, with ranges that do not overlap. gpiodev_add_to_list_unlocked keeps this order
// and gpiochip_find_base_unlocked depends on it.
LIST_HEAD(gpio_devices);
// Taken to change gpio_devices or to pick a base; the lookups walk the list inside a
// devices_srcu() read section instead.
DEFINE_MUTEX(gpio_devices_lock);
srcu_domain gpio_devices_srcu;
bool gpio_devices_srcu_ready;

srcu_domain* devices_srcu() {
    if (!gpio_devices_srcu_ready) {
        init_srcu_struct(&gpio_devices_srcu);
        gpio_devices_srcu_ready = true;
    }
    return &gpio_devices_srcu;
}

// The chip behind a device, inside the device's SRCU section.
struct chip_guard {
    gpio_chip_device* gdev;
    int idx;
    gpio_chip* gc;
    // The section is entered before the pointer is read. gpiochip_unregister clears the pointer
    // and then waits on the same SRCU, so a non-null gc stays usable until the guard ends. A null
    // gc means the chip was unregistered, and users of the guard must test for it.
    explicit chip_guard(gpio_chip_device* g) : gdev(g), idx(srcu_read_lock(&g->srcu)) {
        gc = __atomic_load_n(&g->chip, __ATOMIC_ACQUIRE);
    }
    ~chip_guard() { srcu_read_unlock(&gdev->srcu, idx); }
};

// Returns 1 for a usable descriptor, 0 for null and the errno for an error pointer; the two macros
// below are built on this three-way result.
int gpiod_validate(const gpio_desc* desc, const char* func) {
    if (IS_ERR(desc)) {
        pr_warn("%s: invalid GPIO (errorpointer: %pe)\n", func, desc);
        return (int)PTR_ERR(desc);
    }
    return desc ? 1 : 0;
}

// A null descriptor makes the calling function return 0. Consumers can therefore pass on the null
// from gpiod_get_optional and their calls turn into quiet no-ops.
#define VALIDATE_DESC(desc)                                 \
    do {                                                    \
        int __valid = gpiod_validate(desc, __func__);       \
        if (__valid <= 0) return __valid;                   \
    } while (0)

#define VALIDATE_DESC_VOID(desc)                            \
    do {                                                    \
        if (gpiod_validate(desc, __func__) <= 0) return;    \
    } while (0)

// Driver callbacks should return 0 or a negative errno. A positive result becomes -EBADE, because
// callers that test for ret < 0 would otherwise take it as success.
int norm(int ret) { return ret > 0 ? -EBADE : ret; }

// 1 means input and 0 output, so just values above 1 are turned into an error.
int gc_get_direction(gpio_chip* gc, unsigned off) {
    if (WARN_ON(!gc->get_direction)) return -EOPNOTSUPP;
    int ret = gc->get_direction(gc, off);
    return ret > 1 ? -EBADE : ret;
}
int gc_direction_input(gpio_chip* gc, unsigned off) {
    if (WARN_ON(!gc->direction_input)) return -EOPNOTSUPP;
    return norm(gc->direction_input(gc, off));
}
int gc_direction_output(gpio_chip* gc, unsigned off, int value) {
    if (WARN_ON(!gc->direction_output)) return -EOPNOTSUPP;
    return norm(gc->direction_output(gc, off, value));
}
int gc_set(gpio_chip* gc, unsigned off, int value) {
    if (WARN_ON(!gc->set)) return -EOPNOTSUPP;
    return norm(gc->set(gc, off, value));
}
// A driver that returns, say, 4 for a high line gets a warning and the value is reduced to 1, so
// callers see 0, 1 or a negative errno.
int gc_get(gpio_chip* gc, unsigned off) {
    if (!gc->get) return -EIO;
    int ret = gc->get(gc, off);
    if (ret > 1) {
        pr_warn("(%s): invalid return value from gc->get(): %d, consider fixing the driver\n", gc->label, ret);
        ret = 1;
    }
    return ret;
}

// Runs when the last reference goes, which can be well after gpiochip_unregister if consumers
// still hold lines. The label loop is bounded by ngpio, which registration sets after both
// allocations succeeded, so a half-built device loops zero times.
void gpiodevice_release(device* dev) {
    gpio_chip_device* gdev = to_gpio_chip_device(dev);
    ida_free(&gpio_ida, (unsigned)gdev->id);
    kfree(gdev->label);
    if (gdev->descs)
        for (unsigned i = 0; i < gdev->ngpio; i++) kfree(gdev->descs[i].label);
    kfree(gdev->descs);
    cleanup_srcu_struct(&gdev->desc_srcu);
    cleanup_srcu_struct(&gdev->srcu);
    kfree(gdev);
}

const device_kind gpio_dev_type = {.name = "gpio_chip", .release = gpiodevice_release};

int gpio_bus_match(device* dev, const dev_driver*) {
    fwnode_handle* fwnode = dev->fwnode;
    // Only a chip whose node has no device of its own binds the stub.
    if (fwnode && fwnode->dev != dev) return 0;
    return 1;
}

dev_driver gpio_stub_drv = {.name = "gpio_stub_drv", .bus = &gpio_bus_type};

// First-fit search over the sorted list; the caller holds gpio_devices_lock. Let D be
// GPIO_DYNAMIC_BASE, with chips at D..D+31 and D+64..D+95. For 16 lines the first chip moves base
// to D+32, the second starts beyond D+48, and D+32 is returned. For 40 lines the gap is too small
// and base becomes D+96.
int gpiochip_find_base_unlocked(u16 ngpio) {
    int base = GPIO_DYNAMIC_BASE;
    gpio_chip_device* gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (gdev->base >= base + ngpio) break;
        if (gdev->base + gdev->ngpio > base) base = gdev->base + gdev->ngpio;
        if (base < GPIO_DYNAMIC_BASE) base = GPIO_DYNAMIC_BASE;
        // Written as a subtraction so that the test itself cannot overflow when base is near the
        // top of the int range.
        if (base > 0x7fffffff - ngpio) break;
    }
    if (base <= 0x7fffffff - ngpio) return base;
    pr_err("%s: cannot find free range\n", "gpiochip_find_base_unlocked");
    return -ENOSPC;
}

// Inserts by base and returns -EBUSY on overlap. Ranges are half-open: a chip with base 512 and 32
// lines ends at 544 and fits right before one that starts at 544. Front and back are tried first,
// since the loop below only examines gaps between two neighbours.
int gpiodev_add_to_list_unlocked(gpio_chip_device* gdev) {
    if (list_empty(&gpio_devices)) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_chip_device* first = list_first_entry(&gpio_devices, gpio_chip_device, list);
    if (gdev->base + gdev->ngpio <= first->base) {
        list_add(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_chip_device* last = list_entry(gpio_devices.prev, gpio_chip_device, list);
    if (last->base + last->ngpio <= gdev->base) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_chip_device *prev, *next;
    list_for_each_entry(prev, &gpio_devices, list) {
        // The last device has no successor; taking next here would treat the list head as a
        // device.
        if (&prev->list == gpio_devices.prev) break;
        next = list_entry(prev->list.next, gpio_chip_device, list);
        if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
            list_add(&gdev->list, &prev->list);
            return 0;
        }
    }
    return -EBUSY;
}

// Names are not forced to be unique: the match on the chip with the lowest base wins. The
// descriptor is returned without a reference.
gpio_desc* gpio_name_to_desc(const char* name) {
    if (!name) return nullptr;
    int idx = srcu_read_lock(devices_srcu());
    gpio_chip_device* gdev;
    gpio_desc* found = nullptr;
    list_for_each_entry(gdev, &gpio_devices, list) {
        for (unsigned i = 0; i < gdev->ngpio && !found; i++)
            if (gdev->descs[i].name && !strcmp(gdev->descs[i].name, name)) found = &gdev->descs[i];
        if (found) break;
    }
    srcu_read_unlock(devices_srcu(), idx);
    return found;
}

// A collision only warns, and the name is assigned all the same. The check runs over all names
// before the first assignment because this device is already on gpio_devices; otherwise a name
// would collide with itself.
void gpiochip_set_names(gpio_chip* gc) {
    gpio_chip_device* gdev = gc->gpiodev;
    if (!gc->names) return;
    for (unsigned i = 0; i < gc->ngpio; i++)
        if (gc->names[i] && gpio_name_to_desc(gc->names[i]))
            pr_warn("Detected name collision for GPIO name '%s'\n", gc->names[i]);
    for (unsigned i = 0; i < gc->ngpio; i++) gdev->descs[i].name = gc->names[i];
}

int devprop_gpiochip_set_names(gpio_chip* gc) {
    gpio_chip_device* gdev = gc->gpiodev;
    of_node* np = to_of_node(gdev->dev.fwnode);
    if (!np) return 0;
    int count = of_property_read_string_helper(np, "gpio-line-names", nullptr, 0, 0);
    if (count < 0) return 0;
    if (count <= gc->offset) {
        dev_warn(&gdev->dev, "gpio-line-names too short (length %d), cannot map names for the gpiochip at offset %u\n",
                 count, gc->offset);
        return 0;
    }
    const char** names = (const char**)kcalloc((size_t)count, sizeof(char*), GFP_KERNEL);
    if (!names) return -ENOMEM;
    int ret = of_property_read_string_helper(np, "gpio-line-names", names, (size_t)count, 0);
    if (ret < 0) {
        dev_warn(&gdev->dev, "failed to read GPIO line names\n");
        kfree(names);
        return ret;
    }
    count = (count - gc->offset) < gdev->ngpio ? count - gc->offset : gdev->ngpio;
    // Empty strings are passed over, so a name already taken from gc->names stays. Just the
    // pointers are stored: the array is freed below, but the strings must outlive the descriptors.
    for (int i = 0; i < count; i++)
        if (names[gc->offset + i] && names[gc->offset + i][0]) gdev->descs[i].name = names[gc->offset + i];
    kfree(names);
    return 0;
}

// A set bit means the line may be used. When neither a well-formed property nor a callback exists,
// no mask is allocated, and gpiochip_line_is_valid reads that as all lines valid.
int gpiochip_init_valid_mask(gpio_chip* gc) {
    gpio_chip_device* gdev = gc->gpiodev;
    of_node* np = to_of_node(gdev->dev.fwnode);
    int size = np ? of_property_count_elems_of_size(np, "gpio-reserved-ranges", 4) : -1;
    if (!((size > 0 && size % 2 == 0) || gc->init_valid_mask)) return 0;
    gdev->valid_mask = bitmap_zalloc(gc->ngpio, GFP_KERNEL);
    if (!gdev->valid_mask) return -ENOMEM;
    bitmap_fill(gdev->valid_mask, gc->ngpio);
    if (size > 0 && size % 2 == 0) {
        for (int i = size - 2; i >= 0; i -= 2) {
            u32 start, count;
            of_property_read_u32_at(np, "gpio-reserved-ranges", (u32)i, &start);
            of_property_read_u32_at(np, "gpio-reserved-ranges", (u32)i + 1, &count);
            if (start >= gc->ngpio || start + count > gc->ngpio) continue;
            bitmap_clear(gdev->valid_mask, start, count);
        }
    }
    // Called last, so the driver sees a mask in which the reserved ranges are already cleared.
    if (gc->init_valid_mask) return gc->init_valid_mask(gc, gdev->valid_mask, gc->ngpio);
    return 0;
}

int gpiochip_setup_dev(gpio_chip_device* gdev) {
    fwnode_handle* fwnode = gdev->dev.fwnode;
    if (fwnode && fwnode->dev == &gdev->dev) fwnode->flags &= ~0x1u;
    // Each chip uses the device number at its id within the region. While no region exists, 0 is
    // passed.
    int ret = gpio_chrdev_add(gdev, gpio_devt ? gpio_devt + (u32)gdev->id : 0);
    return ret;
}

// Needs the chip still attached to the device, because gpiod_free_commit does nothing once the
// chip pointer is null.
void gpiochip_free_hogs(gpio_chip* gc) {
    gpio_chip_device* gdev = gc->gpiodev;
    for (unsigned i = 0; i < gdev->ngpio; i++)
        if (gpiod_test_flag(&gdev->descs[i], GPIOD_FLAG_IS_HOGGED)) gpiochip_free_own_desc(&gdev->descs[i]);
}

// ---- interrupts ----

int gpiochip_irq_map(irq_domain* d, unsigned int irq, u32 hwirq) {
    gpio_chip* gc = (gpio_chip*)d->host_data;
    // Refusing the mapping here keeps lines masked out by either valid mask from getting an
    // interrupt number.
    if (!gpiochip_irqchip_irq_valid(gc, hwirq)) return -ENXIO;
    irq_set_chip_data(irq, gc);
    irq_set_chip_and_handler_name(irq, gc->irq.chip, gc->irq.handler, nullptr);
    irq_modify_status(irq, 0, IRQ_NOPROBE);
    // gpiochip_add_irqchip may have reset default_type to none, in which case the trigger is left
    // for the interrupt's user to choose.
    if (gc->irq.default_type != IRQ_TYPE_NONE) irq_change_trigger_type(irq, gc->irq.default_type);
    return 0;
}

void gpiochip_irq_unmap(irq_domain*, unsigned int irq) {
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    irq_set_chip_data(irq, nullptr);
}

const irq_domain_ops_table gpiochip_domain_ops = {
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_cells,
};

// Mappings are created on demand. Until gpiochip_add_irqchip has finished, callers are told to
// retry; a 0 from irq_create_mapping means failure and becomes -ENXIO.
int gpiochip_to_irq(gpio_chip* gc, unsigned int offset) {
    if (!gc->irq.initialized) return -EPROBE_DEFER;
    if (!gpiochip_irqchip_irq_valid(gc, offset)) return -ENXIO;
    unsigned irq = irq_create_mapping(gc->irq.domain, offset);
    return irq ? (int)irq : -ENXIO;
}

// Marks the line before the hardware is enabled, while the disable wrapper clears the mark after
// the hardware is off. The mark thus covers the whole time the line can fire, and
// gpiod_direction_output_nonotify relies on it to refuse such a line.
void gpiochip_irq_enable_wrap(irq_data* d) {
    gpio_chip* gc = (gpio_chip*)irq_data_get_irq_chip_data(d);
    gpiochip_enable_irq(gc, (unsigned)d->hwirq);
    if (gc->irq.irq_enable) gc->irq.irq_enable(d);
    else gc->irq.irq_unmask(d);
}

void gpiochip_irq_disable_wrap(irq_data* d) {
    gpio_chip* gc = (gpio_chip*)irq_data_get_irq_chip_data(d);
    if (gc->irq.irq_disable) gc->irq.irq_disable(d);
    else gc->irq.irq_mask(d);
    gpiochip_disable_irq(gc, (unsigned)d->hwirq);
}

int gpiochip_add_irqchip(gpio_chip* gc) {
    irq_chip* irqchip = gc->irq.chip;
    if (!irqchip) return 0;
    // A chained handler runs in hard interrupt context, where a chip whose accesses may sleep
    // cannot be used.
    if (gc->irq.parent_handler && gc->can_sleep) {
        pr_err("(%s): you cannot have chained interrupts on a chip that may sleep\n", gc->label);
        return -EINVAL;
    }
    unsigned type = gc->irq.default_type;
    // With a firmware node, the trigger type is expected from the interrupt specifier, so a driver
    // default is dropped with a warning.
    if (type != IRQ_TYPE_NONE && gc->gpiodev->dev.fwnode) {
        pr_warn("%pfw: Ignoring %u default trigger\n", gc->gpiodev->dev.fwnode, type);
        type = IRQ_TYPE_NONE;
    }
    gc->irq.default_type = type;
    // A domain supplied by the driver is kept; one is created here only when none is set, with one
    // hardware interrupt per line.
    if (!gc->irq.domain) {
        irq_domain_setup s = {};
        s.fwnode = gc->gpiodev->dev.fwnode;
        s.size = gc->ngpio;
        s.hwirq_max = gc->ngpio;
        s.ops = &gpiochip_domain_ops;
        s.host_data = gc;
        irq_domain* d = irq_domain_instantiate(&s);
        if (IS_ERR(d)) return (int)PTR_ERR(d);
        if (!d) return -EINVAL;
        gc->irq.domain = d;
        if (gc->irq.first) irq_domain_associate_range(d, gc->irq.first, 0, gc->ngpio);
    }
    if (gc->irq.parent_handler) {
        for (unsigned i = 0; i < gc->irq.num_parents; i++) {
            // The handler receives the chip itself unless the driver supplied its own data.
            void* data = gc->irq.parent_handler_data ? gc->irq.parent_handler_data : gc;
            irq_install_chained_handler_data(gc->irq.parents[i], gc->irq.parent_handler, data);
        }
    }
    // A chip structure that may be modified gets its callbacks replaced in place. The driver's own
    // are kept in gc->irq, where the wrappers call them and gpiochip_irqchip_remove finds them
    // again.
    if (!(irqchip->flags & IRQCHIP_IMMUTABLE)) {
        pr_warn("(%s): not an immutable chip, please consider fixing it!\n", gc->label);
        if (!irqchip->request_resources && !irqchip->release_resources) {
            irqchip->request_resources = gpiochip_irq_reqres;
            irqchip->release_resources = gpiochip_irq_relres;
        }
        if (irqchip->enable == gpiochip_irq_enable_wrap || irqchip->mask == gpiochip_irq_disable_wrap) {
            pr_info("(%s): detected irqchip that is shared with multiple gpiochips: please fix the driver.\n",
                    gc->label);
        } else {
            // Saved callbacks at this point would mean that the hooks were already stored for this
            // gpio_chip.
            WARN_ON(gc->irq.irq_enable || gc->irq.irq_disable);
            gc->irq.irq_disable = irqchip->disable;
            gc->irq.irq_mask = irqchip->mask;
            gc->irq.irq_enable = irqchip->enable;
            gc->irq.irq_unmask = irqchip->unmask;
            // A driver without a disable or enable callback gets its mask or unmask callback in
            // that role.
            if (!gc->irq.irq_disable) gc->irq.irq_disable = irqchip->mask;
            if (!gc->irq.irq_enable) gc->irq.irq_enable = irqchip->unmask;
            irqchip->enable = gpiochip_irq_enable_wrap;
            irqchip->disable = gpiochip_irq_disable_wrap;
        }
    }
    if (gc->to_irq)
        pr_warn("(%s): to_irq is redefined in %s and you shouldn't rely on it\n", gc->label,
                "gpiochip_irqchip_add_allocated_domain");
    gc->to_irq = gpiochip_to_irq;
    // Set last, once the domain and callbacks are in place, because gpiochip_to_irq takes this
    // flag as permission to use the domain.
    __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
    return 0;
}

// Must run while gc->gpiodev and its valid mask still exist, since the validity test below reads
// them. Parent handlers are detached first, so no chained interrupt arrives for lines that are
// being unmapped.
void gpiochip_irqchip_remove(gpio_chip* gc) {
    irq_chip* irqchip = gc->irq.chip;
    if (!irqchip) return;
    if (irqchip && gc->irq.parent_handler)
        for (unsigned i = 0; i < gc->irq.num_parents; i++)
            irq_install_chained_handler_data(gc->irq.parents[i], nullptr, nullptr);
    // The mappings are disposed of before the domain that holds them goes away. A domain marked as
    // allocated elsewhere is left to its owner, mappings included.
    if (!gc->irq.domain_is_allocated_externally && gc->irq.domain) {
        for (unsigned off = 0; off < gc->ngpio; off++) {
            if (!gpiochip_irqchip_irq_valid(gc, off)) continue;
            unsigned irq = irq_find_mapping(gc->irq.domain, off);
            if (irq) irq_dispose_mapping(irq);
        }
        irq_domain_remove(gc->irq.domain);
        gc->irq.domain = nullptr;
    }
    if (irqchip->enable == gpiochip_irq_enable_wrap) {
        irqchip->enable = gc->irq.irq_enable;
        irqchip->disable = gc->irq.irq_disable;
        if (irqchip->request_resources == gpiochip_irq_reqres) {
            irqchip->request_resources = nullptr;
            irqchip->release_resources = nullptr;
        }
    }
    gc->irq.irq_enable = gc->irq.irq_disable = gc->irq.irq_mask = gc->irq.irq_unmask = nullptr;
    // With chip cleared, a second call returns at the top. A driver that registers the same
    // gpio_chip again has to set chip anew, or gpiochip_add_irqchip will do nothing.
    gc->irq.chip = nullptr;
    gc->irq.initialized = false;
    kfree(gc->irq.valid_mask);
    gc->irq.valid_mask = nullptr;
}
}  // namespace

bus_type gpio_bus_type = {.name = "gpio", .match = gpio_bus_match};

// Two masks have to agree: the line must be usable as a GPIO and must also be allowed as an
// interrupt. A missing mask allows everything.
bool gpiochip_irqchip_irq_valid(const gpio_chip* gc, unsigned int offset) {
    if (!gpiochip_line_is_valid(gc, offset)) return false;
    if (!gc->irq.valid_mask) return true;
    return test_bit(offset, gc->irq.valid_mask);
}

// Without a device or a mask the answer is true. The offset is used directly as a bit index, so
// callers must keep it below the chip's line count.
extern "C" bool gpiochip_line_is_valid(const gpio_chip* gc, unsigned int offset) {
    if (!gc->gpiodev || !gc->gpiodev->valid_mask) return true;
    return test_bit(offset, gc->gpiodev->valid_mask);
}

extern "C" void* gpiochip_get_data(gpio_chip* gc) { return gc->gpiodev->data; }

// The hardware number is not stored but is the descriptor's index in the array: &descs[5] minus
// descs is 5. Descriptors must therefore stay in the device's own array and not be copied.
extern "C" int gpio_chip_hwgpio(const gpio_desc* desc) { return (int)(desc - desc->gdev->descs); }
extern "C" int desc_to_gpio(const gpio_desc* desc) { return desc->gdev->base + gpio_chip_hwgpio(desc); }

// The range check for hardware numbers sits here; gpiochip_get_desc and the callers behind it rely
// on getting -EINVAL for a number past the end.
extern "C" gpio_desc* gpio_device_get_desc(gpio_chip_device* gdev, unsigned int hwnum) {
    if (hwnum >= gdev->ngpio) return (gpio_desc*)ERR_PTR(-EINVAL);
    return &gdev->descs[hwnum];
}

extern "C" gpio_desc* gpiochip_get_desc(gpio_chip* gc, unsigned int hwnum) {
    return gpio_device_get_desc(gc->gpiodev, hwnum);
}

extern "C" gpio_desc* gpio_number_to_desc(unsigned gpio) {
    int idx = srcu_read_lock(devices_srcu());
    gpio_desc* found = nullptr;
    gpio_chip_device* gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if ((int)gpio >= gdev->base && (int)gpio < gdev->base + gdev->ngpio) {
            found = &gdev->descs[gpio - (unsigned)gdev->base];
            break;
        }
    }
    srcu_read_unlock(devices_srcu(), idx);
    return found;
}

// The reference is taken inside the read section. gpiochip_unregister waits for that section after
// unlisting the device and before dropping its own reference, so the device still exists here. The
// caller must call put_device.
extern "C" gpio_chip_device* gpio_device_find_by_fwnode(const fwnode_handle* fwnode) {
    int idx = srcu_read_lock(devices_srcu());
    gpio_chip_device* found = nullptr;
    gpio_chip_device* gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (gdev->dev.fwnode == fwnode) {
            found = gdev;
            get_device(&gdev->dev);
            break;
        }
    }
    srcu_read_unlock(devices_srcu(), idx);
    return found;
}

// Labels need not be unique, so the matching chip with the lowest base is returned. It carries a
// reference that the caller drops.
gpio_chip_device* gpio_device_find_by_label(const char* label) {
    int idx = srcu_read_lock(devices_srcu());
    gpio_chip_device* found = nullptr;
    gpio_chip_device* gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (gdev->label && label && !strcmp(gdev->label, label)) {
            found = gdev;
            get_device(&gdev->dev);
            break;
        }
    }
    srcu_read_unlock(devices_srcu(), idx);
    return found;
}

// Allocates the device, puts it on the list, then sets up names, valid lines, directions, hogs and
// interrupts. The labels at the end run in reverse order and fall through, so a step added here
// needs its undo at the matching place among them.
extern "C" int gpiochip_add_data_with_key(gpio_chip* gc, void* data, void*, void*) {
    auto* gdev = (gpio_chip_device*)kzalloc(sizeof(gpio_chip_device), GFP_KERNEL);
    if (!gdev) return -ENOMEM;
    gdev->data = data;
    gc->gpiodev = gdev;
    gdev->chip = gc;
    int base = 0;
    int ret = ida_alloc(&gpio_ida, GFP_KERNEL);
    // Up to this point the memory is plain and kfree is right. After device_initialize it is
    // reference counted, and failures must go through put_device so that gpiodevice_release does
    // the freeing.
    if (ret < 0) {
        kfree(gdev);
        goto err_print;
    }
    gdev->id = ret;
    init_srcu_struct(&gdev->srcu);
    init_srcu_struct(&gdev->desc_srcu);
    INIT_LIST_HEAD(&gdev->list);
    device_initialize(&gdev->dev);
    dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
    gdev->dev.type = &gpio_dev_type;
    gdev->dev.bus = &gpio_bus_type;
    gdev->dev.parent = gc->parent;
    // The chip's own node comes first, then its parent's. Tree lookups find the chip by comparing
    // this pointer.
    gdev->dev.fwnode = gc->fwnode ? gc->fwnode : (gc->parent ? gc->parent->fwnode : nullptr);
    if (gdev->dev.fwnode && is_of_node(gdev->dev.fwnode)) gdev->dev.of_node = to_of_node(gdev->dev.fwnode);
    // A driver may leave ngpio at 0 and let the "ngpios" property decide. -ENODATA and -EINVAL
    // count as no value, which leaves 0 and is rejected just below; other errors end the
    // registration.
    if (!gc->ngpio) {
        u32 ngpios = 0;
        if (gdev->dev.fwnode) {
            ret = fwnode_property_read_u32(gdev->dev.fwnode, "ngpios", &ngpios);
            if (ret && ret != -ENODATA && ret != -EINVAL) goto err_put;
        }
        gc->ngpio = (u16)ngpios;
    }
    if (!gc->ngpio) {
        pr_err("tried to insert a GPIO chip with zero lines\n");
        ret = -EINVAL;
        goto err_put;
    }
    // Larger chips still work, but array reads and writes then allocate their bitmaps instead of
    // using the arrays inside line_bitmaps.
    if (gc->ngpio > GPIO_FAST_PATH_LINES)
        pr_warn("line cnt %u is greater than fast path cnt %u\n", gc->ngpio, GPIO_FAST_PATH_LINES);
    gdev->descs = (gpio_desc*)kcalloc(gc->ngpio, sizeof(gpio_desc), GFP_KERNEL);
    gdev->label = kstrdup(gc->label ? gc->label : "unknown", GFP_KERNEL);
    if (!gdev->descs || !gdev->label) {
        ret = -ENOMEM;
        goto err_put;
    }
    // Copied from the chip so that lookups and the release can use the device after the chip is
    // gone.
    gdev->ngpio = gc->ngpio;
    gdev->can_sleep = gc->can_sleep;
    // The module that gpiod_request pins: the owner of the parent's driver if there is one, else
    // the owner named by the chip.
    gdev->owner = gc->parent && gc->parent->driver && gc->parent->driver->owner ? gc->parent->driver->owner
                                                                                 : gc->owner;
    {
        // Choosing a base and inserting the device happen under one hold of the lock; otherwise
        // two chips registering together could be given the same range.
        mutex_guard g(&gpio_devices_lock);
        base = gc->base;
        if (base < 0) {
            base = gpiochip_find_base_unlocked(gc->ngpio);
            if (base < 0) {
                ret = base;
                base = 0;
                goto err_put;
            }
            // The chosen base is written back, so the driver can read the final number from its
            // own structure.
            gc->base = base;
        } else {
            pr_warn("Static allocation of GPIO base is deprecated, use dynamic allocation.\n");
        }
        gdev->base = base;
        ret = gpiodev_add_to_list_unlocked(gdev);
        if (ret) {
            pr_err("(%s): GPIO integer space overlap, cannot add chip\n", gc->label);
            goto err_put;
        }
    }
    for (unsigned i = 0; i < gc->ngpio; i++) gdev->descs[i].gdev = gdev;
    gpiochip_set_names(gc);
    ret = devprop_gpiochip_set_names(gc);
    if (ret) goto err_remove_from_list;
    ret = gpiochip_init_valid_mask(gc);
    if (ret) goto err_remove_from_list;
    // First guess at each direction: get_direction returns 0 for output, hence the negation. Where
    // the chip cannot be asked, a line counts as output only if the chip has no way to make it an
    // input.
    for (unsigned i = 0; i < gc->ngpio; i++) {
        gpio_desc* desc = &gdev->descs[i];
        if (gc->get_direction && gpiochip_line_is_valid(gc, i))
            gpiod_assign_flag(desc, GPIOD_FLAG_IS_OUT, !gc->get_direction(gc, i));
        else
            gpiod_assign_flag(desc, GPIOD_FLAG_IS_OUT, !gc->direction_input);
    }
    ret = of_gpiochip_setup(gc);
    if (ret) goto err_free_valid;
    // A "gpio-ranges" property in the tree takes precedence; the chip's callback runs just when
    // that property is absent.
    if (!(gdev->dev.of_node && of_find_property(gdev->dev.of_node, "gpio-ranges", nullptr)) && gc->add_pin_ranges) {
        ret = gc->add_pin_ranges(gc);
        if (ret) goto err_of;
    }
    ret = of_gpiochip_add_hogs(gc);
    if (ret) goto err_of;
    if (gc->irq.init_valid_mask) {
        gc->irq.valid_mask = bitmap_zalloc(gc->ngpio, GFP_KERNEL);
        if (!gc->irq.valid_mask) {
            ret = -ENOMEM;
            goto err_hogs;
        }
        // Starts with all lines allowed, and the driver's callback removes those that cannot raise
        // interrupts.
        bitmap_fill(gc->irq.valid_mask, gc->ngpio);
        gc->irq.init_valid_mask(gc, gc->irq.valid_mask, gc->ngpio);
    }
    if (gc->irq.init_hw) {
        ret = gc->irq.init_hw(gc);
        if (ret) goto err_hogs;
    }
    ret = gpiochip_add_irqchip(gc);
    if (ret) goto err_hogs;
    // Early in boot this is skipped and gpiolib_dev_init does it for the chips already listed.
    if (gpiolib_initialized) {
        ret = gpiochip_setup_dev(gdev);
        if (ret) goto err_irq;
    }
    return 0;
err_irq:
    gpiochip_irqchip_remove(gc);
err_hogs:
    gpiochip_free_hogs(gc);
err_of:
    of_gpiochip_teardown(gc);
err_free_valid:
    kfree(gdev->valid_mask);
    gdev->valid_mask = nullptr;
err_remove_from_list:
    {
        mutex_guard g(&gpio_devices_lock);
        list_del(&gdev->list);
    }
    // Lookups that started before the removal may still be reading this device, so they have to
    // finish before the reference is dropped below.
    synchronize_srcu(devices_srcu());
err_put:
    gc->gpiodev = nullptr;
    put_device(&gdev->dev);
err_print:
    // A deferral is an ordinary retry and is not logged as a failure.
    if (ret != -EPROBE_DEFER)
        pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", base,
               base + (int)gc->ngpio - 1, gc->label ? gc->label : "generic", ret);
    return ret;
}

// The order matters: hogs and interrupts are released while chip and domain are still attached,
// then the device leaves the list, then the chip pointer is cleared, and only after the last user
// has left is the rest taken down.
extern "C" void gpiochip_unregister(gpio_chip* gc) {
    gpio_chip_device* gdev = gc->gpiodev;
    // Has to come before the chip pointer is cleared, since gpiod_free_commit returns early
    // without a chip and the hogged lines would stay requested.
    gpiochip_free_hogs(gc);
    for (unsigned i = 0; i < gdev->ngpio; i++) {
        gpio_desc* desc = &gdev->descs[i];
        if (gpiod_test_flag(desc, GPIOD_FLAG_USED_AS_IRQ) && gc->irq.domain) {
            // Handlers still installed are removed here, while the domain can still translate the
            // line; gpiochip_irqchip_remove disposes of the mapping later.
            unsigned irq = irq_find_mapping(gc->irq.domain, i);
            irq_desc* d = irq ? irq_desc_lookup(irq) : nullptr;
            while (d && d->action) free_irq(irq, d->action->cookie);
        }
    }
    {
        mutex_guard g(&gpio_devices_lock);
        list_del(&gdev->list);
    }
    synchronize_srcu(devices_srcu());
    __atomic_store_n(&gdev->chip, (gpio_chip*)nullptr, __ATOMIC_RELEASE);
    // Waits for the guards that saw the old pointer. Guards taken from now on get null, and
    // consumers' calls return -ENODEV instead of reaching the driver.
    synchronize_srcu(&gdev->srcu);
    gpiochip_irqchip_remove(gc);
    of_gpiochip_teardown(gc);
    kfree(gdev->valid_mask);
    gdev->valid_mask = nullptr;
    gdev->data = nullptr;
    gpio_chrdev_remove(gdev);
    gc->gpiodev = nullptr;
    // The device and its descriptors stay allocated as long as consumers hold the references taken
    // in gpiod_request.
    put_device(&gdev->dev);
}

namespace {
void devm_gpio_chip_release(void* data) { gpiochip_unregister((gpio_chip*)data); }
}  // namespace

extern "C" int devm_gpiochip_register(device* dev, gpio_chip* gc, void* data) {
    // A parent set by the driver is respected; otherwise dev is used, which also supplies the
    // firmware node and module owner when the chip has none of its own.
    if (!gc->parent) gc->parent = dev;
    int ret = gpiochip_add_data(gc, data);
    if (ret < 0) return ret;
    return __devm_add_action(dev, devm_gpio_chip_release, gc, "devm_gpio_chip_release");
}

// ---- requests ----

extern "C" const char* gpiod_get_label(gpio_desc* desc) { return desc->label; }

namespace {
// Installs a private copy and waits for readers in desc_srcu before freeing the old text. The wait
// and the allocation may sleep, so this must not run in atomic context. On -ENOMEM the old label
// stays; a null label just removes it.
int desc_set_label(gpio_desc* desc, const char* label) {
    char* copy = nullptr;
    if (label) {
        copy = kstrdup(label, GFP_KERNEL);
        if (!copy) return -ENOMEM;
    }
    const char* old = __atomic_exchange_n(&desc->label, (const char*)copy, __ATOMIC_ACQ_REL);
    synchronize_srcu(&desc->gdev->desc_srcu);
    kfree(old);
    return 0;
}

// Claims the line but takes no module or device reference. gpiod_request adds those for consumers,
// while gpiochip_request_own_desc goes without them.
int gpiod_request_commit(gpio_desc* desc, const char* label) {
    gpio_chip_device* gdev = desc->gdev;
    chip_guard g(gdev);
    if (!g.gc) return -ENODEV;
    // Testing and setting in one atomic step makes a request exclusive: of two callers, one gets
    // the line and the other -EBUSY.
    if (gpiod_test_and_set_flag(desc, GPIOD_FLAG_REQUESTED)) return -EBUSY;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    int ret = 0;
    if (!gpiochip_line_is_valid(g.gc, offset)) {
        ret = -EINVAL;
        goto out_clear;
    }
    if (g.gc->request) {
        ret = norm(g.gc->request(g.gc, offset));
        if (ret) goto out_clear;
    }
    // The direction may have changed since registration, so IS_OUT is refreshed from the hardware.
    // A failure here does not fail the request.
    if (g.gc->get_direction) gpiod_get_direction(desc);
    ret = desc_set_label(desc, label ? label : "?");
    if (ret) goto out_clear;
    return 0;
out_clear:
    gpiod_clear_flag(desc, GPIOD_FLAG_REQUESTED);
    return ret;
}

// Returns false and changes nothing when the chip is gone or the line was not requested. The
// driver's free callback runs while the line still counts as requested.
bool gpiod_free_commit(gpio_desc* desc) {
    chip_guard g(desc->gdev);
    if (!g.gc || !gpiod_test_flag(desc, GPIOD_FLAG_REQUESTED)) return false;
    if (g.gc->free) g.gc->free(g.gc, (unsigned)gpio_chip_hwgpio(desc));
    // The settings of one user must not leak to the next. IS_OUT is not in the list: it tracks the
    // line's direction, not the request.
    static const int clear[] = {GPIOD_FLAG_ACTIVE_LOW,   GPIOD_FLAG_REQUESTED,  GPIOD_FLAG_OPEN_DRAIN,
                                GPIOD_FLAG_OPEN_SOURCE,  GPIOD_FLAG_PULL_UP,    GPIOD_FLAG_PULL_DOWN,
                                GPIOD_FLAG_BIAS_DISABLE, GPIOD_FLAG_EDGE_RISING, GPIOD_FLAG_EDGE_FALLING,
                                GPIOD_FLAG_IS_HOGGED};
    for (int bit : clear) gpiod_clear_flag(desc, bit);
    desc_set_label(desc, nullptr);
    desc->debounce_period_us = 0;
    gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_RELEASED);
    return true;
}
}  // namespace

// On success two references are held: one keeps the provider's module loaded, the other keeps the
// device and its descriptors allocated. gpiod_free drops both, so each successful request needs
// exactly one free.
extern "C" int gpiod_request(gpio_desc* desc, const char* label) {
    gpio_chip_device* gdev = desc->gdev;
    if (!try_module_get(gdev->owner)) return -EPROBE_DEFER;
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0) {
        module_put(gdev->owner);
        return ret;
    }
    get_device(&gdev->dev);
    return 0;
}

extern "C" void gpiod_free(gpio_desc* desc) {
    if (!desc || IS_ERR(desc)) return;
    gpio_chip_device* gdev = desc->gdev;
    // A second free finds the mark cleared, warns and leaves before the references could be
    // dropped twice.
    if (WARN_ON(!gpiod_test_flag(desc, GPIOD_FLAG_REQUESTED))) return;
    // With the chip gone the line stays marked; only the references go.
    gpiod_free_commit(desc);
    module_put(gdev->owner);
    // Dropped last, because this may free gdev, whose owner field is read in the line above.
    put_device(&gdev->dev);
}

extern "C" void gpiod_put(gpio_desc* desc) { gpiod_free(desc); }

extern "C" void gpiod_notify_line_change(gpio_desc* desc, unsigned long action) {
    // The callbacks run with interrupts off, so they must not sleep.
    irq_save_guard g;
    raw_notifier_invoke(&desc->gdev->line_state_notifier, action, desc);
}

// ---- values ----

extern "C" int gpiod_get_raw_value_commit_for(const gpio_desc* desc) {
    chip_guard g(desc->gdev);
    if (!g.gc) return -ENODEV;
    int value = gc_get(g.gc, (unsigned)gpio_chip_hwgpio(desc));
    return value < 0 ? value : !!value;
}

extern "C" int gpiod_get_raw_value(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    // Warns but still reads. Code that is allowed to sleep uses the cansleep variant, which
    // differs just by lacking this check.
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_get_raw_value_commit_for(desc);
}

extern "C" int gpiod_get_value(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    int value = gpiod_get_raw_value_commit_for(desc);
    // Errors leave before the inversion; otherwise an active-low line would turn a negative errno
    // into 0. For valid readings a physical 0 on an active-low line is reported as 1.
    if (value < 0) return value;
    return gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW) ? !value : value;
}

extern "C" int gpiod_get_raw_value_cansleep(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    return gpiod_get_raw_value_commit_for(desc);
}

extern "C" int gpiod_get_value_cansleep(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    int value = gpiod_get_raw_value_commit_for(desc);
    if (value < 0) return value;
    return gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW) ? !value : value;
}

namespace {
// Works on the physical value. For 0 the line is driven low; for 1 it is switched to input, so
// that an outside pull-up can raise it. IS_OUT is not cleared on release, so the line goes on
// counting as an output.
int gpio_set_open_drain_value_commit(gpio_desc* desc, bool value) {
    int ret;
    int offset = gpio_chip_hwgpio(desc);
    {
        chip_guard g(desc->gdev);
        if (!g.gc) return -ENODEV;
        if (value) {
            ret = gc_direction_input(g.gc, (unsigned)offset);
        } else {
            ret = gc_direction_output(g.gc, (unsigned)offset, 0);
            if (!ret) gpiod_set_flag(desc, GPIOD_FLAG_IS_OUT);
        }
    }
    if (ret < 0)
        pr_err("gpio-%d (%s): %s: Error in set_value for open drain err %d\n", desc_to_gpio(desc),
               desc->label ? desc->label : "?", "gpio_set_open_drain_value_commit", ret);
    return ret;
}

// Mirror image of open drain: 1 is driven high, and 0 lets go of the line by making it an input.
int gpio_set_open_source_value_commit(gpio_desc* desc, bool value) {
    int ret;
    int offset = gpio_chip_hwgpio(desc);
    {
        chip_guard g(desc->gdev);
        if (!g.gc) return -ENODEV;
        if (value) {
            ret = gc_direction_output(g.gc, (unsigned)offset, 1);
            if (!ret) gpiod_set_flag(desc, GPIOD_FLAG_IS_OUT);
        } else {
            ret = gc_direction_input(g.gc, (unsigned)offset);
        }
    }
    if (ret < 0)
        pr_err("gpio-%d (%s): %s: Error in set_value for open source err %d\n", desc_to_gpio(desc),
               desc->label ? desc->label : "?", "gpio_set_open_source_value_commit", ret);
    return ret;
}

int gpiod_set_raw_value_commit(gpio_desc* desc, bool value) {
    // Writing needs an earlier successful switch to output; a line that is still an input gives
    // -EPERM without reaching the driver.
    if (!gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT)) return -EPERM;
    chip_guard g(desc->gdev);
    if (!g.gc) return -ENODEV;
    return gc_set(g.gc, (unsigned)gpio_chip_hwgpio(desc), value);
}

// Polarity is applied first, then the drive mode. Example: an active-low open-drain line set to 1
// becomes physical 0 and is driven low; set to 0 it becomes 1 and is released.
int gpiod_set_value_nocheck(gpio_desc* desc, int value) {
    if (gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW)) value = !value;
    if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN)) return gpio_set_open_drain_value_commit(desc, value);
    if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_SOURCE)) return gpio_set_open_source_value_commit(desc, value);
    return gpiod_set_raw_value_commit(desc, value);
}
}  // namespace

// The raw setter ignores polarity and also the open-drain and open-source handling: the value goes
// straight to the chip's set callback.
extern "C" int gpiod_set_raw_value(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_set_raw_value_commit(desc, value);
}

extern "C" int gpiod_set_value(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    WARN_ON(desc->gdev->can_sleep);
    return gpiod_set_value_nocheck(desc, value);
}

extern "C" int gpiod_set_raw_value_cansleep(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    return gpiod_set_raw_value_commit(desc, value);
}

extern "C" int gpiod_set_value_cansleep(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    return gpiod_set_value_nocheck(desc, value);
}

namespace {
// Prefers the driver's bulk callback. The fallback reads line by line, touches just the bits named
// in mask and stops at the first error, leaving bits partly filled.
int gpio_chip_get_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    if (gc->get_multiple) return norm(gc->get_multiple(gc, mask, bits));
    if (gc->get) {
        for (unsigned i = 0; i < gc->ngpio; i++) {
            if (!test_bit(i, mask)) continue;
            int value = gc_get(gc, i);
            if (value < 0) return value;
            if (value) bits[i / BITS_PER_LONG] |= 1ul << (i % BITS_PER_LONG);
            else bits[i / BITS_PER_LONG] &= ~(1ul << (i % BITS_PER_LONG));
        }
        return 0;
    }
    return -EIO;
}

// In the fallback, lines written before an error keep their new value; nothing is rolled back.
int gpio_chip_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits) {
    if (gc->set_multiple) return norm(gc->set_multiple(gc, mask, bits));
    for (unsigned i = 0; i < gc->ngpio; i++) {
        if (!test_bit(i, mask)) continue;
        int ret = gc_set(gc, i, test_bit(i, bits));
        if (ret) return ret;
    }
    return 0;
}

constexpr unsigned kFastWords = BITS_TO_LONGS(GPIO_FAST_PATH_LINES);

// Mask and value bitmaps for one chip, with one bit per hardware line, so the size follows the
// chip and not the caller's array. Call init before use; until then the two pointers are not set.
struct line_bitmaps {
    unsigned long fast_mask[kFastWords], fast_bits[kFastWords];
    unsigned long *mask, *bits;
    bool allocated = false;
    int init(unsigned ngpio) {
        if (ngpio <= GPIO_FAST_PATH_LINES) {
            mask = fast_mask;
            bits = fast_bits;
        } else {
            mask = bitmap_zalloc(ngpio, GFP_KERNEL);
            bits = bitmap_zalloc(ngpio, GFP_KERNEL);
            // Set before the null test so that the destructor frees whichever of the two
            // allocations succeeded; kfree accepts null for the other.
            allocated = true;
            if (!mask || !bits) return -ENOMEM;
        }
        memset(mask, 0, BITS_TO_LONGS(ngpio) * sizeof(long));
        memset(bits, 0, BITS_TO_LONGS(ngpio) * sizeof(long));
        return 0;
    }
    ~line_bitmaps() {
        if (allocated) {
            kfree(mask);
            kfree(bits);
        }
    }
};
}  // namespace

// Neighbouring entries on the same device are read in one go. For A3, A5, B0, A1 that makes three
// reads: A with bits 3 and 5, B with bit 0, then A with bit 1. Keeping a chip's lines next to each
// other saves calls. The inner loop is what advances i.
extern "C" int gpiod_read_array(unsigned count, gpio_desc** descs, unsigned long* values) {
    for (unsigned i = 0; i < count;) {
        gpio_chip_device* gdev = descs[i]->gdev;
        chip_guard g(gdev);
        if (!g.gc) return -ENODEV;
        line_bitmaps b;
        if (b.init(g.gc->ngpio)) return -ENOMEM;
        unsigned first = i;
        for (; i < count && descs[i]->gdev == gdev; i++) __set_bit((unsigned)gpio_chip_hwgpio(descs[i]), b.mask);
        int ret = gpio_chip_get_multiple(g.gc, b.mask, b.bits);
        if (ret) return ret;
        // Results are stored by array position, not by hardware number: in the example above, A5
        // is read from bit 5 and lands in bit 1 of values.
        for (unsigned j = first; j < i; j++) {
            int value = test_bit((unsigned)gpio_chip_hwgpio(descs[j]), b.bits);
            if (gpiod_test_flag(descs[j], GPIOD_FLAG_ACTIVE_LOW)) value = !value;
            if (value) __set_bit(j, values);
            else __clear_bit(j, values);
        }
    }
    return 0;
}

// Groups lines like gpiod_read_array. An error ends the call at once, and groups handled before it
// have already changed their outputs.
extern "C" int gpiod_write_array(unsigned count, gpio_desc** descs, const unsigned long* values) {
    for (unsigned i = 0; i < count;) {
        gpio_chip_device* gdev = descs[i]->gdev;
        line_bitmaps b;
        unsigned ngpio;
        {
            chip_guard g(gdev);
            if (!g.gc) return -ENODEV;
            ngpio = g.gc->ngpio;
        }
        if (b.init(ngpio)) return -ENOMEM;
        int count_collected = 0;
        for (; i < count && descs[i]->gdev == gdev; i++) {
            gpio_desc* desc = descs[i];
            if (!gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT)) return -EPERM;
            int value = test_bit(i, values);
            if (gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW)) value = !value;
            // Open-drain and open-source lines work by switching direction, which a bulk set
            // cannot express. They are written one at a time here and so change before the
            // collected lines of their group.
            if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN)) {
                gpio_set_open_drain_value_commit(desc, value);
            } else if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_SOURCE)) {
                gpio_set_open_source_value_commit(desc, value);
            } else {
                unsigned hw = (unsigned)gpio_chip_hwgpio(desc);
                __set_bit(hw, b.mask);
                if (value) __set_bit(hw, b.bits);
                count_collected++;
            }
        }
        // A group made up of only open-drain or open-source lines leaves the mask empty, and the
        // bulk call is skipped.
        if (count_collected) {
            chip_guard g(gdev);
            if (!g.gc) return -ENODEV;
            int ret = gpio_chip_set_multiple(g.gc, b.mask, b.bits);
            if (ret) return ret;
        }
    }
    return 0;
}

// ---- directions and configuration ----

extern "C" int gpiod_set_config_nonotify(gpio_desc* desc, unsigned long config) {
    chip_guard g(desc->gdev);
    if (!g.gc) return -ENODEV;
    // A distinct code for chips without configuration support; gpio_set_bias and
    // gpiod_set_transitory treat it as success, because those settings are optional.
    if (!g.gc->set_config) return -ENOTSUPP;
    int ret = norm(g.gc->set_config(g.gc, (unsigned)gpio_chip_hwgpio(desc), config));
    // Recorded after the chip accepted it, so a refused debounce time does not replace the stored
    // one.
    if (!ret && gpio_config_param(config) == GPIO_CONFIG_INPUT_DEBOUNCE)
        desc->debounce_period_us = gpio_config_arg(config);
    return ret;
}

namespace {
// Sends the bias recorded in the flags to the chip: argument 1 for a pull, 0 for disabling. With
// no bias flag set, the chip's current setting is left alone.
int gpio_set_bias(gpio_desc* desc) {
    unsigned param;
    u32 arg = 1;
    if (gpiod_test_flag(desc, GPIOD_FLAG_BIAS_DISABLE)) {
        param = GPIO_CONFIG_BIAS_DISABLE;
        arg = 0;
    } else if (gpiod_test_flag(desc, GPIOD_FLAG_PULL_UP)) {
        param = GPIO_CONFIG_BIAS_PULL_UP;
    } else if (gpiod_test_flag(desc, GPIOD_FLAG_PULL_DOWN)) {
        param = GPIO_CONFIG_BIAS_PULL_DOWN;
    } else {
        return 0;
    }
    int ret = gpiod_set_config_nonotify(desc, gpio_config_pack(param, arg));
    return ret == -ENOTSUPP ? 0 : ret;
}

const char* desc_label(gpio_desc* desc) { return desc->label ? desc->label : "?"; }

// Takes a physical value; polarity and drive mode are the caller's business. IS_OUT is set only
// once the chip accepted the change, since it is what later allows writes.
int gpiod_direction_output_raw_commit(gpio_desc* desc, int value) {
    int ret = -EOPNOTSUPP;
    {
        chip_guard g(desc->gdev);
        if (!g.gc) return -ENODEV;
        unsigned off = (unsigned)gpio_chip_hwgpio(desc);
        if (g.gc->direction_output) {
            ret = gc_direction_output(g.gc, off, value);
        } else {
            // Without direction_output the chip may be output-only, in which case set is enough.
            // If the chip reports the line as an input, nothing here can turn it round, and the
            // call fails.
            if (g.gc->get_direction && gc_get_direction(g.gc, off) == 1) {
                pr_warn("gpio-%d (%s): %s: missing direction_output() operation\n", desc_to_gpio(desc),
                        desc_label(desc), "gpiod_direction_output_raw_commit");
                return -EIO;
            }
            if (!g.gc->set) {
                pr_warn("gpio-%d (%s): %s: missing set() and direction_output() operations\n", desc_to_gpio(desc),
                        desc_label(desc), "gpiod_direction_output_raw_commit");
                return -EIO;
            }
            ret = gc_set(g.gc, off, value);
        }
    }
    if (!ret) gpiod_set_flag(desc, GPIOD_FLAG_IS_OUT);
    return ret;
}
}  // namespace

extern "C" int gpiod_direction_input_nonotify(gpio_desc* desc) {
    int ret = 0;
    {
        chip_guard g(desc->gdev);
        if (!g.gc) return -ENODEV;
        unsigned off = (unsigned)gpio_chip_hwgpio(desc);
        // A chip that can switch a line to input but cannot read it is refused, as the input would
        // be of no use.
        if (!g.gc->get && g.gc->direction_input) {
            pr_warn("gpio-%d (%s): %s: missing get() but have direction_input()\n", desc_to_gpio(desc),
                    desc_label(desc), "gpiod_direction_input_nonotify");
            return -EIO;
        }
        if (g.gc->direction_input) {
            ret = gc_direction_input(g.gc, off);
        } else if (g.gc->get_direction) {
            // With no callback to switch, the request succeeds if the line is an input already. A
            // chip with neither callback is taken at its word, and ret stays 0.
            ret = gc_get_direction(g.gc, off);
            if (ret < 0) return ret;
            if (ret != 1) {
                pr_warn("gpio-%d (%s): %s: missing direction_input() operation and line is output\n",
                        desc_to_gpio(desc), desc_label(desc), "gpiod_direction_input_nonotify");
                return -EIO;
            }
            ret = 0;
        }
    }
    if (ret == 0) {
        // The flag is cleared first because the direction has already changed, even if setting the
        // bias then fails.
        gpiod_clear_flag(desc, GPIOD_FLAG_IS_OUT);
        ret = gpio_set_bias(desc);
    }
    return ret;
}

// Adds the change notice to the quiet version. gpiod_configure_flags calls the quiet one, because
// a request sends its own notice when it is complete.
extern "C" int gpiod_direction_input(gpio_desc* desc) {
    VALIDATE_DESC(desc);
    int ret = gpiod_direction_input_nonotify(desc);
    if (ret == 0) gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
    return ret;
}

extern "C" int gpiod_direction_output_nonotify(gpio_desc* desc, int value) {
    // An enabled interrupt line must stay an input. Once the interrupt is disabled the switch is
    // allowed, even though the line is still marked as used for one.
    if (gpiod_test_flag(desc, GPIOD_FLAG_USED_AS_IRQ) && gpiod_test_flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED)) {
        pr_err("gpio-%d (%s): %s: tried to set a GPIO tied to an IRQ as output\n", desc_to_gpio(desc),
               desc_label(desc), "gpiod_direction_output_nonotify");
        return -EIO;
    }
    // From here on value is physical. For an active-low line, logical 1 becomes 0.
    if (gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW)) value = !value;
    else value = !!value;
    int ret;
    if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN)) {
        // Hardware support is tried first, and any error selects emulation. Then a physical 1 must
        // not be driven and goes to the input path, while a physical 0 can be driven as usual.
        // Open source below swaps the two values.
        ret = gpiod_set_config_nonotify(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_OPEN_DRAIN, 0));
        if (!ret) goto set_output_value;
        if (value) goto set_output_flag;
    } else if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_SOURCE)) {
        ret = gpiod_set_config_nonotify(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_OPEN_SOURCE, 0));
        if (!ret) goto set_output_value;
        if (!value) goto set_output_flag;
    } else {
        // Push-pull is the ordinary mode, so the result is ignored and chips without this setting
        // carry on.
        gpiod_set_config_nonotify(desc, gpio_config_pack(GPIO_CONFIG_DRIVE_PUSH_PULL, 0));
    }
set_output_value:
    ret = gpio_set_bias(desc);
    if (ret) return ret;
    return gpiod_direction_output_raw_commit(desc, value);
set_output_flag:
    // Emulated drive: the line floats as an input and counts as an output.
    ret = gpiod_direction_input_nonotify(desc);
    if (ret) return ret;
    // The input switch above cleared this flag. It has to be set again, or gpiod_write_array would
    // answer -EPERM for a line the consumer asked to be an output.
    gpiod_set_flag(desc, GPIOD_FLAG_IS_OUT);
    return 0;
}

extern "C" int gpiod_direction_output(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    int ret = gpiod_direction_output_nonotify(desc, value);
    if (ret == 0) gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
    return ret;
}

extern "C" int gpiod_direction_output_raw(gpio_desc* desc, int value) {
    VALIDATE_DESC(desc);
    int ret = gpiod_direction_output_raw_commit(desc, value);
    if (ret == 0) gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
    return ret;
}

extern "C" int gpiod_get_direction(gpio_desc* desc) {
    if (!desc || IS_ERR(desc)) return -EINVAL;
    chip_guard g(desc->gdev);
    if (!g.gc) return -ENODEV;
    // A released open-drain line is an input in hardware but still an output to its user, so the
    // answer is given without asking the chip, which would also make IS_OUT wrong.
    if (gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN) && gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT)) return 0;
    int ret = gc_get_direction(g.gc, (unsigned)gpio_chip_hwgpio(desc));
    if (ret < 0) return ret;
    // The cached flag follows each successful reading: 0 is output, 1 is input.
    gpiod_assign_flag(desc, GPIOD_FLAG_IS_OUT, !ret);
    return ret;
}

extern "C" int gpiod_set_config(gpio_desc* desc, unsigned long config) {
    VALIDATE_DESC(desc);
    int ret = gpiod_set_config_nonotify(desc, config);
    // Listeners are told only after success, and just for the parameters listed here; other
    // settings change without a notice.
    if (!ret) {
        switch (gpio_config_param(config)) {
        case 1: case 3: case 5: case 6: case 7: case 8: case 11:
            gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
        }
    }
    return ret;
}

extern "C" int gpiod_set_debounce_us(gpio_desc* desc, unsigned int debounce) {
    return gpiod_set_config(desc, gpio_config_pack(GPIO_CONFIG_INPUT_DEBOUNCE, debounce));
}

extern "C" int gpiod_set_transitory(gpio_desc* desc, bool transitory) {
    VALIDATE_DESC(desc);
    gpiod_assign_flag(desc, GPIOD_FLAG_TRANSITORY, transitory);
    // The argument is inverted, because the chip is asked about keeping its state: transitory true
    // sends 0. The flag set above remains even if the chip has no support, which is not an error.
    int ret = gpiod_set_config_nonotify(desc, gpio_config_pack(GPIO_CONFIG_PERSIST_STATE, !transitory));
    return ret == -ENOTSUPP ? 0 : ret;
}

extern "C" void gpiod_toggle_active_low(gpio_desc* desc) {
    VALIDATE_DESC_VOID(desc);
    // One atomic flip, since other bits of the same word may be changed at the same time; a
    // separate read and write could lose such a change.
    __atomic_fetch_xor(&desc->flags, 1ul << GPIOD_FLAG_ACTIVE_LOW, __ATOMIC_SEQ_CST);
    gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
}

extern "C" int gpiod_is_active_low(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    return gpiod_test_flag(desc, GPIOD_FLAG_ACTIVE_LOW);
}

extern "C" int gpiod_cansleep(const gpio_desc* desc) {
    VALIDATE_DESC(desc);
    return desc->gdev->can_sleep;
}

// The text is copied, so the caller may free its own. A null name removes the label, and messages
// then show "?".
extern "C" int gpiod_set_consumer_name(gpio_desc* desc, const char* name) {
    VALIDATE_DESC(desc);
    int ret = desc_set_label(desc, name);
    if (!ret) gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_CONFIG);
    return ret;
}

extern "C" int gpiod_to_irq(const gpio_desc* desc) {
    // Unlike the value functions, null is an error here, because 0 could be mistaken for an
    // interrupt number.
    if (!desc || IS_ERR(desc)) return -EINVAL;
    chip_guard g(desc->gdev);
    if (!g.gc) return -ENODEV;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    if (g.gc->to_irq) {
        int retirq = g.gc->to_irq(g.gc, offset);
        // 0 is not a valid interrupt, so it is replaced by an error; callers can treat anything
        // not negative as usable.
        return retirq ? retirq : -ENXIO;
    }
    // An interrupt chip without to_irq means that registration has not got that far, so a retry
    // makes sense. With no interrupt chip the refusal is final.
    return g.gc->irq.chip ? -EPROBE_DEFER : -ENXIO;
}

// ---- interrupt lines ----

extern "C" int gpiochip_lock_as_irq(gpio_chip* gc, unsigned int offset) {
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc)) return (int)PTR_ERR(desc);
    // The cached direction may be stale, so it is refreshed, except on chips that may sleep.
    if (!gc->can_sleep && gc->get_direction) {
        int dir = gpiod_get_direction(desc);
        if (dir < 0) {
            pr_err("(%s): %s: cannot get GPIO direction\n", gc->label, "gpiochip_lock_as_irq");
            return dir;
        }
    }
    // A plain output cannot serve as an interrupt source. Open drain is let through, because a
    // released line can still be pulled low from outside.
    if (gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT) && !gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN)) {
        pr_err("(%s): %s: tried to flag a GPIO set as output for IRQ\n", gc->label, "gpiochip_lock_as_irq");
        return -EIO;
    }
    // USED_AS_IRQ lasts until gpiochip_unmark_irq_line, while IRQ_IS_ENABLED goes on and off with
    // the disable and enable calls in between.
    gpiod_set_flag(desc, GPIOD_FLAG_USED_AS_IRQ);
    gpiod_set_flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED);
    return 0;
}

extern "C" void gpiochip_unmark_irq_line(gpio_chip* gc, unsigned int offset) {
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc)) return;
    gpiod_clear_flag(desc, GPIOD_FLAG_USED_AS_IRQ);
    gpiod_clear_flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED);
}

extern "C" void gpiochip_disable_irq(gpio_chip* gc, unsigned int offset) {
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc)) return;
    WARN_ON(!gpiod_test_flag(desc, GPIOD_FLAG_USED_AS_IRQ));
    // Only the enabled mark goes; the line stays reserved for the interrupt, so it can be enabled
    // again without locking it anew.
    gpiod_clear_flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED);
}

extern "C" void gpiochip_enable_irq(gpio_chip* gc, unsigned int offset) {
    gpio_desc* desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc)) return;
    WARN_ON(!gpiod_test_flag(desc, GPIOD_FLAG_USED_AS_IRQ) ||
            (gpiod_test_flag(desc, GPIOD_FLAG_IS_OUT) && !gpiod_test_flag(desc, GPIOD_FLAG_OPEN_DRAIN)));
    gpiod_set_flag(desc, GPIOD_FLAG_IRQ_IS_ENABLED);
}

// Keeps the provider's module loaded while the interrupt is requested and marks the line.
// gpiochip_irq_relres undoes both, and a failed lock gives the module reference back right here.
extern "C" int gpiochip_irq_reqres(irq_data* d) {
    gpio_chip* gc = (gpio_chip*)irq_data_get_irq_chip_data(d);
    gpio_chip_device* gdev = gc->gpiodev;
    if (!gdev || !try_module_get(gdev->owner)) return -ENODEV;
    int ret = gpiochip_lock_as_irq(gc, (unsigned)d->hwirq);
    if (ret) {
        pr_err("(%s): unable to lock HW IRQ %u for IRQ\n", gc->label, (unsigned)d->hwirq);
        module_put(gdev->owner);
        return ret;
    }
    return 0;
}

extern "C" void gpiochip_irq_relres(irq_data* d) {
    gpio_chip* gc = (gpio_chip*)irq_data_get_irq_chip_data(d);
    gpiochip_unmark_irq_line(gc, (unsigned)d->hwirq);
    module_put(gc->gpiodev->owner);
}

// ---- requests by the chip itself ----

extern "C" gpio_desc* gpiochip_request_own_desc(gpio_chip* gc, unsigned int hwnum, const char* label, u32 lflags,
                                                unsigned dflags) {
    gpio_desc* desc = gpiochip_get_desc(gc, hwnum);
    if (IS_ERR(desc)) {
        pr_err("(%s): failed to get GPIO %s descriptor\n", gc->label, label ? label : "(default)");
        return desc;
    }
    // Calls the commit step directly, without module or device references: a chip holding a
    // reference on its own module could not be unloaded. Such a line must go back through
    // gpiochip_free_own_desc, since gpiod_free would drop references that were not taken.
    int ret = gpiod_request_commit(desc, label);
    if (ret < 0) return (gpio_desc*)ERR_PTR(ret);
    ret = gpiod_configure_flags(desc, label, lflags, dflags);
    if (ret) {
        // Also clears any polarity, drive or bias flags that gpiod_configure_flags set before it
        // failed.
        gpiod_free_commit(desc);
        pr_err("(%s): setup of own GPIO %s failed\n", gc->label, label ? label : "(default)");
        return (gpio_desc*)ERR_PTR(ret);
    }
    gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_REQUESTED);
    return desc;
}

extern "C" void gpiochip_free_own_desc(gpio_desc* desc) {
    if (desc) gpiod_free_commit(desc);
}

extern "C" int gpiod_hog(gpio_desc* desc, const char* name, gpio_line_lookup_flags lflags, gpiod_request_flags dflags) {
    // The mark is set first, so a line that is already hogged reports success and keeps its
    // present state.
    if (gpiod_test_and_set_flag(desc, GPIOD_FLAG_IS_HOGGED)) return 0;
    gpio_chip_device* gdev = desc->gdev;
    int hwnum = gpio_chip_hwgpio(desc);
    gpio_desc* local;
    {
        chip_guard g(gdev);
        if (!g.gc) return -ENODEV;
        local = gpiochip_request_own_desc(g.gc, (unsigned)hwnum, name, lflags, dflags);
    }
    if (IS_ERR(local)) {
        // Without this a later attempt would find the mark and report success for a line nobody
        // holds.
        gpiod_clear_flag(desc, GPIOD_FLAG_IS_HOGGED);
        pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, gdev->label, hwnum,
               (int)PTR_ERR(local));
        return (int)PTR_ERR(local);
    }
    gpiod_set_flag(desc, GPIOD_FLAG_IS_HOGGED);
    return 0;
}

// Records polarity, drive and bias in the descriptor before touching the direction, because the
// direction functions read those flags to work out the physical level and the electrical set-up.
extern "C" int gpiod_configure_flags(gpio_desc* desc, const char* con_id, gpio_line_lookup_flags lflags, gpiod_request_flags dflags) {
    const char* label = desc->label ? desc->label : "?";
    if (lflags & GPIO_LOOKUP_ACTIVE_LOW) gpiod_set_flag(desc, GPIOD_FLAG_ACTIVE_LOW);
    if (lflags & GPIO_LOOKUP_OPEN_DRAIN) {
        gpiod_set_flag(desc, GPIOD_FLAG_OPEN_DRAIN);
    } else if (dflags & GPIOD_FLAGS_BIT_OPEN_DRAIN) {
        gpiod_set_flag(desc, GPIOD_FLAG_OPEN_DRAIN);
        pr_warn("gpio-%d (%s): enforced open drain please flag it properly in DT/ACPI DSDT/board file\n",
                desc_to_gpio(desc), label);
    }
    if (lflags & GPIO_LOOKUP_OPEN_SOURCE) gpiod_set_flag(desc, GPIOD_FLAG_OPEN_SOURCE);
    unsigned bias = !!(lflags & GPIO_LOOKUP_PULL_UP) + !!(lflags & GPIO_LOOKUP_PULL_DOWN) +
                    !!(lflags & GPIO_LOOKUP_BIAS_DISABLE);
    // At most one bias may be chosen: pull-up together with pull-down counts 2 and is rejected.
    // Flags set before this point stay until the caller frees the line.
    if (bias > 1) {
        pr_err("gpio-%d (%s): multiple pull-up, pull-down or pull-disable enabled, invalid configuration\n",
               desc_to_gpio(desc), label);
        return -EINVAL;
    }
    // The bias is only recorded here. It reaches the chip when a direction is set, so a request
    // without a direction leaves it unapplied.
    if (lflags & GPIO_LOOKUP_PULL_UP) gpiod_set_flag(desc, GPIOD_FLAG_PULL_UP);
    else if (lflags & GPIO_LOOKUP_PULL_DOWN) gpiod_set_flag(desc, GPIOD_FLAG_PULL_DOWN);
    else if (lflags & GPIO_LOOKUP_BIAS_DISABLE) gpiod_set_flag(desc, GPIOD_FLAG_BIAS_DISABLE);
    int ret = gpiod_set_transitory(desc, lflags & GPIO_LOOKUP_TRANSITORY);
    if (ret < 0) return ret;
    // The consumer asked for no particular direction, so the line stays as it was found.
    if (!(dflags & GPIOD_FLAGS_BIT_DIR_SET)) return 0;
    (void)con_id;
    // The initial value is logical: on an active-low line the value bit drives the pin low.
    if (dflags & GPIOD_FLAGS_BIT_DIR_OUT) return gpiod_direction_output_nonotify(desc, !!(dflags & GPIOD_FLAGS_BIT_DIR_VAL));
    return gpiod_direction_input_nonotify(desc);
}

// ---- consumer lookup ----

namespace {
// One line of a board table. A null con_id fits any function name, and an entry with a null key
// ends the table, so a table without one would be read past its end.
struct gpio_lookup_entry {
    const char* key;  // chip label, or line name with hardware number 0xffff
    u16 chip_hwnum;
    const char* con_id;
    unsigned idx;
    u32 flags;
};
struct gpio_board_lookup {
    list_head list;
    const char* dev_id;
    gpio_lookup_entry table[];
};
LIST_HEAD(gpio_lookup_list);
DEFINE_MUTEX(gpio_lookup_lock);

// Finds the first table for the device, then the first entry that fits index and function. flags
// is written just on a match, and the descriptor comes back without a reference.
gpio_desc* gpio_desc_table_match(device* dev, const char* con_id, unsigned idx, u32* flags) {
    mutex_guard g(&gpio_lookup_lock);
    const char* dev_id = dev ? dev_name(dev) : nullptr;
    gpio_board_lookup* table = nullptr;
    gpio_board_lookup* t;
    list_for_each_entry(t, &gpio_lookup_list, list) {
        // Two names are compared as text. If either is missing, they match only when both are, so
        // a table without dev_id serves lookups made without a device.
        if (t->dev_id && dev_id ? !strcmp(t->dev_id, dev_id) : t->dev_id == dev_id) {
            table = t;
            break;
        }
    }
    if (!table) return (gpio_desc*)ERR_PTR(-ENOENT);
    for (gpio_lookup_entry* p = table->table; p->key; p++) {
        if (p->idx != idx) continue;
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id))) continue;
        if (p->chip_hwnum == 0xffff) {
            gpio_desc* desc = gpio_name_to_desc(p->key);
            // The named line may belong to a chip that has not registered yet, so the consumer is
            // asked to retry.
            if (!desc) return (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
            *flags = p->flags;
            return desc;
        }
        gpio_chip_device* gdev = gpio_device_find_by_label(p->key);
        if (!gdev) return (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
        if (p->chip_hwnum >= gdev->ngpio) {
            pr_err("requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx, p->chip_hwnum,
                   gdev->ngpio - 1u, gdev->label);
            put_device(&gdev->dev);
            return (gpio_desc*)ERR_PTR(-EINVAL);
        }
        gpio_desc* desc = &gdev->descs[p->chip_hwnum];
        put_device(&gdev->dev);
        *flags = p->flags;
        return desc;
    }
    return (gpio_desc*)ERR_PTR(-ENOENT);
}

const char* const gpio_suffixes[] = {"gpios", "gpio"};

// The reference carries two arguments, the line offset and the flags. The flags are already lookup
// flags here, so nothing like of_convert_gpio_flags is applied.
gpio_desc* swnode_find_gpio(fwnode_handle* fwnode, const char* con_id, unsigned idx, u32* flags) {
    int last = -ENOENT;
    for (const char* suffix : gpio_suffixes) {
        char prop[32];
        if (con_id) snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else snprintf(prop, sizeof(prop), "%s", suffix);
        fwnode_ref_args args;
        int ret = fwnode_reference_args(fwnode, prop, nullptr, 2, idx, &args);
        // Ends the search with a deferral; trying the next suffix could hide the retry behind a
        // plain -ENOENT.
        if (ret == -ENOTCONN) return (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
        if (ret) {
            last = ret;
            continue;
        }
        gpio_chip_device* gdev = gpio_device_find_by_fwnode(args.fwnode);
        // If no chip was registered with this node, the node's name is compared with the chip
        // labels.
        if (!gdev) gdev = gpio_device_find_by_label(fwnode_node_name(args.fwnode));
        fwnode_handle_drop(args.fwnode);
        if (!gdev) return (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
        gpio_desc* desc = gpio_device_get_desc(gdev, (unsigned)args.args[0]);
        *flags = (u32)args.args[1];
        put_device(&gdev->dev);
        return desc;
    }
    return (gpio_desc*)ERR_PTR(last);
}

gpio_desc* gpiod_find_by_fwnode(fwnode_handle* fwnode, const char* con_id, unsigned idx, u32* lookupflags) {
    if (is_of_node(fwnode)) return of_gpio_find(to_of_node(fwnode), con_id, idx, lookupflags);
    if (swnode_check(fwnode)) return swnode_find_gpio(fwnode, con_id, idx, lookupflags);
    // The caller reads -ENOENT as leave to go on to the secondary node and the board tables.
    return (gpio_desc*)ERR_PTR(-ENOENT);
}

// Search order is the firmware node, its secondary node, then the board tables. The next source is
// tried only after -ENOENT, so a deferral from an earlier one reaches the consumer.
gpio_desc* gpiod_lookup_and_request(device* consumer, fwnode_handle* fwnode, const char* con_id, unsigned idx,
                                  unsigned flags, const char* label, bool platform_lookup_allowed) {
    u32 lookupflags = 0;
    gpio_desc* desc = (gpio_desc*)ERR_PTR(-ENOENT);
    {
        int sidx = srcu_read_lock(devices_srcu());
        if (fwnode) {
            desc = gpiod_find_by_fwnode(fwnode, con_id, idx, &lookupflags);
            if (PTR_ERR(desc) == -ENOENT && fwnode->secondary)
                desc = gpiod_find_by_fwnode(fwnode->secondary, con_id, idx, &lookupflags);
        }
        srcu_read_unlock(devices_srcu(), sidx);
    }
    // A line marked shared is not handed out directly. The result is dropped and the board tables
    // are asked instead, even for callers that had ruled them out.
    if (!IS_ERR(desc) && gpiod_test_flag(desc, GPIOD_FLAG_SHARED)) {
        desc = (gpio_desc*)ERR_PTR(-ENOENT);
        platform_lookup_allowed = true;
    }
    if (PTR_ERR(desc) == -ENOENT && platform_lookup_allowed)
        desc = gpio_desc_table_match(consumer, con_id, idx, &lookupflags);
    if (IS_ERR(desc)) return desc;
    int ret = gpiod_request(desc, label);
    if (ret) {
        // A nonexclusive caller gets the busy line as it is: it is not configured again, so the
        // first user's polarity, drive and direction stay in force.
        if (!(ret == -EBUSY && (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE))) return (gpio_desc*)ERR_PTR(ret);
        pr_info("nonexclusive access to GPIO for %s, consider updating your code to using gpio-shared-proxy\n",
                con_id ? con_id : "(default)");
        return desc;
    }
    ret = gpiod_configure_flags(desc, con_id, lookupflags, flags);
    if (ret < 0) {
        // The line was requested above, so it has to be released here, which also clears the flags
        // set so far.
        gpiod_put(desc);
        pr_err("setup of GPIO %s failed: %d\n", con_id ? con_id : "(default)", ret);
        return (gpio_desc*)ERR_PTR(ret);
    }
    // Sent after configuration, so listeners find the line in its final state.
    gpiod_notify_line_change(desc, GPIO_LINE_CHANGED_REQUESTED);
    return desc;
}
}  // namespace

extern "C" gpio_desc* fwnode_gpiod_get_index(fwnode_handle* fwnode, const char* con_id, int index, unsigned flags,
                                             const char* label) {
    return gpiod_lookup_and_request(nullptr, fwnode, con_id, (unsigned)index, flags, label, false);
}

extern "C" gpio_desc* gpiod_get_by_index(device* dev, const char* con_id, unsigned idx, unsigned flags) {
    fwnode_handle* fwnode = dev ? dev->fwnode : nullptr;
    // The line is labelled with the function name, or with the device's name if no function was
    // given.
    const char* label = con_id ? con_id : (dev ? dev_name(dev) : "?");
    return gpiod_lookup_and_request(dev, fwnode, con_id, idx, flags, label, true);
}

extern "C" gpio_desc* gpiod_get_by_index_optional(device* dev, const char* con_id, unsigned idx, unsigned flags) {
    gpio_desc* desc = gpiod_get_by_index(dev, con_id, idx, flags);
    // Only a line that does not exist becomes null. -EPROBE_DEFER and other errors are passed on,
    // so callers must still test for error pointers.
    return PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}

extern "C" gpio_desc* gpiod_get(device* dev, const char* con_id, unsigned flags) {
    return gpiod_get_by_index(dev, con_id, 0, flags);
}

extern "C" gpio_desc* gpiod_get_optional(device* dev, const char* con_id, unsigned flags) {
    return gpiod_get_by_index_optional(dev, con_id, 0, flags);
}

extern "C" int gpiod_line_count(device* dev, const char* con_id) {
    int count = -ENOENT;
    fwnode_handle* fwnode = dev ? dev->fwnode : nullptr;
    if (fwnode && is_of_node(fwnode)) count = of_gpio_line_count(to_of_node(fwnode), con_id);
    else if (fwnode && swnode_check(fwnode)) count = swnode_gpio_line_count(fwnode, con_id);
    // The board tables are consulted only if the firmware gave no count.
    if (count < 0) {
        mutex_guard g(&gpio_lookup_lock);
        count = 0;
        const char* dev_id = dev ? dev_name(dev) : nullptr;
        gpio_board_lookup* t;
        list_for_each_entry(t, &gpio_lookup_list, list) {
            if (!(t->dev_id && dev_id ? !strcmp(t->dev_id, dev_id) : t->dev_id == dev_id)) continue;
            // Stricter than the lookup: an entry without con_id is counted just when the caller
            // passes none either. Asking for "reset" counts entries named "reset" and leaves
            // unnamed ones out.
            for (gpio_lookup_entry* p = t->table; p->key; p++)
                if ((con_id && p->con_id && !strcmp(con_id, p->con_id)) || (!con_id && !p->con_id)) count++;
            break;
        }
        if (!count) count = -ENOENT;
    }
    return count;
}

extern "C" int gpiod_function_count(device* dev, const char* function) { return gpiod_line_count(dev, function); }

int swnode_gpio_line_count(const fwnode_handle* fwnode, const char* con_id) {
    for (const char* suffix : gpio_suffixes) {
        char prop[32];
        if (con_id) snprintf(prop, sizeof(prop), "%s-%s", con_id, suffix);
        else snprintf(prop, sizeof(prop), "%s", suffix);
        int count = 0;
        fwnode_ref_args args;
        // Asks for index 0, 1, 2 and so on until one fails, so the failing index is the count.
        // Each successful query returns a referenced node that has to be dropped. The first suffix
        // with any entry decides.
        while (!fwnode_reference_args(fwnode, prop, nullptr, 2, (unsigned)count, &args)) {
            fwnode_handle_drop(args.fwnode);
            count++;
        }
        if (count) return count;
    }
    return -ENOENT;
}

// ---- start-up ----

namespace {
// Registers the bus, the stub driver and the device numbers in that order; a failure undoes the
// earlier steps in reverse.
int gpiolib_dev_init() {
    int ret = bus_register(&gpio_bus_type);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO bus type\n");
        return ret;
    }
    ret = driver_register(&gpio_stub_drv);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO stub driver\n");
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    ret = alloc_chrdev_region(&gpio_devt, 0, 256, "gpiochip");
    if (ret < 0) {
        pr_err("gpiolib: failed to allocate char dev region\n");
        driver_unregister(&gpio_stub_drv);
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    // Chips that register from now on set up their own character device; the loop below does it
    // for those already on the list.
    gpiolib_initialized = true;
    mutex_guard g(&gpio_devices_lock);
    gpio_chip_device* gdev;
    list_for_each_entry(gdev, &gpio_devices, list) {
        if (!gdev->chip) {
            pr_err("Underlying GPIO chip is gone\n");
            continue;
        }
        ret = gpiochip_setup_dev(gdev);
        if (ret) {
            put_device(&gdev->dev);
            pr_err("Failed to initialize gpio device (%d)\n", ret);
        }
    }
    return 0;
}
}  // namespace

// Runs early in boot, ahead of ordinary device drivers, so most chips find the bus ready. Chips
// that come even earlier are caught up in the loop above.
core_initcall(gpiolib_dev_init);
