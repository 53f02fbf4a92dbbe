#pragma once
// A test that runs against each real broker in turn: the parameter names the
// broker (INSTANTIATE_TEST_SUITE_P over AllBrokers(), named by BrokerParamName).
//
// RabbitMQ is the private node of OSTREL_TEST_STOMP_PORT, ActiveMQ the broker
// of OSTREL_TEST_ACTIVEMQ_PORT, both on 127.0.0.1 with user guest and the
// library's default password. A broker whose port is not set is skipped,
// unless OSTREL_REQUIRE_RABBITMQ=1 (OSTREL_REQUIRE_ACTIVEMQ=1) makes that a failure.
//
// RestartableBrokerTest uses the broker the test may stop and start again:
// the RabbitMQ node of OSTREL_TEST_RESTART_STOMP_PORT and
// OSTREL_TEST_RESTART_NODE_DIR, the ActiveMQ broker of
// OSTREL_TEST_ACTIVEMQ_RESTART_PORT and OSTREL_TEST_ACTIVEMQ_RESTART_DIR,
// started by the test when it does not answer. Its tests carry the label restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Settings.h>
#include "tests/support/BrokerNames.h"
#include "tests/support/RunProgram.h"

namespace ostrel::testing {

enum class TBroker { RabbitMQ, ActiveMQ };

// The broker's name as the library's errors give it.
inline const char* BrokerName(TBroker broker) { return broker == TBroker::RabbitMQ ? "RabbitMQ" : "ActiveMQ"; }
inline void PrintTo(TBroker broker, std::ostream* out) { *out << BrokerName(broker); }
inline std::vector<TBroker> AllBrokers() { return {TBroker::RabbitMQ, TBroker::ActiveMQ}; }
inline std::string BrokerParamName(const ::testing::TestParamInfo<TBroker>& info) { return BrokerName(info.param); }

// The address and login of a private broker on 127.0.0.1.
class TBrokerEndpoint {
public:
    // stomp://127.0.0.1:PORT followed by suffix (a query, say).
    std::string Url(const std::string& suffix = "") const {
        return "stomp://127.0.0.1:" + std::to_string(port_) + suffix;
    }
    int32_t Port() const { return port_; }
    static std::string User() { return "guest"; }
    const std::string& Password() const { return password_; }
    std::shared_ptr<TKQConnectionFactory> Factory(const std::string& suffix = "") const {
        return std::make_shared<TKQConnectionFactory>(User(), Password(), Url(suffix));
    }

    // A name no other test uses: prefix, "-", a new GUID's hexadecimal digits.
    static std::string UniqueName(const std::string& prefix) { return UniqueBrokerName(prefix); }

protected:
    int32_t port_ = 0;
    std::string password_;
};

class BrokerTest : public ::testing::TestWithParam<TBroker>, public TBrokerEndpoint {
protected:
    void SetUp() override { UseBroker(IsActiveMQ() ? "OSTREL_TEST_ACTIVEMQ_PORT" : "OSTREL_TEST_STOMP_PORT"); }
    void TearDown() override { WaitForDeferredReleases(); }

    // Takes the broker's STOMP port from the environment variable portVariable.
    void UseBroker(const char* portVariable) {
        ReadBrokerPort(portVariable, IsActiveMQ() ? "OSTREL_REQUIRE_ACTIVEMQ" : "OSTREL_REQUIRE_RABBITMQ",
                       BrokerName(), port_);
        password_ = DefaultPassword();
    }

    TBroker Broker() const { return GetParam(); }
    bool IsActiveMQ() const { return GetParam() == TBroker::ActiveMQ; }
    const char* BrokerName() const { return ostrel::testing::BrokerName(GetParam()); }

    // A started connection to the broker's URL with suffix.
    IConnectionPtr Started(const std::string& suffix = "") const {
        const IConnectionPtr connection = Factory(suffix)->CreateConnection();
        connection->Start();
        return connection;
    }
};

class RestartableBrokerTest : public BrokerTest {
protected:
    void SetUp() override {
        UseBroker(IsActiveMQ() ? "OSTREL_TEST_ACTIVEMQ_RESTART_PORT" : "OSTREL_TEST_RESTART_STOMP_PORT");
        if (HasFatalFailure() || IsSkipped()) return;
        const char* dirVariable = IsActiveMQ() ? "OSTREL_TEST_ACTIVEMQ_RESTART_DIR" : "OSTREL_TEST_RESTART_NODE_DIR";
        const char* dir = std::getenv(dirVariable);
        ASSERT_TRUE(dir != nullptr && *dir != '\0') << dirVariable << " is not set";
        dir_ = dir;
        // An earlier test may have left it down.
        StartBroker();
    }
    void TearDown() override {
        BrokerTest::TearDown();
        if (!dir_.empty()) StartBroker();
    }

    // Takes the broker down: RabbitMQ's node is killed without a shutdown,
    // ActiveMQ stops (its store closes cleanly). Its connections drop.
    void StopBroker() {
        if (IsActiveMQ())
            RunScript({"stop", dir_});
        else
            RunScript({"kill", dir_});
    }

    // Starts the broker again on its port with its data, unless it runs; waits until STOMP answers.
    void StartBroker() {
        if (Answers()) return;
        RunScript({"start", dir_, std::to_string(Port())});
    }

private:
    bool Answers() const {
        const std::string probe = "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(Port()) + ") 2>/dev/null";
        return RunProgram({"bash", "-c", probe}) == 0;
    }

    void RunScript(std::vector<std::string> args) {
        const std::string script = std::string(OSTREL_SOURCE_DIR) + (IsActiveMQ() ? "/scripts/activemq" : "/scripts/rabbitmq");
        args.insert(args.begin(), script);
        ASSERT_EQ(0, RunProgram(args)) << script << " " << args[1] << " failed";
    }

    std::string dir_;
};

}  // namespace ostrel::testing
