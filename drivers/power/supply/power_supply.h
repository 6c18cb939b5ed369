// What the parts of the power-supply class share among themselves.
#pragma once

#include <orvex/power_supply.h>

struct of_node;

extern const device_kind power_supply_dev_type;
void power_supply_init_attrs();
int power_supply_create_triggers(power_supply* psy);
void power_supply_remove_triggers(power_supply* psy);
void power_supply_update_leds(power_supply* psy);
power_supply* power_supply_find_by_node(of_node* np);
