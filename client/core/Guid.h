#pragma once
#include <string>

#include <ostrel/core/Export.h>

namespace ostrel {

/// A new random (version 4) GUID in registry form: 38 characters,
/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, from the
/// kernel's random source. Any thread may call it.
OSTREL_EXPORT std::string NewGuidText();

}  // namespace ostrel
