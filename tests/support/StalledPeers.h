#pragma once
// Peers that hold a client up: a sender that feeds one fake broker connection
// from a thread of its own (an endless body, a frame dribbled an octet at a
// time), and a broker that answers CONNECT and then reads nothing more, as
// RabbitMQ does under a memory or disk alarm. Both stop by themselves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/FakeStompBroker.h"

namespace ostrel::testing {

// Runs step on a thread of its own until it returns false, Stop is called, or
// 60 s have passed.
class TFakeSender {
public:
    using TStep = std::function<bool(TFakeConnection&)>;
    TFakeSender(std::shared_ptr<TFakeConnection> target, TStep step);
    ~TFakeSender();
    TFakeSender(const TFakeSender&) = delete;
    TFakeSender& operator=(const TFakeSender&) = delete;
    void Stop();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// prefix at once, then the octets of pattern, over and over, one every periodMs.
TFakeSender::TStep Dribble(std::string prefix, std::string pattern, int32_t periodMs = 100);

// Accepts one client on 127.0.0.1, reads its CONNECT, answers CONNECTED
// (version 1.2, no heart-beats) and reads nothing after that, its receive
// buffer shrunk, until it is destroyed or 60 s have passed.
class TDeafBroker {
public:
    TDeafBroker();
    ~TDeafBroker();
    TDeafBroker(const TDeafBroker&) = delete;
    TDeafBroker& operator=(const TDeafBroker&) = delete;
    std::string GetUrl() const;

private:
    void Serve();

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ostrel::testing
