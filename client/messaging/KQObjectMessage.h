#pragma once
#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMessage.h>

namespace ostrel {

/// A message whose body is an application object. The object stays local;
/// only the body bytes, which the application's message transformer fills
/// from it, travel on the wire. The message shares the object
/// (std::shared_ptr) so that it can never dangle. Made by CreateObjectMessage
/// (which needs a transformer) or by the library for a received object frame;
/// held through std::shared_ptr. Not thread-safe: filled on one thread and
/// handed on.
class OSTREL_EXPORT TKQObjectMessage final : public TKQMessage,
                                             public virtual IMessageBodyBytes,
                                             public virtual IObjectMessage {
public:
    using TKQMessage::TKQMessage;
    std::shared_ptr<TKQMessage> Duplicate() const override { return std::make_shared<TKQObjectMessage>(*this); }

    void SetBodyBytes(const TBytes& bytes) override { SetBodyBytesField(bytes); }
    TBytes GetBodyBytes() const override { return BodyBytes(); }

    /// An empty object raises EIllegalArgumentException "Object must not be nil".
    void SetObject(TMessageObject object) override;
    TMessageObject GetObject() const override { return object_; }

private:
    TMessageObject object_;
};

}  // namespace ostrel
