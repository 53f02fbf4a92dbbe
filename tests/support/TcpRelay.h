#pragma once
// A TCP relay on 127.0.0.1 for tests: every client it accepts on its
// ephemeral port is connected to a target port on 127.0.0.1 and the bytes
// are passed both ways. Cut resets every relayed connection at once (both
// sides see a reset) and drops whatever the relay still held, as a network
// failure does: what a client wrote just before may never reach the target.
//
// Threads: one thread runs the relay; Cut and the destructor may be called
// from any thread. The destructor cuts and joins it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ostrel::testing {

class TTcpRelay {
public:
    explicit TTcpRelay(uint16_t targetPort);
    ~TTcpRelay();
    TTcpRelay(const TTcpRelay&) = delete;
    TTcpRelay& operator=(const TTcpRelay&) = delete;

    uint16_t GetPort() const { return port_; }
    // Resets every connection relayed so far; new clients are relayed again.
    void Cut();
    // Connections cut so far.
    int GetCutCount() const { return cuts_.load(); }

private:
    void Run();

    const uint16_t targetPort_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> cutRequests_{0};
    std::atomic<int> cuts_{0};
    std::thread thread_;
};

}  // namespace ostrel::testing
