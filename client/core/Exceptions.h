#pragma once
// The one exception family of Ostrel and Tallivar. Everything derives from
// ostrel::Exception, which carries the message text.
//
// Catch order for callers of the library (most specific first):
//   EKQStompServerErrorMessage / EKQStompClientConnectError / ... (EKQStompError)
//   ETcpError and its kinds (<ostrel/transport/KQTcpErrors.h>):    (EMQException)
//     socket errors after connecting
//   EIllegalStateException, EIllegalArgumentException, ...          (EMQException)
//   EMQException
//   ENoMessageTransformer, EDuplicateConsumerIDException             (Exception)
//   Exception: also range checks, conversions
//   std::exception
#include <stdexcept>
#include <string>

#include <ostrel/core/Export.h>

namespace ostrel {

/// The root of the family: every error the library raises on purpose is one,
/// and its message text is what(). Raised on the thread that made the call;
/// an exception object is a value, owned by whoever catches it.
class OSTREL_EXPORT Exception : public std::runtime_error {
public:
    /// An error with this message text.
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    /// The message text, as what().
    std::string Message() const { return what(); }
};

// A doc comment cannot be a line comment inside the macro.
#define OSTREL_DECLARE_EXCEPTION(Name, Base)                         \
    class OSTREL_EXPORT Name : public Base {                         \
    public:                                                          \
        /** An error with this message text. */                      \
        explicit Name(const std::string& message) : Base(message) {} \
    };

// General helpers' errors.
/// Text that does not read as the number or value asked for.
OSTREL_DECLARE_EXCEPTION(EConvertError, Exception)
/// A value that does not fit where it goes (a checked narrowing, a priority
/// or time to live out of range at a send).
OSTREL_DECLARE_EXCEPTION(ERangeError, Exception)
/// Checked integer arithmetic that would overflow.
OSTREL_DECLARE_EXCEPTION(EIntOverflow, Exception)
/// A broken internal precondition, "Assertion failure": a bug, not bad input.
OSTREL_DECLARE_EXCEPTION(EAssertionFailed, Exception)
/// An index or argument outside its range, such as a list index.
OSTREL_DECLARE_EXCEPTION(EArgumentOutOfRange, Exception)
/// An object that must offer an interface does not, such as the topic of a
/// subscriber whose destination is not a topic.
OSTREL_DECLARE_EXCEPTION(EIntfCastError, Exception)

// The messaging library's family.
/// The messaging library's own errors: catch this for everything the
/// messaging API refuses or the broker reports.
OSTREL_DECLARE_EXCEPTION(EMQException, Exception)
/// An operation the object's state does not allow: closed objects, a second
/// client id, a synchronous receive while a listener runs.
OSTREL_DECLARE_EXCEPTION(EIllegalStateException, EMQException)
/// A send without any destination.
OSTREL_DECLARE_EXCEPTION(EUnsupportedOperationException, EMQException)
/// An argument the library or RabbitMQ does not accept: a priority outside
/// 0..255, a message selector, no-local, equal transformation ids.
OSTREL_DECLARE_EXCEPTION(EIllegalArgumentException, EMQException)
/// A factory without broker URL, or with a scheme no adapter supports.
OSTREL_DECLARE_EXCEPTION(EConfigurationException, EMQException)
/// Errors of the STOMP protocol layer: bad frames, missing or wrong receipts,
/// a protocol level too low for the operation.
OSTREL_DECLARE_EXCEPTION(EKQStompError, EMQException)
/// A connect that came back without a connection, or a receive thread that
/// could not be made.
OSTREL_DECLARE_EXCEPTION(EKQStompClientConnectError, EKQStompError)
/// No communication adapter is registered.
OSTREL_DECLARE_EXCEPTION(EKQNoCommAdapterInstalled, EKQStompError)
/// A message property named like a standard STOMP header, refused at send.
OSTREL_DECLARE_EXCEPTION(EKQReservedProperty, EKQStompError)
/// A command on a connection that is not connected.
OSTREL_DECLARE_EXCEPTION(EKQStompClientNotConnectedError, EKQStompError)
/// A transaction command without a transaction id.
OSTREL_DECLARE_EXCEPTION(EKQStompInvalidTransactionIdError, EKQStompError)
/// An ERROR frame of the broker: its "message" header and body. The broker
/// closes the connection after it.
OSTREL_DECLARE_EXCEPTION(EKQStompServerErrorMessage, EKQStompError)
/// The broker's heart-beats are overdue (IHeartbeatSupport::CheckHeartbeat).
OSTREL_DECLARE_EXCEPTION(EKQStompServerHeartbeatMissing, EKQStompError)
/// Automatic recovery (URL option "recovery=true"): told to the exception
/// listener when a loss starts a recovery, and raised by an operation that
/// gave up waiting for the recovery to finish.
OSTREL_DECLARE_EXCEPTION(EKQConnectionInterrupted, EMQException)
/// Automatic recovery: told to the exception listener once the connection is
/// back with every consumer subscribed again. Never raised.
OSTREL_DECLARE_EXCEPTION(EKQConnectionRecovered, EMQException)
/// A commit whose transaction the broker rolled back: the connection was lost
/// while it was open. The session has begun a new transaction.
OSTREL_DECLARE_EXCEPTION(ETransactionRolledBackException, EMQException)

// Outside the EMQException branch on purpose: a handler for EMQException does
// not catch these.
/// A map or object message asked of a session whose connection has no
/// message transformer. Not an EMQException.
OSTREL_DECLARE_EXCEPTION(ENoMessageTransformer, Exception)
/// A second consumer with an id the session already has (a durable
/// subscription name, a temporary queue). Not an EMQException.
OSTREL_DECLARE_EXCEPTION(EDuplicateConsumerIDException, Exception)

#undef OSTREL_DECLARE_EXCEPTION

/// Raises EAssertionFailed("Assertion failure").
[[noreturn]] OSTREL_EXPORT void AssertionFailure();
/// Internal precondition check; raises EAssertionFailed("Assertion failure")
/// when the condition is false.
inline void Assert(bool condition) {
    if (!condition) AssertionFailure();
}

}  // namespace ostrel
