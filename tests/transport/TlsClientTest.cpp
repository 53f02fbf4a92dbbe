// TLS in the TCP client without a broker: what goes to a peer that does not
// answer the handshake, and options that cannot be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <ostrel/transport/KQTcpClient.h>
#include "tests/support/DeadPort.h"
#include "tests/support/ErrorText.h"

using namespace ostrel;
using ostrel::testing::BindLoopback;
using ostrel::testing::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Accepts one connection on 127.0.0.1, keeps what arrives until nothing more
// comes for 500 ms, then closes it without a word.
class TSilentPeer {
public:
    TSilentPeer() {
        fd_ = BindLoopback(port_, true);
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        thread_ = std::thread([this] { Serve(); });
    }
    ~TSilentPeer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(fd_);
    }
    int Port() const { return port_; }
    // What the client sent; call after the client is done.
    const std::string& Received() const { return received_; }

private:
    void Serve() {
        pollfd waitAccept[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(waitAccept, 2, 30000) <= 0 || waitAccept[0].revents == 0) return;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[4096];
        for (;;) {
            pollfd wait{peer, POLLIN, 0};
            if (::poll(&wait, 1, received_.empty() ? 30000 : 500) <= 0) break;
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<size_t>(n));
        }
        ::close(peer);
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

TKQTlsOptions Tls() {
    TKQTlsOptions options;
    options.Enabled = true;
    return options;
}

// Until the handshake has verified the broker nothing but the handshake goes
// out: a peer that never answers it gets a ClientHello and no more.
TEST(TlsClient, APeerThatDoesNotAnswerTheHandshakeGetsNothingElse) {
    TSilentPeer peer;
    TKQTcpClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetConnectTimeout(20000);
    client.SetTls(Tls());
    const std::string error = ErrorText<ETcpTlsError>([&] { client.Connect(); });
    EXPECT_EQ(
        "TLS handshake with 127.0.0.1:" + std::to_string(peer.Port()) + " failed: the broker closed the connection",
        error);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_THROW(client.Write("CONNECT\n\n"), ETcpNotConnected);
    client.Disconnect();
    const std::string& hello = peer.Received();
    ASSERT_GE(hello.size(), 6u);
    EXPECT_EQ(0x16, hello[0]) << "a TLS handshake record";
    EXPECT_EQ(0x01, hello[5]) << "a ClientHello";
    EXPECT_THAT(hello, Not(HasSubstr("CONNECT")));
}

// Options that cannot be used fail before anything connects.
TEST(TlsClient, OptionsThatCannotBeUsedFailBeforeConnecting) {
    struct TCase {
        const char* name;
        TKQTlsOptions options;
        const char* error;
    };
    TKQTlsOptions missingCa = Tls();
    missingCa.CaFile = "/nonexistent/ca.pem";
    TKQTlsOptions keyWithoutCert = Tls();
    keyWithoutCert.KeyFile = "/nonexistent/client.key";
    TKQTlsOptions missingCert = Tls();
    missingCert.CertFile = "/nonexistent/client.pem";
    missingCert.KeyFile = "/nonexistent/client.key";
    const TCase cases[] = {
        {"missing CA file", missingCa, "TLS: cannot load the CA file \"/nonexistent/ca.pem\": "},
        {"key without certificate", keyWithoutCert,
         "TLS: a client key needs its certificate (tls.cert) and the other way round"},
        {"missing certificate", missingCert, "TLS: cannot load the client certificate \"/nonexistent/client.pem\": "},
    };
    TSilentPeer peer;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKQTcpClient client;
        client.SetHost("127.0.0.1");
        client.SetPort(peer.Port());
        client.SetTls(c.options);
        EXPECT_THAT(ErrorText<ETcpTlsError>([&] { client.Connect(); }), ::testing::StartsWith(c.error));
        EXPECT_FALSE(client.IsConnected());
    }
    EXPECT_TRUE(peer.Received().empty());
}

}  // namespace
