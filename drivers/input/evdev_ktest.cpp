// The event device's multitouch request through an open node: the values
// of every slot, never more than the length the caller declared.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/input.h>
#include <orvex/ktest.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../tests/ktest/user_program.h"

namespace {

constexpr unsigned kSlots = 4;
constexpr u8 kFill = 0xee;

struct data_page {
    data_page() { ktest_user::map_data_for_kernel(); }
    ~data_page() { ktest_user::unmap_data_for_kernel(); }
};

input_dev* make_touch_device() {
    input_dev* dev = input_allocate_device();
    if (!dev) return nullptr;
    dev->name = "ktest touch";
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
    if (input_mt_init_slots(dev, kSlots, 0) || input_register_device(dev)) {
        input_free_device(dev);
        return nullptr;
    }
    return dev;
}

int find_event(device* dev, void* out) {
    if (strncmp(dev_name(dev), "event", 5)) return 0;
    *(u32*)out = dev->devt;
    return 1;
}

// The device's event node, made and opened.
file* open_event_node(input_dev* dev) {
    u32 devt = 0;
    if (device_for_each_child(&dev->dev, &devt, find_event) != 1) return nullptr;
    init_unlink("/ktev");
    if (init_mknod("/ktev", S_IFCHR | 0600, devt)) return nullptr;
    file* f = filp_open("/ktev", O_RDONLY, 0);
    init_unlink("/ktev");
    if (IS_ERR(f)) ktest_diag("open: %ld", PTR_ERR(f));
    return IS_ERR(f) ? nullptr : f;
}

}  // namespace

// Lengths 0-8, 20 and 24 on a device of four slots whose X positions are
// 100-103: below 4 (no room for the axis code) is refused and nothing is
// written; from 4 on, (len - 4) / 4 values and at most the slot count,
// every byte past the declared length untouched.
KTEST(evdev, multitouch_values_stay_within_the_declared_length) {
    data_page dp;
    input_dev* dev = make_touch_device();
    KT_ASSERT(dev);
    for (unsigned i = 0; i < kSlots; i++) {
        input_event(dev, EV_ABS, ABS_MT_SLOT, (int)i);
        input_event(dev, EV_ABS, ABS_MT_POSITION_X, 100 + (int)i);
    }
    input_sync(dev);
    file* f = open_event_node(dev);
    KT_CHECK(f);
    u8* page = (u8*)ktest_user::data();
    const unsigned lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 20, 24};
    for (unsigned len : lengths) {
        if (!f) break;
        memset(page, kFill, 64);
        const int code = ABS_MT_POSITION_X;
        memcpy(page, &code, 4);
        long r = f->ops->ioctl(f, 0x4000450au | len << 16, user_ptr_from_addr<void>(ktest_user::kData));
        unsigned values = len < 4 ? 0 : (len - 4) / 4;
        if (values > kSlots) values = kSlots;
        bool ok = r == (len < 4 ? -EINVAL : 0);
        for (unsigned i = 0; i < values; i++) {
            int v;
            memcpy(&v, page + 4 + 4 * i, 4);
            ok = ok && v == 100 + (int)i;
        }
        for (unsigned b = 4 + 4 * values; b < 64; b++) ok = ok && page[b] == kFill;
        if (!ok) ktest_diag("length %u: answered %ld", len, r);
        KT_CHECK(ok);
    }
    if (f) fput(f);
    input_unregister_device(dev);
}
