#include "app/BrokerAdapter.h"

#include "client/core/Convert.h"

namespace tallivar {

std::string OffsetStartText(int64_t offset) { return "offset=" + ostrel::IntToStr(offset); }

}  // namespace tallivar
