#pragma once
// The text of a received message, or a marker for none or another kind.
#include <memory>
#include <string>

#include <ostrel/messaging/KQMQInterfaces.h>

namespace ostrel::testing {

inline std::string TextOf(const IMessagePtr& message) {
    if (!message) return "<no message>";
    const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
    return text ? text->GetText() : "<not a text message>";
}

}  // namespace ostrel::testing
