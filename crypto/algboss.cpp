// The algorithm manager: answers a lookup larval whose name reads
// template(parameters...) by running the template's create routine on a
// "cryptomgr_probe" kernel thread.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/ctype.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kthread.h>
#include <orvex/module.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#define CRYPTO_MAX_ATTRS 32

struct cryptomgr_param_record {
    crypto_attr_header* tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        crypto_attr_header attr;
        crypto_attr_type data;
    } type;
    struct {
        crypto_attr_header attr;
        crypto_attr_alg data;
    } attrs[CRYPTO_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval_record* larval;
    u32 otype;
    u32 omask;
};

static int cryptomgr_probe_main(void* data) {
    cryptomgr_param_record* param = (cryptomgr_param_record*)data;
    int err = -ENOENT;
    crypto_template_record* tmpl = crypto_template_find_or_load(param->template_name);
    if (tmpl) {
        do {
            err = tmpl->create(tmpl, param->tb);
        } while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->module);
    }
    crypto_larval_record* larval = param->larval;
    larval->adult = err ? (crypto_algorithm*)ERR_PTR(err) : nullptr;
    larval->alg.cra_flags |= CRYPTO_F_DEAD;
    complete_all(&larval->done);
    crypto_alg_unref(&larval->alg);
    kfree(param);
    return 0;
}

static bool name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

// Splits template(p1,p2,...) into the parameter block; false when the
// name has another form.
static bool cryptomgr_parse(cryptomgr_param_record* param, const char* name) {
    const char* p = name;
    while (name_char(*p)) p++;
    size_t len = (size_t)(p - name);
    if (!len || *p != '(') return false;
    memcpy(param->template_name, name, len);
    int i = 0;
    for (;;) {
        name = ++p;
        while (name_char(*p)) p++;
        if (*p == '(') {
            int recursion = 0;
            for (; *p; p++) {
                if (*p == '(')
                    recursion++;
                else if (*p == ')' && !--recursion)
                    break;
            }
            if (!*p) return false;
            p++;
        }
        len = (size_t)(p - name);
        if (!len) return false;
        if (i >= CRYPTO_MAX_ATTRS - 1) return false;
        param->attrs[i].attr.len = sizeof(param->attrs[i]);
        param->attrs[i].attr.type = CRYPTOA_ALG;
        memcpy(param->attrs[i].data.name, name, len < CRYPTO_MAX_ALG_NAME ? len : CRYPTO_MAX_ALG_NAME - 1);
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;
        if (*p == ')') break;
        if (*p != ',') return false;
    }
    param->tb[i + 1] = nullptr;
    return true;
}

static int cryptomgr_schedule_probe(crypto_larval_record* larval) {
    cryptomgr_param_record* param = (cryptomgr_param_record*)kzalloc(sizeof(*param), GFP_KERNEL);
    if (!param) return NOTIFY_OK;
    if (!cryptomgr_parse(param, larval->alg.cra_name)) {
        kfree(param);
        return NOTIFY_OK;
    }
    param->type.attr.len = sizeof(param->type);
    param->type.attr.type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_F_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_F_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;
    refcount_inc(&larval->alg.cra_refcnt);
    param->larval = larval;
    task_struct* t = kthread_run_on_node(cryptomgr_probe_main, param, -1, "cryptomgr_probe");
    if (IS_ERR(t)) {
        crypto_alg_unref(&larval->alg);
        kfree(param);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

static int cryptomgr_event(notifier_entry* nb, unsigned long msg, void* data) {
    if (msg != CRYPTO_EVENT_REQUEST) return NOTIFY_DONE;
    return cryptomgr_schedule_probe(container_of((crypto_algorithm*)data, crypto_larval_record, alg));
}

static notifier_entry cryptomgr_notifier = {cryptomgr_event, nullptr, 0};

static int cryptomgr_init() { return crypto_event_register(&cryptomgr_notifier); }
device_initcall(cryptomgr_init);
