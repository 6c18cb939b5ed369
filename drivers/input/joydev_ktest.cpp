// The joystick device's 12-byte whole-state read: an event that arrives
// while the state is taken lands wholly before or wholly after it, never
// between the buttons and the axes.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/input.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "input-core.h"

namespace {

struct user_space {
    mm_struct* saved;
    mm_struct* mm;
    user_space() : saved(current->mm), mm(mm_allocate()) { mm_use(mm); }
    ~user_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
};

struct legacy_state {
    u32 buttons;
    int x, y;
};

bool held_back;

// The pad's new state: the first button down, the stick right and up.
void pad_moves(input_dev* dev) {
    input_report_key(dev, BTN_A, 1);
    input_report_abs(dev, ABS_X, 255);
    input_report_abs(dev, ABS_Y, 0);
    input_sync(dev);
}

// The pad's interrupt arriving while the read takes the state: taken at
// once, unless the read holds the device's event lock with interrupts
// off, when it waits until the lock is let go.
void interrupt_during_copy(input_dev* dev) {
    if (irqs_disabled() && dev->event_lock.rlock.owner == current) held_back = true;
    else pad_moves(dev);
}

int find_js(device* dev, void* out) {
    if (strncmp(dev_name(dev), "js", 2)) return 0;
    *(u32*)out = dev->devt;
    return 1;
}

long read_state(file* f, unsigned long ubuf, legacy_state* st) {
    s64 pos = 0;
    local_irq_enable();
    long n = f->ops->read(f, as_user_ptr<char>((char*)ubuf), sizeof(*st), &pos);
    local_irq_disable();
    if (n == (long)sizeof(*st) && copy_from_user(st, user_ptr_from_addr<const void>(ubuf), sizeof(*st))) return -EFAULT;
    return n;
}

}  // namespace

KTEST(joydev, whole_state_read_is_of_one_moment) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    dev->name = "ktest pad";
    input_set_capability(dev, EV_KEY, BTN_A);
    input_set_abs_params(dev, ABS_X, 0, 255, 0, 0);
    input_set_abs_params(dev, ABS_Y, 0, 255, 0, 0);
    dev->absinfo[ABS_X].value = 127;
    dev->absinfo[ABS_Y].value = 127;
    if (input_register_device(dev)) {
        input_free_device(dev);
        KT_ASSERT(false);
    }
    u32 devt = 0;
    KT_CHECK_EQ(device_for_each_child(&dev->dev, &devt, find_js), 1);
    init_unlink("/ktjs");
    KT_ASSERT(init_mknod("/ktjs", S_IFCHR | 0600, devt) == 0);
    file* f = filp_open("/ktjs", O_RDONLY, 0);
    init_unlink("/ktjs");
    KT_ASSERT(!IS_ERR(f));
    {
        user_space s;
        unsigned long ubuf = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        KT_ASSERT(!IS_ERR_VALUE(ubuf));
        held_back = false;
        joydev_legacy_copy_hook = interrupt_during_copy;
        legacy_state st = {~0u, -1, -1};
        long n = read_state(f, ubuf, &st);
        joydev_legacy_copy_hook = nullptr;
        if (held_back) pad_moves(dev);
        KT_CHECK_EQ(n, 12);
        // The moment before the event: no button, the stick centred (127
        // corrects to 0, which reads 128).
        KT_CHECK_EQ(st.buttons, 0u);
        KT_CHECK_EQ(st.x, 128);
        KT_CHECK_EQ(st.y, 128);
        KT_CHECK(held_back);
        // The moment after: the button down, x at 32767 reads 255, y at
        // -32767 reads 1.
        KT_CHECK_EQ(read_state(f, ubuf, &st), 12);
        KT_CHECK_EQ(st.buttons, 1u);
        KT_CHECK_EQ(st.x, 255);
        KT_CHECK_EQ(st.y, 1);
    }
    filp_close(f, nullptr);
    input_unregister_device(dev);
}
