// The current task as an unprivileged user for the length of a scope:
// uid, gid and their effective and file-system ids set to one number, no
// capabilities; the old credentials come back at the end.
#pragma once

#include <orvex/cred.h>
#include <orvex/sched.h>

struct as_uid {
    const cred* saved;
    cred* c;
    explicit as_uid(u32 uid) {
        c = prepare_creds();
        c->uid = c->euid = c->fsuid = uid;
        c->gid = c->egid = c->fsgid = uid;
        c->cap_effective = 0;
        saved = current->cred;
        current->cred = c;
    }
    ~as_uid() {
        current->cred = saved;
        cred_put(c);
    }
    as_uid(const as_uid&) = delete;
    as_uid& operator=(const as_uid&) = delete;
};
