// The I2C core: the registry of adapters and clients, the bus "i2c" that
// binds client drivers, transfers with retries, timeouts and quirk checks,
// bus recovery by clocking SCL, clients from the device tree and from
// user space through sysfs.
#include <orvex/i2c.h>

#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/extable.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/ioport.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/module.h>
#include <orvex/of.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/platform_device.h>
#include <orvex/pm_wakeup.h>
#include <orvex/property.h>
#include <orvex/rwsem.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "i2c-core.h"

// Adapters enter through i2c_add_adapter or i2c_add_numbered_adapter, which reserve a bus number
// and hand over to i2c_register_adapter; that sets up locks and recovery, publishes the adapter in
// the idr and creates clients from tree nodes, board records and detection. i2c_new_client builds
// a client, and the bus callbacks then match, probe and remove it. Transfers take the bus lock,
// check quirks and retry on -EAGAIN. core_lock guards the idr, board_lock the board records.
// i2c_init has to succeed before adapters or drivers can register. This variable is where the
// search for a dynamic bus number starts.
int first_dynamic_bus_num;

namespace {
// Maps a bus number to its adapter, under core_lock. A null entry is a number that is reserved but
// not usable: idr_alloc stores null, i2c_register_adapter swaps the adapter in, and
// i2c_del_adapter swaps null back before it tears down.
DEFINE_IDR(i2c_adapter_idr);
// Set by i2c_init once the bus type is registered. Until then adapter and driver registration
// return -EAGAIN.
bool is_registered;

// Static board records, made into clients when their bus registers.
struct i2c_board_entry {
    list_head list;
    int busnum;
    // A shallow copy of the caller's record: what its pointers refer to, such as resources or
    // platform_data, has to stay valid as long as an adapter may still be made from the entry.
    i2c_board_record info;
};
LIST_HEAD(board_list);
// Taken for writing to add records and for reading to scan them. An adapter scans the list once,
// while it registers, so records added later for its number make no clients on it.
DECLARE_RWSEM(board_lock);

#define I2C_MAX_LOCK_DEPTH 8


// The number of adapters above this one (a multiplexed bus sits below its
// parent's adapter): the nesting level of its bus lock.
unsigned int i2c_adapter_depth(i2c_bus_adapter* adap) {
    // A root adapter has depth 0, a bus behind one multiplexer depth 1. Devices of other types on
    // the way up are stepped over without being counted.
    unsigned int depth = 0;
    for (device* d = adap->dev.parent; d; d = d->parent)
        if (d->type == &i2c_adapter_type) depth++;
    WARN_ONCE(depth >= I2C_MAX_LOCK_DEPTH, "adapter depth exceeds lockdep subclass limit\n");
    return depth;
}

void i2c_adapter_lock_bus(i2c_bus_adapter* adap, unsigned int) {
    // Locks here are not validated by nesting class; the depth is taken
    // for the warning on a too deep stack of adapters.
    (void)i2c_adapter_depth(adap);
    rt_mutex_lock(&adap->bus_lock);
}
// Nonzero means the lock was taken. i2c_transfer uses this form where it may not sleep.
int i2c_adapter_trylock_bus(i2c_bus_adapter* adap, unsigned int) { return rt_mutex_trylock(&adap->bus_lock); }
void i2c_adapter_unlock_bus(i2c_bus_adapter* adap, unsigned int) { rt_mutex_unlock(&adap->bus_lock); }

// The default, installed by i2c_register_adapter when the adapter brings no lock_ops of its own.
const i2c_lock_ops i2c_adapter_lock_ops = {i2c_adapter_lock_bus, i2c_adapter_trylock_bus, i2c_adapter_unlock_bus};

// Folds the address kind into the number, so that a 7-bit 0x50 and a 10-bit 0x50 compare as
// different addresses. The busy check, the device name and the sysfs delete all use this form.
unsigned short i2c_encode_flags_to_addr(const i2c_client_dev* client) {
    unsigned short addr = client->addr;
    if (client->flags & I2C_CLIENT_TEN) addr |= I2C_ADDR_OFFSET_TEN_BIT;
    if (client->flags & I2C_CLIENT_SLAVE) addr |= I2C_ADDR_OFFSET_SLAVE;
    return addr;
}

int i2c_check_addr_validity(unsigned int addr, unsigned short flags) {
    // Ten-bit addresses run from 0 to 0x3ff. Seven-bit ones run from 0x01 to 0x7f, as 0x00 is the
    // general call address.
    if (flags & I2C_CLIENT_TEN) return addr > 0x3ff ? -EINVAL : 0;
    return (addr == 0x00 || addr > 0x7f) ? -EINVAL : 0;
}

// The first interrupt resource of a board record: its trigger bits, when
// it names some, are recorded on the interrupt.
int i2c_irq_of_resources(const resource* res, unsigned int n) {
    // A null table or a count of 0 gives 0, which means no interrupt; i2c_device_probe then looks
    // for one elsewhere.
    for (unsigned int i = 0; res && i < n; i++) {
        if ((res[i].flags & IORESOURCE_TYPE_BITS) != IORESOURCE_IRQ) continue;
        if (unsigned int trigger = res[i].flags & IORESOURCE_BITS) {
            irq_data* d = irq_data_of_irq(res[i].start);
            // An interrupt without irq_data ends the search with 0; later resources are not tried.
            if (!d) break;
            irq_trigger_record(d, trigger);
        }
        return (int)res[i].start;
    }
    return 0;
}

int __i2c_check_addr_busy(device* dev, void* addrp) {
    i2c_client_dev* client = i2c_verify_client(dev);
    int addr = *(int*)addrp;
    // A nonzero result stops the walk of device_for_each_child and becomes its result. Children
    // that are not clients, such as adapters below, count as free.
    if (client && i2c_encode_flags_to_addr(client) == addr) return -EBUSY;
    return 0;
}

// The clients of an adapter and of the adapters below it.
int i2c_check_mux_children(device* dev, void* addrp) {
    // An adapter is descended into rather than compared, so the search reaches every level below
    // the starting one.
    if (dev->type == &i2c_adapter_type) return device_for_each_child(dev, addrp, i2c_check_mux_children);
    return __i2c_check_addr_busy(dev, addrp);
}

// An address is taken when a client of this adapter, of an adapter below
// it, or of an adapter above it has it: one bus carries them all.
int i2c_check_addr_busy(i2c_bus_adapter* adapter, int addr) {
    // Upwards only the direct clients of each adapter are compared, without going down into its
    // other branches. Two channels of one multiplexer may thus each have a client at 0x50, while a
    // client at 0x50 on the parent bus blocks that address on both.
    for (device* d = adapter->dev.parent; d; d = d->parent)
        if (d->type == &i2c_adapter_type)
            if (int busy = device_for_each_child(d, &addr, __i2c_check_addr_busy)) return busy;
    return device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
}

// ---- bus ----

const of_match_entry* i2c_of_match_device(const of_match_entry* matches, i2c_client_dev* client) {
    if (!matches) return nullptr;
    if (client->dev.of_node) {
        // With a node, its compatible strings alone decide and the name fallback below is not
        // reached. The table ends at an entry whose name and compatible are both empty; an entry
        // with just a name is stepped over.
        for (const of_match_entry* m = matches; m->compatible[0] || m->name[0]; m++)
            if (m->compatible[0] && of_device_is_compatible(client->dev.of_node, m->compatible)) return m;
        return nullptr;
    }
    // Without a node, the client's name against the compatibles.
    for (const of_match_entry* m = matches; m->compatible[0]; m++) {
        // The part after the comma counts too: for the entry "vendor,chip" both the names
        // "vendor,chip" and "chip" match, in either letter case.
        const char* c = m->compatible;
        const char* comma = strchr(c, ',');
        if (!strcasecmp(client->name, c) || (comma && !strcasecmp(client->name, comma + 1))) return m;
    }
    return nullptr;
}

const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client_dev* client) {
    if (!id || !client) return nullptr;
    // The table ends at an empty name. Unlike the compatible fallback, this comparison minds
    // letter case.
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name)) return id;
    return nullptr;
}

int i2c_device_match(device* dev, const dev_driver* drv) {
    i2c_client_dev* client = i2c_verify_client(dev);
    // Adapters are devices on this bus as well; they must not match a client driver.
    if (!client) return 0;
    if (i2c_of_match_device(drv->of_match_table, client)) return 1;
    const i2c_client_driver* driver = container_of(const_cast<dev_driver*>(drv), i2c_client_driver, driver);
    return i2c_match_id(driver->id_table, client) != nullptr;
}

// A client from the device tree is known by its node's modalias.
int i2c_device_uevent(const device* dev, uevent_env* env) {
    const i2c_client_dev* client = container_of(const_cast<device*>(dev), i2c_client_dev, dev);
    int rc = of_device_uevent_modalias(dev, env);
    // -ENODEV is the one result that leads to the name-based alias "i2c:<name>". Success and other
    // errors are final.
    if (rc != -ENODEV) return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", client->name);
}

void i2c_clear_wake(i2c_client_dev* client) {
    // Undoes the wakeup setup of i2c_device_probe. A failed probe and a remove both come through
    // here, and for a client without the wake flag there is nothing to undo.
    if (!(client->flags & I2C_CLIENT_WAKE)) return;
    client->wake_irq = 0;
    device_init_wakeup(&client->dev, false);
}

int i2c_device_probe(device* dev) {
    i2c_client_dev* client = i2c_verify_client(dev);
    if (!client) return 0;
    // Each probe starts again from the interrupt given at creation, so one found for an earlier
    // binding does not linger.
    client->irq = client->init_irq;
    if (!client->irq) {
        int irq = -ENOENT;
        if (client->flags & I2C_CLIENT_HOST_NOTIFY) {
            irq = i2c_smbus_host_notify_to_irq(client);
        } else if (dev->of_node) {
            irq = fwnode_irq_by_name(dev->fwnode, "irq");
            // An interrupt named "irq" is preferred. These two errors stand for no such name, and
            // the node's first interrupt is taken instead; other errors are kept.
            if (irq == -EINVAL || irq == -ENODATA) irq = fwnode_irq_get(dev->fwnode, 0);
        }
        // Only a deferral stops the probe. After other errors the client goes on with irq 0, and
        // its driver has to cope without an interrupt.
        if (irq == -EPROBE_DEFER) {
            dev_err(dev, "can't get irq\n");
            return irq;
        }
        client->irq = irq < 0 ? 0 : irq;
    }
    i2c_client_driver* driver = container_of(dev->driver, i2c_client_driver, driver);
    // A driver with an id_table has been matched already. One without a table must match by
    // compatible, or there is nothing to justify the binding.
    if (!driver->id_table && !i2c_of_match_device(dev->driver->of_match_table, client)) return -ENODEV;
    if (client->flags & I2C_CLIENT_WAKE) {
        int wakeirq = dev->fwnode ? fwnode_irq_by_name(dev->fwnode, "wakeup") : -ENODATA;
        // This return comes before wakeup is enabled and before the devres group opens, so there
        // is nothing to undo.
        if (wakeirq == -EPROBE_DEFER) {
            dev_err(dev, "can't get wakeirq\n");
            return wakeirq;
        }
        device_init_wakeup(dev, true);
        // A dedicated "wakeup" interrupt, else the client's own one.
        client->wake_irq = wakeirq > 0 ? wakeirq : (client->irq > 0 ? client->irq : 0);
    }
    // The group collects the managed resources taken during probe, so that they can be released
    // together on failure or removal while those registered on the device earlier stay.
    client->devres_group_id = devres_open_group(dev, nullptr, GFP_KERNEL);
    // No group gives -ENOMEM and a driver without a probe gives -EINVAL; both leave through the
    // same cleanup as a probe that failed.
    int status = client->devres_group_id ? (driver->probe ? driver->probe(client) : -EINVAL) : -ENOMEM;
    if (status) {
        if (client->devres_group_id) devres_release_group(dev, client->devres_group_id);
        client->devres_group_id = nullptr;
        i2c_clear_wake(client);
    }
    return status;
}

void i2c_device_remove(device* dev) {
    i2c_client_dev* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return;
    i2c_client_driver* driver = container_of(dev->driver, i2c_client_driver, driver);
    if (driver->remove) driver->remove(client);
    // Released after the driver's remove has run, since that callback may still use managed
    // resources.
    if (client->devres_group_id) devres_release_group(dev, client->devres_group_id);
    client->devres_group_id = nullptr;
    i2c_clear_wake(client);
    // Cleared last, so the remove callback still sees the interrupt. The next probe fills it in
    // again.
    client->irq = 0;
}

void i2c_device_shutdown(device* dev) {
    i2c_client_dev* client = i2c_verify_client(dev);
    if (!client || !dev->driver) return;
    i2c_client_driver* driver = container_of(dev->driver, i2c_client_driver, driver);
    // Without a shutdown callback the interrupt is switched off, so that no handler runs for a
    // device nobody has quiesced. The nowait form does not wait for a handler already running.
    if (driver->shutdown) driver->shutdown(client);
    else if (client->irq > 0) irq_disable_nowait((unsigned)client->irq);
}

// Runs when the last reference goes. Once device_initialize has been called, a client must be
// given up by put_device or device_unregister, not by a direct kfree.
void i2c_client_dev_release(device* dev) { kfree(to_i2c_client(dev)); }

ssize_t name_show(device* dev, device_attribute*, char* buf) {
    // One "name" attribute serves clients and adapters, so the device type decides which structure
    // surrounds the device.
    if (dev->type == &i2c_client_devtype) return sysfs_emit(buf, "%s\n", to_i2c_client(dev)->name);
    return sysfs_emit(buf, "%s\n", to_i2c_adapter(dev)->name);
}
ssize_t modalias_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}
device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
sysfs_attribute* i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const sysfs_attr_group i2c_dev_group = {.attrs = i2c_dev_attrs};
const sysfs_attr_group* i2c_dev_groups[] = {&i2c_dev_group, nullptr};

// ---- sysfs clients of an adapter ----

ssize_t new_device_store(device* dev, device_attribute*, const char* buf, size_t count) {
    i2c_bus_adapter* adap = to_i2c_adapter(dev);
    i2c_board_record info = {};
    const char* blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if ((size_t)(blank - buf) > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    // info starts zeroed and the length is at most I2C_NAME_SIZE - 1, so the copied name stays
    // terminated.
    memcpy(info.type, buf, (size_t)(blank - buf));
    unsigned short addr;
    char end;
    // %hi takes the base from the prefix: "0x50" and "80" give the same address. %c catches what
    // follows: "0x50\n" gives 2 with end as the newline and is accepted, "0x50 1" gives 2 with end
    // as a blank and is refused, and "0x50" alone gives 1.
    int res = sscanf(blank + 1, "%hi%c", (short*)&addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "new_device");
        return -EINVAL;
    }
    // The number written uses the form of i2c_encode_flags_to_addr. The kind bits move into flags
    // here, so that info.addr holds the bare address i2c_new_client expects.
    if (addr & I2C_ADDR_OFFSET_TEN_BIT) {
        info.addr = (unsigned short)(addr & ~I2C_ADDR_OFFSET_TEN_BIT);
        info.flags |= I2C_CLIENT_TEN;
    } else {
        info.addr = (unsigned short)addr;
    }
    if (addr & I2C_ADDR_OFFSET_SLAVE) {
        info.addr &= ~I2C_ADDR_OFFSET_SLAVE;
        info.flags |= I2C_CLIENT_SLAVE;
    }
    i2c_client_dev* client = i2c_new_client(adap, &info);
    if (IS_ERR(client)) return PTR_ERR(client);
    mutex_lock(&adap->userspace_clients_lock);
    // Just the clients on this list can be removed through delete_device, and i2c_del_adapter
    // takes down what is left on it.
    list_add_tail(&client->detected, &adap->userspace_clients);
    mutex_unlock(&adap->userspace_clients_lock);
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return (ssize_t)count;
}

ssize_t delete_device_store(device* dev, device_attribute*, const char* buf, size_t count) {
    i2c_bus_adapter* adap = to_i2c_adapter(dev);
    unsigned short addr;
    char end;
    int n = sscanf(buf, "%hi%c", (short*)&addr, &end);
    if (n < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
        return -EINVAL;
    }
    if (n > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "delete_device");
        return -EINVAL;
    }
    // Stays -ENOENT when no client on the list has the address, be it unused or held by a client
    // that came from the device tree or a board record.
    int res = -ENOENT;
    mutex_lock(&adap->userspace_clients_lock);
    i2c_client_dev *client, *next;
    list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
        // The address must be written in the same encoded form as for new_device; a bare ten-bit
        // number does not find a ten-bit client.
        if (i2c_encode_flags_to_addr(client) == addr) {
            dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
            // Unlinked first, because unregistering may free the client together with its list
            // node. The loop's safe form and the break keep it from being read afterwards.
            list_del(&client->detected);
            i2c_unregister_client(client);
            res = (int)count;
            break;
        }
    }
    mutex_unlock(&adap->userspace_clients_lock);
    if (res < 0) dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return res;
}

device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, delete_device_store};
sysfs_attribute* i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                        &dev_attr_delete_device.attr, nullptr};
const sysfs_attr_group i2c_adapter_group = {.attrs = i2c_adapter_attrs};
const sysfs_attr_group* i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

// The adapter's memory belongs to its driver, so nothing is freed here. The completion tells
// i2c_del_adapter, or a failed registration, that the last reference is gone.
void i2c_adapter_dev_release(device* dev) { complete(&to_i2c_adapter(dev)->dev_released); }

// ---- recovery ----

int get_scl_gpio_value(i2c_bus_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpiod); }
void set_scl_gpio_value(i2c_bus_adapter* adap, int val) {
    gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpiod, val);
}
int get_sda_gpio_value(i2c_bus_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpiod); }
void set_sda_gpio_value(i2c_bus_adapter* adap, int val) {
    gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpiod, val);
}

int i2c_gpio_init_generic_recovery(i2c_bus_adapter* adap) {
    i2c_recovery_ops* bri = adap->bus_recovery_info;
    device* dev = &adap->dev;
    // A driver with a recovery routine of its own keeps it, and no GPIO is requested for it.
    if (bri->recover_bus && bri->recover_bus != i2c_generic_scl_recovery) return 0;
    if (!bri->scl_gpiod) {
        // Requested high and open drain: the line is released, not driven, so a device that holds
        // SCL low can still be seen.
        gpio_desc* gpiod = gpiod_get_optional(dev->parent, "scl", GPIOD_OUT_HIGH_OPEN_DRAIN);
        if (PTR_ERR(gpiod) == -EPROBE_DEFER) return -EPROBE_DEFER;
        if (!IS_ERR_OR_NULL(gpiod)) {
            bri->scl_gpiod = gpiod;
            bri->recover_bus = i2c_generic_scl_recovery;
            dev_info(dev, "using generic GPIOs for recovery\n");
        }
    }
    if (bri->scl_gpiod && !bri->sda_gpiod) {
        // SCL is held low while SDA is requested. On I2C a change of SDA counts as START or STOP
        // only while SCL is high, so a glitch from switching the pin goes unnoticed by the
        // devices.
        gpiod_direction_output(bri->scl_gpiod, 0);
        udelay(10);
        gpio_desc* gpiod = gpiod_get_optional(dev->parent, "sda", GPIOD_IN);
        udelay(10);
        // SCL is released before the result is looked at, so a deferral does not leave the bus
        // held low.
        gpiod_direction_output(bri->scl_gpiod, 1);
        if (PTR_ERR(gpiod) == -EPROBE_DEFER) return -EPROBE_DEFER;
        if (!IS_ERR_OR_NULL(gpiod)) bri->sda_gpiod = gpiod;
    }
    return 0;
}

int i2c_init_recovery(i2c_bus_adapter* adap) {
    i2c_recovery_ops* bri = adap->bus_recovery_info;
    if (!bri) return 0;
    int ret = i2c_gpio_init_generic_recovery(adap);
    // A deferral is the one error passed on, and it makes the adapter's registration fail so it
    // can be tried again. Unusable recovery just clears bus_recovery_info, and the adapter works
    // without it.
    if (ret == -EPROBE_DEFER) return ret;
    const char* err_str = nullptr;
    if (!bri->recover_bus) {
        adap->bus_recovery_info = nullptr;
        return 0;
    }
    if (bri->scl_gpiod && bri->recover_bus == i2c_generic_scl_recovery) {
        // With a GPIO for SCL the generic routine works through these accessors, replacing any the
        // driver had set.
        bri->get_scl = get_scl_gpio_value;
        bri->set_scl = set_scl_gpio_value;
        if (bri->sda_gpiod) {
            bri->get_sda = get_sda_gpio_value;
            // Direction 0 is output. An SDA line that is an input can be read to see whether the
            // bus is free, but it is not driven.
            if (gpiod_get_direction(bri->sda_gpiod) == 0) bri->set_sda = set_sda_gpio_value;
        }
    } else if (bri->recover_bus == i2c_generic_scl_recovery) {
        // Without GPIOs the generic routine needs the driver's own accessors: SCL both ways, and
        // SDA in at least one direction.
        if (!bri->set_scl || !bri->get_scl) err_str = "no {get|set}_scl() found";
        else if (!bri->set_sda && !bri->get_sda) err_str = "either get_sda() or set_sda() needed";
    }
    if (err_str) {
        dev_err(&adap->dev, "Not using recovery: %s\n", err_str);
        adap->bus_recovery_info = nullptr;
    }
    return 0;
}

// The board record of a device-tree child: its type from the compatible
// (a child without one is refused), the address and flags from "reg" and
// its properties.
int of_i2c_board_record(i2c_bus_adapter* adap, of_node* node, i2c_board_record* info) {
    const char* compat = nullptr;
    if (of_property_read_string(node, "compatible", &compat) || !compat || !compat[0]) {
        dev_err(&adap->dev, "of_i2c: modalias failure on %pOF\n", node);
        return -EINVAL;
    }
    const char* comma = strchr(compat, ',');
    // The vendor prefix is dropped: "vendor,chip" gives the type "chip". A longer name is cut to
    // the size of the field.
    strscpy(info->type, comma ? comma + 1 : compat, sizeof(info->type));
    u32 addr;
    if (of_property_read_u32_at(node, "reg", 0, &addr)) {
        dev_err(&adap->dev, "of_i2c: invalid reg on %pOF\n", node);
        return -EINVAL;
    }
    // "reg" carries the kind of address in its upper bits; they become flags and are masked out of
    // the address.
    if (addr & I2C_ADDR_OFFSET_TEN_BIT) info->flags |= I2C_CLIENT_TEN;
    if (addr & I2C_ADDR_OFFSET_SLAVE) info->flags |= I2C_CLIENT_SLAVE;
    info->addr = (unsigned short)(addr & ~(I2C_ADDR_OFFSET_TEN_BIT | I2C_ADDR_OFFSET_SLAVE));
    info->fwnode = of_fwnode_handle(node);
    if (of_property_read_bool(node, "host-notify")) info->flags |= I2C_CLIENT_HOST_NOTIFY;
    if (of_property_read_bool(node, "wakeup-source")) info->flags |= I2C_CLIENT_WAKE;
    return 0;
}

void of_i2c_register_devices(i2c_bus_adapter* adap) {
    of_node* own = adap->dev.of_node;
    if (!own) return;
    // The clients sit under an "i2c-bus" child when there is one.
    of_node* bus = of_get_child_by_name(own, "i2c-bus");
    if (!bus) bus = own;
    for (of_node* node = of_get_next_child(bus, nullptr); node; node = of_get_next_child(bus, node)) {
        // The populated flag marks a node that already has a client, so one node is not turned
        // into two.
        if (!of_device_is_available(node) || (node->flags & OF_POPULATED_I2C)) continue;
        // Set before the client is created, and taken back below when creation fails;
        // i2c_unregister_client clears it too, which lets the node be used again.
        node->flags |= OF_POPULATED_I2C;
        i2c_board_record info = {};
        int err = of_i2c_board_record(adap, node, &info);
        if (!err) {
            i2c_client_dev* client = i2c_new_client(adap, &info);
            if (IS_ERR(client)) {
                dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
                err = (int)PTR_ERR(client);
            }
        }
        if (err) {
            dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", node);
            node->flags &= ~OF_POPULATED_I2C;
        }
    }
    // Only the "i2c-bus" child was looked up here and has a reference to drop; own belongs to the
    // adapter.
    if (bus != own) of_node_put(bus);
}

// ---- host notify ----

#define I2C_HOST_NOTIFY_IRQS 120  // one per 7-bit address

int i2c_host_notify_irq_map(irq_domain*, unsigned int virq, u32) {
    // There is no interrupt hardware behind these numbers, so the dummy chip and the simple flow
    // handler are enough.
    irq_set_chip_and_handler_name(virq, &irq_chip_dummy, handle_simple_irq, nullptr);
    return 0;
}

const irq_domain_ops_table i2c_host_notify_irq_ops = {.map = i2c_host_notify_irq_map};

int i2c_setup_host_notify_irq_domain(i2c_bus_adapter* adap) {
    // Asks adap->algo, so it must run after i2c_register_adapter has checked that algo is set. An
    // adapter without the feature succeeds with no domain.
    if (!i2c_has_functionality(adap, I2C_FUNC_SMBUS_HOST_NOTIFY)) return 0;
    fwnode_handle* fw = adap->dev.parent ? adap->dev.parent->fwnode : nullptr;
    irq_domain* domain = irq_domain_create_simple(fw, I2C_HOST_NOTIFY_IRQS, 0, &i2c_host_notify_irq_ops, adap);
    if (!domain) return -ENOMEM;
    adap->host_notify_domain = domain;
    return 0;
}

void i2c_host_notify_irq_teardown(i2c_bus_adapter* adap) {
    irq_domain* domain = adap->host_notify_domain;
    if (!domain) return;
    // Mappings are made on demand by i2c_smbus_host_notify_to_irq and have to be disposed of
    // before the domain they belong to is removed.
    for (u32 hwirq = 0; hwirq < I2C_HOST_NOTIFY_IRQS; hwirq++)
        if (unsigned int virq = irq_find_mapping(domain, hwirq)) irq_dispose_mapping(virq);
    irq_domain_remove(domain);
    adap->host_notify_domain = nullptr;
}

// The static board records of the adapter's bus number.
void i2c_scan_static_board_records(i2c_bus_adapter* adap) {
    down_read(&board_lock);
    i2c_board_entry* e;
    list_for_each_entry(e, &board_list, list) {
        // A record that fails is reported and the scan goes on; it does not make the adapter's
        // registration fail.
        if (e->busnum == adap->nr && IS_ERR(i2c_new_client(adap, &e->info)))
            dev_err(&adap->dev, "Can't create device at 0x%02x\n", e->info.addr);
    }
    up_read(&board_lock);
}

int i2c_register_adapter(i2c_bus_adapter* adap) {
    if (WARN_ON(!is_registered)) return -EAGAIN;
    if (WARN(!adap->name[0], "i2c adapter has no name")) return -EINVAL;
    if (!adap->algo) {
        pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
        return -EINVAL;
    }
    // Locks, lists and flags are set up before the adapter becomes reachable by number or through
    // sysfs.
    if (!adap->lock_ops) adap->lock_ops = &i2c_adapter_lock_ops;
    adap->locked_flags = 0;
    adap->bus_lock = __RT_MUTEX_INITIALIZER(adap->bus_lock);
    adap->mux_lock = __RT_MUTEX_INITIALIZER(adap->mux_lock);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->userspace_clients);
    // Counted in jiffies, as __i2c_transfer compares it with jiffies. It limits how long retries
    // go on.
    if (adap->timeout == 0) adap->timeout = 1000;
    init_completion(&adap->dev_released);
    adap->host_notify_domain = nullptr;
    int res = i2c_setup_host_notify_irq_domain(adap);
    // The device is not initialized yet, so this exit gives back the number alone and must neither
    // call put_device nor wait for the release.
    if (res) {
        pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
        goto out_list;
    }
    // Adapter 3 becomes the device "i2c-3".
    dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    adap->dev.release = i2c_adapter_dev_release;
    device_initialize(&adap->dev);
    res = i2c_init_recovery(adap);
    if (res == -EPROBE_DEFER) goto out_device;
    {
        // From here i2c_get_adapter can find the adapter and take a reference, which is why
        // device_initialize has to come first.
        mutex_guard g(&core_lock);
        idr_replace(&i2c_adapter_idr, adap, (u32)adap->nr);
    }
    res = device_add(&adap->dev);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
        goto out_device;
    }
    of_i2c_register_devices(adap);
    // i2c_register_board_records keeps first_dynamic_bus_num above every number it has records
    // for, so for an adapter at or beyond it there is nothing to scan.
    if (adap->nr < first_dynamic_bus_num) i2c_scan_static_board_records(adap);
    {
        mutex_guard g(&core_lock);
        // Lets the drivers already registered look for devices on the new bus. Drivers that come
        // later search existing adapters in i2c_register_client_driver.
        bus_walk_drivers(&i2c_bus_type, nullptr, adap, __process_new_adapter);
    }
    return 0;
out_device:
    i2c_host_notify_irq_teardown(adap);
    {
        mutex_guard g(&core_lock);
        // The number goes before the reference, so that no new user can find the adapter while it
        // is being given up.
        idr_remove(&i2c_adapter_idr, (u32)adap->nr);
    }
    put_device(&adap->dev);
    // The caller may free the adapter once the error is returned, so other references must be gone
    // first.
    wait_for_completion(&adap->dev_released);
    return res;
out_list:
    {
        mutex_guard g(&core_lock);
        idr_remove(&i2c_adapter_idr, (u32)adap->nr);
    }
    return res;
}

int __i2c_add_numbered_adapter(i2c_bus_adapter* adap) {
    int id;
    {
        mutex_guard g(&core_lock);
        // The end of the range is exclusive, so this asks for exactly one number: for nr 3 the
        // range is 3 to 4. The null entry reserves it until i2c_register_adapter publishes the
        // adapter.
        id = idr_alloc(&i2c_adapter_idr, nullptr, adap->nr, adap->nr + 1, GFP_KERNEL);
    }
    if (id < 0) {
        // A number already in use is busy.
        id = id == -ENOSPC ? -EBUSY : id;
        pr_err("i2c-core: adapter '%s': failed to allocate id: %d\n", adap->name, id);
        return id;
    }
    return i2c_register_adapter(adap);
}

int __unregister_client(device* dev, void*) {
    i2c_client_dev* client = i2c_verify_client(dev);
    // The first of two passes in i2c_del_adapter. Dummies are left standing, as removing their
    // main client may also unregister them.
    if (client && strcmp(client->name, "dummy")) i2c_unregister_client(client);
    return 0;
}

int __unregister_dummy(device* dev, void*) {
    i2c_client_dev* client = i2c_verify_client(dev);
    // The second pass takes every client still there. For a child that is no client the pointer is
    // null, which i2c_unregister_client ignores.
    i2c_unregister_client(client);
    return 0;
}

// A leaving adapter takes the clients a driver detected on it.
int __process_removed_adapter(dev_driver* d, void* data) {
    i2c_client_driver* driver = container_of(d, i2c_client_driver, driver);
    i2c_client_dev *client, *next;
    list_for_each_entry_safe(client, next, &driver->clients, detected) {
        // The driver's list holds clients from all adapters; just those on the leaving one are
        // taken.
        if (client->adapter != (i2c_bus_adapter*)data) continue;
        list_del(&client->detected);
        i2c_unregister_client(client);
    }
    return 0;
}

// One state shared by all adapters: at most 10 quirk messages per 5000 jiffies get printed. The
// error code is returned whether or not the message is.
DEFINE_RATELIMIT_STATE(quirk_ratelimit, 5000, 10);

int i2c_quirk_error(i2c_bus_adapter* adap, i2c_message* msg, const char* err_msg) {
    if (__ratelimit(&quirk_ratelimit))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
                (msg->flags & I2C_M_RD) ? "read" : "write");
    return -EOPNOTSUPP;
}

int i2c_check_for_quirks(i2c_bus_adapter* adap, i2c_message* msgs, int num) {
    const i2c_adapter_quirk_set* q = adap->quirks;
    int max_num = q->max_num_msgs, i;
    bool do_len_check = true;
    if (q->flags & I2C_AQ_COMB) {
        // A controller with combined messages takes at most two per transfer, whatever
        // max_num_msgs says: three messages fail with "too many messages".
        max_num = 2;
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            // These checks apply to a pair alone. A single message on such a controller is held to
            // the plain read and write limits below.
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (q->max_comb_1st_msg_len && msgs[0].len > q->max_comb_1st_msg_len)
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (q->max_comb_2nd_msg_len && msgs[1].len > q->max_comb_2nd_msg_len)
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            // A pair has been measured against the limits for its first and second message, so the
            // general length limits are skipped. The zero-length rules below still apply to it.
            do_len_check = false;
        }
    }
    // A limit of 0 means no limit, here and for the lengths.
    if (max_num && num > max_num) return i2c_quirk_error(adap, &msgs[0], "too many messages");
    for (i = 0; i < num; i++) {
        u16 len = msgs[i].len;
        if (msgs[i].flags & I2C_M_RD) {
            if (do_len_check && q->max_read_len && len > q->max_read_len)
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_READ) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        } else {
            if (do_len_check && q->max_write_len && len > q->max_write_len)
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_WRITE) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        }
    }
    return 0;
}

}  // namespace

DEFINE_MUTEX(core_lock);

// Only while the system halts, restarts, powers off or suspends may a
// transfer not sleep: then it must not when interrupts or preemption are
// off. Earlier such a caller is at fault and still takes the bus lock.
bool i2c_in_atomic_xfer_mode() {
    constexpr int system_running = 3;
    return system_state > system_running && (irqs_disabled() || preempt_count() != 0);
}

int __process_new_adapter(dev_driver* d, void* data) {
    i2c_client_driver* driver = container_of(d, i2c_client_driver, driver);
    // The result goes back to bus_walk_drivers, which i2c_register_adapter calls with core_lock
    // held and whose result it ignores.
    return i2c_detect((i2c_bus_adapter*)data, driver);
}

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .uevent = i2c_device_uevent,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

const device_kind i2c_adapter_type = {.name = "i2c_adapter", .groups = i2c_adapter_groups,
                                      .release = i2c_adapter_dev_release};
const device_kind i2c_client_devtype = {.name = "i2c_client", .groups = i2c_dev_groups,
                                        .release = i2c_client_dev_release};

extern "C" i2c_client_dev* i2c_verify_client(device* dev) {
    // The device type tells clients from adapters, which share one bus type. Callers can pass null
    // and have to expect null back.
    return dev && dev->type == &i2c_client_devtype ? to_i2c_client(dev) : nullptr;
}

extern "C" i2c_bus_adapter* i2c_verify_adapter(device* dev) {
    return dev && dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

extern "C" void i2c_lock_bus(i2c_bus_adapter* adap, unsigned int flags) { adap->lock_ops->lock_bus(adap, flags); }
extern "C" void i2c_unlock_bus(i2c_bus_adapter* adap, unsigned int flags) {
    adap->lock_ops->unlock_bus(adap, flags);
}

extern "C" i2c_client_dev* i2c_new_client(i2c_bus_adapter* adap, const i2c_board_record* info) {
    auto* client = (i2c_client_dev*)kzalloc(sizeof(i2c_client_dev), GFP_KERNEL);
    if (!client) return (i2c_client_dev*)ERR_PTR(-ENOMEM);
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    client->flags = info->flags;
    client->addr = info->addr;
    // An explicit interrupt number wins over the resource table. It is kept in init_irq, from
    // which every probe sets irq.
    client->init_irq = info->irq ? info->irq : i2c_irq_of_resources(info->resources, info->num_resources);
    strscpy(client->name, info->type, sizeof(client->name));
    int status = i2c_check_addr_validity(client->addr, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", (client->flags & I2C_CLIENT_TEN) ? 10 : 7,
                client->addr);
        // device_initialize has not run, so the memory is freed directly. The exits after it go
        // through put_device instead.
        kfree(client);
        return (i2c_client_dev*)ERR_PTR(status);
    }
    bool marked = false;
    if (!(client->flags & I2C_CLIENT_TEN)) {
        unsigned a = client->addr;
        unsigned long* w = &adap->addrs_in_instantiation[a / BITS_PER_LONG];
        unsigned long m = 1ul << (a % BITS_PER_LONG);
        // Claims the address in one atomic step, so of two callers creating the same 7-bit client
        // at once the second gets -EBUSY, even before the first is visible to the busy check. With
        // 64-bit longs address 0x50, which is 80, is bit 16 of word 1.
        if (__atomic_fetch_or(w, m, __ATOMIC_SEQ_CST) & m) {
            kfree(client);
            return (i2c_client_dev*)ERR_PTR(-EBUSY);
        }
        marked = true;
    }
    // The bitmap covers creations in progress, this check the clients already registered. Both are
    // needed, and the claim must come first.
    status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
    if (status) goto out_err;
    client->dev.parent = &adap->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_devtype;
    // The node is set before device_add, since matching, which may happen inside it, reads
    // of_node.
    if (info->fwnode) {
        client->dev.fwnode = info->fwnode;
        if (is_of_node(info->fwnode)) client->dev.of_node = to_of_node(info->fwnode);
    }
    device_initialize(&client->dev);
    if (info->swnode) {
        status = device_attach_software_node(&client->dev, info->swnode);
        if (status) {
            dev_err(&adap->dev, "Failed to add software node to client %s: %d\n", client->name, status);
            // The claim is dropped before put_device, as client->addr is read here and put_device
            // may free the client.
            if (marked) __atomic_fetch_and(&adap->addrs_in_instantiation[client->addr / BITS_PER_LONG],
                                           ~(1ul << (client->addr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
            put_device(&client->dev);
            return (i2c_client_dev*)ERR_PTR(status);
        }
    }
    // By default the name joins bus number and encoded address: a 7-bit client at 0x50 on bus 1 is
    // "1-0050".
    if (info->dev_name) dev_set_name(&client->dev, "i2c-%s", info->dev_name);
    else dev_set_name(&client->dev, "%d-%04x", adap->nr, i2c_encode_flags_to_addr(client));
    status = device_add(&client->dev);
    if (status) {
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
                status);
        if (marked) __atomic_fetch_and(&adap->addrs_in_instantiation[client->addr / BITS_PER_LONG],
                                       ~(1ul << (client->addr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
        put_device(&client->dev);
        return (i2c_client_dev*)ERR_PTR(status);
    }
    // The client is now a child of the adapter and found by i2c_check_addr_busy, so the claim is
    // no longer needed.
    if (marked) __atomic_fetch_and(&adap->addrs_in_instantiation[client->addr / BITS_PER_LONG],
                                   ~(1ul << (client->addr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
    return client;
out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    if (marked) __atomic_fetch_and(&adap->addrs_in_instantiation[client->addr / BITS_PER_LONG],
                                   ~(1ul << (client->addr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
    // Reached only before device_initialize, hence kfree.
    kfree(client);
    return (i2c_client_dev*)ERR_PTR(status);
}

extern "C" int i2c_register_board_records(int busnum, const i2c_board_record* info, unsigned int n) {
    down_write(&board_lock);
    // Records for numbers below the first dynamic one only.
    if (busnum >= first_dynamic_bus_num) first_dynamic_bus_num = busnum + 1;
    int status = 0;
    for (unsigned int i = 0; i < n; i++) {
        auto* e = (i2c_board_entry*)kzalloc(sizeof(i2c_board_entry), GFP_KERNEL);
        if (!e) {
            status = -ENOMEM;
            // Records added before the failure stay on the list and still become clients when
            // their bus registers.
            break;
        }
        e->busnum = busnum;
        e->info = info[i];
        list_add_tail(&e->list, &board_list);
    }
    up_write(&board_lock);
    return status;
}

extern "C" int i2c_smbus_host_notify_to_irq(const i2c_client_dev* client) {
    i2c_bus_adapter* adap = client->adapter;
    // Null when the adapter does not support Host Notify, or once i2c_host_notify_irq_teardown has
    // run.
    if (!adap->host_notify_domain) return -ENXIO;
    if (client->flags & I2C_CLIENT_TEN) return -EINVAL;
    // The client's address is the hardware interrupt number in the domain. A result of 0 means no
    // mapping could be made.
    unsigned int irq = irq_create_mapping(adap->host_notify_domain, client->addr);
    return irq > 0 ? (int)irq : -ENXIO;
}

extern "C" void i2c_unregister_client(i2c_client_dev* client) {
    // Null and error pointers are accepted, so the result of a failed i2c_new_client can be passed
    // in.
    if (IS_ERR_OR_NULL(client)) return;
    // Done before device_unregister, which may free the client.
    if (client->dev.of_node) client->dev.of_node->flags &= ~OF_POPULATED_I2C;
    if (swnode_of_device(&client->dev)) device_detach_software_node(&client->dev);
    device_unregister(&client->dev);
}

extern "C" int i2c_add_adapter(i2c_bus_adapter* adapter) {
    device* dev = &adapter->dev;
    if (dev->parent && dev->parent->of_node) {
        int id = of_alias_number(dev->parent->of_node, "i2c");
        // An alias fixes the bus number, and the adapter takes the numbered path. Without a parent
        // node or an alias a dynamic number is used.
        if (id >= 0) {
            adapter->nr = id;
            return __i2c_add_numbered_adapter(adapter);
        }
    }
    int id;
    {
        mutex_guard g(&core_lock);
        // An end of 0 means no upper bound, so the lowest free number from first_dynamic_bus_num
        // on is taken.
        id = idr_alloc(&i2c_adapter_idr, nullptr, first_dynamic_bus_num, 0, GFP_KERNEL);
    }
    if (id < 0) {
        pr_err("i2c-core: adapter '%s': failed to allocate id: %d\n", adapter->name, id);
        return id;
    }
    adapter->nr = id;
    return i2c_register_adapter(adapter);
}

extern "C" int i2c_add_numbered_adapter(i2c_bus_adapter* adap) {
    // -1 asks for whatever number i2c_add_adapter picks, which may come from an alias.
    if (adap->nr == -1) return i2c_add_adapter(adap);
    return __i2c_add_numbered_adapter(adap);
}

extern "C" void i2c_del_adapter(i2c_bus_adapter* adap) {
    {
        // The number stops naming the adapter before anything goes.
        mutex_guard g(&core_lock);
        // Compares the pointer, not just the number, so that an adapter that never registered, or
        // was deleted before, cannot take down another one under its number.
        if (idr_find(&i2c_adapter_idr, (u32)adap->nr) != adap) {
            pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
            return;
        }
        // Null hides the adapter from i2c_get_adapter but keeps the number reserved, so no new
        // adapter claims the same "i2c-N" name while this one is still there.
        idr_replace(&i2c_adapter_idr, nullptr, (u32)adap->nr);
        bus_walk_drivers(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
    }
    mutex_lock(&adap->userspace_clients_lock);
    i2c_client_dev *client, *next;
    list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
        list_del(&client->detected);
        i2c_unregister_client(client);
    }
    mutex_unlock(&adap->userspace_clients_lock);
    // "dummy" clients stand for further addresses of a real client: they
    // go after it.
    device_for_each_child(&adap->dev, nullptr, __unregister_client);
    device_for_each_child(&adap->dev, nullptr, __unregister_dummy);
    // After the clients are gone, since their drivers may still use the mapped interrupts until
    // then.
    i2c_host_notify_irq_teardown(adap);
    device_unregister(&adap->dev);
    // Blocks until the last i2c_put_adapter. A caller that still holds a reference of its own
    // would wait forever.
    wait_for_completion(&adap->dev_released);
    {
        mutex_guard g(&core_lock);
        idr_remove(&i2c_adapter_idr, (u32)adap->nr);
    }
    // Also clears parent and of_node: a driver that registers the same structure again has to set
    // them anew.
    memset(&adap->dev, 0, sizeof(adap->dev));
}

extern "C" i2c_bus_adapter* i2c_get_adapter(int nr) {
    mutex_guard g(&core_lock);
    auto* adapter = (i2c_bus_adapter*)idr_find(&i2c_adapter_idr, (u32)nr);
    if (!adapter) return nullptr;
    // Pins the module that owns the adapter, and the device reference below keeps the adapter. The
    // lookup and both steps stay under core_lock, so i2c_del_adapter cannot hide the adapter
    // between them.
    if (!try_module_get(adapter->owner)) return nullptr;
    get_device(&adapter->dev);
    return adapter;
}

extern "C" void i2c_put_adapter(i2c_bus_adapter* adap) {
    if (!adap) return;
    // The owner is read from the adapter, so the device reference is dropped last; after that the
    // adapter may be gone.
    module_put(adap->owner);
    put_device(&adap->dev);
}

extern "C" int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data)) {
    // Held during the whole walk, so fn must not call anything that takes core_lock, such as
    // i2c_get_adapter or i2c_del_adapter.
    mutex_guard g(&core_lock);
    return bus_walk_devices(&i2c_bus_type, nullptr, data, fn);
}

extern "C" bool i2c_has_functionality(i2c_bus_adapter* adap, u32 func) {
    // True only if every bit asked for is there, not just some of them.
    return (adap->algo->functionality(adap) & func) == func;
}

extern "C" int __i2c_transfer(i2c_bus_adapter* adap, i2c_message* msgs, int num) {
    if (!adap->algo->xfer) return -EOPNOTSUPP;
    if (WARN_ON(!msgs || num < 1)) return -EINVAL;
    // The caller holds the bus lock. Bit 0 of locked_flags blocks transfers, bit 1 remembers that
    // the warning was printed, so it appears once until registration clears the flags.
    if (adap->locked_flags & 1) {
        if (!(__atomic_fetch_or(&adap->locked_flags, 2ul, __ATOMIC_SEQ_CST) & 2))
            dev_warn(&adap->dev, "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev),
                     dev_name(&adap->dev));
        return -ESHUTDOWN;
    }
    if (adap->quirks && i2c_check_for_quirks(adap, msgs, num)) return -EOPNOTSUPP;
    unsigned long orig_jiffies = jiffies;
    int ret = 0;
    // retries counts the further tries: with 3 there are up to four. Only -EAGAIN is tried again;
    // a success or another error ends the loop at once.
    for (int tries = 0; tries <= adap->retries; tries++) {
        // Falls back to the normal handler when the adapter has no atomic one.
        if (i2c_in_atomic_xfer_mode() && adap->algo->xfer_atomic) ret = adap->algo->xfer_atomic(adap, msgs, num);
        else ret = adap->algo->xfer(adap, msgs, num);
        if (ret != -EAGAIN) break;
        // Looked at after a try, so the first always runs and a running one is not cut short. When
        // time is up, -EAGAIN is returned.
        if (time_after(jiffies, orig_jiffies + (unsigned long)adap->timeout)) break;
    }
    return ret;
}

extern "C" int i2c_transfer(i2c_bus_adapter* adap, i2c_message* msgs, int num) {
    if (i2c_in_atomic_xfer_mode()) {
        WARN(!adap->algo->xfer_atomic && !adap->algo->smbus_xfer_atomic, "No atomic I2C transfer handler for '%s'",
             dev_name(&adap->dev));
        // Sleeping for the lock is not possible here, so a bus in use gives -EAGAIN at once,
        // before any transfer is tried.
        if (!adap->lock_ops->trylock_bus(adap, I2C_LOCK_SEGMENT)) return -EAGAIN;
    } else {
        adap->lock_ops->lock_bus(adap, I2C_LOCK_SEGMENT);
    }
    int ret = __i2c_transfer(adap, msgs, num);
    adap->lock_ops->unlock_bus(adap, I2C_LOCK_SEGMENT);
    return ret;
}

extern "C" int i2c_transfer_buffer_flags(const i2c_client_dev* client, char* buf, int count, u16 flags) {
    // The client's ten-bit setting is added to the message flags, so callers need not pass it.
    i2c_message msg = {client->addr, (u16)(flags | (client->flags & I2C_CLIENT_TEN ? I2C_M_TEN : 0)), (u16)count,
                       (u8*)buf};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    // A transfer returns the number of messages done. With the single message sent, 1 means
    // success and becomes the byte count; other values pass through unchanged.
    return ret == 1 ? count : ret;
}

extern "C" int i2c_generic_scl_recovery(i2c_bus_adapter* adap) {
    i2c_recovery_ops* bri = adap->bus_recovery_info;
    int i = 0, scl = 1, ret = 0;
    if (bri->prepare_recovery) bri->prepare_recovery(adap);
    bri->set_scl(adap, scl);
    udelay(5);
    if (bri->set_sda) bri->set_sda(adap, scl);
    udelay(3);
    // Each pass flips SCL, so 18 passes make nine clock pulses: enough for a device stuck in a
    // read to finish its byte and the acknowledge bit, and let go of SDA.
    while (i++ < 18) {
        // SCL was released in the step before, so a low level now means something else holds it,
        // and clocking cannot help.
        if (scl && !bri->get_scl(adap)) {
            dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            break;
        }
        scl = !scl;
        bri->set_scl(adap, scl);
        udelay(scl ? 5 : 3);
        // SDA follows SCL after a delay. On the high half it rises while SCL is high, which is a
        // STOP condition, so every pulse also tries to end the transfer.
        if (bri->set_sda) bri->set_sda(adap, scl);
        udelay(3);
        // The bus is judged only with SCL high. If SDA is released on the third pulse, the loop
        // ends after pass 6 with 0.
        if (scl) {
            if (bri->get_bus_free) ret = bri->get_bus_free(adap);
            else if (bri->get_sda) ret = bri->get_sda(adap) ? 1 : 0;
            else ret = -EOPNOTSUPP;
            if (ret == 1) {
                ret = 0;
                break;
            }
            // Noted as the result in case this was the last pulse; the loop goes on, and a later
            // pulse may still free the bus.
            if (ret == 0) ret = -EBUSY;
            else if (ret < 0 && ret != -EOPNOTSUPP) break;
        }
    }
    // With no means to read the state, all nine pulses are sent and the recovery counts as done.
    if (ret == -EOPNOTSUPP) ret = 0;
    if (bri->unprepare_recovery) bri->unprepare_recovery(adap);
    return ret;
}

extern "C" int i2c_recover_bus(i2c_bus_adapter* adap) {
    // No pointer check is needed below: i2c_init_recovery drops bus_recovery_info when it has no
    // recover_bus.
    if (!adap->bus_recovery_info) return -EBUSY;
    return adap->bus_recovery_info->recover_bus(adap);
}

extern "C" int i2c_register_client_driver(module* owner, i2c_client_driver* driver) {
    if (WARN_ON(!is_registered)) return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    // Must be ready before driver_register, as clients found for this driver are linked into the
    // list.
    INIT_LIST_HEAD(&driver->clients);
    int res = driver_register(&driver->driver);
    if (res) return res;
    mutex_guard g(&core_lock);
    for (int id = 0; id < 1024; id++) {
        auto* adap = (i2c_bus_adapter*)idr_find(&i2c_adapter_idr, (u32)id);
        // Offers the adapters already present to the new driver. Numbers that are free or just
        // reserved give null and are skipped.
        if (adap) i2c_detect(adap, driver);
    }
    return 0;
}

extern "C" void i2c_del_client_driver(i2c_client_driver* driver) {
    i2c_client_dev *client, *next;
    list_for_each_entry_safe(client, next, &driver->clients, detected) {
        // Clients detected for this driver are removed with it; clients of other origin stay and
        // lose only their driver.
        list_del(&client->detected);
        i2c_unregister_client(client);
    }
    driver_unregister(&driver->driver);
}

namespace {
// Does nothing but succeed, so that a client named "dummy" is bound and its address held.
int dummy_probe(i2c_client_dev*) { return 0; }
const i2c_device_id dummy_id[] = {{"dummy", 0}, {}};
i2c_client_driver dummy_driver = {
    .probe = dummy_probe,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

int i2c_init() {
    down_write(&board_lock);
    int highest = of_alias_highest_id("i2c");
    // Numbers named by tree aliases are kept free for their adapters: a highest alias of 4 makes 5
    // the first dynamic number.
    if (highest >= first_dynamic_bus_num) first_dynamic_bus_num = highest + 1;
    up_write(&board_lock);
    int ret = bus_register(&i2c_bus_type);
    if (ret) return ret;
    // Must be set before the dummy driver registers, as i2c_register_client_driver refuses while
    // it is false.
    is_registered = true;
    ret = i2c_register_client_driver(nullptr, &dummy_driver);
    if (ret) {
        // Put back before the bus goes, so that later registrations get -EAGAIN instead of using a
        // bus type that is gone.
        is_registered = false;
        bus_unregister(&i2c_bus_type);
    }
    return ret;
}
}  // namespace

postcore_initcall(i2c_init);
