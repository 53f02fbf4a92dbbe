#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/stomp/KQConnectWithFailoverSupport.h>
#include <ostrel/transport/KQTcpErrors.h>

using namespace ostrel;

namespace {

// A client whose connect attempts fail until the one numbered succeedOn
// (1-based; 0 = never). Records every member it was pointed at.
class TFakeClient : public IFailoverClient {
public:
    int succeedOn = 0;
    bool returnWithoutConnecting = false;  // failed attempts return instead of raising
    bool connected = false;
    bool tls = false;  // connects stomp+ssl members too
    int connects = 0;
    std::vector<std::string> tried;  // host:port per attempt
    // Hosts whose attempts raise these instead.
    std::map<std::string, std::function<void()>> failures;

    int32_t GetDefaultPort() const override { return 61613; }
    bool IsConnected() override { return connected; }
    void SetURI(const std::shared_ptr<IURI>& uri) override { current_ = uri; }
    bool SupportsScheme(const std::string& scheme) const override {
        return scheme == "stomp" || (tls && scheme == "stomp+ssl");
    }
    void Connect() override {
        ++connects;
        tried.push_back(current_->GetHost() + ":" + current_->GetPort());
        if (connects == succeedOn) {
            connected = true;
            return;
        }
        if (auto failure = failures.find(current_->GetHost()); failure != failures.end()) failure->second();
        if (!returnWithoutConnecting) throw EKQStompServerErrorMessage("refused " + current_->GetHost());
    }

private:
    std::shared_ptr<IURI> current_;
};

struct TFixture {
    TFakeClient client;
    TKQConnectWithFailoverSupport failover{client};
    std::vector<uint32_t> sleeps;
    std::deque<int32_t> randoms;  // scripted random indexes
    std::vector<int32_t> randomCounts;

    TFixture() {
        failover.SetSleepFunction([this](uint32_t ms) { sleeps.push_back(ms); });
        failover.SetRandomFunction([this](int32_t count) {
            randomCounts.push_back(count);
            if (randoms.empty()) return 0;
            int32_t next = randoms.front();
            randoms.pop_front();
            return next;
        });
    }

    void Connect(const std::string& url) { failover.ConnectWithFailover(CreateURI(url, 61613)); }
};

}  // namespace

TEST(ConnectWithFailover, SleepsWithExponentialBackOffUntilAMemberAccepts) {
    struct Case {
        const char* query;
        int succeedOn;
        std::vector<uint32_t> sleeps;
    };
    const Case cases[] = {
        {"", 1, {}},
        {"", 16, {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 20480, 30000, 30000, 30000}},
        {"?backOffMultiplier=1", 5, {10, 10, 10, 10}},
        {"?initialReconnectDelay=100&maxReconnectDelay=250", 5, {100, 200, 250, 250}},
        // The delay keeps four fractional digits; each sleep drops them.
        {"?backOffMultiplier=1.5", 12, {10, 15, 22, 33, 50, 75, 113, 170, 256, 384, 576}},
        {"?initialReconnectDelay=3&backOffMultiplier=0.3333", 5, {3, 0, 0, 0}},
        {"?backOffMultiplier=0", 4, {10, 0, 0}},
        {"?maxReconnectDelay=0", 3, {10, 0}},
        {"?initialReconnectDelay=0", 3, {0, 0}},
        // The bound applies to grown delays; the first sleep is the initial delay.
        {"?initialReconnectDelay=500&maxReconnectDelay=100", 3, {500, 100}},
        // A product far out of range is just the bound.
        {"?backOffMultiplier=922337203685477&maxReconnectDelay=2147483647", 4, {10, 2147483647, 2147483647}},
        {"?maxReconnectAttempts=-1&maxReconnectDelay=50", 6, {10, 20, 40, 50, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        TFixture f;
        f.client.succeedOn = c.succeedOn;
        f.Connect(std::string("failover:(stomp://a:1)") + c.query);
        EXPECT_TRUE(f.client.connected);
        EXPECT_EQ(c.succeedOn, f.client.connects);
        EXPECT_EQ(c.sleeps, f.sleeps);
    }
}

TEST(ConnectWithFailover, GivesUpAfterTheConfiguredRetries) {
    struct Case {
        const char* query;
        int connects;
        std::vector<uint32_t> sleeps;
        const char* message;
    };
    const Case cases[] = {
        {"?maxReconnectAttempts=3", 4, {10, 20, 40}, "Reached 3 reconnect attempts; last failure: "},
        {"?maxReconnectAttempts=1&initialReconnectDelay=7", 2, {7}, "Reached 1 reconnect attempts; last failure: "},
        {"?maxReconnectAttempts=-5", 1, {}, "Reached -5 reconnect attempts; last failure: "},
    };
    for (const auto& c : cases) {
        // A connect that returns without a connection is a failure like a raised one.
        for (bool raising : {true, false}) {
            SCOPED_TRACE(std::string(c.query) + (raising ? " raising" : " returning"));
            TFixture f;
            f.client.returnWithoutConnecting = !raising;
            try {
                f.Connect(std::string("failover:(stomp://a:1)") + c.query);
                ADD_FAILURE() << "connected";
            } catch (const EMQException& e) {
                // The cause of the last failure comes with it.
                EXPECT_EQ(
                    std::string(c.message) + (raising ? "refused a" : "Connect to a:1 returned without a connection"),
                    e.what());
            }
            EXPECT_EQ(c.connects, f.client.connects);
            EXPECT_EQ(c.sleeps, f.sleeps);
        }
    }
}

TEST(ConnectWithFailover, WithoutRetriesTheFirstErrorPassesThroughUnchanged) {
    TFixture f;
    try {
        f.Connect("failover:(stomp://first:1,stomp://second:2)?maxReconnectAttempts=0&randomize=false");
        ADD_FAILURE() << "connected";
    } catch (const EKQStompServerErrorMessage& e) {
        EXPECT_STREQ("refused first", e.what());
    }
    EXPECT_EQ(1, f.client.connects);
    EXPECT_TRUE(f.sleeps.empty());
}

TEST(ConnectWithFailover, AConnectThatReturnsUnconnectedCountsAsAFailure) {
    TFixture f;
    f.client.returnWithoutConnecting = true;
    try {
        f.Connect("failover:(stomp://h:9)?maxReconnectAttempts=0");
        ADD_FAILURE() << "connected";
    } catch (const EKQStompClientConnectError& e) {
        EXPECT_STREQ("Connect to h:9 returned without a connection", e.what());
    }
    EXPECT_EQ(1, f.client.connects);
}

TEST(ConnectWithFailover, TriesMembersInOrderOrAtRandom) {
    struct Case {
        const char* query;
        std::deque<int32_t> randoms;
        std::vector<std::string> tried;
        size_t randomCalls;
    };
    const Case cases[] = {
        {"?randomize=false", {}, {"a:61613", "b:61614", "c:61613", "a:61613", "b:61614"}, 0},
        {"", {2, 0, 1, 1, 0}, {"c:61613", "a:61613", "b:61614", "b:61614", "a:61613"}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        TFixture f;
        f.randoms = c.randoms;
        f.client.succeedOn = 5;
        f.Connect(std::string("failover:(stomp://a:61613,stomp://b:61614,stomp://c)") + c.query);
        EXPECT_EQ(c.tried, f.client.tried);
        // One pick for the first member and one after each attempt, the last included.
        EXPECT_EQ(c.randomCalls, f.randomCounts.size());
        for (int32_t count : f.randomCounts) EXPECT_EQ(3, count);
    }
}

TEST(ConnectWithFailover, RefusesBeforeAnyAttempt) {
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"failover:()", "The failover URL names no broker"},
        {"failover:( )?randomize=false", "The failover URL names no broker"},
        {"failover:(stomp://a)?randomize", "unknown option: randomize"},
        // Never connected otherwise than the member's scheme asks.
        {"failover:(stomp+ssl://a:61614,stomp://b)", "Unsupported Protocol \"stomp+ssl\" ! (failover member 1)"},
        {"failover:(stomp://b,stomp+ssl://a:61614)", "Unsupported Protocol \"stomp+ssl\" ! (failover member 2)"},
        {"failover:(stomp://b,stompx://user:secret@a:1)", "Unsupported Protocol \"stompx\" ! (failover member 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TFixture f;
        try {
            f.Connect(c.url);
            ADD_FAILURE() << "connected";
        } catch (const EMQException& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_EQ(0, f.client.connects);
    }
}

// A list with a stomp+ssl member never reaches a plain one, where the login
// would go in clear text, unless the URL allows the downgrade.
TEST(ConnectWithFailover, AMixedListNeedsTheDowngradeWrittenOut) {
    const std::string mixed = "failover:(stomp+ssl://a,stomp://b)?randomize=false&maxReconnectAttempts=1";
    for (const char* query : {"", "&allowTlsDowngrade=false", "&allowTlsDowngrade=1", "&allowTlsDowngrade=yes"}) {
        SCOPED_TRACE(query);
        TFixture f;
        f.client.tls = true;
        try {
            f.Connect(mixed + query);
            ADD_FAILURE() << "connected";
        } catch (const EConfigurationException& e) {
            EXPECT_STREQ(
                "The failover URL mixes stomp+ssl and plain stomp members: a plain member would get the login in "
                "clear text (allowTlsDowngrade=true after the parenthesis allows it)",
                e.what());
        }
        EXPECT_EQ(0, f.client.connects);
    }
    // Allowed: an unreachable TLS member falls back to the plain one.
    TFixture f;
    f.client.tls = true;
    f.client.succeedOn = 2;
    f.Connect(mixed + "&AllowTlsDowngrade=TRUE");
    EXPECT_EQ((std::vector<std::string>{"a:61614", "b:61613"}), f.client.tried);
    // Lists of one kind need nothing.
    for (const char* url : {"failover:(stomp+ssl://a,stomp+ssl://b:2)", "failover:(stomp://a,stomp://b)"}) {
        SCOPED_TRACE(url);
        TFixture one;
        one.client.tls = true;
        one.client.succeedOn = 1;
        EXPECT_NO_THROW(one.Connect(url));
    }
}

// Even with the downgrade allowed, a TLS member whose handshake failed (its
// certificate did not verify) may be under attack: the plain members are left
// out from then on, in order and at random.
TEST(ConnectWithFailover, AFailedTlsHandshakeLeavesThePlainMembersOut) {
    const std::string url = "failover:(stomp+ssl://a,stomp://b,stomp+ssl://c:3)?allowTlsDowngrade=true";
    struct Case {
        const char* query;
        std::deque<int32_t> randoms;
        std::vector<std::string> tried;
        std::vector<int32_t> randomCounts;
    };
    const Case cases[] = {
        {"&randomize=false", {}, {"a:61614", "c:3", "a:61614", "c:3"}, {}},
        {"", {0, 1, 0, 1}, {"a:61614", "c:3", "a:61614", "c:3"}, {3, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        TFixture f;
        f.client.tls = true;
        f.randoms = c.randoms;
        f.client.failures["a"] = [] {
            throw ETcpTlsError("TLS handshake failed: the broker's certificate did not verify: Hostname mismatch", 0);
        };
        EXPECT_THROW(f.Connect(url + c.query + "&maxReconnectAttempts=3"), EMQException);
        EXPECT_EQ(c.tried, f.client.tried);
        EXPECT_EQ(c.randomCounts, f.randomCounts);
    }
}

// Options that cannot be used stay so: raised at the first attempt, no retry.
TEST(ConnectWithFailover, AConfigurationErrorIsNotRetried) {
    TFixture f;
    f.client.failures["a"] = [] { throw EConfigurationException("tls.verify must be true or false, not \"FALSE\""); };
    try {
        f.Connect("failover:(stomp://a,stomp://b)?randomize=false");
        ADD_FAILURE() << "connected";
    } catch (const EConfigurationException& e) {
        EXPECT_STREQ("tls.verify must be true or false, not \"FALSE\"", e.what());
    }
    EXPECT_EQ(1, f.client.connects);
    EXPECT_TRUE(f.sleeps.empty());
}

TEST(ConnectWithFailover, AnAlreadyConnectedClientIsLeftAlone) {
    TFixture f;
    f.client.connected = true;
    f.Connect("failover:(stomp://a)");
    EXPECT_EQ(0, f.client.connects);
}

TEST(ConnectWithFailover, RecognisesTheFailoverScheme) {
    EXPECT_TRUE(IsFailoverScheme("failover:(stomp"));
    EXPECT_TRUE(IsFailoverScheme("failover:(stomp+ssl"));
    EXPECT_FALSE(IsFailoverScheme("FAILOVER:(stomp"));
    EXPECT_FALSE(IsFailoverScheme("failover:(tcp"));
    EXPECT_FALSE(IsFailoverScheme("stomp"));
}
