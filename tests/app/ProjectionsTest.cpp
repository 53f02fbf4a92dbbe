#include <gtest/gtest.h>

#include <limits>

#include "app/Projections.h"
#include <ostrel/core/Exceptions.h>

using namespace tallivar;

TEST(Projections, FormatEvent) {
    EXPECT_EQ("type=withdraw;amount=600", FormatEvent(TAccountEventKind::Withdraw, 600));
    EXPECT_EQ("type=deposit;amount=200", FormatEvent(TAccountEventKind::Deposit, 200));
    EXPECT_EQ("type=deposit;amount=-2147483648",
              FormatEvent(TAccountEventKind::Deposit, std::numeric_limits<int32_t>::min()));
}

TEST(Projections, ParseEventAcceptsValidTexts) {
    struct Case {
        const char* text;
        TAccountEventKind kind;
        int32_t amount;
    };
    const Case cases[] = {
        {"type=deposit;amount=200", TAccountEventKind::Deposit, 200},
        {"amount=80;type=withdraw", TAccountEventKind::Withdraw, 80},
        {"TYPE=deposit;AMOUNT=5", TAccountEventKind::Deposit, 5},
        {"type=withdraw;amount=5;type=deposit", TAccountEventKind::Withdraw, 5},
        {"type=withdraw;amount=5;amount=9", TAccountEventKind::Withdraw, 5},
        {"junk;type=withdraw;x=1;;amount=-600", TAccountEventKind::Withdraw, -600},
        {"type=deposit;amount=2147483647", TAccountEventKind::Deposit, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TAccountEvent e = ParseEvent(c.text, 7);
        EXPECT_EQ(7, e.Offset);
        EXPECT_EQ(c.kind, e.Kind);
        EXPECT_EQ(c.amount, e.Amount);
    }
}

TEST(Projections, ParseEventRefusesWithTheExactMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"type=Deposit;amount=5", "Unknown event type in \"type=Deposit;amount=5\""},
        {"", "Unknown event type in \"\""},
        {"type =deposit;amount=5", "Unknown event type in \"type =deposit;amount=5\""},
        {"type=bonus;amount=x", "Unknown event type in \"type=bonus;amount=x\""},  // type checked first
        {"type=deposit; amount=5", "'''' is not a valid integer value"},
        {"type=withdraw;amount=x", "''x'' is not a valid integer value"},
        {"type=withdraw;amount=2147483648", "''2147483648'' is not a valid integer value"},
        {"type=withdraw;amount= 5", "'' 5'' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseEvent(c.text, 0);
            FAIL();
        } catch (const ostrel::EConvertError& e) {
            EXPECT_EQ(c.message, std::string(e.what()));
        }
    }
}

TEST(Projections, FoldTheDemonstrationSequence) {
    TBalanceProjection balance;
    TFraudAlertProjection alerts;
    TAnalyticsProjection analytics;
    TProjection* all[] = {&balance, &alerts, &analytics};
    EXPECT_EQ("Balance: 0", balance.DisplayText());
    EXPECT_EQ("Alerts: 0", alerts.DisplayText());
    EXPECT_EQ("Events: 0   Volume: 0", analytics.DisplayText());
    int64_t offset = 0;
    for (const char* text : {"type=deposit;amount=200", "type=withdraw;amount=80", "type=withdraw;amount=600"})
        for (TProjection* p : all) p->Apply(ParseEvent(text, offset++));
    EXPECT_EQ("Balance: -480", balance.DisplayText());
    EXPECT_EQ("Alerts: 1", alerts.DisplayText());
    EXPECT_EQ("Events: 3   Volume: 880", analytics.DisplayText());
    for (TProjection* p : all) p->Reset();
    EXPECT_EQ("Balance: 0", balance.DisplayText());
    EXPECT_EQ("Alerts: 0", alerts.DisplayText());
    EXPECT_EQ("Events: 0   Volume: 0", analytics.DisplayText());
}

TEST(Projections, FraudThresholdAndNegativeAmounts) {
    struct Case {
        TAccountEventKind kind;
        int32_t amount;
        int32_t alerts;
        int64_t balance;
    };
    const Case cases[] = {
        {TAccountEventKind::Withdraw, 500, 1, -500},
        {TAccountEventKind::Withdraw, 499, 0, -499},
        {TAccountEventKind::Deposit, 100000, 0, 100000},
        {TAccountEventKind::Withdraw, -600, 0, 600},
    };
    for (const auto& c : cases) {
        TFraudAlertProjection alerts;
        TBalanceProjection balance;
        TAccountEvent e{0, c.kind, c.amount};
        alerts.Apply(e);
        balance.Apply(e);
        EXPECT_EQ(c.alerts, alerts.GetAlertCount());
        EXPECT_EQ(c.balance, balance.GetBalance());
    }
}

TEST(Projections, VolumeAndBalanceWidenTo64Bits) {
    TAnalyticsProjection analytics;
    TBalanceProjection balance;
    TAccountEvent max{0, TAccountEventKind::Deposit, std::numeric_limits<int32_t>::max()};
    for (int i = 0; i < 3; ++i) {
        analytics.Apply(max);
        balance.Apply(max);
    }
    EXPECT_EQ(3 * int64_t{std::numeric_limits<int32_t>::max()}, analytics.GetVolume());
    EXPECT_EQ(3 * int64_t{std::numeric_limits<int32_t>::max()}, balance.GetBalance());
    EXPECT_EQ("Events: 3   Volume: 6442450941", analytics.DisplayText());
}
