#pragma once
// The private three-node RabbitMQ cluster of the tests labelled cluster
// (scripts/rabbitmq cluster-start). OSTREL_TEST_CLUSTER_PORTS names the
// nodes' STOMP ports on 127.0.0.1 ("P1,P2,P3", node 1 first),
// OSTREL_TEST_CLUSTER_DIR the cluster's folder. Without them the tests are
// skipped, unless OSTREL_REQUIRE_RABBITMQ=1 makes that a failure. Nodes are
// numbered 1 to 3; Url() and Port() name node 1. A test may kill nodes: the
// label cluster keeps such tests from running at the same time, and every
// node is running again at the start and at the end of each test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/support/RabbitMQ.h"
#include "tests/support/RunProgram.h"
#include "tests/support/WaitUntil.h"

namespace ostrel::testing {

// The nodes in ascending order.
inline std::vector<int> Sorted(std::vector<int> nodes) {
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// Where a stream's replicas are, as node numbers; leader 0 while it has none.
struct TStreamPlacement {
    int leader = 0;
    std::vector<int> members;
    std::vector<int> online;
};

class RabbitMQClusterTest : public RabbitMQTest {
protected:
    static constexpr int kNodes = 3;

    void SetUp() override {
        std::string ports;
        ReadBrokerSetting("OSTREL_TEST_CLUSTER_PORTS", ports);
        if (HasFatalFailure() || IsSkipped()) return;
        std::istringstream list(ports);
        for (std::string port; std::getline(list, port, ',');) {
            const int32_t number = StrToIntDef(port, 0);
            ASSERT_TRUE(number > 0 && number < 65536) << "OSTREL_TEST_CLUSTER_PORTS holds no port: " << ports;
            ports_.push_back(number);
        }
        ASSERT_EQ(static_cast<size_t>(kNodes), ports_.size()) << "OSTREL_TEST_CLUSTER_PORTS: " << ports;
        ReadBrokerSetting("OSTREL_TEST_CLUSTER_DIR", dir_);
        if (HasFatalFailure() || IsSkipped()) return;
        UsePort(ports_[0]);
        // An earlier test may have left a node down.
        RestartAllNodes();
    }

    void TearDown() override {
        WaitForDeferredReleases();
        if (!dir_.empty()) RestartAllNodes();
    }

    // 1, 2, 3.
    static std::vector<int> AllNodes() { return {1, 2, 3}; }

    // The folder scripts/rabbitmq cluster-start made.
    const std::string& ClusterDir() const { return dir_; }

    int32_t NodePort(int node) const { return ports_.at(static_cast<size_t>(node - 1)); }

    // stomp://127.0.0.1:PORT of node followed by suffix.
    std::string NodeUrl(int node, const std::string& suffix = "") const {
        return "stomp://127.0.0.1:" + std::to_string(NodePort(node)) + suffix;
    }

    // failover:(node first,the other nodes in order), with ?options when given;
    // with randomize=false a connection goes to node first while it runs.
    std::string FailoverUrl(const std::string& options = "", int first = 1) const {
        std::string url = "failover:(" + NodeUrl(first);
        for (int node = 1; node <= kNodes; ++node)
            if (node != first) url += "," + NodeUrl(node);
        return url + ")" + (options.empty() ? "" : "?" + options);
    }

    // The pid of node's Erlang VM while it runs; 0 otherwise.
    pid_t NodePid(int node) const {
        std::ifstream file(dir_ + "/node" + std::to_string(node) + "/node.pid");
        long pid = 0;
        return (file >> pid) && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
    }

    // A connection factory for url (a node's, or a failover list) that logs
    // in as User() and gives up connecting after five seconds. Its sends wait
    // up to 30 s for their receipt or a recovery: a leader election or a
    // recovery on a loaded machine must not look like a lost send.
    std::shared_ptr<TKQConnectionFactory> Factory(const std::string& url) const {
        auto factory = std::make_shared<TKQConnectionFactory>(User(), Password(), url);
        factory->SetConnectTimeout(5000);
        factory->SetSendTimeout(30000);
        return factory;
    }
    std::shared_ptr<TKQConnectionFactory> Factory(int node) const { return Factory(NodeUrl(node)); }

    // Kills node with SIGKILL, no shutdown: its connections drop at once.
    void KillNode(int node) {
        ASSERT_EQ(0, RunBrokerScript({"cluster-kill", dir_, std::to_string(node)})) << "killing node " << node;
    }

    // Starts node again from its data unless it runs, and waits until it answers STOMP.
    void RestartNode(int node) {
        ASSERT_EQ(0, RunBrokerScript({"cluster-restart", dir_, std::to_string(node)})) << "restarting node " << node;
    }

    void RestartAllNodes() {
        for (int node = 1; node <= kNodes && !HasFatalFailure(); ++node) RestartNode(node);
    }

    // Where the stream lives now, as the cluster tells; members stay empty when
    // the cluster does not know the stream.
    TStreamPlacement StreamPlacement(const std::string& stream) const {
        std::string output;
        TStreamPlacement placement;
        if (RunBrokerScript({"cluster-stream", dir_, stream}, &output) != 0) return placement;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            std::vector<int> nodes;
            for (int node = 0; words >> node;) nodes.push_back(node);
            if (key == "leader" && !nodes.empty()) placement.leader = nodes[0];
            if (key == "members") placement.members = nodes;
            if (key == "online") placement.online = nodes;
        }
        return placement;
    }

    // Waits (up to a minute) until the cluster shows the stream with a leader; the placement then.
    TStreamPlacement WaitForLeader(const std::string& stream) const {
        TStreamPlacement placement;
        WaitUntil(
            [&] {
                placement = StreamPlacement(stream);
                return placement.leader != 0;
            },
            std::chrono::seconds(60));
        return placement;
    }

    // Waits (up to a minute) until every node runs its replica of the stream,
    // which starts on its own time after the declaration or a node's restart;
    // true when they all do.
    bool WaitForReplicas(const std::string& stream) const {
        return WaitUntil([&] { return Sorted(StreamPlacement(stream).online) == AllNodes(); },
                         std::chrono::seconds(60));
    }

private:
    std::vector<int32_t> ports_;
    std::string dir_;
};

}  // namespace ostrel::testing
