// Faux devices: bound at once under the "faux" root, gone again when
// their probe hook refuses.
#include <orvex/errno.h>
#include <orvex/faux.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"

namespace {
int probes, removes;
int good_probe(device*) { return ++probes, 0; }
int bad_probe(device*) { return ++probes, -EIO; }
void count_remove(device*) { removes++; }
}  // namespace

KTEST(faux, create_bind_and_destroy) {
    KT_ASSERT(ktest_mount_sysfs());
    static const faux_hooks good = {good_probe, count_remove}, bad = {bad_probe, count_remove};
    probes = removes = 0;
    device* dev = faux_device_create("ktfaux", nullptr, &good);
    KT_ASSERT(dev != nullptr);
    KT_CHECK(dev->driver != nullptr);
    KT_CHECK_STREQ(dev_name(dev->parent), "faux");
    char buf[256];
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/faux/ktfaux/driver", buf, sizeof(buf)) > 0);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/faux/drivers/faux_driver/bind", buf, sizeof(buf)), -ENOENT);
    faux_device_destroy(dev);
    KT_CHECK_EQ(removes, 1);
    KT_CHECK(!faux_device_create("ktfauxbad", nullptr, &bad));
    KT_CHECK_EQ(ktest_sysfs_read("/sys/devices/faux/ktfauxbad/uevent", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK_EQ(probes, 2);
    faux_device_destroy(nullptr);
}
