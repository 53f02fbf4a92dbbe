#pragma once
// TKQTlsSession: the TLS client side of one connection (OpenSSL), kept apart
// from the socket. Ciphertext goes through memory buffers: the TCP client
// feeds what it receives with PutInput and sends what TakeOutput hands it, so
// its own socket handling (poll, send time-outs, deferred writes, shutdown)
// stays the same with and without TLS.
//
// Threads: every member may be called from the reader and the writer at the
// same time; one lock serializes the engine. Output is queued in the order the
// engine makes it, so whoever sends it (under the TCP client's write lock)
// keeps the records in order.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel {

// How the client checks the broker and presents itself.
struct TKQTlsOptions {
    bool Enabled = false;
    // Chain against the CA file (or the system's CA store) and the host name
    // (or IP address) against the certificate's subjectAltName. Off only for
    // tests.
    bool Verify = true;
    std::string CaFile;
    // Client certificate and its private key (PEM, key not encrypted) for
    // brokers that ask for one.
    std::string CertFile;
    std::string KeyFile;
};

class TKQTlsSession {
public:
    enum class TStep { Done, WantInput };

    // Raises EConfigurationException when the options cannot be used
    // (unreadable CA file, certificate or key, one of the last two without the
    // other, a key that does not match its certificate), ETcpTlsError when
    // OpenSSL cannot be set up.
    TKQTlsSession(const TKQTlsOptions& options, const std::string& host);
    ~TKQTlsSession();
    TKQTlsSession(const TKQTlsSession&) = delete;
    TKQTlsSession& operator=(const TKQTlsSession&) = delete;

    // One handshake step over what PutInput has given so far; raises
    // ETcpTlsError naming why it failed (a certificate that does not verify
    // says why: expired, unknown issuer, name mismatch).
    TStep Handshake();

    // Ciphertext received from the peer.
    void PutInput(const char* data, size_t size);
    // Decrypts into buffer: the bytes written (0 when more input is needed).
    // closed is set once the peer has ended the TLS stream (close_notify).
    // Raises ETcpTlsError when the stream is broken.
    size_t Read(char* buffer, size_t size, bool& closed);
    // Encrypts plain text; the records wait in the output queue.
    void Write(std::string_view plain);
    // Queues the close_notify alert.
    void Shutdown();

    // Moves the queued ciphertext to out (appending). True when there was any.
    bool TakeOutput(std::string& out);
    bool HasOutput() const;

private:
    struct TState;
    void DrainOutputLocked();

    mutable std::mutex lock_;
    std::unique_ptr<TState> state_;
};

}  // namespace ostrel
