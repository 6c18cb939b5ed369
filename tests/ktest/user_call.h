// Calls a system-call handler that takes typed user addresses (user_ptr)
// with a test's own buffers: every pointer argument is taken as a user
// address here, at this one named boundary.  The buffers must be readable
// as user memory (the data page ktest_user maps for the kernel, or the
// test task's own mappings); a kernel address is refused by the copies.
//   user_call(sys_mkdir, path, 0755)
#pragma once

#include <orvex/user_ptr.h>

namespace ktest_user {

// A pointer argument on its way to whichever user_ptr type the handler's
// parameter has.
struct user_addr_arg {
    unsigned long addr;
    template <class E>
        requires requires(E e) { user_ptr_addr(e); }
    operator E() const {
        return E(addr);
    }
};

template <class T>
user_addr_arg user_call_arg(T* p) {
    return {(unsigned long)p};
}
inline user_addr_arg user_call_arg(decltype(nullptr)) { return {0}; }
template <class T>
T user_call_arg(T v) {
    return v;
}

template <class F, class... A>
auto user_call(F* handler, A... args) {
    return handler(user_call_arg(args)...);
}

}  // namespace ktest_user

using ktest_user::user_call;
