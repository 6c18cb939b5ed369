// Shutting the devices down: newest first (a consumer before its
// supplier, a child before its parent), a bus's hook instead of its
// drivers', the system-core hooks last, and no probing afterwards.  It
// empties the devices list, so it runs alone.
#include <orvex/device.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/syscore.h>

namespace {

char trail[64];
void note(const char* s) { strlcat(trail, s, sizeof(trail)); }

bus_type plain_bus = {.name = "ktsdplain"};
bus_type hooked_bus = {.name = "ktsdhooked"};
void bus_hook(device* dev) { note("B"), note(dev_name(dev) + 4), note(" "); }
void drv_hook(device* dev) { note("D"), note(dev_name(dev) + 4), note(" "); }
int ok_probe(device*) { return 0; }
void syscore_hook(void*) { note("S"); }
void no_release(device*) {}

const syscore_ops_table core_ops = {nullptr, nullptr, syscore_hook};
syscore_entry core_entry = {LIST_HEAD_INIT(core_entry.node), &core_ops, nullptr};

}  // namespace

KTEST(manual_shutdown, devices_newest_first) {
    hooked_bus.shutdown = bus_hook;
    KT_ASSERT(bus_register(&plain_bus) == 0);
    KT_ASSERT(bus_register(&hooked_bus) == 0);
    dev_driver pd = {.name = "ktsd", .bus = &plain_bus, .probe = ok_probe, .shutdown = drv_hook};
    dev_driver hd = {.name = "ktsd", .bus = &hooked_bus, .probe = ok_probe, .shutdown = drv_hook};
    KT_ASSERT(driver_register(&pd) == 0);
    KT_ASSERT(driver_register(&hd) == 0);
    static device sup, par, child, con, hooked;
    struct {
        device* dev;
        const char* name;
        bus_type* bus;
        device* parent;
    } made[] = {
        {&sup, "ktsdsup", &plain_bus, nullptr},
        {&par, "ktsdpar", &plain_bus, nullptr},
        {&child, "ktsdchild", &plain_bus, &par},
        {&hooked, "ktsdhook", &hooked_bus, nullptr},
        {&con, "ktsdcon", &plain_bus, nullptr},
    };
    for (auto& m : made) {
        m.dev->init_name = m.name;
        m.dev->bus = m.bus;
        m.dev->parent = m.parent;
        m.dev->release = no_release;
        KT_ASSERT(device_register(m.dev) == 0);
    }
    // The link moves the consumer, added first, after its supplier.
    KT_ASSERT(device_link_add(&con, &sup, LINK_F_STATELESS) != nullptr);
    syscore_entry_add(&core_entry);
    device_shutdown_all();
    syscore_run_shutdown();
    KT_CHECK_STREQ(trail, "Dcon Bhook Dchild Dpar Dsup S");

    // Probing stays blocked.
    static device late;
    late.init_name = "ktsdlate";
    late.bus = &plain_bus;
    late.release = no_release;
    KT_CHECK_EQ(device_register(&late), 0);
    KT_CHECK(!late.driver);
}
