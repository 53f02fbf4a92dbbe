#include <ostrel/wire/KQStompEncoder.h>

#include <cstring>
#include <vector>
#include <fmt/printf.h>

#include <ostrel/core/Checked.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {

const char* const kLineFeedInHeader =
    "The STOMP header %s contains a line feed, which this frame cannot carry unescaped";
const char* const kCarriageReturnInHeader =
    "The STOMP header %s contains a carriage return, which this frame cannot carry unescaped";
const char* const kColonInHeaderName =
    "The STOMP header name %s contains a colon, which this frame cannot carry unescaped";
const char* const kLineFeedInText = "A line feed in a STOMP header cannot be carried unescaped in this frame";
const char* const kCarriageReturnInText =
    "A carriage return in a STOMP header cannot be carried unescaped in this frame";
const std::string_view kConnect = "CONNECT";

// Which octets a frame escapes, decided once per frame.
struct TEscapeRules {
    bool Escapes;      // level 2 or 3: backslash is always doubled
    bool LineFeed;     // LF -> \n
    bool Colon;        // : -> \c
    bool CarriageRet;  // CR -> \r
};

TEscapeRules RulesFor(bool connectFrame, TStompVersion level) {
    Assert(level >= STOMP_VERSION_1_0 && level <= STOMP_VERSION_1_2);
    // CONNECT goes out before a level is agreed, to brokers that unescape it
    // at any level (RabbitMQ does): a backslash in a login or passcode is
    // doubled, or it would start an escape and change the credentials.
    if (connectFrame) return {true, false, false, false};
    if (level == STOMP_VERSION_1_0) return {false, false, false, false};
    return {true, true, true, level == STOMP_VERSION_1_2};
}

enum class TUnsendable { None, LineFeed, CarriageReturn, Colon };

// Counts the octets that need an escape, and finds octets the rules leave
// raw although they would break the header line.
size_t CountEscapes(std::string_view text, const TEscapeRules& rules, bool isName, TUnsendable& unsendable) {
    size_t count = 0;
    for (char c : text) {
        switch (c) {
            case '\\':
                count += rules.Escapes;
                break;
            case '\n':
                if (rules.LineFeed)
                    ++count;
                else
                    unsendable = TUnsendable::LineFeed;
                break;
            case ':':
                if (rules.Colon)
                    ++count;
                else if (isName && unsendable == TUnsendable::None)
                    unsendable = TUnsendable::Colon;
                break;
            case '\r':
                // A raw CR is refused by brokers' parsers, and one before the
                // line's LF would be taken for part of a CR LF.
                if (rules.CarriageRet)
                    ++count;
                else if (unsendable != TUnsendable::LineFeed)
                    unsendable = TUnsendable::CarriageReturn;
                break;
            default:
                break;
        }
    }
    return count;
}

char* FillEscaped(char* out, std::string_view text, const TEscapeRules& rules, size_t escapes) {
    if (escapes == 0) {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    for (char c : text) {
        if (c == '\\' && rules.Escapes) {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c == '\n' && rules.LineFeed) {
            *out++ = '\\';
            *out++ = 'n';
        } else if (c == ':' && rules.Colon) {
            *out++ = '\\';
            *out++ = 'c';
        } else if (c == '\r' && rules.CarriageRet) {
            *out++ = '\\';
            *out++ = 'r';
        } else {
            *out++ = c;
        }
    }
    return out;
}

void CheckSendable(TUnsendable unsendable, const std::string& name) {
    if (unsendable == TUnsendable::LineFeed) throw EIllegalArgumentException(fmt::sprintf(kLineFeedInHeader, name));
    if (unsendable == TUnsendable::CarriageReturn)
        throw EIllegalArgumentException(fmt::sprintf(kCarriageReturnInHeader, name));
    if (unsendable == TUnsendable::Colon) throw EIllegalArgumentException(fmt::sprintf(kColonInHeaderName, name));
}

}  // namespace

TBytes EncodeFrame(const IStompFrame& frame, TStompVersion level) {
    TBytes out;
    EncodeFrame(frame, level, out);
    return out;
}

void EncodeFrame(const IStompFrame& frame, TStompVersion level, TBytes& out) {
    const std::string& command = frame.GetCommand();
    const TBytes& body = frame.GetBody();
    const TStompHeaderList& headers = frame.GetHeaders();
    const TEscapeRules rules = RulesFor(command == kConnect, level);

    // Escape counts are kept for the fill pass; small frames stay on the stack.
    constexpr size_t kInline = 32;
    size_t inlineCounts[2 * kInline];
    std::vector<size_t> heapCounts;
    size_t* counts = inlineCounts;
    if (headers.size() > kInline) {
        heapCounts.resize(2 * headers.size());
        counts = heapCounts.data();
    }

    size_t total = CheckedAdd<size_t>(CheckedAdd<size_t>(command.size(), body.size()), 3);
    for (size_t i = 0; i < headers.size(); ++i) {
        const TStompHeaderItem& h = headers[i];
        TUnsendable nameState = TUnsendable::None, valueState = TUnsendable::None;
        counts[2 * i] = CountEscapes(h.Name, rules, true, nameState);
        counts[2 * i + 1] = CountEscapes(h.Value, rules, false, valueState);
        CheckSendable(nameState, h.Name);
        CheckSendable(valueState, h.Name);
        size_t line = CheckedAdd<size_t>(h.Name.size(), counts[2 * i]);
        line = CheckedAdd<size_t>(line, CheckedAdd<size_t>(h.Value.size(), counts[2 * i + 1]));
        total = CheckedAdd<size_t>(total, CheckedAdd<size_t>(line, 2));
    }

    out.resize(total);
    char* p = out.data();
    std::memcpy(p, command.data(), command.size());
    p += command.size();
    *p++ = LINE_SEP;
    for (size_t i = 0; i < headers.size(); ++i) {
        p = FillEscaped(p, headers[i].Name, rules, counts[2 * i]);
        *p++ = HEADER_SEP;
        p = FillEscaped(p, headers[i].Value, rules, counts[2 * i + 1]);
        *p++ = LINE_SEP;
    }
    *p++ = LINE_SEP;
    std::memcpy(p, body.data(), body.size());
    p += body.size();
    *p++ = END_SEP;
    Assert(p == out.data() + out.size());
}

TBytes EscapeHeaderText(std::string_view text, bool connectFrame, TStompVersion level) {
    const TEscapeRules rules = RulesFor(connectFrame, level);
    TUnsendable state = TUnsendable::None;
    const size_t escapes = CountEscapes(text, rules, false, state);
    if (state == TUnsendable::CarriageReturn) throw EIllegalArgumentException(kCarriageReturnInText);
    if (state != TUnsendable::None) throw EIllegalArgumentException(kLineFeedInText);
    if (escapes == 0) return TBytes(text);
    TBytes out;
    out.resize(CheckedAdd<size_t>(text.size(), escapes));
    FillEscaped(out.data(), text, rules, escapes);
    return out;
}

}  // namespace ostrel
