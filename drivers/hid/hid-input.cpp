// Input mapping: the HID core's input listener.  It makes input devices for
// a HID device's applications, maps usages to event types and codes, turns
// decoded values into input events, LED events into output reports and
// battery usages into power-supply updates.
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

const u8 hid_keyboard_codes[256] = {
    0x00, 0x00, 0x00, 0x00, 0x1e, 0x30, 0x2e, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26,
    0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1f, 0x14, 0x16, 0x2f, 0x11, 0x2d, 0x15, 0x2c, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x1c, 0x01, 0x0e, 0x0f, 0x39, 0x0c, 0x0d, 0x1a,
    0x1b, 0x2b, 0x2b, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,
    0x41, 0x42, 0x43, 0x44, 0x57, 0x58, 0x63, 0x46, 0x77, 0x6e, 0x66, 0x68, 0x6f, 0x6b, 0x6d, 0x6a,
    0x69, 0x6c, 0x67, 0x45, 0x62, 0x37, 0x4a, 0x4e, 0x60, 0x4f, 0x50, 0x51, 0x4b, 0x4c, 0x4d, 0x47,
    0x48, 0x49, 0x52, 0x53, 0x56, 0x7f, 0x74, 0x75, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe,
    0xbf, 0xc0, 0xc1, 0xc2, 0x86, 0x8a, 0x82, 0x84, 0x80, 0x81, 0x83, 0x89, 0x85, 0x87, 0x88, 0x71,
    0x73, 0x72, 0xf0, 0xf0, 0xf0, 0x79, 0xf0, 0x59, 0x5d, 0x7c, 0x5c, 0x5e, 0x5f, 0xf0, 0xf0, 0xf0,
    0x7a, 0x7b, 0x5a, 0x5b, 0x55, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0x6f, 0xf0, 0xf0, 0xf0,
    0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0,
    0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xb3, 0xb4, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0,
    0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0,
    0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0x6f, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0,
    0x1d, 0x2a, 0x38, 0x7d, 0x61, 0x36, 0x64, 0x7e, 0xa4, 0xa6, 0xa5, 0xa3, 0xa1, 0x73, 0x72, 0x71,
    0x96, 0x9e, 0x9f, 0x80, 0x88, 0xb1, 0xb2, 0xb0, 0x8e, 0x98, 0xad, 0x8c, 0xf0, 0xf0, 0xf0, 0xf0,
};

const struct {
    s8 x, y;
} hid_hat_axes[9] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

const u32 hid_usage_priority_table[] = {0x000d0045, 0x000d003c, 0x000d0042, 0x000d0030, 0x000d0032};

// The consumer page's keys: id, key code.
const u16 hid_consumer_keys[][2] = {
    {0x030, 0x074}, {0x031, 0x198}, {0x032, 0x08e}, {0x034, 0x08e}, {0x035, 0x0e4}, {0x036, 0x100},
    {0x040, 0x08b}, {0x041, 0x161}, {0x042, 0x067}, {0x043, 0x06c}, {0x044, 0x069}, {0x045, 0x06a},
    {0x046, 0x001}, {0x047, 0x04e}, {0x048, 0x04a}, {0x060, 0x166}, {0x061, 0x172}, {0x063, 0x17b},
    {0x065, 0x0d4}, {0x069, 0x18e}, {0x06a, 0x18f}, {0x06b, 0x191}, {0x06c, 0x190}, {0x06d, 0x177},
    {0x06f, 0x0e1}, {0x070, 0x0e0}, {0x072, 0x1af}, {0x073, 0x250}, {0x074, 0x251}, {0x075, 0x0f4},
    {0x076, 0x24b}, {0x077, 0x24c}, {0x078, 0x24d}, {0x079, 0x0e6}, {0x07a, 0x0e5}, {0x07c, 0x0e4},
    {0x082, 0x0f1}, {0x083, 0x195}, {0x084, 0x01c}, {0x088, 0x178}, {0x089, 0x179}, {0x08a, 0x096},
    {0x08b, 0x185}, {0x08c, 0x0a9}, {0x08d, 0x16a}, {0x08e, 0x1a0}, {0x08f, 0x1a1}, {0x090, 0x18c},
    {0x091, 0x17f}, {0x092, 0x17b}, {0x093, 0x182}, {0x094, 0x0ae}, {0x095, 0x08a}, {0x096, 0x180},
    {0x097, 0x17a}, {0x098, 0x17d}, {0x09a, 0x16e}, {0x09c, 0x192}, {0x09d, 0x193}, {0x0a0, 0x17c},
    {0x0b0, 0x0cf}, {0x0b1, 0x077}, {0x0b2, 0x0a7}, {0x0b3, 0x0d0}, {0x0b4, 0x0a8}, {0x0b5, 0x0a3},
    {0x0b6, 0x0a5}, {0x0b7, 0x0a6}, {0x0b8, 0x0a1}, {0x0b9, 0x19a}, {0x0bc, 0x1b7}, {0x0bf, 0x199},
    {0x0cd, 0x0a4}, {0x0cf, 0x246}, {0x0d8, 0x24a}, {0x0d9, 0x249}, {0x0e2, 0x071}, {0x0e5, 0x0d1},
    {0x0e9, 0x073}, {0x0ea, 0x072}, {0x0f5, 0x199}, {0x181, 0x240}, {0x182, 0x09c}, {0x183, 0x0ab},
    {0x184, 0x1a5}, {0x185, 0x1a6}, {0x186, 0x1a7}, {0x187, 0x1a8}, {0x188, 0x1a9}, {0x189, 0x1aa},
    {0x18a, 0x09b}, {0x18b, 0x1ab}, {0x18c, 0x1ac}, {0x18d, 0x1ad}, {0x18e, 0x18d}, {0x18f, 0x241},
    {0x190, 0x242}, {0x191, 0x0db}, {0x192, 0x08c}, {0x193, 0x183}, {0x194, 0x090}, {0x196, 0x096},
    {0x199, 0x0d8}, {0x19c, 0x1b1}, {0x19e, 0x098}, {0x19f, 0x243}, {0x1a2, 0x244}, {0x1a3, 0x197},
    {0x1a4, 0x19c}, {0x1a6, 0x08a}, {0x1a7, 0x0eb}, {0x1ab, 0x1b0}, {0x1ae, 0x176}, {0x1b1, 0x245},
    {0x1b4, 0x090}, {0x1b6, 0x1ba}, {0x1b7, 0x188}, {0x1b8, 0x189}, {0x1bc, 0x1ae}, {0x1bd, 0x166},
    {0x1cb, 0x247}, {0x1cc, 0x254}, {0x1cd, 0x255}, {0x1ce, 0x256}, {0x201, 0x0b5}, {0x202, 0x086},
    {0x203, 0x0ce}, {0x204, 0x0ae}, {0x207, 0x0ea}, {0x208, 0x0d2}, {0x209, 0x082}, {0x21a, 0x083},
    {0x21b, 0x085}, {0x21c, 0x089}, {0x21d, 0x087}, {0x21f, 0x088}, {0x221, 0x0d9}, {0x222, 0x162},
    {0x223, 0x0ac}, {0x224, 0x09e}, {0x225, 0x09f}, {0x226, 0x080}, {0x227, 0x0ad}, {0x22a, 0x09c},
    {0x22d, 0x1a2}, {0x22e, 0x1a3}, {0x22f, 0x1a4}, {0x232, 0x174}, {0x233, 0x0b1}, {0x234, 0x0b2},
    {0x23d, 0x0b0}, {0x25f, 0x0df}, {0x269, 0x06e}, {0x26a, 0x06f}, {0x279, 0x0b6}, {0x289, 0x0e8},
    {0x28b, 0x0e9}, {0x28c, 0x0e7}, {0x29d, 0x248}, {0x29f, 0x078}, {0x2a2, 0x0cc},
};

#define HID_KEY_LIMIT KEY_MAX
enum Map { IGNORE, MAPPED, FALLBACK };

struct mapping {
    hid_input_rec* hi;
    input_dev* input;
    hid_field_rec* field;
    hid_usage_rec* usage;
    u32* bit;
    int max;
    bool claim;
};

void hid_map_usage(mapping& m, unsigned type, unsigned code, bool claim = false) {
    input_dev* in = m.input;
    u32* bit = nullptr;
    int limit = 0;
    switch (type) {
    case EV_KEY: bit = in->keybit; limit = KEY_MAX; break;
    case EV_REL: bit = in->relbit; limit = REL_MAX; break;
    case EV_ABS: bit = in->absbit; limit = ABS_MAX; break;
    case EV_MSC: bit = in->mscbit; limit = MSC_MAX; break;
    case EV_LED: bit = in->ledbit; limit = LED_MAX; break;
    default: break;
    }
    m.usage->type = (u8)type;
    m.usage->code = (u16)code;
    if (bit && (int)code > limit) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * 1000, 10);
        if (__ratelimit(&rs)) pr_warn("%s: Invalid code %d type %d\n", in->name, (int)code, (int)type);
        bit = nullptr;
    }
    m.bit = bit;
    m.max = limit;
    m.claim = claim;
    if (bit && claim) input_clear_bit(code, bit);
}

// The same, then the code's bit cleared so that the duplicate test lets it through.
void hid_map_usage_claim(mapping& m, unsigned type, unsigned code) { hid_map_usage(m, type, code, true); }

Map map_key(mapping& m, unsigned code, bool claim = false) {
    if (claim) hid_map_usage_claim(m, EV_KEY, code);
    else hid_map_usage(m, EV_KEY, code);
    return MAPPED;
}

bool key_declared(input_dev* in, unsigned code) { return input_test_bit(code, in->keybit); }

Map map_generic_desktop(mapping& m) {
    hid_field_rec* f = m.field;
    unsigned id = m.usage->usage & HID_USAGE;
    bool relative = f->flags & HID_MAIN_RELATIVE;
    if ((id & 0xf0) == 0x80) {
        static const u16 sys[16] = {0, 0x74, 0x8e, 0x8f, 0x1b6, 0x8b, 0x94, 0x8a, 0xae, 0x161, 0x6a, 0x69, 0x67, 0x6c,
                                    0x164, 0x198};
        if (!(id & 0xf)) return FALLBACK;
        return map_key(m, sys[id & 0xf], true);
    }
    if ((id & 0xf0) == 0x90) {
        static const s16 dirs[4] = {1, 5, 3, 7};
        if (id >= 0x90 && id <= 0x93) {
            m.usage->hat_direction = dirs[id - 0x90];
            if (f->dpad_code) {
                hid_map_usage(m, EV_ABS, f->dpad_code);
                return IGNORE;
            }
            hid_map_usage(m, EV_ABS, ABS_HAT0X);
            return MAPPED;
        }
        if (id == 0x9b) return map_key(m, 0x24f, true);
        return FALLBACK;
    }
    if ((id & 0xf0) == 0xa0) {
        if ((id & 0xf) == 9) return map_key(m, 0xf8, true);
        if ((id & 0xf) == 0xa) return map_key(m, 0x24e, true);
        return IGNORE;
    }
    if ((id & 0xf0) == 0xb0) {
        if ((id & 0xf) == 5) return map_key(m, 0xe3, true);
        return IGNORE;
    }
    if (f->application == HID_GD_SYSTEM_CONTROL) return IGNORE;
    switch (id) {
    case 0x30: case 0x31: case 0x33: case 0x34: case 0x35:
        if (relative) hid_map_usage(m, EV_REL, id & 0xf);
        else hid_map_usage(m, EV_ABS, id & 0xf, true);
        return MAPPED;
    case 0x32:
        if (relative) {
            hid_map_usage(m, EV_REL, 2);
        } else if (f->application == 0x000d0002u || f->application == 0x000d0001u || f->physical == 0x000d0002u ||
                   f->physical == 0x000d0020u || f->logical == 0x000d0020u) {
            hid_map_usage(m, EV_ABS, ABS_DISTANCE, true);
        } else {
            hid_map_usage(m, EV_ABS, 2, true);
        }
        return MAPPED;
    case 0x36: case 0x37:
        hid_map_usage(m, relative ? EV_REL : EV_ABS, id & 0xf);
        return MAPPED;
    case 0x38:
        if (relative) {
            input_set_capability(m.input, EV_REL, 8);
            hid_map_usage(m, EV_REL, 0x0b);
        } else {
            hid_map_usage(m, EV_ABS, 8);
        }
        return MAPPED;
    case 0x39:
        m.usage->hat_low = (s16)f->logical_minimum;
        m.usage->hat_high = (s16)f->logical_maximum;
        hid_map_usage(m, EV_ABS, ABS_HAT0X);
        return MAPPED;
    case 0x3d: return map_key(m, 0x13b, true);
    case 0x3e: return map_key(m, 0x13a, true);
    case 0xc6:
        if (f->application == 0x0001000cu) {
            f->flags |= HID_MAIN_RELATIVE;
            return map_key(m, 0xf7, true);
        }
        return FALLBACK;
    default: return FALLBACK;
    }
}

Map map_button(mapping& m) {
    hid_field_rec* f = m.field;
    unsigned n = (u16)((m.usage->usage & HID_USAGE) - 1);
    switch (f->application) {
    case HID_GD_POINTER:
    case HID_GD_MOUSE: return map_key(m, 0x110 + n);
    case HID_GD_JOYSTICK: return map_key(m, n <= 15 ? 0x120 + n : 0x2b0 + n);
    case HID_GD_GAMEPAD: return map_key(m, n <= 15 ? 0x130 + n : 0x2b0 + n);
    default: break;
    }
    if (f->application == 0x000c0001u) {
        hid_dev* d = f->report->device;
        unsigned c = f->usages[0].collection;
        if (c < d->collection_count && d->collections[c].type == HID_COLLECTION_NAMED_ARRAY &&
            d->collections[c].usage == 0x000c0003u)
            return map_key(m, n < 30 ? 0x290 + n : 0x2a2 + n);
    }
    switch (f->physical) {
    case HID_GD_POINTER:
    case HID_GD_MOUSE: return map_key(m, 0x110 + n);
    case HID_GD_JOYSTICK: return map_key(m, 0x120 + n);
    case HID_GD_GAMEPAD: return map_key(m, 0x130 + n);
    default: return map_key(m, 0x100 + n);
    }
}

Map map_consumer(mapping& m) {
    unsigned id = m.usage->usage & HID_USAGE;
    if (id == 0) return IGNORE;
    if (id == 0x0e0) {
        hid_map_usage(m, EV_ABS, 0x20, true);
        return MAPPED;
    }
    if (id == 0x238) {
        input_set_capability(m.input, EV_REL, 6);
        hid_map_usage(m, EV_REL, 0x0c);
        return MAPPED;
    }
    if (id >= 0x2c7 && id <= 0x2cc) return map_key(m, 0x260 + (id - 0x2c7), true);
    for (const auto& e : hid_consumer_keys)
        if (e[0] == id) return map_key(m, e[1], true);
    return map_key(m, 0xf0, true);
}

Map map_page(mapping& m) {
    hid_field_rec* f = m.field;
    hid_dev* d = f->report->device;
    unsigned page = m.usage->usage & HID_USAGE_PAGE, id = m.usage->usage & HID_USAGE;
    switch (page) {
    case 0x00000000: return IGNORE;
    case HID_UP_KEYBOARD:
        input_set_bit(EV_REP, m.input->evbit);
        if (id < 256) {
            if (!hid_keyboard_codes[id]) return IGNORE;
            return map_key(m, hid_keyboard_codes[id], true);
        }
        return map_key(m, 0xf0);
    case HID_UP_BUTTON: return map_button(m);
    case 0x00020000: {
        static const u16 sim[][2] = {{0xba, 7}, {0xbb, 6}, {0xc4, 9}, {0xc5, 10}, {0xc8, 8}};
        for (const auto& e : sim)
            if (e[0] == id) {
                hid_map_usage(m, EV_ABS, e[1]);
                return MAPPED;
            }
        return IGNORE;
    }
    case HID_UP_GENDESK: return map_generic_desktop(m);
    case HID_UP_LED: {
        static const u16 leds[][2] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x27, 5},
                                      {0x4c, 6}, {0x09, 7}, {0x4b, 8}, {0x19, 9}, {0x4d, 10}};
        for (const auto& e : leds)
            if (e[0] == id) {
                hid_map_usage(m, EV_LED, e[1]);
                return MAPPED;
            }
        return IGNORE;
    }
    case HID_UP_DIGITIZER:
        if ((f->application & 0xff) == 1) input_set_bit(INPUT_PROP_POINTER, m.input->propbit);
        if ((f->application & 0xff) == 2) input_set_bit(INPUT_PROP_DIRECT, m.input->propbit);
        switch (id & 0xff) {
        case 0x00: return IGNORE;
        case 0x30:
            if (!key_declared(m.input, BTN_TOUCH)) {
                d->quirks |= HID_QUIRK_NOTOUCH;
                input_set_capability(m.input, EV_KEY, BTN_TOUCH);
            }
            hid_map_usage(m, EV_ABS, ABS_PRESSURE, true);
            return MAPPED;
        case 0x32:
            if (f->physical == 0x000d0021u) return map_key(m, 0x146);
            if (f->physical == 0x000d0022u) return map_key(m, 0x145);
            if (!f->physical)
                return map_key(m, (f->application == 0x000d0004u || f->application == 0x000d0005u) ? 0x145 : 0x140,
                               true);
            return map_key(m, 0x140);
        case 0x33: case 0x42: case 0x43:
            d->quirks &= ~HID_QUIRK_NOTOUCH;
            return map_key(m, BTN_TOUCH, true);
        case 0x3b:
            hid_add_battery(d, HID_INPUT_REPORT, f, false);
            m.usage->type = EV_BATTERY;
            m.bit = nullptr;
            return MAPPED;
        case 0x3c:
            d->quirks &= ~HID_QUIRK_NOINVERT;
            return map_key(m, 0x141, true);
        case 0x3d: hid_map_usage(m, EV_ABS, 0x1a, true); return MAPPED;
        case 0x3e: hid_map_usage(m, EV_ABS, 0x1b, true); return MAPPED;
        case 0x44: return map_key(m, 0x14b, true);
        case 0x45:
            if (!key_declared(m.input, 0x141)) {
                d->quirks |= HID_QUIRK_NOINVERT;
                input_set_capability(m.input, EV_KEY, 0x141);
            }
            return map_key(m, BTN_TOUCH, true);
        case 0x46: case 0x5a: return map_key(m, 0x14c, true);
        case 0x5b: case 0x6e: hid_map_usage(m, EV_MSC, 0); return MAPPED;
        default: return FALLBACK;
        }
    case 0x000b0000:
        if (id == 0x2f) return map_key(m, 0xf8);
        if (id >= 0xb0 && id <= 0xbf) return map_key(m, 0x200 + (id - 0xb0), true);
        return IGNORE;
    case HID_UP_CONSUMER: return map_consumer(m);
    case 0x00060000:
        if (id == 0x20) {
            hid_add_battery(d, HID_INPUT_REPORT, f, false);
            m.usage->type = EV_BATTERY;
            m.bit = nullptr;
            return MAPPED;
        }
        return FALLBACK;
    case HID_UP_BATTERY:
        if (id == 0x44) {
            m.usage->type = EV_BATTERY;
            m.bit = nullptr;
            return MAPPED;
        }
        if (id == 0x65) {
            hid_add_battery(d, HID_INPUT_REPORT, f, true);
            m.usage->type = EV_BATTERY;
            m.bit = nullptr;
            return MAPPED;
        }
        return FALLBACK;
    case 0x00900000:
        if (id == 0x20) return map_key(m, 0x210, true);
        if (id == 0x21) return map_key(m, 0x0d4, true);
        return IGNORE;
    case 0x000f0000:
        if (id == 0xa4) return map_key(m, 0x12f, true);
        return IGNORE;
    case 0x00ff0000: input_set_bit(EV_REP, m.input->evbit); return IGNORE;
    case 0xff000000: case 0xff090000: case 0xff430000: case 0xffbc0000: return IGNORE;
    case 0xff010000:
        input_set_bit(EV_REP, m.input->evbit);
        if (id == 0x01) return map_key(m, 0xf8, true);
        if (id == 0x03) return map_key(m, 0xe0, true);
        if (id == 0x04) return map_key(m, 0xe1, true);
        return IGNORE;
    case 0xff7f0000:
        input_set_bit(EV_REP, m.input->evbit);
        if (id == 0x21) return map_key(m, 0xd2, true);
        if (id >= 0x70 && id <= 0x73) return map_key(m, 0xd3 + (id - 0x70), true);
        if (id >= 0x80 && id <= 0x86) return map_key(m, 0xd7 + (id - 0x80), true);
        return IGNORE;
    default: return FALLBACK;
    }
}

void configure_usage(hid_input_rec* hi, hid_field_rec* f, hid_usage_rec* u, unsigned index) {
    hid_dev* d = f->report->device;
    input_dev* in = hi->input;
    f->input = hi;
    mapping m = {hi, in, f, u, nullptr, 0, false};
    if ((f->flags & HID_MAIN_CONSTANT) || !f->report_count) goto ignore;
    if (f->report_type == HID_OUTPUT_REPORT && (u->usage & HID_USAGE_PAGE) != HID_UP_LED &&
        (u->usage & HID_USAGE_PAGE) != 0x000e0000u)
        goto ignore;
    if (f->report_type == HID_INPUT_REPORT) {
        s32 prio = 0;
        for (unsigned i = 0; i < 5; i++)
            if (hid_usage_priority_table[i] == u->usage) prio = (s32)((5 - i) << 8);
        f->priorities[index] = prio | (s32)((255 - f->slot_index) << 16);
    }
    if (d->driver && d->driver->map_usage) {
        int r = d->driver->map_usage(d, hi, f, u, &m.bit, &m.max);
        if (r > 0) goto mapped;
        if (r < 0) goto ignore;
    }
    switch (map_page(m)) {
    case IGNORE: goto ignore;
    case MAPPED: break;
    case FALLBACK:
        if (f->report_size == 1) {
            if (f->report_type == HID_OUTPUT_REPORT) hid_map_usage(m, EV_LED, 8);
            else map_key(m, 0x100);
        } else {
            hid_map_usage(m, (f->flags & HID_MAIN_RELATIVE) ? EV_REL : EV_ABS, (f->flags & HID_MAIN_RELATIVE) ? 9 : 0x28);
        }
        break;
    }
mapped:
    if (!m.bit) return;
    if (d->driver && d->driver->after_map_usage && d->driver->after_map_usage(d, hi, f, u, &m.bit, &m.max) < 0)
        return;
    input_set_bit(u->type, in->evbit);
    while ((int)u->code <= m.max && input_test_bit(u->code, m.bit)) {
        if (d->quirks & HID_QUIRK_INCREMENT_USAGE_ON_DUPLICATE) {
            u->code++;
            continue;
        }
        d->status |= HID_STAT_DUP_DETECTED;
        goto ignore;
    }
    if ((int)u->code > m.max) goto ignore;
    input_set_bit(u->code, m.bit);
    if (u->type == EV_ABS) {
        s32 a = f->logical_minimum, b = f->logical_maximum;
        if ((d->quirks & HID_QUIRK_BADPAD) && (u->code == ABS_X || u->code == ABS_Y)) {
            a = f->logical_minimum = 0;
            b = f->logical_maximum = 255;
        }
        bool joy = f->application == HID_GD_JOYSTICK || f->application == HID_GD_GAMEPAD;
        input_set_abs_params(in, u->code, a, b, joy ? (b - a) >> 8 : 0, joy ? (b - a) >> 4 : 0);
        in->absinfo[u->code].resolution = hidinput_calc_abs_res(f, u->code);
        if (u->code == 0x35 && !in->hint_events_per_packet) in->hint_events_per_packet = 60;
    }
    if (u->type == EV_ABS && (u->hat_low < u->hat_high || u->hat_direction)) {
        for (unsigned c = u->code; c <= u->code + 1u && c <= ABS_MAX; c++) {
            input_set_bit(c, in->absbit);
            input_set_abs_params(in, c, -1, 1, 0, 0);
        }
        if (u->hat_direction && !f->dpad_code) f->dpad_code = u->code;
    }
    if (u->type == EV_ABS && u->code == 0x20 && (f->flags & HID_MAIN_RELATIVE)) {
        input_set_capability(in, EV_KEY, 0x73);
        input_set_capability(in, EV_KEY, 0x72);
    }
    if (u->type == EV_KEY) {
        input_set_bit(EV_MSC, in->evbit);
        input_set_bit(MSC_SCAN, in->mscbit);
    }
    return;
ignore:
    u->type = 0;
    u->code = 0;
}

int hidinput_open(input_dev* dev) { return hid_hw_open((hid_dev*)input_get_drvdata(dev)); }
void hidinput_close(input_dev* dev) { hid_hw_close((hid_dev*)input_get_drvdata(dev)); }

hid_field_rec* find_led_field(hid_dev* d, unsigned code, unsigned* index) {
    hid_report_rec* report;
    list_for_each_entry(report, &d->report_dirs[HID_OUTPUT_REPORT].report_list, list)
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            for (unsigned j = 0; j < f->usage_count && j < f->report_count; j++)
                if (f->usages[j].type == EV_LED && f->usages[j].code == code) {
                    *index = j;
                    return f;
                }
        }
    return nullptr;
}

int hidinput_dev_event(input_dev* dev, unsigned type, unsigned code, int value) {
    hid_dev* d = (hid_dev*)input_get_drvdata(dev);
    if (type == EV_FF) return input_ff_event(dev, type, code, value);
    if (type != EV_LED) return -1;
    unsigned index;
    hid_field_rec* f = find_led_field(d, code, &index);
    if (!f) {
        dev_warn(&dev->dev, "event field not found\n");
        return -1;
    }
    hid_store_field_value(f, index, value);
    schedule_work(&d->led_update_work);
    return 0;
}

void hidinput_led_send_work(work_item* w) {
    hid_dev* d = container_of(w, hid_dev, led_update_work);
    hid_report_rec* report = nullptr;
    hid_report_rec* r;
    list_for_each_entry(r, &d->report_dirs[HID_OUTPUT_REPORT].report_list, list) {
        for (unsigned i = 0; i < r->field_count && !report; i++) {
            hid_field_rec* f = r->fields[i];
            for (unsigned j = 0; j < f->usage_count; j++)
                if (f->usages[j].type == EV_LED) {
                    report = r;
                    break;
                }
        }
        if (report) break;
    }
    if (!report) return;
    if (d->transport->request) {
        hid_hw_request(d, report, HID_REQ_SET_REPORT);
        return;
    }
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    hid_build_output_report(report, buf);
    unsigned len = (report->size + 7) / 8 + (report->id ? 1 : 0);
    if (hid_hw_output_report(d, buf, len) == -ENOSYS)
        hid_hw_raw_request(d, (unsigned char)report->id, buf, len, HID_OUTPUT_REPORT, HID_REQ_SET_REPORT);
    kfree(buf);
}

// A collection with a contact identifier is one contact: all its fields,
// those before the identifier too, get the contact's slot (counted from 1),
// so that its values are delivered together, lowest slot first.
void tag_slots(hid_report_rec* report) {
    unsigned slot = 0, first = 0;
    int run = -1, slotted = -1;
    for (unsigned i = 0; i < report->field_count; i++) {
        hid_field_rec* f = report->fields[i];
        if (!f->usage_count) continue;
        int c = (int)f->usages[0].collection;
        if (c != run) {
            run = c;
            first = i;
        }
        if (c == slotted) {
            f->slot_index = slot;
            continue;
        }
        for (unsigned j = 0; j < f->usage_count; j++)
            if (f->usages[j].usage == 0x000d0051u) {
                slotted = c;
                slot++;
                for (unsigned k = first; k <= i; k++) report->fields[k]->slot_index = slot;
                break;
            }
    }
}

// Keymap entries are the key or unmapped usages of the input and output
// reports, numbered in report, field and usage order; the scan code is the
// usage code.
hid_usage_rec* locate_key_usage(hid_dev* d, const input_keymap_rec* ke, unsigned* index) {
    bool by_index = ke->flags & INPUT_KEYMAP_BY_INDEX;
    unsigned scancode = 0;
    if (!by_index && input_scancode_to_scalar(ke, &scancode)) return nullptr;
    unsigned n = 0;
    for (unsigned t = HID_INPUT_REPORT; t <= HID_OUTPUT_REPORT; t++) {
        hid_report_rec* r;
        list_for_each_entry(r, &d->report_dirs[t].report_list, list)
            for (unsigned i = 0; i < r->field_count; i++) {
                hid_field_rec* f = r->fields[i];
                for (unsigned j = 0; j < f->usage_count; j++) {
                    hid_usage_rec* u = &f->usages[j];
                    if (u->type != EV_KEY && u->type != 0) continue;
                    if (by_index ? n == ke->index : u->usage == scancode) {
                        *index = n;
                        return u;
                    }
                    n++;
                }
            }
    }
    return nullptr;
}

bool key_code_in_use(hid_dev* d, unsigned code) {
    for (unsigned t = HID_INPUT_REPORT; t <= HID_OUTPUT_REPORT; t++) {
        hid_report_rec* r;
        list_for_each_entry(r, &d->report_dirs[t].report_list, list)
            for (unsigned i = 0; i < r->field_count; i++) {
                hid_field_rec* f = r->fields[i];
                for (unsigned j = 0; j < f->usage_count; j++)
                    if (f->usages[j].type == EV_KEY && f->usages[j].code == code) return true;
            }
    }
    return false;
}

int hidinput_getkeycode(input_dev* dev, input_keymap_rec* ke) {
    unsigned index;
    hid_usage_rec* u = locate_key_usage((hid_dev*)input_get_drvdata(dev), ke, &index);
    if (!u) return -EINVAL;
    u32 scancode = u->usage;
    ke->keycode = u->type == EV_KEY ? u->code : KEY_RESERVED;
    ke->index = (u16)index;
    ke->len = sizeof(scancode);
    memcpy(ke->scancode, &scancode, sizeof(scancode));
    return 0;
}

int hidinput_setkeycode(input_dev* dev, const input_keymap_rec* ke, unsigned* old_keycode) {
    hid_dev* d = (hid_dev*)input_get_drvdata(dev);
    unsigned index;
    hid_usage_rec* u = locate_key_usage(d, ke, &index);
    if (!u) return -EINVAL;
    *old_keycode = u->type == EV_KEY ? u->code : KEY_RESERVED;
    u->type = EV_KEY;
    u->code = (u16)ke->keycode;
    input_clear_bit(*old_keycode, dev->keybit);
    input_set_bit(u->code, dev->keybit);
    if (key_code_in_use(d, *old_keycode)) input_set_bit(*old_keycode, dev->keybit);
    return 0;
}

const char* application_suffix(unsigned application) {
    switch (application) {
    case HID_GD_MOUSE: return "Mouse";
    case HID_GD_KEYBOARD: return "Keyboard";
    case HID_GD_KEYPAD: return "Keypad";
    case 0x0001000cu: return "Wireless Radio Control";
    case 0x0001000eu: return "System Multi Axis";
    case HID_GD_SYSTEM_CONTROL: return "System Control";
    case 0x000c0001u: return "Consumer Control";
    case 0x000d0002u: return "Pen";
    case 0x000d0004u: return "Touchscreen";
    case 0x000d0005u: return "Touchpad";
    case 0x000d0020u: return "Stylus";
    default: return nullptr;
    }
}

hid_input_rec* allocate_input(hid_dev* d, unsigned application) {
    auto* hi = (hid_input_rec*)kzalloc(sizeof(hid_input_rec), GFP_KERNEL);
    input_dev* in = input_allocate_device();
    if (!hi || !in) {
        kfree(hi);
        if (in) input_free_device(in);
        dev_err(&d->dev, "Out of memory during hid input probe\n");
        return nullptr;
    }
    const char* suffix = (d->quirks & HID_QUIRK_INPUT_PER_APP) && d->application_count > 1
                             ? application_suffix(application)
                             : nullptr;
    if (suffix) {
        size_t nl = strlen(d->name), sl = strlen(suffix);
        if (!(nl >= sl && strcmp(d->name + nl - sl, suffix) == 0)) {
            char* name = (char*)kmalloc(nl + sl + 2, GFP_KERNEL);
            if (name) {
                snprintf(name, nl + sl + 2, "%s %s", d->name, suffix);
                hi->name = name;
            }
        }
    }
    input_set_drvdata(in, d);
    in->event = hidinput_dev_event;
    in->open = hidinput_open;
    in->close = hidinput_close;
    in->getkeycode = hidinput_getkeycode;
    in->setkeycode = hidinput_setkeycode;
    in->name = hi->name ? hi->name : d->name;
    in->phys = d->phys;
    in->uniq = d->uniq;
    in->id.bustype = d->bus;
    in->id.vendor = (u16)d->vendor;
    in->id.product = (u16)d->product;
    in->id.version = (u16)d->version;
    in->dev.parent = &d->dev;
    hi->input = in;
    hi->application = application;
    INIT_LIST_HEAD(&hi->reports);
    list_add_tail(&hi->list, &d->inputs);
    return hi;
}

hid_input_rec* input_for_report(hid_dev* d, hid_report_rec* report, hid_input_rec* previous) {
    hid_input_rec* hi;
    if (d->quirks & HID_QUIRK_MULTI_INPUT) {
        list_for_each_entry(hi, &d->inputs, list)
            if (hi->report && hi->report->id == report->id) return hi;
        return nullptr;
    }
    if (d->application_count > 1 && (d->quirks & HID_QUIRK_INPUT_PER_APP)) {
        list_for_each_entry(hi, &d->inputs, list) {
            if (hi->application == report->application) return hi;
            if ((report->application == HID_GD_SYSTEM_CONTROL || report->application == 0x000c0001u) &&
                hi->application == HID_GD_KEYBOARD)
                return hi;
        }
        return nullptr;
    }
    return previous;
}

bool has_input_usage(hid_dev* d) {
    for (unsigned i = 0; i < d->collection_count; i++) {
        hid_collection_rec* c = &d->collections[i];
        if (c->type != HID_COLLECTION_APPLICATION && c->type != HID_COLLECTION_PHYSICAL) continue;
        unsigned u = c->usage;
        if ((u >= 0x00010000u && u <= 0x00010008u) || (u >= 0x000d0001u && u <= 0x000d0006u) ||
            u == HID_GD_SYSTEM_CONTROL || u == 0x000c0001u || u == 0x0001000cu)
            return true;
    }
    return false;
}

bool input_is_empty(input_dev* in) {
    const u32* maps[] = {in->evbit, in->keybit, in->relbit, in->absbit, in->mscbit, in->ledbit, in->sndbit, in->ffbit, in->swbit};
    const unsigned words[] = {INPUT_WORDS(EV_CNT),  INPUT_WORDS(KEY_CNT), INPUT_WORDS(REL_CNT),
                              INPUT_WORDS(ABS_CNT), INPUT_WORDS(MSC_CNT), INPUT_WORDS(LED_CNT),
                              INPUT_WORDS(SND_CNT), INPUT_WORDS(FF_CNT),  INPUT_WORDS(SW_CNT)};
    for (unsigned i = 0; i < 9; i++)
        for (unsigned w = 0; w < words[i]; w++)
            if (maps[i][w]) return false;
    return true;
}

void drop_input(hid_dev* d, hid_input_rec* hi) {
    for (unsigned t = 0; t < 2; t++) {
        if (t == HID_OUTPUT_REPORT && (d->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS)) continue;
        hid_report_rec* r;
        list_for_each_entry(r, &d->report_dirs[t].report_list, list)
            for (unsigned i = 0; i < r->field_count; i++)
                if (r->fields[i]->input == hi) r->fields[i]->input = nullptr;
    }
    list_del(&hi->list);
    input_free_device(hi->input);
    kfree(hi->name);
    kfree(hi);
}

void tool_set(input_dev* in, hid_report_rec* report, unsigned tool) {
    if (report->tool && report->tool != tool) {
        input_event(in, EV_KEY, report->tool, 0);
    }
    input_event(in, EV_KEY, tool, 1);
    report->tool = tool;
}

void tool_release(input_dev* in, hid_report_rec* report, unsigned tool) {
    if (tool && input_test_bit(tool, in->key)) {
        input_event(in, EV_KEY, BTN_TOUCH, 0);
        input_event(in, EV_KEY, tool, 0);
        input_event(in, EV_SYN, SYN_REPORT, 0);
    }
    report->tool = 0;
}

}  // namespace

int hidinput_calc_abs_res(const hid_field_rec* f, unsigned code) {
    s64 logical = (s64)f->logical_maximum - f->logical_minimum;
    s64 physical = (s64)f->physical_maximum - f->physical_minimum;
    if (logical <= 0 || physical <= 0) return 0;
    int exponent = f->unit_exponent;
    auto mul = [](s64& v, s64 by) {
        if (v > (s64)0x7fffffff / by) return false;
        v *= by;
        return true;
    };
    switch (code) {
    case 0: case 1: case 2: case 0x30: case 0x31: case 0x35: case 0x36: case 0x3c: case 0x3d:
        if (f->unit == 0x11) exponent += 1;
        else if (f->unit == 0x13) {
            if (!mul(physical, 254)) return 0;
            exponent -= 1;
        } else return 0;
        break;
    case 3: case 4: case 5: case 8: case 0x1a: case 0x1b:
        if (f->unit == 0x14) {
            if (!mul(logical, 573)) return 0;
            exponent += 1;
        } else if (f->unit != 0x12) return 0;
        break;
    case 0x18: case 0x3a:
        if (f->unit == 0xe111) {
            if (!mul(physical, 10197)) return 0;
            exponent -= 2;
        } else if (f->unit != 0x101) return 0;
        break;
    default: return 0;
    }
    for (; exponent < 0; exponent++)
        if (!mul(logical, 10)) return 0;
    for (; exponent > 0; exponent--)
        if (!mul(physical, 10)) return 0;
    return (int)((logical + physical / 2) / physical);
}

// Resolution multipliers to their highest setting, sent to the device; on
// a failed send they go back to their lowest.
void hidinput_raise_multipliers(hid_dev* d) {
    hid_report_rec* report;
    list_for_each_entry(report, &d->report_dirs[HID_FEATURE_REPORT].report_list, list) {
        if (!report->field_count) continue;
        if (report->field_count > 1) {
            if (d->quirks & HID_QUIRK_NO_INIT_REPORTS) continue;
            hid_hw_request(d, report, HID_REQ_GET_REPORT);
            if (d->transport->wait) d->transport->wait(d);
        }
        bool changed = false;
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            if (f->report_count != 1) continue;
            for (unsigned j = 0; j < f->usage_count; j++)
                if (f->usages[j].usage == HID_GD_RESOLUTION_MULTIPLIER && f->values[0] != f->logical_maximum) {
                    f->values[0] = f->logical_maximum;
                    changed = true;
                }
        }
        if (!changed) continue;
        u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
        if (!buf) continue;
        hid_build_output_report(report, buf);
        unsigned len = (report->size + 7) / 8 + (report->id ? 1 : 0);
        int ret = hid_hw_raw_request(d, (unsigned char)report->id, buf, len, HID_FEATURE_REPORT, HID_REQ_SET_REPORT);
        kfree(buf);
        if (ret < 0) {
            for (unsigned i = 0; i < report->field_count; i++) {
                hid_field_rec* f = report->fields[i];
                for (unsigned j = 0; j < f->usage_count; j++)
                    if (f->usages[j].usage == HID_GD_RESOLUTION_MULTIPLIER) f->values[0] = f->logical_minimum;
            }
            break;
        }
    }
    hid_setup_resolution_multiplier(d);
}

void hidinput_resume_multipliers(hid_dev* d) { hidinput_raise_multipliers(d); }

int hidinput_attach(hid_dev* d, bool force) {
    INIT_LIST_HEAD(&d->inputs);
    INIT_WORK(&d->led_update_work, hidinput_led_send_work);
    d->status &= ~HID_STAT_DUP_DETECTED;
    if (!force && !has_input_usage(d)) return -1;
    hid_report_rec* report;
    list_for_each_entry(report, &d->report_dirs[HID_FEATURE_REPORT].report_list, list)
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            if (!f->report_count) continue;
            for (unsigned j = 0; j < f->usage_count; j++) {
                if (f->usages[j].usage == 0x00060020u) hid_add_battery(d, HID_FEATURE_REPORT, f, false);
                if (d->driver && d->driver->map_feature_usage) d->driver->map_feature_usage(d, f, &f->usages[j]);
            }
        }
    hid_input_rec* previous = nullptr;
    for (unsigned t = 0; t < 2; t++) {
        if (t == HID_OUTPUT_REPORT && (d->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS)) continue;
        list_for_each_entry(report, &d->report_dirs[t].report_list, list) {
            if (!report->field_count) continue;
            hid_input_rec* hi = input_for_report(d, report, previous);
            if (!hi) hi = allocate_input(d, report->application);
            if (!hi) goto fail;
            previous = hi;
            tag_slots(report);
            for (unsigned i = 0; i < report->field_count; i++) {
                hid_field_rec* f = report->fields[i];
                for (unsigned j = 0; j < f->usage_count; j++) configure_usage(hi, f, &f->usages[j], j);
            }
            if (d->quirks & HID_QUIRK_MULTI_INPUT) hi->report = report;
            list_add_tail(&report->hidinput_list, &hi->reports);
        }
    }
    hidinput_raise_multipliers(d);
    {
        hid_input_rec *hi, *next;
        list_for_each_entry_safe(hi, next, &d->inputs, list) {
            if (d->driver && d->driver->inputs_configured && d->driver->inputs_configured(d, hi)) goto fail;
            if (input_is_empty(hi->input)) {
                drop_input(d, hi);
                continue;
            }
            if (input_register_device(hi->input)) goto fail;
            hi->registered = true;
        }
    }
    if (list_empty(&d->inputs)) goto fail;
    return 0;
fail:
    hidinput_detach(d);
    return -1;
}

void hidinput_detach(hid_dev* d) {
    hid_input_rec *hi, *next;
    list_for_each_entry_safe(hi, next, &d->inputs, list) {
        list_del(&hi->list);
        if (hi->registered) input_unregister_device(hi->input);
        else input_free_device(hi->input);
        kfree(hi->name);
        kfree(hi);
    }
    cancel_work_sync(&d->led_update_work);
}

void hidinput_report_end(hid_dev* d, hid_report_rec*) {
    if (d->quirks & HID_QUIRK_NO_INPUT_SYNC) return;
    hid_input_rec* hi;
    list_for_each_entry(hi, &d->inputs, list) input_sync(hi->input);
}

void hidinput_value(hid_dev* d, hid_field_rec* f, hid_usage_rec* u, s32 value) {
    if (!u->type) return;
    if (u->type == EV_BATTERY) {
        hid_battery_value(d, f, u, value);
        return;
    }
    if (!f->input) return;
    input_dev* in = f->input->input;
    if (!in) return;
    hid_report_rec* report = f->report;
    if (u->hat_low < u->hat_high || u->hat_direction) {
        int hat = u->hat_direction ? u->hat_direction : (value - u->hat_low) * 8 / (u->hat_high - u->hat_low + 1) + 1;
        if (hat < 0 || hat > 8) hat = 0;
        input_event(in, u->type, u->code, hid_hat_axes[hat].x);
        input_event(in, u->type, u->code + 1, hid_hat_axes[hat].y);
        return;
    }
    if ((f->flags & HID_MAIN_VARIABLE) && f->logical_minimum < f->logical_maximum) {
        if (value < f->logical_minimum || value > f->logical_maximum) {
            if (f->flags & HID_MAIN_NULL_STATE) return;
            value = value < f->logical_minimum ? f->logical_minimum : f->logical_maximum;
        }
    }
    switch (u->usage) {
    case 0x000d0045u:
        report->tool_in_use |= value != 0;
        if (value) {
            tool_set(in, report, 0x141);
        } else {
            if (report->tool != 0x141) return;
            if ((d->quirks & HID_QUIRK_NOINVERT) && !input_test_bit(BTN_TOUCH, in->key)) {
                tool_release(in, report, 0x141);
                return;
            }
        }
        break;
    case 0x000d003cu:
        if (value) tool_set(in, report, 0x141);
        else if (!report->tool_in_use) tool_release(in, report, 0x141);
        report->tool_in_use |= value != 0;
        return;
    case 0x000d0032u:
        report->tool_in_use |= value != 0;
        if (report->tool_in_use) {
            tool_set(in, report, report->tool ? report->tool : u->code);
        } else {
            tool_release(in, report, u->code);
        }
        report->tool_in_use = false;
        return;
    case 0x000d0042u:
        report->tool_in_use |= value != 0;
        if (report->tool == 0x141) return;
        break;
    case 0x000d0030u:
        if ((d->quirks & HID_QUIRK_NOTOUCH) &&
            value > f->logical_minimum + ((f->logical_maximum - f->logical_minimum) >> 3)) {
            input_event(in, EV_KEY, BTN_TOUCH, 1);
            report->tool_in_use = true;
        }
        break;
    case 0x000f007fu:
    case 0x000f0083u: return;
    default: break;
    }
    if (u->type == EV_KEY && !u->code) return;
    if (u->type == EV_REL && (u->code == 0x0b || u->code == 0x0c)) {
        if (!value) return;
        int hi = value * 120 / (u->resolution_multiplier ? u->resolution_multiplier : 1);
        u->wheel_remainder = (s16)(u->wheel_remainder + hi);
        int lo = u->wheel_remainder / 120;
        if (lo) u->wheel_remainder = (s16)(u->wheel_remainder % 120);
        input_event(in, EV_REL, u->code == 0x0b ? 8 : 6, lo);
        input_event(in, EV_REL, u->code, hi);
        return;
    }
    if (u->type == EV_ABS && u->code == 0x20 && (f->flags & HID_MAIN_RELATIVE)) {
        unsigned key = value > 0 ? 0x73 : 0x72;
        for (int n = value > 0 ? value : -value; n > 0; n--) {
            input_event(in, EV_KEY, key, 1);
            input_sync(in);
            input_event(in, EV_KEY, key, 0);
            input_sync(in);
        }
        return;
    }
    if (u->type == EV_ABS && ((u->code == 0 && (d->quirks & HID_QUIRK_X_INVERT)) ||
                              (u->code == 1 && (d->quirks & HID_QUIRK_Y_INVERT))))
        value = f->logical_maximum - value;
    if ((f->flags & HID_MAIN_VARIABLE) && !(f->flags & (HID_MAIN_RELATIVE | HID_MAIN_BUFFERED_BYTE)) &&
        u->index < f->report_count && value == f->values[u->index])
        return;
    if (u->type == EV_KEY && ((value && !input_test_bit(u->code, in->key)) || (!value && input_test_bit(u->code, in->key))))
        input_event(in, EV_MSC, MSC_SCAN, (int)u->usage);
    input_event(in, u->type, u->code, value);
    if ((f->flags & HID_MAIN_RELATIVE) && u->type == EV_KEY && value) {
        input_sync(in);
        input_event(in, u->type, u->code, 0);
    }
}
