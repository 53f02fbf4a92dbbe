#pragma once
// The registered TCP adapter class, the default adapter of every transport.
#include <ostrel/transport/KQCommAdapterBaseIndy.h>

namespace ostrel {

class TKQCommAdapterIndy final : public TKQCommAdapterBaseIndy {
public:
    // The receive thread calls virtual functions of this object: end it before
    // any part of the object is torn down.
    ~TKQCommAdapterIndy() override;
    std::string GetAdapterName() const override { return ClassName(); }
    static std::string ClassName() { return "TKQCommAdapterIndy"; }
};

// Makes sure the TCP adapter is registered (it registers itself at start-up;
// calling this from a transport keeps the registration linked into programs).
void EnsureCommAdapterIndyRegistered();

}  // namespace ostrel
