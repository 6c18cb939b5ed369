#pragma once
// The system's figures: memory fields count mem_unit bytes each.
struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned mem_unit;
    char reserved[8];
};
#ifdef __cplusplus
extern "C" {
#endif
int sysinfo(struct sysinfo* info);
#ifdef __cplusplus
}
#endif
