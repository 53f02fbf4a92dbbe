// stomp+ssl against the private RabbitMQ's TLS listener, which asks for a
// client certificate (scripts/rabbitmq makes the CA and certificates).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/DeadPort.h"
#include "tests/support/ErrorText.h"
#include "tests/support/FakeStompBroker.h"
#include "tests/support/RabbitMQ.h"

using namespace ostrel;
using ostrel::testing::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class TlsRabbitTest : public ostrel::testing::RabbitMQTest {
protected:
    void SetUp() override {
        RabbitMQTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* port = std::getenv("OSTREL_TEST_STOMP_TLS_PORT");
        const char* dir = std::getenv("OSTREL_TEST_TLS_DIR");
        ASSERT_TRUE(port != nullptr && dir != nullptr)
            << "OSTREL_TEST_STOMP_TLS_PORT and OSTREL_TEST_TLS_DIR name the node's TLS listener and certificates";
        tlsPort_ = port;
        dir_ = dir;
    }
    void TearDown() override { WaitForDeferredReleases(); }

    // The TLS URL of the node for host, trusting ca and presenting the client
    // certificate unless client is false; extra is appended to the query.
    std::string TlsUrl(const std::string& host, const std::string& extra = "", const std::string& ca = "ca.pem",
                       bool client = true, const std::string& port = "") const {
        std::string url =
            "stomp+ssl://" + host + ":" + (port.empty() ? tlsPort_ : port) + "?connect.accept-version=1.2";
        if (!ca.empty()) url += "&tls.ca=" + dir_ + "/" + ca;
        if (client) url += "&tls.cert=" + dir_ + "/client.pem&tls.key=" + dir_ + "/client.key";
        return url + extra;
    }

    // Sends text to a new queue and reads it back through one connection,
    // which first stays idle for idleMs.
    void RoundTrip(const std::string& url, const std::string& text, int64_t idleMs = 0) {
        TKQConnectionFactory factory(User(), Password(), url);
        const IConnectionPtr connection = factory.CreateConnection();
        std::dynamic_pointer_cast<IFailoverOption>(connection)->SetEnableFailoverProtocol(true);
        connection->Start();
        SleepMs(idleMs);
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto queue = session->CreateQueue(UniqueName("tls"));
        const auto consumer = session->CreateConsumer(queue);
        session->CreateProducer(queue)->Send(session->CreateTextMessage(text));
        const auto received = std::dynamic_pointer_cast<ITextMessage>(consumer->Receive(10000));
        ASSERT_NE(nullptr, received);
        EXPECT_EQ(text, received->GetText());
        connection->Close();
    }

    std::string tlsPort_;
    std::string dir_;
};

TEST_F(TlsRabbitTest, SendsAndReceivesOverTlsAtStomp12) {
    RoundTrip(TlsUrl("localhost"), "over tls");
    // A body of many TLS records, and the connection's level.
    RoundTrip(TlsUrl("localhost"), std::string(300000, 'x'));
    // Automatic heart-beats go through the TLS engine too: RabbitMQ, which
    // drops a client that owes it beats, keeps an idle connection.
    RoundTrip(TlsUrl("localhost", "&connect.heart-beat=1000,1000&heartbeat.auto=true"), "after a pause", 4000);
    TKQConnectionFactory factory(User(), Password(), TlsUrl("localhost"));
    const IConnectionPtr connection = factory.CreateConnection();
    connection->Start();
    const auto info = std::dynamic_pointer_cast<IConnectionInfo>(connection);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(STOMP_VERSION_1_2, info->GetStompVersion());
    EXPECT_THAT(info->GetServer(), ::testing::StartsWith("RabbitMQ/"));
    connection->Close();
}

// A broker that does not verify, or a client without the certificate the
// listener asks for, never gets the login.
TEST_F(TlsRabbitTest, RefusedAsTheCertificatesSay) {
    struct TCase {
        const char* name;
        std::string url;
        const char* error;
    };
    const TCase cases[] = {
        {"unknown CA", TlsUrl("localhost", "", "other-ca.pem"),
         "the broker's certificate did not verify: self-signed certificate in certificate chain"},
        {"system CA store", TlsUrl("localhost", "", ""),
         "the broker's certificate did not verify: self-signed certificate in certificate chain"},
        {"wrong host name", TlsUrl("127.0.0.1"), "the broker's certificate did not verify: IP address mismatch"},
        {"no client certificate", TlsUrl("localhost", "", "ca.pem", false), "certificate required"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TKQConnectionFactory factory(User(), Password(), c.url);
        const std::string error = ErrorText<EMQException>([&] { factory.CreateConnection()->Start(); });
        EXPECT_THAT(error, HasSubstr(c.error));
        EXPECT_THAT(error, Not(HasSubstr(Password())));
    }
}

// For tests only: verification off takes any certificate.
TEST_F(TlsRabbitTest, VerificationOffTakesAnUnknownIssuer) {
    RoundTrip(TlsUrl("127.0.0.1", "&tls.verify=false", "other-ca.pem"), "unverified");
}

TEST_F(TlsRabbitTest, FailoverGoesFromADeadTlsMemberToALiveOne) {
    ostrel::testing::TDeadPort dead;
    RoundTrip("failover:(" + TlsUrl("localhost", "", "ca.pem", true, std::to_string(dead.Port())) + "," +
                  TlsUrl("localhost") + ")?randomize=false&initialReconnectDelay=10&maxReconnectAttempts=3",
              "after failover");
}

// A failover list with a stomp+ssl member hands the login to a plain member
// only when the URL allows the downgrade, and even then never once a TLS
// member failed its handshake (the plain member here answers any CONNECT).
TEST_F(TlsRabbitTest, FailoverNeverDowngradesTlsUnasked) {
    ostrel::testing::TFakeStompBroker plain;
    plain.Start();
    const auto start = [&](const std::string& url) {
        TKQConnectionFactory factory(User(), Password(), url);
        const IConnectionPtr connection = factory.CreateConnection();
        std::dynamic_pointer_cast<IFailoverOption>(connection)->SetEnableFailoverProtocol(true);
        connection->Start();
    };
    const std::string options = ")?randomize=false&initialReconnectDelay=10&maxReconnectAttempts=3";
    EXPECT_THAT(ErrorText<EConfigurationException>(
                    [&] { start("failover:(" + TlsUrl("localhost") + "," + plain.GetUrl() + options); }),
                HasSubstr("mixes stomp+ssl and plain stomp members"));
    const std::string error = ErrorText<EMQException>([&] {
        start("failover:(" + TlsUrl("localhost", "", "other-ca.pem") + "," + plain.GetUrl() + options +
              "&allowTlsDowngrade=true");
    });
    EXPECT_THAT(error, HasSubstr("Reached 3 reconnect attempts; last failure: TLS handshake failed: the broker's "
                                 "certificate did not verify: self-signed certificate in certificate chain"));
    EXPECT_THAT(error, Not(HasSubstr(Password())));
    EXPECT_EQ(0u, plain.ConnectionCount());
    // Allowed, an unreachable TLS member gives way to the plain one.
    ostrel::testing::TDeadPort dead;
    RoundTrip("failover:(" + TlsUrl("localhost", "", "ca.pem", true, std::to_string(dead.Port())) + "," + Url() +
                  options + "&allowTlsDowngrade=true",
              "downgraded");
}

}  // namespace
