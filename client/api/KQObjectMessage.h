#pragma once
// TKQObjectMessage: a message whose body is an application object. The object
// stays local; only the body bytes, which the application's message
// transformer fills from it, travel on the wire. The message shares the
// object (std::shared_ptr) so that it can never dangle.
#include "client/api/KQMessage.h"

namespace ostrel {

class TKQObjectMessage final : public TKQMessage,
                               public virtual IMessageBodyBytes,
                               public virtual IObjectMessage {
public:
    using TKQMessage::TKQMessage;

    void SetBodyBytes(const TBytes& bytes) override { SetBodyBytesField(bytes); }
    TBytes GetBodyBytes() const override { return BodyBytes(); }

    // An empty object raises EIllegalArgumentException "Object must not be nil".
    void SetObject(TMessageObject object) override;
    TMessageObject GetObject() const override { return object_; }

private:
    TMessageObject object_;
};

}  // namespace ostrel
