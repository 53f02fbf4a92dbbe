#include <ostrel/core/Version.h>

namespace ostrel {

const std::string& LibraryName() {
    static const std::string name = "Ostrel STOMP Client for RabbitMQ";
    return name;
}

const std::string& LibraryVersion() {
    static const std::string version = OSTREL_VERSION_TEXT;
    return version;
}

const std::string& LibraryLegalNotice() {
    static const std::string notice =
        "Copyright (c) the Ostrel developers. Licensed under the Apache License, Version 2.0 "
        "(SPDX-License-Identifier: Apache-2.0).";
    return notice;
}

}  // namespace ostrel
