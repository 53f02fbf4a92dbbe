#include "client/api/KQMapMessage.h"

#include "client/core/Convert.h"
#include "client/core/Exceptions.h"

namespace ostrel {

bool TKQMapMessage::ItemExists(const std::string& name) const {
    Assert(!Trim(name).empty());
    return !entries_.GetString(name).empty();
}

}  // namespace ostrel
