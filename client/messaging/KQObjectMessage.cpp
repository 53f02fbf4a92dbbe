#include <ostrel/messaging/KQObjectMessage.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kObjectNil = "Object must not be nil";
}  // namespace

void TKQObjectMessage::SetObject(TMessageObject object) {
    if (!object) throw EIllegalArgumentException(kObjectNil);
    object_ = std::move(object);
}

}  // namespace ostrel
