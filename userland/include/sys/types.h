/*
 * Integer types of the system interface; off_t stays 64 bits wide where long has 32.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
typedef int pid_t;
typedef unsigned uid_t;
typedef unsigned gid_t;
typedef unsigned mode_t;
typedef long ssize_t;
typedef long long off_t;
typedef unsigned long long ino_t;
typedef unsigned long long dev_t;
typedef long time_t;
