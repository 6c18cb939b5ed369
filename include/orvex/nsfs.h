// Namespaces as files on the namespace file system.
#pragma once

#include <orvex/types.h>

struct file;
struct ns_common;
struct ns_operations;
struct path;
struct task_struct;

extern const struct file_ops ns_file_operations;
bool file_is_ns_file(file* f);
int ns_path_get_by_callback(path* p, ns_common* (*get)(void* data), void* data);
int ns_path_get_for_task(path* p, task_struct* t, const ns_operations* ops);
int ns_name_format(char* buf, size_t size, task_struct* t, const ns_operations* ops);
file* ns_open_file(ns_common* ns);
int ns_open_fd(ns_common* ns);
int open_related_ns(ns_common* ns, ns_common* (*get_ns)(ns_common* ns));
bool ns_is_current(const ns_common* ns);
// The root of the namespace file system, referenced (a file-handle anchor).
int nsfs_get_root(path* p);
