#pragma once
#include <string>

namespace ostrel {

// The library's name and version as it reports them about itself.
const std::string& LibraryName();
const std::string& LibraryVersion();
const std::string& LibraryLegalNotice();

}  // namespace ostrel
