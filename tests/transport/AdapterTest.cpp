#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ErrorText.h"
#include "tests/support/MemoryCommAdapter.h"
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQAdapterRegistry.h>

using namespace ostrel;
using namespace ostrel::testing;
using namespace std::string_literals;

namespace {

// A tick counter the test sets directly.
struct ClockedAdapter : TMemoryCommAdapter {
    uint32_t tick = 0;
    ClockedAdapter() {
        SetTickSource([this] { return tick; });
    }
};

TEST(Heartbeat, CheckPassesUpToTwiceTheIntervalModulo2To32) {
    struct Case {
        int32_t interval;
        uint32_t last, now;
        bool late;
    };
    const std::
        vector<Case>
            cases =
                {
                    {1000, 10000, 12000, false},
                    {1000, 10000, 12001, true},
                    {1000, 10000, 10000, false},
                    {398, 0xFFFFFFFFu - 295, 500, false},  // wrapped: 796 ms elapsed
                    {397, 0xFFFFFFFFu - 295, 500, true},
                    {0x7FFFFFFF, 0, 0xFFFFFFFEu, false},  // the largest interval does not overflow
                };
    for (const Case& c : cases) {
        ClockedAdapter a;
        a.SetIncomingHeartbeat(c.interval);
        a.tick = c.last;
        a.HeartbeatReceived();
        a.tick = c.now;
        if (c.late)
            EXPECT_EQ("Heartbeat too late", ErrorText<EKQStompServerHeartbeatMissing>([&] { a.CheckHeartbeat(); }))
                << c.now;
        else
            EXPECT_NO_THROW(a.CheckHeartbeat()) << c.now;
    }
}

TEST(Heartbeat, OperationsNeedTheNegotiatedIntervals) {
    TMemoryCommAdapter a;
    a.MarkConnected(true);
    EXPECT_FALSE(a.ServerSendsHeartbeats());
    EXPECT_FALSE(a.ServerExpectsHeartbeats());
    EXPECT_EQ("Server does not send heartbeats.", ErrorText<EKQStompError>([&] { a.CheckHeartbeat(); }));
    EXPECT_EQ("Server does not send heartbeats.", ErrorText<EKQStompError>([&] { a.WaitForHeartbeat(100); }));
    EXPECT_EQ("Server does not expect heartbeats.", ErrorText<EKQStompError>([&] { a.SendHeartbeat(); }));
    EXPECT_EQ("", a.Written());

    a.SetOutgoingHeartbeat(1000);
    a.SendHeartbeat();
    EXPECT_EQ(std::string(1, '\n'), a.Written());
}

TEST(Heartbeat, WaitForHeartbeatChecksAndReportsWhatArrived) {
    {
        TMemoryCommAdapter a;
        a.SetIncomingHeartbeat(1000);
        EXPECT_EQ("Timeout must be greater than zero.", ErrorText<EMQException>([&] { a.WaitForHeartbeat(0); }));
        EXPECT_EQ("Transport layer is not connected.", ErrorText<EMQException>([&] { a.WaitForHeartbeat(1000); }));
    }
    TMemoryCommAdapter a(100);
    a.MarkConnected(true);
    a.SetIncomingHeartbeat(1000);
    a.Silence(300).Arrive("\n").Silence(2000);
    EXPECT_TRUE(a.WaitForHeartbeat(1000));
    EXPECT_EQ(400u, a.GetLastHeartbeat());
    // A later wait that sees nothing reports false and keeps the last instant.
    EXPECT_FALSE(a.WaitForHeartbeat(1000));
    EXPECT_EQ(400u, a.GetLastHeartbeat());
}

TEST(Adapter, StartsAtLevelOneNotConnectedWithoutThread) {
    TMemoryCommAdapter a;
    EXPECT_EQ(STOMP_VERSION_1_0, a.GetStompVersion());
    EXPECT_FALSE(a.IsConnected());
    EXPECT_FALSE(a.IsReceiveThreadRunning());
    EXPECT_EQ(nullptr, a.GetURI());
    EXPECT_EQ(0, a.GetMaxLineLength());
    EXPECT_EQ(0, a.GetConnectTimeout());
    EXPECT_FALSE(a.GetUseConnectTimeout());
    EXPECT_EQ(0u, a.GetLastHeartbeat());
}

TEST(Adapter, StompVersionRequirements) {
    struct Case {
        TStompVersion current, required;
        const char* error;  // nullptr: passes
    };
    const std::vector<Case> cases = {
        {1, 1, nullptr},
        {1, 2, "STOMP 1.1 support is required for this operation."},
        {1, 3, "STOMP 1.2 support is required for this operation."},
        {2, 2, nullptr},
        {2, 3, "STOMP 1.2 support is required for this operation."},
        {3, 2, nullptr},
        {3, 3, nullptr},
    };
    for (const Case& c : cases) {
        TMemoryCommAdapter a;
        a.SetStompVersion(c.current);
        EXPECT_EQ(c.error == nullptr, a.SupportsStompVersion(c.required));
        if (c.error)
            EXPECT_EQ(c.error, ErrorText<EKQStompError>([&] { a.RequireStompVersion(c.required); }));
        else
            EXPECT_NO_THROW(a.RequireStompVersion(c.required));
    }
    TMemoryCommAdapter a;
    EXPECT_THROW(a.SetStompVersion(0), EAssertionFailed);
    EXPECT_THROW(a.SetStompVersion(4), EAssertionFailed);
}

TEST(Adapter, SupportsExactlyTheStompSchemes) {
    TMemoryCommAdapter a;
    EXPECT_TRUE(a.SupportsScheme("stomp"));
    EXPECT_TRUE(a.SupportsScheme("failover:(stomp"));
    for (const char* s : {"STOMP", "Stomp", "stomp+ssl", "failover:(STOMP", "", "tcp"})
        EXPECT_FALSE(a.SupportsScheme(s)) << s;
}

TEST(Adapter, GetParameterReadsTheUriQuery) {
    struct Case {
        const char* query;
        const char* name;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"subscribe.receipt=true&send.receipt=false", "Subscribe.Receipt", "true"},
        {"subscribe.receipt=true&send.receipt=false", "send.receipt", "false"},
        {"subscribe.receipt=true&send.receipt=false", "connect.timeout", ""},
        {"a=1&a=2", "a", "1"},          // the first item wins
        {"k=a=b", "k", "a=b"},          // the value is everything after the first =
        {"x=1 y=2", "y", "2"},          // blanks separate items too
        {"\"t=a b\"&u=1", "t", "a b"},  // quoted item taken whole
        {"\"q=say \"\"hi\"\"\"", "q", "say \"hi\""},
        {"flag&k=v", "flag", ""},  // an item without = has no value
        {"k=", "k", ""},
        {"=v", "", "v"},
    };
    for (const Case& c : cases) {
        TMemoryCommAdapter a;
        a.SetURI(CreateURI(std::string("stomp://localhost?") + c.query, 61613));
        EXPECT_EQ(c.value, a.GetParameter(c.name)) << c.query << " / " << c.name;
    }
}

TEST(Adapter, SetUriReplacesParametersAndIsRefusedWhileConnected) {
    TMemoryCommAdapter a;
    auto first = CreateURI("stomp://localhost?a=1", 61613);
    a.SetURI(first);
    EXPECT_EQ(first, a.GetURI());
    a.SetURI(CreateURI("stomp://localhost", 61613));
    EXPECT_EQ("", a.GetParameter("a"));

    a.MarkConnected(true);
    EXPECT_EQ("Transport layer is already connected.", ErrorText<EMQException>([&] { a.SetURI(first); }));
    a.Disconnect();
    EXPECT_FALSE(a.IsConnected());
    EXPECT_NO_THROW(a.SetURI(first));
    EXPECT_EQ("1", a.GetParameter("A"));
}

TEST(Adapter, EffectiveConnectTimeout) {
    struct Probe : TMemoryCommAdapter {
        using TKQAbstractCommAdapter::GetEffectiveConnectTimeout;
    };
    struct Case {
        bool use;
        int32_t timeout, expected;
    };
    for (const Case& c :
         std::vector<Case>{{false, 2000, 5000}, {true, 2000, 2000}, {true, 0, 5000}, {true, -1, 5000}}) {
        Probe a;
        a.SetUseConnectTimeout(c.use);
        a.SetConnectTimeout(c.timeout);
        EXPECT_EQ(c.expected, a.GetEffectiveConnectTimeout());
    }
}

TEST(Adapter, StartReceiveThreadNeedsATransportThatMakesOne) {
    TMemoryCommAdapter a;
    EXPECT_EQ("IMessageListener requires the Indy communication adapter; TMemoryCommAdapter has no receive thread.",
              ErrorText<EIllegalStateException>([&] { a.StartReceiveThread(); }));
    EXPECT_NO_THROW(a.StopReceiveThread());
}

TEST(Adapter, FramesAreDispatchedToTheHandlerOnTheCallingThread) {
    TMemoryCommAdapter a;
    std::vector<std::string> seen;
    a.SetOnFrame([&](const std::shared_ptr<IStompFrame>& f) { seen.push_back(f->GetCommand()); });
    a.Arrive("RECEIPT\n\n\0\nMESSAGE\n\n\0\n"s);
    a.ReadOneMessage(100, false);
    a.ReadOneMessage(100, false);
    EXPECT_EQ((std::vector<std::string>{"RECEIPT", "MESSAGE"}), seen);
    EXPECT_THROW(TMemoryCommAdapter().DispatchFrame(nullptr), EAssertionFailed);  // no handler in place
}

// Console programs dispatch on the receive thread, GUI programs hand frames
// to the main thread; a wake-up hook is what makes a GUI program.
TEST(Adapter, DispatchOnReceiveThreadDefaultsByProgramKind) {
    EXPECT_TRUE(TMemoryCommAdapter().GetDispatchOnReceiveThread());
    SetWakeMainThreadHook([] {});
    EXPECT_FALSE(TMemoryCommAdapter().GetDispatchOnReceiveThread());
    SetWakeMainThreadHook(nullptr);
}

TEST(Registry, EmptyRegistryRefusesToCreate) {
    TKQAdapterRegistry r;
    EXPECT_EQ(0, r.AdapterClassCount());
    EXPECT_EQ("No adapter classes registered", ErrorText<EMQException>([&] { r.CreateAdapter(0); }));
    EXPECT_EQ("No adapter classes registered", ErrorText<EMQException>([&] { r.CreateDefaultAdapter(); }));
}

TEST(Registry, FirstClassIsTheDefaultAndNamesAreUnique) {
    struct Other : TMemoryCommAdapter {
        std::string GetAdapterName() const override { return "Other"; }
    };
    TKQAdapterRegistry r;
    r.RegisterAdapterClass("TMemoryCommAdapter", [] { return std::make_shared<TMemoryCommAdapter>(); });
    r.RegisterAdapterClass("Other", [] { return std::make_shared<Other>(); });
    EXPECT_EQ(2, r.AdapterClassCount());
    EXPECT_EQ("TMemoryCommAdapter", r.CreateDefaultAdapter()->GetAdapterName());
    EXPECT_EQ("Other", r.CreateAdapter(1)->GetAdapterName());
    auto one = r.CreateAdapter(0), two = r.CreateAdapter(0);
    EXPECT_NE(one, two);  // a new adapter each time
    EXPECT_THROW(r.CreateAdapter(2), EArgumentOutOfRange);
    EXPECT_THROW(r.CreateAdapter(-1), EArgumentOutOfRange);
    EXPECT_EQ("Adapter class Other is already registered", ErrorText<EMQException>([&] {
                  r.RegisterAdapterClass("Other", [] { return std::make_shared<Other>(); });
              }));
    EXPECT_EQ(2, r.AdapterClassCount());
}

TEST(Registry, ProcessWideFunctionsShareOneRegistry) {
    const int32_t before = AdapterClassCount();
    RegisterAdapterClass<TMemoryCommAdapter>("TMemoryCommAdapter");
    EXPECT_EQ(before + 1, AdapterClassCount());
    EXPECT_EQ("TMemoryCommAdapter", CreateAdapter(before)->GetAdapterName());
    if (before == 0) {
        EXPECT_EQ("TMemoryCommAdapter", CreateDefaultAdapter()->GetAdapterName());
    }
    EXPECT_THROW(RegisterAdapterClass<TMemoryCommAdapter>("TMemoryCommAdapter"), EMQException);
}

}  // namespace
