#pragma once
// TKQStompFrame: the in-memory STOMP frame behind IStompFrame. Held through
// std::shared_ptr<IStompFrame>; not thread-safe.
#include <string>
#include <utility>

#include <ostrel/wire/KQStompInterfaces.h>

namespace ostrel {

class TKQStompFrame : public virtual IStompFrame {
public:
    TKQStompFrame() = default;
    explicit TKQStompFrame(std::string command);

    const TBytes& GetBody() const override;
    const std::string& GetCommand() const override;
    void SetBody(TBytes body) override;
    void SetCommand(std::string command) override;
    void AddHeader(std::string name, std::string value) override;
    int32_t GetContentLength() const override;
    std::string GetHeader(std::string_view name) const override;
    const TStompHeaderList& GetHeaders() const override;
    TStompHeaderItem GetHeaderItem(int32_t index) const override;
    std::string GetBodyAsString() const override;

    // Adds a header at the end of the list, whatever is there already: a
    // received frame keeps the wire order, so the first occurrence of a
    // repeated header is the one GetHeader finds.
    void AppendHeader(std::string name, std::string value);
    // Room for count more headers, so that a frame being filled grows once.
    void ReserveHeaders(size_t count);
    // Moves the body out, leaving the frame's empty.
    TBytes TakeBody() { return std::move(body_); }

private:
    const TStompHeaderItem* FindHeader(std::string_view name) const;

    std::string command_;
    TBytes body_;
    TStompHeaderList headers_;
};

// Whether the frame delivers a message (a MESSAGE frame).
bool IsMessageFrame(const IStompFrame& frame);

}  // namespace ostrel
