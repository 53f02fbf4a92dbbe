#pragma once
// A loopback port that is bound but never listens: a connect there is refused
// at once, and no other process can take the port while the object lives.
#include <cstdint>

namespace ostrel::testing {

class TDeadPort {
public:
    TDeadPort();
    ~TDeadPort();
    TDeadPort(const TDeadPort&) = delete;
    TDeadPort& operator=(const TDeadPort&) = delete;

    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace ostrel::testing
