// Managed GPIO lookups: lines released when the consumer device goes.
#include <orvex/devres.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>

#include "gpiolib.h"

namespace {
// The devres record holds just a descriptor pointer, so both callbacks dereference res once to
// reach the line itself.
void devm_gpiod_release(device*, void* res) { gpiod_put(*(gpio_desc**)res); }
int devm_gpiod_match(device*, void* res, void* data) { return *(gpio_desc**)res == data; }

// Takes over the caller's reference to desc: it ends up in a devres record on dev or, if no record
// can be allocated, is put here. Lookup errors pass through untouched, so callers can nest the
// lookup in the call.
gpio_desc* devm_gpiod_manage(device* dev, gpio_desc* desc, unsigned flags) {
    if (IS_ERR(desc)) return desc;
    // A line shared by the same device is managed once.
    if ((flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE) && devres_find(dev, devm_gpiod_release, devm_gpiod_match, desc))
        return desc;
    auto* dr = (gpio_desc**)__devres_alloc_node(devm_gpiod_release, sizeof(gpio_desc*), GFP_KERNEL, -1,
                                                "devm_gpiod_release");
    if (!dr) {
        // No record exists to drop the line later, and the caller sees only -ENOMEM.
        gpiod_put(desc);
        return (gpio_desc*)ERR_PTR(-ENOMEM);
    }
    *dr = desc;
    // The slot must be filled before this, since release and match read it once the record is on
    // the device.
    devres_add(dev, dr);
    return desc;
}
}  // namespace

extern "C" gpio_desc* devm_gpiod_get_by_index(device* dev, const char* con_id, unsigned idx, unsigned flags) {
    return devm_gpiod_manage(dev, gpiod_get_by_index(dev, con_id, idx, flags), flags);
}

extern "C" gpio_desc* devm_gpiod_get(device* dev, const char* con_id, unsigned flags) {
    return devm_gpiod_get_by_index(dev, con_id, 0, flags);
}

extern "C" gpio_desc* devm_gpiod_get_optional_index(device* dev, const char* con_id, unsigned idx, unsigned flags) {
    gpio_desc* desc = devm_gpiod_get_by_index(dev, con_id, idx, flags);
    // Only a missing line becomes null; other errors, such as -ENOMEM from the manage step, still
    // reach the caller.
    return PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}

extern "C" gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, unsigned flags) {
    return devm_gpiod_get_optional_index(dev, con_id, 0, flags);
}

extern "C" gpio_desc* devm_fwnode_gpiod_get_by_index(device* dev, fwnode_handle* fwnode, const char* con_id,
                                                     int index, unsigned flags, const char* label) {
    return devm_gpiod_manage(dev, fwnode_gpiod_get_index(fwnode, con_id, index, flags, label), flags);
}

extern "C" void devm_gpiod_release_one(device* dev, gpio_desc* desc) {
    // Accepts the null that the optional getters return for an absent line.
    if (!desc || IS_ERR(desc)) return;
    int ret = devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc);
    // A desc with no record on dev gives -ENOENT and is ignored without a warning.
    WARN_ON(ret && ret != -ENOENT);
}
