// Program loading: the exec parameter record, the executable formats and
// the services the format loaders call back into.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct file;
struct cred;
struct mm_struct;
struct user_namespace;
struct task_struct;
struct register_frame;

// exec_params.flags
#define EXEC_CHECK_ONLY 0x04u
#define EXEC_NAME_FROM_DENTRY 0x08u
#define EXEC_POINT_OF_NO_RETURN 0x10u
#define EXEC_SECURE 0x20u
#define EXEC_CRED_FROM_EXECUTABLE 0x40u
#define EXEC_EXECFD 0x80u

// exec_params.unsafe
#define EXEC_UNSAFE_SHARE 0x1
#define EXEC_UNSAFE_PTRACE 0x2
#define EXEC_UNSAFE_NO_NEW_PRIVS 0x4

// exec_params.interp_bits
#define EXEC_INTERP_NOT_DUMPABLE 0x1u
#define EXEC_INTERP_PATH_INACCESSIBLE 0x4u

#define EXEC_HEADER_SIZE 256
#define EXEC_STACK_END 0xafc00000ul
#define EXEC_MAX_ARG_STRLEN 0x20000ul

struct exec_params {
    // The strings area of the new stack, kept as kernel pages until the
    // stack area of the new address space is placed; page i holds the
    // user page (EXEC_STACK_END - (i + 1) * 4096).
    void** arg_pages;
    unsigned arg_page_slots;      // slots of arg_pages, grown as the area grows
    u32 arg_pages_used;           // pages of the strings area written so far
    u32 arg_low;                  // its lowest byte written so far: the pages are zero below
    struct vm_area_struct* stack_area;  // the placed stack area, once mapped
    u32 stack_pages;              // pages charged to the caller's anonymous pages
    u32 arg_floor;
    mm_struct* new_mm;
    mm_struct* old_mm;
    user_namespace* exec_user_ns;
    u32 pos;
    u8 flags;
    file* executable;
    file* interpreter;
    file* file;
    cred* new_cred;
    int unsafe;
    u32 personality_clear;
    int argc, envc;
    const char* file_name;
    const char* interp_name;
    char* fd_path;
    u32 interp_bits;
    int exec_fd;
    u32 exec_name_pos;
    unsigned long stack_limit[2];
    bool cred_guard_held;
    bool exec_update_held;  // the process's exec-update lock, from the address-space switch
    char header[EXEC_HEADER_SIZE];
};

struct binary_format {
    list_head link;
    void* owner;
    int (*load)(exec_params* bprm);
    int (*core_dump)(void* info);
    unsigned long min_dump_size;
};

extern int suid_dumpable;

extern "C" {
void __register_binfmt(binary_format* fmt, int insert);
void unregister_binfmt(binary_format* fmt);

file* open_exec(const char* name);
int bprm_change_interp(const char* name, exec_params* bprm);
int remove_arg_zero(exec_params* bprm);
int copy_string_kernel(const char* str, exec_params* bprm);
int exec_commit(exec_params* bprm);
void exec_prepare_layout(exec_params* bprm);
int exec_setup_stack(exec_params* bprm, unsigned long stack_top, int stack_mode);
void exec_finish(exec_params* bprm);
void exec_note_unreadable(exec_params* bprm, file* f);

int exec_kernel_program(const char* path, const char* const* argv, const char* const* envp);
bool path_on_noexec_mount(const struct path* p);
void task_comm_store(task_struct* t, const char* name, bool exec);

extern binary_format elf_format;
extern binary_format script_format;
}
