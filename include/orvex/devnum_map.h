// Maps from device-number ranges to objects.
#pragma once

#include <orvex/mutex.h>
#include <orvex/types.h>

struct module;
struct devnum_map;
typedef void* (*devnum_probe_fn)(u32 dev, int* index, void* data);
typedef int (*devnum_lock_fn)(u32 dev, void* data);

devnum_map* devnum_map_init(devnum_probe_fn probe, mutex* lock);
int devnum_map_add(devnum_map* m, u32 dev, unsigned long range, module* owner, devnum_probe_fn probe,
                   devnum_lock_fn lock, void* data);
void devnum_map_remove(devnum_map* m, u32 dev, unsigned long range);
void* devnum_map_lookup(devnum_map* m, u32 dev, int* index);
