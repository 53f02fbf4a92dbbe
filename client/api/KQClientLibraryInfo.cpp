#include <ostrel/api/KQClientLibraryInfo.h>

namespace ostrel {

TKQClientLibraryInfo::TKQClientLibraryInfo(std::string name, std::string version, std::string legalNotice)
    : legalNotice_(std::move(legalNotice)),
      name_(std::move(name)),
      version_(std::move(version)),
      properties_(std::make_shared<TPrimitiveMap>()) {}

}  // namespace ostrel
