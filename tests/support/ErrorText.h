#pragma once
// The text of the exception of type E that f raises, or a marker when it
// raises none or another one, so that a table row can name the expected text.
#include <exception>
#include <string>

namespace ostrel::testing {

template <typename E, typename F>
std::string ErrorText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}

}  // namespace ostrel::testing
