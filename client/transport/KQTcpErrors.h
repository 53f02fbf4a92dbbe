#pragma once
// The errors of the TCP layer under the communication adapter. They reach
// callers of the messaging API when the socket fails after connecting (a
// send, a receive or an acknowledgement on a broken connection), so they are
// public although the TCP client itself is not. They belong to the messaging
// library's family: a handler for EMQException catches them too.
#include <string>

#include <ostrel/core/Export.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

/// Every error of the TCP layer: the socket failed or the broker dropped the
/// connection. An EMQException, so that a handler for the library's errors
/// catches a broken connection as well; catch this (before EMQException) to
/// tell a broken socket apart, and ETcpSocketError for its errno value.
class OSTREL_EXPORT ETcpError : public EMQException {
public:
    using EMQException::EMQException;
};

/// An operating-system call failed; GetErrorCode is its errno value (0 when
/// the failure has no errno, such as an unresolvable host).
class OSTREL_EXPORT ETcpSocketError : public ETcpError {
public:
    /// An error with this message text and errno value.
    ETcpSocketError(const std::string& message, int errorCode) : ETcpError(message), errorCode_(errorCode) {}
    int GetErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

/// Connect failed: bad target, name resolution, refusal or connect time-out.
class OSTREL_EXPORT ETcpConnectError : public ETcpSocketError {
public:
    using ETcpSocketError::ETcpSocketError;
};

/// TLS failed: a handshake whose text says why (the broker's certificate did
/// not verify: expired, unknown issuer, a name that no subjectAltName entry
/// matches) or a broken TLS stream. Options that cannot be used (an unreadable
/// CA file, certificate or key) raise EConfigurationException instead.
class OSTREL_EXPORT ETcpTlsError : public ETcpConnectError {
public:
    using ETcpConnectError::ETcpConnectError;
};

/// The send time-out passed before all bytes were handed to the system.
class OSTREL_EXPORT ETcpWriteTimeout : public ETcpSocketError {
public:
    using ETcpSocketError::ETcpSocketError;
};

/// Automatic heart-beats (URL option heartbeat.auto=true): nothing came from
/// the broker, neither a frame nor a heart-beat, for more than twice the
/// negotiated incoming interval and a margin of one more interval (at least
/// 1000 ms), so the connection was closed as lost. A
/// read, a write or a receipt wait that the close interrupts raises it too.
class OSTREL_EXPORT ETcpHeartbeatTimeout : public ETcpError {
public:
    using ETcpError::ETcpError;
};

/// The peer closed the connection and no buffered bytes satisfy the read.
class OSTREL_EXPORT ETcpConnClosedGracefully : public ETcpError {
public:
    using ETcpError::ETcpError;
};

/// The operation needs a connection and there is none (never connected, or
/// the connection was closed).
class OSTREL_EXPORT ETcpNotConnected : public ETcpError {
public:
    using ETcpError::ETcpError;
};

}  // namespace ostrel
