#pragma once
// The frame and decoder interfaces of the STOMP layer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <ostrel/wire/KQStompTypes.h>

namespace ostrel {

/// One STOMP frame: a command, an ordered header list and body octets. Made
/// by the STOMP client to send, or by the decoder for each frame read, and
/// shared (std::shared_ptr) with the frame handler. A frame is not
/// thread-safe; it is built or read by one thread at a time.
class IStompFrame {
public:
    virtual ~IStompFrame() = default;

    /// The body octets.
    virtual const TBytes& GetBody() const = 0;
    /// The command, such as "MESSAGE".
    virtual const std::string& GetCommand() const = 0;
    /// Replaces the body octets.
    virtual void SetBody(TBytes body) = 0;
    /// Replaces the command.
    virtual void SetCommand(std::string command) = 0;
    /// A name already holding a non-empty value gets the new item in front of
    /// it, so GetHeader returns the newest value; nothing is ever removed.
    virtual void AddHeader(std::string name, std::string value) = 0;
    /// "content-length" as a decimal integer; 0 when absent or unreadable.
    virtual int32_t GetContentLength() const = 0;
    /// The first item's value with exactly this name, or the empty text.
    virtual std::string GetHeader(std::string_view name) const = 0;
    /// The frame's own list, not a copy.
    virtual const TStompHeaderList& GetHeaders() const = 0;
    /// The header at the index; EArgumentOutOfRange outside the list.
    virtual TStompHeaderItem GetHeaderItem(int32_t index) const = 0;
    /// The body decoded from UTF-8 (ill-formed sequences become U+FFFD).
    virtual std::string GetBodyAsString() const = 0;
};

/// Turns a received header block into a frame. Owned by the communication
/// adapter that reads frames. Stateless: one instance serves any number of
/// frames on any thread.
class IStompDecoder {
public:
    virtual ~IStompDecoder() = default;

    /// headerBlock: the command line and header lines, each ending in LF, then
    /// one more LF. Returns a new frame with an empty body.
    virtual std::shared_ptr<IStompFrame> Decode(std::string_view headerBlock, TStompVersion level) const = 0;
};

}  // namespace ostrel
