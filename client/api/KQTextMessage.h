#pragma once
#include <string>
#include <utility>

#include "client/api/KQMessage.h"

namespace ostrel {

/// A message whose body is a text, sent as UTF-8 "text/plain". Made by a
/// session or context (CreateTextMessage, CreateMessage, or a context
/// producer's Send of a text) or by the library for a received "text/..."
/// frame; held through std::shared_ptr. Not thread-safe: filled on one thread
/// and handed on.
class TKQTextMessage final : public TKQMessage, public virtual ITextMessage {
public:
    using TKQMessage::TKQMessage;

    void SetText(const std::string& text) override { text_ = text; }
    /// Takes the text over without copying it.
    void SetText(std::string&& text) { text_ = std::move(text); }
    std::string GetText() const override { return text_; }

private:
    std::string text_;
};

/// Refuses a received text content type whose parameters name a charset other
/// than UTF-8: EMQException "Unsupported content type %s".
void CheckContentType(const std::string& contentType);

}  // namespace ostrel
