// TCP upper-layer protocols: named handlers that take over a connected TCP
// socket when a user names one with the level-6 option 31.
#pragma once

#include <orvex/list.h>
#include <orvex/module.h>
#include <orvex/tcp.h>

struct tcp_ulp_handler {
    list_head list;
    int (*init)(struct sock* sk);
    void (*update)(struct sock* sk, void* proto, void (*write_space)(struct sock* sk));
    void (*release)(struct sock* sk);
    int (*get_info)(struct sock* sk, void* skb, bool net_admin);
    size_t (*get_info_size)(const struct sock* sk, bool net_admin);
    void (*clone)(const conn_request* req, struct sock* newsk, gfp_t priority);
    char name[16];
    module* owner;
};

#define TCP_ULP 31

extern "C" {
int ulp_register(tcp_ulp_handler* ulp);
void ulp_unregister(tcp_ulp_handler* ulp);
int ulp_attach_name(struct sock* sk, const char* name);
void ulp_detach(struct sock* sk);
void ulp_names_list(char* buf, size_t size);
const tcp_ulp_handler* ulp_lookup_name(const char* name);
}
