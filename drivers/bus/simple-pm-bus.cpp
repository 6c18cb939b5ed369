// A platform driver for bus nodes whose only job is to create platform
// devices for their children.  The console's tree has no such bus.
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/preempt.h>
#include <orvex/string.h>

namespace {
// 0 handles the node; 1 is a transparent bus, taken only as the node's
// most specific compatible.
const int handle_node = 0, transparent = 1;

// The data pointer tells probe how to treat a match: create the children or leave the node alone.
// The empty last entry ends the search in best_match.
const of_match_entry simple_pm_bus_of_match[] = {
    {"", "", "simple-pm-bus", &handle_node},  {"", "", "simple-bus", &transparent},
    {"", "", "simple-mfd", &transparent},     {"", "", "isa", &transparent},
    {"", "", "arm,amba-bus", &transparent},   {"", "", "fsl,ls1021a-scfg", &handle_node},
    {"", "", "fsl,ls1043a-scfg", &handle_node}, {"", "", "fsl,ls1046a-scfg", &handle_node},
    {"", "", "fsl,ls1088a-isc", &handle_node}, {"", "", "fsl,ls2080a-isc", &handle_node},
    {"", "", "fsl,lx2160a-isc", &handle_node}, {},
};

struct simple_pm_bus {
    void* clks;
    int num_clks;  // always 0: there is no clock framework here
};

// Scores each table entry by itself against the node's whole compatible list and keeps the
// highest. Only a score above 0 counts, and on a tie the earlier entry stays. Returns null when
// nothing matches.
const of_match_entry* best_match(const of_node* np) {
    const of_match_entry* best = nullptr;
    int best_score = 0;
    for (const of_match_entry* m = simple_pm_bus_of_match; m->compatible[0]; m++) {
        // The scoring call takes a null-terminated list, so the single string is wrapped in one.
        const char* list[] = {m->compatible, nullptr};
        int score = of_compatible_list_score(np, list);
        if (score > best_score) {
            best = m;
            best_score = score;
        }
    }
    return best;
}

// A node without a readable "compatible" property counts as not matching.
bool first_compatible_is(const of_node* np, const char* compat) {
    const char* first = nullptr;
    return !of_property_read_string(np, "compatible", &first) && first && !strcmp(first, compat);
}

int simple_pm_bus_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    bool overridden;
    {
        // The override string may be replaced at run time, so it is looked at only inside the read
        // section and just the yes-or-no answer is carried out.
        rcu_read_lock();
        overridden = dev->driver_override && dev->driver_override[0];
        rcu_read_unlock();
    }
    // A device bound by override is accepted without creating children or driver data.
    if (overridden) return 0;
    // For a node listing a vendor's bus and then "simple-bus", the match is the transparent
    // "simple-bus" but the first string differs, so probe returns -ENODEV and leaves the node to a
    // more specific driver. With "simple-bus" first it returns 0 and does nothing more.
    const of_match_entry* match = np ? best_match(np) : nullptr;
    if (match && *(const int*)match->data == transparent)
        return first_compatible_is(np, match->compatible) ? 0 : -ENODEV;
    auto* bus = (simple_pm_bus*)devm_kzalloc(dev, sizeof(simple_pm_bus), GFP_KERNEL);
    if (!bus) return -ENOMEM;
    bus->num_clks = 0;
    // Set only for buses handled here, so null driver data marks a transparent or overridden one.
    dev_set_drvdata(dev, bus);
    // dev becomes the parent of the new devices. A child that is itself a "simple-pm-bus" is
    // probed in turn and creates its own children.
    if (np) of_platform_populate_tree(np, nullptr, (const of_aux_entry*)dev->platform_data, dev);
    return 0;
}

void simple_pm_bus_remove(platform_dev*) {}

platform_drv simple_pm_bus_driver = {
    .probe = simple_pm_bus_probe,
    .remove = simple_pm_bus_remove,
    .driver = {.name = "simple-pm-bus", .of_match_table = simple_pm_bus_of_match, .mod_name = "simple_pm_bus"},
};

int simple_pm_bus_init() { return platform_driver_register(&simple_pm_bus_driver); }
}  // namespace

device_initcall(simple_pm_bus_init);
