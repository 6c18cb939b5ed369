// Multitouch slots: contacts reported as numbered slots with tracking ids,
// and the single-pointer events derived from them.
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "input-core.h"

namespace {
bool input_mt_is_active(const input_mt_contact* slot) { return slot->abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] >= 0; }
bool input_mt_is_used(const input_mt_state* mt, const input_mt_contact* slot) { return slot->frame == mt->frame; }
int input_mt_get_value(const input_mt_contact* slot, unsigned code) { return slot->abs[code - ABS_MT_FIRST]; }

void copy_abs(input_dev* dev, unsigned dst, unsigned src) {
    if (input_test_bit(src, dev->absbit)) {
        input_copy_abs(dev, dst, dev, src);
        if (dev->absinfo) dev->absinfo[dst].fuzz = 0;
    }
}

// Releases every active slot not used in this frame; the caller holds the
// event lock.
void __input_mt_drop_unused(input_dev* dev, input_mt_state* mt) {
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_contact* ps = &mt->slots[i];
        if (input_mt_is_active(ps) && !input_mt_is_used(mt, ps)) {
            input_handle_event(dev, EV_ABS, ABS_MT_SLOT, i);
            input_handle_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        }
    }
}
}  // namespace

extern "C" int input_mt_init_slots(input_dev* dev, unsigned int num_slots, unsigned int flags) {
    if (!num_slots) return 0;
    if (dev->mt) return dev->mt->num_slots != (int)num_slots ? -EINVAL : 0;
    if (num_slots > 1024) return -EINVAL;
    auto* mt = (input_mt_state*)kzalloc(sizeof(input_mt_state) + num_slots * sizeof(input_mt_contact), GFP_KERNEL);
    if (!mt) return -ENOMEM;
    mt->num_slots = (int)num_slots;
    mt->flags = flags;
    input_set_abs_params(dev, ABS_MT_SLOT, 0, (int)num_slots - 1, 0, 0);
    input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, 0xffff, 0, 0);
    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        input_set_capability(dev, EV_KEY, BTN_TOUCH);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
        input_set_capability(dev, EV_KEY, BTN_TOOL_DOUBLETAP);
        if (num_slots >= 3) input_set_capability(dev, EV_KEY, BTN_TOOL_TRIPLETAP);
        if (num_slots >= 4) input_set_capability(dev, EV_KEY, BTN_TOOL_QUADTAP);
        if (num_slots >= 5) input_set_capability(dev, EV_KEY, BTN_TOOL_QUINTTAP);
        input_set_bit(INPUT_PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT) input_set_bit(INPUT_PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_SEMI_MT) input_set_bit(INPUT_PROP_SEMI_MT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        mt->red = (int*)kcalloc(num_slots * num_slots, sizeof(int), GFP_KERNEL);
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }
    for (unsigned i = 0; i < num_slots; i++) mt->slots[i].abs[ABS_MT_TRACKING_ID - ABS_MT_FIRST] = -1;
    mt->frame = 1;
    dev->mt = mt;
    return 0;
}

extern "C" void input_mt_destroy_slots(input_dev* dev) {
    if (!dev->mt) return;
    kfree(dev->mt->red);
    kfree(dev->mt);
    dev->mt = nullptr;
}

extern "C" int input_mt_get_slot_by_key(input_dev* dev, int key) {
    input_mt_state* mt = dev->mt;
    if (!mt) return -1;
    for (int i = 0; i < mt->num_slots; i++)
        if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == (unsigned)key) return i;
    for (int i = 0; i < mt->num_slots; i++) {
        input_mt_contact* s = &mt->slots[i];
        if (!input_mt_is_active(s) && !input_mt_is_used(mt, s)) {
            s->key = (unsigned)key;
            return i;
        }
    }
    return -1;
}

extern "C" bool input_mt_report_slot_state(input_dev* dev, unsigned int tool_type, bool active) {
    input_mt_state* mt = dev->mt;
    if (!mt) return false;
    input_mt_contact* slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;
    if (!active) {
        input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        return false;
    }
    int id = input_mt_get_value(slot, ABS_MT_TRACKING_ID);
    if (id < 0) id = mt->trkid++ & 0xffff;
    input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
    input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, (int)tool_type);
    return true;
}

extern "C" void input_mt_report_finger_count(input_dev* dev, int count) {
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}

extern "C" void input_mt_report_pointer_emulation(input_dev* dev, bool use_count) {
    input_mt_state* mt = dev->mt;
    if (!mt) return;
    input_mt_contact* oldest = nullptr;
    int oldid = mt->trkid;
    int count = 0, p = 0, reported_p = 0;
    for (int i = 0; i < mt->num_slots; ++i) {
        input_mt_contact* ps = &mt->slots[i];
        int id = input_mt_get_value(ps, ABS_MT_TRACKING_ID);
        if (id < 0) continue;
        if ((id - oldid) & 0x8000) {
            oldest = ps;
            oldid = id;
            if (!(mt->flags & INPUT_MT_TOTAL_FORCE)) reported_p = input_mt_get_value(ps, ABS_MT_PRESSURE);
        }
        if (mt->flags & INPUT_MT_TOTAL_FORCE) p += input_mt_get_value(ps, ABS_MT_PRESSURE);
        count++;
    }
    if (mt->flags & INPUT_MT_TOTAL_FORCE) reported_p = p;
    input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
    if (use_count) {
        if (count == 0 && !input_test_bit(ABS_MT_DISTANCE, dev->absbit) && input_test_bit(ABS_DISTANCE, dev->absbit) &&
            dev->absinfo && dev->absinfo[ABS_DISTANCE].value != 0)
            count = 1;  // hovering
        input_mt_report_finger_count(dev, count);
    }
    if (oldest) {
        input_event(dev, EV_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
        input_event(dev, EV_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
    } else {
        reported_p = 0;
    }
    if (input_test_bit(ABS_MT_PRESSURE, dev->absbit)) input_event(dev, EV_ABS, ABS_PRESSURE, reported_p);
}

extern "C" void input_mt_sync_frame(input_dev* dev) {
    input_mt_state* mt = dev->mt;
    if (!mt) return;
    if (mt->flags & INPUT_MT_DROP_UNUSED) {
        spinlock_irqsave_guard g(&dev->event_lock);
        __input_mt_drop_unused(dev, mt);
    }
    bool use_count = (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT);
    input_mt_report_pointer_emulation(dev, use_count);
    mt->frame++;
}

// Under the event lock (inhibiting).
extern "C" void input_mt_release_slots(input_dev* dev) {
    input_mt_state* mt = dev->mt;
    if (!mt) return;
    mt->frame++;
    __input_mt_drop_unused(dev, mt);
    if (input_test_bit(ABS_PRESSURE, dev->absbit)) input_handle_event(dev, EV_ABS, ABS_PRESSURE, 0);
    mt->frame++;
}
