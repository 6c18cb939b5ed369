// GPIO lookup in the device tree: specifiers read from "<function>-gpios"
// properties and translated through the providing chip, counting, the
// tree set-up of a chip and its hogs.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "gpiolib.h"

// Device-tree GPIO flags (the second cell).
#define OF_GPIO_ACTIVE_LOW 0x1u
#define OF_GPIO_SINGLE_ENDED 0x2u
#define OF_GPIO_OPEN_DRAIN 0x4u
#define OF_GPIO_TRANSITORY 0x8u
#define OF_GPIO_PULL_UP 0x10u
#define OF_GPIO_PULL_DOWN 0x20u
#define OF_GPIO_PULL_DISABLE 0x40u

// The node has been hogged by a registration of its chip.
#define OF_POPULATED_HOG 0x10ul

namespace {
// Example: 0x3 gives ACTIVE_LOW plus OPEN_SOURCE, and 0x7 gives ACTIVE_LOW plus OPEN_DRAIN. The
// open-drain bit is read only together with single-ended, so 0x4 alone gives no drive flag at all.
u32 of_convert_gpio_flags(u32 flags) {
    u32 lflags = 0;
    if (flags & OF_GPIO_ACTIVE_LOW) lflags |= GPIO_LOOKUP_ACTIVE_LOW;
    if (flags & OF_GPIO_SINGLE_ENDED)
        lflags |= (flags & OF_GPIO_OPEN_DRAIN) ? GPIO_LOOKUP_OPEN_DRAIN : GPIO_LOOKUP_OPEN_SOURCE;
    if (flags & OF_GPIO_TRANSITORY) lflags |= GPIO_LOOKUP_TRANSITORY;
    if (flags & OF_GPIO_PULL_UP) lflags |= GPIO_LOOKUP_PULL_UP;
    if (flags & OF_GPIO_PULL_DOWN) lflags |= GPIO_LOOKUP_PULL_DOWN;
    if (flags & OF_GPIO_PULL_DISABLE) lflags |= GPIO_LOOKUP_BIAS_DISABLE;
    return lflags;
}

// Two-cell translation: cell 0 is the line offset, cell 1 the flags. Returns the offset or a
// negative errno. A null flags pointer is allowed, because of_find_gpio_device_by_xlate calls the
// translator just to see whether it accepts the specifier.
int of_gpio_simple_xlate(gpio_chip* gc, const of_ref_args* gpiospec, u32* flags) {
    if (gc->of_gpio_n_cells != 2) {
        WARN_ON(1);
        return -EINVAL;
    }
    if (gpiospec->args_count < 2) {
        WARN_ON(1);
        return -EINVAL;
    }
    if (gpiospec->args[0] >= gc->ngpio) return -EINVAL;
    if (flags) *flags = gpiospec->args[1];
    return (int)gpiospec->args[0];
}

// Three-cell translation: instance, line offset, flags. The instance callback decides whether this
// chip is the one meant, and without a callback no specifier is accepted.
int of_gpio_threecell_xlate(gpio_chip* gc, const of_ref_args* gpiospec, u32* flags) {
    if (gpiospec->args_count != 3) {
        WARN_ON(1);
        return -EINVAL;
    }
    if (!gc->of_node_instance_match || !gc->of_node_instance_match(gc, gpiospec->args[0])) return -EINVAL;
    if (gpiospec->args[1] >= gc->ngpio) return -EINVAL;
    if (flags) *flags = gpiospec->args[2];
    return (int)gpiospec->args[1];
}

// The device comes back with a reference that the caller must drop with put_device; a refused
// specifier drops it here. A device whose chip pointer is null is still returned, and the caller
// turns that into -ENODEV.
gpio_chip_device* of_find_gpio_device_by_xlate(const of_ref_args* specifier) {
    gpio_chip_device* gdev = gpio_device_find_by_fwnode(of_fwnode_handle(specifier->np));
    if (!gdev) return nullptr;
    gpio_chip* gc = gdev->chip;
    if (gc && gc->of_xlate && gc->of_xlate(gc, specifier, nullptr) < 0) {
        put_device(&gdev->dev);
        return nullptr;
    }
    return gdev;
}

gpio_desc* of_xlate_and_get_gpiod_flags(gpio_chip* gc, const of_ref_args* specifier, u32* flags) {
    // The count is compared before of_xlate runs, so a chip's translator is not handed a specifier
    // with a different number of cells than the chip declares.
    if (gc->of_gpio_n_cells != (unsigned)specifier->args_count) return (gpio_desc*)ERR_PTR(-EINVAL);
    int ret = gc->of_xlate(gc, specifier, flags);
    if (ret < 0) return (gpio_desc*)ERR_PTR(ret);
    return gpiochip_get_desc(gc, (unsigned)ret);
}

// For "cs-gpios" the polarity comes from the SPI child, not from the flags cell. Example: index 1
// and a child with reg 1 but no "spi-cs-high" end up active low even if the cell said 0; with
// "spi-cs-high" the active-low bit is removed.
void of_gpio_flags_quirks(const of_node* np, const char* propname, u32* flags, int index) {
    if (strcmp(propname, "cs-gpios") || !of_find_property(np, "cs-gpios", nullptr)) return;
    for (of_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        u32 cs;
        if (of_property_read_u32_at(child, "reg", 0, &cs) || (int)cs != index) continue;
        if (of_property_read_bool(child, "spi-cs-high")) {
            if (*flags & OF_GPIO_ACTIVE_LOW) {
                pr_warn("%s GPIO handle specifies active low - ignored\n", child->full_name);
                *flags &= ~OF_GPIO_ACTIVE_LOW;
            }
        } else {
            if (!(*flags & OF_GPIO_ACTIVE_LOW)) pr_info("%s enforce active low on GPIO handle\n", child->full_name);
            *flags |= OF_GPIO_ACTIVE_LOW;
        }
        // The first child whose "reg" equals the index decides; later children with the same
        // number are not looked at.
        break;
    }
}

gpio_desc* of_get_named_gpiod_flags(const of_node* np, const char* propname, int index, u32* flags) {
    of_ref_args specifier;
    int ret = of_parse_phandle_map_args(np, propname, "gpio", index, &specifier);
    if (ret) return (gpio_desc*)ERR_PTR(ret);
    gpio_chip_device* gdev = of_find_gpio_device_by_xlate(&specifier);
    // No device accepted the specifier, which is reported as a provider that may still register,
    // so that the consumer's probe is tried again.
    if (!gdev) return (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
    gpio_desc* desc = gdev->chip ? of_xlate_and_get_gpiod_flags(gdev->chip, &specifier, flags)
                                 : (gpio_desc*)ERR_PTR(-ENODEV);
    if (!IS_ERR(desc)) of_gpio_flags_quirks(np, propname, flags, index);
    // The reference covers the translation only. The descriptor goes back without one;
    // gpiod_request takes its own.
    put_device(&gdev->dev);
    return desc;
}

const char* const gpio_suffixes[] = {"gpios", "gpio"};

// With con_id "reset" the two suffixes give "reset-gpios" and then "reset-gpio"; a null con_id
// gives the bare suffix. snprintf cuts names that do not fit the buffer.
void gpio_prop_name(char* prop, size_t size, const char* con_id, const char* suffix) {
    if (con_id) snprintf(prop, size, "%s-%s", con_id, suffix);
    else snprintf(prop, size, "%s", suffix);
}
}  // namespace

extern "C" gpio_desc* of_gpio_get_named(const of_node* np, const char* propname, int index, u32* of_flags) {
    return of_get_named_gpiod_flags(np, propname, index, of_flags);
}

extern "C" gpio_desc* of_gpio_find(of_node* np, const char* con_id, unsigned idx, u32* lflags) {
    gpio_desc* desc = (gpio_desc*)ERR_PTR(-ENOENT);
    u32 of_flags = 0;
    for (const char* suffix : gpio_suffixes) {
        char prop[32];
        gpio_prop_name(prop, sizeof(prop), con_id, suffix);
        desc = of_get_named_gpiod_flags(np, prop, (int)idx, &of_flags);
        // Only -ENOENT moves on to the next suffix. Stopping on other errors matters for
        // -EPROBE_DEFER: a miss on the second name would otherwise replace it and the consumer
        // would not retry.
        if (PTR_ERR(desc) != -ENOENT) break;
    }
    // The quirk lookups of this system (two) find nothing either.
    if (IS_ERR(desc)) return desc;
    *lflags = of_convert_gpio_flags(of_flags);
    return desc;
}

extern "C" int of_gpio_line_count(const of_node* np, const char* con_id) {
    int ret = -ENOENT;
    if (con_id && !strcmp(con_id, "cs")) {
        // These controllers list their chip selects in a plain "gpios" property. If that yields no
        // entries, the usual "cs-gpios" and "cs-gpio" names are still tried.
        static const char* const spi[] = {"fsl,spi", "aeroflexgaisler,spictrl", "ibm,ppc4xx-spi", nullptr};
        if (of_compatible_list_score(np, spi) > 0) {
            ret = of_count_phandle_entries(np, "gpios", "#gpio-cells");
            if (ret > 0) return ret;
        }
    }
    for (const char* suffix : gpio_suffixes) {
        char prop[32];
        gpio_prop_name(prop, sizeof(prop), con_id, suffix);
        ret = of_count_phandle_entries(np, prop, "#gpio-cells");
        if (ret > 0) return ret;
    }
    // Zero entries become -ENOENT, so callers see either a positive count or an error.
    return ret < 0 ? ret : -ENOENT;
}

// Must run before of_gpiochip_add_hogs, which translates through the of_xlate and cell count
// chosen here. A driver that sets its own of_xlate keeps it, together with its own cell count.
extern "C" int of_gpiochip_setup(gpio_chip* gc) {
    of_node* np = to_of_node(gc->gpiodev->dev.fwnode);
    if (!np) return 0;
    if (!gc->of_xlate) {
        if (gc->of_gpio_n_cells == 3) {
            if (!gc->of_node_instance_match) return -EINVAL;
            gc->of_xlate = of_gpio_threecell_xlate;
        } else {
            gc->of_gpio_n_cells = 2;
            gc->of_xlate = of_gpio_simple_xlate;
        }
    }
    // of_gpiochip_add_hog writes this many cells into a specifier's argument array, so a larger
    // count has to be refused up front.
    if (gc->of_gpio_n_cells > OF_MAX_PHANDLE_ARGS) return -EINVAL;
    return 0;
}

// Clears the hog marks so that a later registration on the same node requests its hogs again; with
// the mark left set, of_gpiochip_add_hogs would skip them.
extern "C" void of_gpiochip_teardown(gpio_chip* gc) {
    of_node* np = gc->gpiodev ? to_of_node(gc->gpiodev->dev.fwnode) : nullptr;
    if (!np) return;
    for (of_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child))
        if (of_property_read_bool(child, "gpio-hog")) child->flags &= ~OF_POPULATED_HOG;
}

namespace {
int of_gpiochip_add_hog(gpio_chip* gc, of_node* hog) {
    int count = of_property_count_elems_of_size(hog, "gpios", 4);
    if (count < 0) return count;
    unsigned cells = gc->of_gpio_n_cells ? gc->of_gpio_n_cells : 2;
    // A hog's "gpios" holds bare cells with no phandle. With two cells, four values describe two
    // lines, while three values are malformed.
    if (count % (int)cells) return -EINVAL;
    unsigned dflags;
    if (of_property_read_bool(hog, "input")) dflags = GPIOD_IN;
    else if (of_property_read_bool(hog, "output-low")) dflags = GPIOD_OUT_LOW;
    else if (of_property_read_bool(hog, "output-high")) dflags = GPIOD_OUT_HIGH;
    else {
        // A hog without a state is skipped with 0, so it does not make the whole chip registration
        // fail.
        pr_warn("(%s): %pfwP: no hogging state specified, bailing out\n", gc->label, &hog->fwnode);
        return 0;
    }
    const char* name = nullptr;
    of_property_read_string(hog, "line-name", &name);
    for (int i = 0; i < count / (int)cells; i++) {
        of_ref_args specifier = {};
        specifier.np = to_of_node(gc->gpiodev->dev.fwnode);
        specifier.args_count = (int)cells;
        for (unsigned c = 0; c < cells; c++) of_property_read_u32_at(hog, "gpios", (u32)(i * (int)cells) + c, &specifier.args[c]);
        u32 of_flags = 0;
        gpio_desc* desc = of_xlate_and_get_gpiod_flags(gc, &specifier, &of_flags);
        if (IS_ERR(desc)) return (int)PTR_ERR(desc);
        int ret = gpiod_hog(desc, name, of_convert_gpio_flags(of_flags), dflags);
        if (ret) return ret;
    }
    return 0;
}
}  // namespace

extern "C" int of_gpiochip_add_hogs(gpio_chip* gc) {
    of_node* np = gc->gpiodev ? to_of_node(gc->gpiodev->dev.fwnode) : nullptr;
    if (!np) return 0;
    for (of_node* child = of_get_next_child(np, nullptr); child; child = of_get_next_child(np, child)) {
        if (!of_property_read_bool(child, "gpio-hog") || (child->flags & OF_POPULATED_HOG)) continue;
        int ret = of_gpiochip_add_hog(gc, child);
        if (ret) return ret;
        // Marked only after the whole hog went through, so a failed one is tried again at the next
        // registration.
        child->flags |= OF_POPULATED_HOG;
    }
    return 0;
}
