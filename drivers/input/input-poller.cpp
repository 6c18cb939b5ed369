// The device poller: a driver's poll routine called periodically while the
// device is open, for hardware without interrupts.
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/time.h>

#include "input-core.h"

namespace {
void input_dev_poller_queue_work(input_poller_state* poller) {
    unsigned long delay = msecs_to_jiffies(poller->poll_interval);
    if (delay >= 1000) delay = (delay + 500) / 1000 * 1000;  // a whole second
    queue_delayed_work(system_freezable_wq, &poller->work, delay);
}

void input_dev_poller_work(work_item* work) {
    input_poller_state* poller = container_of(work, input_poller_state, work.work);
    poller->poll(poller->input);
    input_dev_poller_queue_work(poller);
}
}  // namespace

extern "C" void input_dev_poller_finalize(input_poller_state* poller) {
    if (!poller->poll_interval) poller->poll_interval = 500;
    if (!poller->poll_interval_max) poller->poll_interval_max = poller->poll_interval;
}

extern "C" void input_dev_poller_start(input_poller_state* poller) {
    if (poller->poll_interval > 0) {
        poller->poll(poller->input);
        input_dev_poller_queue_work(poller);
    }
}

extern "C" void input_dev_poller_stop(input_poller_state* poller) { cancel_delayed_work_sync(&poller->work); }

extern "C" int input_setup_polling(input_dev* dev, void (*poll_fn)(input_dev* dev)) {
    auto* poller = (input_poller_state*)kzalloc(sizeof(input_poller_state), GFP_KERNEL);
    if (!poller) return -ENOMEM;
    INIT_DELAYED_WORK(&poller->work, input_dev_poller_work);
    poller->input = dev;
    poller->poll = poll_fn;
    dev->poller = poller;
    return 0;
}

extern "C" void input_set_poll_interval(input_dev* dev, unsigned int interval) {
    if (dev->poller) dev->poller->poll_interval = interval;
}
extern "C" void input_set_min_poll_interval(input_dev* dev, unsigned int interval) {
    if (dev->poller) dev->poller->poll_interval_min = interval;
}
extern "C" void input_set_max_poll_interval(input_dev* dev, unsigned int interval) {
    if (dev->poller) dev->poller->poll_interval_max = interval;
}
