#pragma once
#include <string>
#include <string_view>
#include <utility>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMessage.h>

namespace ostrel {

/// A message whose body is a text, sent as UTF-8 "text/plain". Made by a
/// session or context (CreateTextMessage, CreateMessage, or a context
/// producer's Send of a text) or by the library for a received "text/..."
/// frame; held through std::shared_ptr. Not thread-safe: filled on one thread
/// and handed on.
class OSTREL_EXPORT TKQTextMessage final : public TKQMessage, public virtual ITextMessage {
public:
    using TKQMessage::TKQMessage;
    std::shared_ptr<TKQMessage> Duplicate() const override { return std::make_shared<TKQTextMessage>(*this); }

    void SetText(const std::string& text) override { text_ = text; }
    /// Takes the text over without copying it.
    void SetText(std::string&& text) { text_ = std::move(text); }
    std::string GetText() const override { return text_; }
    bool TakeBody(TBytes& body) override {
        body = std::exchange(text_, std::string());
        return true;
    }

private:
    std::string text_;
};

/// The charsets a received text can come in, as far as the library reads them.
enum class TTextCharset { Utf8, Latin1, Other };

/// The charset a received text content type names: UTF-8 when it names none.
/// The parameter's name and value compare without regard to case, and a
/// quoted value counts as its content. ISO-8859-1 and US-ASCII (and their
/// usual aliases) are Latin1; any other name is Other.
OSTREL_EXPORT TTextCharset TextCharsetOf(std::string_view contentType);

/// ISO-8859-1 octets (US-ASCII among them) as UTF-8 text.
OSTREL_EXPORT std::string Latin1ToUtf8(std::string_view octets);

}  // namespace ostrel
