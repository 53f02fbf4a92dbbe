#pragma once
// Account events, their one-line text form and the three read models.
// Projections are owned by one stream view each and used on one thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace tallivar {

enum class TAccountEventKind : uint8_t { Deposit = 0, Withdraw = 1 };

struct TAccountEvent {
    int64_t Offset = 0;
    TAccountEventKind Kind = TAccountEventKind::Deposit;
    int32_t Amount = 0;
};

// Smallest withdrawal amount that counts as a fraud alert.
inline constexpr int32_t FraudAlertThreshold = 500;

std::string EventKindName(TAccountEventKind kind);
// "type=%s;amount=%d".
std::string FormatEvent(TAccountEventKind kind, int32_t amount);
// Raises ostrel::EConvertError for an unknown type or an unreadable amount.
TAccountEvent ParseEvent(std::string_view text, int64_t offset);

class TProjection {
public:
    virtual ~TProjection() = default;
    virtual void Reset() = 0;
    virtual void Apply(const TAccountEvent& event) = 0;
    virtual std::string DisplayText() const = 0;
};

class TBalanceProjection final : public TProjection {
public:
    TBalanceProjection() { Reset(); }
    void Reset() override;
    void Apply(const TAccountEvent& event) override;
    std::string DisplayText() const override;
    int64_t GetBalance() const { return balance_; }

private:
    int64_t balance_ = 0;
};

class TFraudAlertProjection final : public TProjection {
public:
    TFraudAlertProjection() { Reset(); }
    void Reset() override;
    void Apply(const TAccountEvent& event) override;
    std::string DisplayText() const override;
    int32_t GetAlertCount() const { return alertCount_; }

private:
    int32_t alertCount_ = 0;
};

class TAnalyticsProjection final : public TProjection {
public:
    TAnalyticsProjection() { Reset(); }
    void Reset() override;
    void Apply(const TAccountEvent& event) override;
    std::string DisplayText() const override;
    int32_t GetEventCount() const { return eventCount_; }
    int64_t GetVolume() const { return volume_; }

private:
    int32_t eventCount_ = 0;
    int64_t volume_ = 0;
};

}  // namespace tallivar
