// The NVMEM framework: providers of small non-volatile memories on the
// "nvmem" bus, their cells (bit or byte fields) found by name, tree
// reference or board lookup, and the sysfs files that read them.
#include "internals.h"

#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gpio_consumer.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Registration builds a provider from a config, collects its cells from the config and the tree,
// adds the device, lets a layout be created and publishes sysfs files. Consumers resolve a cell to
// a handle, through the tree first and then the lookup table, and read it through cell_read, which
// goes by nvmem_raw_read to the provider's own routine. Two counts govern a provider's life:
// refcnt, held by the registration and by cell handles, starts the teardown at zero, while the
// device's reference count decides when nvmem_release frees the record. Notifiers are called with
// nvmem_mutex released.
bus_type nvmem_bus = {.name = "nvmem"};

namespace {

DEFINE_MUTEX(nvmem_mutex);         // every provider's cell list
DEFINE_MUTEX(nvmem_lookup_mutex);  // the board lookup table
LIST_HEAD(nvmem_lookup_list);
DEFINE_IDA(nvmem_ida);
blocking_notifier_head nvmem_notifier = {nullptr};

// Indexed by the provider's type, so the order must follow the NVMEM_TYPE constants with FRAM
// last; type_show shows "Unknown" for values outside that range.
const char* const type_names[] = {"Unknown", "EEPROM", "OTP", "Battery backed", "FRAM"};

nvmem_provider* to_nvmem(device* dev) { return container_of(dev, nvmem_provider, dev); }
nvmem_provider* kobj_nvmem(kobject* kobj) { return to_nvmem(container_of(kobj, device, kobj)); }

// A provider may come with just one of the two routines; a call to the absent one ends in -EINVAL.
int reg_read(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes) {
    return nvmem->reg_read ? nvmem->reg_read(nvmem->priv, offset, buf, bytes) : -EINVAL;
}

int reg_write(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes) {
    return nvmem->reg_write ? nvmem->reg_write(nvmem->priv, offset, buf, bytes) : -EINVAL;
}

// The parts of [offset, offset + bytes) outside the keep-out regions go to
// the routine; read gives the regions' fill bytes for the parts inside.
int keepout_walk(nvmem_provider* nvmem, unsigned int offset, u8* buf, size_t bytes, bool write) {
    unsigned int cur = offset, end = offset + (unsigned int)bytes;
    unsigned int k = 0;
    while (cur < end) {
        const nvmem_keepout* r = k < nvmem->nkeepout ? &nvmem->keepout[k] : nullptr;
        // The region lies wholly behind the position, so the next one is tried without moving any
        // data.
        if (r && cur >= r->end) {
            k++;
            continue;
        }
        unsigned int n;
        if (!r || cur < r->start) {
            n = (r ? min(end, r->start) : end) - cur;
            int rc = write ? reg_write(nvmem, cur, buf, n) : reg_read(nvmem, cur, buf, n);
            if (rc) return rc;
        } else {
            n = min(end, r->end) - cur;
            if (!write) memset(buf, r->value, n);
        }
        buf += n;
        cur += n;
    }
    return 0;
}

ssize_t type_show(device* dev, device_attribute*, char* buf) {
    int t = to_nvmem(dev)->type;
    return sysfs_emit(buf, "%s\n", t >= 0 && t <= NVMEM_TYPE_FRAM ? type_names[t] : type_names[0]);
}

ssize_t force_ro_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", to_nvmem(dev)->read_only);
}

ssize_t force_ro_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool ro;
    if (kstrtobool(buf, &ro)) return -EINVAL;
    // Takes effect on the next write through sysfs, since bin_nvmem_write tests read_only on each
    // call.
    to_nvmem(dev)->read_only = ro;
    return (ssize_t)count;
}

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
device_attribute dev_attr_force_ro = {{"force_ro", 0644}, force_ro_show, force_ro_store};

// Reads and writes of the whole memory start on the stride and move whole
// words.
long bin_check(nvmem_provider* nvmem, s64 pos, size_t* count) {
    if (pos % nvmem->stride || *count < (size_t)nvmem->word_size) return -EINVAL;
    if (pos >= (s64)nvmem->size) return 0;
    if (*count > nvmem->size - (size_t)pos) *count = nvmem->size - (size_t)pos;
    *count = ALIGN_DOWN(*count, (size_t)nvmem->word_size);
    return 1;
}

long bin_nvmem_read(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 pos, size_t count) {
    nvmem_provider* nvmem = kobj_nvmem(kobj);
    long ok = bin_check(nvmem, pos, &count);
    if (ok <= 0) return ok;
    if (!nvmem->reg_read) return -EPERM;
    int rc = nvmem_raw_read(nvmem, (unsigned int)pos, buf, count);
    return rc ? rc : (long)count;
}

long bin_nvmem_write(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 pos, size_t count) {
    nvmem_provider* nvmem = kobj_nvmem(kobj);
    long ok = bin_check(nvmem, pos, &count);
    if (ok <= 0) return ok;
    // read_only is tested here as well as in the file mode, because force_ro can change it after
    // the file was created. nvmem_raw_write does not look at it.
    if (!nvmem->reg_write || nvmem->read_only) return -EPERM;
    int rc = nvmem_raw_write(nvmem, (unsigned int)pos, buf, count);
    return rc ? rc : (long)count;
}

// Write permission needs both a write routine and a provider that is not read-only; without a read
// routine the read bits go. A root-only, writable memory with both routines gets 0600, an ordinary
// read-only one 0444.
u16 nvmem_file_mode(const nvmem_provider* nvmem) {
    u16 mode = nvmem->root_only ? 0400 : 0444;
    if (!nvmem->read_only && nvmem->reg_write) mode |= 0200;
    if (!nvmem->reg_read) mode &= ~0444;
    return mode;
}

sysfs_bin_attribute bin_attr_nvmem = {
    .attr = {"nvmem", 0644}, .size = 0, .read = bin_nvmem_read, .write = bin_nvmem_write};

u16 nvmem_bin_visible(kobject* kobj, const sysfs_bin_attribute*, int) { return nvmem_file_mode(kobj_nvmem(kobj)); }
u32 nvmem_bin_size(kobject* kobj, const sysfs_bin_attribute*, int) { return (u32)kobj_nvmem(kobj)->size; }
u16 nvmem_attr_visible(kobject* kobj, sysfs_attribute* attr, int) {
    // Without a write routine the switch would have no effect, so the file is hidden.
    if (attr == &dev_attr_force_ro.attr && !kobj_nvmem(kobj)->reg_write) return 0;
    return attr->mode;
}

sysfs_attribute* nvmem_attrs[] = {&dev_attr_force_ro.attr, &dev_attr_type.attr, nullptr};
const sysfs_bin_attribute* const nvmem_bin_attrs[] = {&bin_attr_nvmem, nullptr};
const attribute_group nvmem_bin_group = {
    .name = nullptr,
    .is_visible = nvmem_attr_visible,
    .is_bin_visible = nvmem_bin_visible,
    .bin_size = nvmem_bin_size,
    .attrs = nvmem_attrs,
    .bin_attrs = nvmem_bin_attrs,
};
const attribute_group* nvmem_dev_groups[] = {&nvmem_bin_group, nullptr};

// Runs when the last device reference goes, also for a registration that failed after
// device_initialize. The number is given back here and not at unregistration, so it cannot be
// reused while the record still exists.
void nvmem_release(device* dev) {
    nvmem_provider* nvmem = to_nvmem(dev);
    ida_free(&nvmem_ida, nvmem->id);
    kfree(nvmem->cell_files);
    kfree(nvmem);
}

const device_kind nvmem_provider_type = {.groups = nvmem_dev_groups, .release = nvmem_release};

void cell_entry_drop(nvmem_cell_record* cell) {
    // Listeners hear of the removal while the cell is still linked and intact, and before the lock
    // is taken, since a listener that looks up a cell would need nvmem_mutex itself.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
    {
        mutex_guard g(&nvmem_mutex);
        list_del(&cell->node);
    }
    kfree_const(cell->name);
    kfree(cell);
}

// Takes the head afresh on each turn, because cell_entry_drop unlinks and frees it.
void cells_drop(nvmem_provider* nvmem) {
    while (!list_empty(&nvmem->cells)) cell_entry_drop(list_first_entry(&nvmem->cells, nvmem_cell_record, node));
}

// Derives the two lengths of a cell: bytes is what a consumer gets, raw_len what is read from the
// memory. A raw_len of 0 in the description means the same as bytes. The record is not on any list
// yet, so on error the caller can simply free it.
int cell_from_desc(nvmem_provider* nvmem, const nvmem_cell_desc* info, nvmem_cell_record* cell) {
    cell->nvmem = nvmem;
    cell->offset = (int)info->offset;
    cell->raw_len = info->raw_len ? info->raw_len : info->bytes;
    cell->bytes = (int)info->bytes;
    cell->bit_offset = (int)info->bit_offset;
    cell->nbits = (int)info->nbits;
    cell->np = info->np;
    cell->read_post_process = info->read_post_process;
    cell->priv = info->priv;
    // For a bit field both lengths are computed afresh from the bits: 4 bits at bit offset 6 span
    // 10 bits, so bytes is 2, and with a word size of 4 raw_len becomes 4.
    if (cell->nbits) {
        cell->bytes = DIV_ROUND_UP(cell->nbits + cell->bit_offset, 8);
        cell->raw_len = ALIGN((size_t)cell->bytes, (size_t)nvmem->word_size);
    }
    if (cell->offset % nvmem->stride) {
        dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", info->name ? info->name : "<unknown>",
                nvmem->stride);
        return -EINVAL;
    }
    if (cell->raw_len % nvmem->word_size) {
        // A raw length the description states must already be whole words, while one derived from
        // bytes is rounded up: 6 bytes with a word size of 4 are read as 8.
        if (info->raw_len) {
            dev_err(&nvmem->dev, "cell %s raw len %zd unaligned to nvmem word size %d\n",
                    info->name ? info->name : "<unknown>", (ssize_t)cell->raw_len, nvmem->word_size);
            return -EINVAL;
        }
        cell->raw_len = ALIGN(cell->raw_len, (size_t)nvmem->word_size);
    }
    return 0;
}

// Cells described by the children of the provider's node.
int cells_from_tree(nvmem_provider* nvmem, of_node* parent,
                    void (*fixup)(nvmem_provider* nvmem, nvmem_cell_desc* cell)) {
    for (of_node* child = parent ? parent->child : nullptr; child; child = child->sibling) {
        int len;
        // Children without "reg" are not cells and are passed over.
        if (!of_find_property(child, "reg", &len)) continue;
        nvmem_cell_desc info = {};
        u32 offset, bytes;
        // "reg" holds two 32-bit values, offset and length, hence at least 8 bytes.
        if (len < 8 || of_property_read_u32_at(child, "reg", 0, &offset) ||
            of_property_read_u32_at(child, "reg", 1, &bytes)) {
            dev_err(&nvmem->dev, "nvmem: invalid reg on %pOF\n", child);
            return -EINVAL;
        }
        info.offset = offset;
        info.bytes = bytes;
        info.np = child;
        u32 bit_offset, nbits;
        if (of_find_property(child, "bits", &len) && len == 8 &&
            !of_property_read_u32_at(child, "bits", 0, &bit_offset) &&
            !of_property_read_u32_at(child, "bits", 1, &nbits)) {
            info.bit_offset = bit_offset;
            info.nbits = nbits;
            // The field must be non-empty and end inside the cell: in a 2-byte cell, 5 bits at bit
            // 12 would end at 17, past the 16 available, and are refused.
            if (info.bit_offset >= info.bytes * 8 || !info.nbits || info.bit_offset + info.nbits > info.bytes * 8) {
                dev_err(&nvmem->dev, "nvmem: invalid bits on %pOF\n", child);
                return -EINVAL;
            }
        }
        char* name = kasprintf(GFP_KERNEL, "%pOFn", child);
        if (!name) return -ENOMEM;
        info.name = name;
        // Runs after the checks on "reg" and "bits" and before the cell is built, so
        // cell_from_desc works on what the fixup leaves behind.
        if (fixup) fixup(nvmem, &info);
        int err = nvmem_cell_add(nvmem, &info);
        // nvmem_cell_add has made its own copy of the name. Freeing the local pointer and not
        // info.name keeps this right even if the fixup replaced the name.
        kfree(name);
        // Cells added before the failure stay on the list; registration drops them on its error
        // path.
        if (err) return err;
    }
    return 0;
}

// Moves a bit field down to bit 0 in place and clears what lies above it. For 4 bits at offset 6
// and the bytes c0 02, the first byte becomes (c0 >> 6) | (02 << 2) = 0b, the mask 0f keeps 0b,
// and the second byte becomes 0. Working upwards is what makes it possible in place: each source
// byte is at or above the byte being written. Bytes past raw_len count as 0.
void shift_field_down(const nvmem_cell_record* cell, u8* buf) {
    int skip = cell->bit_offset / 8, shift = cell->bit_offset % 8, raw = (int)cell->raw_len;
    for (int i = 0; i < cell->bytes; i++) {
        int src = i + skip;
        u8 lo = src < raw ? buf[src] : 0;
        u8 hi = src + 1 < raw ? buf[src + 1] : 0;
        buf[i] = shift ? (u8)((lo >> shift) | (hi << (8 - shift))) : lo;
    }
    for (int i = 0; i < cell->bytes; i++) {
        int left = cell->nbits - 8 * i;
        if (left <= 0)
            buf[i] = 0;
        else if (left < 8)
            buf[i] &= (u8)((1u << left) - 1);
    }
}

// Returns a buffer the caller must kfree, or an ERR_PTR. len is optional and is set just on
// success; for a bit field it counts the bytes spanned from the cell's start, not the width of the
// field.
void* cell_read(nvmem_cell_record* cell, const char* id, int index, size_t* len) {
    nvmem_provider* nvmem = cell->nvmem;
    if (!nvmem) return ERR_PTR(-EINVAL);
    // Either length can be the larger one: raw_len after rounding up to words, bytes when a
    // shorter raw length was given. Zeroing covers the bytes that the read does not fill.
    u8* buf = (u8*)kzalloc(max(cell->raw_len, (size_t)cell->bytes), GFP_KERNEL);
    if (!buf) return ERR_PTR(-ENOMEM);
    int rc = nvmem_raw_read(nvmem, (unsigned int)cell->offset, buf, cell->raw_len);
    if (!rc && (cell->bit_offset || cell->nbits)) shift_field_down(cell, buf);
    // Comes after the shift, so the hook sees the field already at bit 0. It is given raw_len, not
    // the length reported to the consumer.
    if (!rc && cell->read_post_process)
        rc = cell->read_post_process(cell->priv, id, index, (unsigned int)cell->offset, buf, cell->raw_len);
    if (rc) {
        kfree(buf);
        return ERR_PTR(rc);
    }
    if (len) *len = (size_t)cell->bytes;
    return buf;
}

// Reads and processes the whole cell on each call and then copies the requested window: of a
// 4-byte cell, 10 bytes asked for at 3 give 1, and a position at or past the end gives 0.
long bin_cell_read(file*, kobject*, const sysfs_bin_attribute* attr, char* buf, s64 pos, size_t count) {
    nvmem_cell_record* cell = (nvmem_cell_record*)attr->priv;
    size_t len;
    u8* content = (u8*)cell_read(cell, nullptr, 0, &len);
    if (IS_ERR(content)) return PTR_ERR(content);
    long n = 0;
    if (pos < (s64)len) {
        n = (long)min(count, len - (size_t)pos);
        memcpy(buf, content + pos, (size_t)n);
    }
    kfree(content);
    return n;
}

// One read-only file per cell in the group "cells"; a root-only memory
// keeps its cells root-only too.
int cell_files_create(nvmem_provider* nvmem) {
    size_t n = list_count_nodes(&nvmem->cells);
    if (!n) return 0;
    nvmem->cell_files = (sysfs_bin_attribute*)kcalloc(n, sizeof(sysfs_bin_attribute), GFP_KERNEL);
    // One entry more than there are cells: the zeroed last one ends the list for sysfs.
    auto** list = (const sysfs_bin_attribute**)kcalloc(n + 1, sizeof(void*), GFP_KERNEL);
    if (!nvmem->cell_files || !list) {
        kfree(list);
        return -ENOMEM;
    }
    size_t i = 0;
    nvmem_cell_record* cell;
    list_for_each_entry(cell, &nvmem->cells, node) {
        sysfs_bin_attribute* a = &nvmem->cell_files[i];
        // Offset and bit offset, both in hexadecimal, keep files of equally named cells apart: a
        // cell "mac" at byte 16 becomes "mac@10,0". The string belongs to the provider's device
        // and is released with it.
        a->attr.name = devm_kasprintf(&nvmem->dev, GFP_KERNEL, "%s@%x,%x", cell->name, cell->offset,
                                      cell->bit_offset);
        a->attr.mode = nvmem->root_only ? 0400 : 0444;
        a->size = (u32)cell->bytes;
        // The file points at the cell record itself, so the files must be gone before the cell is
        // freed.
        a->priv = cell;
        a->read = bin_cell_read;
        if (!a->attr.name) {
            kfree(list);
            return -ENOMEM;
        }
        list[i++] = a;
    }
    nvmem->cells_group.name = "cells";
    nvmem->cells_group.bin_attrs = list;
    int err = sysfs_create_group(&nvmem->dev.kobj, &nvmem->cells_group);
    if (err) {
        // bin_attrs doubles as the mark that the group exists, so it is cleared when creation
        // fails and cell_files_remove then does nothing.
        nvmem->cells_group.bin_attrs = nullptr;
        kfree(list);
    }
    return err;
}

// Can be called at any time, also twice or before any file was made: without a group it returns at
// once. The arrays are freed after the group is removed, as sysfs uses them until then.
void cell_files_remove(nvmem_provider* nvmem) {
    if (!nvmem->cells_group.bin_attrs) return;
    sysfs_remove_group(&nvmem->dev.kobj, &nvmem->cells_group);
    kfree(nvmem->cells_group.bin_attrs);
    nvmem->cells_group.bin_attrs = nullptr;
    kfree(nvmem->cell_files);
    nvmem->cell_files = nullptr;
}

// Establishes what keepout_walk depends on: ascending, disjoint regions with borders on the
// stride. Regions may touch, but a gap before a region must hold at least one word: with a word
// size of 4, [0, 4) followed by [6, 10) leaves 2 bytes and gives -ERANGE.
int check_keepouts(nvmem_provider* nvmem) {
    unsigned int prev_end = 0;
    for (unsigned int i = 0; i < nvmem->nkeepout; i++) {
        const nvmem_keepout* k = &nvmem->keepout[i];
        unsigned int ws = (unsigned int)nvmem->word_size, st = (unsigned int)nvmem->stride;
        if (k->start < prev_end) {
            dev_err(&nvmem->dev, "Keepout regions aren't sorted or overlap.\n");
            return -ERANGE;
        }
        // Must come before the length test below, where an end before the start would wrap to a
        // huge unsigned length.
        if (k->end < k->start) {
            dev_err(&nvmem->dev, "Invalid keepout region.\n");
            return -EINVAL;
        }
        if (k->end - k->start < ws || (k->start != prev_end && k->start - prev_end < ws)) {
            dev_err(&nvmem->dev, "Keepout regions violate word_size constraints.\n");
            return -ERANGE;
        }
        if (k->start % st || k->end % st) {
            dev_err(&nvmem->dev, "Keepout regions violate stride.\n");
            return -EINVAL;
        }
        prev_end = k->end;
    }
    return 0;
}

// The compat file sits on base_dev, so kobj is not the provider's; the provider comes from the
// attribute's priv, and its own kobj is passed on.
long bin_compat_read(file* f, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 pos, size_t count) {
    return bin_nvmem_read(f, &((nvmem_provider*)attr->priv)->dev.kobj, attr, buf, pos, count);
}

long bin_compat_write(file* f, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 pos, size_t count) {
    return bin_nvmem_write(f, &((nvmem_provider*)attr->priv)->dev.kobj, attr, buf, pos, count);
}

int nvmem_match_name(device* dev, const void* name) { return device_match_name(dev, name); }

// The caller gets two references, the device's from bus_find_device and one on refcnt, and must
// give back both. Null means that no matching provider is on the bus.
nvmem_provider* provider_get(const void* data, int (*match)(device*, const void*)) {
    device* dev = bus_find_device(&nvmem_bus, nullptr, data, match);
    if (!dev) return nullptr;
    nvmem_provider* nvmem = to_nvmem(dev);
    refcount_inc(&nvmem->refcnt);
    return nvmem;
}

// Takes the provider apart once refcnt is zero. Listeners are told first, while its cells still
// exist, and the cell files go before the cells they point to. device_unregister comes last
// because its put may free the record.
void provider_release_last(nvmem_provider* nvmem) {
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
    // Bit 0x1 is set in registration once the compat file has been created.
    if (nvmem->flags & 0x1) device_bin_file_remove(nvmem->base_dev, &nvmem->eeprom);
    cell_files_remove(nvmem);
    cells_drop(nvmem);
    nvmem_layout_destroy(nvmem);
    device_unregister(&nvmem->dev);
}

void provider_put(nvmem_provider* nvmem) {
    if (refcount_dec_and_test(&nvmem->refcnt)) provider_release_last(nvmem);
}

// The provider's module and its layout driver's module stay while a
// consumer holds a cell: 0, or the error of the lookup.
int provider_modules_get(nvmem_provider* nvmem) {
    if (!try_module_get(nvmem->owner)) {
        dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", dev_name(&nvmem->dev));
        return -EINVAL;
    }
    if (nvmem->layout && !try_module_get(nvmem_layout_owner(nvmem))) {
        module_put(nvmem->owner);
        return -EPROBE_DEFER;
    }
    return 0;
}

void provider_modules_put(nvmem_provider* nvmem) {
    if (nvmem->layout) module_put(nvmem_layout_owner(nvmem));
    module_put(nvmem->owner);
}

// A cell handle holds its provider three ways: the lookup's reference, the
// device and the modules.  Taking the modules can fail; the other two are
// then given back.
static int provider_hold_modules(nvmem_provider* nvmem) {
    int err = provider_modules_get(nvmem);
    if (err) {
        put_device(&nvmem->dev);
        provider_put(nvmem);
    }
    return err;
}

// The modules go first, while the record that names them is certainly still there. After
// put_device the registration's own device reference keeps the record alive, since it is dropped
// only by the teardown that provider_put may start.
static void provider_release(nvmem_provider* nvmem) {
    provider_modules_put(nvmem);
    put_device(&nvmem->dev);
    provider_put(nvmem);
}

// Returns a handle or an ERR_PTR, not null. The handle itself takes no references: the caller must
// already hold the provider, and must release it if this fails.
nvmem_cell_handle* handle_make(nvmem_cell_record* entry, const char* id, int index) {
    nvmem_cell_handle* cell = (nvmem_cell_handle*)kzalloc(sizeof(*cell), GFP_KERNEL);
    if (!cell) return (nvmem_cell_handle*)ERR_PTR(-ENOMEM);
    if (id) {
        cell->id = kstrdup_const(id, GFP_KERNEL);
        if (!cell->id) {
            kfree(cell);
            return (nvmem_cell_handle*)ERR_PTR(-ENOMEM);
        }
    }
    cell->entry = entry;
    cell->index = index;
    return cell;
}

// With a node the match is by node and the name is ignored; otherwise the first cell of that name
// wins.
nvmem_cell_record* entry_by(nvmem_provider* nvmem, const of_node* np, const char* name) {
    mutex_guard g(&nvmem_mutex);
    nvmem_cell_record* cell;
    list_for_each_entry(cell, &nvmem->cells, node) {
        if (np ? cell->np == np : !strcmp(cell->name, name)) return cell;
    }
    return nullptr;
}

nvmem_cell_handle* cell_get_from_tree(of_node* np, const char* id) {
    int index = 0;
    // A name is turned into a position in "nvmem-cells"; an unknown name gives a negative index
    // and so -ENOENT. Without an id the first entry is used.
    if (id) index = of_property_string_index(np, "nvmem-cell-names", id);
    of_ref_args args;
    if (index < 0 || __of_parse_phandle_with_args(np, "nvmem-cells", "#nvmem-cell-cells", 0, index, &args))
        return (nvmem_cell_handle*)ERR_PTR(-ENOENT);
    // A reference may carry at most one argument, which is kept in the handle and passed to the
    // cell's post-processing hook as its index.
    if (args.args_count > 1) return (nvmem_cell_handle*)ERR_PTR(-EINVAL);
    int cell_index = args.args_count ? (int)args.args[0] : 0;
    of_node* cell_np = args.np;
    of_node* nvmem_np = cell_np->parent;
    // Cells may sit directly under the provider's node or one level deeper in an "nvmem-layout"
    // node, which is stepped over to reach the provider.
    if (nvmem_np && nvmem_np->name && !strcmp(nvmem_np->name, "nvmem-layout")) nvmem_np = nvmem_np->parent;
    if (!nvmem_np) return (nvmem_cell_handle*)ERR_PTR(-EINVAL);
    nvmem_provider* nvmem = provider_get(nvmem_np, device_match_of_node);
    // The tree names a provider that is not on the bus yet, so the consumer is asked to probe
    // again later.
    if (!nvmem) return (nvmem_cell_handle*)ERR_PTR(-EPROBE_DEFER);
    int err = provider_hold_modules(nvmem);
    if (err) return (nvmem_cell_handle*)ERR_PTR(err);
    nvmem_cell_record* entry = entry_by(nvmem, cell_np, nullptr);
    // A missing cell is final for a provider without a layout; with one it may still turn up, so
    // the lookup is deferred.
    nvmem_cell_handle* cell =
        entry ? handle_make(entry, id, cell_index) : (nvmem_cell_handle*)ERR_PTR(nvmem->layout ? -EPROBE_DEFER : -ENOENT);
    if (IS_ERR(cell)) provider_release(nvmem);
    return cell;
}

nvmem_cell_handle* cell_get_from_lookup(device* dev, const char* con_id) {
    const char* dev_id = dev ? dev_name(dev) : nullptr;
    // Stays held while entry_by takes nvmem_mutex, so the two must not be taken in the opposite
    // order elsewhere.
    mutex_guard g(&nvmem_lookup_mutex);
    nvmem_cell_lookup* l;
    list_for_each_entry(l, &nvmem_lookup_list, node) {
        if (!dev_id || strcmp(l->dev_id, dev_id)) continue;
        // Two null connection names match each other; a null on one side alone does not match.
        if ((l->con_id || con_id) && (!l->con_id || !con_id || strcmp(l->con_id, con_id))) continue;
        // nvmem_name is compared with the full device name, including any number that registration
        // appended. The first entry that fits settles the result, even when it ends in an error.
        nvmem_provider* nvmem = provider_get(l->nvmem_name, nvmem_match_name);
        if (!nvmem) return (nvmem_cell_handle*)ERR_PTR(-EPROBE_DEFER);
        int err = provider_hold_modules(nvmem);
        if (err) return (nvmem_cell_handle*)ERR_PTR(err);
        nvmem_cell_record* entry = entry_by(nvmem, nullptr, l->cell_name);
        nvmem_cell_handle* cell = entry ? handle_make(entry, con_id, 0) : (nvmem_cell_handle*)ERR_PTR(-ENOENT);
        if (IS_ERR(cell)) provider_release(nvmem);
        return cell;
    }
    return (nvmem_cell_handle*)ERR_PTR(-ENOENT);
}

void devm_unregister_action(void* nvmem) { nvmem_unregister_device((nvmem_provider*)nvmem); }

void devm_cell_release(device*, void* res) { nvmem_cell_put(*(nvmem_cell_handle**)res); }
int devm_cell_match(device*, void* res, void* data) { return *(nvmem_cell_handle**)res == data; }

int nvmem_bus_init() { return bus_register(&nvmem_bus); }

}  // namespace

subsys_initcall(nvmem_bus_init);

int nvmem_raw_read(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes) {
    if (!nvmem->nkeepout) return reg_read(nvmem, offset, buf, bytes);
    return keepout_walk(nvmem, offset, (u8*)buf, bytes, false);
}

// Write protection, where a memory has a line for it, is lifted only
// around the write.
int nvmem_raw_write(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes) {
    gpio_desc* wp = (gpio_desc*)nvmem->wp_gpio;
    gpiod_set_value_cansleep(wp, 0);
    int err = nvmem->nkeepout ? keepout_walk(nvmem, offset, (u8*)buf, bytes, true) : reg_write(nvmem, offset, buf, bytes);
    // Protection returns after a failed write too, and err still carries the result of the write.
    gpiod_set_value_cansleep(wp, 1);
    return err;
}

// Copies what it needs from info, so the description and its name may go away afterwards.
int nvmem_cell_add(nvmem_provider* nvmem, const nvmem_cell_desc* info) {
    nvmem_cell_record* cell = (nvmem_cell_record*)kzalloc(sizeof(*cell), GFP_KERNEL);
    if (!cell) return -ENOMEM;
    int err = cell_from_desc(nvmem, info, cell);
    if (!err) {
        cell->name = kstrdup_const(info->name, GFP_KERNEL);
        if (!cell->name) err = -ENOMEM;
    }
    if (err) {
        kfree(cell);
        return err;
    }
    {
        mutex_guard g(&nvmem_mutex);
        list_add_tail(&cell->node, &nvmem->cells);
    }
    // Called after the guard's block has ended: a listener that looks up a cell takes nvmem_mutex
    // in entry_by and would otherwise deadlock.
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
    return 0;
}

nvmem_provider* nvmem_register_device(const nvmem_provider_config* config) {
    if (!config->dev || (!config->reg_read && !config->reg_write)) return (nvmem_provider*)ERR_PTR(-EINVAL);
    nvmem_provider* nvmem = (nvmem_provider*)kzalloc(sizeof(*nvmem), GFP_KERNEL);
    if (!nvmem) return (nvmem_provider*)ERR_PTR(-ENOMEM);
    int id = ida_alloc(&nvmem_ida, GFP_KERNEL);
    // Before device_initialize the record is freed directly; from then on put_device must do it,
    // and nvmem_release gives back the number as well.
    if (id < 0) {
        kfree(nvmem);
        return (nvmem_provider*)ERR_PTR(id);
    }
    nvmem->id = id;
    nvmem->dev.type = &nvmem_provider_type;
    nvmem->dev.bus = &nvmem_bus;
    nvmem->dev.parent = config->dev;
    device_initialize(&nvmem->dev);
    // This first reference belongs to the registration and is dropped by nvmem_unregister_device.
    refcount_set(&nvmem->refcnt, 1);
    INIT_LIST_HEAD(&nvmem->cells);
    if (!config->ignore_wp) {
        // Requested as active, so the memory is write-protected from the start until
        // nvmem_raw_write lifts it.
        gpio_desc* wp = devm_gpiod_get_optional_index(config->dev, "wp", 0, GPIOD_OUT_HIGH);
        if (IS_ERR(wp)) {
            put_device(&nvmem->dev);
            return (nvmem_provider*)wp;
        }
        nvmem->wp_gpio = wp;
    }
    nvmem->owner = config->owner;
    // Zero means unset. Both values are used as divisors in the checks, so they must not stay
    // zero.
    nvmem->stride = config->stride ? config->stride : 1;
    nvmem->word_size = config->word_size ? config->word_size : 1;
    nvmem->size = (size_t)config->size;
    nvmem->root_only = config->root_only;
    nvmem->priv = config->priv;
    nvmem->type = config->type;
    nvmem->reg_read = config->reg_read;
    nvmem->reg_write = config->reg_write;
    nvmem->keepout = config->keepout;
    nvmem->nkeepout = config->nkeepout;
    // cell_get_from_tree finds the provider by this node, so without one of its own the provider
    // answers for the parent device's node.
    nvmem->dev.of_node = config->of_node ? config->of_node : config->dev->of_node;

    int err;
    // The name "otp" gives "otp" plus the allocated number for AUTO, plain "otp" for NONE, and
    // "otp2" for an id of 2. Without a name the id in the config is ignored: allocated number 5
    // gives "nvmem5".
    if (config->id == NVMEM_DEVID_AUTO)
        err = dev_set_name(&nvmem->dev, "%s%d", config->name, id);
    else if (config->id == NVMEM_DEVID_NONE)
        err = dev_set_name(&nvmem->dev, "%s", config->name);
    else
        err = dev_set_name(&nvmem->dev, "%s%d", config->name ? config->name : "nvmem",
                           config->name ? config->id : id);
    if (err) goto put;
    // Has to be settled before nvmem_file_mode is called for the compat file below.
    nvmem->read_only = of_property_read_bool(nvmem->dev.of_node, "read-only") || config->read_only ||
                       !nvmem->reg_write;
    if (nvmem->nkeepout) {
        err = check_keepouts(nvmem);
        if (err) goto put;
    }
    if (config->compat) {
        err = -EINVAL;
        if (!config->base_dev) goto put;
        // Each provider gets its own copy of the template, since name, mode, size and priv differ.
        nvmem->eeprom = bin_attr_nvmem;
        nvmem->eeprom.attr.name = nvmem->type == NVMEM_TYPE_FRAM ? "fram" : "eeprom";
        nvmem->eeprom.attr.mode = nvmem_file_mode(nvmem);
        nvmem->eeprom.size = (u32)nvmem->size;
        nvmem->eeprom.priv = nvmem;
        nvmem->eeprom.read = bin_compat_read;
        nvmem->eeprom.write = bin_compat_write;
        err = device_bin_file_create(config->base_dev, &nvmem->eeprom);
        if (err) {
            dev_err(&nvmem->dev, "Failed to create eeprom binary file %d\n", err);
            goto put;
        }
        // Set only after the file exists, so that both the error path and the teardown know
        // whether to remove it.
        nvmem->flags |= 0x1;
        nvmem->base_dev = config->base_dev;
    }
    // The config and tree cells are added before device_add, so they are in place when the
    // provider can first be found on the bus. Their NVMEM_CELL_ADD calls therefore come before
    // NVMEM_ADD.
    for (int i = 0; i < config->ncells; i++) {
        err = nvmem_cell_add(nvmem, &config->cells[i]);
        if (err) goto cells;
    }
    if (config->add_legacy_fixed_of_cells) {
        err = cells_from_tree(nvmem, nvmem->dev.of_node, config->fixup_dt_cell_info);
        if (err) goto cells;
    }
    err = device_add(&nvmem->dev);
    if (err) goto cells;
    err = nvmem_layout_create(nvmem);
    if (err) goto del;
    // Follows the creation of the layout, so cells added by then get their files as well.
    err = nvmem_cell_files_update(nvmem);
    if (err) goto layout;
    blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
    return nvmem;

// The labels undo the steps in reverse and fall through into one another.
layout:
    nvmem_layout_destroy(nvmem);
del:
    cell_files_remove(nvmem);
    // device_del and not device_unregister, because the reference is given back by put_device
    // below.
    device_del(&nvmem->dev);
cells:
    cells_drop(nvmem);
    if (nvmem->flags & 0x1) device_bin_file_remove(config->base_dev, &nvmem->eeprom);
put:
    put_device(&nvmem->dev);
    return (nvmem_provider*)ERR_PTR(err);
}

// Drops only the registration's reference: while consumers hold cells, the teardown waits for the
// last nvmem_cell_put. Null and repeated cleanup differ: null is ignored, but a second call would
// drop a reference it does not own.
void nvmem_unregister_device(nvmem_provider* nvmem) {
    if (nvmem) provider_put(nvmem);
}

nvmem_provider* devm_nvmem_register_device(device* dev, const nvmem_provider_config* config) {
    nvmem_provider* nvmem = nvmem_register_device(config);
    if (IS_ERR(nvmem)) return nvmem;
    // If the cleanup cannot be recorded, the provider is unregistered at once, so it does not
    // outlive dev unnoticed.
    if (__devm_add_action(dev, devm_unregister_action, nvmem, "devm_nvmem_unregister")) {
        nvmem_unregister_device(nvmem);
        return (nvmem_provider*)ERR_PTR(-ENOMEM);
    }
    return nvmem;
}

nvmem_cell_handle* nvmem_cell_get(device* dev, const char* id) {
    if (dev && dev->of_node) {
        nvmem_cell_handle* cell = cell_get_from_tree(dev->of_node, id);
        // A deferred provider is reported as it is, so that the consumer waits for it; after any
        // other error the board lookup table gets its turn.
        if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER) return cell;
    }
    return cell_get_from_lookup(dev, id);
}

nvmem_cell_handle* of_nvmem_cell_get(of_node* np, const char* id) {
    if (!np) return (nvmem_cell_handle*)ERR_PTR(-ENOENT);
    return cell_get_from_tree(np, id);
}

// The provider is read from the entry before the handle is freed. The entry belongs to the
// provider and may vanish in provider_release, which therefore comes last.
void nvmem_cell_put(nvmem_cell_handle* cell) {
    nvmem_provider* nvmem = cell->entry->nvmem;
    kfree_const(cell->id);
    kfree(cell);
    provider_release(nvmem);
}

int nvmem_cells_from_tree(nvmem_provider* nvmem, of_node* parent) { return cells_from_tree(nvmem, parent, nullptr); }

// Rebuilds the whole group from the present cell list. On the first call there is nothing to
// remove.
int nvmem_cell_files_update(nvmem_provider* nvmem) {
    cell_files_remove(nvmem);
    return cell_files_create(nvmem);
}

// Drops the cells whose node is a direct child of parent; cells without a node stay. The walk
// remembers the next cell because the current one is freed, and cell_entry_drop takes nvmem_mutex,
// so the caller must not hold it.
void nvmem_cells_drop_under(nvmem_provider* nvmem, const of_node* parent) {
    nvmem_cell_record *cell, *n;
    list_for_each_entry_safe(cell, n, &nvmem->cells, node) if (cell->np && cell->np->parent == parent)
        cell_entry_drop(cell);
}

void* nvmem_cell_read(nvmem_cell_handle* cell, size_t* len) {
    return cell_read(cell->entry, cell->id, cell->index, len);
}

nvmem_cell_handle* devm_nvmem_cell_get(device* dev, const char* id) {
    // The slot is allocated before the cell is looked up, so once a handle exists nothing can fail
    // and no handle has to be put back.
    auto** slot = (nvmem_cell_handle**)__devres_alloc_node(devm_cell_release, sizeof(void*), GFP_KERNEL, -1,
                                                           "devm_nvmem_cell_release");
    if (!slot) return (nvmem_cell_handle*)ERR_PTR(-ENOMEM);
    nvmem_cell_handle* cell = nvmem_cell_get(dev, id);
    if (IS_ERR(cell)) {
        devres_free(slot);
        return cell;
    }
    *slot = cell;
    devres_add(dev, slot);
    return cell;
}

void devm_nvmem_cell_put(device* dev, nvmem_cell_handle* cell) {
    // devres_release finds the slot by its handle and runs devm_cell_release, which puts the cell.
    // The warning fires when dev does not hold this handle.
    WARN_ON(devres_release(dev, devm_cell_release, devm_cell_match, cell));
}

// The entries are linked and not copied, so the array must stay in place until
// nvmem_del_cell_lookups has taken it off, and it must not be added twice.
void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t n) {
    mutex_guard g(&nvmem_lookup_mutex);
    for (size_t i = 0; i < n; i++) list_add_tail(&entries[i].node, &nvmem_lookup_list);
}

void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t n) {
    mutex_guard g(&nvmem_lookup_mutex);
    for (size_t i = 0; i < n; i++) list_del(&entries[i].node);
}

int nvmem_register_notifier(notifier_entry* nb) { return blocking_notifier_chain_register(&nvmem_notifier, nb); }
int nvmem_unregister_notifier(notifier_entry* nb) { return blocking_notifier_chain_unregister(&nvmem_notifier, nb); }
