// The processor table: per-processor features and set-up, chosen by PVR.
#pragma once

#include <orvex/types.h>

struct cpu_spec;
typedef void (*cpu_setup_t)(unsigned long offset, const cpu_spec* processor);

struct cpu_spec {
    u32 pvr_mask;
    u32 pvr_value;
    const char* cpu_name;
    u32 cpu_features;
    u32 cpu_user_features;
    u32 cpu_user_features2;
    u32 mmu_features;
    u32 icache_bsize;
    u32 dcache_bsize;
    u32 reserved0;
    u32 num_pmcs;
    u32 pmc_type;
    cpu_setup_t cpu_setup;
    void* cpu_restore;
    const char* platform;
    int (*machine_check)(void* regs);
    u32 reserved1;
};
static_assert(sizeof(cpu_spec) == 68);

#define CPU_FTR_CAN_NAP 0x00000008
#define CPU_FTR_L2CR 0x00002000
#define CPU_FTR_LWSYNC 0x00000080
#define MMU_FTR_HPTE_TABLE 0x00000001
#define MMU_FTR_USE_HIGH_BATS 0x00010000
#define MMU_FTR_KUAP_BIT 0x00000200

extern "C" {
extern cpu_spec cur_cpu_spec_copy;
extern cpu_spec* cur_cpu_spec;
// The base platform name of the processor family (the platform of the
// processor found at boot unless set otherwise).
extern const char* powerpc_base_platform;
extern const cpu_spec cpu_specs[37];
extern u32 cur_cpu_features, cur_mmu_features;
const cpu_spec* cpu_identify(unsigned long offset, u32 pvr);
long l2cr_set(unsigned long value);
unsigned long l2cr_get();
long l3cr_set(unsigned long value);
unsigned long l3cr_get();
}
