#include <ostrel/wire/KQURI.h>

#include <string_view>

#include <ostrel/core/Convert.h>

namespace ostrel {

namespace {

// Splits at the first occurrence of sep; without one, everything is "before".
struct TSplit {
    std::string_view before;
    std::string_view after;
    bool found;
};

TSplit SplitAt(std::string_view text, std::string_view sep) {
    size_t pos = text.find(sep);
    if (pos == std::string_view::npos) return {text, {}, false};
    return {text.substr(0, pos), text.substr(pos + sep.size()), true};
}

// The query starts after the first "?" or, when there is none, after the first "=".
TSplit SplitQuery(std::string_view text) {
    TSplit s = SplitAt(text, "?");
    return s.found ? s : SplitAt(text, "=");
}

}  // namespace

TKQURI::TKQURI(const std::string& uri) {
    if (!uri.empty()) Parse(uri);
}

void TKQURI::Parse(const std::string& uri) {
    url_ = uri;
    host_.clear();
    scheme_.clear();
    path_.clear();
    port_.clear();
    user_.clear();
    password_.clear();
    ipv6_ = false;

    std::string_view work = url_;
    TSplit schemeSplit = SplitAt(work, "://");
    if (!schemeSplit.found) {
        TSplit q = SplitQuery(work);
        if (q.found) query_ = std::string(q.after);
        return;
    }
    scheme_ = std::string(schemeSplit.before);
    work = schemeSplit.after;

    TSplit q = SplitQuery(work);
    if (q.found) {
        query_ = std::string(q.after);
        work = q.before;
    }

    std::string_view authority = SplitAt(work, "/").before;

    TSplit userInfo = SplitAt(authority, "@");
    if (userInfo.found) {
        authority = userInfo.after;
        TSplit credentials = SplitAt(userInfo.before, ":");
        user_ = std::string(credentials.before);
        if (!user_.empty()) password_ = std::string(credentials.after);
    }

    size_t open = authority.find('[');
    size_t close = authority.find(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        host_ = std::string(authority.substr(open + 1, close - open - 1));
        ipv6_ = true;
        port_ = std::string(SplitAt(authority.substr(close + 1), ":").after);
        return;
    }

    TSplit hostPort = SplitAt(authority, ":");
    host_ = std::string(hostPort.before);
    port_ = std::string(hostPort.after);
}

std::shared_ptr<IURI> CreateURI(const std::string& text, int32_t defaultPort) {
    auto uri = std::make_shared<TKQURI>(text);
    if (uri->GetPort().empty())
        uri->SetPort(IntToStr(uri->GetScheme() == TlsStompScheme ? DefaultTlsStompPort : defaultPort));
    return uri;
}

}  // namespace ostrel
