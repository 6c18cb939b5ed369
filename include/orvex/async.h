// Asynchronous function calls: run soon on the "async" workqueue, waited
// for by cookie.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

// Each scheduled call is identified by a 64-bit cookie, which its function also receives; a domain
// keeps a pending list so that its calls can be waited for as a group.
typedef u64 async_cookie_t;
typedef void (*async_func_t)(void* data, async_cookie_t cookie);

struct async_call_domain {
    list_head pending;
    unsigned registered : 1;
};

// An empty list head points at itself, so a domain must not be copied by value.
#define ASYNC_DOMAIN(name) async_call_domain name = {LIST_HEAD_INIT(name.pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_call_domain name = {LIST_HEAD_INIT(name.pending), 0}

async_cookie_t async_run_in_domain(async_func_t func, void* data, int node, async_call_domain* domain);
async_cookie_t async_run_func(async_func_t func, void* data, int node);
void async_wait_cookie(async_cookie_t cookie, async_call_domain* domain);
void async_wait_domain(async_call_domain* domain);
void async_wait_all();
bool current_runs_async();
void async_wq_init();
