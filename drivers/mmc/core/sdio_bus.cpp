// The "sdio" bus: each I/O function of a card is a device on it, bound to
// function drivers by class, vendor and device.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mmc.h>
#include <orvex/printk.h>
#include <orvex/sdio_func.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "core.h"

static sdio_func_driver* to_sdio_driver(dev_driver* d) { return container_of(d, sdio_func_driver, drv); }

static const sdio_id_entry* sdio_match_one(sdio_function* func, const sdio_id_entry* id) {
    if (id->class_code != SDIO_ANY_CLASS && id->class_code != func->class_code) return nullptr;
    if (id->vendor != SDIO_ANY_ID && id->vendor != func->vendor) return nullptr;
    if (id->device_id != SDIO_ANY_ID && id->device_id != func->device_id) return nullptr;
    return id;
}

static const sdio_id_entry* sdio_match_device(sdio_function* func, sdio_func_driver* drv) {
    for (const sdio_id_entry* id = drv->id_table; id && (id->class_code || id->vendor || id->device_id); ++id)
        if (sdio_match_one(func, id)) return id;
    return nullptr;
}

static int sdio_bus_match(device* dev, const dev_driver* drv) {
    return sdio_match_device(dev_to_sdio_func(dev), to_sdio_driver(const_cast<dev_driver*>(drv))) != nullptr;
}

static int sdio_bus_uevent(const device* dev, uevent_env* env) {
    sdio_function* func = dev_to_sdio_func(const_cast<device*>(dev));
    if (add_uevent_var(env, "SDIO_CLASS=%02X", func->class_code) ||
        add_uevent_var(env, "SDIO_ID=%04X:%04X", func->vendor, func->device_id) ||
        add_uevent_var(env, "SDIO_REVISION=%u.%u", func->rev_major, func->rev_minor))
        return -ENOMEM;
    for (unsigned i = 0; i < func->info_count; ++i)
        if (add_uevent_var(env, "SDIO_INFO%u=%s", i + 1, func->info[i])) return -ENOMEM;
    if (add_uevent_var(env, "MODALIAS=sdio:c%02Xv%04Xd%04X", func->class_code, func->vendor, func->device_id))
        return -ENOMEM;
    return 0;
}

static int sdio_bus_probe(device* dev) {
    sdio_function* func = dev_to_sdio_func(dev);
    sdio_func_driver* drv = to_sdio_driver(dev->driver);
    const sdio_id_entry* id = sdio_match_device(func, drv);
    if (!id) return -ENODEV;
    atomic_inc(&func->card->functions_probed);
    sdio_claim_host(func);
    int err = mmc_card_removed(func->card) ? -ENOMEDIUM : sdio_set_block_size(func, 0);
    sdio_release_host(func);
    if (!err) err = drv->probe(func, id);
    if (err) atomic_dec(&func->card->functions_probed);
    return err;
}

static void sdio_bus_remove(device* dev) {
    sdio_function* func = dev_to_sdio_func(dev);
    sdio_func_driver* drv = to_sdio_driver(dev->driver);
    if (drv->remove) drv->remove(func);
    atomic_dec(&func->card->functions_probed);
    if (func->irq_hook_fn) {
        pr_warn("WARNING: driver %s did not remove its interrupt handler!\n", drv->name);
        sdio_claim_host(func);
        sdio_release_irq(func);
        sdio_release_host(func);
    }
}

static void sdio_bus_shutdown(device* dev) {
    if (!dev->driver) return;
    sdio_func_driver* drv = to_sdio_driver(dev->driver);
    if (drv->shutdown) drv->shutdown(dev_to_sdio_func(dev));
}

// --- attributes ----------------------------------------------------------------------------

#define SDIO_FUNC_ATTR(name, fmt, ...)                                                           \
    static ssize_t sdio_##name##_show(device* dev, device_attribute*, char* buf) {               \
        sdio_function* func = dev_to_sdio_func(dev);                                             \
        return sysfs_emit(buf, fmt, __VA_ARGS__);                                                \
    }                                                                                            \
    static device_attribute sdio_attr_##name = {{#name, 0444}, sdio_##name##_show, nullptr};

SDIO_FUNC_ATTR(class, "0x%02x\n", func->class_code)
SDIO_FUNC_ATTR(vendor, "0x%04x\n", func->vendor)
SDIO_FUNC_ATTR(device, "0x%04x\n", func->device_id)
SDIO_FUNC_ATTR(revision, "%u.%u\n", func->rev_major, func->rev_minor)
SDIO_FUNC_ATTR(modalias, "sdio:c%02Xv%04Xd%04X\n", func->class_code, func->vendor, func->device_id)

// "info1".."info4": the version-1 tuple's strings.
ssize_t sdio_info_show_n(char* buf, unsigned n, unsigned count, const char** info) {
    if (n > count) return -ENODATA;
    if (!info[n - 1][0]) return 0;
    return sysfs_emit(buf, "%s\n", info[n - 1]);
}

#define SDIO_INFO_ATTR(n)                                                                        \
    static ssize_t sdio_info##n##_show(device* dev, device_attribute*, char* buf) {              \
        sdio_function* func = dev_to_sdio_func(dev);                                             \
        return sdio_info_show_n(buf, n, func->info_count, func->info);                           \
    }                                                                                            \
    static device_attribute sdio_attr_info##n = {{"info" #n, 0444}, sdio_info##n##_show, nullptr};
SDIO_INFO_ATTR(1)
SDIO_INFO_ATTR(2)
SDIO_INFO_ATTR(3)
SDIO_INFO_ATTR(4)

static sysfs_attribute* sdio_func_attrs[] = {
    &sdio_attr_class.attr, &sdio_attr_vendor.attr, &sdio_attr_device.attr, &sdio_attr_revision.attr,
    &sdio_attr_info1.attr, &sdio_attr_info2.attr,  &sdio_attr_info3.attr,  &sdio_attr_info4.attr,
    &sdio_attr_modalias.attr, nullptr,
};
static sysfs_attr_group sdio_func_group = {nullptr, nullptr, nullptr, nullptr, sdio_func_attrs, nullptr};
static const sysfs_attr_group* sdio_func_groups[] = {&sdio_func_group, nullptr};

bus_type sdio_bus = {
    .name = "sdio",
    .dev_groups = sdio_func_groups,
    .match = sdio_bus_match,
    .uevent = sdio_bus_uevent,
    .probe = sdio_bus_probe,
    .remove = sdio_bus_remove,
    .shutdown = sdio_bus_shutdown,
};

// --- drivers -------------------------------------------------------------------------------

static void sdio_legacy_shutdown(sdio_function* func) {
    dev_driver* d = func->dev.driver;
    if (d && d->shutdown) d->shutdown(&func->dev);
}

int __sdio_register_driver(sdio_func_driver* drv, void* owner) {
    drv->drv.name = drv->name;
    drv->drv.bus = &sdio_bus;
    drv->drv.owner = (module*)owner;
    if (!drv->shutdown && drv->drv.shutdown) drv->shutdown = sdio_legacy_shutdown;
    return driver_register(&drv->drv);
}

void sdio_unregister_driver(sdio_func_driver* drv) {
    drv->drv.bus = &sdio_bus;
    driver_unregister(&drv->drv);
}

// --- function records ----------------------------------------------------------------------

static void sdio_function_release(device* dev) {
    sdio_function* func = dev_to_sdio_func(dev);
    mmc_card_info* card = func->card;
    if (!(card->quirks & 0x4)) sdio_cis_free_function(func);
    put_device(&card->dev);
    kfree(func->info);
    kfree(func->tmpbuf);
    kfree(func);
}

sdio_function* sdio_function_alloc(mmc_card_info* card) {
    auto* func = (sdio_function*)kzalloc(sizeof(sdio_function), GFP_KERNEL);
    if (!func) return (sdio_function*)ERR_PTR(-ENOMEM);
    func->tmpbuf = (u8*)kmalloc(4, GFP_KERNEL);
    if (!func->tmpbuf) {
        kfree(func);
        return (sdio_function*)ERR_PTR(-ENOMEM);
    }
    func->card = card;
    func->enable_time_limit = 1000;
    device_initialize(&func->dev);
    get_device(&card->dev);
    func->dev.parent = &card->dev;
    func->dev.bus = &sdio_bus;
    func->dev.release = sdio_function_release;
    return func;
}

int sdio_function_add(sdio_function* func) {
    dev_set_name(&func->dev, "%s:%u", mmc_card_id(func->card), func->num);
    func->dev.of_node = mmc_dt_card_node(func->card->host, func->num);
    int err = device_add(&func->dev);
    if (!err) func->state |= SDIO_FUNC_ADDED;
    return err;
}

void sdio_function_remove(sdio_function* func) {
    if (func->state & SDIO_FUNC_ADDED) device_del(&func->dev);
    put_device(&func->dev);
}

int sdio_bus_init() { return bus_register(&sdio_bus); }
