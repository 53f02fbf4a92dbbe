// Event text parsing and in-memory publishing with four subscribed sinks.
#include <benchmark/benchmark.h>

#include <atomic>

#include "app/FakeBroker.h"
#include "bench/support/Counters.h"
#include "app/Projections.h"

using namespace tallivar;

static void BM_ParseEvent(benchmark::State& state) {
    const std::string texts[] = {"type=deposit;amount=200", "type=withdraw;amount=80", "type=withdraw;amount=600",
                                 "amount=1234567;type=deposit"};
    int64_t offset = 0;
    for (auto _ : state) {
        TAccountEvent e = ParseEvent(texts[offset & 3], offset);
        benchmark::DoNotOptimize(e);
        ++offset;
    }
    ostrel::bench::CountItems(state);
}
BENCHMARK(BM_ParseEvent);

static void BM_FormatEvent(benchmark::State& state) {
    int32_t amount = 0;
    for (auto _ : state) {
        std::string s = FormatEvent(TAccountEventKind::Withdraw, amount++);
        benchmark::DoNotOptimize(s);
    }
    ostrel::bench::CountItems(state);
}
BENCHMARK(BM_FormatEvent);

namespace {
// Counts deliveries, as cheap as a sink can be, so the broker is what is measured.
class CountingSink : public IEventSink {
public:
    void OnEvent(int64_t offset, const std::string&) override { last.store(offset, std::memory_order_relaxed); }
    void OnError(const std::string&) override {}
    void OnSkipped(int64_t, const std::string&) override {}
    std::atomic<int64_t> last{-1};
};
}  // namespace

static void BM_PublishToFourSinks(benchmark::State& state) {
    TFakeEventBroker broker;
    broker.Connect("account-42");
    std::vector<std::shared_ptr<IEventSubscription>> subs;
    for (int i = 0; i < 4; ++i) subs.push_back(broker.Subscribe("first", std::make_shared<CountingSink>()));
    const std::string text = "type=deposit;amount=200";
    for (auto _ : state) broker.Publish(text);
    ostrel::bench::CountItems(state);
}
BENCHMARK(BM_PublishToFourSinks);

BENCHMARK_MAIN();
