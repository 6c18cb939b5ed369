// Capabilities: 41 of them (0..40), kept as 64-bit sets.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

typedef u64 kernel_cap_t;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE_FILES 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_SETFCAP 31
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_PERFMON 38
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40

#define CAP_VALID_MASK ((1ull << (CAP_LAST_CAP + 1)) - 1)
#define CAP_FULL_SET CAP_VALID_MASK
#define CAP_EMPTY_SET 0ull
// Capabilities that follow the file-system user id.
#define CAP_FS_MASK 0x000000010800021full

// Options of a capability check.
#define CAP_OPT_NONE 0
#define CAP_OPT_NOAUDIT 2
#define CAP_OPT_INSETID 4

// Secure bits.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECUREBITS_LOCK_MASK 0xaaau
#define SECUREBITS_VALUE_MASK 0x555u

static inline bool cap_raised(kernel_cap_t c, int cap) { return (c >> cap) & 1; }
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a & ~set); }

struct cred;
struct task_struct;
struct user_namespace;
struct file;
struct inode;
struct dentry;
struct mount_id_map;
using mnt_idmap = mount_id_map;

// Decoded "security.capability" of a program file.
struct file_caps_decoded {
    u32 magic_etc;  // revision in bits 24-31, bit 0 the effective flag
    u32 rootid;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
};

// What the capability rules of exec read and write.
struct cap_exec_request {
    cred* cred;              // prepared for the new program
    const char* filename;
    unsigned int unsafe;     // 0x1 shared fs context, 0x2 traced, 0x4 no new privileges
    unsigned int personality_clear;
    bool secureexec;
    // Reads the file's capabilities: 0, -ENODATA when there are none.
    int (*load_file_caps)(cap_exec_request* req, file_caps_decoded* out);
    const file* program;  // the file whose capabilities load_file_caps reads
};

extern "C" {
int cap_compute_exec_creds(cap_exec_request* req);
bool cap_rootid_owns_current_ns(u32 rootid);
int cap_decode_file_caps(const u8* value, int len, user_namespace* sb_ns, file_caps_decoded* out);
int cap_load_file_caps(mnt_idmap* idmap, dentry* d, file_caps_decoded* out);
bool cap_inode_ids_mapped(user_namespace* ns, mnt_idmap* idmap, const inode* i);
bool capable_wrt_inode_uidgid(mnt_idmap* idmap, const inode* i, int cap);
int cap_check_setxattr(dentry* d, const char* name);
int cap_check_removexattr(mnt_idmap* idmap, dentry* d, const char* name);
int cap_inode_has_file_caps(dentry* d);
int cap_convert_file_caps_for_write(mnt_idmap* idmap, dentry* d, const void** value, size_t size);
const cred* file_opener_cred(const file* f);
bool ns_capable(user_namespace* ns, int cap);
bool ns_capable_noaudit(user_namespace* ns, int cap);
bool setid_capable(user_namespace* ns, int cap);
bool capable(int cap);
bool file_opener_has_capability(const file* f, user_namespace* ns, int cap);
bool task_has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool task_has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap);
bool has_capability_noaudit(task_struct* t, int cap);
bool ptracer_has_capability(task_struct* t, user_namespace* ns);

// The capability policy (the system's only security policy).
int cap_check_in_namespace(const cred* c, user_namespace* ns, int cap, unsigned int opts);
int cap_get_sets(task_struct* t, kernel_cap_t* effective, kernel_cap_t* inheritable, kernel_cap_t* permitted);
int cap_check_and_set_sets(cred* new_cred, const cred* old, kernel_cap_t effective, kernel_cap_t inheritable,
                           kernel_cap_t permitted);
int cap_adjust_after_uid_change(cred* new_cred, const cred* old, int kind);
int cap_check_priority_target(task_struct* t);
int cap_check_sched_policy_change(task_struct* t);
int cap_check_ioprio_change(task_struct* t);
int cap_check_nice_change(task_struct* t);
int cap_ptrace_access_check(task_struct* t, unsigned int mode);
int cap_check_ptrace_traceme(task_struct* parent);
int cap_check_settime();
int cap_admin_for_memory_reserve();
// 0 for an address a mapping may use, -EPERM below the minimum without
// the raw-I/O capability.
int cap_check_mmap_addr(unsigned long addr);
struct inode;
// "security.capability" as the caller's namespace sees it (see commoncap).
int cap_read_file_caps_xattr(mnt_idmap* idmap, inode* i, const char* name, void** buffer, bool alloc);
long cap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);

long sys_capget(user_ptr<void> header, user_ptr<void> data);
long sys_capset(user_ptr<void> header, user_ptr<const void> data);
}

extern unsigned long mmap_min_addr_setting;
extern unsigned long mmap_min_addr_effective;
extern int file_caps_on;
