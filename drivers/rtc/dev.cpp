// The RTC character devices: one opener at a time, event words read as
// four bytes, and the RTC ioctls.
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/rtc.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "rtc-core.h"

// Turns file operations on a clock's character device into calls on the class interface.
// rtc_dev_open finds the rtc_dev and keeps it in the file for the other handlers; events gather in
// irq_data and wake sleepers on irq_queue, and a read takes the whole word and clears it. Ioctls
// check permission and ops under ops_lock, then either finish under it or drop it for functions
// that lock for themselves. rtc_dev_init has to reserve the number region before rtc_dev_prepare
// can give a clock its device number.
#define RTC_DEV_MAX 16

// Ioctl numbers as encoded on this processor.
#define RTC_AIE_ON 0x20007001u
#define RTC_AIE_OFF 0x20007002u
#define RTC_UIE_ON 0x20007003u
#define RTC_UIE_OFF 0x20007004u
#define RTC_PIE_ON 0x20007005u
#define RTC_PIE_OFF 0x20007006u
#define RTC_ALM_SET 0x80247007u
#define RTC_ALM_READ 0x40247008u
#define RTC_RD_TIME 0x40247009u
#define RTC_SET_TIME 0x8024700au
#define RTC_IRQP_READ 0x4004700bu
#define RTC_IRQP_SET 0x8004700cu
#define RTC_EPOCH_SET 0x8004700eu
#define RTC_WKALM_SET 0x8028700fu
#define RTC_WKALM_RD 0x40287010u
#define RTC_PARAM_GET 0x80187013u
#define RTC_PARAM_SET 0x80187014u

namespace {
u32 rtc_devt;  // first number of the region; 0 when there is none

rtc_dev* rtc_of_file(file* f) { return (rtc_dev*)f->private_data; }

int rtc_dev_open(inode* i, file* f) {
    rtc_dev* rtc = container_of((cdev*)i->i_special, rtc_dev, char_dev);
    // The old flag value decides: whoever sets the bit first gets the device, and a second opener
    // gets -EBUSY. The acquire order pairs with the release in rtc_dev_release, so a new opener
    // sees what the last one wrote.
    if (__atomic_fetch_or(&rtc->flags, 1ul << RTC_DEV_BUSY, __ATOMIC_ACQUIRE) & (1ul << RTC_DEV_BUSY))
        return -EBUSY;
    f->private_data = rtc;
    stream_open(i, f);
    spinlock_irq_guard g(&rtc->irq_lock);
    // Events from before this open are dropped, so a first read waits for a new one.
    rtc->irq_data = 0;
    return 0;
}

long rtc_dev_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    rtc_dev* rtc = rtc_of_file(f);
    if (count < sizeof(u32)) return -EINVAL;
    unsigned long data = 0;
    long ret = 0;
    for (;;) {
        {
            // Taking and clearing the word under one hold of irq_lock means an event added by
            // rtc_handle_legacy_irq cannot fall between the two and be lost.
            spinlock_irq_guard g(&rtc->irq_lock);
            data = rtc->irq_data;
            rtc->irq_data = 0;
        }
        // Data is tested before O_NONBLOCK and signals, so an event that is already there is
        // returned in either case.
        if (data) break;
        if (f->open_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // The wait looks at irq_data without the lock, so waking is only a hint; the loop goes
        // round to take the word under the lock and sleeps again if it is zero.
        int err = wait_event_interruptible(rtc->irq_queue, rtc->irq_data != 0);
        if (err) {
            ret = -ERESTARTSYS;
            break;
        }
    }
    if (ret) return ret;
    u32 word = (u32)data;
    if (copy_to_user(buf, &word, sizeof(word))) return -EFAULT;
    return sizeof(word);
}

u32 rtc_dev_poll(file* f, poll_table* pt) {
    rtc_dev* rtc = rtc_of_file(f);
    // The queue is registered before irq_data is tested, so an event arriving in between still
    // wakes the poller.
    poll_wait(f, &rtc->irq_queue, pt);
    return rtc->irq_data ? POLLIN | POLLRDNORM : 0;
}

// A time of day for the alarm: today, or tomorrow when today's has passed.
long rtc_alarm_time_of_day(rtc_dev* rtc, rtc_wkalrm* alarm) {
    // Only the hour, minute and second are used from the caller; the date comes from the clock.
    // The alarm is stored disabled, and RTC_AIE_ON queues it later.
    alarm->enabled = 0;
    alarm->pending = 0;
    alarm->time.tm_wday = -1;
    alarm->time.tm_yday = -1;
    alarm->time.tm_isdst = -1;
    rtc_time tm;
    long err = rtc_time_get(rtc, &tm);
    if (err < 0) return err;
    time64_t now = rtc_tm_to_time64(&tm);
    alarm->time.tm_mday = tm.tm_mday;
    alarm->time.tm_mon = tm.tm_mon;
    alarm->time.tm_year = tm.tm_year;
    err = rtc_valid_tm(&alarm->time);
    if (err < 0) return err;
    time64_t then = rtc_tm_to_time64(&alarm->time);
    // At 22:00 an alarm for 06:30 is already past, so it takes the date of 24 hours from now.
    // Going through seconds lets the month and year roll over, as from 31 December to 1 January.
    // An alarm equal to the present second keeps today's date.
    if (then < now) {
        rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
        alarm->time.tm_mday = tm.tm_mday;
        alarm->time.tm_mon = tm.tm_mon;
        alarm->time.tm_year = tm.tm_year;
    }
    return rtc_alarm_put(rtc, alarm);
}

long rtc_param_ioctl(rtc_dev* rtc, unsigned cmd, user_ptr<void> uarg) {
    rtc_param param;
    if (copy_from_user(&param, uarg, sizeof(param))) return -EFAULT;
    long err = 0;
    if (cmd == RTC_PARAM_GET) {
        switch (param.param) {
        case RTC_PARAM_FEATURES:
            if (param.index) return -EINVAL;
            param.uvalue = rtc->features;
            break;
        case RTC_PARAM_CORRECTION: {
            if (param.index) return -EINVAL;
            long offset = 0;
            err = rtc_offset_get(rtc, &offset);
            param.svalue = offset;
            break;
        }
        default:
            err = rtc->ops->param_get ? rtc->ops->param_get(rtc->dev.parent, &param) : -EINVAL;
        }
        // The structure is copied back only on success, so a failed request leaves the caller's
        // copy unchanged.
        if (!err && copy_to_user(uarg, &param, sizeof(param))) return -EFAULT;
        return err;
    }
    switch (param.param) {
    case RTC_PARAM_FEATURES:
        return -EINVAL;
    case RTC_PARAM_CORRECTION:
        if (param.index) return -EINVAL;
        return rtc_offset_put(rtc, (long)param.svalue);
    default:
        return rtc->ops->param_set ? rtc->ops->param_set(rtc->dev.parent, &param) : -EINVAL;
    }
}

long rtc_dev_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    rtc_dev* rtc = rtc_of_file(f);
    user_ptr<void> uarg = arg;
    // Unregistering clears ops under this same lock, so the null test below cannot race with it.
    long err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err) return err;
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
    case RTC_PARAM_SET:
        if (!capable(CAP_SYS_TIME)) err = -EACCES;
        break;
    case RTC_IRQP_SET:
        // The argument is the frequency itself, not a pointer. With the initial limit of 64, a
        // request for 64 passes and 65 needs CAP_SYS_RESOURCE. Zero and negative values pass here
        // and are refused by rtc_pie_frequency_put.
        if ((int)user_ptr_addr(arg) > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) err = -EACCES;
        break;
    case RTC_PIE_ON:
        // A privileged caller may have left a frequency above the limit, so switching on is
        // checked as well as setting.
        if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) err = -EACCES;
        break;
    }
    if (err) goto done;
    if (!rtc->ops) {
        err = -ENODEV;
        goto done;
    }
    // Requests that take the operations lock themselves run without it.
    switch (cmd) {
    case RTC_ALM_READ: {
        // The mutex is not recursive, so holding it across rtc_alarm_get would deadlock. Cases
        // that unlock return directly, because done would unlock a second time.
        mutex_unlock(&rtc->ops_lock);
        rtc_wkalrm alarm;
        err = rtc_alarm_get(rtc, &alarm);
        if (err < 0) return err;
        return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
    }
    case RTC_ALM_SET: {
        mutex_unlock(&rtc->ops_lock);
        rtc_wkalrm alarm;
        memset(&alarm, 0, sizeof(alarm));
        if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time))) return -EFAULT;
        return rtc_alarm_time_of_day(rtc, &alarm);
    }
    case RTC_RD_TIME: {
        mutex_unlock(&rtc->ops_lock);
        rtc_time tm;
        err = rtc_time_get(rtc, &tm);
        if (err < 0) return err;
        return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
    }
    case RTC_SET_TIME: {
        mutex_unlock(&rtc->ops_lock);
        rtc_time tm;
        if (copy_from_user(&tm, uarg, sizeof(tm))) return -EFAULT;
        return rtc_time_put(rtc, &tm);
    }
    case RTC_PIE_ON:
        // rtc_pie_switch does not take ops_lock, so the lock stays held and keeps other ioctls
        // from changing irq_freq or pie_enabled meanwhile.
        err = rtc_pie_switch(rtc, 1);
        break;
    case RTC_PIE_OFF:
        err = rtc_pie_switch(rtc, 0);
        break;
    case RTC_AIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_switch(rtc, 1);
    case RTC_AIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_switch(rtc, 0);
    case RTC_UIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_switch(rtc, 1);
    case RTC_UIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_switch(rtc, 0);
    case RTC_IRQP_SET:
        err = rtc_pie_frequency_put(rtc, (int)user_ptr_addr(arg));
        break;
    case RTC_IRQP_READ: {
        u32 freq = (u32)rtc->irq_freq;
        err = copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
        break;
    }
    case RTC_WKALM_SET: {
        mutex_unlock(&rtc->ops_lock);
        rtc_wkalrm alarm;
        if (copy_from_user(&alarm, uarg, sizeof(alarm))) return -EFAULT;
        return rtc_alarm_put(rtc, &alarm);
    }
    case RTC_WKALM_RD: {
        mutex_unlock(&rtc->ops_lock);
        rtc_wkalrm alarm;
        err = rtc_alarm_get(rtc, &alarm);
        if (err < 0) return err;
        return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
    }
    case RTC_PARAM_GET:
    case RTC_PARAM_SET:
        mutex_unlock(&rtc->ops_lock);
        return rtc_param_ioctl(rtc, cmd, uarg);
    default:
        if (rtc->ops->ioctl) {
            // The driver's handler runs with ops_lock held and so must not call interface
            // functions that take it. Its -ENOIOCTLCMD becomes -ENOTTY, the usual answer to user
            // space for an unknown request.
            err = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
            if (err == -ENOIOCTLCMD) err = -ENOTTY;
        } else {
            err = -ENOTTY;
        }
        break;
    }
done:
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_dev_fasync(int fd, file* f, int on) {
    rtc_dev* rtc = rtc_of_file(f);
    return fasync_helper(fd, f, on, &rtc->async_queue);
}

int rtc_dev_release(inode*, file* f) {
    rtc_dev* rtc = rtc_of_file(f);
    // The update event stops with its opener; the alarm stays.
    rtc_dev_ioctl(f, RTC_UIE_OFF, user_ptr<void>{});
    // This still stops the event when the ioctl gave up early, for example with -ENODEV on a null
    // ops. If the event is already off, it returns without further work.
    rtc_update_irq_switch(rtc, 0);
    rtc_pie_switch(rtc, 0);
    // The busy bit is cleared last, so no new opener gets in while the events of the old one are
    // being stopped.
    __atomic_fetch_and(&rtc->flags, ~(1ul << RTC_DEV_BUSY), __ATOMIC_RELEASE);
    return 0;
}

const file_ops rtc_dev_fops = {
    .read = rtc_dev_read,
    .poll = rtc_dev_poll,
    .ioctl = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .fasync = rtc_dev_fasync,
};
}  // namespace

void rtc_dev_prepare(rtc_dev* rtc) {
    if (!rtc_devt) {
        rtc->flags |= 1ul << RTC_NO_CDEV;
        return;
    }
    // The region holds 16 numbers, so ids 0 to 15 get a character device; a clock with id 16 is
    // still registered, but without one.
    if (rtc->id >= RTC_DEV_MAX) {
        rtc->flags |= 1ul << RTC_NO_CDEV;
        return;
    }
    rtc->dev.devt = rtc_devt + (u32)rtc->id;
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

void rtc_dev_init() {
    u32 devt;
    if (alloc_chrdev_region(&devt, 0, RTC_DEV_MAX, "rtc") < 0) {
        // A failure here is not passed on: rtc_devt stays 0, and rtc_dev_prepare then marks each
        // clock as having no character device.
        pr_err("rtc_core: failed to allocate char dev region\n");
        return;
    }
    rtc_devt = devt;
}
