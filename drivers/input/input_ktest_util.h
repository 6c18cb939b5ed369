// The bindings of the ktests' own listeners: a zeroed record R whose
// `handle` member is the binding, registered and opened on connect, closed
// and freed on disconnect.
#pragma once

#include <orvex/errno.h>
#include <orvex/input.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>

template <typename R>
int ktest_input_connect(input_listener* handler, input_dev* dev, const char* name) {
    auto* r = (R*)kzalloc(sizeof(R), GFP_KERNEL);
    if (!r) return -ENOMEM;
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = name;
    int err = input_register_handle(&r->handle);
    if (!err) {
        err = input_open_device(&r->handle);
        if (err) input_unregister_handle(&r->handle);
    }
    if (err) kfree(r);
    return err;
}

template <typename R>
void ktest_input_disconnect(input_binding* h) {
    input_close_device(h);
    input_unregister_handle(h);
    kfree(container_of(h, R, handle));
}
