// Events through the window's queue sinks, its drain and all four views (the
// event log's model and the three projections), as a flood from a broker
// would bring them. The window is never shown, so nothing is painted.
//   bench_app_gui --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <QApplication>

#include <array>
#include <memory>
#include <string>

#include "app/EventLogModel.h"
#include "app/MainFrm.h"
#include "bench/support/Counters.h"

using namespace tallivar;

namespace {

const std::string kTexts[] = {"type=deposit;amount=200", "type=withdraw;amount=80", "type=withdraw;amount=600"};

// Delivers everything posted, as the event loop would: WM_EVENTS_PENDING and
// whatever the refresh of the controls posted to them.
void Drain(TMainForm&) { QCoreApplication::sendPostedEvents(); }

std::unique_ptr<TMainForm> ConnectedForm() {
    auto form = std::make_unique<TMainForm>();
    form->ConnectBroker();  // the in-memory broker, empty
    return form;
}

void Finish(benchmark::State& state, TMainForm& form, int64_t events) {
    if (form.GetView(TMainForm::AnalyticsView).GetPosition() != events - 1 || form.GetLogModel().rowCount() != events)
        state.SkipWithError("not every event reached every view");
}

void Report(benchmark::State& state, int64_t events) {
    ostrel::bench::CountItems(state, events);
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * events), benchmark::Counter::kIsRate);
}

// range(0) events, a drain after every range(1) of them, on a new connected
// window each iteration. prepare(form), untimed, yields what feeds event i.
template <typename Prepare>
void RunDrainedEvents(benchmark::State& state, Prepare prepare) {
    const int64_t events = state.range(0), batch = state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        auto form = ConnectedForm();
        auto feed = prepare(*form);
        state.ResumeTiming();
        for (int64_t i = 0; i < events; ++i) {
            feed(i);
            if ((i + 1) % batch == 0) Drain(*form);
        }
        Drain(*form);
        state.PauseTiming();
        Finish(state, *form, events);
        form.reset();
        state.ResumeTiming();
    }
    Report(state, events);
}

// Each event reaches the four subscriptions' sinks as a broker would deliver it.
void BM_SinksToViews(benchmark::State& state) {
    RunDrainedEvents(state, [](TMainForm& form) {
        std::array<std::shared_ptr<IEventSink>, TMainForm::ViewCount> sinks;
        for (int i = 0; i < TMainForm::ViewCount; ++i)
            sinks[static_cast<size_t>(i)] = form.CreateQueueSink(form.GetView(i).GetSubscriptionId());
        return [sinks](int64_t offset) {
            const std::string& text = kTexts[offset % 3];
            for (const auto& sink : sinks) sink->OnEvent(offset, text);
        };
    });
}
BENCHMARK(BM_SinksToViews)
    ->ArgNames({"events", "batch"})
    ->Args({100000, 1024})
    ->Args({1000000, 1024})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The producer's own path: format, publish to the in-memory broker (which
// stores the text and calls the four sinks), drain.
void BM_PublishToViews(benchmark::State& state) {
    RunDrainedEvents(state, [](TMainForm& form) {
        return [&form](int64_t i) {
            form.PublishEvent(i % 3 == 0 ? TAccountEventKind::Deposit : TAccountEventKind::Withdraw,
                              i % 3 == 2 ? 600 : 80);
        };
    });
}
BENCHMARK(BM_PublishToViews)
    ->ArgNames({"events", "batch"})
    ->Args({100000, 1024})
    ->Args({1000000, 1024})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What one click costs when the log already holds range(0) rows: one event
// through the four sinks and one drain, with the refresh of the window.
void BM_OneEventWithRowsInLog(benchmark::State& state) {
    const int64_t rows = state.range(0);
    auto form = ConnectedForm();
    std::array<std::shared_ptr<IEventSink>, TMainForm::ViewCount> sinks;
    for (int i = 0; i < TMainForm::ViewCount; ++i)
        sinks[static_cast<size_t>(i)] = form->CreateQueueSink(form->GetView(i).GetSubscriptionId());
    int64_t offset = 0;
    for (; offset < rows; ++offset)
        for (const auto& sink : sinks) sink->OnEvent(offset, kTexts[offset % 3]);
    Drain(*form);
    for (auto _ : state) {
        for (const auto& sink : sinks) sink->OnEvent(offset, kTexts[offset % 3]);
        ++offset;
        Drain(*form);
    }
    Finish(state, *form, offset);
    ostrel::bench::CountItems(state);
}
BENCHMARK(BM_OneEventWithRowsInLog)
    ->ArgNames({"rows"})
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
