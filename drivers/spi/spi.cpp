// The SPI bus: controllers with their bus numbers, the peripherals behind
// their chip selects, the drivers that bind them, device settings, the
// chip-select line and per-controller and per-device statistics.
#include <orvex/delay.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/idr.h>
#include <orvex/kernel.h>
#include <orvex/of.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/property.h>
#include <orvex/spi.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

// Guards board_list, spi_controller_list and spi_controller_idr. Registering a controller and
// registering a board description each add their own entry and walk the other list within one
// hold, so a pair that arrives at the same time is matched exactly once.
DEFINE_MUTEX(board_lock);
LIST_HEAD(spi_controller_list);
LIST_HEAD(board_list);
DEFINE_IDR(spi_controller_idr);

// A stored copy of one description. The entry stays on board_list after its device is created, so
// a controller registered later under the same number gets the device as well.
struct board_info_entry {
    list_head list;
    spi_board_entry info;
};

// The checks run from strongest to weakest: a driver_override decides alone, then the device-tree
// match table, then the driver's id_table, then the driver's name. A nonzero result means a match.
int spi_match(device* dev, const dev_driver* drv) {
    spi_device* spi = to_spi_device(dev);
    // With an override set no other rule is tried, so a driver that lists the device in its tables
    // is still refused unless its name equals the override.
    if (spi->driver_override) return !strcmp(spi->driver_override, drv->name);
    if (dev->of_node && drv->of_match_table && of_match_node(drv->of_match_table, dev->of_node)) return 1;
    const spi_dev_driver* sdrv = container_of(const_cast<dev_driver*>(drv), spi_dev_driver, driver);
    if (sdrv->id_table) {
        // An entry with an empty name ends the table, so every id_table needs one.
        for (const spi_id_entry* id = sdrv->id_table; id->name[0]; id++)
            if (!strcmp(spi->modalias, id->name)) return 1;
        // A driver with an id_table is not matched by its name; the name counts only for drivers
        // without a table.
        return 0;
    }
    return !strcmp(spi->modalias, drv->name);
}

int spi_uevent(const device* dev, uevent_env* env) {
    const spi_device* spi = container_of(const_cast<device*>(dev), spi_device, dev);
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", spi->modalias);
}

// Runs when the core binds a driver. For a device-tree device the interrupt is looked up here
// rather than at creation, so an interrupt controller that is not ready yet can put the probe off.
int spi_probe(device* dev) {
    spi_device* spi = to_spi_device(dev);
    spi_dev_driver* sdrv = to_spi_dev_driver(dev->driver);
    if (dev->of_node) {
        int irq = of_irq_number(dev->of_node, 0);
        if (irq == -EPROBE_DEFER) return dev_err_probe(dev, irq, "Failed to get irq\n");
        // A lookup error other than a deferral isn't fatal: irq becomes 0 and the driver is probed
        // without one. Devices without a node skip this and keep the irq their board description
        // gave.
        spi->irq = irq > 0 ? irq : 0;
    }
    return sdrv->probe ? sdrv->probe(spi) : 0;
}

void spi_remove(device* dev) {
    spi_dev_driver* sdrv = to_spi_dev_driver(dev->driver);
    if (sdrv->remove) sdrv->remove(to_spi_device(dev));
}

void spi_shutdown(device* dev) {
    // A device on the bus may have no driver bound, and to_spi_dev_driver needs one.
    if (!dev->driver) return;
    spi_dev_driver* sdrv = to_spi_dev_driver(dev->driver);
    if (sdrv->shutdown) sdrv->shutdown(to_spi_device(dev));
}

// Runs when the last reference is dropped. The driver's private area lies in the same allocation
// as the controller, so this one kfree ends both.
void spi_controller_release(device* dev) { kfree(to_spi_master(dev)); }

// The counters of one record, after its sequence count, as an array.
constexpr size_t kStatsFirst = __builtin_offsetof(spi_stats_record, messages);
// Everything from messages to the end of the record counts as a u64 counter; seq lies before it
// and is left out, so summing never touches it.
constexpr unsigned kStatsCounters = (sizeof(spi_stats_record) - kStatsFirst) / sizeof(u64);
// Ties the array view to the record: transfers_split_maxsize must be the last u64. A field added
// after it, or padding between the counters, stops the build instead of shifting the sums.
static_assert(__builtin_offsetof(spi_stats_record, transfers_split_maxsize) == kStatsFirst + (kStatsCounters - 1) * sizeof(u64),
              "the counters of a statistics record follow each other");

u64* stats_counters(spi_stats_record* s) { return (u64*)((char*)s + kStatsFirst); }

// A consistent copy of a record that no writer can be inside of (the
// caller runs with preemption off; writers never run in interrupts).
void stats_snapshot(const spi_stats_record* s, spi_stats_record* out) {
    // Writers make seq odd before they change the counters and even again after. A copy is kept
    // only if seq was even before it and unchanged after it: 4 then 4 is accepted, 5 then 6 or 4
    // then 6 is copied again.
    for (;;) {
        u32 seq = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
        *out = *s;
        if (!(seq & 1) && __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE) == seq) return;
    }
}

// A device leaving its controller: its counts stay in the controller's own
// record.
void stats_fold_into_controller(spi_device* spi) {
    // The unlinking and the adding happen under one hold of stats_lock. spi_controller_stats takes
    // the same lock, so it finds these counts either on the device or in the controller's record,
    // not in both and not in neither.
    spi_master* ctlr = spi->controller;
    spinlock_irqsave_guard g(&ctlr->stats_lock);
    // An unlinked device has nothing left to hand over; going on would add its counts a second
    // time.
    if (list_empty(&spi->stats_link)) return;
    list_del_init(&spi->stats_link);
    spi_stats_record d;
    stats_snapshot(&spi->statistics, &d);
    const u64* c = stats_counters(&d);
    u64* sum = stats_counters(&ctlr->statistics);
    // This makes the sequence odd for the length of the update, so spi_stats_read, which doesn't
    // take stats_lock, retries instead of returning a value from the middle of it.
    ctlr->statistics.seq++;
    for (unsigned i = 0; i < kStatsCounters; i++) sum[i] += c[i];
    ctlr->statistics.seq++;
}

// Runs on the last put of a device. The counts are folded in first because that needs the
// controller, and the reference taken in spi_device_create is what keeps the controller alive
// until the put on the next line.
void spi_device_release(device* dev) {
    spi_device* spi = to_spi_device(dev);
    stats_fold_into_controller(spi);
    spi_controller_put(spi->controller);
    kfree(spi->driver_override);
    kfree(spi);
}

// Declared ahead of their definitions because stat_show compares a device's type with the address
// of spi_master_kind, while the definitions need the attribute groups built from stat_show.
extern const device_kind spi_master_kind;
extern const device_kind spi_device_kind;

// The counters of a controller or a device, each a file of the
// "statistics" group.
struct stat_attr {
    // stat_show gets back from this member to the whole entry with container_of, so one show
    // function serves all the counters.
    device_attribute dev_attr;
    size_t offset;  // of the counter in spi_stats_record
};

// A controller's value is its own record plus those of its current devices, so the whole sum is
// built to show one counter. A device's value is read straight from its record. The offset picks
// the counter in both cases.
ssize_t stat_show(device* dev, device_attribute* attr, char* buf) {
    auto* sa = container_of(attr, stat_attr, dev_attr);
    u64 v;
    if (dev->type == &spi_master_kind) {
        spi_stats_record sum;
        spi_controller_stats(to_spi_master(dev), &sum);
        v = *(const u64*)((const char*)&sum + sa->offset);
    } else {
        const spi_stats_record* st = &to_spi_device(dev)->statistics;
        v = spi_stats_read(st, (const u64*)((const char*)st + sa->offset));
    }
    return sysfs_emit(buf, "%llu\n", (unsigned long long)v);
}

// Bucket 0 holds lengths 0 and 1, bucket n holds 2^n to 2^(n+1)-1, and bucket 16 is open-ended. A
// transfer of 100 bytes belongs to bucket 6, the file for 64-127.
constexpr size_t histo_at(unsigned n) { return __builtin_offsetof(spi_stats_record, transfer_bytes_histo) + n * sizeof(u64); }

// Each entry pairs a read-only file with the offset of its counter. An entry shows up in sysfs
// only if stat_attr_list points to it too.
stat_attr stat_attrs[] = {
    {{{"messages", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, messages)},
    {{{"transfers", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, transfers)},
    {{{"errors", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, errors)},
    {{{"timedout", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, timedout)},
    {{{"spi_sync", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, spi_sync)},
    {{{"spi_sync_immediate", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, spi_sync_immediate)},
    {{{"spi_async", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, spi_async)},
    {{{"bytes", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, bytes)},
    {{{"bytes_rx", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, bytes_rx)},
    {{{"bytes_tx", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, bytes_tx)},
    {{{"transfer_bytes_histo_0-1", 0444}, stat_show, nullptr}, histo_at(0)},
    {{{"transfer_bytes_histo_2-3", 0444}, stat_show, nullptr}, histo_at(1)},
    {{{"transfer_bytes_histo_4-7", 0444}, stat_show, nullptr}, histo_at(2)},
    {{{"transfer_bytes_histo_8-15", 0444}, stat_show, nullptr}, histo_at(3)},
    {{{"transfer_bytes_histo_16-31", 0444}, stat_show, nullptr}, histo_at(4)},
    {{{"transfer_bytes_histo_32-63", 0444}, stat_show, nullptr}, histo_at(5)},
    {{{"transfer_bytes_histo_64-127", 0444}, stat_show, nullptr}, histo_at(6)},
    {{{"transfer_bytes_histo_128-255", 0444}, stat_show, nullptr}, histo_at(7)},
    {{{"transfer_bytes_histo_256-511", 0444}, stat_show, nullptr}, histo_at(8)},
    {{{"transfer_bytes_histo_512-1023", 0444}, stat_show, nullptr}, histo_at(9)},
    {{{"transfer_bytes_histo_1024-2047", 0444}, stat_show, nullptr}, histo_at(10)},
    {{{"transfer_bytes_histo_2048-4095", 0444}, stat_show, nullptr}, histo_at(11)},
    {{{"transfer_bytes_histo_4096-8191", 0444}, stat_show, nullptr}, histo_at(12)},
    {{{"transfer_bytes_histo_8192-16383", 0444}, stat_show, nullptr}, histo_at(13)},
    {{{"transfer_bytes_histo_16384-32767", 0444}, stat_show, nullptr}, histo_at(14)},
    {{{"transfer_bytes_histo_32768-65535", 0444}, stat_show, nullptr}, histo_at(15)},
    {{{"transfer_bytes_histo_65536+", 0444}, stat_show, nullptr}, histo_at(16)},
    {{{"transfers_split_maxsize", 0444}, stat_show, nullptr}, __builtin_offsetof(spi_stats_record, transfers_split_maxsize)},
};

// Sysfs takes a null-terminated list of pointers, not an array of entries, so a counter added to
// stat_attrs needs its line here, before the null.
sysfs_attribute* stat_attr_list[] = {
    &stat_attrs[0].dev_attr.attr,
    &stat_attrs[1].dev_attr.attr,
    &stat_attrs[2].dev_attr.attr,
    &stat_attrs[3].dev_attr.attr,
    &stat_attrs[4].dev_attr.attr,
    &stat_attrs[5].dev_attr.attr,
    &stat_attrs[6].dev_attr.attr,
    &stat_attrs[7].dev_attr.attr,
    &stat_attrs[8].dev_attr.attr,
    &stat_attrs[9].dev_attr.attr,
    &stat_attrs[10].dev_attr.attr,
    &stat_attrs[11].dev_attr.attr,
    &stat_attrs[12].dev_attr.attr,
    &stat_attrs[13].dev_attr.attr,
    &stat_attrs[14].dev_attr.attr,
    &stat_attrs[15].dev_attr.attr,
    &stat_attrs[16].dev_attr.attr,
    &stat_attrs[17].dev_attr.attr,
    &stat_attrs[18].dev_attr.attr,
    &stat_attrs[19].dev_attr.attr,
    &stat_attrs[20].dev_attr.attr,
    &stat_attrs[21].dev_attr.attr,
    &stat_attrs[22].dev_attr.attr,
    &stat_attrs[23].dev_attr.attr,
    &stat_attrs[24].dev_attr.attr,
    &stat_attrs[25].dev_attr.attr,
    &stat_attrs[26].dev_attr.attr,
    &stat_attrs[27].dev_attr.attr,
    nullptr,
};

// The name makes these files a subdirectory of the device; spi_dev_group has no name, so its files
// sit in the device's own directory.
sysfs_attr_group stats_group = {"statistics", nullptr, nullptr, nullptr, stat_attr_list, nullptr};

// Gives the same string as the MODALIAS variable of spi_uevent, so user space can find a module
// for a device whose event it missed.
ssize_t modalias_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

ssize_t driver_override_show(device* dev, device_attribute*, char* buf) {
    const char* o = to_spi_device(dev)->driver_override;
    return sysfs_emit(buf, "%s\n", o ? o : "");
}

// Writing a name forces the device onto that driver; an empty write or a lone newline removes the
// override. It only stores the name and starts no new match itself.
ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count) {
    spi_device* spi = to_spi_device(dev);
    size_t len = count;
    // One trailing newline, as echo adds it, is dropped: "foo\n" has count 4 and is stored as
    // "foo". The full count is still returned, so the writer doesn't send the newline again.
    if (len && buf[len - 1] == '\n') len--;
    char* fresh = nullptr;
    if (len) {
        // The new string is made before the old one is touched, so running out of memory leaves
        // the present override in force.
        fresh = (char*)kmalloc(len + 1, GFP_KERNEL);
        if (!fresh) return -ENOMEM;
        memcpy(fresh, buf, len);
        fresh[len] = 0;
    }
    mutex_lock(&dev->lock);
    kfree(spi->driver_override);
    // A null here means no override, which is what spi_match tests for. The device owns the
    // string, and spi_device_release frees the last one.
    spi->driver_override = fresh;
    mutex_unlock(&dev->lock);
    return (ssize_t)count;
}

device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};
sysfs_attribute* spi_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
sysfs_attr_group spi_dev_group = {nullptr, nullptr, nullptr, nullptr, spi_dev_attrs, nullptr};
const sysfs_attr_group* spi_dev_groups[] = {&spi_dev_group, &stats_group, nullptr};
const sysfs_attr_group* spi_master_groups[] = {&stats_group, nullptr};

const device_kind spi_master_kind = {.name = "spi_master", .groups = spi_master_groups, .release = spi_controller_release};
const device_kind spi_device_kind = {.name = "spi_device", .groups = spi_dev_groups};

// Compares the device with what spi_cs_drive last recorded on the controller. Only slots whose bit
// is set in prev_cs_mask count, and one match is enough.
bool spi_dev_is_active_for(spi_device* spi, spi_master* ctlr) {
    for (unsigned i = 0; i < SPI_CS_CNT_MAX; i++)
        if (((ctlr->prev_cs_mask >> i) & 1) && ctlr->prev_cs[i] == (s8)spi->cs_state[i]) return true;
    return false;
}

struct cs_check {
    spi_device* spi;
};

// Called for each device on the SPI bus. Returning 0 continues the walk; -EBUSY ends it and
// becomes the result in spi_device_register. Devices of other controllers may use the same
// numbers, so they are passed over.
int spi_cs_in_use(device* dev, void* data) {
    spi_device* other = to_spi_device(dev);
    spi_device* spi = ((cs_check*)data)->spi;
    if (other == spi || other->controller != spi->controller) return 0;
    for (unsigned i = 0; i < spi->cs_count; i++)
        for (unsigned j = 0; j < other->cs_count; j++)
            if (spi->cs_state[i] == other->cs_state[j]) {
                _dev_err(&spi->dev, "chipselect %u already in use\n", spi->cs_state[i]);
                return -EBUSY;
            }
    return 0;
}

// The "cs" GPIOs of a controller's node: a GPIO per entry, or a hole
// meaning a native chip select.
int spi_gpio_cs_get(spi_master* ctlr) {
    device* dev = ctlr->dev.parent;
    int n = gpiod_function_count(dev, "cs");
    if (n > 0) {
        // The count is raised before the array is allocated, because the array is indexed by chip
        // select and cs_count is the bound that spi_device_register checks. With cs_count 1 and
        // three GPIOs it becomes 3; a larger count from the driver stays.
        if (n > ctlr->cs_count) ctlr->cs_count = (u16)n;
        // Zeroed memory matters: entries past n remain null, which stands for a native chip select
        // just as a hole does.
        ctlr->cs_gpio_lines = (gpio_desc**)kcalloc(ctlr->cs_count, sizeof(gpio_desc*), GFP_KERNEL);
        if (!ctlr->cs_gpio_lines) return -ENOMEM;
        unsigned long native_used = 0;
        for (int i = 0; i < n; i++) {
            // GPIOD_OUT_LOW is the logical level, so each line starts out inactive whatever its
            // polarity is.
            gpio_desc* g = devm_gpiod_get_optional_index(dev, "cs", (unsigned)i, GPIOD_OUT_LOW);
            if (IS_ERR(g)) return PTR_ERR(g);
            ctlr->cs_gpio_lines[i] = g;
            if (g) {
                char label[40];
                snprintf(label, sizeof(label), "%s CS%d", dev_name(dev), i);
                gpiod_set_consumer_name(g, label);
            } else {
                // A hole keeps its index as the native chip-select number, so the controller must
                // have that many. With two native selects a hole at index 1 is fine and one at
                // index 2 is refused.
                if (i >= ctlr->native_cs_count) {
                    _dev_err(&ctlr->dev, "Invalid native chip select %d\n", i);
                    return -EINVAL;
                }
                native_used |= 1ul << i;
            }
        }
        // Finds the lowest native select that no hole uses. Holes at 0 and 1 give the mask 0b11
        // and a spare of 2; holes at 0 and 2 give 0b101 and a spare of 1.
        unsigned spare = 0;
        while (spare < 32 && (native_used >> spare) & 1) spare++;
        ctlr->native_cs_spare = (u8)spare;
        // Such a controller has its own chip-select hook called even for a device on a GPIO, so it
        // needs a native select that is wired to no device. With two native selects and holes at 0
        // and 1 none is left.
        if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && ctlr->native_cs_count && spare >= ctlr->native_cs_count) {
            _dev_err(&ctlr->dev, "No unused native chip select available\n");
            return -EINVAL;
        }
    }
    // GPIO chip selects follow the GPIO layer's polarity: active high here.
    ctlr->mode_bits_supported |= SPI_CS_HIGH;
    return 0;
}

// Children of a controller that aren't on the SPI bus are left alone. The result is 0 in either
// case so that the walk reaches all the children.
int spi_child_unregister(device* dev, void*) {
    if (dev->bus == &spi_bus_type) spi_device_unregister(to_spi_device(dev));
    return 0;
}

// Called with board_lock held, which keeps board_list still. A description that fails is logged
// and the rest are tried, so one bad entry doesn't fail the controller.
void spi_controller_add_board_devices(spi_master* ctlr) {
    board_info_entry* bi;
    list_for_each_entry(bi, &board_list, list) {
        if (bi->info.controller_number != (u16)ctlr->controller_number) continue;
        if (!spi_new_device(ctlr, &bi->info)) _dev_err(&ctlr->dev, "can't create new device for %s\n", bi->info.modalias);
    }
}

// ---- devices from the controller's device-tree node ----

u32 be32_at(const void* v, int i) {
    const u8* b = (const u8*)v + 4 * i;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// A u32 list property: its values, how many (-EINVAL absent), at most max.
int of_u32_list(const of_node* np, const char* name, u32* out, int max) {
    int len;
    const void* v = of_property_value(np, name, &len);
    if (!v) return -EINVAL;
    // A property that isn't made of whole cells is refused: 12 bytes are three values, 10 bytes
    // give -EOVERFLOW.
    if (len % 4) return -EOVERFLOW;
    int n = len / 4;
    // Extra values are cut off without an error, so a caller that must notice them has to look at
    // the property's length itself.
    if (n > max) n = max;
    for (int i = 0; i < n; i++) out[i] = be32_at(v, i);
    return n;
}

// Lanes of one direction: the map and the bus width of "spi-tx-..." or "spi-rx-...".
int spi_of_lanes(spi_master* ctlr, spi_device* spi, const of_node* np, bool tx) {
    const char* map_name = tx ? "spi-tx-lane-map" : "spi-rx-lane-map";
    const char* width_name = tx ? "spi-tx-bus-width" : "spi-rx-bus-width";
    const char* dir = tx ? "tx" : "rx";
    u8* map = tx ? spi->tx_lanes_map : spi->rx_lanes_map;
    u32 vals[8];
    // Without a map property the identity map stays in place, and all its eight entries may be
    // used.
    int nmap = 8;
    int n = of_u32_list(np, map_name, vals, 8);
    if (n >= 1) {
        nmap = n;
        // Stored for now without a check; the entries that the widths put to use are compared with
        // num_data_lanes at the end.
        for (int i = 0; i < n; i++) map[i] = (u8)vals[i];
    } else if (n != -EINVAL) {
        _dev_err(&ctlr->dev, "failed to read spi-%s-lane-map property: %d\n", dir, n);
        return n;
    }
    int count;
    if (!of_find_property(np, width_name, &count)) return 0;
    // The count comes from the property's full length because of_u32_list stops at eight values.
    // Nine widths would read as eight there, but are caught by the comparison with nmap below.
    count /= 4;
    n = of_u32_list(np, width_name, vals, 8);
    if (n < 0) {
        _dev_err(&ctlr->dev, "failed to read spi-%s-bus-width property: %d\n", dir, n);
        return n;
    }
    if (count > nmap) {
        _dev_err(&ctlr->dev, "spi-%s-bus-width has more elements (%d) than spi-%s-lane-map (%d)\n", dir, count, dir, nmap);
        return -EINVAL;
    }
    // One mode flag describes the width of a whole direction, so lanes of different widths can't
    // be expressed: <4 4> is accepted, <4 1> is refused.
    for (int i = 1; i < n; i++)
        if (vals[i] != vals[0]) {
            _dev_err(&ctlr->dev, "spi-%s-bus-width has inconsistent values: first %d vs later %d\n", dir, (int)vals[0],
                     (int)vals[i]);
            return -EINVAL;
        }
    if (tx)
        spi->tx_lane_count = (u8)n;
    else
        spi->rx_lane_count = (u8)n;
    // Width 0 means the direction isn't wired. Width 1 is the plain case and needs no flag. An
    // unknown width only warns and sets no flag, so the device is still created.
    switch (vals[0]) {
    case 0: spi->mode |= tx ? SPI_NO_TX : SPI_NO_RX; break;
    case 1: break;
    case 2: spi->mode |= tx ? SPI_TX_DUAL : SPI_RX_DUAL; break;
    case 4: spi->mode |= tx ? SPI_TX_QUAD : SPI_RX_QUAD; break;
    case 8: spi->mode |= tx ? SPI_TX_OCTAL : SPI_RX_OCTAL; break;
    default: _dev_warn(&ctlr->dev, "spi-%s-bus-width %d not supported\n", dir, (int)vals[0]); break;
    }
    // With num_data_lanes 1, a map of <0 1> and widths of <1 1>, the second lane maps to 1 and the
    // device is refused.
    for (int i = 0; i < n; i++)
        if (map[i] >= ctlr->num_data_lanes) {
            _dev_err(&ctlr->dev, "spi-%s-lane-map has invalid value %d (num_data_lanes=%d)\n", dir, map[i],
                     ctlr->num_data_lanes);
            return -EINVAL;
        }
    return 0;
}

// The value field has 16 bits, so a delay that doesn't fit as nanoseconds is stored as
// microseconds, rounded up so that the wait doesn't get shorter: 65535 stays as it is, 65536
// becomes 66 us. An absent property leaves the delay at zero.
void spi_of_delay(const of_node* np, const char* name, spi_delay_spec* d) {
    u32 v;
    if (of_read_u32_prop(np, name, &v)) return;
    if (v < 65536) {
        d->value = (u16)v;
        d->unit = SPI_DELAY_UNIT_NSECS;
    } else {
        d->value = (u16)((v + 999) / 1000);
        d->unit = SPI_DELAY_UNIT_USECS;
    }
}

// Fills a fresh device from its node and registers it. On an error the device still belongs to the
// caller, which drops it.
int spi_of_fill(spi_master* ctlr, spi_device* spi, of_node* np) {
    int len;
    const char* compat = (const char*)of_property_value(np, "compatible", &len);
    if (!compat || !len) {
        _dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", np);
        return -EINVAL;
    }
    const char* comma = strchr(compat, ',');
    // Takes the first compatible string without its vendor prefix, so "vendor,chip" gives "chip".
    // Later strings in the list aren't looked at, since strchr stops at the first terminator.
    strscpy(spi->modalias, comma ? comma + 1 : compat, sizeof(spi->modalias));
    static const struct { const char* name; u32 bit; } flags[] = {
        {"spi-cpha", SPI_CPHA}, {"spi-cpol", SPI_CPOL}, {"spi-3wire", SPI_3WIRE},
        {"spi-lsb-first", SPI_LSB_FIRST}, {"spi-cs-high", SPI_CS_HIGH}};
    for (auto& f : flags)
        if (of_property_read_bool(np, f.name)) spi->mode |= f.bit;
    int err = spi_of_lanes(ctlr, spi, np, true);
    if (!err) err = spi_of_lanes(ctlr, spi, np, false);
    if (err) return err;
    u32 cs[SPI_CS_CNT_MAX];
    int n = of_u32_list(np, "reg", cs, SPI_CS_CNT_MAX);
    if (n < 1) {
        _dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (%d)\n", np, n);
        return n < 0 ? n : -EINVAL;
    }
    if (of_property_read_bool(np, "parallel-memories") && !(ctlr->flags & SPI_CONTROLLER_MULTI_CS)) {
        _dev_err(&ctlr->dev, "SPI controller doesn't support multi CS\n");
        return -EINVAL;
    }
    spi->cs_count = (u8)n;
    for (int i = 0; i < n; i++) spi->cs_state[i] = (u8)cs[i];
    // Bit i selects entry i of cs_state, so only the first chip select is driven even when "reg"
    // lists more.
    spi->cs_select_mask = 0x1;
    u32 hz;
    if (!of_read_u32_prop(np, "spi-max-frequency", &hz)) spi->speed_max_hz = hz;
    spi_of_delay(np, "spi-cs-setup-delay-ns", &spi->cs_setup_delay);
    spi_of_delay(np, "spi-cs-hold-delay-ns", &spi->cs_hold_delay);
    spi_of_delay(np, "spi-cs-inactive-delay-ns", &spi->cs_idle_delay);
    // Set before registration, because spi_match and spi_probe read the node and a driver may bind
    // as soon as the device is added.
    spi->dev.of_node = np;
    err = spi_device_register(spi);
    if (err) _dev_err(&ctlr->dev, "spi_device register error %pOF\n", np);
    return err;
}

// A child that fails is logged and skipped; the remaining children are still tried and the
// controller's registration goes on.
void spi_of_register_devices(spi_master* ctlr) {
    if (!ctlr->node) return;
    for (of_node* np = of_get_next_available_child(ctlr->node, nullptr); np;
         np = of_get_next_available_child(ctlr->node, np)) {
        // The flag is set and tested in one atomic step, so a node gets one device even if two
        // callers come upon it at once. A node that was already claimed is passed over.
        if (__atomic_fetch_or(&np->flags, 1ul << OF_POPULATED, __ATOMIC_SEQ_CST) & (1ul << OF_POPULATED)) continue;
        spi_device* spi = spi_device_create(ctlr);
        int err = -ENOMEM;
        if (!spi)
            _dev_err(&ctlr->dev, "spi_device alloc error for %pOF\n", np);
        else
            err = spi_of_fill(ctlr, spi, np);
        if (err) {
            if (spi) {
                spi->dev.of_node = nullptr;
                // The device was never added, so dropping the reference from its creation is
                // enough; spi_device_release then gives back the controller reference too.
                put_device(&spi->dev);
            }
            _dev_warn(&ctlr->dev, "Failed to create SPI device for %pOF\n", np);
            // Gives up the claim, so that a later pass over the children can try this node again.
            __atomic_fetch_and(&np->flags, ~(1ul << OF_POPULATED), __ATOMIC_SEQ_CST);
        }
    }
}

}  // namespace

bus_type spi_bus_type = {
    .name = "spi",
    .match = spi_match,
    .uevent = spi_uevent,
    .probe = spi_probe,
    .remove = spi_remove,
    .shutdown = spi_shutdown,
};

extern "C" {

// Controllers are the devices of the class "spi_master" (/sys/class/spi_master).
device_class spi_master_class = {.name = "spi_master"};

// Must succeed before a controller or a driver registers, since both rely on the bus or the class.
// If the class fails, the bus is taken back, so a failure leaves neither behind.
int spi_core_init() {
    int err = bus_register(&spi_bus_type);
    if (err) return err;
    err = class_register(&spi_master_class);
    if (err) bus_unregister(&spi_bus_type);
    return err;
}

// ---- statistics ----

u64 spi_stats_read(const spi_stats_record* s, const u64* field) {
    for (;;) {
        u32 seq = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
        u64 v = *field;
        if (!(seq & 1) && __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE) == seq) return v;
        // Lets a writer that was preempted in the middle of its update run and finish; otherwise
        // this loop could keep it off the CPU.
        cond_resched();
    }
}

// Fills out with the controller's own record, which includes the devices already gone, plus a
// snapshot of every device still linked. The lock is held throughout, so a device that leaves
// meanwhile isn't missed or counted twice.
void spi_controller_stats(spi_master* ctlr, spi_stats_record* out) {
    spinlock_irqsave_guard g(&ctlr->stats_lock);
    stats_snapshot(&ctlr->statistics, out);
    u64* sum = stats_counters(out);
    spi_device* spi;
    list_for_each_entry(spi, &ctlr->stats_devices, stats_link) {
        spi_stats_record d;
        stats_snapshot(&spi->statistics, &d);
        const u64* c = stats_counters(&d);
        for (unsigned i = 0; i < kStatsCounters; i++) sum[i] += c[i];
    }
    out->seq = 0;
}

// ---- delays ----

int spi_delay_to_ns(const spi_delay_spec* d, const spi_xfer* xfer) {
    u32 v = d->value;
    switch (d->unit) {
    case SPI_DELAY_UNIT_USECS: return (int)(v * 1000);
    case SPI_DELAY_UNIT_NSECS: return (int)v;
    case SPI_DELAY_UNIT_SCK: {
        if (!xfer) return -EINVAL;
        u32 hz = xfer->clock_hz_used;
        if (!hz) {
            if (xfer->clock_hz_req <= 1) return -EINVAL;
            // The real clock isn't known yet, so half the requested one is assumed, which makes
            // the wait longer rather than too short. A request of 2 MHz is counted as 1 MHz.
            // Requests of 0 or 1 are refused above because halving them gives a zero divisor.
            hz = xfer->clock_hz_req / 2;
        }
        // The length of a cycle is rounded up before it is multiplied: at 3 MHz a cycle counts as
        // 334 ns, so 10 cycles give 3340 ns.
        return (int)(v * ((1000000000u + hz - 1) / hz));
    }
    default: return -EINVAL;
    }
}

// Converts the delay and waits at least that long. Anything over 10 us sleeps, so callers with
// such delays must be able to sleep. A conversion error is returned without any wait.
int spi_delay_exec(const spi_delay_spec* d, const spi_xfer* xfer) {
    // No delay set in time units (the common case): nothing to convert.  A
    // zero count of clock cycles or of an unknown unit still goes through
    // the conversion, which refuses them without a clock or a unit.
    if (!d || (!d->value && d->unit <= SPI_DELAY_UNIT_NSECS)) return 0;
    int ns = spi_delay_to_ns(d, xfer);
    if (ns < 0) return ns;
    if (!ns) return 0;
    if (ns <= 1000) {
        udelay(1);
        return 0;
    }
    // Rounded up to whole microseconds, then the method goes by length: 1500 ns spins for 2 us,
    // 100 us sleeps for 100 to 125 us, and 4000 us becomes msleep(4). Spinning is kept for waits
    // too short to be worth a sleep.
    unsigned us = ((unsigned)ns + 999) / 1000;
    if (us <= 10)
        udelay(us);
    else if (us > 3999)
        msleep((us + 999) / 1000);
    else
        usleep_range_state(us, us + us / 4, TASK_UNINTERRUPTIBLE);
    return 0;
}

// ---- controllers ----

spi_master* spi_controller_create(device* parent, size_t private_size, bool target) {
    if (!parent) return nullptr;
    auto* ctlr = (spi_master*)kzalloc(sizeof(spi_master) + private_size, GFP_KERNEL);
    if (!ctlr) return nullptr;
    device_initialize(&ctlr->dev);
    INIT_LIST_HEAD(&ctlr->list);
    INIT_LIST_HEAD(&ctlr->queue);
    INIT_LIST_HEAD(&ctlr->stats_devices);
    spin_lock_init(&ctlr->stats_lock);
    // A negative number means none was chosen; registration then takes one from the device-tree
    // alias or from the free ones.
    ctlr->controller_number = -1;
    ctlr->cs_count = 1;
    ctlr->num_data_lanes = 1;
    ctlr->target = target;
    ctlr->dev.type = &spi_master_kind;
    ctlr->dev.dev_class = &spi_master_class;
    ctlr->dev.parent = parent;
    ctlr->dev.release = spi_controller_release;
    dev_set_drvdata(&ctlr->dev, spi_controller_private(ctlr));
    return ctlr;
}

void devm_spi_release_controller(device*, void* res) { spi_controller_put(*(spi_master**)res); }

// Like spi_controller_create, but the reference is dropped when the parent's managed resources are
// released, so the caller must not put it as well.
spi_master* devm_spi_controller_create(device* parent, size_t private_size, bool target) {
    // The slot is allocated first, so that nothing can fail once the controller exists.
    // devres_free drops a slot without running its release function.
    auto** slot = (spi_master**)__devres_alloc_node(devm_spi_release_controller, sizeof(spi_master*), GFP_KERNEL, -1,
                                                    "devm_spi_release_controller");
    if (!slot) return nullptr;
    spi_master* ctlr = spi_controller_create(parent, private_size, target);
    if (!ctlr) {
        devres_free(slot);
        return nullptr;
    }
    *slot = ctlr;
    devres_add(parent, slot);
    return ctlr;
}

void devm_spi_unregister_controller(device*, void* res) { spi_unregister_controller(*(spi_master**)res); }

// Managed resources are released in reverse order. With the same device as for
// devm_spi_controller_create, the controller is therefore unregistered before its last managed
// reference goes.
int devm_spi_controller_register(device* dev, spi_master* ctlr) {
    auto** slot = (spi_master**)__devres_alloc_node(devm_spi_unregister_controller, sizeof(spi_master*), GFP_KERNEL,
                                                    -1, "devm_spi_unregister_controller");
    if (!slot) return -ENOMEM;
    // The slot is added only after this succeeds, so a controller whose registration failed isn't
    // unregistered later.
    int err = spi_controller_register(ctlr);
    if (err) {
        devres_free(slot);
        return err;
    }
    *slot = ctlr;
    devres_add(dev, slot);
    return 0;
}

void spi_controller_put(spi_master* ctlr) {
    if (ctlr) put_device(&ctlr->dev);
}

// Chooses the bus number, sets up locks and chip selects, adds the device, starts the queue and
// then creates the peripherals. On failure the caller still owns its controller reference.
int spi_controller_register(spi_master* ctlr) {
    device* parent = ctlr->dev.parent;
    if (!parent) return -ENODEV;
    // At least one way to send is needed: the driver's own transfer, a hook for whole messages or
    // a hook for single transfers.
    if (!ctlr->transfer && !ctlr->msg_transfer_hook && !ctlr->xfer_one_hook) return -EINVAL;
    mutex_lock(&board_lock);
    int id;
    // A number set by the driver wins over the alias, and the alias wins over a free number.
    if (ctlr->controller_number < 0 && ctlr->node) {
        int alias = of_alias_number(ctlr->node, "spi");
        if (alias >= 0) ctlr->controller_number = (s16)alias;
    }
    if (ctlr->controller_number >= 0) {
        // The range holds exactly one number. If it is taken, the allocation gives -ENOSPC, which
        // callers see as -EBUSY.
        id = idr_alloc(&spi_controller_idr, ctlr, ctlr->controller_number, ctlr->controller_number + 1, GFP_KERNEL);
    } else {
        // Free numbers start above the highest alias, so they can't take a bus that a device-tree
        // alias names. With aliases up to 2 the first free one is 3; with no alias it is 0.
        int first = of_alias_highest_id("spi");
        id = idr_alloc(&spi_controller_idr, ctlr, first >= 0 ? first + 1 : 0, 0, GFP_KERNEL);
    }
    mutex_unlock(&board_lock);
    if (id < 0) {
        pr_warn("couldn't get idr\n");
        return id == -ENOSPC ? -EBUSY : id;
    }
    ctlr->controller_number = (s16)id;
    // These locks are set up only here, and spi_device_register and spi_device_setup take two of
    // them, so no peripheral may be registered before its controller gets this far.
    mutex_init(&ctlr->io_lock);
    mutex_init(&ctlr->device_add_lock);
    mutex_init(&ctlr->bus_claim_lock);
    spin_lock_init(&ctlr->msg_queue_lock);
    init_completion(&ctlr->xfer_done);
    init_completion(&ctlr->active_msg_done);
    if (!ctlr->dma_len_limit) ctlr->dma_len_limit = 2147483647u;
    dev_set_name(&ctlr->dev, "spi%u", (unsigned)id);
    int err;
    // Done before the test of cs_count, as the GPIO list can raise a count of 0 that would
    // otherwise be refused.
    if (ctlr->use_gpio_cs) {
        err = spi_gpio_cs_get(ctlr);
        if (err) goto free_id;
    }
    if (!ctlr->cs_count) {
        err = -EINVAL;
        goto free_id;
    }
    // -1 records that no chip select is active. Zero would stand for chip select 0.
    for (auto& p : ctlr->prev_cs) p = -1;
    err = device_add(&ctlr->dev);
    if (err) goto free_id;
    if (ctlr->transfer) {
        _dev_info(&ctlr->dev, "controller is unqueued, this is deprecated\n");
    } else {
        // The queue must run before peripherals are created, because their drivers may send
        // messages from probe.
        err = spi_queue_init(ctlr);
        if (err) {
            device_del(&ctlr->dev);
            goto free_id;
        }
    }
    mutex_lock(&board_lock);
    // The controller is listed and the stored descriptions are read within one hold. A description
    // registered later finds the controller in the list, and one registered earlier is found here.
    list_add_tail(&ctlr->list, &spi_controller_list);
    spi_controller_add_board_devices(ctlr);
    mutex_unlock(&board_lock);
    // Runs after the board devices, so a chip select that a description already took makes the
    // device-tree child fail with -EBUSY.
    spi_of_register_devices(ctlr);
    ctlr->registered = true;
    return 0;
// Reached only while the device isn't added or has been removed again, so the bus number is all
// that is left to give back.
free_id:
    mutex_lock(&board_lock);
    idr_remove(&spi_controller_idr, (u32)id);
    mutex_unlock(&board_lock);
    return err;
}

// Takes things down in the reverse order of their use. The controller itself lives on until its
// last reference is dropped, which is left to its owner.
void spi_unregister_controller(spi_master* ctlr) {
    int id = ctlr->controller_number;
    // Peripherals go first, while the queue still runs, since a driver's remove may still have to
    // talk to its device.
    device_for_each_child(&ctlr->dev, nullptr, spi_child_unregister);
    if (ctlr->queued) spi_queue_destroy(ctlr);
    mutex_lock(&board_lock);
    list_del(&ctlr->list);
    mutex_unlock(&board_lock);
    device_del(&ctlr->dev);
    ctlr->registered = false;
    mutex_lock(&board_lock);
    // The number is released last, after the device with the name built from it is gone. The
    // lookup makes sure that the entry belongs to this controller.
    if (idr_find(&spi_controller_idr, (u32)id) == ctlr) idr_remove(&spi_controller_idr, (u32)id);
    mutex_unlock(&board_lock);
}

// ---- devices ----

spi_device* spi_device_create(spi_master* ctlr) {
    if (!get_device(&ctlr->dev)) return nullptr;
    auto* spi = (spi_device*)kzalloc(sizeof(spi_device), GFP_KERNEL);
    if (!spi) {
        spi_controller_put(ctlr);
        return nullptr;
    }
    spi->controller = ctlr;
    {
        spinlock_irqsave_guard g(&ctlr->stats_lock);
        // Linked from creation on, not from registration, so the release function can fold the
        // counts in the same way for a device that was never added.
        list_add_tail(&spi->stats_link, &ctlr->stats_devices);
    }
    device_initialize(&spi->dev);
    spi->dev.parent = &ctlr->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.type = &spi_device_kind;
    spi->dev.release = spi_device_release;
    spi->mode = ctlr->width_override_bits;
    spi->cs_count = 1;
    // Lane i maps to i by default. spi_of_lanes relies on this when a node has no lane map.
    for (unsigned i = 0; i < 8; i++) spi->tx_lanes_map[i] = spi->rx_lanes_map[i] = (u8)i;
    spi->tx_lane_count = spi->rx_lane_count = 1;
    return spi;
}

// Checks the chip selects, sets the device up and adds it. On an error the caller keeps its
// reference and has to drop it.
int spi_device_register(spi_device* spi) {
    spi_master* ctlr = spi->controller;
    device* dev = &spi->dev;
    if (spi->cs_count > SPI_CS_CNT_MAX) {
        _dev_err(dev, "num_cs %d > max %d\n", spi->cs_count, SPI_CS_CNT_MAX);
        return -EOVERFLOW;
    }
    for (unsigned i = 0; i < spi->cs_count; i++) {
        // This bound also protects the lookup in cs_gpio_lines below, which has cs_count entries.
        if (spi->cs_state[i] >= ctlr->cs_count) {
            _dev_err(dev, "cs%d >= max %d\n", spi->cs_state[i], ctlr->cs_count);
            return -EINVAL;
        }
        for (unsigned j = i + 1; j < spi->cs_count; j++)
            if (spi->cs_state[i] == spi->cs_state[j]) {
                _dev_err(dev, "chipselect %u already in use\n", spi->cs_state[i]);
                return -EBUSY;
            }
    }
    // Marks the unused slots, because a leftover 0 would look like chip select 0.
    for (unsigned i = spi->cs_count; i < SPI_CS_CNT_MAX; i++) spi->cs_state[i] = 0xff;
    // The name is the controller's plus the first chip select, so chip select 1 on spi0 is
    // "spi0.1".
    dev_set_name(dev, "%s.%u", dev_name(&ctlr->dev), spi->cs_state[0]);
    // Held from the in-use check to device_add. Without it two devices could both find the same
    // chip select free before either one is on the bus.
    mutex_lock(&ctlr->device_add_lock);
    cs_check check = {spi};
    int err = bus_walk_devices(&spi_bus_type, nullptr, &check, spi_cs_in_use);
    if (!err) {
        if (ctlr->cs_gpio_lines)
            for (unsigned i = 0; i < spi->cs_count; i++) spi->cs_gpio_line[i] = ctlr->cs_gpio_lines[spi->cs_state[i]];
        // Must come before device_add, which may bind a driver at once: by then the mode is
        // checked and the chip select is inactive.
        err = spi_device_setup(spi);
        if (err < 0) {
            _dev_err(dev, "can't setup %s, status %d\n", dev_name(dev), err);
        } else {
            err = device_add(dev);
            if (err < 0) {
                _dev_err(dev, "can't add %s, status %d\n", dev_name(dev), err);
                // Undoes the controller's setup, which has already succeeded at this point.
                if (ctlr->cleanup) ctlr->cleanup(spi);
            }
        }
    }
    mutex_unlock(&ctlr->device_add_lock);
    return err;
}

// Creates and registers a device from a board description. Any failure gives null, with the device
// already dropped.
spi_device* spi_new_device(spi_master* ctlr, const spi_board_entry* info) {
    spi_device* spi = spi_device_create(ctlr);
    if (!spi) return nullptr;
    if (strnlen(info->modalias, SPI_NAME_SIZE) >= SPI_NAME_SIZE) pr_warn("modalias %.*s is too long\n", SPI_NAME_SIZE, info->modalias);
    spi->cs_state[0] = (u8)info->cs_state;
    spi->speed_max_hz = info->speed_max_hz;
    spi->mode = info->mode;
    spi->irq = info->irq;
    // A name that is too long is cut here, so after the warning above the device is matched by the
    // shortened name.
    strscpy(spi->modalias, info->modalias, sizeof(spi->modalias));
    spi->board_data = info->board_data;
    spi->ctrl_private = info->ctrl_private;
    spi->cs_select_mask = 0x1;
    int err;
    // Attached before registration so that the driver's probe can already read the node's
    // properties.
    if (info->swnode && (err = device_attach_software_node(&spi->dev, info->swnode))) {
        _dev_err(&ctlr->dev, "failed to add software node to '%s': %d\n", info->modalias, err);
        put_device(&spi->dev);
        return nullptr;
    }
    err = spi_device_register(spi);
    if (err < 0) {
        device_detach_software_node(&spi->dev);
        put_device(&spi->dev);
        return nullptr;
    }
    return spi;
}

// Accepts null. The caller must not use spi afterwards, as the last line drops the reference from
// its creation.
void spi_device_unregister(spi_device* spi) {
    if (!spi) return;
    spi_master* ctlr = spi->controller;
    // Frees the node for a new device, since spi_of_register_devices skips nodes that have this
    // flag.
    if (spi->dev.of_node) __atomic_fetch_and(&spi->dev.of_node->flags, ~(1ul << OF_POPULATED), __ATOMIC_SEQ_CST);
    device_detach_software_node(&spi->dev);
    device_del(&spi->dev);
    // Comes after device_del, when the driver is unbound and no longer uses what cleanup takes
    // away, and before the put, which may free the device.
    if (ctlr->cleanup) ctlr->cleanup(spi);
    put_device(&spi->dev);
}

// Checks the mode, word size and speed against the controller, passes them to its hooks and leaves
// the chip select inactive. It may change mode, word_bits and speed_max_hz, so drivers should read
// them back afterwards.
int spi_device_setup(spi_device* spi) {
    spi_master* ctlr = spi->controller;
    u32 m = spi->mode;
    if ((__builtin_popcount(m & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_NO_TX)) > 1) ||
        (__builtin_popcount(m & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_NO_RX)) > 1)) {
        _dev_err(&spi->dev, "setup: can not select any two of dual, quad and no-rx/tx at the same time\n");
        return -EINVAL;
    }
    // In three-wire mode both directions share one line, which rules out the wider modes.
    if ((m & SPI_3WIRE) && (m & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL)))
        return -EINVAL;
    if ((m & SPI_MOSI_IDLE_LOW) && (m & SPI_MOSI_IDLE_HIGH)) {
        _dev_err(&spi->dev, "setup: MOSI configured to idle low and high at the same time.\n");
        return -EINVAL;
    }
    // SPI_CS_WORD, SPI_NO_TX and SPI_NO_RX are accepted even if the controller doesn't list them.
    u32 bad = m & ~(ctlr->mode_bits_supported | SPI_CS_WORD | SPI_NO_TX | SPI_NO_RX);
    u32 lanes = SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;
    if (bad & lanes) {
        _dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", bad & lanes);
        // A missing lane width costs only speed, so the bits are dropped with a warning. Another
        // unsupported bit, such as a clock phase, would corrupt the data and is refused below.
        spi->mode &= ~(bad & lanes);
        bad &= ~lanes;
    }
    if (bad) {
        _dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
        return -EINVAL;
    }
    if (!spi->word_bits) {
        spi->word_bits = 8;
    } else if (ctlr->word_size_mask &&
               (spi->word_bits > 32 || !(ctlr->word_size_mask & (1u << (spi->word_bits - 1))))) {
        return -EINVAL;
    }
    // With a controller limit of 10 MHz, a device asking for 25 MHz or for nothing gets 10 MHz,
    // and one asking for 5 MHz keeps it. A controller limit of 0 means none is known.
    if (ctlr->speed_max_hz && (!spi->speed_max_hz || spi->speed_max_hz > ctlr->speed_max_hz))
        spi->speed_max_hz = ctlr->speed_max_hz;
    // The hooks and the chip-select record belong to the whole controller, so they must not change
    // in the middle of another device's message.
    mutex_lock(&ctlr->io_lock);
    int err = 0;
    if (ctlr->setup) {
        err = ctlr->setup(spi);
        if (err) {
            _dev_err(&ctlr->dev, "Failed to setup device: %d\n", err);
            mutex_unlock(&ctlr->io_lock);
            return err;
        }
    }
    if (!spi->cs_gpio_line[0] && ctlr->cs_timing_hook) {
        err = ctlr->cs_timing_hook(spi);
        if (err) {
            if (ctlr->cleanup) ctlr->cleanup(spi);
            mutex_unlock(&ctlr->io_lock);
            return err;
        }
    }
    // Forced, because the record may already say that this device is inactive, and the early
    // return would then leave the line at whatever level it had.
    spi_cs_drive(spi, false, true);
    mutex_unlock(&ctlr->io_lock);
    // One device that asks for it raises the pump for the whole controller, and nothing here
    // lowers it again. A controller without a queue has no worker to raise.
    if (spi->rt && !ctlr->rt) {
        ctlr->rt = true;
        _dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
        if (ctlr->kworker) sched_make_fifo_default(ctlr->kworker->task);
    }
    return 0;
}

namespace {

// A chip-select delay without a transfer: a zero count waits for nothing
// in any unit (and the conversion's refusal of clock cycles without a
// transfer is not looked at here), so only a set delay is converted.
inline void delay_if_set(const spi_delay_spec* d) {
    if (d->value) spi_delay_exec(d, nullptr);
}

// Chip selects on GPIO lines, kept out of line so that the common path
// (the controller's own chip select) stays short.
__attribute__((noinline)) void cs_drive_gpio(spi_device* spi, spi_master* ctlr, bool enable, bool level) {
    // The hold time has to pass before the line is released, the setup or idle time after the
    // change.
    if (!enable) delay_if_set(&spi->cs_hold_delay);
    // A device with SPI_NO_CS has its lines left alone, but the delays still apply.
    if (!(spi->mode & SPI_NO_CS)) {
        for (unsigned i = 0; i < spi->cs_count; i++) {
            if (!((spi->cs_select_mask >> i) & 1) || !spi->cs_gpio_line[i]) continue;
            // The GPIO layer knows the line's polarity, so it is given the logical state, while
            // the controller's hook below is given the electrical level.
            gpiod_set_value_cansleep(spi->cs_gpio_line[i], enable);
            delay_if_set(enable ? &spi->cs_setup_delay : &spi->cs_idle_delay);
        }
    }
    if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && ctlr->cs_hook) ctlr->cs_hook(spi, level);
    delay_if_set(enable ? &spi->cs_setup_delay : &spi->cs_idle_delay);
}

}  // namespace

// Sets the device's chip select active or inactive and records the result on the controller. The
// callers share that record, so they must hold the controller's io_lock, as spi_device_setup does.
void spi_cs_drive(spi_device* spi, bool enable, bool force) {
    spi_master* ctlr = spi->controller;
    bool high = spi->mode & SPI_CS_HIGH;
    // Nothing is done, and no delay is spent, if the device is already in the wanted state with
    // the same mask and polarity. A changed SPI_CS_HIGH passes this test because the same state
    // then needs another level.
    if (!force && spi_dev_is_active_for(spi, ctlr) == enable && ctlr->prev_cs_mask == spi->cs_select_mask &&
        ctlr->prev_cs_high == high)
        return;
    ctlr->prev_cs_mask = spi->cs_select_mask;
    ctlr->prev_cs_high = high;
    for (unsigned i = 0; i < SPI_CS_CNT_MAX; i++)
        ctlr->prev_cs[i] = (enable && i < spi->cs_count) ? (s8)spi->cs_state[0] : (s8)-1;
    // Turns the logical state into a level: an active-low device gives 0 when enabled and 1 when
    // not, an active-high one gives 1 and 0.
    bool level = enable ^ !high;
    if (spi->cs_gpio_line[0]) {
        cs_drive_gpio(spi, ctlr, enable, level);
        return;
    }
    // A controller with a timing hook was given the delays in spi_device_setup and keeps them
    // itself; waiting here too would add them twice.
    if (!ctlr->cs_timing_hook && !enable) delay_if_set(&spi->cs_hold_delay);
    if (ctlr->cs_hook) ctlr->cs_hook(spi, level);
    if (!ctlr->cs_timing_hook) delay_if_set(enable ? &spi->cs_setup_delay : &spi->cs_idle_delay);
}

// Board descriptions of devices on buses that may register later.
int spi_register_board_info(const spi_board_entry* info, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        auto* bi = (board_info_entry*)kzalloc(sizeof(board_info_entry), GFP_KERNEL);
        if (!bi) return -ENOMEM;
        // Copies the structure but not what it points to, so the board data and software node must
        // stay valid after the call.
        bi->info = info[i];
        mutex_lock(&board_lock);
        list_add_tail(&bi->list, &board_list);
        spi_master* ctlr;
        list_for_each_entry(ctlr, &spi_controller_list, list) if (ctlr->controller_number == (s16)bi->info.controller_number &&
                                                                     !spi_new_device(ctlr, &bi->info))
            _dev_err(&ctlr->dev, "can't create new device for %s\n", bi->info.modalias);
        mutex_unlock(&board_lock);
    }
    return 0;
}

// A second device "dummy" on another chip select, with the first one's
// speed and mode (added with the add lock held).
spi_device* spi_new_ancillary_device(spi_device* spi, u8 cs) {
    spi_master* ctlr = spi->controller;
    spi_device* anc = spi_device_create(ctlr);
    if (!anc) return (spi_device*)ERR_PTR(-ENOMEM);
    strscpy(anc->modalias, "dummy", sizeof(anc->modalias));
    anc->cs_state[0] = cs;
    anc->cs_select_mask = 0x1;
    anc->speed_max_hz = spi->speed_max_hz;
    anc->mode = spi->mode;
    int err = spi_device_register(anc);
    if (err) {
        _dev_err(&spi->dev, "failed to register ancillary device\n");
        put_device(&anc->dev);
        return (spi_device*)ERR_PTR(err);
    }
    return anc;
}

// ---- drivers ----

int __spi_register_driver(void* owner, spi_dev_driver* sdrv) {
    (void)owner;
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->driver.of_match_table) {
        for (const of_match_entry* m = sdrv->driver.of_match_table; m->compatible[0] || m->name[0]; m++) {
            // The prefix is cut as spi_of_fill does it, because spi_uevent announces just the
            // remaining name. A driver that lists "vendor,chip" only in its match table can bind,
            // but user space looking for "spi:chip" wouldn't find its module.
            const char* c = strchr(m->compatible, ',');
            c = c ? c + 1 : m->compatible;
            bool found = false;
            if (sdrv->id_table) {
                for (const spi_id_entry* id = sdrv->id_table; id->name[0]; id++)
                    if (!strcmp(id->name, c)) found = true;
            } else {
                // Without an id_table the driver's own name is the only one left to compare, as in
                // spi_match.
                found = !strcmp(sdrv->driver.name, c);
            }
            if (!found) pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->driver.name, m->compatible);
        }
    }
    return driver_register(&sdrv->driver);
}

void spi_driver_unregister(spi_dev_driver* sdrv) { driver_unregister(&sdrv->driver); }

}  // extern "C"
