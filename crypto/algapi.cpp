// Templates and the instances they build: template registration, the
// spawns through which an instance holds the algorithms it wraps (and is
// retired when one goes or a better one arrives), instance registration and
// freeing, and the attribute helpers of create routines.
#include <orvex/bug.h>
#include <orvex/crypto/algapi.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/umh.h>

static LIST_HEAD(crypto_template_registry);

// ---- retiring spawns ----

static void crypto_instance_kill(crypto_instance_record* inst, list_head* list) {
    crypto_template_record* tmpl = inst->tmpl;
    if (crypto_is_dead(&inst->alg)) return;
    inst->alg.cra_flags |= CRYPTO_F_DEAD;
    if (!tmpl) return;
    list_del_init(&inst->alg.cra_list);
    list_move(&inst->list, &tmpl->dead);
    BUG_ON(!list_empty(&inst->alg.cra_users));
    list_add(&inst->alg.cra_list, list);
}

// Pops the stack after a descent ended; the list to walk next, or null.
static list_head* crypto_more_spawns(crypto_algorithm* alg, list_head* stack, list_head* top, list_head* secondary) {
    if (list_empty(stack)) return nullptr;
    crypto_spawn_record* spawn = list_first_entry(stack, crypto_spawn_record, list);
    crypto_spawn_record* n = list_next_entry(spawn, list);
    list_move(&spawn->list, secondary);
    if (&n->list == stack) return top;
    if (!spawn->dead) n->dead = false;
    return &n->inst->alg.cra_users;
}

void crypto_retire_spawns(crypto_algorithm* alg, list_head* list, crypto_algorithm* nalg) {
    u32 new_type = (nalg ? nalg : alg)->cra_flags;
    LIST_HEAD(top);
    LIST_HEAD(secondary);
    LIST_HEAD(stack);
    crypto_spawn_record *spawn, *n;
    list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
        if ((spawn->alg->cra_flags ^ new_type) & spawn->mask) continue;
        list_move(&spawn->list, &top);
    }
    list_head* spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, crypto_spawn_record, list);
            list_move(&spawn->list, &stack);
            crypto_instance_record* inst = spawn->registered ? spawn->inst : nullptr;
            spawn->dead = !(inst && &inst->alg == nalg);
            if (!inst || &inst->alg == nalg) break;
            BUG_ON(&inst->alg == alg);
            spawns = &inst->alg.cra_users;
            if (!spawns->next) break;  // registration never completed
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));
    list_for_each_entry_safe(spawn, n, &secondary, list) {
        if (!spawn->dead)
            list_move(&spawn->list, &spawn->alg->cra_users);
        else if (spawn->registered)
            crypto_instance_kill(spawn->inst, list);
    }
}

// ---- templates ----

static void crypto_template_reap(work_item* work) {
    crypto_template_record* tmpl = container_of(work, crypto_template_record, free_work);
    LIST_HEAD(freeing);
    crypto_instance_record *inst, *n;
    down_write(&crypto_registry_lock);
    list_for_each_entry_safe(inst, n, &tmpl->dead, list) {
        if (refcount_read(&inst->alg.cra_refcnt) != (unsigned)-1) continue;
        list_move(&inst->list, &freeing);
    }
    up_write(&crypto_registry_lock);
    list_for_each_entry_safe(inst, n, &freeing, list) inst->alg.cra_type->free(inst);
}

int crypto_register_template(crypto_template_record* tmpl) {
    int err = -EEXIST;
    down_write(&crypto_registry_lock);
    crypto_template_record* q;
    list_for_each_entry(q, &crypto_template_registry, list) if (q == tmpl) goto out;
    INIT_LIST_HEAD(&tmpl->instances);
    INIT_LIST_HEAD(&tmpl->dead);
    INIT_WORK(&tmpl->free_work, crypto_template_reap);
    list_add(&tmpl->list, &crypto_template_registry);
    err = 0;
out:
    up_write(&crypto_registry_lock);
    return err;
}
EXPORT_SYMBOL(crypto_register_template);

int crypto_register_templates(crypto_template_record* tmpls, int count) {
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0) crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(crypto_register_templates);

void crypto_unregister_template(crypto_template_record* tmpl) {
    LIST_HEAD(users);
    LIST_HEAD(gone);
    down_write(&crypto_registry_lock);
    BUG_ON(list_empty(&tmpl->list));
    list_del_init(&tmpl->list);
    crypto_instance_record *inst, *n;
    list_for_each_entry(inst, &tmpl->instances, list) {
        BUG_ON(list_empty(&inst->alg.cra_list));
        inst->alg.cra_flags |= CRYPTO_F_DEAD;
        list_del_init(&inst->alg.cra_list);
        crypto_retire_spawns(&inst->alg, &users, nullptr);
    }
    list_splice_init(&tmpl->instances, &gone);
    up_write(&crypto_registry_lock);
    list_for_each_entry_safe(inst, n, &gone, list) {
        BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
        inst->alg.cra_type->free(inst);
    }
    crypto_release_list(&users);
    flush_work(&tmpl->free_work);
}
EXPORT_SYMBOL(crypto_unregister_template);

void crypto_unregister_templates(crypto_template_record* tmpls, int count) {
    for (int i = count - 1; i >= 0; --i) crypto_unregister_template(&tmpls[i]);
}
EXPORT_SYMBOL(crypto_unregister_templates);

static crypto_template_record* __crypto_lookup_template(const char* name) {
    crypto_template_record *q, *tmpl = nullptr;
    down_read(&crypto_registry_lock);
    list_for_each_entry(q, &crypto_template_registry, list) {
        if (strcmp(q->name, name)) continue;
        if (!try_module_get(q->module)) continue;
        tmpl = q;
        break;
    }
    up_read(&crypto_registry_lock);
    return tmpl;
}

crypto_template_record* crypto_template_find_or_load(const char* name) {
    crypto_template_record* tmpl = __crypto_lookup_template(name);
    if (tmpl) return tmpl;
    request_module("crypto-%s", name);
    return __crypto_lookup_template(name);
}
EXPORT_SYMBOL(crypto_template_find_or_load);

// ---- instances ----

static void crypto_instance_release(crypto_algorithm* alg) {
    crypto_instance_record* inst = container_of(alg, crypto_instance_record, alg);
    crypto_template_record* tmpl = inst->tmpl;
    refcount_set(&alg->cra_refcnt, -1);
    if (tmpl) schedule_work(&tmpl->free_work);
}

int crypto_register_instance(crypto_template_record* tmpl, crypto_instance_record* inst) {
    LIST_HEAD(algs_to_put);
    int err = crypto_validate_alg(&inst->alg);
    if (err) return err;
    inst->alg.cra_module = tmpl->module;
    inst->alg.cra_flags |= CRYPTO_F_INSTANCE;
    inst->alg.cra_destroy = crypto_instance_release;
    down_write(&crypto_registry_lock);
    u32 inner = 0;
    crypto_spawn_record* spawn = inst->spawns;
    while (spawn) {
        crypto_spawn_record* next = spawn->next;
        if (spawn->dead) {
            err = -EAGAIN;
            goto unlock;
        }
        spawn->inst = inst;
        spawn->registered = true;
        inner |= spawn->alg->cra_flags;
        crypto_mod_put(spawn->alg);
        spawn = next;
    }
    inst->alg.cra_flags |= inner & CRYPTO_F_FIPS_INTERNAL;
    err = crypto_registry_insert(&inst->alg, &algs_to_put);
    if (!err) {
        list_add(&inst->list, &tmpl->instances);
        inst->tmpl = tmpl;
    }
unlock:
    up_write(&crypto_registry_lock);
    if (!err) crypto_event_notify(CRYPTO_EVENT_LOADED, &inst->alg);
    crypto_release_list(&algs_to_put);
    return err;
}
EXPORT_SYMBOL(crypto_register_instance);

// ---- spawns ----

int crypto_grab_spawn(crypto_spawn_record* spawn, crypto_instance_record* inst, const char* name, u32 type, u32 mask) {
    if (WARN_ON(!inst)) return -EINVAL;
    if (IS_ERR(name)) return PTR_ERR(name);
    crypto_algorithm* alg = crypto_find_for_frontend(name, spawn->frontend, type | CRYPTO_F_FIPS_INTERNAL, mask);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    int err = -EAGAIN;
    down_write(&crypto_registry_lock);
    if (!(alg->cra_flags & (CRYPTO_F_DEAD | CRYPTO_F_DYING))) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        spawn->mask = mask;
        spawn->next = inst->spawns;
        inst->spawns = spawn;
        inst->alg.cra_flags |= alg->cra_flags & CRYPTO_F_INHERITED;
        err = 0;
    }
    up_write(&crypto_registry_lock);
    if (err) crypto_mod_put(alg);
    return err;
}
EXPORT_SYMBOL(crypto_grab_spawn);

void crypto_drop_spawn(crypto_spawn_record* spawn) {
    if (!spawn->alg) return;
    down_write(&crypto_registry_lock);
    if (!spawn->dead) list_del(&spawn->list);
    up_write(&crypto_registry_lock);
    if (!spawn->registered) crypto_mod_put(spawn->alg);
}
EXPORT_SYMBOL(crypto_drop_spawn);

static crypto_algorithm* crypto_spawn_pin(crypto_spawn_record* spawn) {
    crypto_algorithm* alg;
    bool going = false;
    down_read(&crypto_registry_lock);
    if (spawn->dead) {
        alg = (crypto_algorithm*)ERR_PTR(-EAGAIN);
    } else {
        alg = spawn->alg;
        refcount_inc(&alg->cra_refcnt);
        going = !try_module_get(alg->cra_module);
    }
    up_read(&crypto_registry_lock);
    if (going) {
        crypto_alg_mark_dying(alg);
        crypto_alg_unref(alg);
        return (crypto_algorithm*)ERR_PTR(-EAGAIN);
    }
    return alg;
}

crypto_transform* crypto_spawn_tfm(crypto_spawn_record* spawn, u32 type, u32 mask) {
    crypto_algorithm* alg = crypto_spawn_pin(spawn);
    if (IS_ERR(alg)) return (crypto_transform*)alg;
    crypto_transform* tfm = (crypto_transform*)ERR_PTR(-EINVAL);
    if (!((alg->cra_flags ^ type) & mask)) tfm = crypto_alloc_tfm_plain(alg, type, mask);
    if (IS_ERR(tfm)) crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm);

void* crypto_spawn_tfm2(crypto_spawn_record* spawn) {
    crypto_algorithm* alg = crypto_spawn_pin(spawn);
    if (IS_ERR(alg)) return alg;
    void* tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
    if (IS_ERR(tfm)) crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm2);

// ---- attributes ----

crypto_attr_type* crypto_get_attr_type(crypto_attr_header** tb) {
    crypto_attr_header* rta = tb[0];
    if (!rta) return (crypto_attr_type*)ERR_PTR(-ENOENT);
    if (rta->len < sizeof(*rta) + sizeof(crypto_attr_type)) return (crypto_attr_type*)ERR_PTR(-EINVAL);
    if (rta->type != CRYPTOA_TYPE) return (crypto_attr_type*)ERR_PTR(-EINVAL);
    return (crypto_attr_type*)(rta + 1);
}
EXPORT_SYMBOL(crypto_get_attr_type);

int crypto_check_attr_type(crypto_attr_header** tb, u32 type, u32* mask_ret) {
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask) return -EINVAL;
    *mask_ret = (algt->type ^ CRYPTO_F_INHERITED) & algt->mask & CRYPTO_F_INHERITED;
    return 0;
}
EXPORT_SYMBOL(crypto_check_attr_type);

const char* crypto_attr_alg_name(crypto_attr_header* rta) {
    if (!rta) return (const char*)ERR_PTR(-ENOENT);
    if (rta->len < sizeof(*rta) + sizeof(crypto_attr_alg)) return (const char*)ERR_PTR(-EINVAL);
    if (rta->type != CRYPTOA_ALG) return (const char*)ERR_PTR(-EINVAL);
    crypto_attr_alg* alga = (crypto_attr_alg*)(rta + 1);
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}
EXPORT_SYMBOL(crypto_attr_alg_name);

int __crypto_inst_setname(crypto_instance_record* inst, const char* name, const char* driver, crypto_algorithm* alg) {
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", driver, alg->cra_driver_name) >=
        CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}
EXPORT_SYMBOL(__crypto_inst_setname);
