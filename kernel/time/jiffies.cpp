// The tick counter.
#include <orvex/jiffies.h>

volatile unsigned long jiffies;
