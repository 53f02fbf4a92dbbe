#pragma once
// TKQStompFrameReader: the receiving half of the wire format. It is fed the
// octets that arrived, in pieces of any size, and hands out whole frames and
// heart-beats; it does no I/O and keeps no clock, so whoever feeds it owns
// the deadlines. Every limit on what a broker may send is kept here: the
// length of a header line, of the header block and of a body, and the count
// of headers, each checked before the memory for it is taken.
//
// Framing: EOLs in front of a frame are heart-beats; a frame is a command
// line, header lines up to a blank line (LF or CR LF ends each), then the
// body: as many octets as the first "content-length" announces followed by
// NUL, or without one the octets up to the first NUL. EOLs directly after the
// NUL belong to the frame. The header block goes through the decoder at the
// level given with the octets that complete it.
//
// Threads: none of its own; one reader at a time (the holder of the
// adapter's reader role). After an error the stream is out of step: the
// reader refuses to go on until Reset.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <ostrel/core/Export.h>
#include <ostrel/wire/KQStompInterfaces.h>

namespace ostrel {

/// The longest header line read when no max line length is set.
inline constexpr int32_t DefaultMaxLineLength = 16384;
/// The longest header block (command and header lines with their line
/// feeds), unless the max line length is set higher.
inline constexpr int32_t MaxHeaderBlockLength = 1024 * 1024;
/// The most headers one frame may carry.
inline constexpr int32_t MaxHeaderCount = 1000;
/// The longest body a frame may carry by default, with or without
/// "content-length": RabbitMQ's own default largest message, 128 MiB.
inline constexpr int32_t DefaultMaxBodyLength = 128 * 1024 * 1024;

/// What a broker's frames may hold.
struct TKQFrameLimits {
    int32_t MaxLineLength = DefaultMaxLineLength;
    int32_t MaxHeaderBlockLength = ostrel::MaxHeaderBlockLength;
    int32_t MaxHeaders = MaxHeaderCount;
    int32_t MaxBodyLength = DefaultMaxBodyLength;
};

class OSTREL_EXPORT TKQStompFrameReader {
public:
    enum class TEvent {
        NeedMore,   // everything given was taken; no frame is complete yet
        Frame,      // a frame is complete: TakeFrame
        Heartbeat,  // one EOL in front of a frame
        Error,      // only from TryFeed: GetError says what broke
    };
    struct TResult {
        TEvent Event = TEvent::NeedMore;
        size_t Consumed = 0;  // octets of the input taken
    };

    explicit TKQStompFrameReader(TKQFrameLimits limits = {});

    const TKQFrameLimits& GetLimits() const { return limits_; }
    /// Applies from the next frame on.
    void SetLimits(const TKQFrameLimits& limits);

    /// Takes octets until a frame or a heart-beat is complete or the input
    /// is used up; what was taken is part of the reader's state and is not
    /// given again. A frame's header block is decoded at the given level.
    /// Raises EKQStompError for anything that breaks the framing or a limit.
    TResult Feed(std::string_view input, TStompVersion level);
    /// The same without raising: what Feed raises ends it with
    /// TEvent::Error and the error's text in GetError().
    TResult TryFeed(std::string_view input, TStompVersion level);
    /// Why the last TryFeed or Feed failed; empty until one has.
    const std::string& GetError() const { return error_; }
    /// The frame the last Feed completed (none after it was taken).
    std::shared_ptr<IStompFrame> TakeFrame();
    /// A frame has begun and has not ended.
    bool InFrame() const { return state_ != TState::Idle || pendingCr_; }
    /// Octets of the current frame taken so far.
    uint64_t FrameOctets() const { return frameOctets_; }
    /// What the current frame holds so far, shortened, for error texts.
    std::string Progress() const;
    /// Forgets every octet taken: for a new stream, or after an error.
    void Reset();

private:
    enum class TState : uint8_t { Idle, Header, Body, BodyToNul, EndSep, Failed };

    size_t FeedHeader(std::string_view input, TStompVersion level);
    size_t FeedBody(std::string_view input);
    size_t FeedBodyToNul(std::string_view input);
    void EndHeaderLine(TStompVersion level);
    void BeginBody(int32_t length);
    void FinishFrame();
    void Append(std::string_view octets);
    // Stops the reader with the error; the caller returns at once.
    void Fail(std::string message);

    TKQFrameLimits limits_;
    TKQFrameLimits next_;
    TState state_ = TState::Idle;
    bool pendingCr_ = false;   // a CR in front of a frame, its LF not seen yet
    bool frameEolOk_ = false;  // EOLs right after a NUL end that frame
    std::string block_;        // the header block so far
    size_t lineStart_ = 0;     // where the current header line begins in block_
    int32_t headerLines_ = 0;
    std::shared_ptr<IStompFrame> frame_;  // decoded, body still arriving
    std::shared_ptr<IStompFrame> done_;   // complete, not taken yet
    TBytes body_;
    size_t bodyLength_ = 0;  // announced
    uint64_t frameOctets_ = 0;
    std::string error_;
};

}  // namespace ostrel
