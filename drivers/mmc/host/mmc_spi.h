// The SPI-mode command frame of the "mmc_spi" host.
#pragma once

#include <orvex/irq.h>
#include <orvex/types.h>

struct device;
struct mmc_host;
struct spi_device;

// Board data of an SPI slot, from platform code or built from the
// device's tree node.
struct mmcspi_board_data {
    int (*init)(device* dev, irq_handler_t detect, void* mmc);
    void (*exit)(device* dev, void* mmc);
    u32 caps, caps_word2;  // host capability bits to add
    u16 cd_debounce_ms;
    u16 power_up_ms;
    u32 ocr_limit_mask;
    void (*setpower)(device* dev, unsigned vdd);
    int detect_irq;
};

// The device's own board data, or one built from its tree node (null
// without either, or when the node's "voltage-ranges" is bad); mmc is the
// slot's host, whose parent is the device.
mmcspi_board_data* mmcspi_board_data_get(spi_device* spi, mmc_host* mmc);
void mmcspi_board_data_put(spi_device* spi, mmcspi_board_data* pd);

// 0x40 | opcode, the argument most significant byte first, CRC-7 with the
// end bit: six bytes at out.
void mmcspi_frame(u8* out, u32 opcode, u32 arg);
