#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

int count_devices(device*, void* n) {
    ++*(int*)n;
    return 0;
}

// Binding and unbinding go through a block that no driver claims (the EXI
// block's driver carries the console).
int ai_probes;
int ai_probe(platform_dev*) {
    ai_probes++;
    return 0;
}

const of_match_entry ai_ids[] = {{"", "", "nintendo,flipper-ai", nullptr}, {}};

}  // namespace

KTEST(of_platform, console_tree_devices) {
    of_node* hw = of_node_by_path("/hollywood");
    of_node* exi = of_node_by_path("/hollywood/exi@d006800");
    KT_ASSERT(hw && exi);
    platform_dev* hollywood = of_platform_device_for_node(hw);
    platform_dev* pexi = of_platform_device_for_node(exi);
    KT_ASSERT(hollywood && pexi);
    KT_CHECK_STREQ(dev_name(&hollywood->dev), "hollywood");
    KT_CHECK_STREQ(dev_name(&pexi->dev), "d006800.exi");
    KT_CHECK(pexi->dev.parent == &hollywood->dev && hollywood->dev.parent == &platform_bus);
    char buf[128];
    KT_CHECK_EQ(platform_modalias_show(&pexi->dev, buf, sizeof(buf)),
                (int)strlen("of:NexiT(null)Cnintendo,hollywood-exiCnintendo,flipper-exi\n"));
    KT_CHECK_STREQ(buf, "of:NexiT(null)Cnintendo,hollywood-exiCnintendo,flipper-exi\n");
    KT_CHECK_EQ(pexi->num_resources, 1u);
    KT_CHECK(pexi->resource && pexi->resource[0].start == 0x0d006800 && pexi->resource[0].end == 0x0d00683f);
    static const char* const bare[] = {"/chosen", "/memory@0", "/reserved-memory", "/cpus"};
    for (const char* path : bare) {
        platform_dev* none = of_platform_device_for_node(of_node_by_path(path));
        KT_CHECK(!none);
    }
    int before = 0, after = 0;
    bus_walk_devices(&platform_bus_desc, nullptr, &before, count_devices);
    KT_CHECK_EQ(of_platform_populate_tree(nullptr, console_bus_ids, nullptr, nullptr), 0);
    bus_walk_devices(&platform_bus_desc, nullptr, &after, count_devices);
    KT_CHECK_EQ(before, after);
    KT_CHECK(before > 20);
    put_device(&hollywood->dev);
    put_device(&pexi->dev);
}

KTEST(of_platform, driver_binds_by_device_tree_table) {
    platform_drv drv = {.probe = ai_probe, .driver = {.name = "kt-ai", .of_match_table = ai_ids}};
    ai_probes = 0;
    KT_ASSERT(platform_driver_register(&drv) == 0);
    platform_dev* pai = of_platform_device_for_node(of_node_by_path("/hollywood/audio@c006c00"));
    KT_ASSERT(pai);
    KT_CHECK_EQ(ai_probes, 1);
    KT_CHECK(pai->dev.driver == &drv.driver);
    platform_driver_unregister(&drv);
    KT_CHECK(!pai->dev.driver);

    // An override naming another driver keeps the table from matching.
    pai->dev.driver_override = kstrdup("kt-other", GFP_KERNEL);
    ai_probes = 0;
    KT_ASSERT(platform_driver_register(&drv) == 0);
    KT_CHECK(ai_probes == 0 && !pai->dev.driver);
    kfree(pai->dev.driver_override);
    pai->dev.driver_override = nullptr;
    KT_CHECK_EQ(bus_reprobe_one(&pai->dev), 1);
    KT_CHECK(pai->dev.driver == &drv.driver);
    platform_driver_unregister(&drv);
    put_device(&pai->dev);
}

KTEST(of_platform, platform_device_names) {
    struct { const char* name; int id; const char* expect; } cases[] = {
        {"ktdev", PLATFORM_DEVID_NONE, "ktdev"},
        {"ktdev", 3, "ktdev.3"},
        {"ktdev", PLATFORM_DEVID_AUTO, "ktdev.0.auto"},
    };
    for (auto& c : cases) {
        platform_dev* p = platform_device_new(c.name, c.id);
        KT_ASSERT(p);
        KT_CHECK_EQ(platform_device_insert(p), 0);
        KT_CHECK_STREQ(dev_name(&p->dev), c.expect);
        platform_device_unregister(p);
    }
}

KTEST(of_platform, modalias_text) {
    of_node* cpu = of_node_by_path("/cpus/PowerPC,broadway@0");
    KT_ASSERT(cpu);
    char buf[64];
    KT_CHECK_EQ(of_modalias_text(cpu, buf, sizeof(buf)), (int)strlen("of:NPowerPC,broadwayTcpu"));
    KT_CHECK_STREQ(buf, "of:NPowerPC,broadwayTcpu");
    char tiny[8];
    KT_CHECK_EQ(of_modalias_text(cpu, tiny, sizeof(tiny)), (int)strlen("of:NPowerPC,broadwayTcpu"));
    KT_CHECK_STREQ(tiny, "of:NPow");
    KT_CHECK_EQ(of_modalias_text(cpu, buf, 0), -EINVAL);
}

KTEST(of_platform, uevent_vars_and_modalias) {
    platform_dev* pexi = of_platform_device_for_node(of_node_by_path("/hollywood/exi@d006800"));
    KT_ASSERT(pexi);
    static uevent_env env;
    memset(&env, 0, sizeof(env));
    of_device_uevent_vars(&pexi->dev, &env);
    KT_CHECK_EQ(env.envp_idx, 5);
    KT_CHECK_STREQ(env.envp[0], "OF_NAME=exi");
    KT_CHECK_STREQ(env.envp[1], "OF_FULLNAME=/hollywood/exi@d006800");
    KT_CHECK_STREQ(env.envp[2], "OF_COMPATIBLE_0=nintendo,hollywood-exi");
    KT_CHECK_STREQ(env.envp[4], "OF_COMPATIBLE_N=2");
    KT_CHECK_EQ(of_device_uevent_modalias(&pexi->dev, &env), 0);
    KT_CHECK_STREQ(env.envp[5], "MODALIAS=of:NexiT(null)Cnintendo,hollywood-exiCnintendo,flipper-exi");
    put_device(&pexi->dev);
}

KTEST(of_platform, destroy_and_create_again) {
    of_node* ai = of_node_by_path("/hollywood/audio@c006c00");
    platform_dev* pai = of_platform_device_for_node(ai);
    KT_ASSERT(pai);
    device* hollywood = pai->dev.parent;
    put_device(&pai->dev);
    of_platform_destroy_one(&pai->dev, nullptr);
    KT_CHECK(!of_platform_device_for_node(ai));
    KT_CHECK(!of_node_check_flag(ai, OF_POPULATED));
    KT_CHECK_EQ(of_platform_create_subtree(ai, console_bus_ids, nullptr, hollywood, true), 0);
    pai = of_platform_device_for_node(ai);
    KT_ASSERT(pai);
    KT_CHECK_STREQ(dev_name(&pai->dev), "d006c00.audio");
    KT_CHECK(pai->dev.parent == hollywood);
    put_device(&pai->dev);
}

KTEST(of_platform, refusing_probe_and_driver_sets) {
    platform_drv never = {.probe = platform_probe_refuse, .driver = {.name = "kt-never", .of_match_table = ai_ids}};
    KT_ASSERT(platform_driver_register(&never) == 0);
    platform_dev* pai = of_platform_device_for_node(of_node_by_path("/hollywood/audio@c006c00"));
    KT_ASSERT(pai);
    KT_CHECK(!pai->dev.driver);
    put_device(&pai->dev);
    platform_driver_unregister(&never);

    platform_drv a = {.driver = {.name = "kt-set-a"}}, b = {.driver = {.name = "kt-set-a"}},
                 c = {.driver = {.name = "kt-set-c"}};
    platform_drv* const set[] = {&a, &b, &c};
    KT_CHECK_EQ(platform_register_driver_set(set, 3, nullptr, nullptr), -EBUSY);
    KT_CHECK(!driver_lookup_by_name("kt-set-a", &platform_bus_desc));
    KT_CHECK(!driver_lookup_by_name("kt-set-c", &platform_bus_desc));
}

#include <orvex/cpumask.h>
#include <orvex/property.h>

#include "../../fs/sysfs/sysfs_ktest.h"

// A device described by code: resources, a managed software node, the
// interrupt lookups and the bus's attribute files.
KTEST(of_platform, register_full_and_interrupt_lookups) {
    KT_ASSERT(ktest_mount_sysfs());
    static const resource res[] = {
        {0x0d8f0000, 0x0d8f00ff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
        {0, 0, "zero", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
        {7, 7, "seven", IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr},
    };
    swnode_property props[2] = {};
    props[0].name = "ktval";
    props[0].length = 4;
    props[0].is_inline = 1;
    u32 three = 3;
    memcpy(props[0].value, &three, 4);
    static const software_node_desc desc = {"ktpf-node", nullptr, nullptr};
    platform_dev_info bad = {};
    bad.name = "ktpf";
    bad.swnode = &desc;
    bad.properties = props;
    KT_CHECK_EQ(PTR_ERR(platform_device_register_full(&bad)), (long)-EINVAL);

    platform_dev_info info = {};
    info.name = "ktpf";
    info.id = PLATFORM_DEVID_NONE;
    info.res = res;
    info.num_res = 3;
    info.properties = props;
    info.dma_mask = 0xffffffull;
    platform_dev* pdev = platform_device_register_full(&info);
    KT_ASSERT(!IS_ERR_OR_NULL(pdev));
    KT_CHECK(*pdev->dev.dma_mask == 0xffffff && pdev->dev.coherent_dma_mask == 0xffffff);
    u32 v = 0;
    KT_CHECK_EQ(device_property_read_u32(&pdev->dev, "ktval", &v), 0);
    KT_CHECK_EQ(v, 3u);
    const cpumask* aff = nullptr;
    struct {
        int got, want;
    } rows[] = {
        {platform_irq_optional(pdev, 0), -EINVAL},
        {platform_irq_with_affinity(pdev, 1, &aff), 7},
        {platform_irq_optional(pdev, 2), -ENXIO},
        {platform_irq_by_index(pdev, 2), -ENXIO},
        {platform_irq_by_name_optional(pdev, "seven"), 7},
        {platform_irq_by_name_optional(pdev, "zero"), -EINVAL},
        {platform_irq_by_name_optional(pdev, "none"), -ENXIO},
    };
    for (auto& r : rows) KT_CHECK_EQ(r.got, r.want);
    KT_CHECK(aff == cpu_possible_mask);
    resource* got = nullptr;
    void* regs = devm_platform_map_region_res(pdev, 0, &got);
    KT_CHECK(!IS_ERR_OR_NULL(regs) && got == platform_resource_by_type(pdev, IORESOURCE_MEM, 0));
    KT_CHECK(IS_ERR(devm_platform_map_region(pdev, 1)));
    char buf[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/platform/devices/ktpf/modalias", buf, sizeof(buf)), 14l);
    KT_CHECK_STREQ(buf, "platform:ktpf\n");
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/platform/devices/ktpf/numa_node", buf, sizeof(buf)), (long)-ENOENT);
    KT_CHECK(ktest_sysfs_readlink("/sys/devices/platform/ktpf/software_node", buf, sizeof(buf)) > 0);
    platform_device_unregister(pdev);
    // The tree's devices answer from the tree.
    platform_dev* pexi = of_platform_device_for_node(of_node_by_path("/hollywood/exi@d006800"));
    KT_ASSERT(pexi);
    KT_CHECK_EQ((unsigned)platform_irq_optional(pexi, 0), irq_of_parse_and_map(pexi->dev.of_node, 0));
}

KTEST(of_platform, devices_link_their_nodes) {
    KT_ASSERT(ktest_mount_sysfs());
    char buf[256];
    KT_ASSERT(ktest_sysfs_readlink("/sys/bus/platform/devices/d006800.exi/of_node", buf, sizeof(buf)) > 0);
    KT_CHECK(strstr(buf, "firmware/devicetree/base/hollywood/exi@d006800") != nullptr);
    KT_CHECK(ktest_sysfs_read("/sys/bus/platform/devices/d006800.exi/of_node/compatible", buf, sizeof(buf)) > 0);
}
