#pragma once
// The text of the exception of type E that f raises, or a marker when it
// raises none, so that a table row can name the expected error text.
#include <string>

template <typename E, typename F>
std::string ErrorText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}
