#pragma once
// The text of the exception of type E that f raises, or a marker when it
// raises none or another one, so that a table row can name the expected text.
#include <exception>
#include <string>
#include <type_traits>

namespace ostrel::testing {

template <typename E, typename F>
std::string ErrorText(F&& f) {
    if constexpr (std::is_same_v<E, std::exception>) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
    } else {
        try {
            f();
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("<other exception: ") + e.what() + ">";
        }
    }
    return "<no exception>";
}

}  // namespace ostrel::testing
