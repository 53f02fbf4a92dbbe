#pragma once
// A loopback port that is bound but never listens: a connect there is refused
// at once, and no other process can take the port while the object lives.
#include <netinet/in.h>

#include <cstdint>

namespace ostrel::testing {

// The IPv4 address of port on 127.0.0.1 (0: any free port, to bind).
sockaddr_in LoopbackAddress(uint16_t port = 0);

// A TCP socket bound to a free port of 127.0.0.1, listening with backlog when
// listen is set; its port goes to port. Raises std::runtime_error naming why
// it failed.
int BindLoopback(uint16_t& port, bool listen, int backlog = 8);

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
