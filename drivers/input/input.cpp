// The input core: devices, listeners and their bindings, the event path
// with its filters and batches, autorepeat, grabs, open counting, inhibiting
// and the reservation of the listeners' device minors.
#include <orvex/input.h>

#include <orvex/bug.h>
#include <orvex/cdev.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/jiffies.h>
#include <orvex/sprintf.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/timekeeping.h>

#include "input-core.h"

#define INPUT_MAJOR 13
#define INPUT_MAX_CHAR_DEVICES 1024
#define INPUT_FIRST_DYNAMIC_DEV 256

namespace {
DEFINE_IDA(input_ida);
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
unsigned long input_no = (unsigned long)-1;

// Where the handling of an event goes.
enum {
    INPUT_IGNORE_EVENT = 0,
    INPUT_PASS_TO_HANDLERS = 1,
    INPUT_PASS_TO_DEVICE = 2,
    INPUT_SLOT = 4,
    INPUT_FLUSH = 8,
    INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE,
};

bool is_event_supported(unsigned int code, const u32* bm, unsigned int max) {
    return code <= max && input_test_bit(code, bm);
}

int input_defuzz_abs_event(int value, int old_val, int fuzz) {
    if (fuzz) {
        if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2) return old_val;
        if (value > old_val - fuzz && value < old_val + fuzz) return (old_val * 3 + value) / 4;
        if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2) return (old_val + value) / 2;
    }
    return value;
}

unsigned int input_to_handler(input_binding* handle, input_val* vals, unsigned int count) {
    input_listener* handler = handle->handler;
    for (unsigned i = 0; i < count; i++) handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
    return count;
}

unsigned int input_filter_events(input_binding* handle, input_val* vals, unsigned int count) {
    input_listener* handler = handle->handler;
    input_val* end = vals;
    for (input_val* v = vals; v != vals + count; v++) {
        if (handler->filter(handle, v->type, v->code, v->value)) continue;
        if (end != v) *end = *v;
        end++;
    }
    return (unsigned int)(end - vals);
}

unsigned int input_keep_events(input_binding*, input_val*, unsigned int count) { return count; }

void input_start_autorepeat(input_dev* dev, int code) {
    if (input_test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.function) {
        dev->repeat_key = (unsigned)code;
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned)dev->rep[REP_DELAY]));
    }
}

void input_stop_autorepeat(input_dev* dev) { timer_delete(&dev->timer); }

void input_pass_values(input_dev* dev, input_val* vals, unsigned int count) {
    if (!count) return;
    rcu_read_lock();
    input_binding* handle = rcu_dereference(dev->grab);
    if (handle) {
        count = handle->handle_events(handle, vals, count);
    } else {
        input_binding* h;
        list_for_each_entry(h, &dev->h_list, d_node) {
            if (h->open) {
                count = h->handle_events(h, vals, count);
                if (!count) break;
            }
        }
    }
    rcu_read_unlock();
    // Key autorepeat follows what the listeners got.
    if (input_test_bit(EV_REP, dev->evbit) && input_test_bit(EV_KEY, dev->evbit)) {
        for (input_val* v = vals; v != vals + count; v++) {
            if (v->type == EV_KEY && v->value != 2) {
                if (v->value) input_start_autorepeat(dev, v->code);
                else input_stop_autorepeat(dev);
            }
        }
    }
}

int input_handle_abs_event(input_dev* dev, unsigned int code, int* pval) {
    input_mt_state* mt = dev->mt;
    if (code == ABS_MT_SLOT) {
        if (mt && *pval >= 0 && *pval < mt->num_slots) mt->slot = *pval;
        return INPUT_IGNORE_EVENT;
    }
    bool is_new_slot = false;
    int* pold;
    if (input_is_mt_value((int)code)) {
        if (!mt) return INPUT_PASS_TO_HANDLERS;
        pold = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
        is_new_slot = mt->slot != dev->absinfo[ABS_MT_SLOT].value;
    } else {
        pold = &dev->absinfo[code].value;
    }
    *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
    if (*pold == *pval) return INPUT_IGNORE_EVENT;
    *pold = *pval;
    if (is_new_slot) {
        dev->absinfo[ABS_MT_SLOT].value = mt->slot;
        return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
    }
    return INPUT_PASS_TO_HANDLERS;
}

int input_get_disposition(input_dev* dev, unsigned int type, unsigned int code, int* pval) {
    int disposition = INPUT_IGNORE_EVENT;
    int value = *pval;
    switch (type) {
    case EV_SYN:
        switch (code) {
        case SYN_CONFIG: disposition = INPUT_PASS_TO_ALL; break;
        case SYN_REPORT: disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH; break;
        case SYN_MT_REPORT: disposition = INPUT_PASS_TO_HANDLERS; break;
        }
        break;
    case EV_KEY:
        if (is_event_supported(code, dev->keybit, KEY_MAX)) {
            if (value == 2) {
                disposition = INPUT_PASS_TO_HANDLERS;
                break;
            }
            if (!!input_test_bit(code, dev->key) != !!value) {
                dev->key[code / 32] ^= 1u << (code % 32);
                disposition = INPUT_PASS_TO_HANDLERS;
            }
        }
        break;
    case EV_SW:
        if (is_event_supported(code, dev->swbit, SW_MAX) && !!input_test_bit(code, dev->sw) != !!value) {
            dev->sw[code / 32] ^= 1u << (code % 32);
            disposition = INPUT_PASS_TO_HANDLERS;
        }
        break;
    case EV_ABS:
        if (is_event_supported(code, dev->absbit, ABS_MAX)) disposition = input_handle_abs_event(dev, code, pval);
        break;
    case EV_REL:
        if (is_event_supported(code, dev->relbit, REL_MAX) && value) disposition = INPUT_PASS_TO_HANDLERS;
        break;
    case EV_MSC:
        if (is_event_supported(code, dev->mscbit, MSC_MAX)) disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_LED:
        if (is_event_supported(code, dev->ledbit, LED_MAX) && !!input_test_bit(code, dev->led) != !!value) {
            dev->led[code / 32] ^= 1u << (code % 32);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_SND:
        if (is_event_supported(code, dev->sndbit, SND_MAX)) {
            if (!!input_test_bit(code, dev->snd) != !!value) dev->snd[code / 32] ^= 1u << (code % 32);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_REP:
        if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
            dev->rep[code] = value;
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_FF:
        if (value >= 0) disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_PWR:
        disposition = INPUT_PASS_TO_ALL;
        break;
    }
    return disposition;
}

void input_event_dispose(input_dev* dev, int disposition, unsigned int type, unsigned int code, int value) {
    if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event) dev->event(dev, type, code, value);
    if (disposition & INPUT_PASS_TO_HANDLERS) {
        if (disposition & INPUT_SLOT) {
            input_val* v = &dev->vals[dev->num_vals++];
            *v = {EV_ABS, ABS_MT_SLOT, dev->mt->slot};
        }
        input_val* v = &dev->vals[dev->num_vals++];
        *v = {(u16)type, (u16)code, value};
    }
    if (disposition & INPUT_FLUSH) {
        if (dev->num_vals >= 2) input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
        // A batch that starts afresh takes its own time stamp.
        dev->timestamp[1] = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        dev->vals[dev->num_vals++] = {EV_SYN, SYN_REPORT, 1};
        input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

void input_repeat_key(wheel_timer* t) {
    input_dev* dev = container_of(t, input_dev, timer);
    spinlock_irqsave_guard g(&dev->event_lock);
    if (!dev->inhibited && input_test_bit(dev->repeat_key, dev->key) &&
        is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
        input_set_timestamp(dev, ktime_get());
        input_handle_event(dev, EV_KEY, dev->repeat_key, 2);
        input_handle_event(dev, EV_SYN, SYN_REPORT, 1);
        if (dev->rep[REP_PERIOD])
            mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned)dev->rep[REP_PERIOD]));
    }
}

bool input_match_bitmap(const u32* want, const u32* have, unsigned int max) {
    // Codes 0 to max - 1; the highest code of a kind is not compared.
    for (unsigned i = 0; i < max; i++)
        if (input_test_bit(i, want) && !input_test_bit(i, have)) return false;
    return true;
}

const input_dev_match_id* input_match_device_id(const input_dev* dev, const input_dev_match_id* id) {
    if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype) return nullptr;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor) return nullptr;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product) return nullptr;
    if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version) return nullptr;
    if (!input_match_bitmap(id->evbit, dev->evbit, EV_MAX) || !input_match_bitmap(id->keybit, dev->keybit, KEY_MAX) ||
        !input_match_bitmap(id->relbit, dev->relbit, REL_MAX) || !input_match_bitmap(id->absbit, dev->absbit, ABS_MAX) ||
        !input_match_bitmap(id->mscbit, dev->mscbit, MSC_MAX) || !input_match_bitmap(id->ledbit, dev->ledbit, LED_MAX) ||
        !input_match_bitmap(id->sndbit, dev->sndbit, SND_MAX) || !input_match_bitmap(id->ffbit, dev->ffbit, FF_MAX) ||
        !input_match_bitmap(id->swbit, dev->swbit, SW_MAX) ||
        !input_match_bitmap(id->propbit, dev->propbit, INPUT_PROP_MAX))
        return nullptr;
    return id;
}

void input_attach_handler(input_dev* dev, input_listener* handler) {
    for (const input_dev_match_id* id = handler->id_table; id && id->flags; id++) {
        if (!input_match_device_id(dev, id)) continue;
        if (handler->match && !handler->match(handler, dev)) continue;
        int error = handler->connect(handler, dev, id);
        if (error && error != -ENODEV)
            pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
                   dev_name(&dev->dev), error);
        return;
    }
}

// Releases every key still down; true when one was.
bool input_dev_release_keys(input_dev* dev) {
    bool need_sync = false;
    if (input_test_bit(EV_KEY, dev->evbit)) {
        for (unsigned code = 0; code <= KEY_MAX; code++) {
            if (input_test_bit(code, dev->key)) {
                input_handle_event(dev, EV_KEY, code, 0);
                need_sync = true;
            }
        }
    }
    return need_sync;
}

void input_dev_toggle(input_dev* dev, bool activate) {
    if (!dev->event) return;
    for (unsigned i = 0; i <= LED_MAX; i++)
        if (input_test_bit(i, dev->ledbit) && (activate || input_test_bit(i, dev->led)))
            dev->event(dev, EV_LED, i, activate ? (int)input_test_bit(i, dev->led) : 0);
    for (unsigned i = 0; i <= SND_MAX; i++)
        if (input_test_bit(i, dev->sndbit) && (activate || input_test_bit(i, dev->snd)))
            dev->event(dev, EV_SND, i, activate ? (int)input_test_bit(i, dev->snd) : 0);
    if (activate && input_test_bit(EV_REP, dev->evbit)) {
        dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
        dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
    }
}

void input_dev_release(device* device) {
    input_dev* dev = to_input_dev(device);
    input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->poller);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
}

unsigned int input_estimate_events_per_packet(input_dev* dev) {
    unsigned mt_slots;
    if (dev->mt) {
        mt_slots = (unsigned)dev->mt->num_slots;
    } else if (input_test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
        int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum - dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = (unsigned)(n < 2 ? 2 : n > 32 ? 32 : n);
    } else if (input_test_bit(ABS_MT_POSITION_X, dev->absbit)) {
        mt_slots = 2;
    } else {
        mt_slots = 0;
    }
    unsigned events = mt_slots + 1;  // the slot events and a report
    if (input_test_bit(EV_ABS, dev->evbit))
        for (unsigned i = 0; i < ABS_CNT; i++)
            if (input_test_bit(i, dev->absbit)) events += input_is_mt_value((int)i) ? mt_slots : 1;
    if (input_test_bit(EV_REL, dev->evbit))
        for (unsigned i = 0; i < REL_CNT; i++)
            if (input_test_bit(i, dev->relbit)) events++;
    events += 7;  // room for keys and miscellaneous events
    return events;
}

void input_cleanse_bitmasks(input_dev* dev) {
    struct {
        unsigned type;
        u32* bm;
        unsigned words;
    } kinds[] = {
        {EV_KEY, dev->keybit, INPUT_WORDS(KEY_CNT)}, {EV_REL, dev->relbit, INPUT_WORDS(REL_CNT)},
        {EV_ABS, dev->absbit, INPUT_WORDS(ABS_CNT)}, {EV_MSC, dev->mscbit, INPUT_WORDS(MSC_CNT)},
        {EV_LED, dev->ledbit, INPUT_WORDS(LED_CNT)}, {EV_SND, dev->sndbit, INPUT_WORDS(SND_CNT)},
        {EV_FF, dev->ffbit, INPUT_WORDS(FF_CNT)},    {EV_SW, dev->swbit, INPUT_WORDS(SW_CNT)},
    };
    for (auto& k : kinds)
        if (!input_test_bit(k.type, dev->evbit)) memset(k.bm, 0, k.words * 4);
}

void devm_input_device_release(device*, void* res) {
    input_dev* input = *(input_dev**)res;
    input_put_device(input);
}

void devm_input_device_unregister(device*, void* res) {
    input_dev* input = *(input_dev**)res;
    __input_unregister_device(input);
}

int devm_input_device_match(device*, void* res, void* data) { return *(input_dev**)res == data; }

void input_disconnect_device(input_dev* dev) {
    // No new opens and none in progress once this is set.
    mutex_lock(&dev->mutex);
    dev->going_away = true;
    mutex_unlock(&dev->mutex);
    spinlock_irq_guard g(&dev->event_lock);
    if (input_dev_release_keys(dev)) input_handle_event(dev, EV_SYN, SYN_REPORT, 1);
    input_binding* handle;
    list_for_each_entry(handle, &dev->h_list, d_node) handle->open = 0;
}
}  // namespace

void input_put_device(input_dev* dev) {
    if (dev) put_device(&dev->dev);
}

// The event path proper: the caller holds the event lock with interrupts
// off.
void input_handle_event(input_dev* dev, unsigned int type, unsigned int code, int value) {
    int disposition = input_get_disposition(dev, type, code, &value);
    if (disposition != INPUT_IGNORE_EVENT && type != EV_SYN) input_event_entropy_add(type, code, (unsigned)value);
    input_event_dispose(dev, disposition, type, code, value);
}

list_head* input_device_list() { return &input_dev_list; }
list_head* input_handler_list_head() { return &input_handler_list; }
DEFINE_MUTEX(input_mutex);
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
atomic_t input_devices_state = ATOMIC_INIT(0);

void input_wakeup_procfs_readers() {
    __atomic_add_fetch(&input_devices_state.counter, 1, __ATOMIC_SEQ_CST);
    wake_up(&input_devices_poll_wait);
}

void __input_unregister_device(input_dev* dev) {
    input_disconnect_device(dev);
    mutex_lock(&input_mutex);
    input_binding *handle, *next;
    list_for_each_entry_safe(handle, next, &dev->h_list, d_node) handle->handler->disconnect(handle);
    WARN_ON(!list_empty(&dev->h_list));
    timer_delete_sync(&dev->timer);
    list_del_init(&dev->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    if (dev->ff && dev->ff->removed) dev->ff->removed(dev->ff);
    device_del(&dev->dev);
}

extern "C" input_dev* input_allocate_device() {
    input_dev* dev = (input_dev*)kzalloc(sizeof(input_dev), GFP_KERNEL);
    if (!dev) return nullptr;
    dev->max_vals = 10;
    dev->vals = (input_val*)kcalloc(dev->max_vals, sizeof(input_val), GFP_KERNEL);
    if (!dev->vals) {
        kfree(dev);
        return nullptr;
    }
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->event_lock);
    timer_setup(&dev->timer, nullptr, 0);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    dev->dev.type = &input_dev_type;
    dev->dev.dev_class = &input_class;
    device_initialize(&dev->dev);
    unsigned long no = __atomic_add_fetch(&input_no, 1, __ATOMIC_SEQ_CST);
    dev_set_name(&dev->dev, "input%lu", no);
    return dev;
}

extern "C" input_dev* devm_input_allocate_device(device* parent) {
    auto* devres = (input_dev**)__devres_alloc_node(devm_input_device_release, sizeof(input_dev*), GFP_KERNEL, -1,
                                                    "devm_input_device_release");
    if (!devres) return nullptr;
    input_dev* input = input_allocate_device();
    if (!input) {
        devres_free(devres);
        return nullptr;
    }
    input->dev.parent = parent;
    input->devres_managed = true;
    *devres = input;
    devres_add(parent, devres);
    return input;
}

extern "C" void input_free_device(input_dev* dev) {
    if (!dev) return;
    if (dev->devres_managed)
        WARN_ON(devres_forget(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
    input_put_device(dev);
}

extern "C" void input_set_timestamp(input_dev* dev, ktime_t timestamp) {
    dev->timestamp[1] = timestamp;
    dev->timestamp[0] = ktime_monotonic_to_clock(timestamp, TK_OFFS_REAL);
    dev->timestamp[2] = ktime_monotonic_to_clock(timestamp, TK_OFFS_BOOT);
}

extern "C" ktime_t* input_timestamps_get(input_dev* dev) {
    if (dev->timestamp[1] == 0) input_set_timestamp(dev, ktime_get());
    return dev->timestamp;
}

extern "C" void input_alloc_absinfo(input_dev* dev) {
    if (dev->absinfo) return;
    dev->absinfo = (input_absinfo*)kcalloc(ABS_CNT, sizeof(input_absinfo), GFP_KERNEL);
    if (!dev->absinfo) dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s: unable to allocate memory\n",
                               "input_alloc_absinfo");
}

extern "C" void input_set_abs_params(input_dev* dev, unsigned int axis, int min, int max, int fuzz, int flat) {
    if (axis > ABS_MAX) return;
    input_alloc_absinfo(dev);
    if (!dev->absinfo) return;
    input_absinfo* absinfo = &dev->absinfo[axis];
    absinfo->minimum = min;
    absinfo->maximum = max;
    absinfo->fuzz = fuzz;
    absinfo->flat = flat;
    input_set_bit(EV_ABS, dev->evbit);
    input_set_bit(axis, dev->absbit);
}

extern "C" void input_copy_abs(input_dev* dst, unsigned int dst_axis, const input_dev* src, unsigned int src_axis) {
    if (WARN_ON(!(input_test_bit(EV_ABS, src->evbit) && input_test_bit(src_axis, src->absbit)))) return;
    if (!src->absinfo) return;
    input_alloc_absinfo(dst);
    if (!dst->absinfo) return;
    dst->absinfo[dst_axis] = src->absinfo[src_axis];
    input_set_capability(dst, EV_ABS, dst_axis);
}

extern "C" void input_set_capability(input_dev* dev, unsigned int type, unsigned int code) {
    struct {
        unsigned type;
        u32* bm;
        unsigned max;
    } kinds[] = {
        {EV_KEY, dev->keybit, KEY_MAX}, {EV_REL, dev->relbit, REL_MAX}, {EV_ABS, dev->absbit, ABS_MAX},
        {EV_MSC, dev->mscbit, MSC_MAX}, {EV_SW, dev->swbit, SW_MAX},    {EV_LED, dev->ledbit, LED_MAX},
        {EV_SND, dev->sndbit, SND_MAX}, {EV_FF, dev->ffbit, FF_MAX},
    };
    if (type == EV_PWR) {
        input_set_bit(EV_PWR, dev->evbit);
        return;
    }
    for (auto& k : kinds) {
        if (k.type != type) continue;
        if (code > k.max) {
            pr_err("input: %s: invalid code %u for type %u\n", "input_set_capability", code, type);
            dump_stack();
            return;
        }
        if (type == EV_ABS) input_alloc_absinfo(dev);
        input_set_bit(code, k.bm);
        input_set_bit(type, dev->evbit);
        return;
    }
    pr_err("input: %s: unknown type %u (code %u)\n", "input_set_capability", type, code);
    dump_stack();
}

extern "C" int input_register_device(input_dev* dev) {
    if (input_test_bit(EV_ABS, dev->evbit) && !dev->absinfo) {
        dev_err(&dev->dev, "Absolute device without dev->absinfo, refusing to register\n");
        return -EINVAL;
    }
    input_dev** devres = nullptr;
    if (dev->devres_managed) {
        devres = (input_dev**)__devres_alloc_node(devm_input_device_unregister, sizeof(input_dev*), GFP_KERNEL, -1,
                                                  "devm_input_device_unregister");
        if (!devres) return -ENOMEM;
        *devres = dev;
    }
    input_set_bit(EV_SYN, dev->evbit);
    input_clear_bit(KEY_RESERVED, dev->keybit);
    input_cleanse_bitmasks(dev);
    unsigned packet_size = input_estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet_size) dev->hint_events_per_packet = packet_size;
    unsigned max_vals = dev->hint_events_per_packet + 2;
    if (dev->max_vals < max_vals) {
        input_val* vals = (input_val*)kcalloc(max_vals, sizeof(input_val), GFP_KERNEL);
        if (!vals) {
            if (devres) devres_free(devres);
            return -ENOMEM;
        }
        input_val* old;
        {
            spinlock_irq_guard g(&dev->event_lock);
            old = dev->vals;
            dev->vals = vals;
            dev->max_vals = max_vals;
        }
        kfree(old);
    }
    // Without repeat settings of its own the device gets the core's.
    if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
        dev->timer.function = input_repeat_key;
        dev->rep[REP_DELAY] = 250;
        dev->rep[REP_PERIOD] = 33;
    }
    if (!dev->getkeycode) dev->getkeycode = input_default_getkeycode;
    if (!dev->setkeycode) dev->setkeycode = input_default_setkeycode;
    if (dev->poller) input_dev_poller_finalize(dev->poller);
    int error = device_add(&dev->dev);
    if (error) {
        if (devres) devres_free(devres);
        return error;
    }
    char* path = kobject_build_path(&dev->dev.kobj, GFP_KERNEL);
    pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
    kfree(path);
    error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        device_del(&dev->dev);
        if (devres) devres_free(devres);
        return error;
    }
    list_add_tail(&dev->node, &input_dev_list);
    input_listener* handler;
    list_for_each_entry(handler, &input_handler_list, node) input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    if (devres) devres_add(dev->dev.parent, devres);
    return 0;
}

extern "C" void input_unregister_device(input_dev* dev) {
    if (dev->devres_managed) {
        WARN_ON(devres_forget(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
        __input_unregister_device(dev);
        // The allocation entry drops the last reference with the parent.
    } else {
        __input_unregister_device(dev);
        input_put_device(dev);
    }
}

extern "C" void input_event(input_dev* dev, unsigned int type, unsigned int code, int value) {
    if (type > EV_MAX || !input_test_bit(type, dev->evbit)) return;
    spinlock_irqsave_guard g(&dev->event_lock);
    if (dev->inhibited) return;
    input_handle_event(dev, type, code, value);
}

extern "C" void input_inject_event(input_binding* handle, unsigned int type, unsigned int code, int value) {
    input_dev* dev = handle->dev;
    if (type > EV_MAX || !input_test_bit(type, dev->evbit)) return;
    spinlock_irqsave_guard g(&dev->event_lock);
    if (dev->inhibited) return;
    rcu_read_lock();
    input_binding* grab = rcu_dereference(dev->grab);
    if (!grab || grab == handle) input_handle_event(dev, type, code, value);
    rcu_read_unlock();
}

extern "C" bool input_device_active(input_dev* dev) { return !dev->inhibited && dev->users > 0; }

extern "C" int input_device_inhibit(input_dev* dev, bool inhibit) {
    mutex_lock(&dev->mutex);
    int ret = 0;
    if (inhibit && !dev->inhibited) {
        if (dev->users) {
            if (dev->close) dev->close(dev);
            if (dev->poller) input_dev_poller_stop(dev->poller);
        }
        {
            spinlock_irq_guard g(&dev->event_lock);
            input_mt_release_slots(dev);
            input_dev_release_keys(dev);
            input_handle_event(dev, EV_SYN, SYN_REPORT, 1);
            input_dev_toggle(dev, false);
        }
        dev->inhibited = true;
    } else if (!inhibit && dev->inhibited) {
        if (dev->users && dev->open) {
            ret = dev->open(dev);
            if (ret) goto out;
        }
        if (dev->users && dev->poller) input_dev_poller_start(dev->poller);
        dev->inhibited = false;
        spinlock_irq_guard g(&dev->event_lock);
        input_dev_toggle(dev, true);
    }
out:
    mutex_unlock(&dev->mutex);
    return ret;
}

// ---- listeners and bindings ----

extern "C" int input_register_handler(input_listener* handler) {
    int methods = !!handler->event + !!handler->events + !!handler->filter;
    if (methods > 1) {
        pr_err("input: %s: only one event processing method can be defined (%s)\n", "input_handler_check_methods",
               handler->name);
        return -EINVAL;
    }
    int error = mutex_lock_interruptible(&input_mutex);
    if (error) return error;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    input_dev* dev;
    list_for_each_entry(dev, &input_dev_list, node) input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    return 0;
}

extern "C" void input_unregister_handler(input_listener* handler) {
    mutex_lock(&input_mutex);
    input_binding *handle, *next;
    list_for_each_entry_safe(handle, next, &handler->h_list, h_node) handler->disconnect(handle);
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
}

extern "C" int input_handler_walk_handles(input_listener* handler, void* data,
                                          int (*fn)(input_binding* handle, void* data)) {
    int retval = 0;
    rcu_read_lock();
    input_binding* handle;
    list_for_each_entry(handle, &handler->h_list, h_node) {
        retval = fn(handle, data);
        if (retval) break;
    }
    rcu_read_unlock();
    return retval;
}

extern "C" int input_register_handle(input_binding* handle) {
    input_listener* handler = handle->handler;
    input_dev* dev = handle->dev;
    if (handler->filter) handle->handle_events = input_filter_events;
    else if (handler->event) handle->handle_events = input_to_handler;
    else if (handler->events) handle->handle_events = handler->events;
    else handle->handle_events = input_keep_events;
    int error = mutex_lock_interruptible(&dev->mutex);
    if (error) return error;
    {
        spinlock_irq_guard g(&dev->event_lock);
        if (handler->filter) list_add(&handle->d_node, &dev->h_list);
        else list_add_tail(&handle->d_node, &dev->h_list);
    }
    mutex_unlock(&dev->mutex);
    list_add_tail(&handle->h_node, &handler->h_list);
    if (handler->start) handler->start(handle);
    return 0;
}

extern "C" void input_unregister_handle(input_binding* handle) {
    input_dev* dev = handle->dev;
    list_del_init(&handle->h_node);
    mutex_lock(&dev->mutex);
    {
        spinlock_irq_guard g(&dev->event_lock);
        list_del(&handle->d_node);
    }
    mutex_unlock(&dev->mutex);
    synchronize_rcu();
}

extern "C" int input_open_device(input_binding* handle) {
    input_dev* dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval) return retval;
    if (dev->going_away) {
        retval = -ENODEV;
        goto out;
    }
    handle->open++;
    if (handle->handler->passive_observer) goto out;
    if (dev->users++ || dev->inhibited) goto out;
    if (dev->open) {
        retval = dev->open(dev);
        if (retval) {
            dev->users--;
            handle->open--;
            synchronize_rcu();
            goto out;
        }
    }
    if (dev->poller) input_dev_poller_start(dev->poller);
out:
    mutex_unlock(&dev->mutex);
    return retval;
}

namespace {
void __input_release_device(input_binding* handle) {
    input_dev* dev = handle->dev;
    input_binding* grabber = dev->grab;
    if (grabber != handle) return;
    rcu_assign_pointer(dev->grab, (input_binding*)nullptr);
    synchronize_rcu();
    input_binding* h;
    list_for_each_entry(h, &dev->h_list, d_node)
        if (h->open && h->handler->start) h->handler->start(h);
}
}  // namespace

extern "C" void input_close_device(input_binding* handle) {
    input_dev* dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    if (!handle->handler->passive_observer) {
        if (!--dev->users && !dev->inhibited) {
            if (dev->poller) input_dev_poller_stop(dev->poller);
            if (dev->close) dev->close(dev);
        }
    }
    if (!--handle->open) synchronize_rcu();
    mutex_unlock(&dev->mutex);
}

extern "C" int input_device_grab(input_binding* handle) {
    input_dev* dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval) return retval;
    if (dev->grab) retval = -EBUSY;
    else rcu_assign_pointer(dev->grab, handle);
    mutex_unlock(&dev->mutex);
    return retval;
}

extern "C" void input_device_ungrab(input_binding* handle) {
    input_dev* dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    mutex_unlock(&dev->mutex);
}

extern "C" int input_device_flush(input_dev* dev, file* f) {
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval) return retval;
    if (dev->flush) retval = dev->flush(dev, f);
    mutex_unlock(&dev->mutex);
    return retval;
}

extern "C" int input_minor_get(int legacy_base, unsigned int legacy_num, bool allow_dynamic) {
    if (legacy_base >= 0) {
        int minor = ida_alloc_range(&input_ida, (unsigned)legacy_base, (unsigned)legacy_base + legacy_num - 1,
                                    GFP_KERNEL);
        if (minor >= 0 || !allow_dynamic) return minor;
    }
    return ida_alloc_range(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES - 1, GFP_KERNEL);
}

extern "C" void input_minor_put(unsigned int minor) { ida_free(&input_ida, minor); }

// A listener's character node: the binding (none for a node that serves
// every device) and the node are registered; when the node cannot be added
// the listener's cleanup runs and the binding goes again.  The caller still
// owns the device reference and the minor on failure.
int input_node_add(device* node, cdev* char_dev, const file_ops* fops, input_binding* handle,
                   void (*cleanup)(void*), void* owner) {
    if (handle) {
        int error = input_register_handle(handle);
        if (error) return error;
    }
    cdev_init(char_dev, fops);
    int error = cdev_device_add(char_dev, node);
    if (error) {
        cleanup(owner);
        if (handle) input_unregister_handle(handle);
    }
    return error;
}

void input_node_remove(device* node, cdev* char_dev, input_binding* handle, void (*cleanup)(void*), void* owner) {
    cdev_device_del(char_dev, node);
    cleanup(owner);
    input_minor_put(DEVT_MINOR(node->devt));
    if (handle) input_unregister_handle(handle);
    put_device(node);
}

namespace {
char* input_devnode(const device* dev, u16*) {
    const char* name = dev_name(dev);
    size_t n = strlen(name) + 7;
    char* s = (char*)kmalloc(n, GFP_KERNEL);
    if (s) snprintf(s, n, "input/%s", name);
    return s;
}
}  // namespace

device_class input_class = {
    .name = "input",
    .devnode = input_devnode,
};

const device_kind input_dev_type = {
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .release = input_dev_release,
};

namespace {
int input_init() {
    int err = class_register(&input_class);
    if (err) {
        pr_err("input: unable to register input_dev class\n");
        return err;
    }
    err = input_proc_init();
    if (err) {
        class_unregister(&input_class);
        return err;
    }
    err = register_chrdev_region(INPUT_MAJOR << 20, INPUT_MAX_CHAR_DEVICES, "input");
    if (err) {
        pr_err("input: unable to register char major %d", INPUT_MAJOR);
        input_proc_exit();
        class_unregister(&input_class);
        return err;
    }
    return 0;
}
}  // namespace

subsys_initcall(input_init);
