// For the ktests' software hosts: a command is finished from the system
// work queue, as a real host's completion would come, not inside its
// queue-command call (which runs under the host lock). The template's
// command private size must be sizeof(ktest_finish_later_rec).
#pragma once

#include <orvex/scsi.h>
#include <orvex/workqueue.h>

struct ktest_finish_later_rec {
    work_item work;
    scsi_command* cmd;
};

inline void ktest_finish_later_run(work_item* w) {
    scsi_cmd_finish(container_of(w, ktest_finish_later_rec, work)->cmd);
}

inline int ktest_finish_later(scsi_command* cmd) {
    auto* r = (ktest_finish_later_rec*)scsi_cmd_priv(cmd);
    r->cmd = cmd;
    INIT_WORK(&r->work, ktest_finish_later_run);
    schedule_work(&r->work);
    return 0;
}
