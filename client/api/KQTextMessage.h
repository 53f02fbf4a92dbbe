#pragma once
// TKQTextMessage: a message whose body is a text, sent as UTF-8 "text/plain".
#include <string>
#include <utility>

#include "client/api/KQMessage.h"

namespace ostrel {

class TKQTextMessage final : public TKQMessage, public virtual ITextMessage {
public:
    using TKQMessage::TKQMessage;

    void SetText(const std::string& text) override { text_ = text; }
    void SetText(std::string&& text) { text_ = std::move(text); }
    std::string GetText() const override { return text_; }

private:
    std::string text_;
};

// Refuses a received text content type whose parameters name a charset other
// than UTF-8: EMQException "Unsupported content type %s".
void CheckContentType(const std::string& contentType);

}  // namespace ostrel
