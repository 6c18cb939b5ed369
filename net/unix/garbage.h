// Files in flight between local sockets and their collector.
#pragma once

struct file;
struct scm_file_list;
// The socket layer's list of passed files, as the collector keeps it.
using passed_file_list = scm_file_list;
struct skbuff;
struct unix_sock;
struct user_record;

// The local socket behind a file, or null.
unix_sock* gc_file_local_sock(file* f);
// At send: charges the sender, counts the local sockets among the files
// and makes the records their edges need; -ETOOMANYREFS or -ENOMEM.
int gc_file_list_prepare(passed_file_list* fpl);
// A buffer with files joins a receiver's queue (under its state lock), or
// leaves it for good (taken by a receiver, not peeked).
void unix_files_account_add(unix_sock* receiver, skbuff* skb);
void unix_files_account_del(unix_sock* u, skbuff* skb);
// The list's records go, with its edges when they are still in the graph.
void gc_file_list_release(passed_file_list* fpl);
// Files were peeked: a running collection keeps their group alive.
void gc_note_peek(const passed_file_list* fpl);
// An accepted connection leaves its listener.
void gc_accept_update(unix_sock* accepted);
// Starts a collection when the graph may hold a ring; a sender with many
// files in flight (user) waits for it while rings exist.
void gc_kick(user_record* user);
