// Force feedback and the poller of the input core, on test devices.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "input-core.h"

namespace {
int uploads;
ff_effect uploaded;
int record_upload(input_dev*, ff_effect* effect, ff_effect*) {
    uploads++;
    uploaded = *effect;
    return 0;
}

KTEST(input_ff, rumble_is_stored_as_a_periodic_sine) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    input_set_capability(dev, EV_FF, FF_PERIODIC);
    input_set_capability(dev, EV_FF, FF_SINE);
    KT_CHECK_EQ(input_ff_create(dev, 0), -EINVAL);
    KT_CHECK_EQ(input_ff_create(dev, 97), -EINVAL);
    KT_ASSERT(input_ff_create(dev, 2) == 0);
    dev->ff->upload = record_upload;
    uploads = 0;
    KT_CHECK(input_test_bit(FF_RUMBLE, dev->ffbit));  // emulated through periodic effects
    file* owner = (file*)0x1000;
    ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    e.u.rumble.strong_magnitude = 30000;
    e.u.rumble.weak_magnitude = 6000;
    KT_CHECK_EQ(input_ff_upload_effect(dev, &e, owner), 0);
    KT_CHECK_EQ(e.id, 0);
    ff_effect* stored = &dev->ff->effects[0];
    KT_CHECK_EQ(stored->type, FF_PERIODIC);
    KT_CHECK_EQ(stored->u.periodic.waveform, FF_SINE);
    KT_CHECK_EQ(stored->u.periodic.period, 50);
    KT_CHECK_EQ(stored->u.periodic.magnitude, 30000 / 3 + 6000 / 6);
    KT_CHECK_EQ(uploads, 1);  // the driver saw the converted effect
    KT_CHECK_EQ(uploaded.type, FF_PERIODIC);
    KT_CHECK_EQ(uploaded.u.periodic.magnitude, 30000 / 3 + 6000 / 6);
    e.id = -1;
    KT_CHECK_EQ(input_ff_upload_effect(dev, &e, owner), 0);
    e.id = -1;
    KT_CHECK_EQ(input_ff_upload_effect(dev, &e, owner), -ENOSPC);  // both slots taken
    KT_CHECK_EQ(input_ff_erase_effect(dev, 0, (file*)0x2000), -EACCES);  // another file's
    KT_CHECK_EQ(input_ff_erase_effect(dev, 0, owner), 0);
    KT_CHECK_EQ(input_ff_erase_effect(dev, 0, owner), -EINVAL);  // a free slot
    KT_CHECK_EQ(input_ff_flush(dev, owner), 0);
    KT_CHECK(dev->ff->effect_owners[1] == nullptr);  // closing frees the file's effects
    input_free_device(dev);
}

// A state without an upload operation (the controller ports drive their
// motor from their own event hook) cannot take an effect: the upload is
// refused as not implemented and no slot is taken.
KTEST(input_ff, upload_without_an_upload_operation_is_refused) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    input_set_capability(dev, EV_FF, FF_RUMBLE);
    KT_ASSERT(input_ff_create(dev, 1) == 0);
    KT_ASSERT(!dev->ff->upload);
    file* owner = (file*)0x1000;
    ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    e.u.rumble.strong_magnitude = 0x4000;
    KT_CHECK_EQ(input_ff_upload_effect(dev, &e, owner), -38);
    KT_CHECK_EQ(e.id, -1);
    KT_CHECK(dev->ff->effect_owners[0] == nullptr);
    KT_CHECK_EQ(input_ff_erase_effect(dev, 0, owner), -EINVAL);  // nothing was stored
    e.id = 0;
    KT_CHECK_EQ(input_ff_upload_effect(dev, &e, owner), -38);
    KT_CHECK(dev->ff->effect_owners[0] == nullptr);
    input_free_device(dev);
}

int polls;
void count_poll(input_dev*) { polls++; }

KTEST(input_poller, defaults_and_polling_while_open) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    // A button, not a keyboard key: the console keyboard would bind to the
    // device and keep it open.
    input_set_capability(dev, EV_KEY, 0x110);
    KT_ASSERT(input_setup_polling(dev, count_poll) == 0);
    KT_ASSERT(input_register_device(dev) == 0);
    KT_CHECK_EQ(dev->poller->poll_interval, 500u);  // 0 becomes 500 ms
    KT_CHECK_EQ(dev->poller->poll_interval_max, 500u);
    input_binding h = {};
    input_listener l = {};
    l.name = "kt";
    h.dev = dev;
    h.handler = &l;
    local_irq_enable();
    polls = 0;
    KT_ASSERT(input_open_device(&h) == 0);
    KT_CHECK_EQ(polls, 1);  // once at once
    msleep(1100);
    KT_CHECK(polls >= 3);
    input_close_device(&h);
    int after = polls;
    msleep(600);
    KT_CHECK_EQ(polls, after);
    local_irq_disable();
    input_unregister_device(dev);
}
}  // namespace
