// Device events: unit attentions and media changes of a SCSI device become
// "change" uevents of its bus device, sent from the device's event work.
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

#include "scsi_priv.h"

// Events reach the work item in two ways: as an allocated record on event_list, guarded by
// event_lock, or as a bit in pending_events, which the reporter sets without allocating. The work
// turns set bits into records first, then drains the list and emits each record outside the lock.
// A posted record belongs to the list, and the code that unlinks it frees it.
// scsi_device_events_init has to run before any post, since it sets up the list, lock and work.
scsi_device_event* scsi_device_event_alloc(u32 type, gfp_t gfp) {
    auto* evt = (scsi_device_event*)kzalloc(sizeof(scsi_device_event), gfp);
    if (!evt) return nullptr;
    INIT_LIST_HEAD(&evt->node);
    evt->type = type;
    return evt;
}

void scsi_device_event_post(scsi_device* sdev, scsi_device_event* evt) {
    {
        spinlock_irqsave_guard g(&sdev->event_lock);
        list_add_tail(&evt->node, &sdev->event_list);
    }
    schedule_work(&sdev->event_work);
}

void scsi_device_event_send(scsi_device* sdev, u32 type, gfp_t gfp) {
    scsi_device_event* evt = scsi_device_event_alloc(type, gfp);
    if (!evt) {
        sdev_printk(KERN_ERR, sdev, "event %d eaten due to OOM\n", (int)type);
        return;
    }
    scsi_device_event_post(sdev, evt);
}

void scsi_device_event_pending(scsi_device* sdev, u32 type) {
    if (type < 1 || type > SDEV_EVT_LAST) return;
    // Reports of one type made before the work clears its bit merge into a single event.
    set_bit(type, &sdev->pending_events);
    schedule_work(&sdev->event_work);
}

static void scsi_device_event_emit(scsi_device* sdev, scsi_device_event* evt) {
    static const char* const vars[] = {
        nullptr,
        "SDEV_MEDIA_CHANGE=1",
        "SDEV_UA=INQUIRY_DATA_HAS_CHANGED",
        "SDEV_UA=CAPACITY_DATA_HAS_CHANGED",
        "SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED",
        "SDEV_UA=MODE_PARAMETERS_CHANGED",
        "SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED",
        "SDEV_UA=ASYMMETRIC_ACCESS_STATE_CHANGED",
        "SDEV_UA=POWER_ON_RESET_OCCURRED",
    };
    char* envp[2] = {nullptr, nullptr};
    if (evt->type == SDEV_EVT_INQUIRY_CHANGE_REPORTED) scsi_rescan_lun(sdev);
    // A type out of range leaves envp empty, so the uevent still goes out, without a variable.
    if (evt->type >= 1 && evt->type <= SDEV_EVT_LAST) envp[0] = const_cast<char*>(vars[evt->type]);
    kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

static void scsi_device_event_work(work_item* w) {
    scsi_device* sdev = container_of(w, scsi_device, event_work);
    for (u32 type = 1; type <= SDEV_EVT_LAST; ++type)
        if (test_and_clear_bit(type, &sdev->pending_events)) scsi_device_event_send(sdev, type, GFP_KERNEL);
    for (;;) {
        LIST_HEAD(events);
        {
            spinlock_irqsave_guard g(&sdev->event_lock);
            // Taking the whole list at once keeps the lock short; the outer loop picks up events
            // posted during emission.
            list_splice_init(&sdev->event_list, &events);
        }
        if (list_empty(&events)) return;
        while (!list_empty(&events)) {
            scsi_device_event* evt = list_first_entry(&events, scsi_device_event, node);
            list_del(&evt->node);
            scsi_device_event_emit(sdev, evt);
            kfree(evt);
        }
    }
}

void scsi_device_events_init(scsi_device* sdev) {
    INIT_LIST_HEAD(&sdev->event_list);
    spin_lock_init(&sdev->event_lock);
    INIT_WORK(&sdev->event_work, scsi_device_event_work);
}

void scsi_device_events_drop(scsi_device* sdev) {
    // Wait before taking event_lock: a running work needs that lock to finish, so waiting with it
    // held could deadlock.
    cancel_work_sync(&sdev->event_work);
    spinlock_irqsave_guard g(&sdev->event_lock);
    while (!list_empty(&sdev->event_list)) {
        scsi_device_event* evt = list_first_entry(&sdev->event_list, scsi_device_event, node);
        list_del(&evt->node);
        kfree(evt);
    }
}
