#pragma once
// Settings read from the environment. The program saves nothing of its own;
// what must not be written into the code (a password) comes from here.
#include <string>

namespace ostrel {

// The password that connection factories and the connection dialog offer
// unless told otherwise: OSTREL_DEFAULT_PASSWORD when it is set and not
// empty (as the local broker script reads it), else "lapis".
std::string DefaultPassword();

}  // namespace ostrel
