// A broker that misbehaves on the wire, met where a user meets it: while the
// connection waits for CONNECTED, while a consumer is made and its RECEIPT
// awaited, in each synchronous receive, and on the receive thread that feeds
// message listeners. Every call returns within the time-outs of the frame
// reader (5 s inside a frame) with the error the reader gives, and the client
// closes its end: what follows a broken frame cannot be read as frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/fault/AllocationProbe.h"
#include "tests/fault/FaultFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;

namespace {

struct TFault {
    const char* Name;
    std::string Bytes;  // sent where the client waits for a frame
    bool Close;         // then the broker closes the socket
    TErrorKind Kind;
    std::string Message;
    bool TimesOut;  // the error comes once the frame has not ended 5 s after its first octet
};

const std::string kInsideFrame = "Timed out inside a frame: not complete within 5000 ms of its first octet, ";

const TFault kStopsInsideTheHeader{"StopsInsideTheHeader",
                                   "MESSAGE\ndestination:/queue/a\n",
                                   false,
                                   TErrorKind::Stomp,
                                   kInsideFrame + "in the header after 29 octets: MESSAGE\ndestination:/queue/a\n",
                                   true};
const TFault kStopsInsideTheBody{"StopsInsideTheBody",        "MESSAGE\ncontent-length:10\n\nabcd",
                                 false,                       TErrorKind::Stomp,
                                 kInsideFrame + "4 of 10 body octets read", true};
const TFault kStopsBeforeTheTerminator{"StopsBeforeTheTerminator",   "MESSAGE\ncontent-length:3\n\nabc",
                                       false,                        TErrorKind::Stomp,
                                       kInsideFrame + "body read, its NUL not yet", true};
// More than a frame may carry: refused before anything is taken for it.
const TFault kHugeContentLength{"HugeContentLength",
                                "MESSAGE\ncontent-length:2147483647\n\nabc",
                                false,
                                TErrorKind::Stomp,
                                "Frame body of 2147483647 octets announced; the limit is 134217728 octets (maxBodyLength)",
                                false};
// Not a 32-bit count: named as such.
const TFault kContentLengthBeyond32Bits{"ContentLengthBeyond32Bits",
                                        std::string("MESSAGE\ncontent-length:99999999999\n\nabc\0\n", 41),
                                        false,
                                        TErrorKind::Stomp,
                                        "Invalid content-length \"99999999999\"",
                                        false};
const TFault kNegativeContentLength{"NegativeContentLength",
                                    std::string("MESSAGE\ncontent-length:-5\n\n\0\n", 29),
                                    false,
                                    TErrorKind::Stomp,
                                    "Invalid content-length \"-5\"",
                                    false};
const TFault kGarbage{"Garbage",
                      std::string("GARBAGE\nx:y\n\n\0\n", 16),
                      false,
                      TErrorKind::Stomp,
                      "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #71\r\n"
                      "Frame header: \r\nGARBAGE\nx:y\n\n",
                      false};
// Header text is UTF-8 on the wire too: an ill-formed octet becomes U+FFFD.
const TFault kBinaryGarbage{"BinaryGarbage",
                            "\x01\x02\xff\n\n",
                            false,
                            TErrorKind::Stomp,
                            "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #1\r\n"
                            "Frame header: \r\n\x01\x02\xEF\xBF\xBD\n\n",
                            false};
const TFault kBadTerminator{"BadTerminator",
                            "MESSAGE\ncontent-length:3\n\nabcX\n",
                            false,
                            TErrorKind::Stomp,
                            "Invalid trailing END_SEP byte #88 (expected #0).",
                            false};
const TFault kEndlessLine{"EndlessLine", std::string(20000, 'M'), false, TErrorKind::Stomp,
                          "Header line longer than 16384 octets: " + std::string(40, 'M') + "...", false};
const TFault kClosesInsideAFrame{"ClosesInsideAFrame",         "MESSAGE\ndestination:/queue/a\n", true,
                                 TErrorKind::ClosedGracefully, "Connection closed gracefully.",   false};
const TFault kCloses{"Closes", "", true, TErrorKind::ClosedGracefully, "Connection closed gracefully.", false};
// An ERROR of 1 GiB answering CONNECT: refused by the body limit before any of it is read.
const TFault kHugeError{"HugeError",
                        "ERROR\nmessage:too big\ncontent-length:1073741824\n\nabc",
                        false,
                        TErrorKind::Stomp,
                        "Frame body of 1073741824 octets announced; the limit is 134217728 octets (maxBodyLength)",
                        false};

// Where the client meets the fault.
enum class TPoint {
    Connect,              // the answer to CONNECT
    ReceiptWait,          // the answer to a SUBSCRIBE that asks for a receipt
    ReceiptWaitThread,    // the same while the receive thread runs for a listener
    Receive,              // Receive(1000)
    ReceiveWithoutLimit,  // Receive()
    ReceiveNoWait,
    Listener,  // the receive thread; the exception listener is told
};

const char* PointName(TPoint point) {
    switch (point) {
        case TPoint::Connect:
            return "Connect";
        case TPoint::ReceiptWait:
            return "ReceiptWait";
        case TPoint::ReceiptWaitThread:
            return "ReceiptWaitThread";
        case TPoint::Receive:
            return "Receive";
        case TPoint::ReceiveWithoutLimit:
            return "ReceiveWithoutLimit";
        case TPoint::ReceiveNoWait:
            return "ReceiveNoWait";
        default:
            return "Listener";
    }
}

struct TCase {
    TPoint Point;
    TFault Fault;
};

void PrintTo(const TCase& c, std::ostream* out) { *out << PointName(c.Point) << "/" << c.Fault.Name; }

std::vector<TCase> Cases() {
    std::vector<TCase> cases;
    // Every fault in a synchronous receive, where frames are read on the caller's thread.
    for (const TFault& fault : {kStopsInsideTheHeader, kStopsInsideTheBody, kStopsBeforeTheTerminator,
                                kHugeContentLength, kContentLengthBeyond32Bits, kNegativeContentLength, kGarbage,
                                kBinaryGarbage, kBadTerminator, kEndlessLine, kClosesInsideAFrame, kCloses})
        cases.push_back({TPoint::Receive, fault});
    // The other points read with the same reader; what differs is how the error reaches the user.
    for (const TFault& fault : {kStopsInsideTheHeader, kGarbage, kClosesInsideAFrame, kCloses, kHugeError})
        cases.push_back({TPoint::Connect, fault});
    for (const TFault& fault : {kStopsInsideTheBody, kGarbage, kCloses}) cases.push_back({TPoint::ReceiptWait, fault});
    for (const TFault& fault : {kGarbage, kCloses}) cases.push_back({TPoint::ReceiptWaitThread, fault});
    for (const TFault& fault : {kGarbage, kCloses}) cases.push_back({TPoint::ReceiveWithoutLimit, fault});
    for (const TFault& fault : {kStopsBeforeTheTerminator, kGarbage, kCloses})
        cases.push_back({TPoint::ReceiveNoWait, fault});
    for (const TFault& fault : {kStopsInsideTheBody, kGarbage, kEndlessLine, kBadTerminator, kCloses})
        cases.push_back({TPoint::Listener, fault});
    return cases;
}

class WireFaultTest : public ApiFakeTest, public ::testing::WithParamInterface<TCase> {
protected:
    void TearDown() override {
        consumer.reset();
        other.reset();
        session.reset();
        connection.reset();
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }

    static void Play(TFakeConnection& target, const TFault& fault) {
        if (!fault.Bytes.empty()) target.SendRaw(fault.Bytes);
        if (fault.Close) target.Close();
    }

    // Connected, with a session and a consumer of queue "q" subscribed.
    void Subscribed(const std::string& query = "") {
        connection = StartedConnection(query);
        session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
        consumer = session->CreateConsumer(session->CreateQueue("q"));
        ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
    }

    // How long a call may take: the read's own wait, the 5 s inside a
    // frame when the fault times out, and room for a slow machine.
    static std::chrono::milliseconds Limit(const TFault& fault, int32_t ownWaitMs) {
        return std::chrono::milliseconds(ownWaitMs + (fault.TimesOut ? 5000 : 0) + 4000);
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageConsumerPtr consumer;
    IMessageConsumerPtr other;
};

TEST_P(WireFaultTest, ErrorSurfacesWithinTheTimeOutsAndTheClientClosesItsEnd) {
    const TFault& fault = GetParam().Fault;
    std::string message;
    std::chrono::milliseconds took{0};
    std::chrono::milliseconds limit = Limit(fault, 0);
    std::string expected = fault.Message;

    switch (GetParam().Point) {
        case TPoint::Connect: {
            Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
                if (frame.Command != "CONNECT") return false;
                Play(target, fault);
                return true;
            });
            connection = NewConnection();
            const auto start = SteadyClock::now();
            message = ErrorText<EMQException>([&] { connection->Start(); });
            took = Since(start);
            expected = "The connection has failed due to a transport problem: " + fault.Message;
            // The connect's own time-out ends a frame it is still reading.
            if (fault.TimesOut)
                expected.replace(expected.find(kInsideFrame), kInsideFrame.size(),
                                 "Timed out inside a frame: not complete when the 5000 ms to read it ran out, ");
            break;
        }
        case TPoint::ReceiptWait:
        case TPoint::ReceiptWaitThread: {
            const bool thread = GetParam().Point == TPoint::ReceiptWaitThread;
            std::atomic<int> subscribes{0};
            Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
                if (frame.Command != "SUBSCRIBE") return false;
                // With a listener, its own subscription is answered as usual.
                if (thread && subscribes++ == 0) return false;
                Play(target, fault);
                return true;
            });
            connection = StartedConnection("?subscribe.receipt=true");
            session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
            if (thread) {
                other = session->CreateConsumer(session->CreateQueue("other"));
                other->SetMessageListener(std::make_shared<TRecordingListener>());
                ASSERT_TRUE(connection->GetCommAdapter().IsReceiveThreadRunning());
            }
            const auto start = SteadyClock::now();
            message = RaisedAs(fault.Kind, [&] { session->CreateConsumer(session->CreateQueue("q")); });
            took = Since(start);
            limit = Limit(fault, 0);
            break;
        }
        case TPoint::Receive:
        case TPoint::ReceiveWithoutLimit: {
            Subscribed();
            Play(*Broker.Connection(0), fault);
            const auto start = SteadyClock::now();
            if (GetParam().Point == TPoint::Receive) {
                // Each receive keeps its own time-out, however the frame
                // dribbles in; the frame's deadline ends it in the end.
                message = RaisedAs(fault.Kind, [&] {
                    while (Since(start) < std::chrono::seconds(20)) {
                        const auto call = SteadyClock::now();
                        EXPECT_EQ(nullptr, consumer->Receive(1000));
                        EXPECT_LE(Since(call), std::chrono::milliseconds(1000 + 4000));
                    }
                });
                limit = Limit(fault, 1000);
            } else {
                message = RaisedAs(fault.Kind, [&] { consumer->Receive(); });
            }
            took = Since(start);
            break;
        }
        case TPoint::ReceiveNoWait: {
            Subscribed();
            Play(*Broker.Connection(0), fault);
            // Polls until the fault has arrived: nothing waiting is no error,
            // but an ended stream or a broken frame must be one.
            const auto start = SteadyClock::now();
            message = RaisedAs(fault.Kind, [&] {
                while (Since(start) < std::chrono::seconds(20)) {
                    EXPECT_EQ(nullptr, consumer->ReceiveNoWait());
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            took = Since(start);
            break;
        }
        case TPoint::Listener: {
            Subscribed();
            const auto errors = std::make_shared<TRecordingExceptionListener>();
            connection->SetExceptionListener(errors);
            const auto messages = std::make_shared<TRecordingListener>();
            consumer->SetMessageListener(messages);
            const auto start = SteadyClock::now();
            Play(*Broker.Connection(0), fault);
            ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }, std::chrono::seconds(20)));
            took = Since(start);
            message = errors->Text(0);
            EXPECT_EQ(fault.Kind == TErrorKind::Stomp ? fault.Message
                                                      : "The connection to the broker was lost: " + fault.Message,
                      message);
            expected = message;
            // Told once, on the thread that feeds the listeners.
            EXPECT_NE(std::this_thread::get_id(), errors->Thread(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(1u, errors->Count());
            EXPECT_EQ(0u, messages->Count());
            EXPECT_TRUE(WaitUntil([&] { return !connection->GetCommAdapter().IsReceiveThreadRunning(); }));
            break;
        }
    }

    EXPECT_EQ(expected, message) << "raised as " << KindName(fault.Kind) << " expected";
    EXPECT_LE(took, limit);
    if (fault.TimesOut) {
        EXPECT_GE(took, std::chrono::milliseconds(4500));
    }
    // The client has closed its end, and says it is no longer connected.
    const size_t last = Broker.ConnectionCount() - 1;
    EXPECT_TRUE(Broker.Connection(last)->WaitClosed());
    EXPECT_FALSE(connection->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Faults, WireFaultTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             return std::string(PointName(info.param.Point)) + "_" + info.param.Fault.Name;
                         });

class AcceptFaultTest : public WireFaultTest {};

// Closed before the CONNECT frame could even be read: the write or the read
// that follows finds the socket gone, whichever comes first.
TEST_F(AcceptFaultTest, ABrokerThatClosesOnAcceptFailsTheStartAtOnce) {
    Broker.OnAccept([](TFakeConnection& target) { target.Close(); });
    connection = NewConnection();
    const auto start = SteadyClock::now();
    const std::string message = ErrorText<EMQException>([&] { connection->Start(); });
    EXPECT_LE(Since(start), std::chrono::milliseconds(4000));
    EXPECT_THAT(message, ::testing::StartsWith("The connection has failed due to a transport problem: "));
    EXPECT_FALSE(connection->IsConnected());
}

class HugeContentLengthTest : public WireFaultTest {};

// A body is read as its octets arrive: what a broker announces costs
// nothing, what it sends costs about what it is, and no more than the limit
// of a frame's body (here the URL's maxBodyLength) in any case.
TEST_F(HugeContentLengthTest, ABodyCostsWhatArrivesAndNeverMoreThanTheLimit) {
    constexpr size_t kLimit = 8 << 20;
    struct TCase {
        std::string Header;  // the frame's start
        size_t Arrives;      // body octets sent after it
        std::string Error;
    };
    const std::vector<TCase> cases = {
        {"MESSAGE\ncontent-length:8000000\n\n", 3, kInsideFrame + "3 of 8000000 body octets read"},
        {"MESSAGE\ncontent-length:8000000\n\n", 4 << 20, kInsideFrame + "4194304 of 8000000 body octets read"},
        {"MESSAGE\ncontent-length:8388609\n\n", 3,
         "Frame body of 8388609 octets announced; the limit is 8388608 octets (maxBodyLength)"},
        {"MESSAGE\n\n", 24 << 20, "Frame body without content-length longer than 8388608 octets"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Header + std::to_string(c.Arrives));
        Subscribed("?maxBodyLength=" + std::to_string(kLimit));
        const std::string octets = c.Header + std::string(c.Arrives, 'x');
        ResetLargestAllocation();
        // Sent beside the receive: the socket holds less than that.
        const auto target = Broker.Connection(Broker.ConnectionCount() - 1);
        std::thread sender([&] { target->SendRaw(octets); });
        const auto start = SteadyClock::now();
        EXPECT_EQ(c.Error, ErrorText<EKQStompError>([&] {
                      while (Since(start) < std::chrono::seconds(20)) consumer->Receive(1000);
                  }));
        sender.join();
        EXPECT_LT(LargestAllocation(), std::min(2 * c.Arrives, kLimit) + (size_t{1} << 20));
        consumer.reset();
        session.reset();
        connection.reset();
    }
}

}  // namespace
