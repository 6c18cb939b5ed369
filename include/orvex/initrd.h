// The initial root file system: the archive built into the image and the
// external ramdisk a loader hands over.
#pragma once

#include <orvex/types.h>

extern phys_addr_t initrd_start_phys, initrd_end_phys;  // from the tree or "initrd="
extern unsigned long initrd_start, initrd_end;          // virtual, 0 when there is none
extern bool initrd_below_start_ok;

void initrd_memory_reserve();
// The ramdisk's length without a good boot configuration block at its end.
unsigned long initrd_bootconfig_strip(const u8* data, unsigned long len);
// The first error message, or nullptr when the whole buffer was unpacked.
const char* initramfs_unpack(const char* buf, unsigned long len);
int initramfs_populate();
void wait_for_initramfs();

// The first user process.
void initial_console_open();
void ramdisk_command_check();
int init_program_run(const char* path);
int init_program_try(const char* path);
int init_process_start();
