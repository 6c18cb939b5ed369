// Command-line and option-text helpers.
#pragma once

#include <orvex/types.h>

extern "C" {
// Parses an integer (a leading "-" negates) and advances *str: 0 no digits,
// 1 a number, 2 a number and a "," (skipped), 3 a number and a "-" (range).
int int_option_next(char** str, int* pint);
// A number with an optional K, M, G, T, P or E suffix (either case).
unsigned long long memparse(const char* ptr, char** retptr);
// Takes the next "param[=value]" word of a command line in place; quotes
// group words and are removed.  Returns the rest.
char* next_arg(char* args, char** param, char** val);
// True when the comma-separated list holds option as a whole element.
bool option_list_contains(const char* list, const char* option);
// Six colon-separated hex pairs.
bool mac_pton(const char* s, u8* mac);
}

// Splits a copy of str at white space: a null-terminated array of words;
// free with args_free.
char** args_split(gfp_t gfp, const char* str, int* argcp);
void args_free(char** argv);

// System-information selection (names in bit order).
#define SYS_INFO_TASKS 0x1
#define SYS_INFO_MEM 0x2
#define SYS_INFO_TIMERS 0x4
#define SYS_INFO_LOCKS 0x8
#define SYS_INFO_FTRACE 0x10
#define SYS_INFO_ALL_BT 0x40
#define SYS_INFO_BLOCKED_TASKS 0x80
unsigned long sys_info_parse(const char* text);
// The names of the set bits separated by ","; returns the length.
int sys_info_names(char* buf, size_t size, unsigned long selection);
// Prints the reports a selection names; 0 stands for kernel_sys_info.
extern "C" void sys_info_dump(unsigned long selection);
extern unsigned long kernel_sys_info;
