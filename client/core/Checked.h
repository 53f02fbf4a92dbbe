#pragma once
// Checked integer arithmetic and narrowing: overflow raises EIntOverflow,
// an out-of-range narrowing raises ERangeError. Nothing ever wraps.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

/// Raises EIntOverflow.
[[noreturn]] void RaiseIntOverflow();
/// Raises ERangeError.
[[noreturn]] void RaiseRangeError();

/// Integer arithmetic that raises EIntOverflow instead of wrapping. Any
/// thread may call these.
///@{
template <typename T>
T CheckedAdd(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T r;
    if (__builtin_add_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}

template <typename T>
T CheckedSub(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T r;
    if (__builtin_sub_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}

template <typename T>
T CheckedMul(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T r;
    if (__builtin_mul_overflow(a, b, &r)) RaiseIntOverflow();
    return r;
}
///@}

/// Converts between integer types; raises ERangeError when the value does not fit.
template <typename To, typename From>
To CheckedNarrow(From v) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (!std::in_range<To>(v)) RaiseRangeError();
    return static_cast<To>(v);
}

}  // namespace ostrel
