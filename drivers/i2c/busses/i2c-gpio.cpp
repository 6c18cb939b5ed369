// An I2C bus on two GPIO lines, driven by the bit-banging algorithm: on
// the console, the audio/video encoder's AVE_SDA and AVE_SCL.
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gpio_driver.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "../algos/i2c-algo-bit.h"

namespace {
struct i2c_gpio_settings {
    unsigned int udelay;
    unsigned int timeout;
    unsigned int sda_is_open_drain : 1;
    unsigned int sda_is_output_only : 1;
    unsigned int sda_has_no_pullup : 1;
    unsigned int scl_is_open_drain : 1;
    unsigned int scl_is_output_only : 1;
    unsigned int scl_has_no_pullup : 1;
};

struct i2c_gpio_bus {
    gpio_desc* sda;
    gpio_desc* scl;
    i2c_bus_adapter adap;
    i2c_bit_lines bit_data;
    i2c_gpio_settings pdata;
};

void i2c_gpio_setsda_val(void* data, int state) { gpiod_set_value_cansleep(((i2c_gpio_bus*)data)->sda, state); }
void i2c_gpio_setscl_val(void* data, int state) { gpiod_set_value_cansleep(((i2c_gpio_bus*)data)->scl, state); }
int i2c_gpio_getsda(void* data) { return gpiod_get_value_cansleep(((i2c_gpio_bus*)data)->sda); }
int i2c_gpio_getscl(void* data) { return gpiod_get_value_cansleep(((i2c_gpio_bus*)data)->scl); }

void of_i2c_gpio_get_props(device* dev, i2c_gpio_settings* pdata) {
    u32 reg;
    if (!device_property_read_u32(dev, "i2c-gpio,delay-us", &reg)) pdata->udelay = reg;
    if (!device_property_read_u32(dev, "i2c-gpio,timeout-ms", &reg)) pdata->timeout = (unsigned)msecs_to_jiffies(reg);
    pdata->sda_is_open_drain = device_property_read_flag(dev, "i2c-gpio,sda-open-drain");
    pdata->scl_is_open_drain = device_property_read_flag(dev, "i2c-gpio,scl-open-drain");
    pdata->scl_is_output_only = device_property_read_flag(dev, "i2c-gpio,scl-output-only");
    pdata->sda_is_output_only = device_property_read_flag(dev, "i2c-gpio,sda-output-only");
    pdata->sda_has_no_pullup = device_property_read_flag(dev, "i2c-gpio,sda-has-no-pullup");
    pdata->scl_has_no_pullup = device_property_read_flag(dev, "i2c-gpio,scl-has-no-pullup");
}

gpio_desc* i2c_gpio_get_desc(device* dev, const char* con_id, unsigned int index, unsigned flags) {
    gpio_desc* retdesc = devm_gpiod_get(dev, con_id, flags);
    if (!IS_ERR(retdesc)) return retdesc;
    retdesc = devm_gpiod_get_by_index(dev, nullptr, index, flags);
    if (!IS_ERR(retdesc)) return retdesc;
    int ret = (int)PTR_ERR(retdesc);
    // A missing line may come with a provider registered later.
    if (ret == -EINVAL || ret == -ENOENT) retdesc = (gpio_desc*)ERR_PTR(-EPROBE_DEFER);
    if (ret != -EPROBE_DEFER) dev_err(dev, "error trying to get descriptor: %d\n", ret);
    return retdesc;
}

int i2c_gpio_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    auto* priv = (i2c_gpio_bus*)devm_kzalloc(dev, sizeof(i2c_gpio_bus), GFP_KERNEL);
    if (!priv) return -ENOMEM;
    i2c_gpio_settings* pdata = &priv->pdata;
    if (dev->fwnode) of_i2c_gpio_get_props(dev, pdata);
    else if (dev->platform_data) *pdata = *(const i2c_gpio_settings*)dev->platform_data;
    unsigned gflags = (pdata->sda_is_open_drain || pdata->sda_has_no_pullup) ? GPIOD_OUT_HIGH
                                                                            : GPIOD_OUT_HIGH_OPEN_DRAIN;
    priv->sda = i2c_gpio_get_desc(dev, "sda", 0, gflags);
    if (IS_ERR(priv->sda)) return (int)PTR_ERR(priv->sda);
    gflags = (pdata->scl_is_open_drain || pdata->scl_has_no_pullup) ? GPIOD_OUT_HIGH : GPIOD_OUT_HIGH_OPEN_DRAIN;
    priv->scl = i2c_gpio_get_desc(dev, "scl", 1, gflags);
    if (IS_ERR(priv->scl)) return (int)PTR_ERR(priv->scl);
    i2c_bit_lines* bit_data = &priv->bit_data;
    if (gpiod_cansleep(priv->sda) || gpiod_cansleep(priv->scl))
        dev_warn(dev, "Slow GPIO pins might wreak havoc into I2C/SMBus bus timing");
    else
        bit_data->can_do_atomic = true;
    bit_data->setsda = i2c_gpio_setsda_val;
    bit_data->setscl = i2c_gpio_setscl_val;
    if (!pdata->scl_is_output_only) bit_data->getscl = i2c_gpio_getscl;
    if (!pdata->sda_is_output_only) bit_data->getsda = i2c_gpio_getsda;
    if (pdata->udelay) bit_data->udelay = (int)pdata->udelay;
    else if (pdata->scl_is_output_only) bit_data->udelay = 50;
    else bit_data->udelay = 5;
    bit_data->timeout = pdata->timeout ? (int)pdata->timeout : 100;
    bit_data->data = priv;
    i2c_bus_adapter* adap = &priv->adap;
    if (dev->fwnode) strscpy(adap->name, dev_name(dev), sizeof(adap->name));
    else snprintf(adap->name, sizeof(adap->name), "i2c-gpio%d", pdev->id);
    adap->algo_data = bit_data;
    adap->class_bits = I2C_CLASS_HWMON;
    adap->dev.parent = dev;
    adap->dev.fwnode = dev->fwnode;
    adap->dev.of_node = dev->of_node;
    adap->nr = pdev->id;
    int ret = i2c_bit_register_numbered(adap);
    if (ret) return ret;
    dev_set_drvdata(dev, priv);
    dev_info(dev, "using lines %u (SDA) and %u (SCL%s)\n", (unsigned)desc_to_gpio(priv->sda),
             (unsigned)desc_to_gpio(priv->scl), pdata->scl_is_output_only ? ", no clock stretching" : "");
    return 0;
}

void i2c_gpio_remove(platform_dev* pdev) {
    auto* priv = (i2c_gpio_bus*)dev_get_drvdata(&pdev->dev);
    i2c_del_adapter(&priv->adap);
}

const of_match_entry i2c_gpio_dt_ids[] = {
    {"", "", "i2c-gpio", nullptr},
    {},
};

platform_drv i2c_gpio_driver = {
    .probe = i2c_gpio_probe,
    .remove = i2c_gpio_remove,
    .driver = {.name = "i2c-gpio", .of_match_table = i2c_gpio_dt_ids, .mod_name = "i2c_gpio"},
};

int i2c_gpio_init() {
    int ret = platform_driver_register(&i2c_gpio_driver);
    if (ret) pr_err("i2c-gpio: probe failed: %d\n", ret);
    return ret;
}
}  // namespace

subsys_initcall(i2c_gpio_init);
