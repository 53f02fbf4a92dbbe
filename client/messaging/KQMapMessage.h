#pragma once
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/messaging/KQMessage.h>
#include <ostrel/messaging/KQPrimitiveMap.h>

namespace ostrel {

/// A message whose body is a map of named values. The entries stay local;
/// only the body bytes, which the application's message transformer fills
/// from them, travel on the wire. Made by CreateMapMessage (which needs a
/// transformer) or by the library for a received map frame; held through
/// std::shared_ptr. Not thread-safe: filled on one thread and handed on.
class OSTREL_EXPORT TKQMapMessage final : public TKQMessage,
                                          public virtual IMessageBodyBytes,
                                          public virtual IMapMessage {
public:
    using TKQMessage::TKQMessage;
    std::shared_ptr<TKQMessage> Duplicate() const override { return std::make_shared<TKQMapMessage>(*this); }

    void SetBodyBytes(const TBytes& bytes) override { SetBodyBytesField(bytes); }
    TBytes GetBodyBytes() const override { return BodyBytes(); }

    PMStrings GetMapNames() const override { return entries_.GetNames(); }
    /// An entry holding the empty text counts as absent; a blank name is a
    /// programming error ("Assertion failure").
    bool ItemExists(const std::string& name) const override;
    void SetBoolean(const std::string& name, bool value) override { entries_.SetBoolean(name, value); }
    bool GetBoolean(const std::string& name) const override { return entries_.GetBoolean(name); }
    void SetInt(const std::string& name, int32_t value) override { entries_.SetInt(name, value); }
    int32_t GetInt(const std::string& name) const override { return entries_.GetInt(name); }
    void SetString(const std::string& name, const std::string& value) override { entries_.SetString(name, value); }
    std::string GetString(const std::string& name) const override { return entries_.GetString(name); }

private:
    TPrimitiveMap entries_;
};

}  // namespace ostrel
