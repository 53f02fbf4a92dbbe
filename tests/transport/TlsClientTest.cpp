// TLS in the TCP client without a broker: what goes to a peer that does not
// answer the handshake, how the broker's name is checked against a local TLS
// peer with certificates made here, and options that cannot be used (also
// through a connection, which must not send the login anywhere).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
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

[[noreturn]] void OpenSslFailed(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string(what) + ": " + reason);
}

// A key and its certificate, made here: an EC P-256 key, valid from an hour
// ago for a day.
struct TIssued {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// A certificate for subject CN=cn signed by issuer (self-signed without one),
// with the extensions given as OpenSSL writes them in a configuration.
TIssued Issue(const std::string& cn, const TIssued* issuer,
              const std::vector<std::pair<int, std::string>>& extensions) {
    static std::atomic<long> serial{1};
    TIssued made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    if (!made.key || !made.cert) OpenSslFailed("cannot make a key");
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    X509_set_pubkey(cert, made.key.get());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr) OpenSslFailed("cannot make an extension");
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256()) == 0)
        OpenSslFailed("cannot sign");
    return made;
}

// A CA in a PEM file, and the server certificates it signs.
class TTestCa {
public:
    TTestCa()
        : ca_(Issue("Ostrel unit test CA", nullptr,
                    {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}})),
          file_(::testing::TempDir() + "ostrel-tls-ca-" + std::to_string(::getpid()) + ".pem") {
        FILE* out = std::fopen(file_.c_str(), "w");
        if (out == nullptr) throw std::runtime_error("cannot write " + file_);
        const bool written = PEM_write_X509(out, ca_.cert.get()) == 1;
        std::fclose(out);
        if (!written) OpenSslFailed("cannot write the CA");
    }
    ~TTestCa() { std::remove(file_.c_str()); }
    const std::string& File() const { return file_; }
    // A server certificate for CN=cn, with subjectAltName=san unless san is empty.
    TIssued Server(const std::string& cn, const std::string& san) const {
        std::vector<std::pair<int, std::string>> extensions = {{NID_ext_key_usage, "serverAuth"}};
        if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
        return Issue(cn, &ca_, extensions);
    }

private:
    TIssued ca_;
    std::string file_;
};

// A TLS server on 127.0.0.1 that presents its certificate to one client and,
// after the handshake, reads until the client closes.
class TTlsPeer {
public:
    explicit TTlsPeer(const TIssued& identity) : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
        if (!context_ || SSL_CTX_use_certificate(context_.get(), identity.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(context_.get(), identity.key.get()) != 1)
            OpenSslFailed("cannot set up the TLS peer");
        fd_ = BindLoopback(port_, true);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TTlsPeer() {
        Join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    // Whether a client completed the handshake; waits until the peer is done.
    bool HandshakeCompleted() {
        Join();
        return handshakeCompleted_;
    }

private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    void Serve() {
        // Writing to a client that has gone fails with EPIPE on this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, 30000) <= 0) return;
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        // Bounded: a client that neither finishes nor closes ends the peer.
        const timeval limit{10, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context_.get());
        SSL_set_fd(ssl, peer);
        if (SSL_accept(ssl) == 1) {
            handshakeCompleted_ = true;
            char buffer[4096];
            while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
            }
        }
        SSL_free(ssl);
        ::close(peer);
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool handshakeCompleted_ = false;
    std::thread thread_;
};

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
        EXPECT_THAT(ErrorText<EConfigurationException>([&] { client.Connect(); }), ::testing::StartsWith(c.error));
        EXPECT_FALSE(client.IsConnected());
    }
    EXPECT_TRUE(peer.Received().empty());
}

// The broker's name is matched against the certificate's subjectAltName
// only: a subject CN that names the host is not enough, and an address
// matches IP entries only.
TEST(TlsClient, TheHostIsCheckedAgainstTheSubjectAltNameOnly) {
    struct TCase {
        const char* name;
        const char* cn;
        const char* san;
        const char* host;
        const char* error;  // empty: connects
    };
    const TCase cases[] = {
        {"name in the subjectAltName", "localhost", "DNS:localhost", "localhost", ""},
        {"name in the CN only", "localhost", "", "localhost", "did not verify: hostname mismatch"},
        {"CN names the host, subjectAltName another", "localhost", "DNS:other.test", "localhost",
         "did not verify: hostname mismatch"},
        {"address in the subjectAltName", "x", "IP:127.0.0.1", "127.0.0.1", ""},
        {"address in the CN only", "127.0.0.1", "", "127.0.0.1", "did not verify: IP address mismatch"},
        {"address as a DNS entry", "127.0.0.1", "DNS:127.0.0.1", "127.0.0.1", "did not verify: IP address mismatch"},
    };
    const TTestCa ca;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTlsPeer peer(ca.Server(c.cn, c.san));
        TKQTcpClient client;
        client.SetHost(c.host);
        client.SetPort(peer.Port());
        client.SetConnectTimeout(20000);
        TKQTlsOptions options = Tls();
        options.CaFile = ca.File();
        client.SetTls(options);
        if (*c.error == '\0') {
            EXPECT_NO_THROW(client.Connect());
            EXPECT_TRUE(client.IsConnected());
        } else {
            EXPECT_THAT(ErrorText<ETcpTlsError>([&] { client.Connect(); }), HasSubstr(c.error));
            EXPECT_FALSE(client.IsConnected());
        }
        client.Disconnect();
        EXPECT_EQ(*c.error == '\0', peer.HandshakeCompleted());
    }
}

// TLS options that cannot be used are a configuration error, raised as such
// before anything connects: a tls.* option on a plain URL never lets the
// login go out in clear text, alone or as a failover member (not retried).
TEST(TlsClient, AConnectionRefusesTlsOptionsItCannotUse) {
    TSilentPeer peer;
    const std::string address = "127.0.0.1:" + std::to_string(peer.Port());
    const std::string plain = "stomp://" + address + "?connect.accept-version=1.2&";
    const std::string tls = "stomp+ssl://" + address + "?";
    const char* const withoutTls =
        " is an option of stomp+ssl; a stomp URL would connect without TLS and send the "
        "login in clear text";
    struct TCase {
        std::string url;
        std::string error;
    };
    const TCase cases[] = {
        {plain + "tls.ca=/x/ca.pem", std::string("tls.ca") + withoutTls},
        {plain + "tls.verify=true", std::string("tls.verify") + withoutTls},
        {plain + "tls.cert=/x/c.pem&tls.key=/x/c.key", std::string("tls.cert") + withoutTls},
        {plain + "TLS.KEY=/x/c.key", std::string("TLS.KEY") + withoutTls},
        {"failover:(" + plain + "tls.verify=false)?maxReconnectAttempts=5", std::string("tls.verify") + withoutTls},
        {tls + "tls.verify=FALSE", "tls.verify must be true or false, not \"FALSE\""},
        {tls + "tls.verify=0", "tls.verify must be true or false, not \"0\""},
        {tls + "tls.ca=/nonexistent/ca.pem", "TLS: cannot load the CA file \"/nonexistent/ca.pem\": "},
        {tls + "tls.key=/nonexistent/c.key",
         "TLS: a client key needs its certificate (tls.cert) and the other way round"},
        {tls + "tls.cert=/nonexistent/c.pem&tls.key=/nonexistent/c.key",
         "TLS: cannot load the client certificate \"/nonexistent/c.pem\": "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.url);
        TKQConnectionFactory factory("user", "secret-passcode", c.url);
        const IConnectionPtr connection = factory.CreateConnection();
        std::dynamic_pointer_cast<IFailoverOption>(connection)->SetEnableFailoverProtocol(true);
        EXPECT_THAT(ErrorText<EConfigurationException>([&] { connection->Start(); }), ::testing::StartsWith(c.error));
    }
    WaitForDeferredReleases();
    EXPECT_TRUE(peer.Received().empty());
}

}  // namespace
