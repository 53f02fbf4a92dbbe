#pragma once
#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMessage.h>

namespace ostrel {

/// A message whose body is an opaque octet string, sent exactly as it is with
/// "application/octet-stream". Made by a session or context
/// (CreateBytesMessage) or by the library for a received frame of any other
/// content type; held through std::shared_ptr. Not thread-safe: filled on one
/// thread and handed on.
class OSTREL_EXPORT TKQBytesMessage final : public TKQMessage, public virtual IBytesMessage {
public:
    using TKQMessage::TKQMessage;
    std::shared_ptr<TKQMessage> Duplicate() const override { return std::make_shared<TKQBytesMessage>(*this); }

    void SetBytes(const TBytes& bytes) override { SetBodyBytesField(bytes); }
    TBytes GetBytes() const override { return BodyBytes(); }
    bool TakeBody(TBytes& body) override {
        body = ReleaseBodyBytesField();
        return true;
    }
};

}  // namespace ostrel
