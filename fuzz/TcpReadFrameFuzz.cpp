// Arbitrary broker octets through the TCP adapter's own line and frame reader,
// over a loopback connection: the path production takes, socket buffer, line
// limit and UTF-8 check included. Input: one octet choosing the protocol level
// (and, in its third bit, escaping at 1.0), one choosing the max line length,
// then the stream, after which the peer closes its end. Frames are read until
// the stream ends; reading must end in frames or in one of the reader's
// errors, never in a crash, a hang or an allocation the input does not pay for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/Utf8.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQCommAdapterIndy.h>

using namespace ostrel;

namespace {

// Larger inputs could fill the socket buffers before the reader starts.
constexpr size_t kMaxInput = 64 * 1024;

class TListener {
public:
    TListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }
    int Port() const { return port_; }

    // Accepts the adapter's connection, sends it the stream and closes.
    void Serve(std::string_view stream) const {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        FUZZ_CHECK(peer >= 0);
        size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(peer, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::close(peer);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

void CheckFrame(const IStompFrame& frame) {
    for (const auto& h : frame.GetHeaders()) FUZZ_CHECK(IsValidUtf8(h.Name) && IsValidUtf8(h.Value));
    const std::string length = frame.GetHeader("content-length");
    if (!length.empty()) FUZZ_CHECK(frame.GetBody().size() == std::stoull(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TListener listener;
    if (size < 2 || size - 2 > kMaxInput) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto level = static_cast<TStompVersion>(data[0] % 3 + 1);
    const bool escapeAtStomp10 = (data[0] & 4) != 0;

    auto adapter = std::make_shared<TKQCommAdapterIndy>();
    adapter->SetURI(CreateURI("stomp://127.0.0.1:" + std::to_string(listener.Port()), 61613));
    adapter->SetMaxLineLength(data[1] * 4);
    adapter->SetOnConnected([&](IStompCommAdapter& sender) {
        sender.SetStompVersion(level);
        sender.SetEscapeHeadersAtStomp10(escapeAtStomp10);
        listener.Serve(stream);
    });
    adapter->SetOnFrame([](const std::shared_ptr<IStompFrame>& frame) { CheckFrame(*frame); });
    try {
        adapter->Connect();
        // The peer has closed: every read ends at once, in a frame or an error.
        for (int frames = 0; frames < 10000 && adapter->IsConnected(); ++frames) adapter->ReadOneMessage(200, true);
    } catch (const Exception&) {
    }
    return 0;
}
