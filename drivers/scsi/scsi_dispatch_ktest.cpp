// Admission and dispatch of SCSI commands on a software host: the budget
// countdown of a blocked device, busy answers of the host's hook, commands
// the host cannot take, devices that are offline or gone, padded tables,
// a completion that arrives twice, and the mapping of a table entry.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "scsi_priv.h"

namespace {

struct fake_cmd {
    work_item done;
    scsi_command* cmd;
};

// What the host's hook does with the next commands.
struct dispatch_script {
    int busy_answer = 0;        // answered (once) instead of taking the command
    bool finish_twice = false;  // the completion is reported twice
    unsigned calls = 0;         // commands the hook saw, INQUIRY aside
    unsigned last_sg_length = 0, extra_len = 0, nents = 0;
};
dispatch_script script;

void fake_complete(work_item* w) {
    auto* f = container_of(w, fake_cmd, done);
    scsi_cmd_finish(f->cmd);
    if (script.finish_twice) scsi_cmd_finish(f->cmd);
}

int fake_queuecommand(scsi_host*, scsi_command* cmd) {
    cmd->result = 0;
    scsi_set_resid(cmd, 0);
    if (cmd->cmnd[0] == INQUIRY) {
        // A processor device: no disk driver claims it.
        static const u8 inq[36] = {0x03, 0, 0x06, 0x02, 31, 0, 0, 0, 'O', 'r', 'v', 'e', 'x'};
        size_t n = sg_copy_from_buffer(cmd->sdb.sgl, cmd->sdb.nents, inq, min<size_t>(36, cmd->sdb.length));
        scsi_set_resid(cmd, cmd->sdb.length - (unsigned)n);
    } else {
        script.calls++;
        if (script.busy_answer) {
            int a = script.busy_answer;
            script.busy_answer = 0;
            return a;
        }
        script.nents = cmd->sdb.nents;
        script.extra_len = cmd->extra_len;
        if (cmd->sdb.nents) script.last_sg_length = sg_last(cmd->sdb.sgl, cmd->sdb.nents)->length;
    }
    auto* f = (fake_cmd*)scsi_cmd_priv(cmd);
    f->cmd = cmd;
    INIT_WORK(&f->done, fake_complete);
    schedule_work(&f->done);
    return 0;
}

constexpr scsi_host_tmpl dispatch_template() {
    scsi_host_tmpl t{};
    t.name = "fake-dispatch";
    t.proc_name = "fake-dispatch";
    t.cmd_size = sizeof(fake_cmd);
    t.queuecommand = fake_queuecommand;
    t.can_queue = 2;
    t.cmd_per_lun = 1;
    t.sg_tablesize = 8;
    t.this_id = -1;
    t.skip_settle_delay = 1;
    t.max_host_blocked = 40;
    return t;
}
constinit scsi_host_tmpl dispatch_tmpl = dispatch_template();

void parent_release(device*) {}
device parent;

// A host with its one logical unit scanned; the unit is returned held.
scsi_device* fake_unit(scsi_host** out) {
    if (!parent.kobj.name) {
        device_initialize(&parent);
        parent.release = parent_release;
        dev_set_name(&parent, "scsi-fake-dispatch");
        if (device_add(&parent)) return nullptr;
    }
    scsi_host* host = scsi_host_create(&dispatch_tmpl, 0);
    if (!host) return nullptr;
    host->max_id = 1;
    host->max_lun = 1;
    host->max_cmd_len = 12;
    if (scsi_host_register(host, &parent, nullptr)) {
        scsi_host_drop_ref(host);
        return nullptr;
    }
    scsi_host_start_scan(host);
    *out = host;
    script = {};  // what the scan sent is not counted
    return scsi_device_lookup_in_host(host, 0, 0, 0);
}

void fake_unit_remove(scsi_host* host, scsi_device* sdev) {
    if (sdev) scsi_device_put(sdev);
    scsi_host_unregister(host);
    scsi_host_drop_ref(host);
}

// TEST UNIT READY (6 bytes) or READ(16) of a 16-byte block, as a command
// of the device's queue: the result word.
int send(scsi_device* sdev, bool long_cdb, void* buf = nullptr, unsigned len = 0) {
    u8 tur[6] = {TEST_UNIT_READY};
    u8 rd16[16] = {READ_16};
    return scsi_execute_cmd(sdev, long_cdb ? rd16 : tur, REQ_OP_DRV_IN, buf, len, 2 * HZ, 0, nullptr);
}

}  // namespace

// A unit of depth 1 whose countdown stands at 2 is dispatched only at the
// second try with nothing in flight; the first try asks for a restart.
KTEST(scsi_dispatch, blocked_device_counts_down_its_budget) {
    local_irq_enable();
    script = {};
    scsi_host* host = nullptr;
    scsi_device* sdev = fake_unit(&host);
    KT_ASSERT(sdev);
    KT_CHECK_EQ((unsigned)sdev->queue_depth, 1u);
    request_queue* q = sdev->request_queue;
    atomic_set(&sdev->device_blocked, 2);
    int restarts = atomic_read(&sdev->restarts);
    KT_CHECK_EQ(scsi_get_budget(q), -1);
    KT_CHECK_EQ(atomic_read(&sdev->restarts), restarts + 1);
    KT_CHECK_EQ(scsi_device_busy(sdev), 0u);
    int token = scsi_get_budget(q);
    KT_CHECK(token >= 0);
    KT_CHECK_EQ(scsi_device_busy(sdev), 1u);
    KT_CHECK_EQ(scsi_get_budget(q), -1);  // the depth is full
    KT_CHECK(scsi_queue_busy(q));
    scsi_put_budget(q, token);
    KT_CHECK_EQ(scsi_device_busy(sdev), 0u);
    KT_CHECK(!scsi_queue_busy(q));
    // The device still runs commands afterwards.
    KT_CHECK_EQ(send(sdev, false), 0);
    fake_unit_remove(host, sdev);
}

// A busy answer holds back what it names; an unknown answer counts as the
// host being busy. The command goes again once the countdown has run.
KTEST(scsi_dispatch, busy_answers_block_and_retry) {
    local_irq_enable();
    scsi_host* host = nullptr;
    scsi_device* sdev = fake_unit(&host);
    KT_ASSERT(sdev);
    const struct {
        int answer;
        bool host_blocked, device_blocked;
    } cases[] = {
        {7, true, false},
        {SCSI_MLQUEUE_HOST_BUSY, true, false},
        {SCSI_MLQUEUE_DEVICE_BUSY, false, true},
    };
    for (const auto& c : cases) {
        script = {};
        script.busy_answer = c.answer;
        // Blocked counters observed right after the answer, by a request
        // sent from a worker while this case watches.
        struct sender {
            work_item w;
            scsi_device* sdev;
            int result = -1;
            completion done;
        } s;
        s.sdev = sdev;
        init_completion(&s.done);
        INIT_WORK(&s.w, [](work_item* w) {
            auto* me = container_of(w, sender, w);
            me->result = send(me->sdev, false);
            complete(&me->done);
        });
        schedule_work(&s.w);
        int hb = 0, db = 0;
        for (int i = 0; i < 2000 && !hb && !db; i++) {
            hb = atomic_read(&host->host_blocked);
            db = atomic_read(&sdev->device_blocked);
            if (!hb && !db) msleep(1);
        }
        KT_CHECK(c.host_blocked ? hb > 0 : hb == 0);
        KT_CHECK(c.device_blocked ? db > 0 : db == 0);
        wait_for_completion(&s.done);
        KT_CHECK_EQ(s.result, 0);
        KT_CHECK_EQ(script.calls, 2u);
        KT_CHECK_EQ(atomic_read(&host->host_blocked), 0);
        KT_CHECK_EQ(atomic_read(&sdev->device_blocked), 0);
        KT_CHECK_EQ(scsi_device_busy(sdev), 0u);
    }
    fake_unit_remove(host, sdev);
}

// A command longer than the host takes ends as aborted without reaching
// it; a completion reported twice is taken once.
KTEST(scsi_dispatch, long_commands_and_double_completions) {
    local_irq_enable();
    script = {};
    scsi_host* host = nullptr;
    scsi_device* sdev = fake_unit(&host);
    KT_ASSERT(sdev);
    static u8 block[16];
    KT_CHECK_EQ(host_byte((u32)send(sdev, true, block, sizeof block)), (u8)DID_ABORT);
    KT_CHECK_EQ(script.calls, 0u);
    script.finish_twice = true;
    int done = atomic_read(&sdev->iodone_cnt);
    KT_CHECK_EQ(send(sdev, false), 0);
    __flush_workqueue(system_wq);
    KT_CHECK_EQ(atomic_read(&sdev->iodone_cnt), done + 1);
    KT_CHECK_EQ(scsi_device_busy(sdev), 0u);
    fake_unit_remove(host, sdev);
}

// An offline unit refuses commands as not connected, without reaching the
// host, and says so once per change of state.
KTEST(scsi_dispatch, offline_units_refuse_commands) {
    local_irq_enable();
    script = {};
    scsi_host* host = nullptr;
    scsi_device* sdev = fake_unit(&host);
    KT_ASSERT(sdev);
    ktest_log_text said[] = {{"rejecting I/O to offline device", 0}};
    ktest_log_watch(said, 1);
    auto set_state = [&](scsi_device_state st) {
        mutex_guard g(&sdev->state_mutex);
        return scsi_device_change_state(sdev, st);
    };
    KT_CHECK_EQ(set_state(SDEV_OFFLINE), 0);
    KT_CHECK_EQ(host_byte((u32)send(sdev, false)), (u8)DID_NO_CONNECT);
    KT_CHECK_EQ(host_byte((u32)send(sdev, false)), (u8)DID_NO_CONNECT);
    KT_CHECK_EQ(script.calls, 0u);
    KT_CHECK_EQ(said[0].seen, 1u);
    KT_CHECK_EQ(set_state(SDEV_RUNNING), 0);
    KT_CHECK_EQ(send(sdev, false), 0);
    KT_CHECK_EQ(set_state(SDEV_OFFLINE), 0);
    send(sdev, false);
    KT_CHECK_EQ(said[0].seen, 2u);
    KT_CHECK_EQ(set_state(SDEV_RUNNING), 0);
    KT_CHECK_EQ(script.calls, 1u);  // only the command while running
    ktest_log_unwatch();
    fake_unit_remove(host, sdev);
}

// A pass-through read of 510 bytes on a queue that moves 4-byte units
// gets a last entry 2 bytes longer, counted as extra length.
KTEST(scsi_dispatch, odd_lengths_are_padded) {
    local_irq_enable();
    script = {};
    scsi_host* host = nullptr;
    scsi_device* sdev = fake_unit(&host);
    KT_ASSERT(sdev);
    sdev->request_queue->limits.dma_pad_mask = 3;
    u8* buf = (u8*)kmalloc(512, GFP_KERNEL);
    KT_ASSERT(buf);
    u8 cdb[6] = {READ_6, 0, 0, 0, 1};
    KT_CHECK_EQ(scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, 510, 2 * HZ, 0, nullptr), 0);
    KT_CHECK_EQ(script.nents, 1u);
    KT_CHECK_EQ(script.last_sg_length, 512u);
    KT_CHECK_EQ(script.extra_len, 2u);
    sdev->request_queue->limits.dma_pad_mask = 0;
    kfree(buf);
    fake_unit_remove(host, sdev);
}

// Mapping a byte of a table: the offset moves into the entry's page and
// the length stops at the page end; past the table nothing is mapped.
KTEST(scsi_dispatch, table_entries_map_for_the_processor) {
    static u8 a[64], b[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], a, sizeof a);
    sg_set_buf(&sg[1], b + 100, 200);
    unsigned long flags;
    local_irq_save(flags);
    size_t off = 64 + 10, len = 4096;
    u8* p = (u8*)scsi_kmap_atomic_sg(sg, 2, &off, &len);
    KT_CHECK(p == (u8*)page_address(virt_to_page(b)));
    KT_CHECK_EQ(off, (size_t)110);
    KT_CHECK_EQ(len, (size_t)(PAGE_SIZE - 110));
    off = 5;
    len = 8;
    p = (u8*)scsi_kmap_atomic_sg(sg, 2, &off, &len);
    KT_CHECK(p + off == a + 5);
    KT_CHECK_EQ(len, (size_t)8);
    off = 64 + 200;
    KT_CHECK(ktest_logs("Bytes in sg: 264, requested offset 264, elements 2",
                        [&] { KT_CHECK(!scsi_kmap_atomic_sg(sg, 2, &off, &len)); }));
    local_irq_restore(flags);
}
