#include <ostrel/transport/KQTlsSession.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string>

#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/transport/KQTcpClient.h>

namespace ostrel {

namespace {

const char* const kSetupFailed = "TLS set-up failed: %s";
const char* const kCaFileFailed = "TLS: cannot load the CA file \"%s\": %s";
const char* const kCertFailed = "TLS: cannot load the client certificate \"%s\": %s";
const char* const kKeyFailed = "TLS: cannot load the client key \"%s\": %s";
const char* const kKeyWithoutCert = "TLS: a client key needs its certificate (tls.cert) and the other way round";
const char* const kHandshakeFailed = "TLS handshake failed: %s";
const char* const kVerifyFailed = "TLS handshake failed: the broker's certificate did not verify: %s";
const char* const kStreamFailed = "TLS stream failed: %s";
const char* const kClosedInHandshake = "the peer closed the connection";

// The reasons OpenSSL queued on this thread, oldest first; the queue is emptied.
std::string TakeErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("unknown error") : text;
}

bool IsIpAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

struct TKQTlsSession::TState {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* input = nullptr;   // ciphertext from the peer; owned by ssl
    BIO* output = nullptr;  // ciphertext for the peer; owned by ssl
    std::string queued;     // drained from output, not yet taken
    bool verify = true;

    ~TState() {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
    }
};

TKQTlsSession::TKQTlsSession(const TKQTlsOptions& options, const std::string& host)
    : state_(std::make_unique<TState>()) {
    ERR_clear_error();
    TState& s = *state_;
    s.verify = options.Verify;
    s.context = SSL_CTX_new(TLS_client_method());
    if (s.context == nullptr) throw ETcpTlsError(fmt::sprintf(kSetupFailed, TakeErrors()), 0);
    SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
    if (options.Verify) {
        SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER, nullptr);
        const int loaded = options.CaFile.empty()
                               ? SSL_CTX_set_default_verify_paths(s.context)
                               : SSL_CTX_load_verify_locations(s.context, options.CaFile.c_str(), nullptr);
        if (loaded != 1) throw EConfigurationException(fmt::sprintf(kCaFileFailed, options.CaFile, TakeErrors()));
    } else {
        SSL_CTX_set_verify(s.context, SSL_VERIFY_NONE, nullptr);
    }
    if (options.CertFile.empty() != options.KeyFile.empty()) throw EConfigurationException(kKeyWithoutCert);
    if (!options.CertFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(s.context, options.CertFile.c_str()) != 1)
            throw EConfigurationException(fmt::sprintf(kCertFailed, options.CertFile, TakeErrors()));
        if (SSL_CTX_use_PrivateKey_file(s.context, options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(s.context) != 1)
            throw EConfigurationException(fmt::sprintf(kKeyFailed, options.KeyFile, TakeErrors()));
    }

    s.ssl = SSL_new(s.context);
    s.input = BIO_new(BIO_s_mem());
    s.output = BIO_new(BIO_s_mem());
    if (s.ssl == nullptr || s.input == nullptr || s.output == nullptr) {
        if (s.input != nullptr) BIO_free(s.input);
        if (s.output != nullptr) BIO_free(s.output);
        throw ETcpTlsError(fmt::sprintf(kSetupFailed, TakeErrors()), 0);
    }
    // An empty memory buffer means "no data yet", not the end of the stream.
    BIO_set_mem_eof_return(s.input, -1);
    SSL_set_bio(s.ssl, s.input, s.output);
    SSL_set_connect_state(s.ssl);
    const bool ip = IsIpAddress(host);
    // Names go in the SNI extension; an address is checked as an address.
    if (!ip && SSL_set_tlsext_host_name(s.ssl, host.c_str()) != 1)
        throw ETcpTlsError(fmt::sprintf(kSetupFailed, TakeErrors()), 0);
    if (options.Verify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
        const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) throw ETcpTlsError(fmt::sprintf(kSetupFailed, TakeErrors()), 0);
        // Names are matched against the subjectAltName only, never the
        // subject's CN (RFC 6125); an address only against IP entries.
        X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    }
}

TKQTlsSession::~TKQTlsSession() = default;

void TKQTlsSession::DrainOutputLocked() {
    char buffer[16 * 1024];
    for (;;) {
        const int n = BIO_read(state_->output, buffer, sizeof buffer);
        if (n <= 0) break;
        state_->queued.append(buffer, static_cast<size_t>(n));
    }
}

TKQTlsSession::TStep TKQTlsSession::Handshake() {
    std::lock_guard<std::mutex> guard(lock_);
    ERR_clear_error();
    const int result = SSL_do_handshake(state_->ssl);
    DrainOutputLocked();
    if (result == 1) return TStep::Done;
    const int error = SSL_get_error(state_->ssl, result);
    if (error == SSL_ERROR_WANT_READ) return TStep::WantInput;
    const long verified = SSL_get_verify_result(state_->ssl);
    if (state_->verify && verified != X509_V_OK)
        throw ETcpTlsError(fmt::sprintf(kVerifyFailed, X509_verify_cert_error_string(verified)), 0);
    throw ETcpTlsError(fmt::sprintf(kHandshakeFailed, error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN
                                                          ? std::string(kClosedInHandshake)
                                                          : TakeErrors()),
                       0);
}

void TKQTlsSession::PutInput(const char* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
        const int written = BIO_write(state_->input, data, chunk);
        if (written <= 0) throw ETcpTlsError(fmt::sprintf(kStreamFailed, TakeErrors()), 0);
        data += written;
        size -= static_cast<size_t>(written);
    }
}

size_t TKQTlsSession::Read(char* buffer, size_t size, bool& closed) {
    std::lock_guard<std::mutex> guard(lock_);
    closed = false;
    ERR_clear_error();
    size_t total = 0;
    while (total < size) {
        size_t got = 0;
        const int result = SSL_read_ex(state_->ssl, buffer + total, size - total, &got);
        // Reading may answer the peer (a key update): that goes out in order too.
        DrainOutputLocked();
        if (result == 1) {
            total += got;
            continue;
        }
        const int error = SSL_get_error(state_->ssl, result);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            closed = true;
            break;
        }
        if (total > 0) break;  // the error shows again on the next read
        throw ETcpTlsError(fmt::sprintf(kStreamFailed, TakeErrors()), 0);
    }
    return total;
}

void TKQTlsSession::Write(std::string_view plain) {
    std::lock_guard<std::mutex> guard(lock_);
    ERR_clear_error();
    while (!plain.empty()) {
        size_t written = 0;
        // Memory output never blocks: every record is made at once.
        if (SSL_write_ex(state_->ssl, plain.data(), plain.size(), &written) != 1)
            throw ETcpTlsError(fmt::sprintf(kStreamFailed, TakeErrors()), 0);
        plain.remove_prefix(written);
        DrainOutputLocked();
    }
}

void TKQTlsSession::Shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    ERR_clear_error();
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
    DrainOutputLocked();
}

bool TKQTlsSession::TakeOutput(std::string& out) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_->queued.empty()) return false;
    if (out.empty())
        out.swap(state_->queued);
    else
        out.append(state_->queued);
    state_->queued.clear();
    return true;
}

bool TKQTlsSession::HasOutput() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !state_->queued.empty();
}

}  // namespace ostrel
