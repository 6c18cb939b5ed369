// Device-managed interrupt handlers: freed with the device's resources.
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/irq.h>

namespace {
// Ties interrupt handlers to a device's managed resources. Both request forms go through
// devm_request_common, which installs the handler and then files an irq_devres record on the
// device. When that record is released, devm_irq_release hands its irq and cookie to free_irq;
// devm_irq_free triggers the same release early.
struct irq_devres {
    unsigned int irq;
    void* cookie;
};

// Both fields must agree, because handlers sharing one line have the same irq and differ only in
// their cookie.
int irq_devres_match(device*, void* res, void* data) {
    auto* a = (irq_devres*)res;
    auto* b = (irq_devres*)data;
    return a->irq == b->irq && a->cookie == b->cookie;
}

// Both managed forms: the record first, so that a handler is never left
// installed without the record that frees it.
int devm_request_common(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                        unsigned long flags, const char* name, void* cookie, bool any_context) {
    auto* dr = (irq_devres*)__devres_alloc_node(devm_irq_release, sizeof(irq_devres), GFP_KERNEL, -1,
                                                "devm_irq_release");
    int rc;
    if (!dr) {
        rc = -ENOMEM;
    } else {
        const char* used = name ? name : dev_name(dev);
        rc = any_context ? irq_request_any_context(irq, handler, flags, used, cookie)
                         : request_threaded_irq(irq, handler, thread_fn, flags, used, cookie);
        // Only a negative rc is a failure; zero or a positive value goes back to the caller
        // unchanged.
        if (rc < 0) {
            // The record is not on the device's list yet, so it is freed by hand, without running
            // free_irq for a handler that was not installed.
            devres_free(dr);
        } else {
            dr->irq = irq;
            dr->cookie = cookie;
            devres_add(dev, dr);
            return rc;
        }
    }
    // Both failures end here, a missing record and a refused request.
    return dev_err_probe(dev, rc, "request_irq(%u) %ps %ps %s\n", irq, (void*)handler, (void*)thread_fn,
                         name ? name : "");
}
}  // namespace

extern "C" void devm_irq_release(device*, void* res) {
    auto* dr = (irq_devres*)res;
    free_irq(dr->irq, dr->cookie);
}

extern "C" int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler,
                                         irq_handler_t thread_fn, unsigned long flags, const char* name,
                                         void* cookie) {
    return devm_request_common(dev, irq, handler, thread_fn, flags, name, cookie, false);
}

extern "C" int devm_irq_request_any_context(device* dev, unsigned int irq, irq_handler_t handler,
                                            unsigned long flags, const char* name, void* cookie) {
    return devm_request_common(dev, irq, handler, nullptr, flags, name, cookie, true);
}

extern "C" void devm_irq_free(device* dev, unsigned int irq, void* cookie) {
    irq_devres match = {irq, cookie};
    // devres_release runs devm_irq_release on the matching record; the warning fires when no
    // record matches.
    WARN_ON(devres_release(dev, devm_irq_release, irq_devres_match, &match));
}
