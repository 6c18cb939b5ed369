// The request record of list_namespaces: its size (32 in this form), the
// id to list after, the kinds to list (0: every kind) and an owning user
// namespace (0: any).
#pragma once

struct ns_list_req {
    unsigned size, spare;
    unsigned long long ns_id;
    unsigned ns_type, spare2;
    unsigned long long user_ns_id;
};
