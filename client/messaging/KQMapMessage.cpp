#include <ostrel/messaging/KQMapMessage.h>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

bool TKQMapMessage::ItemExists(const std::string& name) const {
    Assert(!Trim(name).empty());
    return !entries_.GetString(name).empty();
}

}  // namespace ostrel
