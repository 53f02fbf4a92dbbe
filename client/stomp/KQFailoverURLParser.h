#pragma once
// Splits a failover URL, failover:(member,member,...)?options, into its
// members (each an IURI with the default port filled in) and its reconnection
// options. Used by one connect attempt and then dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/stomp/KQFailoverSupport.h>
#include <ostrel/wire/KQURI.h>

namespace ostrel {

using TURIArray = std::vector<std::shared_ptr<IURI>>;

class TKQFailoverURLParser {
public:
    TKQFailoverURLParser(std::string failoverURL, int32_t defaultPort);

    // Fills the options, then the members; raises EMQException for an
    // unknown option name.
    void Parse();

    int32_t GetDefaultPort() const { return defaultPort_; }
    const std::string& GetFailoverURL() const { return failoverURL_; }
    const TFailoverOptions& GetOptions() const { return options_; }
    const TURIArray& GetURIs() const { return uris_; }

private:
    void ParseOptions();
    static void ValidateOptionNames(const std::vector<std::string>& items);
    void ParseMembers();

    int32_t defaultPort_;
    std::string failoverURL_;
    TFailoverOptions options_;
    TURIArray uris_;
};

}  // namespace ostrel
