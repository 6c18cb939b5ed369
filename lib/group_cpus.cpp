// Processor groups for multi-queue devices.  With one processor, every
// queue's group is that processor: one group is reported.
#include <orvex/cpumask.h>
#include <orvex/slab.h>
#include <orvex/string.h>

cpumask* cpu_groups_spread(unsigned int numgrps, unsigned int* nummasks) {
    if (!numgrps) return nullptr;
    cpumask* masks = (cpumask*)kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL);
    if (!masks) return nullptr;
    cpumask_copy(&masks[0], cpu_possible_mask);
    *nummasks = 1;
    return masks;
}
