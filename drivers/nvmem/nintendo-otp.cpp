// The console's one-time-programmable memory: banks of 128 bytes read a
// word at a time through a control and a data register.
#include <orvex/nvmem.h>

#include <asm/barrier.h>
#include <asm/io.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>

#include "nintendo-otp.h"

namespace {

#define OTP_READ 0x80000000u
#define OTP_BANK_BYTES 128u

struct otp_devtype {
    const char* name;
    unsigned int num_banks;
};

const otp_devtype hollywood_otp = {"wii-otp", 1};
const otp_devtype latte_otp = {"wiiu-otp", 8};

const of_match_entry nintendo_otp_of_match[] = {
    {"", "", "nintendo,hollywood-otp", &hollywood_otp},
    {"", "", "nintendo,latte-otp", &latte_otp},
    {},
};

int nintendo_otp_probe(platform_dev* pdev) {
    device* dev = &pdev->dev;
    const otp_devtype* type = (const otp_devtype*)of_device_match_data(dev);
    if (!type) return -ENODEV;
    auto* priv = (nintendo_otp_priv*)devm_kzalloc(dev, sizeof(nintendo_otp_priv), GFP_KERNEL);
    if (!priv) return -ENOMEM;
    resource* res = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    if (!res) return -ENODEV;
    priv->regs = (u8*)devm_ioremap_region(dev, res);
    if (IS_ERR(priv->regs)) return (int)PTR_ERR(priv->regs);
    nvmem_provider_config config = {};
    config.dev = dev;
    config.name = type->name;
    config.id = 0;
    config.type = NVMEM_TYPE_OTP;
    config.read_only = true;
    config.root_only = true;
    config.word_size = 4;
    config.stride = 4;
    config.size = (int)(type->num_banks * OTP_BANK_BYTES);
    config.reg_read = nintendo_otp_reg_read;
    config.priv = priv;
    nvmem_provider* nvmem = devm_nvmem_register_device(dev, &config);
    return IS_ERR(nvmem) ? (int)PTR_ERR(nvmem) : 0;
}

platform_drv nintendo_otp_driver = {
    .probe = nintendo_otp_probe,
    .driver = {.name = "nintendo-otp", .of_match_table = nintendo_otp_of_match},
};

int nintendo_otp_init() { return platform_driver_register(&nintendo_otp_driver); }

}  // namespace

device_initcall(nintendo_otp_init);

// Each word: select it through the control register, then take it from
// the data register, every access ordered.
int nintendo_otp_reg_read(void* context, unsigned int reg, void* val, size_t bytes) {
    auto* priv = (nintendo_otp_priv*)context;
    u32* out = (u32*)val;
    for (size_t i = 0; i < bytes / 4; i++) {
        unsigned int a = reg + 4 * (unsigned int)i;
        u32 control = OTP_READ | ((a / OTP_BANK_BYTES) << 8) | ((a / 4) % 32);
        mb();
        out_be32(priv->regs + 0, control);
        mb();
        out[i] = in_be32(priv->regs + 4);
        mb();
    }
    return 0;
}
