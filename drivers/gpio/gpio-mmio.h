// Memory-mapped GPIO chips: the library behind simple register-block
// controllers.
#pragma once

#include <orvex/gpio_driver.h>

// The flags of a memory-mapped chip (mmio_gpio_flags).
typedef unsigned long mmio_gpio_flags;
// These flags and the two structs below are what a controller driver needs: it fills an
// mmio_gpio_config and passes it to mmio_gpio_init, which builds the chip from it.
#define MMIO_GPIO_BIG_ENDIAN 0x1u
#define MMIO_GPIO_UNREADABLE_REG_SET 0x2u
#define MMIO_GPIO_UNREADABLE_REG_DIR 0x4u
#define MMIO_GPIO_BIG_ENDIAN_BYTE_ORDER 0x8u
#define MMIO_GPIO_READ_OUTPUT_REG_SET 0x10u
#define MMIO_GPIO_NO_OUTPUT 0x20u
#define MMIO_GPIO_NO_SET_ON_INPUT 0x40u
#define MMIO_GPIO_PINCTRL_BACKEND 0x80u
#define MMIO_GPIO_NO_INPUT 0x100u

struct mmio_gpio_chip {
    gpio_chip gc;
    unsigned long (*read_reg)(void* reg);
    void (*write_reg)(void* reg, unsigned long data);
    bool be_bits;
    void* reg_dat;
    void* reg_set;
    void* reg_clr;
    void* reg_dir_out;
    void* reg_dir_in;
    bool dir_unreadable;
    bool pinctrl;
    unsigned bits;
    unsigned long sdata;
    // A set bit means output.
    unsigned long sdir;
};

struct mmio_gpio_config {
    device* dev;
    // Register width in bytes: 1, 2 or 4.
    unsigned long sz;
    void* dat;
    void* set;
    void* clr;
    void* dirout;
    void* dirin;
    mmio_gpio_flags flags;
};

extern "C" int mmio_gpio_init(mmio_gpio_chip* chip, const mmio_gpio_config* cfg);
