// Maps from device-number ranges to the objects serving them: ranges may
// nest and the narrowest one holding a number wins; a catch-all at the end
// of every chain gets the last word (it may load a module and retry).
#pragma once

#include <orvex/mutex.h>
#include <orvex/types.h>

struct module;
typedef void* (*devnum_probe_fn)(u32 dev, int* index, void* data);
typedef int (*devnum_lock_fn)(u32 dev, void* data);

// One registration in one chain.
struct devnum_probe {
    devnum_probe* next;
    u32 dev;              // first number
    unsigned long range;  // count
    module* owner;
    devnum_probe_fn get;  // the object for a number, or none
    devnum_lock_fn lock;  // negative refuses the registration; may be none
    void* data;
};

#define DEVNUM_CHAINS 255

// Chains by major number modulo 255, each in ascending order of count.
struct devnum_map {
    devnum_probe* probes[DEVNUM_CHAINS];
    mutex* lock;
};

devnum_map* devnum_map_create(devnum_probe_fn fallback, mutex* lock);
int devnum_map_add(devnum_map* m, u32 dev, unsigned long range, module* owner, devnum_probe_fn get,
                   devnum_lock_fn lock, void* data);
void devnum_map_remove(devnum_map* m, u32 dev, unsigned long range);
void* devnum_map_lookup(devnum_map* m, u32 dev, int* index);
