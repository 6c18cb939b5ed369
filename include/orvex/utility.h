// The few standard-library utilities the kernel uses, written here because
// target code includes no system headers.
#pragma once

#include <stddef.h>

namespace orvex {

// The specializations strip one & or &&, so int, int& and int&& all yield int. move and forward
// rely on this to name the bare type.
template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T&> { using type = T; };
template <typename T> struct remove_reference<T&&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
// Without this case a const volatile type would match both specializations above equally well and
// fail as ambiguous. Only top-level qualifiers go: const int* stays as it is, since the const
// belongs to the pointee.
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;

template <typename T, T v> struct integral_constant { static constexpr T value = v; };
using true_type = integral_constant<bool, true>;
using false_type = integral_constant<bool, false>;

template <typename A, typename B> struct is_same : false_type {};
template <typename A> struct is_same<A, A> : true_type {};
template <typename A, typename B> inline constexpr bool is_same_v = is_same<A, B>::value;

template <typename T> struct is_lvalue_reference : false_type {};
template <typename T> struct is_lvalue_reference<T&> : true_type {};

template <typename T> inline constexpr bool is_integral_v = __is_integral(T);
template <typename T> inline constexpr bool is_signed_v = __is_signed(T);
template <typename T> inline constexpr bool is_unsigned_v = __is_unsigned(T);
template <typename T> inline constexpr bool is_pointer_v = __is_pointer(T);
template <typename T> inline constexpr bool is_enum_v = __is_enum(T);
template <typename T> inline constexpr bool is_trivially_copyable_v = __is_trivially_copyable(T);
template <typename T> using underlying_type_t = __underlying_type(T);

// The false case has no member type, so enable_if_t<false> in a template's signature drops that
// overload from the candidates instead of stopping the build.
template <bool B, typename T = void> struct enable_if {};
template <typename T> struct enable_if<true, T> { using type = T; };
template <bool B, typename T = void> using enable_if_t = typename enable_if<B, T>::type;

// The primary template serves true; the specialization takes over for false, so
// conditional_t<false, int, long> is long.
template <bool B, typename T, typename F> struct conditional { using type = T; };
template <typename T, typename F> struct conditional<false, T, F> { using type = F; };
template <bool B, typename T, typename F> using conditional_t = typename conditional<B, T, F>::type;

template <typename T> constexpr remove_reference_t<T>&& move(T&& t) noexcept {
    // Only a cast: nothing moves until a constructor or assignment takes the result. It is needed
    // because t, having a name, is itself an lvalue.
    return static_cast<remove_reference_t<T>&&>(t);
}
// T cannot be deduced from this parameter, so callers must spell it out. With T = int&, T&&
// collapses to int&; with T = int it is int&&.
template <typename T> constexpr T&& forward(remove_reference_t<T>& t) noexcept { return static_cast<T&&>(t); }
template <typename T> constexpr T&& forward(remove_reference_t<T>&& t) noexcept {
    static_assert(!is_lvalue_reference<T>::value, "forward of an rvalue as an lvalue");
    return static_cast<T&&>(t);
}

template <typename T> constexpr void swap(T& a, T& b) noexcept {
    T tmp = move(a);
    a = move(b);
    b = move(tmp);
}
// The default for U lets a braced value such as {} be passed, from which nothing can be deduced.
template <typename T, typename U = T> constexpr T exchange(T& obj, U&& value) {
    T old = move(obj);
    obj = forward<U>(value);
    return old;
}

}  // namespace orvex

// Placement new, declared the way the compiler expects it.
inline void* operator new(size_t, void* where) noexcept { return where; }
// Ignores the size and allocates nothing: the caller must supply storage large and aligned enough
// for the objects.
inline void* operator new[](size_t, void* where) noexcept { return where; }

// The compiler requires std::initializer_list by that exact name.
namespace std {
// A view that doesn't own its elements: copying it copies pointer and length, so it must not
// outlive the array behind the braced list.
template <typename T> class initializer_list {
public:
    using value_type = T;
    using size_type = size_t;
    using iterator = const T*;
    using const_iterator = const T*;
    constexpr initializer_list() noexcept : begin_(nullptr), size_(0) {}
    constexpr size_t size() const noexcept { return size_; }
    constexpr const T* begin() const noexcept { return begin_; }
    constexpr const T* end() const noexcept { return begin_ + size_; }

private:
    constexpr initializer_list(const T* b, size_t s) noexcept : begin_(b), size_(s) {}
    // The compiler fills these for a braced list, so keep the order of pointer, then length. {1,
    // 2, 3} gives size_ 3 and end() at begin_ + 3.
    const T* begin_;
    size_t size_;
};
}  // namespace std
