#include "app/Projections.h"

#include <fmt/printf.h>

#include <ostrel/core/Checked.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/Exceptions.h>

namespace tallivar {

namespace {
const char* const kEventKindNames[] = {"deposit", "withdraw"};
const char* const kEventFormat = "type=%s;amount=%d";
const char* const kUnknownEventType = "Unknown event type in \"%s\"";
const char* const kBalanceText = "Balance: %d";
const char* const kAlertsText = "Alerts: %d";
const char* const kAnalyticsText = "Events: %d   Volume: %d";
}  // namespace

std::string EventKindName(TAccountEventKind kind) { return kEventKindNames[static_cast<uint8_t>(kind) & 1]; }

std::string FormatEvent(TAccountEventKind kind, int32_t amount) {
    return fmt::sprintf(kEventFormat, EventKindName(kind), amount);
}

TAccountEvent ParseEvent(std::string_view text, int64_t offset) {
    std::string_view typeValue, amountValue;
    bool haveType = false, haveAmount = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            std::string_view value = piece.substr(eq + 1);
            if (!haveType && ostrel::SameText(key, "type")) {
                typeValue = value;
                haveType = true;
            } else if (!haveAmount && ostrel::SameText(key, "amount")) {
                amountValue = value;
                haveAmount = true;
            }
        }
        start = end + 1;
    }

    TAccountEvent event;
    event.Offset = offset;
    if (typeValue == "deposit")
        event.Kind = TAccountEventKind::Deposit;
    else if (typeValue == "withdraw")
        event.Kind = TAccountEventKind::Withdraw;
    else
        throw ostrel::EConvertError(fmt::sprintf(kUnknownEventType, std::string(text)));
    event.Amount = ostrel::StrToInt(amountValue);
    return event;
}

void TBalanceProjection::Reset() { balance_ = 0; }

void TBalanceProjection::Apply(const TAccountEvent& event) {
    const int64_t amount = event.Amount;
    balance_ = event.Kind == TAccountEventKind::Deposit ? ostrel::CheckedAdd(balance_, amount)
                                                        : ostrel::CheckedSub(balance_, amount);
}

std::string TBalanceProjection::DisplayText() const { return fmt::sprintf(kBalanceText, balance_); }

void TFraudAlertProjection::Reset() { alertCount_ = 0; }

void TFraudAlertProjection::Apply(const TAccountEvent& event) {
    if (event.Kind == TAccountEventKind::Withdraw && event.Amount >= FraudAlertThreshold)
        alertCount_ = ostrel::CheckedAdd(alertCount_, int32_t{1});
}

std::string TFraudAlertProjection::DisplayText() const { return fmt::sprintf(kAlertsText, alertCount_); }

void TAnalyticsProjection::Reset() {
    eventCount_ = 0;
    volume_ = 0;
}

void TAnalyticsProjection::Apply(const TAccountEvent& event) {
    // Check both before changing either, so a failed Apply leaves the state whole.
    const int32_t count = ostrel::CheckedAdd(eventCount_, int32_t{1});
    const int64_t volume = ostrel::CheckedAdd(volume_, static_cast<int64_t>(event.Amount));
    eventCount_ = count;
    volume_ = volume;
}

std::string TAnalyticsProjection::DisplayText() const { return fmt::sprintf(kAnalyticsText, eventCount_, volume_); }

}  // namespace tallivar
