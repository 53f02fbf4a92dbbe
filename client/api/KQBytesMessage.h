#pragma once
// TKQBytesMessage: a message whose body is an opaque octet string, sent
// exactly as it is with "application/octet-stream".
#include "client/api/KQMessage.h"

namespace ostrel {

class TKQBytesMessage final : public TKQMessage, public virtual IBytesMessage {
public:
    using TKQMessage::TKQMessage;

    void SetBytes(const TBytes& bytes) override { SetBodyBytesField(bytes); }
    TBytes GetBytes() const override { return BodyBytes(); }
};

}  // namespace ostrel
