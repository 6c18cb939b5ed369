// The component registry: entries per device and operations, removed
// first match first; bad requests warn.
#include <orvex/component.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>

KTEST(component, register_and_unregister) {
    static const component_ops_table ops = {nullptr, nullptr};
    static const component_ops_table other = {nullptr, nullptr};
    device dev{};
    KT_CHECK_EQ(component_register(&dev, &ops), 0);
    KT_CHECK_EQ(component_register(&dev, &ops), 0);
    KT_CHECK_EQ(component_register_typed(&dev, &other, 3), 0);
    KT_CHECK_EQ(component_count(&dev, &ops), 2u);
    KT_CHECK_EQ(component_register_typed(&dev, &other, 0), -EINVAL);
    KT_CHECK_EQ(component_count(&dev, &other), 1u);
    component_unregister(&dev, &ops);
    KT_CHECK_EQ(component_count(&dev, &ops), 1u);
    component_unregister(&dev, &ops);
    component_unregister(&dev, &other);
    KT_CHECK_EQ(component_count(&dev, &ops) + component_count(&dev, &other), 0u);
    component_unregister(&dev, &ops);  // never there: a warning only
    KT_CHECK_EQ(component_count(&dev, &ops), 0u);
}
