#pragma once
// A private RabbitMQ node of its own that a test may kill and start again,
// for the faults where the broker goes away. The test command starts it
// beside the shared node: OSTREL_TEST_RESTART_STOMP_PORT names its STOMP port,
// OSTREL_TEST_RESTART_NODE_DIR its folder. Tests using it carry the label
// restart, which keeps them from running at the same time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/RabbitMQ.h"
#include "tests/support/RunProgram.h"

namespace ostrel::testing {

class RestartableRabbitMQTest : public RabbitMQTest {
protected:
    void SetUp() override {
        UseNode("OSTREL_TEST_RESTART_STOMP_PORT");
        if (HasFatalFailure() || IsSkipped()) return;
        const char* dir = std::getenv("OSTREL_TEST_RESTART_NODE_DIR");
        ASSERT_TRUE(dir != nullptr && *dir != '\0') << "OSTREL_TEST_RESTART_NODE_DIR is not set";
        nodeDir_ = dir;
        // An earlier test may have left it down.
        StartBroker();
    }

    void TearDown() override {
        if (!nodeDir_.empty()) StartBroker();
    }

    // Kills the node without a shutdown: its connections drop at once.
    void KillBroker() { RunScript({"kill", nodeDir_}); }

    // The node closes every client connection (rabbitmqctl close_all_connections) and runs on.
    void CloseConnections() { RunScript({"close-connections", nodeDir_}); }

    // Starts the node again on its port with its data, unless it runs; waits until STOMP answers.
    void StartBroker() {
        if (NodeAnswers()) return;
        RunScript({"start", nodeDir_, std::to_string(Port())});
    }

private:
    bool NodeAnswers() const {
        const std::string probe = "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(Port()) + ") 2>/dev/null";
        return RunProgram({"bash", "-c", probe}) == 0;
    }

    void RunScript(const std::vector<std::string>& args) {
        ASSERT_EQ(0, RunBrokerScript(args)) << "scripts/rabbitmq " << args[0] << " failed";
    }

    std::string nodeDir_;
};

}  // namespace ostrel::testing
