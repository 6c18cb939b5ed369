// The error handler's recovery ladder, user-requested resets, the
// deadline, REPORT LUNS scans and background scans, on a software host
// whose template answers from a script and logs every command and reset.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kobject.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "scsi_ioctl.h"
#include "scsi_priv.h"

namespace {

// What the host does: each reset handler's answer, the LUNs present, the
// REPORT LUNS list (none: refused) and the sense of the next commands.
struct fake_script {
    // Resets fail by default, so recovery climbs the whole ladder unless a case names the step
    // that works. Assigning a fresh script brings these answers back.
    int device_reset = FAILED, target_reset = FAILED, bus_reset = FAILED, host_reset = FAILED;
    u32 luns_present = 1;  // bit n: LUN n answers INQUIRY
    // The array is borrowed, not copied, so it has to outlive the scan that reads it; the scan
    // case uses a static one.
    const u64* report = nullptr;
    int report_count = 0;
    u32 report_length_override = 0;  // a list length other than the entries' (once)
    u8 tur_sense_key = 0, tur_asc = 0, tur_ascq = 0;  // TEST UNIT READY fails with this sense (key 0: good)
    u8 rs_key = 0, rs_asc = 0, rs_ascq = 0;           // what REQUEST SENSE returns
    // The wait is taken in the completion worker, so the hook itself still returns at once.
    unsigned delay_ms = 0;                             // answers come this late
};

// Driver data kept with each command, in the room that cmd_size asks for. It leads the worker from
// its work item back to the command to finish.
struct fake_cmd {
    work_item done;
    scsi_command* cmd;
};

// One script serves all the fake hosts. Cases reset it before they build a host, since a sense key
// or LUN mask left by an earlier case would change what the scan finds.
fake_script script;
// A running trace, emptied by storing 0 in its first byte. Each token ends in a space, so expected
// strings do too: TEST UNIT READY to LUN 0 reads "00/0 ".
char log_text[512];

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends at the current end and passes on only the room left, so a full log is cut short but
// stays terminated.
void note(const char* fmt, ...) {
    size_t n = strlen(log_text);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(log_text + n, sizeof log_text - n, fmt, ap);
    va_end(ap);
}

// Commands finish in a worker, where sleeping is allowed; that is how an answer can be made late.
void fake_complete(work_item* w) {
    auto* f = container_of(w, fake_cmd, done);
    if (script.delay_ms) msleep(script.delay_ms);
    scsi_cmd_finish(f->cmd);
}

// Copies no more than the command's buffer holds and reports the rest as residual. A list of three
// LUNs is 32 bytes, so a 4096-byte buffer is left with a residual of 4064.
void reply(scsi_command* cmd, const u8* data, size_t len) {
    if (!cmd->sdb.sgl) return;
    size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, data, min<size_t>(len, cmd->sdb.length));
    scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
}

// Delivers the sense together with the status, so whoever reads the result finds the reason in the
// command's own buffer. The status replaces the good result the hook stored first.
void check_condition(scsi_command* cmd, u8 key, u8 asc, u8 ascq) {
    scsi_build_sense_buffer(cmd->sense_buffer, key, asc, ascq);
    cmd->result = SAM_STAT_CHECK_CONDITION;
}

// Logs the command, prepares its answer, then queues the completion. A refusal takes the same
// path: the command is accepted with 0 and completes with a check condition, so this hook never
// answers busy.
int fake_queuecommand(scsi_host*, scsi_command* cmd) {
    const u8* cdb = cmd->cmnd;
    unsigned lun = (unsigned)cmd->device->lun;
    note("%02x/%u ", cdb[0], lun);
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. With
    // a mask of 0x5, LUN 2 gives 0x5 >> 2 = 1 and is present, while LUN 1 gives 2, whose low bit
    // is clear.
    bool present = lun < 32 && (script.luns_present >> lun & 1);
    switch (cdb[0]) {
    case INQUIRY: {
        // This bit asks for a vital product data page. The fake host has none and refuses with
        // "invalid field in CDB", leaving only the standard data below.
        if (cdb[1] & 1) {
            check_condition(cmd, ILLEGAL_REQUEST, 0x24, 0);
            break;
        }
        // Byte 4 counts the bytes that follow it: 36 - 5 = 31. The text fills the rest from byte
        // 8: 8 of vendor, 16 of model and 4 of revision, 28 in all.
        u8 inq[36] = {0x03, 0, 0x06, 0x02, 31};
        memcpy(inq + 8, "Orvex   Fake host       0001", 28);
        // A missing LUN is not an error here: the INQUIRY succeeds, and its first byte (qualifier
        // 3, type 0x1f) says that no unit is there.
        if (!present) inq[0] = 0x7f;
        reply(cmd, inq, sizeof inq);
        break;
    }
    case TEST_UNIT_READY:
        if (script.tur_sense_key) check_condition(cmd, script.tur_sense_key, script.tur_asc, script.tur_ascq);
        break;
    case REQUEST_SENSE: {
        u8 s[18];
        // Here the sense is the data of a command that succeeds, unlike check_condition(), which
        // puts it in the sense buffer of one that fails.
        scsi_build_sense_buffer(s, script.rs_key, script.rs_asc, script.rs_ascq);
        reply(cmd, s, sizeof s);
        break;
    }
    case START_STOP:
        script.tur_sense_key = 0;  // the unit is started
        break;
    case REPORT_LUNS: {
        if (!script.report) {
            check_condition(cmd, ILLEGAL_REQUEST, 0x20, 0);
            break;
        }
        // The allocation length is big-endian in bytes 6 to 9. Logging it lets a case see a second
        // request made with a larger buffer.
        unsigned alloc = (unsigned)cdb[6] << 24 | cdb[7] << 16 | cdb[8] << 8 | cdb[9];
        note("(%u) ", alloc);
        static u8 list[8 + 8 * 8];
        memset(list, 0, sizeof list);
        // The length field counts the entries without the 8-byte header, so three LUNs give 24. An
        // override is used up by one answer; if it stayed, the repeated request would again be
        // told that its buffer is too short.
        u32 length = script.report_length_override ? script.report_length_override : 8u * (u32)script.report_count;
        script.report_length_override = 0;
        list[0] = (u8)(length >> 24);
        list[1] = (u8)(length >> 16);
        list[2] = (u8)(length >> 8);
        list[3] = (u8)length;
        for (int i = 0; i < script.report_count && i < 8; ++i) scsi_u64_to_lun(script.report[i], list + 8 + 8 * i);
        reply(cmd, list, 8 + 8 * (size_t)script.report_count);
        break;
    }
    default: check_condition(cmd, ILLEGAL_REQUEST, 0x20, 0); break;
    }
    auto* f = (fake_cmd*)scsi_cmd_priv(cmd);
    f->cmd = cmd;
    INIT_WORK(&f->done, fake_complete);
    schedule_work(&f->done);
    return 0;
}

// The four reset handlers ignore the command: they log their step and return the scripted answer,
// which decides whether recovery goes on to the next one.
int fake_device_reset(scsi_command*) {
    note("dev ");
    return script.device_reset;
}
int fake_target_reset(scsi_command*) {
    note("tgt ");
    return script.target_reset;
}
int fake_bus_reset(scsi_command*) {
    note("bus ");
    return script.bus_reset;
}
int fake_host_reset(scsi_command*) {
    note("host ");
    return script.host_reset;
}

constexpr scsi_host_tmpl fake_template() {
    scsi_host_tmpl t{};
    t.name = "fake";
    t.proc_name = "fake";
    t.cmd_size = sizeof(fake_cmd);
    t.queuecommand = fake_queuecommand;
    t.eh_device_reset_handler = fake_device_reset;
    t.eh_target_reset_handler = fake_target_reset;
    t.eh_bus_reset_handler = fake_bus_reset;
    t.eh_host_reset_handler = fake_host_reset;
    // With one command in flight at a time, the commands of one host reach the log in a definite
    // order.
    t.can_queue = 1;
    t.cmd_per_lun = 1;
    t.sg_tablesize = 8;
    t.this_id = -1;
    t.skip_settle_delay = 1;
    return t;
}
// Not const, because the deadline case swaps the host reset handler and puts it back afterwards.
constinit scsi_host_tmpl fake_tmpl = fake_template();

void parent_release(device*) {}
device parent;

// A registered fake host with `max_lun` LUNs per target (one target).
scsi_host* fake_host(u64 max_lun = 1) {
    // The name doubles as the mark that the parent is already set up. The first caller registers
    // it and later hosts share it; it is static, so its release function has nothing to free.
    if (!parent.kobj.name) {
        device_initialize(&parent);
        parent.release = parent_release;
        dev_set_name(&parent, "scsi-fake");
        if (device_add(&parent)) return nullptr;
    }
    scsi_host* host = scsi_host_create(&fake_tmpl, 0);
    if (!host) return nullptr;
    host->max_id = 1;
    host->max_lun = max_lun;
    if (scsi_host_register(host, &parent, nullptr)) {
        scsi_host_drop_ref(host);
        return nullptr;
    }
    return host;
}

// Gives back the registration first, then the reference from scsi_host_create(). Callers drop the
// devices they looked up before coming here.
void fake_host_remove(scsi_host* host) {
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

// A failed command of the block layer on the device, for the recovery steps.
scsi_command* failed_command(scsi_device* sdev, u32 result) {
    // One allocation holds the request, the command, the driver's part and the sense buffer, in
    // that order. Freeing the request therefore frees everything, which is all free_command()
    // does.
    size_t size = sizeof(blk_request) + sizeof(scsi_command) + sizeof(fake_cmd);
    auto* rq = (blk_request*)kzalloc(size + SCSI_SENSE_BUFFERSIZE, GFP_KERNEL);
    if (!rq) return nullptr;
    rq->q = sdev->request_queue;
    rq->tag = -1;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    cmd->sense_buffer = (u8*)rq + size;  // after the driver's part
    INIT_LIST_HEAD(&cmd->eh_entry);
    scsi_init_command(sdev, cmd);
    // READ(10) is never sent by these cases. It serves as a mark: recovery issues commands of its
    // own, and a case can check that this opcode is back in place afterwards.
    cmd->cmnd[0] = READ_10;
    cmd->cmd_len = 10;
    cmd->result = result;
    cmd->allowed = 5;
    return cmd;
}
void free_command(scsi_command* cmd) { kfree(scsi_cmd_to_rq(cmd)); }

// Compares the whole trace, so an extra, missing or reordered step fails. Both strings are printed
// to show where they part.
bool logged(const char* want) {
    if (!strcmp(log_text, want)) return true;
    pr_info("scsi_eh ktest: log \"%s\", wanted \"%s\"\n", log_text, want);
    return false;
}

}  // namespace

KTEST(scsi_eh, reset_ladder_stops_at_the_first_reset_that_works) {
    // Scans and recovery sleep until a worker has answered, which needs interrupts enabled.
    local_irq_enable();
    script = {};
    scsi_host* host = fake_host();
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    ktest_log_text offlined{"Device offlined - not ready after error recovery", 0};
    ktest_log_watch(&offlined, 1);
    // Each row gives the four reset answers and the trace they lead to. The "00/0" after a
    // successful reset is the TEST UNIT READY that tests the device. FAST_IO_FAIL ends the ladder
    // at "dev " without that test and without taking the device offline.
    struct {
        int device, target, bus, host;
        const char* log;
        bool offline;
    } const cases[] = {
        {SUCCESS, FAILED, FAILED, FAILED, "dev 00/0 ", false},
        {FAILED, SUCCESS, FAILED, FAILED, "dev tgt 00/0 ", false},
        {FAILED, FAILED, SUCCESS, FAILED, "dev tgt bus 00/0 ", false},
        {FAILED, FAILED, FAILED, SUCCESS, "dev tgt bus host 00/0 ", false},
        {FAST_IO_FAIL, FAILED, FAILED, FAILED, "dev ", false},
        {FAILED, FAILED, FAILED, FAILED, "dev tgt bus host ", true},
    };
    for (const auto& c : cases) {
        script.device_reset = c.device;
        script.target_reset = c.target;
        script.bus_reset = c.bus;
        script.host_reset = c.host;
        log_text[0] = 0;
        // Cleared for each row, so the check below sees only what this row's resets did.
        sdev->expecting_cc_ua = 0;
        scsi_command* cmd = failed_command(sdev, (u32)DID_TIME_OUT << 16);
        KT_ASSERT(cmd);
        // The command has timed out and bears this flag, and no trace above starts with a REQUEST
        // SENSE (03): recovery goes straight to the resets.
        cmd->eh_eflags = SCSI_EH_ABORT_SCHEDULED;
        LIST_HEAD(work);
        LIST_HEAD(done);
        list_add_tail(&cmd->eh_entry, &work);
        scsi_eh_recover_commands(host, &work, &done);
        KT_CHECK(logged(c.log));
        // Recovery empties its work list whatever the outcome; even the command of a device taken
        // offline ends up on the done list.
        KT_CHECK(list_empty(&work) && !list_empty(&done));
        KT_CHECK_EQ(sdev->sdev_state == SDEV_OFFLINE, c.offline);
        // Every successful reset leaves a unit attention expected.
        KT_CHECK_EQ((bool)sdev->expecting_cc_ua, !c.offline && c.device != FAST_IO_FAIL);
        list_del_init(&cmd->eh_entry);
        free_command(cmd);
        {
            mutex_guard m(&sdev->state_mutex);
            scsi_device_change_state(sdev, SDEV_RUNNING);
        }
    }
    ktest_log_unwatch();
    // Only the last row, where all four resets fail, takes the device offline.
    KT_CHECK_EQ(offlined.seen, 1u);
    scsi_device_put(sdev);
    fake_host_remove(host);
}

KTEST(scsi_eh, sense_fetch_and_start_unit) {
    local_irq_enable();
    script = {};
    scsi_host* host = fake_host();
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    // A check condition without sense: REQUEST SENSE says MEDIUM ERROR, which
    // finishes the command as it is; no reset is tried.
    script.rs_key = MEDIUM_ERROR;
    script.rs_asc = 0x11;
    log_text[0] = 0;
    scsi_command* cmd = failed_command(sdev, SAM_STAT_CHECK_CONDITION);
    KT_ASSERT(cmd);
    LIST_HEAD(work);
    LIST_HEAD(done);
    list_add_tail(&cmd->eh_entry, &work);
    scsi_eh_recover_commands(host, &work, &done);
    KT_CHECK(logged("03/0 "));
    KT_CHECK(list_empty(&work) && !list_empty(&done));
    scsi_sense_header s;
    KT_CHECK(scsi_command_sense_header(cmd, &s) && s.sense_key == MEDIUM_ERROR && s.asc == 0x11);
    // The command began with 0 retries of 5. Raising the count to the limit keeps it from being
    // tried again after a medium error.
    KT_CHECK_EQ(cmd->retries, cmd->allowed);
    KT_CHECK_EQ(cmd->cmnd[0], READ_10);  // the command is its own again
    KT_CHECK_EQ(status_byte(cmd->result), SAM_STAT_CHECK_CONDITION);
    // The entry has to leave this list before it is queued as work again, since adding an entry
    // that is still linked would corrupt both lists.
    list_del_init(&cmd->eh_entry);
    // NOT READY "initializing command required" on a device that allows a
    // restart: START STOP UNIT, then TEST UNIT READY, and nothing else.
    sdev->allow_restart = 1;
    // TEST UNIT READY now fails until a START STOP UNIT arrives, which clears this key in the
    // hook. The "00/0" that follows "1b/0" therefore succeeds and ends the recovery.
    script.tur_sense_key = NOT_READY;
    script.tur_asc = 0x04;
    script.tur_ascq = 0x02;
    log_text[0] = 0;
    // The sense is already in the buffer, so recovery need not fetch it and the trace has no
    // "03/0".
    scsi_build_sense_buffer(cmd->sense_buffer, NOT_READY, 0x04, 0x02);
    cmd->result = SAM_STAT_CHECK_CONDITION;
    list_add_tail(&cmd->eh_entry, &work);
    scsi_eh_recover_commands(host, &work, &done);
    KT_CHECK(logged("1b/0 00/0 "));
    KT_CHECK(list_empty(&work) && !list_empty(&done));
    list_del_init(&cmd->eh_entry);
    // Without the restart permission it goes to the resets.
    sdev->allow_restart = 0;
    // The earlier START STOP UNIT left the scripted key at 0, so the TEST UNIT READY after this
    // reset succeeds and the ladder stops at its first step.
    script.device_reset = SUCCESS;
    scsi_build_sense_buffer(cmd->sense_buffer, NOT_READY, 0x04, 0x02);
    log_text[0] = 0;
    list_add_tail(&cmd->eh_entry, &work);
    scsi_eh_recover_commands(host, &work, &done);
    KT_CHECK(logged("dev 00/0 "));
    list_del_init(&cmd->eh_entry);
    free_command(cmd);
    scsi_device_put(sdev);
    fake_host_remove(host);
}

KTEST(scsi_eh, a_passed_deadline_leaves_only_the_host_reset) {
    local_irq_enable();
    script = {};
    scsi_host* host = fake_host();
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    KT_CHECK(!scsi_eh_deadline_passed(host));  // no deadline by default
    host->eh_deadline = 1000;
    // The deadline is measured from last_reset. Set 2000 ms back against a limit of 1000 it has
    // passed; set to the present it has not.
    host->last_reset = jiffies - msecs_to_jiffies(2000);
    KT_CHECK(scsi_eh_deadline_passed(host));
    host->last_reset = jiffies;
    KT_CHECK(!scsi_eh_deadline_passed(host));
    // The check above moved the start to the present, so it goes back into the past for the
    // recovery below.
    host->last_reset = jiffies - msecs_to_jiffies(2000);
    scsi_command* cmd = failed_command(sdev, SAM_STAT_CHECK_CONDITION);
    KT_ASSERT(cmd);
    LIST_HEAD(work);
    LIST_HEAD(done);
    list_add_tail(&cmd->eh_entry, &work);
    log_text[0] = 0;
    scsi_eh_recover_commands(host, &work, &done);
    // No REQUEST SENSE, no device, target or bus reset; the failed host
    // reset takes the device offline.
    KT_CHECK(logged("host "));
    KT_CHECK_EQ(sdev->sdev_state, SDEV_OFFLINE);
    list_del_init(&cmd->eh_entry);
    free_command(cmd);
    {
        mutex_guard m(&sdev->state_mutex);
        scsi_device_change_state(sdev, SDEV_RUNNING);
    }
    host->eh_deadline = -1;
    host->last_reset = 0;
    scsi_device_put(sdev);
    fake_host_remove(host);
}

KTEST(scsi_eh, resets_asked_for_by_ioctl) {
    local_irq_enable();
    script = {};
    scsi_host* host = fake_host();
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    // Only the bus reset works here. A device request climbs to it and succeeds, but with
    // NO_ESCALATE it stops at its own failure. A host request starts above the bus and fails, and
    // an unknown kind calls no handler. No trace shows a TEST UNIT READY.
    struct {
        int kind, result;
        const char* log;
    } const cases[] = {
        {SG_SCSI_RESET_NOTHING, 0, ""},
        {SG_SCSI_RESET_DEVICE | SG_SCSI_RESET_NO_ESCALATE, -EIO, "dev "},
        {SG_SCSI_RESET_DEVICE, 0, "dev tgt bus "},
        {SG_SCSI_RESET_TARGET, 0, "tgt bus "},
        {SG_SCSI_RESET_HOST, -EIO, "host "},
        {7, -EIO, ""},
    };
    script.bus_reset = SUCCESS;
    for (const auto& c : cases) {
        log_text[0] = 0;
        KT_CHECK_EQ(scsi_reset_by_ioctl(sdev, c.kind), c.result);
        KT_CHECK(logged(c.log));
    }
    scsi_device_put(sdev);
    fake_host_remove(host);
}

KTEST(scsi_eh, deadline_from_the_parameter) {
    local_irq_enable();
    // The stored deadline is 1000 times the parameter, and -1 without a host reset handler.
    // 2147483 gives 2147483000, which fits an int; 2147484 would pass 2147483647, so it is cut to
    // that limit with a message.
    struct {
        int seconds;
        bool host_reset;
        int deadline;
    } const cases[] = {
        {-1, true, -1}, {30, true, 30000}, {30, false, -1}, {2147483, true, 2147483000}, {2147484, true, 0x7fffffff},
    };
    int saved = scsi_eh_deadline_param;
    ktest_log_text large{"eh_deadline 2147484 too large, setting to 2147483", 0};
    ktest_log_watch(&large, 1);
    for (const auto& c : cases) {
        scsi_eh_deadline_param = c.seconds;
        // Set before the host is created, because creation is where the deadline is worked out.
        // The host is never registered, so dropping its reference is enough to end it.
        fake_tmpl.eh_host_reset_handler = c.host_reset ? fake_host_reset : nullptr;
        scsi_host* host = scsi_host_create(&fake_tmpl, 0);
        KT_ASSERT(host);
        KT_CHECK_EQ(host->eh_deadline, c.deadline);
        scsi_host_drop_ref(host);
    }
    ktest_log_unwatch();
    KT_CHECK_EQ(large.seen, 1u);
    scsi_eh_deadline_param = saved;
    fake_tmpl.eh_host_reset_handler = fake_host_reset;
}

KTEST(scsi_eh, report_luns_scan) {
    local_irq_enable();
    // LUNs 0 and 2 present; the list names 0, 2 and 9 (above the host's 8).
    static const u64 luns[] = {0, 2, 9};
    script = {};
    script.luns_present = 0x5;
    script.report = luns;
    script.report_count = 3;
    log_text[0] = 0;
    scsi_host* host = fake_host(8);
    KT_ASSERT(host);
    KT_CHECK(ktest_logs("lun9 has a LUN larger than allowed by the host adapter", [host] { scsi_host_start_scan(host); }));
    // Each LUN found gets two INQUIRYs. LUN 1 is not in the list and LUN 9 is over the limit, so
    // neither is asked.
    KT_CHECK(logged("12/0 12/0 a0/0 (4096) 12/2 12/2 "));
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 2);
    KT_CHECK(sdev);
    if (sdev) scsi_device_put(sdev);
    KT_CHECK(!scsi_device_lookup_in_host(host, 0, 0, 1));
    fake_host_remove(host);
    // A list longer than the buffer is asked for again with room for it.
    script.luns_present = 0x1;
    script.report_count = 1;
    // The first answer announces 4096 bytes of entries; with the 8-byte header that needs 4104,
    // the size of the second request.
    script.report_length_override = 4096;
    log_text[0] = 0;
    host = fake_host(8);
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    KT_CHECK(logged("12/0 12/0 a0/0 (4096) a0/0 (4104) "));
    fake_host_remove(host);
    // Refused (after three retries): LUNs are probed one by one up to the
    // first one missing.
    script.report = nullptr;
    script.luns_present = 0x3;
    log_text[0] = 0;
    host = fake_host(8);
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    // Four REPORT LUNS are the first try and its three retries. LUNs 0 and 1 answer; LUN 2 reports
    // no unit after one INQUIRY, which ends the probing.
    KT_CHECK(logged("12/0 12/0 a0/0 a0/0 a0/0 a0/0 12/1 12/1 12/2 "));
    fake_host_remove(host);
}

KTEST(scsi_eh, background_scans) {
    local_irq_enable();
    script = {};
    // Late answers keep the first scan running while the second is started.
    script.delay_ms = 5;
    char saved[sizeof scsi_scan_type];
    // The scan type is shared by all hosts, so it is saved whole and restored before the case
    // ends.
    memcpy(saved, scsi_scan_type, sizeof saved);
    strscpy(scsi_scan_type, "async", sizeof scsi_scan_type);
    scsi_host* a = fake_host();
    scsi_host* b = fake_host();
    KT_ASSERT(a && b);
    scsi_host_start_scan(a);
    scsi_host_start_scan(b);
    // The flags and devices below may be checked only after this wait, as the scans run on their
    // own until then.
    KT_CHECK_EQ(scsi_wait_async_scans(), 0);
    KT_CHECK(!a->async_scan && !b->async_scan);
    scsi_host* both[2] = {a, b};
    for (scsi_host* h : both) {
        scsi_device* sdev = scsi_device_lookup_in_host(h, 0, 0, 0);
        KT_CHECK(sdev && sdev->is_visible && sdev->sdev_state == SDEV_RUNNING);
        if (sdev) scsi_device_put(sdev);
    }
    // "none" leaves a host unscanned until it is asked.
    strscpy(scsi_scan_type, "none", sizeof scsi_scan_type);
    scsi_host* c = fake_host();
    KT_ASSERT(c);
    scsi_host_start_scan(c);
    KT_CHECK(!scsi_device_lookup_in_host(c, 0, 0, 0));
    // All ones stand for every channel, target and LUN. The manual mode is what lets this scan
    // through while the type is "none".
    KT_CHECK_EQ(scsi_scan_selected(c, ~0u, ~0u, ~0ull, SCSI_SCAN_MANUAL), 0);
    scsi_device* sdev = scsi_device_lookup_in_host(c, 0, 0, 0);
    KT_CHECK(sdev);
    if (sdev) scsi_device_put(sdev);
    memcpy(scsi_scan_type, saved, sizeof saved);
    script.delay_ms = 0;
    fake_host_remove(a);
    fake_host_remove(b);
    fake_host_remove(c);
}

KTEST(scsi_eh, unit_attentions_become_change_events) {
    local_irq_enable();
    script = {};
    scsi_host* host = fake_host();
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    // Capacity data has changed: one pending event, sent as a uevent by the
    // device's event work.
    script.tur_sense_key = UNIT_ATTENTION;
    script.tur_asc = 0x2a;
    script.tur_ascq = 0x09;
    u64 before = uevent_seqnum;
    scsi_sense_header s;
    scsi_test_unit_ready(sdev, 10000, 1, &s);
    KT_CHECK(scsi_sense_valid(&s) && s.sense_key == UNIT_ATTENTION && s.asc == 0x2a);
    // Waits for the event work to finish; without it the checks would race with the sending of the
    // uevent.
    flush_work(&sdev->event_work);
    KT_CHECK(!sdev->pending_events);
    KT_CHECK(uevent_seqnum > before);
    // Events posted directly go out in their order.
    before = uevent_seqnum;
    scsi_device_event_send(sdev, SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
    scsi_device_event_send(sdev, SDEV_EVT_POWER_ON_RESET_OCCURRED, GFP_KERNEL);
    flush_work(&sdev->event_work);
    KT_CHECK_EQ(uevent_seqnum, before + 2);
    scsi_device_put(sdev);
    fake_host_remove(host);
}

KTEST(scsi_eh, target_lookups_and_queue_full_tracking) {
    local_irq_enable();
    script = {};
    script.luns_present = 0x3;
    scsi_host* host = fake_host(2);
    KT_ASSERT(host);
    scsi_host_start_scan(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 1);
    KT_ASSERT(sdev);
    scsi_target* t = scsi_target_of(sdev);
    KT_CHECK_EQ(scsi_host_of_device(&sdev->sdev_gendev), host);
    // The search goes up from a device to its host. The parent lies above the host, so it finds
    // none.
    KT_CHECK(!scsi_host_of_device(&parent));
    scsi_device* same = scsi_device_lookup_in_target(t, 1);
    KT_CHECK_EQ(same, sdev);
    // The pointer equals sdev, but each lookup takes a reference of its own, and each has to be
    // dropped.
    if (same) scsi_device_put(same);
    KT_CHECK(!scsi_device_lookup_in_target(t, 5));
    int count = 0;
    scsi_target_for_each_device(t, &count, [](scsi_device*, void* n) { ++*(int*)n; });
    KT_CHECK_EQ(count, 2);
    // The depth changes only at the eleventh queue-full answer at one depth,
    // and answers in one 16-jiffy window count once.
    KT_CHECK_EQ(scsi_device_depth_limit(sdev), 1);
    for (int i = 1; i <= 10; ++i) {
        // Going back 32 jiffies, two whole windows, makes each call count. The loop reaches ten,
        // the call right after it falls in the same window and adds nothing, and the next one is
        // the eleventh.
        sdev->last_queue_full_time = jiffies - 32;
        KT_CHECK_EQ(scsi_note_queue_full(sdev, 1), 0);
    }
    KT_CHECK_EQ(scsi_note_queue_full(sdev, 1), 0);  // the same window
    sdev->last_queue_full_time = jiffies - 32;
    KT_CHECK_EQ(scsi_note_queue_full(sdev, 1), 1);
    sdev->last_queue_full_time = jiffies - 32;
    KT_CHECK_EQ(scsi_note_queue_full(sdev, 2), 0);  // a new depth starts over
    KT_CHECK_EQ(sdev->last_queue_full_count, 1);
    // Blocking every device below the host, then restarting one queue.
    scsi_block_target_devices(host, &host->shost_gendev);
    KT_CHECK_EQ(sdev->sdev_state, SDEV_BLOCK);
    KT_CHECK(blk_queue_quiesced(sdev->request_queue));
    // The restart only lifts the quiesce of the queue; the state is set back separately, under
    // state_mutex. LUN 0 goes through the same two steps below.
    scsi_device_queue_restart(sdev);
    KT_CHECK(!blk_queue_quiesced(sdev->request_queue));
    {
        mutex_guard m(&sdev->state_mutex);
        KT_CHECK_EQ(scsi_device_change_state(sdev, SDEV_RUNNING), 0);
    }
    scsi_device* lun0 = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(lun0);
    KT_CHECK_EQ(lun0->sdev_state, SDEV_BLOCK);
    scsi_device_queue_restart(lun0);
    {
        mutex_guard m(&lun0->state_mutex);
        scsi_device_change_state(lun0, SDEV_RUNNING);
    }
    scsi_device_put(lun0);
    scsi_device_put(sdev);
    fake_host_remove(host);
}
