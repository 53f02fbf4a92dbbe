#include <ostrel/wire/KQStompDecoder.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompFrame.h>

namespace ostrel {

namespace {

const char* const kUnknownFrameType =
    "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #%d\r\nFrame header: \r\n%s";
const char* const kInvalidHeaderValue = "The STOMP header contains an invalid value: octet %d";
const char* const kUnsupportedEscape = "Unsupported escape sequence \\%s";
const char* const kHeaderLineWithoutName = "Invalid STOMP header line (no header name): %s";

enum class TOctetClass : uint8_t { Plain, Colon, LineFeed, Backslash };

constexpr std::array<TOctetClass, 256> kOctetClasses = [] {
    std::array<TOctetClass, 256> table{};
    table[static_cast<unsigned char>(HEADER_SEP)] = TOctetClass::Colon;
    table[static_cast<unsigned char>(LINE_SEP)] = TOctetClass::LineFeed;
    table[static_cast<unsigned char>('\\')] = TOctetClass::Backslash;
    return table;
}();

// The position of the next colon, LF or backslash at or after i, found
// eight octets at a time; the text must hold an LF at or after i.
size_t NextSpecialOctet(std::string_view text, size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // High bit set in each octet equal to the given one (exact for the lowest match).
    auto matches = [](uint64_t word, unsigned char octet) {
        const uint64_t x = word ^ (kOnes * octet);
        return (x - kOnes) & ~x & kHighs;
    };
    while (i + 8 <= text.size()) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t found = matches(word, HEADER_SEP) | matches(word, LINE_SEP) | matches(word, '\\');
        if (found != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + (std::countr_zero(found) >> 3);
            else
                return i + (std::countl_zero(found) >> 3);
        }
        i += 8;
    }
    while (kOctetClasses[static_cast<unsigned char>(text[i])] == TOctetClass::Plain) ++i;
    return i;
}

std::string UnknownFrameType(std::string_view block) {
    const TUtf8Char first = Utf8CharAt(block, 0);
    return fmt::sprintf(kUnknownFrameType, static_cast<uint32_t>(first.CodePoint), Utf8Excerpt(block));
}

std::string LineWithoutName(std::string_view line) { return fmt::sprintf(kHeaderLineWithoutName, Utf8Excerpt(line)); }

// Empty for a command this side does not receive.
std::string_view CommandFor(char first) {
    switch (first) {
        case 'C':
            return "CONNECTED";
        case 'E':
            return "ERROR";
        case 'M':
            return "MESSAGE";
        case 'R':
            return "RECEIPT";
        default:
            return {};
    }
}

}  // namespace

bool TryUnescapeHeaderText(std::string_view text, bool connectedFrame, TStompVersion level, std::string& out,
                           std::string& error) {
    Assert(level >= STOMP_VERSION_1_0 && level <= STOMP_VERSION_1_2);
    if (level == STOMP_VERSION_1_0 || text.find('\\') == std::string_view::npos) {
        out.assign(text);
        return true;
    }
    out.clear();
    out.reserve(text.size());
    size_t i = 0;
    for (;;) {
        // What stands between backslashes is copied as it is.
        const size_t backslash = text.find('\\', i);
        out.append(text.substr(i, backslash - i));
        if (backslash == std::string_view::npos) break;
        i = backslash + 1;
        if (i == text.size()) break;  // a trailing backslash is dropped
        const char next = text[i];
        if (next == '\\') {
            out.push_back('\\');
        } else if (connectedFrame) {
            out.push_back('\\');
            out.push_back(next);
        } else if (next == 'c') {
            out.push_back(':');
        } else if (next == 'n') {
            out.push_back('\n');
        } else if (next == 'r') {
            // Brokers write CR this way at every level (RabbitMQ does).
            out.push_back('\r');
        } else {
            const TUtf8Char ch = Utf8CharAt(text, i);
            error = fmt::sprintf(kUnsupportedEscape, std::string(text.substr(i, ch.Length)));
            return false;
        }
        ++i;
    }
    return true;
}

std::string UnescapeHeaderText(std::string_view text, bool connectedFrame, TStompVersion level) {
    std::string out, error;
    if (!TryUnescapeHeaderText(text, connectedFrame, level, out, error)) throw EKQStompError(error);
    return out;
}

std::shared_ptr<IStompFrame> TKQStompDecoder::Decode(std::string_view block, TStompVersion level) const {
    std::string error;
    std::shared_ptr<IStompFrame> frame = TryDecode(block, level, error);
    if (!frame) throw EKQStompError(error);
    return frame;
}

std::shared_ptr<IStompFrame> TKQStompDecoder::TryDecode(std::string_view block, TStompVersion level,
                                                        std::string& error) const {
    Assert(level >= STOMP_VERSION_1_0 && level <= STOMP_VERSION_1_2);
    Assert(block.size() >= 2 && block[block.size() - 1] == LINE_SEP && block[block.size() - 2] == LINE_SEP);

    const std::string_view command = CommandFor(block.front());
    if (command.empty()) {
        error = UnknownFrameType(block);
        return nullptr;
    }
    const bool connectedFrame = block.front() == 'C';
    auto frame = std::make_shared<TKQStompFrame>(std::string(command));

    // Only the first character chooses the command; the rest of the command
    // line is not compared. Header lines begin after the command line's own
    // LF, even when that line is not exactly the canonical command, so that
    // no header is read from the middle of a line. The final LF (the blank
    // line) is never scanned.
    const std::string_view lines = block.substr(0, block.size() - 1);
    size_t lineStart = block.find(LINE_SEP) + 1;
    frame->ReserveHeaders(16);
    while (lineStart < lines.size()) {
        // One pass per line finds the name's colon, a second colon and any
        // backslash; every line in the block ends in LF.
        size_t colon = std::string_view::npos;
        bool nameEscaped = false, valueEscaped = false;
        size_t i = lineStart;
        for (;; ++i) {
            i = NextSpecialOctet(lines, i);
            const TOctetClass cls = kOctetClasses[static_cast<unsigned char>(lines[i])];
            if (cls == TOctetClass::LineFeed) break;
            if (cls == TOctetClass::Colon) {
                // CONNECTED is never escaped: a later colon is part of the
                // value (ActiveMQ's session ids hold several).
                if (colon == std::string_view::npos)
                    colon = i;
                else if (level != STOMP_VERSION_1_0 && !connectedFrame) {
                    error = fmt::sprintf(kInvalidHeaderValue, static_cast<int>(HEADER_SEP));
                    return nullptr;
                }
            } else {
                (colon == std::string_view::npos ? nameEscaped : valueEscaped) = true;
            }
        }
        const std::string_view line = lines.substr(lineStart, i - lineStart);
        // A line without a colon has no name of its own; it is refused
        // rather than paired with the previous line's name.
        if (colon == std::string_view::npos) {
            error = LineWithoutName(line);
            return nullptr;
        }
        colon -= lineStart;
        const std::string_view rawValue = line.substr(colon + 1), rawName = line.substr(0, colon);
        std::string value, name;
        if (!valueEscaped)
            value.assign(rawValue);
        else if (!TryUnescapeHeaderText(rawValue, connectedFrame, level, value, error))
            return nullptr;
        if (!nameEscaped)
            name.assign(rawName);
        else if (!TryUnescapeHeaderText(rawName, connectedFrame, level, name, error))
            return nullptr;
        if (name.empty()) {
            error = LineWithoutName(line);
            return nullptr;
        }
        // Wire order: the first occurrence of a repeated header counts.
        frame->AppendHeader(std::move(name), std::move(value));
        lineStart = i + 1;
    }
    return frame;
}

}  // namespace ostrel
