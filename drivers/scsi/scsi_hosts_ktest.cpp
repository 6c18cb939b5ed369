// Host registration: refused templates, the reserved-command device and
// the transport's host work queue, on software hosts that never scan.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/transport_class.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "scsi_ktest_finish.h"
#include "scsi_priv.h"

namespace {

int reserved_seen;

int plain_queuecommand(scsi_host*, scsi_command* cmd) {
    cmd->result = 0;
    return ktest_finish_later(cmd);
}

// The driver's own commands answer with a status of their own.
int reserved_queuecommand(scsi_host*, scsi_command* cmd) {
    reserved_seen++;
    cmd->result = (u32)DID_ERROR << 16;
    return ktest_finish_later(cmd);
}

scsi_host_tmpl host_template(int reserved, bool with_queue) {
    scsi_host_tmpl t{};
    t.name = "ktest-host";
    t.proc_name = "ktest-host";
    t.cmd_size = sizeof(ktest_finish_later_rec);
    t.queuecommand = plain_queuecommand;
    if (with_queue) t.queue_reserved_command = reserved_queuecommand;
    t.nr_reserved_cmds = reserved;
    t.can_queue = 4;
    t.cmd_per_lun = 8;  // more than the host takes
    t.sg_tablesize = 4;
    t.this_id = -1;
    return t;
}

void parent_release(device*) {}
device parent;

bool parent_ready() {
    if (parent.kobj.name) return true;
    device_initialize(&parent);
    parent.release = parent_release;
    dev_set_name(&parent, "scsi-hosts-ktest");
    return !device_add(&parent);
}

}  // namespace

KTEST(scsi_hosts, reserved_commands_need_a_way_to_queue_them) {
    KT_ASSERT(parent_ready());
    static const scsi_host_tmpl t = host_template(2, false);
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    KT_CHECK(ktest_logs("nr_reserved_cmds set but no method to queue", [&] {
        KT_CHECK_EQ(scsi_host_register(host, &parent, nullptr), -EINVAL);
    }));
    KT_CHECK_EQ(host->shost_state, SHOST_CREATED);
    scsi_host_drop_ref(host);
}

KTEST(scsi_hosts, reserved_commands_go_through_the_pseudo_device) {
    KT_ASSERT(parent_ready());
    static const scsi_host_tmpl t = host_template(1, true);
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    KT_CHECK_EQ(host->cmd_per_lun, (short)4);  // bounded by can_queue
    scsi_device* pseudo = host->pseudo_sdev;
    KT_ASSERT(pseudo);
    KT_CHECK_EQ(pseudo->lun, ~0ull);
    KT_CHECK_EQ(pseudo->id, host->max_id);
    // Walks of the host's devices never see it, and it is never shown.
    KT_CHECK(!scsi_host_next_device(host, nullptr));
    KT_CHECK_EQ(scsi_device_make_visible(pseudo), -EINVAL);
    // A reserved-tag request reaches the driver's own hook and ends with
    // the status it gave, without retries.
    reserved_seen = 0;
    blk_request* rq = blk_mq_new_request(pseudo->request_queue, REQ_OP_DRV_IN, BLK_MQ_REQ_RESERVED);
    KT_ASSERT(!IS_ERR(rq));
    KT_CHECK(rq->rq_flags & RQF_RESV);
    blk_status_t st = blk_execute_rq(rq, false);
    KT_CHECK_EQ(reserved_seen, 1);
    KT_CHECK_EQ(st, BLK_STS_IOERR);
    blk_mq_free_request(rq);
    scsi_host_unregister(host);
    KT_CHECK(!host->pseudo_sdev);
    scsi_host_drop_ref(host);
}

namespace {
bool own_parent_released;
void own_parent_release(device*) { own_parent_released = true; }
}  // namespace

// The parent a host was registered under stays until the host's last
// reference goes, even after the host and the parent are removed.
KTEST(scsi_hosts, parent_outlives_the_host) {
    static device own_parent;
    own_parent_released = false;
    device_initialize(&own_parent);
    own_parent.release = own_parent_release;
    dev_set_name(&own_parent, "scsi-hosts-ktest-own");
    KT_ASSERT(!device_add(&own_parent));
    static const scsi_host_tmpl t = host_template(0, false);
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    KT_ASSERT(!scsi_host_register(host, &own_parent, nullptr));
    scsi_host_unregister(host);
    device_del(&own_parent);
    put_device(&own_parent);
    KT_CHECK(!own_parent_released);
    scsi_host_drop_ref(host);
    KT_CHECK(own_parent_released);
}

// A transport that asks for it gets the host work queue "scsi_wq_%d"
// (one item at a time, shown in sysfs); hosts without one get none.
KTEST(scsi_hosts, transport_work_queue) {
    KT_ASSERT(parent_ready());
    KT_ASSERT(ktest_mount_sysfs());
    static const scsi_host_tmpl t = host_template(0, false);
    static const scsi_transport_template with_queue = {.create_work_queue = 1};
    char path[96], buf[256];
    for (int pass = 0; pass < 2; ++pass) {
        bool want = pass == 1;
        scsi_host* host = scsi_host_create(&t, 0);
        KT_ASSERT(host);
        if (want) host->transportt = &with_queue;
        KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
        KT_CHECK_EQ(host->work_q != nullptr, want);
        snprintf(path, sizeof path, "/sys/bus/workqueue/devices/scsi_wq_%u/max_active", host->host_no);
        long n = ktest_sysfs_read(path, buf, sizeof buf);
        KT_CHECK_EQ(n > 0, want);
        if (n > 0) KT_CHECK_STREQ(buf, "1\n");
        // The task-management queue is there either way.
        snprintf(path, sizeof path, "/sys/bus/workqueue/devices/scsi_tmf_%u/max_active", host->host_no);
        KT_CHECK(ktest_sysfs_read(path, buf, sizeof buf) > 0);
        scsi_host_unregister(host);
        scsi_host_drop_ref(host);
    }
}

namespace {

// A transport class whose container matches one host's bus device.
device* views_of;
int view_setups, view_configures, view_removes;
int views_match(attribute_container*, device* dev) { return dev == views_of; }
int view_setup(transport_class*, attribute_container*, device*, device*) { return ++view_setups, 0; }
int view_configure(transport_class*, attribute_container*, device*, device*) { return ++view_configures, 0; }
int view_remove(transport_class*, attribute_container*, device*, device*) { return ++view_removes, 0; }
ssize_t view_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "ktest\n"); }
const device_attribute view_attr = {{"link_kind", 0444}, view_show, nullptr};
const device_attribute* view_attrs[] = {&view_attr, nullptr};

}  // namespace

// Registration sets up, adds and configures the transport views of the
// host's bus device; unregistration takes them away again, so that the
// class can go and the host's last reference frees it.
KTEST(scsi_hosts, transport_views_of_the_bus_device) {
    KT_ASSERT(parent_ready());
    KT_ASSERT(ktest_mount_sysfs());
    static transport_class tc = {.cls = {.name = "ktest-host-views"}, .setup = view_setup,
                                 .configure = view_configure, .remove = view_remove};
    KT_ASSERT(class_register(&tc.cls) == 0);
    static transport_cont cont = {};
    cont.ac.cls = &tc.cls;
    cont.ac.attrs = view_attrs;
    cont.ac.match = views_match;
    acont_register(&cont.ac);
    static const scsi_host_tmpl t = host_template(0, false);
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    views_of = &host->shost_gendev;
    view_setups = view_configures = view_removes = 0;
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    KT_CHECK_EQ(view_setups, 1);
    KT_CHECK_EQ(view_configures, 1);
    char path[128], buf[256];
    snprintf(path, sizeof path, "/sys/devices/scsi-hosts-ktest/host%u/ktest-host-views/host%u/link_kind",
             host->host_no, host->host_no);
    KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof buf), 6l);
    KT_CHECK_EQ(acont_unregister(&cont.ac), -EBUSY);  // the host's view is there
    scsi_host_unregister(host);
    KT_CHECK_EQ(view_removes, 1);
    KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof buf), (long)-ENOENT);
    KT_CHECK_EQ(acont_unregister(&cont.ac), 0);
    scsi_host_drop_ref(host);
    views_of = nullptr;
    class_unregister(&tc.cls);
}

namespace {

int depth_asked;
int change_depth(scsi_device* sdev, int depth) {
    depth_asked = depth;
    if (depth == 3) return -EIO;  // the driver refuses this one
    return scsi_set_queue_depth(sdev, depth);
}

int reset_kind;
int host_reset(scsi_host*, int type) {
    reset_kind = type;
    return 0;
}
int host_reset_handler(scsi_command*) { return SUCCESS; }

// A device of the host shown in sysfs without a scan.
scsi_device* shown_device(scsi_host* host) {
    scsi_target* t = scsi_alloc_target(&host->shost_gendev, 0, 0);
    if (!t) return nullptr;
    scsi_device* sdev = scsi_alloc_sdev(t, 0, nullptr);
    scsi_target_drop_reap_ref(t);
    put_device(&t->dev);
    if (!sdev) return nullptr;
    if (scsi_device_make_visible(sdev)) {
        scsi_device_remove(sdev);
        return nullptr;
    }
    return sdev;
}

// A registered host of the template with one shown device, running.
scsi_device* running_device(scsi_host_tmpl* t, scsi_host** out) {
    scsi_host* host = scsi_host_create(t, 0);
    if (!host) return nullptr;
    if (scsi_host_register(host, &parent, nullptr)) {
        scsi_host_drop_ref(host);
        return nullptr;
    }
    scsi_device* sdev = shown_device(host);
    if (!sdev) {
        scsi_host_unregister(host);
        scsi_host_drop_ref(host);
        return nullptr;
    }
    {
        mutex_guard m(&sdev->state_mutex);
        scsi_device_change_state(sdev, SDEV_RUNNING);
    }
    *out = host;
    return sdev;
}

long attr_write(const char* dir, const char* name, const char* text) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    return ktest_sysfs_write(path, text, strlen(text));
}

bool attr_is(const char* dir, const char* name, const char* want) {
    char path[128], buf[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (ktest_sysfs_read(path, buf, sizeof buf) < 0) return false;
    if (!strcmp(buf, want)) return true;
    pr_info("scsi_hosts ktest: %s is \"%s\", wanted \"%s\"\n", path, buf, want);
    return false;
}

}  // namespace

// The depth is bounded by the host's can_queue, set by the driver, and
// becomes the most that ramp-up may raise it to.
KTEST(scsi_hosts, queue_depth_store) {
    KT_ASSERT(parent_ready());
    KT_ASSERT(ktest_mount_sysfs());
    static scsi_host_tmpl t = host_template(0, false);
    t.change_queue_depth = change_depth;
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    scsi_device* sdev = shown_device(host);
    KT_ASSERT(sdev);
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/bus/scsi/devices/%u:0:0:0", host->host_no);
    sdev->max_queue_depth = 1;
    const struct {
        const char* text;
        long result;
        int depth;
    } cases[] = {
        {"0", -EINVAL, 0}, {"5", -EINVAL, 0}, {"3", -EIO, 3}, {"0x2", 3, 2}, {"4\n", 2, 4},
    };
    for (const auto& c : cases) {
        depth_asked = 0;
        KT_CHECK_EQ(attr_write(dir, "queue_depth", c.text), c.result);
        KT_CHECK_EQ(depth_asked, c.depth);
    }
    KT_CHECK_EQ(sdev->queue_depth, (u16)4);
    KT_CHECK_EQ(sdev->max_queue_depth, (u16)4);
    // Ramp-up is set in decimal milliseconds.
    KT_CHECK(attr_is(dir, "queue_ramp_up_period", "120000\n"));
    KT_CHECK_EQ(attr_write(dir, "queue_ramp_up_period", "250"), 3);
    KT_CHECK(attr_is(dir, "queue_ramp_up_period", "250\n"));
    KT_CHECK_EQ(attr_write(dir, "queue_ramp_up_period", "0x10"), (long)-EINVAL);
    // Time-outs: the request's in seconds of any base, the error handler's
    // in decimal seconds with the parse error given back.
    const struct {
        const char* name;
        const char* text;
        long result;
    } timeouts[] = {
        {"timeout", "0x1e", 4}, {"timeout", "0", -EINVAL},      {"timeout", "-5", -EINVAL},
        {"eh_timeout", "12", 2}, {"eh_timeout", "x", -EINVAL}, {"eh_timeout", "99999999999", -ERANGE},
    };
    for (const auto& c : timeouts) KT_CHECK_EQ(attr_write(dir, c.name, c.text), c.result);
    KT_CHECK(attr_is(dir, "timeout", "30\n"));
    KT_CHECK_EQ(sdev->eh_timeout, 12000u);
    // "delete" removes the device it belongs to, then the directory is gone.
    KT_CHECK(!scsi_device_get(sdev));
    KT_CHECK_EQ(attr_write(dir, "delete", "1"), 1);
    KT_CHECK_EQ(sdev->sdev_state, SDEV_DEL);
    KT_CHECK(!scsi_device_lookup_in_host(host, 0, 0, 0));
    char state_path[96], text[32];
    snprintf(state_path, sizeof state_path, "%s/state", dir);
    KT_CHECK(ktest_sysfs_read(state_path, text, sizeof text) < 0);
    scsi_device_put(sdev);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

// Each device queue holds the host's tag set until the device is removed,
// even while others still hold the device; unregistration waits for the
// set to go. Hosts, targets and shown devices may suspend asynchronously.
KTEST(scsi_hosts, tag_set_follows_device_queues) {
    KT_ASSERT(parent_ready());
    static const scsi_host_tmpl t = host_template(0, false);
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    KT_CHECK_EQ(atomic_read(&host->tag_set_refcnt), 1);
    KT_CHECK(device_async_suspend_enabled(&host->shost_gendev));
    KT_CHECK(device_async_suspend_enabled(&host->shost_dev));
    scsi_device* sdev = shown_device(host);
    KT_ASSERT(sdev);
    KT_CHECK_EQ(atomic_read(&host->tag_set_refcnt), 2);
    KT_CHECK(device_async_suspend_enabled(&sdev->sdev_gendev));
    KT_CHECK(device_async_suspend_enabled(&sdev->sdev_dev));
    KT_CHECK(device_async_suspend_enabled(&sdev->sdev_target->dev));
    KT_CHECK(!scsi_device_get(sdev));
    scsi_device_remove(sdev);
    KT_CHECK_EQ(atomic_read(&host->tag_set_refcnt), 1);
    KT_CHECK(blk_queue_dying(sdev->request_queue));
    scsi_device_put(sdev);
    scsi_host_unregister(host);
    KT_CHECK_EQ(atomic_read(&host->tag_set_refcnt), 0);  // freed, and the wait for it returned
    scsi_host_drop_ref(host);
}

KTEST(scsi_hosts, host_attributes) {
    KT_ASSERT(parent_ready());
    KT_ASSERT(ktest_mount_sysfs());
    static scsi_host_tmpl t = host_template(0, false);
    t.host_reset = host_reset;
    t.eh_host_reset_handler = host_reset_handler;
    static const scsi_host_tmpl bare = host_template(0, false);
    scsi_host* host = scsi_host_create(&t, 0);
    scsi_host* plain = scsi_host_create(&bare, 0);
    KT_ASSERT(host && plain);
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    KT_ASSERT(!scsi_host_register(plain, &parent, nullptr));
    scsi_device* sdev = shown_device(plain);
    KT_ASSERT(sdev);
    char dir[64], pdir[64], sdir[64];
    snprintf(dir, sizeof dir, "/sys/class/scsi_host/host%u", host->host_no);
    snprintf(pdir, sizeof pdir, "/sys/class/scsi_host/host%u", plain->host_no);
    snprintf(sdir, sizeof sdir, "/sys/bus/scsi/devices/%u:0:0:0", plain->host_no);
    const struct {
        const char* name;
        const char* text;
    } shows[] = {
        {"use_blk_mq", "1\n"},        {"cmd_per_lun", "4\n"},       {"can_queue", "4\n"},
        {"sg_tablesize", "4\n"},      {"sg_prot_tablesize", "0\n"}, {"proc_name", "ktest-host\n"},
        {"state", "running\n"},       {"supported_mode", "Initiator\n"}, {"active_mode", "Initiator\n"},
        {"prot_capabilities", "0\n"}, {"prot_guard_type", "0\n"},   {"eh_deadline", "off"},
        {"nr_hw_queues", "1\n"},      {"host_busy", "0\n"},
    };
    for (const auto& c : shows) KT_CHECK(attr_is(dir, c.name, c.text));
    // Stores: the directory, the attribute, what is written, the answer.
    const struct {
        const char* dir;
        const char* name;
        const char* text;
        long result;
    } stores[] = {
        {dir, "host_reset", "firmware\n", 9},   {dir, "host_reset", "reboot", -EINVAL},
        {pdir, "host_reset", "adapter", -EOPNOTSUPP},
        {dir, "eh_deadline", "5", 1},           {dir, "eh_deadline", "x", -EINVAL},
        {pdir, "eh_deadline", "5", -EINVAL},    // no host reset handler
        {dir, "state", "running", -EINVAL},     {dir, "state", "created\n", -EINVAL},
        {dir, "state", "recovery\n", 9},        {dir, "eh_deadline", "off", -EBUSY},
        {dir, "state", "running\n", 8},
        {pdir, "scan", "0 0 1 x", -EINVAL},     {pdir, "scan", "0 0 1z", -EINVAL},
        {pdir, "scan", "0 0", -EINVAL},         {pdir, "scan", "1 - -", -EINVAL},  // channel above max
    };
    for (const auto& c : stores) {
        long r = attr_write(c.dir, c.name, c.text);
        if (r != c.result) pr_info("scsi_hosts ktest: %s/%s \"%s\" gave %ld\n", c.dir, c.name, c.text, r);
        KT_CHECK_EQ(r, c.result);
    }
    KT_CHECK_EQ(reset_kind, SCSI_FIRMWARE_RESET);
    KT_CHECK_EQ(host->eh_deadline, 5000);
    KT_CHECK(attr_is(dir, "eh_deadline", "5\n"));
    // A host without a way to change the depth shows it read-only and has no ramp-up.
    KT_CHECK_EQ(attr_write(sdir, "queue_depth", "1"), (long)-EACCES);
    char path[96], buf[256];
    snprintf(path, sizeof path, "%s/queue_ramp_up_period", sdir);
    KT_CHECK(ktest_sysfs_read(path, buf, sizeof buf) < 0);
    scsi_device_remove(sdev);
    scsi_host_unregister(plain);
    scsi_host_unregister(host);
    scsi_host_drop_ref(plain);
    scsi_host_drop_ref(host);
}

namespace {

u8 last_mode_sense[6];  // the last MODE SENSE of page 0x2e

// Every LUN is a removable disk of the same INQUIRY data.
int inquiry_queuecommand(scsi_host*, scsi_command* cmd) {
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
        u8 inq[36] = {TYPE_DISK, 0x80, 0x05, 0x02, 31};
        memcpy(inq + 8, "Orvex   Floptical drive 0001", 28);
        size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, inq, min<size_t>(sizeof inq, cmd->sdb.length));
        scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
    } else if (cmd->cmnd[0] == MODE_SENSE && cmd->cmnd[2] == 0x2e) {  // the unlock page
        memcpy(last_mode_sense, cmd->cmnd, 6);
        scsi_set_resid(cmd, cmd->sdb.length);
    } else if (cmd->cmnd[0] != TEST_UNIT_READY) {
        scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x20, 0);
        cmd->result = SAM_STAT_CHECK_CONDITION;
    }
    return ktest_finish_later(cmd);
}

}  // namespace

// A drive listed as a floptical is unlocked with its mode page when found;
// a well-known LUN that says it is a disk is shown as a W-LUN.
KTEST(scsi_hosts, floptical_unlock_and_wlun_type) {
    KT_ASSERT(parent_ready());
    static scsi_host_tmpl t = host_template(0, false);
    t.queuecommand = inquiry_queuecommand;
    scsi_host* host = scsi_host_create(&t, 0);
    KT_ASSERT(host);
    host->max_id = 1;
    host->max_lun = 0x10000;
    KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
    KT_ASSERT(!scsi_dev_info_list_add_keyed(false, "Orvex", "Floptical drive", nullptr, BLIST_KEY | BLIST_NOLUN, 0));
    memset(last_mode_sense, 0, sizeof last_mode_sense);
    KT_CHECK(ktest_logs("unlocking floptical drive", [&] {
        KT_CHECK_EQ(scsi_scan_selected(host, 0, 0, 0, SCSI_SCAN_MANUAL), 0);
    }));
    static const u8 unlock[6] = {MODE_SENSE, 0, 0x2e, 0, 0x2a, 0};
    KT_CHECK(!memcmp(last_mode_sense, unlock, 6));
    scsi_device* disk = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(disk);
    KT_CHECK(disk->removable && !disk->lockable);
    KT_CHECK_EQ(disk->type, TYPE_DISK);
    scsi_device_put(disk);
    KT_CHECK(ktest_logs("correcting incorrect peripheral device type 0x0 for W-LUN 0x            c101hN", [&] {
        KT_CHECK_EQ(scsi_scan_selected(host, 0, 0, 0xc101, SCSI_SCAN_MANUAL), 0);
    }));
    scsi_device* wlun = scsi_device_lookup_in_host(host, 0, 0, 0xc101);
    KT_ASSERT(wlun);
    KT_CHECK_EQ(wlun->type, TYPE_WLUN);
    scsi_device_put(wlun);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

namespace {

// A disk whose standard INQUIRY data is `additional` + 5 bytes long and
// whose INQUIRY of `fail_len` bytes fails.
struct {
    u8 additional;
    unsigned fail_len;
    unsigned asked[4];
    unsigned count;
} inq;

int scripted_inquiry_queuecommand(scsi_host*, scsi_command* cmd) {
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
        unsigned len = cmd->cmnd[4];
        if (inq.count < 4) inq.asked[inq.count] = len;
        inq.count++;
        if (len == inq.fail_len) {
            scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x24, 0);
            cmd->result = SAM_STAT_CHECK_CONDITION;
            return ktest_finish_later(cmd);
        }
        u8 data[256] = {TYPE_DISK, 0, 0x05, 0x02, inq.additional};
        memcpy(data + 8, "Orvex   Inquiry disk    0001", 28);
        size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, data,
                                       min<size_t>(min<size_t>(inq.additional + 5u, sizeof data), cmd->sdb.length));
        scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
    } else if (cmd->cmnd[0] != TEST_UNIT_READY) {
        scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x20, 0);
        cmd->result = SAM_STAT_CHECK_CONDITION;
    }
    return ktest_finish_later(cmd);
}

}  // namespace

// How long an INQUIRY is asked for, by what the first answer says.
KTEST(scsi_hosts, inquiry_lengths) {
    KT_ASSERT(parent_ready());
    const struct {
        u8 additional;
        unsigned fail_len;
        const char* message;
        unsigned count, asked[3];
        u8 kept;
    } cases[] = {
        {0x1f, 0, nullptr, 1, {36}, 36},
        {26, 0, "scsi scan: INQUIRY result too short (31), using 36", 1, {36}, 36},
        {0x5b, 96, "scsi scan: 96 byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device", 3, {36, 96, 36}, 36},
        {0x3b, 0, nullptr, 2, {36, 64}, 64},
    };
    static scsi_host_tmpl t = host_template(0, false);
    t.queuecommand = scripted_inquiry_queuecommand;
    for (const auto& c : cases) {
        memset(&inq, 0, sizeof inq);
        inq.additional = c.additional;
        inq.fail_len = c.fail_len;
        scsi_host* host = scsi_host_create(&t, 0);
        KT_ASSERT(host);
        host->max_id = 1;
        host->max_lun = 1;
        KT_ASSERT(!scsi_host_register(host, &parent, nullptr));
        ktest_log_text text[] = {{c.message ? c.message : "scsi scan: ", 0}};
        ktest_log_watch(text, 1);
        KT_CHECK_EQ(scsi_scan_selected(host, 0, 0, 0, SCSI_SCAN_MANUAL), 0);
        ktest_log_unwatch();
        unsigned want = c.message ? 1 : 0;  // no scan message at all otherwise
        KT_CHECK_EQ(text[0].seen, want);
        KT_CHECK_EQ(inq.count, c.count);
        for (unsigned i = 0; i < c.count && i < 3; ++i) KT_CHECK_EQ(inq.asked[i], c.asked[i]);
        scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
        KT_ASSERT(sdev);
        KT_CHECK_EQ(sdev->inquiry_len, c.kept);
        scsi_device_put(sdev);
        scsi_host_unregister(host);
        scsi_host_drop_ref(host);
    }
}

namespace {

// MODE SENSE(10) is refused as an unknown opcode; MODE SENSE(6) answers
// the Caching page with the header the test chooses.
struct {
    u8 opcodes[4];
    unsigned count;
    bool bare_page;  // answer with the page alone, no header
} ms;

int mode_sense_queuecommand(scsi_host*, scsi_command* cmd) {
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    if (ms.count < 4) ms.opcodes[ms.count] = cmd->cmnd[0];
    ms.count++;
    if (cmd->cmnd[0] == MODE_SENSE) {
        u8 reply[24] = {23, 0, 0x10, 0, 0x08, 0x12, 0x04};
        if (ms.bare_page) {
            static const u8 page[13] = {0x86, 0x0b, 0x04};
            memcpy(reply, page, sizeof page);
        }
        size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, reply, min<size_t>(sizeof reply, cmd->sdb.length));
        scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
    } else {
        scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x20, 0);
        cmd->result = SAM_STAT_CHECK_CONDITION;
    }
    return ktest_finish_later(cmd);
}

}  // namespace

// A device that refuses MODE SENSE(10) is asked again with MODE SENSE(6)
// and keeps that form; lengths above 255 always take the 10-byte form.
KTEST(scsi_hosts, mode_sense_falls_back_to_six_bytes) {
    KT_ASSERT(parent_ready());
    static scsi_host_tmpl t = host_template(0, false);
    t.queuecommand = mode_sense_queuecommand;
    scsi_host* host = nullptr;
    scsi_device* sdev = running_device(&t, &host);
    KT_ASSERT(sdev);
    static u8 buf[512];
    scsi_mode_data data;
    sdev->use_10_for_ms = 1;
    memset(&ms, 0, sizeof ms);
    KT_CHECK_EQ(scsi_mode_sense(sdev, 0, 8, 0, buf, 64, 30000, 1, &data, nullptr), 0);
    KT_CHECK_EQ(ms.count, 2u);
    KT_CHECK_EQ(ms.opcodes[0], (u8)MODE_SENSE_10);
    KT_CHECK_EQ(ms.opcodes[1], (u8)MODE_SENSE);
    KT_CHECK(!sdev->use_10_for_ms);
    KT_CHECK_EQ((unsigned)data.header_length, 4u);
    KT_CHECK_EQ(data.device_specific, (u8)0x10);
    memset(&ms, 0, sizeof ms);
    KT_CHECK_EQ(scsi_mode_sense(sdev, 0, 8, 0, buf, 300, 30000, 1, &data, nullptr), -EIO);
    KT_CHECK_EQ(ms.count, 1u);
    KT_CHECK_EQ(ms.opcodes[0], (u8)MODE_SENSE_10);
    // The page alone, as some devices send it: no header at all.
    memset(&ms, 0, sizeof ms);
    ms.bare_page = true;
    KT_CHECK_EQ(scsi_mode_sense(sdev, 0, 8, 0, buf, 64, 30000, 1, &data, nullptr), 0);
    KT_CHECK_EQ(data.length, 13u);
    KT_CHECK_EQ((unsigned)data.header_length, 0u);
    scsi_device_remove(sdev);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

namespace {

unsigned failing_sent;
bool failing_without_sense;

// Every command ends in CHECK CONDITION: a unit attention after a reset,
// or no sense data at all.
int always_failing_queuecommand(scsi_host*, scsi_command* cmd) {
    failing_sent++;
    if (!failing_without_sense) scsi_build_sense_buffer(cmd->sense_buffer, UNIT_ATTENTION, 0x29, 0);
    cmd->result = SAM_STAT_CHECK_CONDITION;
    return ktest_finish_later(cmd);
}

}  // namespace

// A definition with a count of its own retries that many times; one
// without leaves it to the table; sense that does not decode ends the walk.
KTEST(scsi_hosts, failure_tables) {
    KT_ASSERT(parent_ready());
    static scsi_host_tmpl t = host_template(0, false);
    t.queuecommand = always_failing_queuecommand;
    scsi_host* host = nullptr;
    scsi_device* sdev = running_device(&t, &host);
    KT_ASSERT(sdev);
    const struct {
        s8 allowed;
        int total;
        bool without_sense;
        unsigned sent;
    } cases[] = {
        {2, 0, false, 3}, {0, 3, false, 4}, {0, 0, false, 1}, {2, 0, true, 1},
    };
    for (const auto& c : cases) {
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, c.allowed, 0},
            {SCMD_FAILURE_RESULT_ANY, 0, 0, 0, 5, 0},  // never reached: without sense the walk stops above
            {},
        };
        scsi_failures failures = {c.total, 0, defs};
        scsi_exec_args args{};
        args.failures = &failures;
        failing_sent = 0;
        failing_without_sense = c.without_sense;
        static const u8 tur[6] = {TEST_UNIT_READY};
        int result = scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, 1000, 0, &args);
        KT_CHECK_EQ(status_byte((u32)result), (u8)SAM_STAT_CHECK_CONDITION);
        KT_CHECK_EQ(failing_sent, c.sent);
    }
    scsi_device_remove(sdev);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

namespace {

// INQUIRY answers 100 bytes of whatever length is asked.
int short_answer_queuecommand(scsi_host*, scsi_command* cmd) {
    static u8 answer[100];
    memset(answer, 0xab, sizeof answer);
    cmd->result = 0;
    size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, answer, min<size_t>(sizeof answer, cmd->sdb.length));
    scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
    return ktest_finish_later(cmd);
}

}  // namespace

KTEST(scsi_hosts, short_answers_end_in_zeros) {
    KT_ASSERT(parent_ready());
    static scsi_host_tmpl t = host_template(0, false);
    t.queuecommand = short_answer_queuecommand;
    scsi_host* host = nullptr;
    scsi_device* sdev = running_device(&t, &host);
    KT_ASSERT(sdev);
    static u8 buf[512];
    memset(buf, 0xff, sizeof buf);
    static const u8 cdb[6] = {INQUIRY, 0, 0, 2, 0, 0};
    int resid = 0;
    scsi_exec_args args{};
    args.resid = &resid;
    KT_CHECK_EQ(scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, sizeof buf, 1000, 0, &args), 0);
    KT_CHECK_EQ(resid, 412);
    KT_CHECK_EQ(buf[99], (u8)0xab);
    bool zeros = true;
    for (unsigned i = 100; i < sizeof buf; ++i) zeros = zeros && !buf[i];
    KT_CHECK(zeros);
    scsi_device_remove(sdev);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}
