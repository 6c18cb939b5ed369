// An address in the calling task's user space: user_ptr<T>.  It is a
// number the task handed in, never a kernel pointer: it cannot be
// dereferenced, indexed, converted implicitly to any pointer or number, or
// given to memcpy/memset.  Only the user-copy routines take it (they are
// declared with it below and found by argument-dependent lookup).  Offsets
// (p + n, in units of T; bytes for void) keep the type.
//
// It is a scoped enumeration, not a class: this processor's calling
// convention passes any structure by reference, an enumeration in a
// register, so a handler taking a user_ptr compiles to the code of one
// taking a pointer.
// An enumeration can still be cast to a pointer ((char*)p) or to a number
// and on to one ((char*)(unsigned long)p): a check build
// (ORVEX_USER_PTR_STRICT) makes it a class with no conversion at all, so
// that neither compiles there; its number is user_ptr_addr(p) alone.
//
// A raw number becomes a user_ptr only through user_ptr_from_addr() or
// as_user_ptr(): the register unpacking of the system-call entries, the
// address fields of user records, and the tests that hand a handler a
// buffer of their own.  user_ptr_cast<U>() reads the same user address as
// another type.  user_ptr_to_kernel_unchecked() is the only way back to a
// kernel pointer (for interfaces whose own flag says the address is the
// kernel's), user_ptr_raw() the only way into a record's pointer field that
// a flag of the record marks as user.  grep for those names finds every
// such place.
#pragma once

#include <orvex/types.h>

#define USER_ADDR_LIMIT 0xafc00000UL

extern "C" {
// The checked copies of lib/usercopy.cpp: the bytes NOT copied.
unsigned long _copy_from_user(void* to, const void* from, unsigned long n);
unsigned long _copy_to_user(void* to, const void* from, unsigned long n);
unsigned long user_copy_raw(void* dst, const void* src, unsigned long n);
unsigned long __arch_clear_user(void* dest, unsigned long n);
// The loops behind strncpy_from_user and strnlen_user.
long copy_user_string_bounded(char* dst, const char* src, long count);
long measure_user_string_bounded(const char* src, long count);
// 1 when the user range holds only zero bytes (also for n = 0), 0 when not,
// -EFAULT on a fault or a bad range.
int user_range_is_zeroed(const void* from, size_t n);
// clear_user and copy_from_user_keep_rest behind their range checks.
unsigned long _clear_user(void* to, unsigned long n);
unsigned long _copy_from_user_keep_rest(void* to, const void* from, unsigned long n);
// Reports a copy that may fault made where no fault can be served (a
// spinlock held, interrupts or preemption off); caller names the site.
void user_copy_context_check(const void* caller);
}

namespace user_ptr_detail {
template <class T>
inline constexpr unsigned long step = sizeof(T);
template <>
inline constexpr unsigned long step<void> = 1;
template <>
inline constexpr unsigned long step<const void> = 1;
template <class T>
inline constexpr bool is_char = __is_same(T, char) || __is_same(T, const char);
template <class T>
inline constexpr unsigned long size_or_zero = sizeof(T);
template <>
inline constexpr unsigned long size_or_zero<void> = 0;
template <>
inline constexpr unsigned long size_or_zero<const void> = 0;
} // namespace user_ptr_detail

template <class T>
struct user_ptr_of {
#ifdef ORVEX_USER_PTR_STRICT
    // The check build's form (tests/build/user_ptr_casts.py): a class,
    // which unlike an enumeration cannot be cast to a pointer or a number.
    class type {
        unsigned long v_;

    public:
        type() = default;
        constexpr explicit type(unsigned long v) : v_(v) {}
        friend constexpr unsigned long user_ptr_addr(type p) { return p.v_; }
        friend constexpr bool operator==(type a, type b) { return a.v_ == b.v_; }
        friend constexpr bool operator!=(type a, type b) { return a.v_ != b.v_; }
        friend constexpr bool operator<(type a, type b) { return a.v_ < b.v_; }
        friend constexpr bool operator>(type a, type b) { return a.v_ > b.v_; }
        friend constexpr bool operator<=(type a, type b) { return a.v_ <= b.v_; }
        friend constexpr bool operator>=(type a, type b) { return a.v_ >= b.v_; }
    };
#else
    enum class type : unsigned long {};
#endif
    using element_type = T;

    // The address as a number: for range checks, reports and records (the
    // check build's class defines its own).
#ifndef ORVEX_USER_PTR_STRICT
    friend constexpr unsigned long user_ptr_addr(type p) { return (unsigned long)p; }
#endif
    friend constexpr bool operator!(type p) { return p == type{}; }
    friend constexpr type operator+(type p, long n) {
        return type(user_ptr_addr(p) + (unsigned long)n * user_ptr_detail::step<T>);
    }
    friend constexpr type operator-(type p, long n) {
        return type(user_ptr_addr(p) - (unsigned long)n * user_ptr_detail::step<T>);
    }
    friend type& operator+=(type& p, long n) { return p = p + n; }
    friend type& operator-=(type& p, long n) { return p = p - n; }

    // The same user address read as another type.
    template <class U>
    friend constexpr typename user_ptr_of<U>::type user_ptr_cast(type p) {
        return typename user_ptr_of<U>::type(user_ptr_addr(p));
    }

    // A range is accepted only when it lies wholly below the user limit.
    friend constexpr bool user_range_ok(type p, unsigned long n) {
        return n <= USER_ADDR_LIMIT && user_ptr_addr(p) <= USER_ADDR_LIMIT - n;
    }
    // The bytes not copied; a fault leaves the rest of `to` zeroed.
    friend unsigned long copy_from_user(void* to, type from, unsigned long n) {
        return _copy_from_user(to, (const void*)user_ptr_addr(from), n);
    }
    // The bytes not copied; a fault leaves the rest of `to` as it was (for
    // a destination that is not a kernel buffer, such as screen memory).
    friend unsigned long copy_from_user_keep_rest(void* to, type from, unsigned long n) {
        return _copy_from_user_keep_rest(to, (const void*)user_ptr_addr(from), n);
    }
    friend unsigned long copy_to_user(type to, const void* from, unsigned long n)
        requires(!__is_const(T))
    {
        return _copy_to_user((void*)user_ptr_addr(to), from, n);
    }
    // One object of the pointed-to type: 0 or -EFAULT (-14).
    template <class V>
    friend int get_user(V& out, type from) {
        static_assert(sizeof(V) == user_ptr_detail::size_or_zero<T>, "get_user reads one object of its own size");
        return copy_from_user(&out, from, sizeof(V)) ? -14 : 0;
    }
    template <class V>
    friend int put_user(const V& value, type to)
        requires(!__is_const(T))
    {
        static_assert(sizeof(V) == user_ptr_detail::size_or_zero<T>, "put_user writes one object of its own size");
        return copy_to_user(to, &value, sizeof(V)) ? -14 : 0;
    }
    // The bytes not cleared.
    friend unsigned long clear_user(type to, unsigned long n)
        requires(!__is_const(T))
    {
        return _clear_user((void*)user_ptr_addr(to), n);
    }
    // The string's length without its NUL (count when it fills dst), or -EFAULT.
    friend long strncpy_from_user(char* dst, type src, long count)
        requires(user_ptr_detail::is_char<T>)
    {
        return copy_user_string_bounded(dst, (const char*)user_ptr_addr(src), count);
    }
    // The length including the NUL, more than count when longer, 0 on a fault.
    friend long strnlen_user(type src, long count)
        requires(user_ptr_detail::is_char<T>)
    {
        return measure_user_string_bounded((const char*)user_ptr_addr(src), count);
    }
    friend int user_range_is_zeroed(type from, size_t n) {
        return user_range_is_zeroed((const void*)user_ptr_addr(from), n);
    }

    // For interfaces that carry either kind of address with a flag saying
    // which (a socket option set by the kernel itself, kernel = true): the
    // address as the kernel pointer it then is.  Only where that flag was
    // tested.
    friend T* user_ptr_to_kernel_unchecked(type p) { return (T*)user_ptr_addr(p); }
    // A user address stored into a pointer-typed field of a record that
    // says by a flag of its own that it holds user addresses (msghdr's
    // control buffer with msg_control_is_user, a parser's source with its
    // user flag).  It stays a user address: only the user-copy routines
    // may read it.
    friend T* user_ptr_raw(type p) { return (T*)user_ptr_addr(p); }

    // The pointed-to type, for user_ptr_member (never defined or called).
    friend T* user_ptr_element_(type);
};

// The user address of member m of the record at user address p.
#define user_ptr_member(p, m)                                                            \
    user_ptr_cast<__typeof__(user_ptr_element_(p)->m)>(user_ptr_cast<const char>(p) + \
                                                        __builtin_offsetof(__typeof__(*user_ptr_element_(p)), m))

template <class T>
using user_ptr = typename user_ptr_of<T>::type;

static_assert(sizeof(user_ptr<char>) == sizeof(char*), "a user address is one register wide");

// The boundary: a raw number (a register, a field of a user record) taken
// as a user address.
template <class T>
constexpr user_ptr<T> user_ptr_from_addr(unsigned long addr) {
    return user_ptr<T>(addr);
}

// The boundary for an address already held in a pointer type (a field of
// a user-visible record, or a test's own buffer handed to a handler as a
// user buffer).
template <class T>
inline user_ptr<T> as_user_ptr(T* p) {
    return user_ptr<T>((unsigned long)p);
}
