#include <ostrel/wire/KQStompFrameReader.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQStompDecoder.h>

namespace ostrel {

namespace {

const char* const kLineTooLong = "Header line longer than %d octets: %s";
const char* const kHeaderTooLong = "Frame header longer than %d octets: %s";
const char* const kTooManyHeaders = "Frame with more than %d headers: %s";
const char* const kBodyTooLong = "Frame body without content-length longer than %d octets";
const char* const kBodyOverLimit = "Frame body of %d octets announced; the limit is %d octets (maxBodyLength)";
const char* const kInvalidContentLength = "Invalid content-length \"%s\"";
const char* const kInvalidEndSep = "Invalid trailing END_SEP byte #%d (expected #%d).";
const char* const kOutOfStep = "The frame reader is out of step after an error";
constexpr std::string_view kContentLength = "content-length";

// A body without "content-length" that grows past this reserves its limit
// (untouched pages cost nothing); a header block past it is given back.
constexpr size_t kBodyStep = 64 * 1024;

// What an error text quotes of received octets: the start of them, decoded.
std::string Quote(std::string_view octets, size_t maxOctets = 100) {
    // No more is decoded than the excerpt can show.
    return Utf8Excerpt(Utf8Decode(octets.substr(0, maxOctets + 28)), maxOctets);
}

const TKQStompDecoder& Decoder() {
    static const TKQStompDecoder decoder;
    return decoder;
}

// The body length the frame's first "content-length" announces; none when
// there is no such header or its value is empty, or when the value is no
// length (then with the reason in error).
std::optional<int32_t> AnnouncedBodyLength(const IStompFrame& frame, std::string& error) {
    for (const TStompHeaderItem& header : frame.GetHeaders()) {
        if (header.Name != kContentLength) continue;
        const std::string& text = header.Value;
        if (text.empty()) return std::nullopt;
        int64_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9' || value > (INT32_MAX - (c - '0')) / 10) {
                error = fmt::sprintf(kInvalidContentLength, Utf8Excerpt(text, 40));
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        return static_cast<int32_t>(value);
    }
    return std::nullopt;
}

}  // namespace

TKQStompFrameReader::TKQStompFrameReader(TKQFrameLimits limits) : limits_(limits), next_(limits) {
    // Room for a usual header block, kept from frame to frame.
    block_.reserve(1024);
}

void TKQStompFrameReader::SetLimits(const TKQFrameLimits& limits) {
    next_ = limits;
    if (!InFrame()) limits_ = limits;
}

void TKQStompFrameReader::Reset() {
    state_ = TState::Idle;
    pendingCr_ = false;
    frameEolOk_ = false;
    block_.clear();
    if (block_.capacity() > kBodyStep) std::string().swap(block_);
    lineStart_ = 0;
    headerLines_ = 0;
    frame_.reset();
    done_.reset();
    TBytes().swap(body_);
    bodyLength_ = 0;
    frameOctets_ = 0;
    error_.clear();
    limits_ = next_;
}

std::shared_ptr<IStompFrame> TKQStompFrameReader::TakeFrame() { return std::move(done_); }

void TKQStompFrameReader::Fail(std::string message) {
    state_ = TState::Failed;
    error_ = std::move(message);
    // What the broken frame took is not kept until the next stream.
    TBytes().swap(body_);
}

TKQStompFrameReader::TResult TKQStompFrameReader::Feed(std::string_view input, TStompVersion level) {
    const TResult result = TryFeed(input, level);
    if (result.Event == TEvent::Error) throw EKQStompError(error_);
    return result;
}

TKQStompFrameReader::TResult TKQStompFrameReader::TryFeed(std::string_view input, TStompVersion level) {
    size_t pos = 0;
    while (pos < input.size()) {
        switch (state_) {
            case TState::Idle: {
                const char c = input[pos];
                if (c == LINE_SEP) {
                    ++pos;
                    pendingCr_ = false;
                    // The line end of the frame before is no heart-beat.
                    if (std::exchange(frameEolOk_, false)) continue;
                    return {TEvent::Heartbeat, pos};
                }
                if (c == '\r' && !pendingCr_) {
                    pendingCr_ = true;
                    ++pos;
                    continue;
                }
                // A frame begins (a lone CR in front belongs to its command line).
                frameEolOk_ = false;
                state_ = TState::Header;
                limits_ = next_;
                frameOctets_ = pendingCr_ ? 1 : 0;
                if (std::exchange(pendingCr_, false)) block_ += '\r';
                break;
            }
            case TState::Header:
                pos += FeedHeader(input.substr(pos), level);
                break;
            case TState::Body:
                pos += FeedBody(input.substr(pos));
                break;
            case TState::BodyToNul:
                pos += FeedBodyToNul(input.substr(pos));
                break;
            case TState::EndSep: {
                const auto octet = static_cast<unsigned char>(input[pos]);
                if (octet != static_cast<unsigned char>(END_SEP)) {
                    Fail(fmt::sprintf(kInvalidEndSep, static_cast<int>(octet), static_cast<int>(END_SEP)));
                    break;
                }
                ++pos;
                FinishFrame();
                break;
            }
            case TState::Failed:
                error_ = kOutOfStep;
                break;
        }
        if (state_ == TState::Failed) return {TEvent::Error, pos};
        if (done_) {
            // The line end that arrived with the frame is taken with it.
            if (pos < input.size() && input[pos] == LINE_SEP) {
                ++pos;
                frameEolOk_ = false;
            } else if (input.size() - pos >= 2 && input[pos] == '\r' && input[pos + 1] == LINE_SEP) {
                pos += 2;
                frameEolOk_ = false;
            }
            return {TEvent::Frame, pos};
        }
    }
    return {TEvent::NeedMore, pos};
}

size_t TKQStompFrameReader::FeedHeader(std::string_view input, TStompVersion level) {
    const size_t blockLimit = static_cast<size_t>(std::max(limits_.MaxHeaderBlockLength, 2));
    const size_t lineLimit = static_cast<size_t>(std::max(limits_.MaxLineLength, 1));
    size_t pos = 0;
    while (pos < input.size() && state_ == TState::Header) {
        const void* found = std::memchr(input.data() + pos, LINE_SEP, input.size() - pos);
        const size_t eol = found ? static_cast<size_t>(static_cast<const char*>(found) - input.data()) : input.size();
        // The line so far, with the LF when it is here; checked before it is kept.
        const size_t take = eol - pos + (found ? 1 : 0);
        size_t lineLength = block_.size() - lineStart_ + (eol - pos);
        if (found && lineLength > 0 && (eol > pos ? input[eol - 1] : block_.back()) == '\r') --lineLength;
        if (lineLength > lineLimit + (found ? 0 : 1)) {
            Fail(fmt::sprintf(kLineTooLong, static_cast<int32_t>(lineLimit),
                              Quote(block_.substr(lineStart_, 41) + std::string(input.substr(pos, 41)),
                                    std::min<size_t>(40, lineLimit))));
            break;
        }
        if (block_.size() + take + 1 > blockLimit) {
            Fail(fmt::sprintf(kHeaderTooLong, static_cast<int32_t>(blockLimit), Quote(block_)));
            break;
        }
        block_.append(input.data() + pos, take);
        frameOctets_ += take;
        pos += take;
        if (found) EndHeaderLine(level);
    }
    return pos;
}

void TKQStompFrameReader::EndHeaderLine(TStompVersion level) {
    // block_ ends in LF; a CR in front of it is part of the line end, but at
    // STOMP 1.1, whose lines end at LF alone and which has no escape for CR:
    // there it is the value's last octet (ActiveMQ writes a value's CR as it
    // is). The command line and a blank line drop it at every level.
    if (block_.size() >= 2 && block_[block_.size() - 2] == '\r' &&
        (level != STOMP_VERSION_1_1 || headerLines_ == 0 || block_.size() - lineStart_ == 2)) {
        block_.erase(block_.size() - 2, 1);
    }
    const bool blank = block_.size() - lineStart_ == 1;
    if (!blank) {
        if (++headerLines_ > limits_.MaxHeaders + 1)
            Fail(fmt::sprintf(kTooManyHeaders, limits_.MaxHeaders, Quote(block_)));
        lineStart_ = block_.size();
        return;
    }
    // The blank line ends the block; a block that is only the blank line is
    // impossible here, as a frame never begins with an EOL.
    Utf8DecodeInPlace(block_);
    std::string error;
    std::shared_ptr<IStompFrame> frame = Decoder().TryDecode(block_, level, error);
    if (!frame) return Fail(std::move(error));
    const std::optional<int32_t> length = AnnouncedBodyLength(*frame, error);
    if (!error.empty()) return Fail(std::move(error));
    frame_ = std::move(frame);
    block_.clear();
    if (block_.capacity() > kBodyStep) std::string().swap(block_);
    lineStart_ = 0;
    headerLines_ = 0;
    if (!length) {
        state_ = TState::BodyToNul;
        return;
    }
    BeginBody(*length);
}

void TKQStompFrameReader::BeginBody(int32_t length) {
    if (length > limits_.MaxBodyLength) return Fail(fmt::sprintf(kBodyOverLimit, length, limits_.MaxBodyLength));
    bodyLength_ = static_cast<size_t>(length);
    state_ = bodyLength_ > 0 ? TState::Body : TState::EndSep;
}

size_t TKQStompFrameReader::FeedBody(std::string_view input) {
    const size_t take = std::min(input.size(), bodyLength_ - body_.size());
    // What is announced costs nothing until it arrives: small bodies grow as
    // they come, and past the first step the announced length is reserved
    // (untouched pages cost no memory, and a buffer that doubled would leave
    // its earlier copies with the allocator).
    const size_t needed = body_.size() + take;
    if (needed > body_.capacity())
        body_.reserve(needed <= kBodyStep ? std::min(bodyLength_, std::max(needed, 2 * body_.capacity()))
                                          : bodyLength_);
    body_.append(input.data(), take);
    frameOctets_ += take;
    if (body_.size() == bodyLength_) state_ = TState::EndSep;
    return take;
}

size_t TKQStompFrameReader::FeedBodyToNul(std::string_view input) {
    const void* found = std::memchr(input.data(), END_SEP, input.size());
    const size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - input.data()) : input.size();
    const size_t limit = static_cast<size_t>(std::max(limits_.MaxBodyLength, 0));
    if (take > limit - body_.size()) {
        Fail(fmt::sprintf(kBodyTooLong, limits_.MaxBodyLength));
        return 0;
    }
    Append(input.substr(0, take));
    frameOctets_ += take;
    if (!found) return take;
    frameOctets_ += 1;
    FinishFrame();
    return take + 1;
}

void TKQStompFrameReader::Append(std::string_view octets) {
    // Past the first step the whole limit is reserved: untouched pages cost
    // no memory, and the buffer is never copied while it grows.
    const size_t needed = body_.size() + octets.size();
    if (needed > body_.capacity())
        body_.reserve(needed <= kBodyStep ? std::min(kBodyStep, std::max(needed, 2 * body_.capacity()))
                                          : static_cast<size_t>(std::max(limits_.MaxBodyLength, 0)));
    body_.append(octets);
}

void TKQStompFrameReader::FinishFrame() {
    if (body_.capacity() > body_.size() + kBodyStep) body_.shrink_to_fit();
    if (!body_.empty()) frame_->SetBody(std::move(body_));
    body_ = TBytes();
    bodyLength_ = 0;
    done_ = std::move(frame_);
    state_ = TState::Idle;
    frameEolOk_ = true;
    limits_ = next_;
}

std::string TKQStompFrameReader::Progress() const {
    switch (state_) {
        case TState::Header:
            return fmt::format("in the header after {} octets: {}", frameOctets_, Quote(block_));
        case TState::Body:
            return fmt::format("{} of {} body octets read", body_.size(), bodyLength_);
        case TState::BodyToNul:
            return fmt::format("{} body octets read, no NUL yet", body_.size());
        case TState::EndSep:
            return "body read, its NUL not yet";
        default:
            return "between frames";
    }
}

}  // namespace ostrel
