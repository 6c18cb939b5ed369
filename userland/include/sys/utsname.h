/*
 * Identification of the system, as strings of up to 64 characters plus terminator.
 */
#pragma once
struct utsname {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
#ifdef __cplusplus
extern "C" {
#endif
int uname(struct utsname* u);
#ifdef __cplusplus
}
#endif
