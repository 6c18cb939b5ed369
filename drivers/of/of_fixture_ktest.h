// The fixture tree of the device-tree tests, compiled by dtc, standing in
// for the boot tree while a case runs.
#pragma once

#include <orvex/list.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include <libfdt.h>
#include <of_ktest_data.h>

namespace {

void* kz_alloc(u64 size, u64) { return kzalloc(size, GFP_KERNEL); }

// Runs a test body with the fixture tree standing in for the boot tree.
struct fixture {
    of_node *root, *aliases, *chosen, *stdout_np;
    const char* stdout_opts;
    list_head saved_aliases;
    void* mem;
    void* blob;

    explicit fixture(const void* src = of_fixture_dtb) {
        blob = kmalloc(fdt_totalsize(src), GFP_KERNEL);
        memcpy(blob, src, fdt_totalsize(src));
        root = of_root_node;
        aliases = of_aliases_node;
        chosen = of_chosen_node;
        stdout_np = of_stdout_node;
        stdout_opts = of_stdout_options;
        INIT_LIST_HEAD(&saved_aliases);
        list_splice_init(&of_alias_list, &saved_aliases);
    }
    of_node* unflatten() {
        of_node* np;
        mem = of_fdt_unflatten_blob(blob, nullptr, &np, kz_alloc, false);
        if (!mem) return nullptr;
        of_root_node = np;
        of_stdout_node = nullptr;
        of_scan_aliases(kz_alloc);
        return np;
    }
    ~fixture() {
        while (!list_empty(&of_alias_list)) {
            of_alias_record* ap = list_first_entry(&of_alias_list, of_alias_record, link);
            list_del(&ap->link);
            kfree(ap);
        }
        list_splice_init(&saved_aliases, &of_alias_list);
        of_root_node = root;
        of_aliases_node = aliases;
        of_chosen_node = chosen;
        of_stdout_node = stdout_np;
        of_stdout_options = stdout_opts;
        of_phandle_cache_flush();
        kfree(mem);
        kfree(blob);
    }
};

}  // namespace
