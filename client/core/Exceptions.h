#pragma once
// The one exception family of Ostrel and Tallivar. Everything derives from
// ostrel::Exception, which carries the message text.
//
// Catch order for callers of the library:
//   EKQStompServerErrorMessage / EKQStompClientConnectError / ... (EKQStompError)
//   EIllegalStateException, EIllegalArgumentException, ...          (EMQException)
//   ENoMessageTransformer, EDuplicateConsumerIDException             (Exception)
//   Exception
#include <stdexcept>
#include <string>

namespace ostrel {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

#define OSTREL_DECLARE_EXCEPTION(Name, Base)                                     \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(const std::string& message) : Base(message) {}             \
    };

// General helpers' errors.
OSTREL_DECLARE_EXCEPTION(EConvertError, Exception)
OSTREL_DECLARE_EXCEPTION(ERangeError, Exception)
OSTREL_DECLARE_EXCEPTION(EIntOverflow, Exception)
OSTREL_DECLARE_EXCEPTION(EAssertionFailed, Exception)
OSTREL_DECLARE_EXCEPTION(EArgumentOutOfRange, Exception)
OSTREL_DECLARE_EXCEPTION(EIntfCastError, Exception)

// The messaging library's family.
OSTREL_DECLARE_EXCEPTION(EMQException, Exception)
OSTREL_DECLARE_EXCEPTION(EIllegalStateException, EMQException)
OSTREL_DECLARE_EXCEPTION(EUnsupportedOperationException, EMQException)
OSTREL_DECLARE_EXCEPTION(EIllegalArgumentException, EMQException)
OSTREL_DECLARE_EXCEPTION(EConfigurationException, EMQException)
OSTREL_DECLARE_EXCEPTION(EKQStompError, EMQException)
OSTREL_DECLARE_EXCEPTION(EKQStompClientConnectError, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQNoCommAdapterInstalled, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQReservedProperty, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQStompClientNotConnectedError, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQStompInvalidTransactionIdError, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQStompServerErrorMessage, EKQStompError)
OSTREL_DECLARE_EXCEPTION(EKQStompServerHeartbeatMissing, EKQStompError)

// Outside the EMQException branch on purpose: a handler for EMQException does
// not catch these.
OSTREL_DECLARE_EXCEPTION(ENoMessageTransformer, Exception)
OSTREL_DECLARE_EXCEPTION(EDuplicateConsumerIDException, Exception)

#undef OSTREL_DECLARE_EXCEPTION

// Internal precondition check; raises EAssertionFailed("Assertion failure").
[[noreturn]] void AssertionFailure();
inline void Assert(bool condition) {
    if (!condition) AssertionFailure();
}

}  // namespace ostrel
