#include "app/ErrorHints.h"

#include <algorithm>
#include <cctype>

namespace tallivar {

namespace {

struct THint {
    const char* Fragment;  // found in the library's text, ignoring case
    const char* Line;
};

// In order: the first fragment found gives the line.
const THint kHints[] = {
    {"BrokerURL not set", "Enter the broker's URL, for example stomp://127.0.0.1:61613."},
    {"Unsupported Protocol", "The URL must begin with stomp:// or stomp+ssl://, for example stomp://127.0.0.1:61613."},
    {"port must be from 1 to 65535", "The port must be a number from 1 to 65535."},
    {"no host given", "The URL names no host: write it as stomp://host:port."},
    {"cannot resolve the host", "The host name is unknown: check the URL."},
    {"PRECONDITION_FAILED", "The broker cannot keep that stream: a queue of another kind may have its name. Choose "
                            "another stream name."},
    {"ACCESS_REFUSED", "The broker refused that stream to this user: choose another stream name or ask for the "
                       "permission."},
    {"Access refused", "The broker refused the user name or password."},
    {"login was refused", "The broker refused the user name or password."},
    {"virtual host", "The broker does not know that virtual host: check the URL's host option."},
    {"certificate", "The broker's certificate was not accepted: check the URL's TLS settings."},
    {"TLS handshake", "No TLS connection could be made: check that the port speaks TLS and the URL's TLS settings."},
    {"no answer within", "The broker did not answer in time: check the address and that the broker is not overloaded."},
    {"timed out", "The broker did not answer in time: check the address and that the broker is not overloaded."},
    {"Cannot connect to", "No broker answers at that address: check the host and the port, and that the broker runs."},
    {"closed gracefully", "The broker closed the connection: it may have been stopped or restarted."},
    {"Connection reset", "The broker closed the connection: it may have been stopped or restarted."},
};

bool ContainsText(const std::string& text, const std::string& fragment) {
    return std::search(text.begin(), text.end(), fragment.begin(), fragment.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// The port as the URL gives it (after the host of its first address), or
// empty when it gives none.
std::string PortOf(std::string url) {
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?,)", start), url.size());
    const size_t at = url.rfind('@', end);
    if (at != std::string::npos && at >= start) start = at + 1;
    size_t colon = url.find(':', url[start] == '[' ? url.find(']', start) : start);
    if (colon == std::string::npos || colon >= end) return {};
    return url.substr(colon + 1, end - colon - 1);
}

}  // namespace

std::string UserHint(const std::string& libraryText, const std::string& url) {
    // A port that is no number reaches the library as port 0.
    const std::string port = PortOf(url);
    if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "The port must be a number.";
    for (const THint& hint : kHints)
        if (ContainsText(libraryText, hint.Fragment)) return hint.Line;
    return {};
}

std::string WithUserHint(const std::string& text, const std::string& libraryText, const std::string& url) {
    const std::string hint = UserHint(libraryText, url);
    if (hint.empty()) return text;
    std::string shown = text;
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.back()))) shown.pop_back();
    return shown + "\n" + hint;
}

}  // namespace tallivar
