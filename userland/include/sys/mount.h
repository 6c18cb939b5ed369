/*
 * Mounting and unmounting. MS_ flags belong to mount and MNT_ flags to umount2; their values
 * overlap, as MS_RDONLY and MNT_FORCE are both 1.
 */
#pragma once
#define MS_RDONLY 1ul
#define MS_NOSUID 2ul
#define MS_NODEV 4ul
#define MS_NOEXEC 8ul
#define MS_REMOUNT 32ul
#define MS_BIND 4096ul
#define MS_MOVE 8192ul
#define MS_REC 16384ul
#define MNT_FORCE 1
#define MNT_DETACH 2
#ifdef __cplusplus
extern "C" {
#endif
int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
int umount2(const char* target, int flags);
#ifdef __cplusplus
}
#endif
