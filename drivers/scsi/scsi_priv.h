// What the SCSI mid-layer's files share among themselves.
#pragma once

#include <orvex/scsi.h>
#include <orvex/string.h>
#include <orvex/user_ptr.h>

extern const device_kind scsi_host_kind, scsi_target_kind, scsi_dev_kind;
extern device_class scsi_host_class;
extern const blk_mq_ops_table scsi_mq_ops, scsi_mq_ops_no_commit;

// Command path.
void scsi_block_for_reason(scsi_command* cmd, int reason);
int scsi_host_setup_tag_set(scsi_host* host);
void scsi_host_get_tag_set(scsi_host* host);
void scsi_host_put_tag_set(scsi_host* host);
void scsi_init_queue_limits(scsi_host* host, queue_limits_record* lim);
void scsi_init_command(scsi_device* sdev, scsi_command* cmd);
// Finishes a command whose disposition is success: good bytes end, the
// rest is retried, rebuilt or failed.
void scsi_conclude_command(scsi_command* cmd);
bool scsi_status_good(u32 result);
void __scsi_requeue_for_retry(scsi_command* cmd, int reason, bool unbusy);
void scsi_requeue_for_retry(scsi_command* cmd, int reason);
void scsi_host_run_queues(scsi_host* host);
scsi_device* scsi_alloc_sdev(scsi_target* t, u64 lun, void* hostdata);
// Adds the target (the first time) and the device to sysfs.
int scsi_device_make_visible(scsi_device* sdev);
// Removes a device; the caller holds the host's scan mutex.
void scsi_device_teardown(scsi_device* sdev);
int scsi_bus_and_class_register();
int scsi_host_transport_attach(scsi_host* host);
void scsi_free_sdev(scsi_device* sdev);
scsi_target* scsi_alloc_target(device* parent, unsigned channel, unsigned id);
void scsi_target_drop_reap_ref(scsi_target* t);
void scsi_host_forget(scsi_host* host);
// The device of a host's reserved commands (LUN all ones), made at
// registration under the scan mutex.
scsi_device* scsi_get_pseudo_sdev(scsi_host* host);
static inline bool scsi_device_is_pseudo(const scsi_device* sdev) { return sdev->lun == ~0ull; }
// Well-known LUNs (REPORT LUNS and the like) are 0xc1xx.
static inline bool scsi_is_wlun(u64 lun) { return ((lun >> 8) & 0xff) == 0xc1; }
const char* scsi_device_state_name(scsi_device_state state);

// Admission (scsi_dispatch.cpp): budgets, target and host readiness, the
// starved list and the queue runs after completions.
int scsi_budget_map_init(scsi_device* sdev);
void scsi_budget_map_free(scsi_device* sdev);
unsigned scsi_device_busy(const scsi_device* sdev);
// In state blocked or created-blocked.
bool scsi_device_blocked_state(const scsi_device* sdev);
int scsi_get_budget(request_queue* q);
void scsi_put_budget(request_queue* q, int token);
bool scsi_target_queue_ready(scsi_host* host, scsi_device* sdev);
void scsi_target_release_count(scsi_device* sdev);
bool scsi_host_queue_ready(scsi_host* host, scsi_device* sdev, scsi_command* cmd);
void scsi_host_release_count(scsi_host* host, scsi_command* cmd);
void scsi_release_admission(scsi_command* cmd);
bool scsi_queue_busy(request_queue* q);
void scsi_kick_device_queue(request_queue* q);
void scsi_kick_device_queue_async(scsi_device* sdev);
void scsi_requeue_work_run(work_item* w);
int scsi_sense_cache_init();
u8* scsi_sense_buffer_alloc(gfp_t gfp, int node);
void scsi_sense_buffer_free(u8* buf);

// Error handling.
int scsi_decide_command_fate(scsi_command* cmd);
int scsi_interpret_sense(scsi_command* cmd);
int scsi_command_timed_out(blk_request* rq);
void scsi_eh_enqueue_command(scsi_command* cmd);
int scsi_eh_thread_main(void* data);
bool scsi_eh_command_done(scsi_command* cmd);
void scsi_eh_wake(scsi_host* host, unsigned busy);
bool scsi_cmd_may_retry(scsi_command* cmd);
int scsi_reset_by_ioctl(scsi_device* dev, int kind);
extern int scsi_eh_deadline_param;
bool scsi_eh_deadline_passed(scsi_host* host);
// The recovery steps of one pass: commands leave `work` for `done` (to be
// retried or finished) as soon as a step brings their device back.
void scsi_eh_recover_commands(scsi_host* host, list_head* work, list_head* done);
bool scsi_eh_fetch_sense(scsi_host* host, list_head* work, list_head* done);
bool scsi_eh_check_devices(scsi_host* host, list_head* check, list_head* work, list_head* done, bool try_stu);
int scsi_eh_reset_device(scsi_command* cmd);
int scsi_eh_reset_target(scsi_command* cmd);
int scsi_eh_reset_bus(scsi_command* cmd);
int scsi_eh_reset_host(scsi_command* cmd);
unsigned scsi_command_size(const u8* cdb);

// /proc/scsi and the device-information list.
void scsi_proc_host_add(scsi_host* host);
void scsi_proc_host_remove(scsi_host* host);
int scsi_proc_init();
// The device-information list (keyed tables; key 0 is the global one).
struct scsi_devinfo_entry;
struct scsi_devinfo_table;
int scsi_devinfo_init();
int scsi_devinfo_table_add(int key, const char* name);
int scsi_devinfo_table_remove(int key);
int scsi_dev_info_list_add_keyed(bool compatible, const char* vendor, const char* model, const char* flag_text,
                                 u64 flags, int key);
int scsi_dev_info_list_add_str(char* text);
u64 scsi_devinfo_flags_get(const scsi_device* sdev, const char* vendor, const char* model, int key);
// The name of a device-information flag bit (null for an unsupported bit),
// and the names of every set bit separated by spaces, with a newline.
const char* scsi_devinfo_flag_name(unsigned bit);
int scsi_devinfo_flags_text(u64 flags, char* buf, size_t len);
// Text written to a /proc/scsi file, in a page the caller frees.
long scsi_proc_text_from_user(user_ptr<const char> ubuf, size_t len, char** out);
int scsi_proc_hostdir_add(const scsi_host_tmpl* t);
void scsi_proc_hostdir_remove(const scsi_host_tmpl* t);

// Scanning.
extern u64 scsi_scan_max_luns;
extern char scsi_scan_type[7];
static inline bool scsi_scan_is_async() { return !strncmp(scsi_scan_type, "async", 5); }
enum { SCSI_SCAN_INITIAL = 0, SCSI_SCAN_RESCAN = 1, SCSI_SCAN_MANUAL = 2 };
bool scsi_host_scan_permitted(const scsi_host* host);
int scsi_report_lun_scan(scsi_target* t, u64 bflags, int mode);

// Upper-level driver of a device (none when no driver is bound).
scsi_uld_driver* scsi_uld_of(scsi_device* sdev);

// Attribute records of this subsystem.
#define SCSI_ATTR_RO(name) static device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
#define SCSI_ATTR_RW(name) static device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
#define SCSI_ATTR_WO(name) static device_attribute dev_attr_##name = {{#name, 0200}, nullptr, name##_store}
extern const sysfs_attr_group* scsi_shost_groups[];
void scsi_device_sysfs_init(scsi_device* sdev, device* parent);
void scsi_target_init_device(scsi_target* t, device* parent);
bool scsi_device_supports_vpd(const scsi_device* sdev);
void scsi_free_vpd_cache(scsi_device* sdev);
