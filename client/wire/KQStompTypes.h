#pragma once
// Shared STOMP types and constants: the wire separators, protocol levels,
// header items and the standard header names.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

/// Octets exactly as they travel on the wire: frame bodies and encoded frames.
using TBytes = std::string;

/// Ends the command line, every header line and the blank line after the headers;
/// a heart-beat is one of these on its own.
inline constexpr char LINE_SEP = '\n';
/// Ends the frame after the body.
inline constexpr char END_SEP = '\0';
/// Separates a header name from its value.
inline constexpr char HEADER_SEP = ':';

/// The negotiated protocol level, a byte everywhere in the library.
using TStompVersion = uint8_t;
/// The protocol levels: STOMP 1.0, 1.1 and 1.2.
///@{
inline constexpr TStompVersion STOMP_VERSION_1_0 = 1;
inline constexpr TStompVersion STOMP_VERSION_1_1 = 2;
inline constexpr TStompVersion STOMP_VERSION_1_2 = 3;
///@}

/// One header of a frame: a name and its value.
struct TStompHeaderItem {
    std::string Name;
    std::string Value;
    /// Equal when name and value are.
    bool operator==(const TStompHeaderItem&) const = default;
};

/// Keeps insertion order; the newest copy of a repeated name may go in front.
using TStompHeaderList = std::vector<TStompHeaderItem>;

/// The standard header names; message properties may not use them.
inline constexpr std::array<std::string_view, 20> StompHeaderNames = {
    "login",      "passcode",  "transaction", "session",  "message",        "destination",    "id",
    "ack",        "client-id", "selector",    "type",     "content-length", "correlation-id", "expires",
    "persistent", "priority",  "redelivered", "reply-to", "message-id",     "timestamp"};

}  // namespace ostrel
