// The input core as drivers, listeners and user space see it besides the
// event path: keycode tables, user copies of events and effects, the
// attributes and uevent variables of every device with its module alias,
// and /proc/bus/input.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kstrtox.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/uaccess.h>

#include "input-core.h"

// ---- keycode tables ----

namespace {
// Serves the slower paths around an input device: reading and changing its keycode table, copying
// events and effects from and to user space, and describing the device as text. One bitmap
// formatter feeds sysfs, uevents and /proc, and one alias builder feeds both the modalias
// attribute and the MODALIAS variable. Keycode changes run under the device's event_lock and may
// send a key release to the listeners. The /proc listings hold input_mutex from the start of a
// pass to its stop, so the device and handler lists stay put while they are printed.
unsigned int input_fetch_keycode(input_dev* dev, unsigned int index) {
    switch (dev->keycodesize) {
    case 1: return ((u8*)dev->keycode)[index];
    case 2: return ((u16*)dev->keycode)[index];
    default: return ((u32*)dev->keycode)[index];
    }
}
}  // namespace

// Reads the scan code as a native-endian number of 1, 2 or 4 bytes, and any other length is
// refused. The memcpy calls avoid assuming that the byte array is aligned for a wider type.
int input_scancode_to_scalar(const input_keymap_rec* ke, unsigned int* scancode) {
    switch (ke->len) {
    case 1: *scancode = ke->scancode[0]; break;
    case 2: {
        u16 v;
        memcpy(&v, ke->scancode, 2);
        *scancode = v;
        break;
    }
    case 4: {
        u32 v;
        memcpy(&v, ke->scancode, 4);
        *scancode = v;
        break;
    }
    default: return -EINVAL;
    }
    return 0;
}

namespace {
// The table index a keymap record names, by index or by scan code.
int keymap_index(const input_dev* dev, const input_keymap_rec* ke, unsigned int* index) {
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, index);
        if (error) return error;
    }
    // Both ways of naming an entry end in this bound check, which the unchecked array accesses in
    // the callers rely on.
    return *index >= dev->keycodemax ? -EINVAL : 0;
}
}  // namespace

int input_default_getkeycode(input_dev* dev, input_keymap_rec* ke) {
    // A keycodesize of zero means the device has no table these defaults can work on. Without this
    // test input_fetch_keycode would treat zero as a table of 32-bit entries.
    if (!dev->keycodesize) return -EINVAL;
    unsigned int index;
    if (int error = keymap_index(dev, ke, &index)) return error;
    ke->keycode = input_fetch_keycode(dev, index);
    // The answer names the entry both ways, as an index and as a 4-byte scan code, whichever way
    // the caller asked. In this default table the two are the same number.
    ke->index = (u16)index;
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

int input_default_setkeycode(input_dev* dev, const input_keymap_rec* ke, unsigned int* old_keycode) {
    if (!dev->keycodesize) return -EINVAL;
    unsigned int index;
    if (int error = keymap_index(dev, ke, &index)) return error;
    // Refuses a keycode that would be cut off by the entry size: with one-byte entries 0x1ff >> 8
    // is 1, so it fails, while 0xff passes. Testing the size first keeps four-byte entries from
    // shifting a 32-bit value by 32, which is undefined.
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8))) return -EINVAL;
    switch (dev->keycodesize) {
    case 1: {
        u8* k = (u8*)dev->keycode;
        *old_keycode = k[index];
        k[index] = (u8)ke->keycode;
        break;
    }
    case 2: {
        u16* k = (u16*)dev->keycode;
        *old_keycode = k[index];
        k[index] = (u16)ke->keycode;
        break;
    }
    default: {
        u32* k = (u32*)dev->keycode;
        *old_keycode = k[index];
        k[index] = ke->keycode;
        break;
    }
    }
    if (*old_keycode <= KEY_MAX) {
        // The old keycode loses its capability bit, then gets it back if another entry still
        // produces it. With a table of {30, 30}, changing entry 0 to 31 leaves 30 set because of
        // entry 1. The scan must follow the table write, or it would find the entry being
        // replaced.
        input_clear_bit(*old_keycode, dev->keybit);
        for (unsigned i = 0; i < dev->keycodemax; i++) {
            if (input_fetch_keycode(dev, i) == *old_keycode) {
                input_set_bit(*old_keycode, dev->keybit);
                break;
            }
        }
    }
    // Set last, so that writing the same keycode again ends with its bit set even though the code
    // above may have cleared it.
    input_set_bit(ke->keycode, dev->keybit);
    return 0;
}

extern "C" int input_keycode_get(input_dev* dev, input_keymap_rec* ke) {
    // The same lock is held while a keycode is changed, so a reader sees the table either before
    // or after the change. The getkeycode hook therefore runs with interrupts off and must not
    // sleep.
    spinlock_irqsave_guard g(&dev->event_lock);
    return dev->getkeycode(dev, ke);
}

extern "C" int input_keycode_set(input_dev* dev, const input_keymap_rec* ke) {
    if (ke->keycode > KEY_MAX) return -EINVAL;
    spinlock_irqsave_guard g(&dev->event_lock);
    // Not initialised here: a setkeycode hook that returns 0 must have stored the previous
    // keycode, because the code below depends on it.
    unsigned int old_keycode;
    int retval = dev->setkeycode(dev, ke, &old_keycode);
    if (retval) return retval;
    // An entry may be mapped to KEY_RESERVED, and the default hook then sets that bit like any
    // other. It is cleared here so the device does not list it as a key.
    input_clear_bit(KEY_RESERVED, dev->keybit);
    // This test also guards the bitmap lookups in the next branch, which would read past the end
    // of keybit and key for a larger number.
    if (old_keycode > KEY_MAX) {
        dev_warn(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s: got too big old keycode %#x\n",
                 "input_set_keycode", old_keycode);
    } else if (input_test_bit(EV_KEY, dev->evbit) && !input_test_bit(old_keycode, dev->keybit) &&
               input_test_bit(old_keycode, dev->key)) {
        // The key is no longer one the device has: release it straight to
        // the listeners, past the capability filter.
        input_clear_bit(old_keycode, dev->key);
        // A value of 0 means released, and the SYN_REPORT closes the packet so listeners can act
        // on it at once. Without this a key held down during the remapping would stay pressed for
        // them, as no entry produces its release any more.
        input_val vals[] = {{EV_KEY, (u16)old_keycode, 0}, {EV_SYN, SYN_REPORT, 1}};
        dev->num_vals = 0;
        for (input_val& v : vals) dev->vals[dev->num_vals++] = v;
        input_binding* h;
        list_for_each_entry(h, &dev->h_list, d_node)
            if (h->open) h->handle_events(h, dev->vals, dev->num_vals);
        // The release has been delivered, so the buffer is left empty and the next packet does not
        // carry it a second time.
        dev->num_vals = 0;
    }
    return 0;
}

extern "C" int input_event_from_user(user_ptr<const char> buffer, void* event) {
    // Exactly 16 bytes are copied, so the caller's event must have room for that many. Any part
    // that cannot be copied turns the whole call into -EFAULT.
    return copy_from_user(event, buffer, 16) ? -EFAULT : 0;
}

extern "C" int input_event_to_user(user_ptr<char> buffer, const void* event) {
    return copy_to_user(buffer, event, 16) ? -EFAULT : 0;
}

extern "C" int input_ff_effect_from_user(user_ptr<const char> buffer, size_t size, ff_effect* effect) {
    // Only the exact structure size is accepted, so a caller built with a different layout gets
    // -EINVAL instead of a partly filled effect.
    if (size != sizeof(ff_effect)) return -EINVAL;
    return copy_from_user(effect, buffer, size) ? -EFAULT : 0;
}

// ---- bitmap text ----

int input_bits_to_string(char* buf, int buf_size, const u32* bitmap, unsigned int max, bool add_cr) {
    int len = 0;
    bool skip_empty = true;
    // Words are printed from the highest down, in hex without padding. Leading zero words are
    // skipped, but zeros after the first printed word stay, as they hold its position: the words
    // {5, 0, 1} give "1 0 5". Word 0 is printed even when empty, so a blank bitmap reads "0".
    for (int i = (int)INPUT_WORDS(max + 1) - 1; i >= 0; i--) {
        if (bitmap[i] == 0 && skip_empty && i != 0) continue;
        skip_empty = false;
        // len keeps counting what snprintf would have written, even past the end of the buffer.
        // The size argument then becomes 0, so nothing more is stored.
        len += snprintf(buf + len, buf_size > len ? (size_t)(buf_size - len) : 0, "%lx%s", (unsigned long)bitmap[i],
                        i > 0 ? " " : "");
    }
    if (add_cr) len += snprintf(buf + len, buf_size > len ? (size_t)(buf_size - len) : 0, "\n");
    // When the text was cut, the length reported is that of the part that fits, without its
    // terminating zero.
    return len < buf_size ? len : buf_size - 1;
}

// ---- attributes ----

namespace {
input_dev* input_of(device* d) { return to_input_dev(d); }

// A string the driver left null shows as an empty line.
ssize_t show_text(char* buf, const char* s) { return sysfs_emit(buf, "%s\n", s ? s : ""); }
ssize_t name_show(device* d, device_attribute*, char* buf) { return show_text(buf, input_of(d)->name); }
ssize_t phys_show(device* d, device_attribute*, char* buf) { return show_text(buf, input_of(d)->phys); }
ssize_t uniq_show(device* d, device_attribute*, char* buf) { return show_text(buf, input_of(d)->uniq); }

// Declared ahead because modalias_show needs it, while the definition stands further down with the
// alias code.
int input_print_modalias_parts(char* buf, int size, const input_dev* id);

ssize_t modalias_show(device* d, device_attribute*, char* buf) {
    // One byte less than the page is offered, which keeps room for the newline. The newline
    // replaces the terminating zero, so the returned length is what delimits the text.
    int len = input_print_modalias_parts(buf, SYSFS_PAGE_SIZE - 1, input_of(d));
    if (len < SYSFS_PAGE_SIZE - 1) buf[len++] = '\n';
    return len;
}

ssize_t properties_show(device* d, device_attribute*, char* buf) {
    return input_bits_to_string(buf, SYSFS_PAGE_SIZE, input_of(d)->propbit, INPUT_PROP_MAX, true);
}

ssize_t inhibited_show(device* d, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", input_of(d)->inhibited);
}

ssize_t inhibited_store(device* d, device_attribute*, const char* buf, size_t len) {
    bool inhibited;
    if (kstrtobool(buf, &inhibited)) return -EINVAL;
    // The change itself, with its own errors, is left to input_device_inhibit. On success the full
    // length is returned, which tells the writer that all of its input was consumed.
    int rv = input_device_inhibit(input_of(d), inhibited);
    return rv ? rv : (ssize_t)len;
}

device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_phys = {{"phys", 0444}, phys_show, nullptr};
device_attribute dev_attr_uniq = {{"uniq", 0444}, uniq_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_properties = {{"properties", 0444}, properties_show, nullptr};
device_attribute dev_attr_inhibited = {{"inhibited", 0644}, inhibited_show, inhibited_store};

ssize_t bustype_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%04x\n", input_of(d)->id.bustype); }
ssize_t vendor_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%04x\n", input_of(d)->id.vendor); }
ssize_t product_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%04x\n", input_of(d)->id.product); }
ssize_t version_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%04x\n", input_of(d)->id.version); }
device_attribute dev_attr_bustype = {{"bustype", 0444}, bustype_show, nullptr};
device_attribute dev_attr_vendor = {{"vendor", 0444}, vendor_show, nullptr};
device_attribute dev_attr_product = {{"product", 0444}, product_show, nullptr};
device_attribute dev_attr_version = {{"version", 0444}, version_show, nullptr};

// Makes one show function and one read-only attribute per bitmap. The kind is also turned into the
// file name, so ev gives a file called "ev" and a variable called dev_attr_cap_ev.
#define INPUT_CAP_ATTR(kind, field, max)                                                        \
    ssize_t cap_##kind##_show(device* d, device_attribute*, char* buf) {                       \
        return input_bits_to_string(buf, SYSFS_PAGE_SIZE, input_of(d)->field, max, true);     \
    }                                                                                           \
    device_attribute dev_attr_cap_##kind = {{#kind, 0444}, cap_##kind##_show, nullptr};
INPUT_CAP_ATTR(ev, evbit, EV_MAX)
INPUT_CAP_ATTR(key, keybit, KEY_MAX)
INPUT_CAP_ATTR(rel, relbit, REL_MAX)
INPUT_CAP_ATTR(abs, absbit, ABS_MAX)
INPUT_CAP_ATTR(msc, mscbit, MSC_MAX)
INPUT_CAP_ATTR(led, ledbit, LED_MAX)
INPUT_CAP_ATTR(snd, sndbit, SND_MAX)
INPUT_CAP_ATTR(ff, ffbit, FF_MAX)
INPUT_CAP_ATTR(sw, swbit, SW_MAX)

ssize_t poll_show(device* d, device_attribute*, char* buf) {
    // The poller is used without a null test in this group because input_poller_attrs_visible
    // hides these files on devices that have none.
    return sysfs_emit(buf, "%d\n", (int)input_of(d)->poller->poll_interval);
}
ssize_t poll_store(device* d, device_attribute*, const char* buf, size_t count) {
    input_dev* input = input_of(d);
    input_poller_state* poller = input->poller;
    unsigned int interval;
    // Base 0 lets the writer use decimal, 0x hex or leading-zero octal. The parser's own error
    // goes back to the writer.
    int err = kstrtouint(buf, 0, &interval);
    if (err) return err;
    if (interval < poller->poll_interval_min || interval > poller->poll_interval_max) return -EINVAL;
    mutex_lock(&input->mutex);
    poller->poll_interval = interval;
    if (input_device_active(input)) {
        // Pending work still carries the old delay, so it is cancelled and started anew. The
        // cancel waits for a running poll to finish while input->mutex is held, so the poll work
        // must not take that mutex. An interval of 0, where the minimum allows it, leaves polling
        // stopped.
        cancel_delayed_work_sync(&poller->work);
        if (poller->poll_interval > 0) input_dev_poller_start(poller);
    }
    mutex_unlock(&input->mutex);
    return (ssize_t)count;
}
ssize_t max_show(device* d, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (int)input_of(d)->poller->poll_interval_max);
}
ssize_t min_show(device* d, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (int)input_of(d)->poller->poll_interval_min);
}
device_attribute dev_attr_poll = {{"poll", 0644}, poll_show, poll_store};
device_attribute dev_attr_max = {{"max", 0444}, max_show, nullptr};
device_attribute dev_attr_min = {{"min", 0444}, min_show, nullptr};

sysfs_attribute* input_dev_attrs[] = {
    &dev_attr_name.attr,       &dev_attr_phys.attr,      &dev_attr_uniq.attr, &dev_attr_modalias.attr,
    &dev_attr_properties.attr, &dev_attr_inhibited.attr, nullptr,
};
// With no group name these files appear directly in the device's directory, whereas the id and
// capabilities groups below each get a subdirectory.
const sysfs_attr_group input_dev_attr_group = {.attrs = input_dev_attrs};

sysfs_attribute* input_dev_id_attrs[] = {
    &dev_attr_bustype.attr, &dev_attr_vendor.attr, &dev_attr_product.attr, &dev_attr_version.attr, nullptr,
};
const sysfs_attr_group input_dev_id_attr_group = {.name = "id", .attrs = input_dev_id_attrs};

sysfs_attribute* input_dev_caps_attrs[] = {
    &dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr, &dev_attr_cap_abs.attr,
    &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr, &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,
    &dev_attr_cap_sw.attr,  nullptr,
};
const sysfs_attr_group input_dev_caps_attr_group = {.name = "capabilities", .attrs = input_dev_caps_attrs};

// Returning 0 as the mode keeps the file from being created; otherwise the attribute's own mode is
// used.
u16 input_poller_attrs_visible(kobject* kobj, sysfs_attribute* attr, int) {
    input_dev* input = to_input_dev(container_of(kobj, device, kobj));
    return input->poller ? attr->mode : 0;
}
sysfs_attribute* input_poller_attrs[] = {&dev_attr_poll.attr, &dev_attr_max.attr, &dev_attr_min.attr, nullptr};
const sysfs_attr_group input_poller_attribute_group = {.is_visible = input_poller_attrs_visible,
                                                       .attrs = input_poller_attrs};

// ---- module alias ----

// Keys below this one (the typewriter keys) are not worth a match.
constexpr unsigned KEY_MIN_INTERESTING = 113;

// Writes the letter, then each set bit in hex followed by a comma: bits 0, 1 and 17 after 'e' give
// "e0,1,11,". As with snprintf, the result counts the characters wanted, not those that fitted.
int input_print_modalias_bits(char* buf, int size, char name, const u32* bm, unsigned min_bit, unsigned max_bit) {
    int len = snprintf(buf, (size_t)(size > 0 ? size : 0), "%c", name);
    for (unsigned i = min_bit; i < max_bit; i++)
        if (input_test_bit(i, bm))
            len += snprintf(buf + len, (size_t)(size > len ? size - len : 0), "%X,", i);
    return len;
}

// The alias in three pieces: the head with the event types, the key list,
// and the other kinds.  When it does not fit, the key list is cut back at
// its last separator that leaves room for the rest and marked "+,".
int input_print_modalias_parts(char* buf, int size, const input_dev* id) {
    // The pieces live in static buffers shared by all devices, about 6 KB that would weigh heavily
    // on a kernel stack. The mutex must stay held until they have been copied to buf, and since it
    // can sleep, the caller must be able to as well.
    static char head[96], keys[4096], rest[2048];
    static DEFINE_MUTEX(modalias_lock);
    mutex_guard g(&modalias_lock);
    int hl = snprintf(head, sizeof(head), "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype, id->id.vendor,
                      id->id.product, id->id.version);
    hl += input_print_modalias_bits(head + hl, (int)sizeof(head) - hl, 'e', id->evbit, 0, EV_MAX);
    int kl = input_print_modalias_bits(keys, sizeof(keys), 'k', id->keybit, KEY_MIN_INTERESTING, KEY_MAX);
    int rl = 0;
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'r', id->relbit, 0, REL_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'a', id->absbit, 0, ABS_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'm', id->mscbit, 0, MSC_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'l', id->ledbit, 0, LED_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 's', id->sndbit, 0, SND_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'f', id->ffbit, 0, FF_MAX);
    rl += input_print_modalias_bits(rest + rl, (int)sizeof(rest) - rl, 'w', id->swbit, 0, SW_MAX);
    int full = hl + kl + rl;
    // Strictly less than size, because the terminating zero needs a byte too.
    if (full < size) return snprintf(buf, (size_t)size, "%s%s%s", head, keys, rest);
    if (kl > 3) {
        int room = size - 1 - hl - rl - 2;  // the cut key list and "+,"
        // Steps back from the available room to just after a comma or the leading 'k', so no key
        // number is split. For "k71,72,73," and a room of 8, p stops at 7 and the result is
        // "k71,72,+,". If even the head and the rest do not fit, room is not positive and the
        // plain cut below is used.
        int p = room < kl ? room : kl;
        while (p > 0 && keys[p - 1] != ',' && keys[p - 1] != 'k') p--;
        if (p > 0) {
            keys[p] = 0;
            return snprintf(buf, (size_t)size, "%s%s+,%s", head, keys, rest);
        }
    }
    snprintf(buf, (size_t)size, "%s%s%s", head, keys, rest);
    return size - 1;
}

// ---- uevents ----

int input_add_uevent_bm_var(uevent_env* env, const char* name, const u32* bitmap, unsigned int max) {
    if (add_uevent_var(env, "%s", name)) return -ENOMEM;
    // Replace the terminating zero of the name with the bitmap text.
    env->buflen--;
    int len = input_bits_to_string(&env->buf[env->buflen], UEVENT_BUFFER_SIZE - env->buflen, bitmap, max, false);
    if (len >= UEVENT_BUFFER_SIZE - env->buflen) return -ENOMEM;
    // The extra one counts the terminating zero, so the next variable starts after it. For "EV="
    // buflen grows by 4, drops by 1, and the text "b" adds 2, making 5 bytes for "EV=b" and its
    // zero.
    env->buflen += len + 1;
    return 0;
}

int input_add_uevent_modalias_var(uevent_env* env, const input_dev* dev) {
    if (add_uevent_var(env, "MODALIAS=")) return -ENOMEM;
    env->buflen--;
    // The alias may not reach into the last 96 bytes of the buffer. A longer one is shortened to
    // the space given here.
    int avail = UEVENT_BUFFER_SIZE - 96 - env->buflen;
    if (avail <= 0) return -ENOMEM;
    int len = input_print_modalias_parts(&env->buf[env->buflen], avail, dev);
    if (len >= avail) return -ENOMEM;
    env->buflen += len + 1;
    return 0;
}
}  // namespace

// The null entry ends the list, and each group's attribute array ends the same way, so new entries
// go before it.
const sysfs_attr_group* input_dev_attr_groups[] = {
    &input_dev_attr_group, &input_dev_id_attr_group, &input_dev_caps_attr_group, &input_poller_attribute_group,
    nullptr,
};

int input_dev_uevent(const device* device, uevent_env* env) {
    // The parameter hides the type of the same name, so the cast has to say struct device.
    const input_dev* dev = container_of(const_cast<struct device*>(device), input_dev, dev);
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
                       dev->id.version))
        return -ENOMEM;
    // A string the driver did not set leaves its variable out altogether. When any variable fails
    // to fit, the whole event is given up with -ENOMEM.
    if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name)) return -ENOMEM;
    if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys)) return -ENOMEM;
    if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq)) return -ENOMEM;
    if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, INPUT_PROP_MAX)) return -ENOMEM;
    if (input_add_uevent_bm_var(env, "EV=", dev->evbit, EV_MAX)) return -ENOMEM;
    struct {
        unsigned type;
        const char* name;
        const u32* bm;
        unsigned max;
    } kinds[] = {
        {EV_KEY, "KEY=", dev->keybit, KEY_MAX}, {EV_REL, "REL=", dev->relbit, REL_MAX},
        {EV_ABS, "ABS=", dev->absbit, ABS_MAX}, {EV_MSC, "MSC=", dev->mscbit, MSC_MAX},
        {EV_LED, "LED=", dev->ledbit, LED_MAX}, {EV_SND, "SND=", dev->sndbit, SND_MAX},
        {EV_FF, "FF=", dev->ffbit, FF_MAX},     {EV_SW, "SW=", dev->swbit, SW_MAX},
    };
    for (auto& k : kinds)
        if (input_test_bit(k.type, dev->evbit) && input_add_uevent_bm_var(env, k.name, k.bm, k.max)) return -ENOMEM;
    // The alias goes last because it can be shortened to whatever space the other variables have
    // left.
    return input_add_uevent_modalias_var(env, dev);
}

// ---- /proc/bus/input ----

namespace {
proc_dir_entry* proc_bus_input_dir;

// Private state of one open listing, used by both files: pos serves only the handlers list, and
// input_devices_state only the polling of the devices list.
struct input_seq_state {
    unsigned short pos;
    bool mutex_acquired;
    int input_devices_state;
};

void* input_devices_seq_start(seq_file* seq, s64* pos) {
    auto* state = (input_seq_state*)seq->sf_private;
    // Cleared before the lock attempt because seq_file calls stop even when start returns an
    // error. The flag then keeps input_seq_stop from unlocking a mutex that an interrupted wait
    // never took.
    state->mutex_acquired = false;
    if (mutex_lock_interruptible(&input_mutex)) return ERR_PTR(-EINTR);
    state->mutex_acquired = true;
    return seq_list_nth(input_device_list(), *pos);
}
void* input_devices_seq_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, input_device_list(), pos); }
void input_seq_stop(seq_file* seq, void*) {
    auto* state = (input_seq_state*)seq->sf_private;
    if (state->mutex_acquired) mutex_unlock(&input_mutex);
}

void input_seq_print_bitmap(seq_file* seq, const char* name, const u32* bitmap, unsigned int max) {
    // A full 32-bit word takes eight digits and a space, so this holds 28 words, and a longer
    // bitmap would be cut.
    char buf[256];
    input_bits_to_string(buf, sizeof(buf), bitmap, max, false);
    seq_printf(seq, "B: %s=%s\n", name, buf);
}

int input_devices_seq_show(seq_file* seq, void* v) {
    input_dev* dev = container_of((list_head*)v, input_dev, node);
    // The path is allocated for this call and freed at the end. If the allocation fails the line
    // is still printed, with an empty path.
    char* path = kobject_build_path(&dev->dev.kobj, GFP_KERNEL);
    seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
               dev->id.product, dev->id.version);
    seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
    seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_printf(seq, "H: Handlers=");
    input_binding* handle;
    list_for_each_entry(handle, &dev->h_list, d_node) seq_printf(seq, "%s ", handle->name);
    seq_putc(seq, '\n');
    input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
    input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
    if (input_test_bit(EV_KEY, dev->evbit)) input_seq_print_bitmap(seq, "KEY", dev->keybit, KEY_MAX);
    if (input_test_bit(EV_REL, dev->evbit)) input_seq_print_bitmap(seq, "REL", dev->relbit, REL_MAX);
    if (input_test_bit(EV_ABS, dev->evbit)) input_seq_print_bitmap(seq, "ABS", dev->absbit, ABS_MAX);
    if (input_test_bit(EV_MSC, dev->evbit)) input_seq_print_bitmap(seq, "MSC", dev->mscbit, MSC_MAX);
    if (input_test_bit(EV_LED, dev->evbit)) input_seq_print_bitmap(seq, "LED", dev->ledbit, LED_MAX);
    if (input_test_bit(EV_SND, dev->evbit)) input_seq_print_bitmap(seq, "SND", dev->sndbit, SND_MAX);
    if (input_test_bit(EV_FF, dev->evbit)) input_seq_print_bitmap(seq, "FF", dev->ffbit, FF_MAX);
    if (input_test_bit(EV_SW, dev->evbit)) input_seq_print_bitmap(seq, "SW", dev->swbit, SW_MAX);
    // The blank line separates one device's record from the next.
    seq_putc(seq, '\n');
    kfree(path);
    return 0;
}

const seq_ops input_devices_seq_ops = {input_devices_seq_start, input_seq_stop, input_devices_seq_next,
                                       input_devices_seq_show};

int input_proc_devices_open(inode* i, file* f) {
    int err = seq_open_private_status(f, &input_devices_seq_ops, sizeof(input_seq_state));
    if (err) return err;
    auto* state = (input_seq_state*)((seq_file*)f->private_data)->sf_private;
    state->input_devices_state = atomic_read(&input_devices_state) - 1;  // the first poll reports
    (void)i;
    return 0;
}

u32 input_proc_devices_poll(file* f, poll_table* wait) {
    // Joining the wait queue before reading the counter matters: a change that comes after the
    // read then still wakes the poller.
    poll_wait(f, &input_devices_poll_wait, wait);
    auto* state = (input_seq_state*)((seq_file*)f->private_data)->sf_private;
    int now = atomic_read(&input_devices_state);
    if (state->input_devices_state != now) {
        // Remembering the count makes each change report once per open file. Several changes
        // between two polls count as one.
        state->input_devices_state = now;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

const proc_entry_ops input_devices_proc_ops = {
    .proc_open = input_proc_devices_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_freeing_private,
    .proc_poll = input_proc_devices_poll,
};

void* input_handlers_seq_start(seq_file* seq, s64* pos) {
    auto* state = (input_seq_state*)seq->sf_private;
    state->mutex_acquired = false;
    if (mutex_lock_interruptible(&input_mutex)) return ERR_PTR(-EINTR);
    state->mutex_acquired = true;
    // Reading may resume at any position, so the printed number is taken from *pos and not counted
    // from zero.
    state->pos = (unsigned short)*pos;
    return seq_list_nth(input_handler_list_head(), *pos);
}
void* input_handlers_seq_next(seq_file* seq, void* v, s64* pos) {
    auto* state = (input_seq_state*)seq->sf_private;
    // Set to *pos + 1 because seq_list_next advances *pos only on the following line.
    state->pos = (unsigned short)(*pos + 1);
    return seq_list_next(v, input_handler_list_head(), pos);
}
int input_handlers_seq_show(seq_file* seq, void* v) {
    input_listener* handler = container_of((list_head*)v, input_listener, node);
    auto* state = (input_seq_state*)seq->sf_private;
    seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
    if (handler->filter) seq_puts(seq, " (filter)");
    if (handler->legacy_minors) seq_printf(seq, " Minor=%d", handler->minor);
    seq_putc(seq, '\n');
    return 0;
}
const seq_ops input_handlers_seq_ops = {input_handlers_seq_start, input_seq_stop, input_handlers_seq_next,
                                        input_handlers_seq_show};
int input_proc_handlers_open(inode*, file* f) {
    return seq_open_private_status(f, &input_handlers_seq_ops, sizeof(input_seq_state));
}
const proc_entry_ops input_handlers_proc_ops = {
    .proc_open = input_proc_handlers_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_freeing_private,
};
}  // namespace

int input_proc_init() {
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir) return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_proc_ops)) goto fail;
    if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_proc_ops)) goto fail2;
    return 0;
// The labels undo the steps in reverse order, so a failure leaves no entry behind: fail2 removes
// the devices file, then falls through to remove the directory.
fail2:
    remove_proc_entry("devices", proc_bus_input_dir);
fail:
    remove_proc_entry("bus/input", nullptr);
    return -ENOMEM;
}

void input_proc_exit() {
    // Both files go before the directory that holds them, since their removal still needs
    // proc_bus_input_dir.
    remove_proc_entry("devices", proc_bus_input_dir);
    remove_proc_entry("handlers", proc_bus_input_dir);
    remove_proc_entry("bus/input", nullptr);
}
