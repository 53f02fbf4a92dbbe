#pragma once
// What a failure means to the user: the window shows the client library's
// text as it is and, under it, a line in the user's words of what happened
// and what to try.
#include <string>

namespace tallivar {

// The line for a connection failure or loss, from the library's text and the
// broker URL it concerned; empty when the text says nothing this knows.
std::string UserHint(const std::string& libraryText, const std::string& url);

// The library's text with the user's line under it, when there is one.
std::string WithUserHint(const std::string& text, const std::string& libraryText, const std::string& url);

}  // namespace tallivar
