// SCSI scanning: targets and logical units of a host found by INQUIRY,
// added with their device flags, configured by the host and handed to
// the upper-level drivers.
#include <orvex/async.h>
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// Caps the one-by-one LUN walk in scsi_sequential_lun_scan unless device flags lift it. LUNs named
// by REPORT LUNS are checked against the host's max_lun instead.
u64 scsi_scan_max_luns = 512;
// Multiplied by 1000 with 500 added before it reaches scsi_execute_cmd, so the default of 20 is
// passed as 20500.
static unsigned scsi_inq_timeout = 20;
module_param_named_prefix("scsi_mod", max_luns, scsi_scan_max_luns, ullong, 0644);
module_param_named_prefix("scsi_mod", inq_timeout, scsi_inq_timeout, uint, 0644);
// "sync", "async", or "none"/"manual" (no automatic scan).
char scsi_scan_type[7] = "sync";
// The size recorded here is that of the array: seven bytes, just enough for "manual" and its NUL.
// A longer mode name needs a larger array.
static const param_string_desc scan_type_desc = {sizeof(scsi_scan_type), scsi_scan_type};
define_param_entry(scsi_mod_scan, "scsi_mod.scan", &param_ops_string, &scan_type_desc, 0644, -1, 0);

// Hosts scanning in the background, in the order they started; each
// record's completion says the one before it has finished.
struct async_scan_data {
    list_head list;
    // Stays null in the record scsi_wait_async_scans queues, since a waiter scans no host. Code
    // walking the list must allow for that.
    scsi_host* shost;
    // Completed at once when the record joins an empty list, otherwise by whoever leaves the list
    // ahead of it.
    completion prev_finished;
};
// A queue of turns: the record at the head is the one allowed to finish. Adding, removing and
// testing for empty happen under async_scan_lock, so a new record can't miss its wake-up.
static LIST_HEAD(scanning_hosts);
static DEFINE_SPINLOCK(async_scan_lock);

// TARGET_PRESENT means something answered but this LUN holds no usable unit. The probed device is
// dropped, yet scsi_scan_target still goes on to look for other LUNs, which it doesn't do after
// NO_RESPONSE.
enum { SCSI_SCAN_NO_RESPONSE = 0, SCSI_SCAN_TARGET_PRESENT = 1, SCSI_SCAN_LUN_PRESENT = 2 };

// Finds or creates the target for a channel and id. The caller gets two references, one on
// reap_ref and one on the embedded device, and must give back both, with scsi_target_drop_reap_ref
// and put_device.
scsi_target* scsi_alloc_target(device* parent, unsigned channel, unsigned id) {
    scsi_host* host = dev_to_shost(parent);
    for (;;) {
        scsi_target* found = nullptr;
        {
            spinlock_irqsave_guard g(host->host_lock);
            scsi_target* t;
            list_for_each_entry(t, &host->__targets, siblings) {
                if (t->channel == channel && t->id == id) {
                    found = t;
                    break;
                }
            }
            // A count of zero marks a target being removed that is still on the list. It can't be
            // revived, so the loop sleeps outside the lock and looks again until
            // scsi_target_drop_reap_ref has unlinked it; only then is a new one made for the same
            // id.
            if (found && atomic_read(&found->reap_ref) > 0) {
                atomic_inc(&found->reap_ref);
                get_device(&found->dev);
                return found;
            }
        }
        if (!found) break;
        msleep(1);
    }
    auto* t = (scsi_target*)kzalloc(sizeof(scsi_target), GFP_KERNEL);
    if (!t) {
        pr_err("%s: allocation failure\n", "scsi_alloc_target");
        return nullptr;
    }
    t->channel = channel;
    t->id = id;
    // This first count belongs to the caller. In a scan that finds one LUN it goes 1, then 2 in
    // scsi_alloc_sdev, back to 1 when the scan lets go, and 0 when the device is freed, which
    // removes the target.
    atomic_set(&t->reap_ref, 1);
    INIT_LIST_HEAD(&t->siblings);
    INIT_LIST_HEAD(&t->devices);
    t->state = STARGET_CREATED;
    // A starting value; scsi_inquire_lun overwrites it with the level of the unit that answered.
    t->scsi_level = 3;
    t->max_target_blocked = 3;
    scsi_target_init_device(t, parent);
    {
        spinlock_irqsave_guard g(host->host_lock);
        list_add_tail(&t->siblings, &host->__targets);
    }
    if (host->hostt->target_alloc) {
        int err = host->hostt->target_alloc(t);
        if (err) {
            // -ENXIO is the driver's way to say there is no such target, so it is not logged.
            // Other errors are, but the caller sees null in both cases.
            if (err != -ENXIO) dev_err(&t->dev, "target allocation failed, error %d\n", err);
            scsi_target_drop_reap_ref(t);
            return nullptr;
        }
    }
    get_device(&t->dev);
    return t;
}

// Gives up one hold on the target and, with the last one, takes it down. The state becomes
// STARGET_DEL before the unlink, and the unlink is what lets a waiting scsi_alloc_target go on.
void scsi_target_drop_reap_ref(scsi_target* t) {
    if (atomic_dec_return(&t->reap_ref) > 0) return;
    scsi_host* host = dev_to_shost(t->dev.parent);
    // A target still in one of the created states was not added to the device tree, for instance
    // after a failed target_alloc, so device_del must be skipped for it.
    bool shown = t->state != STARGET_CREATED && t->state != STARGET_CREATED_REMOVE;
    if (shown) device_del(&t->dev);
    t->state = STARGET_DEL;
    {
        spinlock_irqsave_guard g(host->host_lock);
        // The driver's hook runs with host_lock held and interrupts off, so it must not sleep.
        if (host->hostt->target_destroy) host->hostt->target_destroy(t);
        list_del_init(&t->siblings);
    }
    put_device(&t->dev);
}

// Builds a device for one LUN, links it to host and target and lets the driver prepare it. Null is
// returned on failure, with what was set up already released. The result is in SDEV_CREATED;
// scsi_add_lun moves it on once INQUIRY has answered.
scsi_device* scsi_alloc_sdev(scsi_target* t, u64 lun, void* hostdata) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    auto* sdev = (scsi_device*)kzalloc(sizeof(scsi_device), GFP_KERNEL);
    if (!sdev) {
        pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
               "scsi_alloc_sdev");
        return nullptr;
    }
    // Placeholder names, five bytes each with the NUL, shown until scsi_add_lun copies the real
    // ones.
    memcpy(sdev->vendor, "null", 5);
    memcpy(sdev->model, "null", 5);
    memcpy(sdev->rev, "null", 5);
    sdev->host = host;
    sdev->queue_ramp_up_period = 120000;
    sdev->id = t->id;
    sdev->lun = lun;
    sdev->channel = t->channel;
    mutex_init(&sdev->state_mutex);
    mutex_init(&sdev->inquiry_mutex);
    sdev->sdev_state = SDEV_CREATED;
    INIT_LIST_HEAD(&sdev->siblings);
    INIT_LIST_HEAD(&sdev->same_target_siblings);
    INIT_LIST_HEAD(&sdev->starved_entry);
    scsi_device_events_init(sdev);
    sdev->sdev_target = t;
    sdev->hostdata = hostdata;
    sdev->max_device_blocked = 3;
    sdev->type = -1;
    // Set until the unit has proved itself: scsi_add_lun clears it unless BLIST_BORKEN is given,
    // and scsi_get_pseudo_sdev clears it by hand because its device gets no INQUIRY.
    sdev->borken = 1;
    sdev->sg_reserved_size = 0x7fffffff;
    sdev->eh_timeout = 10000;

    queue_limits_record lim{};
    scsi_init_queue_limits(host, &lim);
    request_queue* q = blk_mq_queue_create(&host->tag_set, &lim, sdev);
    if (IS_ERR(q)) {
        // Nothing else refers to the device yet: no target count, no tag set hold, no list entry.
        // A plain kfree is enough here, while the failures further down need scsi_device_teardown.
        kfree(sdev);
        pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
               "scsi_alloc_sdev");
        return nullptr;
    }
    sdev->request_queue = q;
    scsi_host_get_tag_set(host);  // the queue's tags come from the host's set
    atomic_inc(&t->reap_ref);  // each device keeps its target alive
    scsi_device_sysfs_init(sdev, &t->dev);
    {
        spinlock_irqsave_guard g(host->host_lock);
        list_add_tail(&sdev->siblings, &host->__devices);
        list_add_tail(&sdev->same_target_siblings, &t->devices);
    }
    // Must come before the first scsi_device_teardown below, which flushes and cancels this work
    // item.
    INIT_WORK(&sdev->requeue_work, scsi_requeue_work_run);
    if (scsi_device_is_pseudo(sdev)) return sdev;  // no budget, no depth, nothing for the driver
    // A host that leaves cmd_per_lun at 0 gets a depth of 1, so the queue can still carry the
    // INQUIRY.
    scsi_set_queue_depth(sdev, host->cmd_per_lun ? host->cmd_per_lun : 1);
    if (scsi_budget_map_init(sdev)) {
        pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
               "scsi_alloc_sdev");
        scsi_device_teardown(sdev);
        return nullptr;
    }
    if (host->hostt->sdev_init) {
        int err = host->hostt->sdev_init(sdev);
        if (err) {
            if (err != -ENXIO)
                pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
                       "scsi_alloc_sdev");
            scsi_device_teardown(sdev);
            return nullptr;
        }
    }
    return sdev;
}

// Releases the memory of a device and what hangs off it. It is unlinked from both lists under
// host_lock first, so that a walker of those lists can't meet an entry that is being freed.
void scsi_free_sdev(scsi_device* sdev) {
    scsi_host* host = sdev->host;
    {
        spinlock_irqsave_guard g(host->host_lock);
        list_del_init(&sdev->siblings);
        list_del_init(&sdev->same_target_siblings);
    }
    if (sdev->request_queue) blk_put_queue(sdev->request_queue);
    scsi_device_events_drop(sdev);
    scsi_budget_map_free(sdev);
    kfree(sdev->inquiry);
    scsi_free_vpd_cache(sdev);
    // Target and parent are read out before kfree because both pointers live inside the device.
    // The target's count is dropped after that, since it may be the last one and take the target
    // down.
    scsi_target* t = sdev->sdev_target;
    device* parent = sdev->sdev_gendev.parent;
    kfree(sdev);
    if (t) scsi_target_drop_reap_ref(t);
    if (parent) put_device(parent);
}

// Makes a device that stands for no real unit. Its id is max_id, one past the range
// scsi_scan_selected walks or accepts, so a scan can't collide with it: with max_id 16, scans
// cover 0 to 15 and this one is 16.
scsi_device* scsi_get_pseudo_sdev(scsi_host* host) {
    if (!scsi_host_scan_permitted(host)) return nullptr;
    scsi_target* t = scsi_alloc_target(&host->shost_gendev, 0, host->max_id);
    if (!t) return nullptr;
    scsi_device* sdev = scsi_alloc_sdev(t, ~0ull, nullptr);
    if (sdev) sdev->borken = 0;
    // The device holds the target from now on.
    scsi_target_drop_reap_ref(t);
    put_device(&t->dev);
    return sdev;
}

// Takes a device out of service in a fixed order: state, device tree, queue, driver, reference.
// Scans started by scsi_scan_selected already hold scan_mutex and call this directly, as going
// through scsi_device_remove would lock it a second time.
void scsi_device_teardown(scsi_device* sdev) {
    {
        mutex_guard m(&sdev->state_mutex);
        // Makes a repeated call harmless, for example when a device was already removed by another
        // path.
        if (sdev->sdev_state == SDEV_DEL) return;
        // A nonzero result means the change was refused. A state that can't go to SDEV_CANCEL is
        // moved straight to SDEV_DEL.
        if (scsi_device_change_state(sdev, SDEV_CANCEL)) scsi_device_change_state(sdev, SDEV_DEL);
    }
    if (sdev->is_visible) {
        device_del(&sdev->sdev_dev);
        device_del(&sdev->sdev_gendev);
        put_device(&sdev->sdev_dev);
    }
    {
        mutex_guard m(&sdev->state_mutex);
        scsi_device_change_state(sdev, SDEV_DEL);
    }
    blk_mq_run_hw_queues(sdev->request_queue, false);
    // A requeue already under way has to end while the queue exists, hence the flush before the
    // destroy.
    flush_work(&sdev->requeue_work);
    blk_mq_queue_destroy(sdev->request_queue);
    // Pairs with scsi_host_get_tag_set in scsi_alloc_sdev and must follow the destroy, because the
    // queue uses the host's tags until then.
    scsi_host_put_tag_set(sdev->host);
    // A kick queued while draining has no queue left to run; it held a reference.
    if (cancel_work_sync(&sdev->requeue_work)) put_device(&sdev->sdev_gendev);
    const scsi_host_tmpl* tmpl = sdev->host->hostt;
    // Pseudo devices left scsi_alloc_sdev before sdev_init, so the driver holds nothing to destroy
    // for them.
    if (!scsi_device_is_pseudo(sdev) && tmpl->sdev_destroy) tmpl->sdev_destroy(sdev);
    put_device(&sdev->sdev_gendev);
}

void scsi_device_remove(scsi_device* sdev) {
    mutex_guard m(&sdev->host->scan_mutex);
    scsi_device_teardown(sdev);
}

// Removes the devices of a host one at a time. host_lock can't be held across a removal, which
// sleeps, so the search restarts at the head each time; removed devices are passed over by their
// SDEV_DEL state. The pseudo device is kept for last.
void scsi_host_forget(scsi_host* host) {
    for (;;) {
        scsi_device* victim = nullptr;
        {
            spinlock_irqsave_guard g(host->host_lock);
            scsi_device* sdev;
            list_for_each_entry(sdev, &host->__devices, siblings) {
                if (sdev != host->pseudo_sdev && sdev->sdev_state != SDEV_DEL) {
                    victim = sdev;
                    break;
                }
            }
        }
        if (!victim) break;
        scsi_device_remove(victim);
    }
    if (scsi_device* pseudo = host->pseudo_sdev) {
        // Cleared before the removal so that the host no longer points at a device being torn
        // down.
        host->pseudo_sdev = nullptr;
        scsi_device_remove(pseudo);
    }
}

// Text fields: bytes outside the printable range and after a NUL become spaces.
static void clean_text(u8* p, int n) {
    bool after_nul = false;
    for (int i = 0; i < n; ++i) {
        if (!p[i]) after_nul = true;
        if (after_nul || p[i] < 0x20 || p[i] > 0x7e) p[i] = ' ';
    }
}

// Sends INQUIRY in up to three passes. The first asks for a short answer, the second for the full
// length the device reported, and the third returns to the short length if the long one failed.
// With 91 in byte 4 the full length is 91 + 5 = 96, so the sizes are 36, 96 and, if need be, 36
// again. A failure in pass 1 or 3 ends with -EIO.
static int scsi_inquire_lun(scsi_device* sdev, u8* buf, int* len_out, u64* bflags) {
    int first = sdev->inquiry_len ? sdev->inquiry_len : 36;
    int try_len = first;
    int response_len = 0;
    for (int pass = 1; pass <= 3; ++pass) {
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x28, 0x00, 0, 0},
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, 0x29, 0x00, 0, 0},
            {DID_TIME_OUT << 16, 0, 0, 0, 1, 0},
            {},
        };
        scsi_failures failures = {3, 0, defs};
        u8 cdb[6] = {INQUIRY, 0, 0, 0, (u8)try_len, 0};
        int result = 0, resid = 0;
        for (int i = 0; i < 3; ++i) {
            memset(buf, 0, (size_t)try_len);
            scsi_exec_args args{};
            args.resid = &resid;
            args.failures = &failures;
            result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, (unsigned)try_len,
                                      (int)(scsi_inq_timeout * 1000 + 500), 3, &args);
            // Success with the whole length left over means no data arrived. That is tried again,
            // up to three times, and so is not taken for a real answer at once.
            if (result || resid != try_len) break;
        }
        if (!result) {
            // Covers bytes 8 to 35: vendor (8), model (16) and revision (4). It has to precede the
            // flag lookup, which is given the vendor and model text.
            clean_text(buf + 8, 28);
            response_len = buf[4] + 5;
            // The length goes into one CDB byte. A device that reports 251 or more would need at
            // least 256, so the first length is used instead.
            if (response_len > 255) response_len = first;
            *bflags = scsi_devinfo_flags_get(sdev, (const char*)buf + 8, (const char*)buf + 16, 0);
            if (pass == 1) {
                int next;
                if (*bflags & BLIST_INQUIRY_36)
                    next = 36;
                else if (sdev->inquiry_len && response_len > sdev->inquiry_len && (buf[2] & 7) < 6)
                    next = sdev->inquiry_len;
                else
                    next = response_len;
                // A longer second pass is worth sending only if there is more to fetch; otherwise
                // the answer in hand is kept.
                if (next > try_len) {
                    try_len = next;
                    continue;
                }
            }
            break;
        }
        if (pass == 2) {
            sdev_printk(KERN_INFO, sdev,
                        "scsi scan: %d byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n", try_len);
            try_len = first;
            continue;
        }
        return -EIO;
    }
    // Neither more than was asked for nor more than the device says it has: 36 asked and 96
    // reported gives 36.
    int len = min(try_len, response_len);
    if (len < 36) {
        if (!sdev->host->short_inquiry) {
            shost_printk(KERN_INFO, sdev->host, "scsi scan: INQUIRY result too short (%d), using 36\n", len);
            sdev->host->short_inquiry = 1;
        }
        // scsi_add_lun reads the text up to byte 35, so the length is never taken as less than 36.
        // The warning is given once per host.
        len = 36;
    }
    *len_out = len;
    sdev->scsi_level = buf[2] & 0x0f;
    // Levels run one above the reported version from 2 on, leaving room for version 1 with
    // response format 1. Version 2 becomes 3 and version 5 becomes 6; version 1 becomes 2 with
    // that format and stays 1 without it. 0 stays 0, for unknown.
    if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (buf[3] & 0x0f) == 1)) sdev->scsi_level++;
    sdev->sdev_target->scsi_level = sdev->scsi_level;
    sdev->lun_in_cdb = sdev->scsi_level >= 1 && sdev->scsi_level <= 3 && !sdev->host->no_scsi2_lun_in_cdb;
    return 0;
}

// Fills the device from its INQUIRY data and flags, lets the driver configure it and, in a
// synchronous scan, makes it visible. Failures return SCSI_SCAN_NO_RESPONSE without undoing
// anything; the caller then tears the device down. Flags go back through bflagsp because the LUN
// scan that follows depends on them.
static int scsi_add_lun(scsi_device* sdev, u8* buf, int len, u64* bflagsp, bool async) {
    scsi_host* host = sdev->host;
    u64& bflags = *bflagsp;
    sdev->inquiry_len = (u8)len;
    // A device still being created can be probed twice, so an earlier copy may exist.
    kfree(sdev->inquiry);
    sdev->inquiry = (u8*)kmemdup(buf, (size_t)max(len, 36), GFP_KERNEL);
    if (!sdev->inquiry) return SCSI_SCAN_NO_RESPONSE;
    memcpy(sdev->vendor, buf + 8, 8);
    sdev->vendor[8] = 0;
    memcpy(sdev->model, buf + 16, 16);
    sdev->model[16] = 0;
    memcpy(sdev->rev, buf + 32, 4);
    sdev->rev[4] = 0;
    if (!memcmp(sdev->vendor, "ATA     ", 8)) sdev->allow_restart = 1, sdev->is_ata = 1;
    if (bflags & BLIST_ISROM) {
        sdev->type = TYPE_ROM;
        sdev->removable = 1;
    } else {
        sdev->type = buf[0] & 0x1f;
        sdev->removable = (buf[1] & 0x80) >> 7;
        if (scsi_is_wlun(sdev->lun) && sdev->type != TYPE_WLUN) {
            sdev_printk(KERN_WARNING, sdev,
                        "%s: correcting incorrect peripheral device type 0x%x for W-LUN 0x%16xhN\n", "scsi_add_lun",
                        sdev->type, (unsigned)sdev->lun);
            sdev->type = TYPE_WLUN;
        }
    }
    // Reduced-block devices and CD-ROMs are asked for their LUNs only when listed so.
    if ((sdev->type == TYPE_RBC || sdev->type == TYPE_ROM) && !(bflags & BLIST_REPORTLUN2))
        bflags |= BLIST_NOREPORTLUN;
    sdev->inq_periph_qual = (buf[0] >> 5) & 7;
    sdev->lockable = sdev->removable;
    sdev->soft_reset = (buf[7] & 1) && ((buf[3] & 7) == 2);
    // Byte 56 is looked at only if the answer reaches that far.
    sdev->ppr = sdev->scsi_level > 3 || (sdev->inquiry_len > 56 && (buf[56] & 0x04));
    sdev->wdtr = (buf[7] & 0x60) != 0;
    sdev->sdtr = (buf[7] & 0x10) != 0;
    sdev_printk(KERN_NOTICE, sdev, "%s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", scsi_device_type_name((unsigned)sdev->type),
                sdev->vendor, sdev->model, sdev->rev, sdev->inq_periph_qual, buf[2] & 7,
                (buf[3] & 0xf) == 1 ? " CCS" : "");
    if (sdev->scsi_level > 2 && (buf[7] & 2) && !(bflags & BLIST_NOTQ)) sdev->tagged_supported = sdev->simple_tags = 1;
    if (!(bflags & BLIST_BORKEN)) sdev->borken = 0;
    if (bflags & BLIST_NO_ULD_ATTACH) sdev->no_uld_attach = 1;
    if (bflags & BLIST_SELECT_NO_ATN) sdev->select_no_atn = 1;
    if (bflags & BLIST_NOSTARTONADD) sdev->no_start_on_add = 1;
    if (bflags & BLIST_SINGLELUN) sdev->sdev_target->single_lun = 1;
    sdev->use_10_for_rw = 1;
    {
        mutex_guard m(&sdev->state_mutex);
        // SDEV_RUNNING is the normal next state. A device that was blocked while being created may
        // not go there, so SDEV_BLOCK is tried before giving up.
        if (scsi_device_change_state(sdev, SDEV_RUNNING) && scsi_device_change_state(sdev, SDEV_BLOCK)) {
            sdev_printk(KERN_ERR, sdev, "in wrong state %s to complete scan\n",
                        scsi_device_state_name(sdev->sdev_state));
            return SCSI_SCAN_NO_RESPONSE;
        }
    }
    if (bflags & BLIST_NO_RSOC) sdev->no_report_opcodes = 1;
    // Comes after lockable was copied from removable, so that the flag wins.
    if (bflags & BLIST_NOT_LOCKABLE) sdev->lockable = 0;
    if (bflags & BLIST_RETRY_HWERROR) sdev->retry_hwerror = 1;
    if (bflags & BLIST_NO_DIF) sdev->no_dif = 1;
    if (bflags & BLIST_UNMAP_LIMIT_WS) sdev->unmap_limit_for_ws = 1;
    if (bflags & BLIST_IGN_MEDIA_CHANGE) sdev->ignore_media_change = 1;
    if (bflags & BLIST_NO_VPD_SIZE) sdev->no_vpd_size = 1;
    if (bflags & BLIST_TRY_VPD_PAGES) sdev->try_vpd_pages = 1;
    else if (bflags & BLIST_SKIP_VPD_PAGES) sdev->skip_vpd_pages = 1;
    sdev->eh_timeout = 10000;
    sdev->sdev_bflags = bflags;

    // Returns with limits_lock held. It is given up by the commit below or, if the driver refuses
    // the device, by the explicit unlock; each new way out in between must do the same.
    queue_limits_record lim = queue_limits_open_update(sdev->request_queue);
    // The flags can only lower the limit: 2048 becomes 512, and 256 stays 256. They are applied
    // before sdev_configure, so the driver sees the reduced value.
    if (bflags & BLIST_MAX_512) lim.max_hw_sectors = min(lim.max_hw_sectors, 512u);
    if (bflags & BLIST_MAX_1024) lim.max_hw_sectors = min(lim.max_hw_sectors, 1024u);
    if (host->hostt->sdev_configure) {
        int ret = host->hostt->sdev_configure(sdev, &lim);
        if (ret) {
            mutex_unlock(&sdev->request_queue->limits_lock);
            if (ret != -ENXIO) sdev_printk(KERN_ERR, sdev, "failed to configure device\n");
            return SCSI_SCAN_NO_RESPONSE;
        }
    }
    if (queue_limits_commit_update(sdev->request_queue, &lim)) {
        sdev_printk(KERN_ERR, sdev, "failed to apply queue limits.\n");
        return SCSI_SCAN_NO_RESPONSE;
    }
    // Recorded after sdev_configure, which may have changed the depth.
    sdev->max_queue_depth = sdev->queue_depth;
    if (sdev->scsi_level > 3 || sdev->try_vpd_pages) scsi_refresh_vpd_cache(sdev);
    scsi_cdl_detect(sdev);
    // In an asynchronous scan the device is shown when the scan finishes.
    if (async) return SCSI_SCAN_LUN_PRESENT;
    return scsi_device_make_visible(sdev) ? SCSI_SCAN_NO_RESPONSE : SCSI_SCAN_LUN_PRESENT;
}

bool scsi_host_scan_permitted(const scsi_host* host) {
    return host->shost_state == SHOST_RUNNING || host->shost_state == SHOST_RECOVERY;
}

// Probes one LUN of a target and adds it when INQUIRY finds a unit there;
// the device comes back with a reference when `sdev_out` asks for it.
static int scsi_probe_and_register_lun(scsi_target* t, u64 lun, u64* bflags_out, scsi_device** sdev_out, int mode) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    // A device found here comes with a reference, which is either handed on through sdev_out or
    // put back.
    scsi_device* sdev = scsi_device_lookup_in_host(host, t->channel, t->id, lun);
    if (sdev) {
        if (mode != SCSI_SCAN_INITIAL || (sdev->sdev_state != SDEV_CREATED && sdev->sdev_state != SDEV_CREATED_BLOCK)) {
            // No INQUIRY is sent for a known device, so its flags are looked up again from the
            // stored names.
            if (bflags_out) *bflags_out = scsi_devinfo_flags_get(sdev, sdev->vendor, sdev->model, 0);
            if (sdev_out)
                *sdev_out = sdev;
            else
                scsi_device_put(sdev);
            return SCSI_SCAN_LUN_PRESENT;
        }
        scsi_device_put(sdev);  // still being created: probed again
    } else {
        sdev = scsi_alloc_sdev(t, lun, nullptr);
        if (!sdev) return SCSI_SCAN_NO_RESPONSE;
    }
    // Large enough for the longest INQUIRY, 255 bytes, and for the 0x2a-byte mode page read into
    // it below.
    u8* buf = (u8*)kzalloc(256, GFP_KERNEL);
    int res = SCSI_SCAN_NO_RESPONSE;
    u64 bflags = 0;
    int len = 0;
    if (buf && !scsi_inquire_lun(sdev, buf, &len, &bflags)) {
        // Top three bits of byte 0. 0x7f gives 3, no unit possible at this LUN; 0x20 gives 1, a
        // unit not connected now. Both count as a target without this LUN, though a well-known LUN
        // is still added when the value is 1.
        u8 pq = (buf[0] >> 5) & 7;
        if (pq == 3) {
            res = SCSI_SCAN_TARGET_PRESENT;
        } else if ((pq == 1 || ((buf[0] & 0x1f) == 0x1f && t->pdt_1f_for_no_lun)) && !scsi_is_wlun(lun)) {
            res = SCSI_SCAN_TARGET_PRESENT;
        } else {
            res = scsi_add_lun(sdev, buf, len, &bflags, host->async_scan);
            if (res == SCSI_SCAN_LUN_PRESENT && (bflags & BLIST_KEY)) {
                // The drive comes up locked: this mode page unlocks it.
                static const u8 unlock[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
                sdev->lockable = 0;
                sdev_printk(KERN_INFO, sdev, "unlocking floptical drive\n");
                scsi_execute_cmd(sdev, unlock, REQ_OP_DRV_IN, buf, 0x2a, 2000, 3, nullptr);
            }
        }
    }
    kfree(buf);
    if (bflags_out) *bflags_out = bflags;
    if (res == SCSI_SCAN_LUN_PRESENT && sdev_out) {
        // If the reference can't be had, the device is removed rather than handed out without one.
        if (scsi_device_get(sdev)) {
            scsi_device_teardown(sdev);
            return SCSI_SCAN_NO_RESPONSE;
        }
        *sdev_out = sdev;
    }
    // Applies to SCSI_SCAN_TARGET_PRESENT as well: the target answered, but this LUN's device is
    // not kept.
    if (res != SCSI_SCAN_LUN_PRESENT) scsi_device_teardown(sdev);
    return res;
}

// Tries LUNs from 1 upward; LUN 0 was probed by scsi_scan_target. The walk ends at the first gap
// unless BLIST_SPARSELUN is set.
static void scsi_sequential_lun_scan(scsi_target* t, u64 bflags, int scsi_level, int mode) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    u64 limit = min<u64>(scsi_scan_max_luns, host->max_lun);
    bool sparse = bflags & BLIST_SPARSELUN;
    if (sparse || (bflags & BLIST_FORCELUN)) limit = host->max_lun;
    if (bflags & BLIST_MAX5LUN) limit = min<u64>(5, limit);
    // Applied last, so it also bounds the flags above. With a host max_lun of 512, a level 3
    // device is walked up to LUN 7 and a level 6 device up to LUN 255; BLIST_MAX5LUN stops both at
    // LUN 4.
    limit = (scsi_level > 3 || (bflags & BLIST_LARGELUN)) ? min<u64>(256, limit) : min<u64>(8, limit);
    for (u64 lun = 1; lun < limit; ++lun) {
        if (scsi_probe_and_register_lun(t, lun, nullptr, nullptr, mode) != SCSI_SCAN_LUN_PRESENT && !sparse) break;
    }
}

// Asks the target for its list of LUNs and probes them. A result of 1 tells the caller to walk the
// LUNs one by one instead; 0 means that no such walk should follow, either because the list was
// handled, BLIST_NOLUN is set, or memory or a device could not be had.
int scsi_report_lun_scan(scsi_target* t, u64 bflags, int mode) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    if (bflags & BLIST_NOREPORTLUN) return 1;
    if (t->scsi_level == 1 || t->scsi_level == 2) return 1;
    // Levels 0 and 3 are asked only when BLIST_REPORTLUN2 is set and the host has more than 8
    // LUNs. Levels above 3 are asked by default.
    if ((t->scsi_level == 0 || t->scsi_level == 3) && !((bflags & BLIST_REPORTLUN2) && host->max_lun > 8)) return 1;
    if (bflags & BLIST_NOLUN) return 0;
    if (t->no_report_luns) return 1;

    // Records that LUN 0 was created here merely to carry the command, and may have to go again at
    // the end.
    bool own = false;
    scsi_device* sdev = scsi_device_lookup_in_host(host, t->channel, t->id, 0);
    if (!sdev) {
        sdev = scsi_alloc_sdev(t, 0, nullptr);
        if (!sdev) return 0;
        if (scsi_device_get(sdev)) {
            scsi_device_teardown(sdev);
            return 0;
        }
        own = true;
    }
    // Room for the 8-byte header and 511 entries of 8 bytes.
    unsigned length = 4096;
    u8* buf = nullptr;
    int ret = 0;
    for (;;) {
        buf = (u8*)kmalloc(length, GFP_KERNEL);
        if (!buf) {
            pr_err("%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
                   "scsi_report_lun_scan");
            goto out;
        }
        u8 cdb[12] = {REPORT_LUNS};
        cdb[6] = (u8)(length >> 24);
        cdb[7] = (u8)(length >> 16);
        cdb[8] = (u8)(length >> 8);
        cdb[9] = (u8)length;
        memset(buf, 0, length);
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SAM_STAT_CHECK_CONDITION, SCMD_FAILURE_SENSE_ANY, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 0, 0},
            {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 0, 0},
            {},
        };
        scsi_failures failures = {3, 0, defs};
        scsi_exec_args args{};
        args.failures = &failures;
        int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, length, 30000, 3, &args);
        if (result) {
            ret = 1;
            goto out;
        }
        // Big-endian length of the entries, without the header. A length of 8000 needs 8008 bytes,
        // more than the first buffer, so the command is repeated with a buffer of that size.
        unsigned list_len = (unsigned)buf[0] << 24 | buf[1] << 16 | buf[2] << 8 | buf[3];
        if (list_len + 8 > length) {
            kfree(buf);
            length = list_len + 8;
            continue;
        }
        // Entries start after the header: a list length of 16 gives offsets 8 and 16, two LUNs.
        for (unsigned off = 8; off < list_len + 8; off += 8) {
            u64 lun = scsi_lun_to_u64(buf + off);
            if (lun >= host->max_lun) {
                sdev_printk(KERN_WARNING, sdev, "lun%llu has a LUN larger than allowed by the host adapter\n",
                            (unsigned long long)lun);
                continue;
            }
            // SCSI_SCAN_TARGET_PRESENT lets the loop go on to the next entry; no response at all
            // ends it, and ret stays 0, so no sequential walk follows.
            if (scsi_probe_and_register_lun(t, lun, nullptr, nullptr, mode) == SCSI_SCAN_NO_RESPONSE) {
                sdev_printk(KERN_ERR, sdev, "Unexpected response from lun %llu while scanning, scan aborted\n",
                            (unsigned long long)lun);
                break;
            }
        }
        break;
    }
out:
    kfree(buf);
    // If the list included LUN 0 and the probe added it, its state has moved on and it is kept.
    // Still in a created state, it was never configured and is removed. The put afterwards returns
    // the reference taken above.
    if (own && (sdev->sdev_state == SDEV_CREATED || sdev->sdev_state == SDEV_CREATED_BLOCK)) scsi_device_teardown(sdev);
    scsi_device_put(sdev);
    return ret;
}

// Scans one target id, either a single LUN or, with ~0, LUN 0 first and then the rest. The host's
// own id is skipped.
static void scsi_scan_target(scsi_host* host, unsigned channel, unsigned id, u64 lun, int mode) {
    if (id == (unsigned)host->this_id) return;
    scsi_target* t = scsi_alloc_target(&host->shost_gendev, channel, id);
    if (!t) return;
    if (lun != ~0ull) {
        scsi_probe_and_register_lun(t, lun, nullptr, nullptr, mode);
    } else {
        u64 bflags = 0;
        int res = scsi_probe_and_register_lun(t, 0, &bflags, nullptr, mode);
        // LUN 0 need not hold a unit; an answer from the target is enough to ask for others. The
        // level passed on is the one the LUN 0 probe has just stored in the target.
        if ((res == SCSI_SCAN_LUN_PRESENT || res == SCSI_SCAN_TARGET_PRESENT) && scsi_report_lun_scan(t, bflags, mode))
            scsi_sequential_lun_scan(t, bflags, t->scsi_level, mode);
    }
    put_device(&t->dev);
    // If no device was kept, this is the last count and the target goes away again.
    scsi_target_drop_reap_ref(t);
}

// Waits for the background scans queued so far by joining the same list with a record of its own
// and waiting for its turn. It then leaves the list and passes the turn on, as a finished scan
// does.
int scsi_wait_async_scans() {
    {
        spinlock_irqsave_guard g(&async_scan_lock);
        if (list_empty(&scanning_hosts)) return 0;
    }
    async_scan_data* data;
    while (!(data = (async_scan_data*)kzalloc(sizeof *data, GFP_KERNEL))) msleep(1);
    init_completion(&data->prev_finished);
    {
        spinlock_irqsave_guard g(&async_scan_lock);
        // The list may have emptied since the first check, in which case no one is left to
        // complete this record.
        if (list_empty(&scanning_hosts)) complete(&data->prev_finished);
        list_add_tail(&data->list, &scanning_hosts);
    }
    pr_info("scsi: waiting for bus probes to complete ...\n");
    wait_for_completion(&data->prev_finished);
    {
        spinlock_irqsave_guard g(&async_scan_lock);
        list_del(&data->list);
        if (!list_empty(&scanning_hosts)) {
            async_scan_data* next = list_first_entry(&scanning_hosts, async_scan_data, list);
            complete(&next->prev_finished);
        }
    }
    kfree(data);
    return 0;
}

// Scans the part of the host selected by channel, id and LUN, where ~0 stands for all. max_channel
// is itself a valid channel, while max_id and max_lun are one past the last. Returns 0 even if
// nothing was found or the host's state forbids scanning.
int scsi_scan_selected(scsi_host* host, unsigned channel, unsigned id, u64 lun, int mode) {
    if ((channel != ~0u && channel > host->max_channel) || (id != ~0u && id >= host->max_id) ||
        (lun != ~0ull && lun >= host->max_lun))
        return -EINVAL;
    mutex_guard m(&host->scan_mutex);
    // A host scanning in the background has its own record on the list, so waiting here would mean
    // waiting for itself.
    if (!host->async_scan) scsi_wait_async_scans();
    if (!scsi_host_scan_permitted(host)) return 0;
    for (unsigned c = 0; c <= host->max_channel; ++c) {
        if (channel != ~0u && c != channel) continue;
        for (unsigned i = 0; i < host->max_id; ++i) {
            // With max_id 8 and reverse ordering, i runs 0 to 7 and the ids 7 to 0.
            unsigned tid = host->reverse_ordering ? host->max_id - 1 - i : i;
            if (id != ~0u && tid != id) continue;
            scsi_scan_target(host, c, tid, lun, mode);
        }
    }
    return 0;
}

// Queues a record for a background scan and marks the host. Null makes scsi_host_start_scan scan
// in the foreground, so a lack of memory costs the parallel scan but not the scan itself.
static async_scan_data* scsi_prep_async_scan(scsi_host* host) {
    if (strncmp(scsi_scan_type, "sync", 4) == 0) return nullptr;
    mutex_guard m(&host->scan_mutex);
    if (host->async_scan) {
        shost_printk(KERN_DEBUG, host, "%s called twice\n", "scsi_prep_async_scan");
        return nullptr;
    }
    auto* data = (async_scan_data*)kzalloc(sizeof(async_scan_data), GFP_KERNEL);
    if (!data) return nullptr;
    // Keeps the host alive until scsi_finish_async_scan drops the reference, since the scan
    // outlives the caller.
    data->shost = scsi_host_take_ref(host);
    if (!data->shost) {
        kfree(data);
        return nullptr;
    }
    init_completion(&data->prev_finished);
    // From here on scsi_add_lun leaves new devices hidden; scsi_finish_async_scan shows them and
    // clears the mark.
    host->async_scan = true;
    spinlock_irqsave_guard g(&async_scan_lock);
    if (list_empty(&scanning_hosts)) complete(&data->prev_finished);
    list_add_tail(&data->list, &scanning_hosts);
    return data;
}

static void scsi_finish_async_scan(async_scan_data* data) {
    scsi_host* host = data->shost;
    {
        mutex_guard m(&host->scan_mutex);
        if (!host->async_scan) {
            shost_printk(KERN_INFO, host, "%s called twice\n", "scsi_finish_async_scan");
            dump_stack();
            return;
        }
        // Probing may run in parallel with other hosts, but devices are shown only when this
        // record's turn comes, which keeps their order steady.
        wait_for_completion(&data->prev_finished);
        // Show the devices found, in the order the hosts started scanning.
        for (;;) {
            scsi_device* pending = nullptr;
            {
                spinlock_irqsave_guard g(host->host_lock);
                scsi_device* sdev;
                list_for_each_entry(sdev, &host->__devices, siblings) {
                    if (sdev->sdev_state != SDEV_DEL && !sdev->is_visible) {
                        pending = sdev;
                        break;
                    }
                }
            }
            if (!pending) break;
            // Either outcome takes the device out of the search above: it becomes visible or
            // reaches SDEV_DEL. That is what ends the loop.
            if (!scsi_host_scan_permitted(host) || scsi_device_make_visible(pending)) scsi_device_teardown(pending);
        }
        host->async_scan = false;
    }
    {
        spinlock_irqsave_guard g(&async_scan_lock);
        list_del(&data->list);
        if (!list_empty(&scanning_hosts)) {
            async_scan_data* next = list_first_entry(&scanning_hosts, async_scan_data, list);
            // Passes the turn on only after this host's devices are shown and its record has left
            // the list.
            complete(&next->prev_finished);
        }
    }
    scsi_host_drop_ref(host);
    kfree(data);
}

// A driver with scan_finished finds its devices itself and is polled until it says it is done,
// being told the jiffies passed since scan_start returned. Other hosts get the full scan over
// every channel, id and LUN.
static void do_scsi_scan_host(scsi_host* host) {
    if (host->hostt->scan_finished) {
        if (host->hostt->scan_start) host->hostt->scan_start(host);
        unsigned long start = jiffies;
        while (!host->hostt->scan_finished(host, jiffies - start)) msleep(10);
        return;
    }
    scsi_scan_selected(host, ~0u, ~0u, ~0ull, SCSI_SCAN_INITIAL);
}

static void do_scan_async(void* arg, async_cookie_t) {
    auto* data = (async_scan_data*)arg;
    do_scsi_scan_host(data->shost);
    scsi_finish_async_scan(data);
}

// Entry point for a host's first scan. In "none" or "manual" mode nothing happens here; otherwise
// the scan runs in the background if a record can be queued, or else before this returns.
void scsi_host_start_scan(scsi_host* host) {
    if (!strncmp(scsi_scan_type, "none", 4) || !strncmp(scsi_scan_type, "manual", 6)) return;
    async_scan_data* data = scsi_prep_async_scan(host);
    if (!data) {
        do_scsi_scan_host(host);
        return;
    }
    async_run_func(do_scan_async, data, -1);
}

// Rereads what may have changed on a running device and tells its upper-level driver. The device
// lock is held throughout, so that driver can't be unbound during its rescan call. A device not in
// SDEV_RUNNING gives -EAGAIN and is left alone.
int scsi_rescan_lun(scsi_device* sdev) {
    mutex_guard m(&sdev->sdev_gendev.lock);
    int ret = 0;
    if (sdev->sdev_state != SDEV_RUNNING) {
        ret = -EAGAIN;
    } else {
        scsi_refresh_vpd_cache(sdev);
        scsi_cdl_detect(sdev);
        scsi_uld_driver* uld = scsi_uld_of(sdev);
        if (uld && uld->rescan) uld->rescan(&sdev->sdev_gendev);
    }
    return ret;
}
