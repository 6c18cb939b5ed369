// The container bus: a system bus for devices that go online and offline
// together.  Nothing on this console makes one.
#include "base.h"

#include <orvex/printk.h>

struct container_dev {
    device dev;
    int (*offline)(container_dev* cdev);
};

namespace {

int container_online(device*) { return 0; }

int container_offline(device* dev) {
    container_dev* cdev = container_of(dev, container_dev, dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = container_online,
    .offline = container_offline,
};

}  // namespace

void container_dev_init() {
    int ret = system_subsys_add(&container_subsys, nullptr);
    if (ret) pr_err("%s() failed: %d\n", "container_dev_init", ret);
}
