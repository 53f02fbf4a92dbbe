#include "client/api/KQTextMessage.h"

#include <fmt/printf.h>

#include "client/core/Convert.h"
#include "client/core/Exceptions.h"

namespace ostrel {

namespace {
const char* const kUnsupportedContentType = "Unsupported content type %s";
}  // namespace

void CheckContentType(const std::string& contentType) {
    const std::string lower = LowerCase(contentType);
    if (lower.find(';') != std::string::npos && lower.find("charset=utf-8") == std::string::npos)
        throw EMQException(fmt::sprintf(kUnsupportedContentType, contentType));
}

}  // namespace ostrel
