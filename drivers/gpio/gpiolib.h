// What the parts of the GPIO core share among themselves.
#pragma once

#include <orvex/gpio_driver.h>

bool gpiochip_irqchip_irq_valid(const gpio_chip* gc, unsigned int offset);
int swnode_gpio_line_count(const fwnode_handle* fwnode, const char* con_id);
gpio_chip_device* gpio_device_find_by_label(const char* label);
