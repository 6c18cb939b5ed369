// Uevents: the event environment, the datagram format, the sequence number
// and the parser of synthetic events written to "uevent" attributes.
#include <orvex/kobject.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <stdarg.h>

#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/irqflags.h>
#include <orvex/preempt.h>


u64 uevent_seqnum;

// The 64-bit counter is read and written with interrupts off.
u64 uevent_next_seqnum() {
    unsigned long flags;
    local_irq_save(flags);
    u64 v = ++uevent_seqnum;
    local_irq_restore(flags);
    return v;
}

namespace {

const char* const kActions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};


void zap_modalias(uevent_env* env) {
    static const char kModalias[] = "MODALIAS=";
    for (int i = 0; i < env->envp_idx;) {
        char* entry = env->envp[i];
        if (strncmp(entry, kModalias, sizeof(kModalias) - 1)) {
            ++i;
            continue;
        }
        int len = (int)strlen(entry) + 1;
        if (i != env->envp_idx - 1) {
            char* next = env->envp[i + 1];
            memmove(entry, next, (size_t)(env->buf + env->buflen - next));
            for (int j = i; j < env->envp_idx - 1; ++j) env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= len;
    }
}

// The event goes to its kobject's network namespace when its type names one.
int broadcast(kobject* kobj, uevent_env* env, const char* action, const char* devpath) {
    const void* ns = nullptr;
    const kobject_ns_type_ops* ops = kobject_ns_operations(kobj);
    if (!ops && kobj->kset) ops = kobject_ns_operations(&kobj->kset->kobj);
    if (ops && ops->netlink_ns && kobj->ktype->ns && ops->type == KOBJ_NS_TYPE_NET) ns = kobj->ktype->ns(kobj);
    return uevent_net_broadcast(ns, action, devpath, env);
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
bool uuid_text_valid(const char* s) {
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!is_hex(s[i])) {
            return false;
        }
    }
    return true;
}

int parse_synth_args(uevent_env* env, const char* args, size_t len) {
    if (len < 36 || !uuid_text_valid(args)) return -EINVAL;
    if (add_uevent_var(env, "SYNTH_UUID=%.*s", 36, args)) return -EINVAL;
    size_t i = 36;
    while (i < len) {
        if (args[i] != ' ') return -EINVAL;
        ++i;
        size_t key = i;
        while (i < len && is_alnum(args[i])) ++i;
        if (i == key || i >= len || args[i] != '=') return -EINVAL;
        size_t key_len = i - key;
        ++i;
        size_t val = i;
        while (i < len && is_alnum(args[i])) ++i;
        if (i == val || (i < len && args[i] != ' ')) return -EINVAL;
        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)key_len, args + key, (int)(i - val), args + val))
            return -EINVAL;
    }
    return 0;
}

// Most variables are a fixed text or "KEY=%s": those are copied without
// the formatter, to the same bytes and length it gives.  A string pointer
// the formatter would print as an error text goes through it.
int uevent_var_format(char* out, int room, const char* format, va_list args) {
    const char* pct = strchr(format, '%');
    const char* s = "";
    if (pct) {
        if (pct[1] != 's' || pct[2]) return vsnprintf(out, (size_t)room, format, args);
        va_list probe;
        va_copy(probe, args);
        s = va_arg(probe, const char*);
        va_end(probe);
        if ((unsigned long)s < 4096 || IS_ERR_VALUE(s)) return vsnprintf(out, (size_t)room, format, args);
    } else {
        pct = format + strlen(format);
    }
    size_t head = (size_t)(pct - format), tail = strlen(s);
    int len = (int)(head + tail);
    if (len >= room) return vsnprintf(out, (size_t)room, format, args);
    memcpy(out, format, head);
    memcpy(out + head, s, tail + 1);
    return len;
}

}  // namespace

size_t uevent_message_write(char* out, const char* action, const char* devpath, const uevent_env* env) {
    size_t alen = strlen(action), plen = strlen(devpath);
    if (out) {
        memcpy(out, action, alen);
        out[alen] = '@';
        memcpy(out + alen + 1, devpath, plen + 1);
        memcpy(out + alen + plen + 2, env->buf, (size_t)env->buflen);
    }
    return alen + plen + 2 + (size_t)env->buflen;
}

int add_uevent_var(uevent_env* env, const char* format, ...) {
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        WARN(true, "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_list args;
    va_start(args, format);
    int room = UEVENT_BUFFER_SIZE - env->buflen;
    int len = uevent_var_format(&env->buf[env->buflen], room, format, args);
    va_end(args);
    if (len >= room) {
        WARN(true, "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[]) {
    const char* action_string = kActions[action];
    if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;

    kobject* top = kobj;
    while (!top->kset && top->parent) top = top->parent;
    if (!top->kset) return -EINVAL;
    kset* k = top->kset;
    const kset_uevent_ops* ops = k->uevent_ops;

    if (kobj->uevent_suppress) return 0;
    if (ops && ops->filter && !ops->filter(kobj)) return 0;
    const char* subsystem = ops && ops->name ? ops->name(kobj) : kobject_name(&k->kobj);
    if (!subsystem) return 0;

    uevent_env* env = (uevent_env*)kzalloc(sizeof(*env), GFP_KERNEL);
    if (!env) return -ENOMEM;
    int ret;
    char* devpath = kobject_build_path(kobj, GFP_KERNEL);
    if (!devpath) {
        ret = -ENOENT;
        goto out;
    }
    ret = add_uevent_var(env, "ACTION=%s", action_string);
    if (!ret) ret = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (!ret) ret = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    for (int i = 0; !ret && envp_ext && envp_ext[i]; ++i) ret = add_uevent_var(env, "%s", envp_ext[i]);
    if (ret) goto out;
    if (ops && ops->uevent) {
        ret = ops->uevent(kobj, env);
        if (ret) goto out;
    }
    if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_UNBIND) zap_modalias(env);
    ret = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)uevent_next_seqnum());
    if (ret) goto out;
    ret = broadcast(kobj, env, action_string, devpath);
out:
    kfree(devpath);
    kfree(env);
    return ret;
}

int kobject_uevent(kobject* kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

int kobject_uevent_from_text(kobject* kobj, const char* buf, size_t count) {
    const char* msg = nullptr;
    int r = -EINVAL;
    size_t len = count;
    if (len && (buf[len - 1] == '\n' || buf[len - 1] == '\0')) --len;
    size_t word = 0;
    while (word < len && buf[word] != ' ') ++word;
    int action = -1;
    for (int i = 0; i < 8 && len; ++i)
        if (strlen(kActions[i]) == word && !strncmp(kActions[i], buf, word)) action = i;
    if (action < 0) {
        msg = "unknown uevent action string";
    } else if (word == len) {
        char synth[] = "SYNTH_UUID=0";
        char* envp[2] = {synth, nullptr};
        r = kobject_uevent_env(kobj, (kobject_action)action, envp);
        if (r) msg = "failed to send uevent";
    } else {
        const char* args = buf + word + 1;
        size_t args_len = len - word - 1;
        uevent_env* env = args_len ? (uevent_env*)kzalloc(sizeof(*env), GFP_KERNEL) : nullptr;
        if (args_len && !env) {
            r = -ENOMEM;
            msg = "incorrect uevent action arguments";
        } else if (!args_len || parse_synth_args(env, args, args_len)) {
            msg = "incorrect uevent action arguments";
            r = -EINVAL;
        } else if (env->envp_idx >= UEVENT_NUM_ENVP) {
            // A full table leaves no slot for the terminating null.
            r = -ENOMEM;
            msg = "failed to send uevent";
        } else {
            env->envp[env->envp_idx] = nullptr;
            r = kobject_uevent_env(kobj, (kobject_action)action, env->envp);
            if (r) msg = "failed to send uevent";
        }
        kfree(env);
    }
    if (r) {
        char* devpath = kobject_build_path(kobj, GFP_KERNEL);
        _printk("synth uevent: %s: %s\n", devpath ? devpath : "unknown device", msg);
        kfree(devpath);
    }
    return r;
}
