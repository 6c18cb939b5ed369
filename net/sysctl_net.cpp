// The network namespaces' sysctl sets under /proc/sys/net: each namespace
// sees its own set, owned by the root of its user namespace; the
// namespace's administrators write with the owner's bits.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/net_namespace.h>
#include <orvex/net_sysctl.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/user_namespace.h>

// Image section bounds from the linker script.
extern "C" char _sdata[], _edata[], __bss_start[], __bss_stop[];

namespace {

net* current_net_ns() {
    nsproxy* nsp = current->nsproxy;
    return nsp && nsp->net_ns ? nsp->net_ns : &init_net;
}

sysctl_set* net_sysctl_current_set(sysctl_root*) { return &current_net_ns()->sysctls; }

bool net_sysctl_set_visible(sysctl_set* set) { return set == &current_net_ns()->sysctls; }

net* net_of_head(sysctl_table_head* head) { return container_of(sysctl_head_set(head), net, sysctls); }

void net_sysctl_owner(sysctl_table_head* head, kuid_t* uid, kgid_t* gid) {
    net_ns_root_ids(net_of_head(head), uid, gid);
}

// The namespace's administrators are judged by the owner's bits whatever
// their ids; everyone else by the entry's mode.
int net_sysctl_perms(sysctl_table_head* head, const ctl_table* entry) {
    net* ns = net_of_head(head);
    if (ns_capable_noaudit(ns->owner_ns, CAP_NET_ADMIN)) {
        int owner = (entry->mode >> 6) & 7;
        return (entry->mode & ~0777) | owner * 0111;
    }
    return entry->mode;
}

sysctl_root net_sysctl_root = {{}, net_sysctl_current_set, net_sysctl_owner, net_sysctl_perms};

bool in_range(const void* p, const char* start, const char* end) {
    return start && end && (const char*)p >= start && (const char*)p < end;
}

// Where a writable entry's data lives when it is shared by every
// namespace; null when it is the namespace's own.
const char* global_data_owner(const void* data) {
    if (module_address_is_module((unsigned long)data)) return "module";
    if (in_range(data, _sdata, _edata) || in_range(data, __bss_start, __bss_stop)) return "kernel";
    return nullptr;
}

// A namespace must not write another's values: entries that still point
// at global data become read-only there.
void make_global_entries_readonly(const char* path, ctl_table* table, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        ctl_table* e = &table[i];
        if (!(e->mode & 0222)) continue;
        const char* where = global_data_owner(e->data);
        if (!where) continue;
        WARN(1, "sysctl %s/%s: data points to %s global data: %ps\n", path, e->procname, where, e->data);
        e->mode &= ~0222;
    }
}

int net_sysctl_ns_init(net* ns) { return sysctl_set_init(&ns->sysctls, &net_sysctl_root, net_sysctl_set_visible); }

void net_sysctl_ns_exit(net* ns) { sysctl_set_release(&ns->sysctls); }

pernet_operations net_sysctl_ops = {{}, net_sysctl_ns_init, net_sysctl_ns_exit};

sysctl_table_head* net_header;

}  // namespace

extern "C" sysctl_table_head* net_sysctl_register(net* ns, const char* path, ctl_table* table, unsigned count) {
    if (ns != &init_net) make_global_entries_readonly(path, table, count);
    return sysctl_register_in_set(&ns->sysctls, path, table, count);
}

extern "C" void net_sysctl_unregister(sysctl_table_head* head) { unregister_sysctl_table(head); }

// Runs before any network code registers a table: the "net" directory
// exists in every view, and every namespace made later gets its set first.
extern "C" int net_sysctl_setup() {
    net_header = register_sysctl_sz("net", nullptr, 0);
    if (!net_header) return -ENOMEM;
    int err = register_pernet_subsys(&net_sysctl_ops);
    if (err) {
        unregister_sysctl_table(net_header);
        net_header = nullptr;
    }
    return err;
}
