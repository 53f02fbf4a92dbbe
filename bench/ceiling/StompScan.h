#pragma once
// The smallest STOMP 1.2 frame scanner that is still correct: it finds frame
// boundaries in a byte buffer without copying, honours "content-length" (so
// bodies may hold NUL octets), skips heart-beat end-of-lines between frames and
// reports malformed input instead of guessing. Used by the raw-socket ceiling
// program, which must not spend its time anywhere but on the wire.
//
// Not thread-safe; every view points into the caller's buffer and is valid only
// while that buffer is left untouched.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ceiling {

class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScannedFrame {
    std::string_view command;
    // Header lines exactly as received, each ended by "\n" or "\r\n".
    std::string_view headers;
    std::string_view body;

    // Raw (still escaped) value of the first header called name; the first
    // occurrence wins, as STOMP 1.2 says for repeated headers.
    std::string_view Header(std::string_view name, bool* found = nullptr) const {
        std::string_view rest = headers;
        while (!rest.empty()) {
            size_t eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() > name.size() && line[name.size()] == ':' && line.substr(0, name.size()) == name) {
                if (found) *found = true;
                return line.substr(name.size() + 1);
            }
        }
        if (found) *found = false;
        return {};
    }
};

// Largest frame the scanner accepts; anything longer is treated as garbage
// rather than letting a corrupt length make the reader allocate without bound.
inline constexpr size_t kMaxFrameSize = 64u << 20;

// Reads a "content-length" value: decimal digits only, at most kMaxFrameSize.
inline size_t ParseContentLength(std::string_view text) {
    if (text.empty() || text.size() > 10) throw ScanError("bad content-length header");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw ScanError("bad content-length header");
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > kMaxFrameSize) throw ScanError("content-length too large");
    return static_cast<size_t>(value);
}

// Looks for one frame at the start of buf. Returns the number of bytes used:
// 0 when the frame is not complete yet (read more and call again). Heart-beat
// end-of-lines before a frame are consumed too; when only those were found the
// result is positive and frame.command is empty.
inline size_t ScanFrame(std::string_view buf, ScannedFrame& frame) {
    frame = ScannedFrame{};
    size_t pos = 0;
    while (pos < buf.size() && (buf[pos] == '\n' || buf[pos] == '\r')) {
        if (buf[pos] == '\r') {
            if (pos + 1 >= buf.size()) return pos;  // a lone CR: wait for its LF
            if (buf[pos + 1] != '\n') throw ScanError("CR without LF between frames");
        }
        ++pos;
    }
    if (pos == buf.size()) return pos;
    const size_t start = pos;

    size_t eol = buf.find('\n', start);
    if (eol == std::string_view::npos) {
        if (buf.size() - start > kMaxFrameSize) throw ScanError("frame too large");
        return pos;
    }
    std::string_view command = buf.substr(start, eol - start);
    if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    if (command.empty()) throw ScanError("empty command line");

    // Header lines run up to the first empty line.
    const size_t headersStart = eol + 1;
    size_t lineStart = headersStart;
    size_t headersEnd = 0;
    size_t bodyStart = 0;
    for (;;) {
        if (lineStart >= buf.size()) return pos;
        if (buf[lineStart] == '\n') {
            headersEnd = lineStart;
            bodyStart = lineStart + 1;
            break;
        }
        if (buf[lineStart] == '\r') {
            if (lineStart + 1 >= buf.size()) return pos;
            if (buf[lineStart + 1] != '\n') throw ScanError("CR without LF in header block");
            headersEnd = lineStart;
            bodyStart = lineStart + 2;
            break;
        }
        size_t next = buf.find('\n', lineStart);
        if (next == std::string_view::npos) {
            if (buf.size() - start > kMaxFrameSize) throw ScanError("frame too large");
            return pos;
        }
        lineStart = next + 1;
    }
    frame.command = command;
    frame.headers = buf.substr(headersStart, headersEnd - headersStart);

    bool hasLength = false;
    std::string_view lengthText = frame.Header("content-length", &hasLength);
    size_t bodyEnd;
    if (hasLength) {
        size_t length = ParseContentLength(lengthText);
        if (buf.size() - bodyStart <= length) {
            frame = ScannedFrame{};
            return pos;
        }
        bodyEnd = bodyStart + length;
        if (buf[bodyEnd] != '\0') throw ScanError("frame body not ended by NUL after content-length octets");
    } else {
        bodyEnd = buf.find('\0', bodyStart);
        if (bodyEnd == std::string_view::npos) {
            if (buf.size() - start > kMaxFrameSize) throw ScanError("frame too large");
            frame = ScannedFrame{};
            return pos;
        }
    }
    frame.body = buf.substr(bodyStart, bodyEnd - bodyStart);
    return bodyEnd + 1;
}

// STOMP 1.2 header value escaping, for values this program writes and reads back.
inline std::string EscapeHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case ':':
                out += "\\c";
                break;
            default:
                out += c;
        }
    }
    return out;
}

inline std::string UnescapeHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) throw ScanError("header value ends in a backslash");
        switch (value[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'c':
                out += ':';
                break;
            default:
                throw ScanError("undefined escape in header value");
        }
    }
    return out;
}

}  // namespace ceiling
