// Netlink error reports: the message, offending attribute and policy entry
// that an extended acknowledgement carries back to the sender.
#pragma once

struct nlattr;
struct nla_policy_entry;

struct netlink_ext_ack {
    const char* _msg;
    const nlattr* bad_attr;
    const nla_policy_entry* policy;
};

#define NL_SET_ERR_MSG(extack, msg)                 \
    do {                                            \
        netlink_ext_ack* __extack = (extack);       \
        if (__extack) __extack->_msg = (msg);       \
    } while (0)
#define NL_SET_BAD_ATTR_POLICY(extack, attr, pol)   \
    do {                                            \
        netlink_ext_ack* __extack = (extack);       \
        if (__extack) {                             \
            __extack->bad_attr = (attr);            \
            __extack->policy = (pol);               \
        }                                           \
    } while (0)
#define NL_SET_BAD_ATTR(extack, attr) NL_SET_BAD_ATTR_POLICY(extack, attr, nullptr)
#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg) \
    do {                                                \
        NL_SET_ERR_MSG(extack, msg);                    \
        NL_SET_BAD_ATTR_POLICY(extack, attr, pol);      \
    } while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) NL_SET_ERR_MSG_ATTR_POL(extack, attr, nullptr, msg)
