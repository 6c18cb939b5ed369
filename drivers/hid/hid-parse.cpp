// The report-descriptor parser: items into reports, fields and usages, the
// collection tree, resolution multipliers, the driver-group pre-scan, and
// the bit codec of report values.
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

// Turns a HID report descriptor, a byte stream of tagged items, into the report model held in
// hid_dev. hid_parse_report only stores the bytes; hid_open_report walks the probe descriptor with
// one hid_parse_state, where global items persist, local items gather usages, and a main item
// consumes both to open a collection or add a field. hid_choose_group reuses the global and local
// handlers with its own main handler, picking a driver group without building reports. The codec
// at the end packs and unpacks values by bit position, using the offsets the parser computed,
// which do not count the id byte.
bool hid_ignore_special_drivers;
// Mode 0600 lets root change the flag on a running system. It is read when hid_choose_group runs,
// so groups already chosen stay as they are.
module_param_named_prefix("hid", ignore_special_drivers, hid_ignore_special_drivers, bool, 0600);

namespace {

// State that carries over from one main item to the next until another global item changes it.
// Push and pop copy the whole struct.
struct hid_global {
    unsigned usage_page;
    s32 logical_minimum, logical_maximum, physical_minimum, physical_maximum, unit_exponent;
    unsigned unit, report_id, report_size, report_count;
};

// State for a single main item: parse_main and scan_main zero it when they finish. The three
// arrays run in parallel, and usage_index is both their fill count and the next free slot.
struct hid_local {
    unsigned usage[HID_MAX_USAGES];
    u8 usage_size[HID_MAX_USAGES];
    unsigned collection_index[HID_MAX_USAGES];
    unsigned usage_index;
    unsigned usage_minimum;
    unsigned delimiter_depth;
    // Counts the delimiter sets opened since the last main item, while delimiter_depth only tells
    // whether one is open now.
    unsigned delimiter_branch;
};

// Hints gathered over the whole descriptor. hid_choose_group weighs them after the walk, because
// the items that set them can come in any order.
enum { SCAN_WIN8 = 1, SCAN_VENDOR = 2, SCAN_POINTER = 4 };

struct hid_parse_state {
    hid_global global;
    hid_global global_stack[HID_GLOBAL_STACK_SIZE];
    unsigned global_stack_ptr;
    hid_local local;
    // Indices into the device's collection array, innermost last. Indices stay valid when
    // open_collection moves that array to a larger block, where pointers would not.
    unsigned* collection_stack;
    unsigned collection_stack_ptr;
    unsigned collection_stack_size;
    hid_dev* device;
    unsigned scan_flags;
};

// One decoded item. The signed and unsigned union members overlay the same bytes, so the reader
// picks the sign; longdata points into the descriptor and owns nothing.
struct hid_item_rec {
    unsigned format;
    u8 size, type, tag;
    union {
        u8 u8v;
        s8 s8v;
        u16 u16v;
        s16 s16v;
        u32 u32v;
        s32 s32v;
        const u8* longdata;
    } data;
};

enum { ITEM_MAIN = 0, ITEM_GLOBAL = 1, ITEM_LOCAL = 2, ITEM_RESERVED = 3 };
enum { ITEM_FORMAT_SHORT = 0, ITEM_FORMAT_LONG = 1 };
enum { TAG_INPUT = 8, TAG_OUTPUT = 9, TAG_COLLECTION = 10, TAG_FEATURE = 11, TAG_END_COLLECTION = 12 };

// Reads the payload zero-extended, so the single byte 0x81 gives 129. An item with no payload, or
// a long item, reads as 0.
unsigned item_udata(const hid_item_rec* item) {
    if (item->format != ITEM_FORMAT_SHORT) return 0;
    switch (item->size) {
    case 1: return item->data.u8v;
    case 2: return item->data.u16v;
    case 4: return item->data.u32v;
    default: return 0;
    }
}

// Reads the payload sign-extended from its own width, so the single byte 0x81 gives -127 where
// item_udata gives 129.
s32 item_sdata(const hid_item_rec* item) {
    if (item->format != ITEM_FORMAT_SHORT) return 0;
    switch (item->size) {
    case 1: return item->data.s8v;
    case 2: return item->data.s16v;
    case 4: return item->data.s32v;
    default: return 0;
    }
}

// Decodes the item at start and returns the position after it. Null means either that no bytes are
// left or that the item is cut short; the caller tells these apart by checking whether its own
// start has reached end. For example, prefix 0x27 splits into tag 2, type 1 and size code 3, so
// four payload bytes must follow.
const u8* hid_fetch_item(const u8* start, const u8* end, hid_item_rec* item) {
    if (end - start <= 0) return nullptr;
    u8 b = *start++;
    item->type = (b >> 2) & 3;
    item->tag = (b >> 4) & 15;
    // Tag 15 marks a long item, whose real size and tag are in the next two bytes and replace the
    // ones taken from the prefix.
    if (item->tag == 15) {
        item->format = ITEM_FORMAT_LONG;
        if (end - start < 2) return nullptr;
        item->size = *start++;
        item->tag = *start++;
        if (end - start < item->size) return nullptr;
        item->data.longdata = start;
        return start + item->size;
    }
    item->format = ITEM_FORMAT_SHORT;
    // The two size bits encode 0, 1, 2 or 4 bytes; code 3 stands for four.
    item->size = (u8)((b & 3) == 3 ? 4 : (b & 3));
    if (end - start < item->size) return nullptr;
    switch (item->size) {
    case 0: break;
    case 1: item->data.u8v = start[0]; break;
    // Payloads are little-endian and may start at any address, so they are put together byte by
    // byte rather than loaded as words.
    case 2: item->data.u16v = (u16)(start[0] | start[1] << 8); break;
    case 4: item->data.u32v = (u32)start[0] | (u32)start[1] << 8 | (u32)start[2] << 16 | (u32)start[3] << 24; break;
    }
    return start + item->size;
}

#define hid_err(hdev, ...) dev_err(&(hdev)->dev, __VA_ARGS__)
#define hid_warn(hdev, ...) dev_warn(&(hdev)->dev, __VA_ARGS__)

// Appends one usage along with its payload size and the innermost open collection, or collection 0
// when none is open. A usage of up to two bytes gets the current page in its upper half, so 0x30
// on page 1 becomes 0x00010030; a four-byte usage already carries its page. The size is kept so
// that concatenate_usage_pages knows which entries it may still change.
int hid_push_usage(hid_parse_state* parser, unsigned usage, u8 size) {
    if (parser->local.usage_index >= HID_MAX_USAGES) {
        hid_err(parser->device, "usage index exceeded\n");
        return -1;
    }
    parser->local.usage[parser->local.usage_index] = usage;
    if (size <= 2) parser->local.usage[parser->local.usage_index] = (parser->global.usage_page << 16) | (usage & 0xffff);
    parser->local.usage_size[parser->local.usage_index] = size;
    parser->local.collection_index[parser->local.usage_index] =
        parser->collection_stack_ptr ? parser->collection_stack[parser->collection_stack_ptr - 1] : 0;
    parser->local.usage_index++;
    return 0;
}

int parse_global(hid_parse_state* parser, hid_item_rec* item) {
    hid_global& g = parser->global;
    switch (item->tag) {
    case 10:  // push
        if (parser->global_stack_ptr == HID_GLOBAL_STACK_SIZE) {
            hid_err(parser->device, "global environment stack overflow\n");
            return -1;
        }
        parser->global_stack[parser->global_stack_ptr++] = g;
        return 0;
    case 11:  // pop
        if (!parser->global_stack_ptr) {
            hid_err(parser->device, "global environment stack underflow\n");
            return -1;
        }
        g = parser->global_stack[--parser->global_stack_ptr];
        return 0;
    case 0: g.usage_page = item_udata(item); return 0;
    case 1: g.logical_minimum = item_sdata(item); return 0;
    case 2:
        // The maximum is read as signed only if the minimum now in force is negative, so the
        // minimum has to come first. With minimum 0, the byte 0xff means 255; with minimum -127 it
        // means -1.
        g.logical_maximum = g.logical_minimum < 0 ? item_sdata(item) : (s32)item_udata(item);
        return 0;
    case 3: g.physical_minimum = item_sdata(item); return 0;
    case 4:
        g.physical_maximum = g.physical_minimum < 0 ? item_sdata(item) : (s32)item_udata(item);
        return 0;
    case 5: {
        s32 raw = item_sdata(item);
        // Values 0 to 15 are taken as a four-bit two's complement number, so 14 becomes -2.
        // Anything else, such as a sign-extended -2, is kept as it is.
        g.unit_exponent = (raw >= 0 && raw <= 15) ? hid_snto32((u32)raw, 4) : raw;
        return 0;
    }
    case 6: g.unit = item_udata(item); return 0;
    case 7:
        g.report_size = item_udata(item);
        if (g.report_size > 256) {
            hid_err(parser->device, "invalid report_size %d\n", (int)g.report_size);
            return -1;
        }
        return 0;
    case 9:
        g.report_count = item_udata(item);
        if (g.report_count > HID_MAX_USAGES) {
            hid_err(parser->device, "invalid report_count %d\n", (int)g.report_count);
            return -1;
        }
        return 0;
    case 8:
        g.report_id = item_udata(item);
        // Id 0 stands for a report without an id byte, so a descriptor may not declare it. The
        // upper bound keeps the id inside the by_id table.
        if (g.report_id == 0 || g.report_id >= HID_MAX_IDS) {
            hid_err(parser->device, "report_id %u is invalid\n", g.report_id);
            return -1;
        }
        return 0;
    default:
        hid_err(parser->device, "unknown global tag 0x%x\n", item->tag);
        return -1;
    }
}

int parse_local(hid_parse_state* parser, hid_item_rec* item) {
    unsigned data = item_udata(item);
    switch (item->tag) {
    case 10:  // delimiter
        // Nonzero data opens a set of alternative usages and zero closes it; sets cannot nest.
        if (data) {
            if (parser->local.delimiter_depth) {
                hid_err(parser->device, "nested delimiters\n");
                return -1;
            }
            parser->local.delimiter_depth++;
            parser->local.delimiter_branch++;
        } else {
            if (parser->local.delimiter_depth < 1) {
                hid_err(parser->device, "bogus close delimiter\n");
                return -1;
            }
            parser->local.delimiter_depth--;
        }
        return 0;
    case 0:
        // Of several alternative sets only the first is kept. From the second opening on, usage
        // items are dropped until a main item clears the local state.
        if (parser->local.delimiter_branch > 1) return 0;
        return hid_push_usage(parser, data, item->size);
    case 1:
        if (parser->local.delimiter_branch > 1) return 0;
        parser->local.usage_minimum = data;
        return 0;
    case 2: {
        if (parser->local.delimiter_branch > 1) return 0;
        // This is one less than the number of usages in the range, so the test below still admits
        // a range that fills the table exactly.
        unsigned count = (data - parser->local.usage_minimum);
        if (count + parser->local.usage_index >= HID_MAX_USAGES) {
            if (parser->device->name[0]) hid_warn(parser->device, "ignoring exceeding usage max\n");
            // Shortens the range so that its last usage lands in the last free slot. If the table
            // is already full, the new end falls one below a nonzero minimum, which the next test
            // rejects.
            data = HID_MAX_USAGES - parser->local.usage_index + parser->local.usage_minimum - 1;
            if (data <= 0 || data < parser->local.usage_minimum) {
                hid_err(parser->device, "no more usage index available\n");
                return -1;
            }
        }
        // Expands the range into single usages, giving each the payload size of the maximum item,
        // which decides whether the current page is added.
        for (unsigned n = parser->local.usage_minimum; n <= data; n++)
            if (hid_push_usage(parser, n, item->size)) return -1;
        return 0;
    }
    default: return 0;
    }
}

// Usages declared with 1 or 2 bytes take the page current at the main item.
void concatenate_usage_pages(hid_parse_state* parser) {
    unsigned page = parser->global.usage_page;
    for (int i = (int)parser->local.usage_index - 1; i >= 0; --i) {
        if (parser->local.usage_size[i] > 2) continue;
        unsigned cur_page = parser->local.usage[i] >> 16;
        if (cur_page == page) break;
        parser->local.usage[i] = page << 16 | (parser->local.usage[i] & 0xffff);
    }
}

// Searches from the innermost open collection outwards and returns the usage of the first one of
// the given type, or 0 if there is none.
unsigned lookup_collection(hid_parse_state* parser, unsigned type) {
    hid_dev* d = parser->device;
    for (int n = (int)parser->collection_stack_ptr - 1; n >= 0; n--) {
        unsigned index = parser->collection_stack[n];
        if (d->collections[index].type == type) return d->collections[index].usage;
    }
    return 0;
}

// Adds a collection to the device and makes it the innermost open one. The device array must
// already exist with a nonzero capacity, since growth doubles it; hid_open_report sets this up
// before the walk.
int open_collection(hid_parse_state* parser, unsigned type) {
    hid_dev* d = parser->device;
    unsigned usage = parser->local.usage[0];
    // The stack starts out null with size 0, so the first collection allocates it. If krealloc
    // fails, the old block is still held by the parser and the error path frees it.
    if (parser->collection_stack_ptr == parser->collection_stack_size) {
        auto* s = (unsigned*)krealloc(parser->collection_stack, (parser->collection_stack_size + 4) * sizeof(unsigned),
                                      GFP_KERNEL);
        if (!s) return -ENOMEM;
        parser->collection_stack = s;
        parser->collection_stack_size += 4;
    }
    if (d->collection_count == d->collection_capacity) {
        auto* c = (hid_collection_rec*)kmalloc(sizeof(hid_collection_rec) * d->collection_capacity * 2, GFP_KERNEL);
        if (!c) {
            hid_err(d, "failed to reallocate collection array\n");
            return -ENOMEM;
        }
        memcpy(c, d->collections, sizeof(hid_collection_rec) * d->collection_capacity);
        memset(c + d->collection_capacity, 0, sizeof(hid_collection_rec) * d->collection_capacity);
        // The new half was zeroed, but 0 is a valid collection index, so parent needs -1 to mean
        // none.
        for (unsigned i = d->collection_capacity; i < d->collection_capacity * 2; i++) c[i].parent = -1;
        kfree(d->collections);
        d->collections = c;
        d->collection_capacity *= 2;
    }
    unsigned index = d->collection_count++;
    hid_collection_rec* col = &d->collections[index];
    col->type = type;
    col->usage = parser->local.usage_index ? usage : 0;
    // The level is the nesting depth before this push, so outermost collections get level 0 and
    // parent -1. apply_multiplier_to_report relies on this to end its climb.
    col->level = parser->collection_stack_ptr;
    col->parent = parser->collection_stack_ptr ? (int)parser->collection_stack[parser->collection_stack_ptr - 1] : -1;
    parser->collection_stack[parser->collection_stack_ptr++] = index;
    if (type == HID_COLLECTION_APPLICATION) d->application_count++;
    return 0;
}

int close_collection(hid_parse_state* parser) {
    if (!parser->collection_stack_ptr) {
        hid_err(parser->device, "collection stack underflow\n");
        return -EINVAL;
    }
    parser->collection_stack_ptr--;
    return 0;
}

// Allocates the field, its usages and three value arrays as one zeroed block, so a single kvfree
// releases them all. Each array has one slot per usage. The caller must first check that the
// report has a free field slot.
hid_field_rec* register_field(hid_report_rec* report, unsigned usages) {
    size_t size = sizeof(hid_field_rec) + usages * (sizeof(hid_usage_rec) + 3 * sizeof(s32));
    auto* field = (hid_field_rec*)kvzalloc(size, GFP_KERNEL);
    if (!field) return nullptr;
    field->index = report->field_count++;
    report->fields[field->index] = field;
    field->usages = (hid_usage_rec*)(field + 1);
    field->values = (s32*)(field->usages + usages);
    field->new_values = field->values + usages;
    field->priorities = field->new_values + usages;
    field->report = report;
    return field;
}

unsigned max_buffer_size(const hid_dev* d) {
    return d->transport && d->transport->max_report_bytes ? d->transport->max_report_bytes : HID_MAX_BUFFER_SIZE;
}

// Reserves bits in the report for one input, output or feature item and, if usages were declared,
// records a field over them. Failures that return -1 abort the parse.
int add_field(hid_parse_state* parser, unsigned report_type, unsigned flags) {
    hid_global& g = parser->global;
    unsigned application = lookup_collection(parser, HID_COLLECTION_APPLICATION);
    hid_report_rec* report = hid_register_report(parser->device, report_type, g.report_id, application);
    if (!report) {
        hid_err(parser->device, "hid_register_report failed\n");
        return -1;
    }
    // A negative minimum calls for a signed comparison. Otherwise both limits are compared as
    // unsigned, so a four-byte maximum of 0xffffffff is above 0 and not -1.
    if ((g.logical_minimum < 0 && g.logical_maximum < g.logical_minimum) ||
        (g.logical_minimum >= 0 && (u32)g.logical_maximum < (u32)g.logical_minimum))
        return -1;
    // The field starts where the report ended so far. Three 1-bit buttons, five bits of padding
    // and an 8-bit axis thus get offsets 0, 3 and 8.
    unsigned offset = report->size;
    report->size += g.report_size * g.report_count;
    // The limit is one byte below the buffer size, which leaves room for the report id in front of
    // the data.
    if (report->size > (max_buffer_size(parser->device) - 1) << 3) {
        hid_err(parser->device, "report is too long\n");
        return -1;
    }
    // Without usages the bits only take up space. The size has already grown, so later fields are
    // still placed correctly.
    if (!parser->local.usage_index) return 0;  // padding
    // There can be more usages than values, as when an array field picks from a list, or fewer.
    // The larger number sizes the field, so both usages and values fit.
    unsigned usages = parser->local.usage_index > g.report_count ? parser->local.usage_index : g.report_count;
    if (report->field_count >= HID_MAX_FIELDS) {
        hid_err(parser->device, "too many fields in report\n");
        // The extra field is dropped but the parse goes on, and its bits remain counted in the
        // report size.
        return 0;
    }
    hid_field_rec* field = register_field(report, usages);
    if (!field) return 0;
    field->physical = lookup_collection(parser, HID_COLLECTION_PHYSICAL);
    field->logical = lookup_collection(parser, HID_COLLECTION_LOGICAL);
    field->application = application;
    for (unsigned i = 0; i < usages; i++) {
        // When usages run out, the last one repeats: with two usages and a count of three, the
        // third slot takes the second usage.
        unsigned j = i < parser->local.usage_index ? i : parser->local.usage_index - 1;
        field->usages[i].usage = parser->local.usage[j];
        field->usages[i].collection = parser->local.collection_index[j];
        field->usages[i].index = i;
        field->usages[i].resolution_multiplier = 1;
    }
    field->usage_count = usages;
    field->flags = flags;
    field->report_offset = offset;
    field->report_type = report_type;
    field->report_size = g.report_size;
    field->report_count = g.report_count;
    field->logical_minimum = g.logical_minimum;
    field->logical_maximum = g.logical_maximum;
    field->physical_minimum = g.physical_minimum;
    field->physical_maximum = g.physical_maximum;
    field->unit_exponent = g.unit_exponent;
    field->unit = g.unit;
    return 0;
}

// Usages must get their final page before any handler reads them, and the local state is cleared
// afterwards whatever the outcome, so nothing leaks into the next main item. An unknown tag only
// logs a warning and does not fail the parse.
int parse_main(hid_parse_state* parser, hid_item_rec* item) {
    concatenate_usage_pages(parser);
    unsigned data = item_udata(item);
    int ret;
    switch (item->tag) {
    case TAG_COLLECTION: ret = open_collection(parser, data & 0xff); break;
    case TAG_END_COLLECTION: ret = close_collection(parser); break;
    case TAG_INPUT: ret = add_field(parser, HID_INPUT_REPORT, data); break;
    case TAG_OUTPUT: ret = add_field(parser, HID_OUTPUT_REPORT, data); break;
    case TAG_FEATURE: ret = add_field(parser, HID_FEATURE_REPORT, data); break;
    default: {
        // Each kind of message has its own limit, so a flood of one does not silence the other.
        static DEFINE_RATELIMIT_STATE(rs_reserved, 5 * 1000, 10);
        static DEFINE_RATELIMIT_STATE(rs_unknown, 5 * 1000, 10);
        if (item->tag >= 13) {
            if (__ratelimit(&rs_reserved)) hid_warn(parser->device, "reserved main item tag 0x%x\n", item->tag);
        } else if (__ratelimit(&rs_unknown)) {
            hid_warn(parser->device, "unknown main item tag 0x%x\n", item->tag);
        }
        ret = 0;
    }
    }
    memset(&parser->local, 0, sizeof(parser->local));
    return ret;
}

int parse_reserved(hid_parse_state*, hid_item_rec*) { return 0; }

// The pre-scan's main items: only what the driver group needs.
int scan_main(hid_parse_state* parser, hid_item_rec* item) {
    concatenate_usage_pages(parser);
    hid_dev* d = parser->device;
    unsigned data = item_udata(item);
    switch (item->tag) {
    case TAG_COLLECTION: {
        unsigned type = data & 0xff;
        if ((type == HID_COLLECTION_PHYSICAL || type == HID_COLLECTION_APPLICATION) &&
            parser->global.usage_page == 0x0020)
            d->group = HID_GROUP_SENSOR_HUB;
        if (d->vendor == 0x045e && d->product == 0x07da && d->group == HID_GROUP_MULTITOUCH)
            d->group = HID_GROUP_GENERIC;
        if (parser->global.usage_page == 0x0001)
            for (unsigned i = 0; i < parser->local.usage_index; i++)
                if (parser->local.usage[i] == HID_GD_POINTER) parser->scan_flags |= SCAN_POINTER;
        if (parser->global.usage_page >= 0xff00) parser->scan_flags |= SCAN_VENDOR;
        if (parser->global.usage_page == 0xffd1)
            for (unsigned i = 0; i < parser->local.usage_index; i++)
                if (parser->local.usage[i] == 0xffd10001u) d->group = HID_GROUP_LOGITECH_27MHZ;
        break;
    }
    case TAG_INPUT:
        // Constant inputs carry no data, so their usages say nothing about the kind of device.
        if (data & HID_MAIN_CONSTANT) break;
        for (unsigned i = 0; i < parser->local.usage_index; i++)
            if (parser->local.usage[i] == 0x000d0051u) d->group = HID_GROUP_MULTITOUCH;
        break;
    case TAG_FEATURE:
        for (unsigned i = 0; i < parser->local.usage_index; i++) {
            unsigned u = parser->local.usage[i];
            if ((u == 0xff0000c5u && parser->global.report_count == 256 && parser->global.report_size == 8) ||
                (u == 0xff0000c6u && parser->global.report_count == 1 && parser->global.report_size == 8))
                parser->scan_flags |= SCAN_WIN8;
        }
        break;
    default: break;
    }
    memset(&parser->local, 0, sizeof(parser->local));
    return 0;
}

// A multiplier's value for the collections it governs.
s32 multiplier_of(hid_dev* d, hid_field_rec* multiplier) {
    s32 v = multiplier->values[0];
    s32 lmin = multiplier->logical_minimum, lmax = multiplier->logical_maximum;
    s32 pmin = multiplier->physical_minimum, pmax = multiplier->physical_maximum;
    s32 m = 1;
    // Equal logical limits would divide by zero, so the multiplier then stays 1.
    if (lmax != lmin) m = (v - lmin) / (lmax - lmin) * (pmax - pmin) + pmin;
    if (multiplier->unit_exponent != 0)
        hid_warn(d, "unsupported Resolution Multiplier unit exponent %d\n", multiplier->unit_exponent);
    if (m == 0 || m > 255 || m < -255) {
        hid_warn(d, "unsupported Resolution Multiplier %d\n", m);
        m = 1;
    }
    return m;
}

void apply_multiplier_to_report(hid_dev* d, hid_report_rec* rep, unsigned target, s32 m) {
    for (unsigned i = 0; i < rep->field_count; i++) {
        hid_field_rec* f = rep->fields[i];
        for (unsigned j = 0; j < f->usage_count; j++) {
            hid_usage_rec* u = &f->usages[j];
            // The all-ones target means that no logical collection encloses the multiplier, so it
            // governs the whole report.
            if (target == ~0u) {
                u->resolution_multiplier = (s8)m;
                continue;
            }
            // Climbs from the usage's collection until it meets the target or an outermost
            // collection, so usages nested deeper inside the target are scaled too.
            int c = (int)u->collection;
            while (c >= 0 && (unsigned)c != target && d->collections[c].level > 0) c = d->collections[c].parent;
            if (c >= 0 && (unsigned)c == target) u->resolution_multiplier = (s8)m;
        }
    }
}

// Finds the nearest logical collection around the multiplier, starting at the collection of its
// first usage, and applies the value to the matching usages of all input reports.
void apply_multiplier(hid_dev* d, hid_field_rec* multiplier) {
    unsigned target = ~0u;
    int c = (int)multiplier->usages[0].collection;
    while (c >= 0) {
        if (d->collections[c].type == HID_COLLECTION_LOGICAL) {
            target = (unsigned)c;
            break;
        }
        c = d->collections[c].parent;
    }
    s32 m = multiplier_of(d, multiplier);
    hid_report_rec* rep;
    list_for_each_entry(rep, &d->report_dirs[HID_INPUT_REPORT].report_list, list)
        apply_multiplier_to_report(d, rep, target, m);
}

// The zeroed state means empty stacks and no usages. The caller owns it and must free
// collection_stack before the state itself.
hid_parse_state* alloc_state(hid_dev* d) {
    auto* p = (hid_parse_state*)vzalloc(sizeof(hid_parse_state));
    if (p) p->device = d;
    return p;
}

}  // namespace

// Reads the current feature values on each call, so calling it again after they change updates the
// multipliers. Just after parsing, those values are still zero from the allocation.
void hid_setup_resolution_multiplier(hid_dev* d) {
    hid_report_rec* rep;
    list_for_each_entry(rep, &d->report_dirs[HID_FEATURE_REPORT].report_list, list) {
        for (unsigned i = 0; i < rep->field_count; i++) {
            hid_field_rec* f = rep->fields[i];
            if (f->report_count < 1) continue;
            for (unsigned j = 0; j < f->usage_count; j++)
                if (f->usages[j].usage == HID_GD_RESOLUTION_MULTIPLIER) apply_multiplier(d, f);
        }
    }
}

// Returns the report with this type and id, creating it on first use, so several main items can
// add fields to one report. An existing report keeps its first application usage. The type indexes
// report_dirs unchecked and must be below HID_REPORT_TYPES; the device owns the result.
hid_report_rec* hid_register_report(hid_dev* d, unsigned type, unsigned id, unsigned application) {
    if (id >= HID_MAX_IDS) return nullptr;
    hid_report_dir* dir = &d->report_dirs[type];
    if (dir->by_id[id]) return dir->by_id[id];
    auto* report = (hid_report_rec*)kzalloc(sizeof(hid_report_rec), GFP_KERNEL);
    if (!report) return nullptr;
    if (id != 0) dir->has_ids = 1;
    report->id = id;
    report->type = type;
    report->size = 0;
    report->device = d;
    report->application = application;
    INIT_LIST_HEAD(&report->field_entry_list);
    INIT_LIST_HEAD(&report->hidinput_list);
    dir->by_id[id] = report;
    list_add_tail(&report->list, &dir->report_list);
    return report;
}

// Frees all that hid_open_report built and resets the device so that it can be parsed again.
// raw_descriptor and probe_descriptor are left alone. It also copes with a half-built model, which
// is how the error path uses it.
void hid_free_report_model(hid_dev* d) {
    for (unsigned t = 0; t < HID_REPORT_TYPES; t++) {
        hid_report_dir* dir = &d->report_dirs[t];
        for (unsigned j = 0; j < HID_MAX_IDS; j++) {
            hid_report_rec* r = dir->by_id[j];
            if (!r) continue;
            for (unsigned n = 0; n < r->field_count; n++) kvfree(r->fields[n]);
            kfree(r->field_entries);
            kfree(r);
        }
        memset(dir, 0, sizeof(*dir));
        INIT_LIST_HEAD(&dir->report_list);
    }
    // Without a driver fixup the descriptor is just another pointer to the probe descriptor, so
    // only a separate copy may be freed.
    if (d->descriptor != d->raw_descriptor && d->descriptor != d->probe_descriptor) kfree(d->descriptor);
    d->descriptor = nullptr;
    d->descriptor_size = 0;
    kfree(d->collections);
    d->collections = nullptr;
    d->collection_capacity = 0;
    d->collection_count = 0;
    d->application_count = 0;
    d->status &= ~HID_STAT_PARSED;
}

// Keeps a private copy of the bytes and parses nothing, so the caller may release its buffer
// afterwards.
int hid_parse_report(hid_dev* d, const u8* bytes, unsigned size) {
    d->raw_descriptor = (u8*)kmemdup(bytes, size ? size : 1, GFP_KERNEL);
    if (!d->raw_descriptor) return -ENOMEM;
    d->raw_descriptor_size = size;
    return 0;
}

// Builds the model from the probe descriptor, which must be set beforehand. It returns -EBUSY if a
// model exists, -ENODEV without a descriptor, -ENOMEM when memory runs out and -EINVAL for a
// malformed descriptor. After the walk has begun, any failure tears the partial model down.
int hid_open_report(hid_dev* d) {
    if (d->status & HID_STAT_PARSED) {
        dev_warn(&d->dev, "the report model is already parsed\n");
        return -EBUSY;
    }
    if (!d->probe_descriptor_size && !d->probe_descriptor) {
        dev_warn(&d->dev, "no report descriptor is selected\n");
        return -ENODEV;
    }
    const u8* start = d->probe_descriptor;
    unsigned size = d->probe_descriptor_size;
    if (d->driver && d->driver->fixup_descriptor) {
        // The driver edits a scratch copy, leaving the probe descriptor intact. It may return that
        // buffer or some other one and may change the size, so the result is copied before the
        // scratch buffer is freed.
        u8* buf = (u8*)kmemdup(start, size ? size : 1, GFP_KERNEL);
        if (!buf) return -ENOMEM;
        const u8* fixed = d->driver->fixup_descriptor(d, buf, &size);
        d->descriptor = (u8*)kmemdup(fixed, size ? size : 1, GFP_KERNEL);
        kfree(buf);
        if (!d->descriptor) return -ENOMEM;
    } else {
        d->descriptor = (u8*)start;
    }
    d->descriptor_size = size;
    start = d->descriptor;
    const u8* end = start + size;
    hid_parse_state* parser = alloc_state(d);
    int ret = -ENOMEM;
    if (!parser) goto err;
    d->collections = (hid_collection_rec*)kcalloc(HID_DEFAULT_NUM_COLLECTIONS, sizeof(hid_collection_rec), GFP_KERNEL);
    if (!d->collections) goto err;
    d->collection_capacity = HID_DEFAULT_NUM_COLLECTIONS;
    for (unsigned i = 0; i < HID_DEFAULT_NUM_COLLECTIONS; i++) d->collections[i].parent = -1;
    // From here on, failures are the descriptor's fault unless a handler reports -ENOMEM.
    ret = -EINVAL;
    if (!size) {
        dev_err(&d->dev, "rejecting 0-sized report descriptor\n");
        goto err;
    }
    {
        hid_item_rec item;
        const u8* next;
        while ((next = hid_fetch_item(start, end, &item)) != nullptr) {
            start = next;
            if (item.format != ITEM_FORMAT_SHORT) {
                dev_err(&d->dev, "unexpected long global item\n");
                goto err;
            }
            int r;
            switch (item.type) {
            case ITEM_MAIN: r = parse_main(parser, &item); break;
            case ITEM_GLOBAL: r = parse_global(parser, &item); break;
            case ITEM_LOCAL: r = parse_local(parser, &item); break;
            default: r = parse_reserved(parser, &item); break;
            }
            if (r) {
                dev_err(&d->dev, "item %u %u %u %u parsing failed\n", item.format, (unsigned)item.size,
                        (unsigned)item.type, (unsigned)item.tag);
                if (r == -ENOMEM) ret = -ENOMEM;
                goto err;
            }
            if (start == end) break;
        }
        // A null fetch before the end means a truncated item. Since start moves only after a
        // successful fetch, the logged offset is where the bad item begins.
        if (start != end) {
            dev_err(&d->dev, "item fetching failed at offset %u/%u\n", (unsigned)(size - (end - start)), size);
            goto err;
        }
        if (parser->collection_stack_ptr) {
            dev_err(&d->dev, "unbalanced collection at end of report description\n");
            goto err;
        }
        if (parser->local.delimiter_depth) {
            dev_err(&d->dev, "unbalanced delimiter at end of report description\n");
            goto err;
        }
    }
    // This waits for the whole walk because a multiplier may be declared before the inputs it
    // scales.
    hid_setup_resolution_multiplier(d);
    kfree(parser->collection_stack);
    vfree(parser);
    d->status |= HID_STAT_PARSED;
    return 0;
err:
    if (parser) kfree(parser->collection_stack);
    vfree(parser);
    hid_free_report_model(d);
    return ret;
}

// Picks the group that driver matching uses, by a quick walk over the descriptor. The module
// parameter forces the generic group even over one already set; otherwise an existing group or the
// special-driver quirk ends the work early.
void hid_choose_group(hid_dev* d) {
    if (hid_ignore_special_drivers) {
        d->group = HID_GROUP_GENERIC;
        return;
    }
    if (d->group || (d->quirks & HID_QUIRK_HAVE_SPECIAL_DRIVER)) return;
    hid_parse_state* parser = alloc_state(d);
    if (!parser) {
        dev_warn(&d->dev, "bad device descriptor (%d)\n", -ENOMEM);
        return;
    }
    d->group = HID_GROUP_GENERIC;
    // Prefers the probe descriptor and falls back to the raw one. With neither, start is null and
    // the walk is skipped.
    const u8* start = d->probe_descriptor_size ? d->probe_descriptor : d->raw_descriptor;
    const u8* end = start + (d->probe_descriptor_size ? d->probe_descriptor_size : d->raw_descriptor_size);
    hid_item_rec item;
    const u8* next;
    // The handlers need the collection array of the device; the scan keeps its own stack only.
    while (start && (next = hid_fetch_item(start, end, &item)) != nullptr) {
        start = next;
        if (item.format != ITEM_FORMAT_SHORT) continue;  // passed over; the walk goes on
        // Handler results are ignored here: a bad item does not stop the scan, and the group is
        // chosen from whatever could be read.
        switch (item.type) {
        case ITEM_MAIN: scan_main(parser, &item); break;
        case ITEM_GLOBAL: parse_global(parser, &item); break;
        case ITEM_LOCAL: parse_local(parser, &item); break;
        default: break;
        }
    }
    // Decided only now because the feature that sets the flag may come before the input that marks
    // the device as multitouch.
    if ((parser->scan_flags & SCAN_WIN8) && d->group == HID_GROUP_MULTITOUCH) d->group = HID_GROUP_MULTITOUCH_WIN_8;
    if (d->vendor == 0x056a) d->group = HID_GROUP_WACOM;
    // Comes last and requires the generic group, so it does not override a more specific choice
    // made above.
    if (d->vendor == 0x06cb && d->group == HID_GROUP_GENERIC && (parser->scan_flags & SCAN_VENDOR) &&
        (parser->scan_flags & SCAN_POINTER))
        d->group = HID_GROUP_RMI;
    kfree(parser->collection_stack);
    vfree(parser);
}

// --- the value codec ---------------------------------------------------------------------------------

s32 hid_snto32(u32 value, unsigned n) {
    if (!value || !n) return 0;
    if (n > 32) n = 32;
    return (s32)(value << (32 - n)) >> (32 - n);
}

// Encodes a signed value in n bits, clamping it if it does not fit. With n of 8, -5 gives 0xfb,
// 200 gives 0x7f and -200 gives 0x80.
u32 hid_to_signed_field(s32 value, unsigned n) {
    if (!value || !n) return 0;
    if (n > 32) n = 32;
    // If the value fits, all bits from the sign bit up are equal, so the shift leaves 0 or -1. Any
    // 32-bit value fits in 32 bits.
    s32 top = n == 32 ? (value < 0 ? -1 : 0) : value >> (n - 1);
    if (top != 0 && top != -1) return value < 0 ? 1u << (n - 1) : (1u << (n - 1)) - 1;
    return n == 32 ? (u32)value : (u32)value & ((1u << n) - 1);
}

// Collects n bits from the given bit offset, lowest bits first, and returns them unsigned. With
// bytes 0xa5 0x3c, offset 4 and n of 10, the first byte yields 0xa and the second adds 0x3c0,
// giving 0x3ca. The caller must make sure that the buffer covers the range.
u32 hid_field_extract(const hid_dev*, const u8* report, unsigned offset, unsigned n) {
    if (n > 32) {
        static bool warned;
        if (!warned) pr_warn("%s() called with n (%d) > 32! (%s)\n", __func__, (int)n, current->comm);
        warned = true;
        n = 32;
    }
    u32 value = 0;
    unsigned bit_nr = 0;
    report += offset >> 3;
    unsigned bit_shift = offset & 7;
    while (bit_nr < n) {
        u32 bits = (u32)(*report++) >> bit_shift;
        value |= bits << bit_nr;
        bit_nr += 8 - bit_shift;
        bit_shift = 0;
    }
    // The last byte may bring in bits of the next field, so they are masked off. A width of 32
    // needs no mask, and shifting by 32 would be undefined.
    return n == 32 ? value : value & ((1u << n) - 1);
}

// The reverse of hid_field_extract. Negative values must first go through hid_to_signed_field, or
// their high bits count as too large and cause a warning.
void hid_implement(const hid_dev*, u8* report, unsigned offset, unsigned n, u32 value) {
    if (n > 32) {
        pr_warn("%s() called with n (%d) > 32! (%s)\n", __func__, (int)n, current->comm);
        n = 32;
    } else if (n < 32) {
        u32 m = (1u << n) - 1;
        if (value > m) {
            pr_warn("%s() called with too large value %d (n: %d)! (%s)\n", __func__, (int)value, (int)n, current->comm);
            value &= m;
        }
    }
    report += offset >> 3;
    unsigned bit_shift = offset & 7;
    while (n > 0) {
        unsigned bits = 8 - bit_shift < n ? 8 - bit_shift : n;
        // The mask covers just this field's bits in the byte, so its neighbours survive. Writing
        // 0x3ca in 10 bits at offset 4 puts 0xa in the upper half of the first byte and 0x3c in
        // the low six bits of the next.
        u8 mask = (u8)(((1u << bits) - 1) << bit_shift);
        *report = (u8)((*report & ~mask) | ((value << bit_shift) & mask));
        value >>= bits;
        n -= bits;
        bit_shift = 0;
        report++;
    }
}

// Length in bytes, including the id byte if the report has one: 17 bits with id 3 take three data
// bytes plus one.
unsigned hid_report_len(const hid_report_rec* report) {
    return ((report->size - 1) >> 3) + 1 + (report->id > 0);
}

// Packs the stored values of all fields into data, which must hold hid_report_len bytes. The id
// goes first, and the rest is zeroed so that padding bits are sent as 0.
void hid_build_output_report(hid_report_rec* report, u8* data) {
    if (report->id > 0) *data++ = (u8)report->id;
    memset(data, 0, (report->size + 7) / 8);
    for (unsigned n = 0; n < report->field_count; n++) {
        hid_field_rec* f = report->fields[n];
        // Runs over report_count and not usage_count, because an array field can have more usages
        // than values in the report.
        for (unsigned i = 0; i < f->report_count; i++) {
            u32 v = f->logical_minimum < 0 ? hid_to_signed_field(f->values[i], f->report_size) : (u32)f->values[i];
            hid_implement(report->device, data, f->report_offset + i * f->report_size, f->report_size, v);
        }
    }
}

// Returns a zeroed buffer, owned by the caller, with eight bytes beyond the data, one of which can
// hold the id; 17 bits give 11 bytes. An empty report is handled apart because size - 1 would
// wrap.
u8* hid_alloc_report_buf(hid_report_rec* report, gfp_t flags) {
    unsigned len = ((report->size - 1) >> 3) + 1 + 8;
    if (!report->size) len = 8;
    return (u8*)kzalloc(len, flags);
}

// Changes only the value in memory; hid_build_output_report later packs it into a report.
int hid_store_field_value(hid_field_rec* field, unsigned offset, s32 value) {
    if (!field) return -1;
    if (offset >= field->report_count) {
        dev_err(&field->report->device->dev, "offset (%d) exceeds report_count (%d)\n", (int)offset,
                (int)field->report_count);
        return -1;
    }
    // Encodes and decodes the value and refuses it if it comes back different. In a signed 8-bit
    // field, 200 would return as 127 and is rejected, while -5 passes.
    if (field->logical_minimum < 0 &&
        value != hid_snto32(hid_to_signed_field(value, field->report_size), field->report_size)) {
        dev_err(&field->report->device->dev, "value %d is out of range\n", value);
        return -1;
    }
    field->values[offset] = value;
    return 0;
}
