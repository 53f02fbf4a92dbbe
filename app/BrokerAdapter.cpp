#include "app/BrokerAdapter.h"

#include "client/core/Convert.h"
#include "client/core/Version.h"

namespace tallivar {

std::string OffsetStartText(int64_t offset) { return "offset=" + ostrel::IntToStr(offset); }

std::string ClientLibraryText() { return ostrel::LibraryName() + " " + ostrel::LibraryVersion(); }

}  // namespace tallivar
