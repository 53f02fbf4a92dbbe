// The whole road of one event through a real broker: the window publishes
// (its own PublishEvent, a SEND to the stream), RabbitMQ delivers to the four
// stream subscriptions, the listeners run on the window's thread through the
// hand-over, the queue sinks post WM_EVENTS_PENDING and the drain applies.
// Measures events/s until all four views have applied N events, and the
// latency from each publish to the moment the last view applied it.
//
//   bench_window_road [--port 61613] [--count 10000] [--batch 20] [--rate EVENTS_PER_S]
//                     [--no-hand-over] [--stream NAME]
// Without --rate the window publishes as fast as its loop turns (throughput;
// the latency then includes the queue that builds up); with it, at that pace
// (latency of a window that keeps up). The stream is new for each run, named
// by --stream or else at random; the JSON line names it, so that other
// clients can read the same events afterwards (window_road.py does).
// Needs a node on 127.0.0.1 (scripts/rabbitmq start DIR PORT); the password
// comes from OSTREL_DEFAULT_PASSWORD like everywhere else. Runs offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/BrokerAdapter.h"
#include "app/ConnCfgFrm.h"
#include "app/EventLogModel.h"
#include "app/MainFrm.h"
#include "app/QtHandOver.h"
#include "app/QtHelpers.h"
#include "bench/support/Broker.h"
#include "bench/support/CommandLine.h"
#include "bench/support/Results.h"
#include "bench/support/Timing.h"

using namespace tallivar;
namespace bench = ostrel::bench;
using bench::Clock;

namespace {

// Stamps the time each event is applied, in the order applied (which is the
// stream's order: a view applies every offset once).
class TTimedProjection final : public TProjection {
public:
    TTimedProjection(std::unique_ptr<TProjection> inner, std::vector<Clock::time_point>& appliedAt)
        : inner_(std::move(inner)), appliedAt_(appliedAt) {}
    void Reset() override {
        inner_->Reset();
        applied_ = 0;
    }
    void Apply(const TAccountEvent& event) override {
        inner_->Apply(event);
        if (applied_ < appliedAt_.size()) appliedAt_[applied_] = Clock::now();
        ++applied_;
    }
    std::string DisplayText() const override { return inner_->DisplayText(); }
    size_t Applied() const { return applied_; }

private:
    std::unique_ptr<TProjection> inner_;
    std::vector<Clock::time_point>& appliedAt_;
    size_t applied_ = 0;
};

int Fail(const std::string& text) {
    std::fprintf(stderr, "bench_window_road: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t port = 61613;
    size_t count = 10000;
    size_t batch = 20;
    bool handOver = true;
    int64_t rate = 0;  // events/s; 0: as fast as the loop turns
    std::string stream;
    bench::TCommandLine line("bench_window_road",
                             "bench_window_road [--port 61613] [--count 10000] [--batch 20] [--rate EVENTS_PER_S]\n"
                             "                         [--no-hand-over] [--stream NAME]");
    line.Number("--port", port, 1, 65535);
    line.Number("--count", count, 1, 100000000);
    line.Number("--batch", batch, 1, 1000000);
    line.Number("--rate", rate, 0, 100000000);
    line.Flag("--no-hand-over", handOver, false);
    line.Text("--stream", stream);
    line.Parse(argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // As the program runs: listeners on this thread. Without it they run on
    // the receive thread, which shows what the hand-over costs.
    std::unique_ptr<TQtHandOver> mainThreadHandOver;
    if (handOver) mainThreadHandOver = std::make_unique<TQtHandOver>();
    const std::string url = bench::StompURL(bench::kLoopbackHost, port);

    TMainForm form;
    form.SetErrorBox([](const QString& text) { std::fprintf(stderr, "%s\n", ToStdString(text).c_str()); });
    form.SetRealBrokerChooser([&](std::string& brokerURL) {
        brokerURL = url;
        return std::make_shared<TOstrelEventBroker>(CreateFactory({url, "guest", bench::Passcode()}));
    });
    form.findChild<QCheckBox*>("CheckFake")->setChecked(false);
    if (stream.empty()) stream = bench::UniqueName("bench-road");
    form.findChild<QLineEdit*>("EditStream")->setText(ToQString(stream));

    // Three projections timed; the log timed by its inserted rows.
    std::vector<std::vector<Clock::time_point>> appliedAt(4, std::vector<Clock::time_point>(count));
    std::vector<TTimedProjection*> timed;
    const auto timeView = [&](int index, std::unique_ptr<TProjection> inner) {
        auto projection = std::make_unique<TTimedProjection>(std::move(inner), appliedAt[static_cast<size_t>(index)]);
        timed.push_back(projection.get());
        form.GetView(index).SetProjection(std::move(projection));
    };
    timeView(TMainForm::BalanceView, std::make_unique<TBalanceProjection>());
    timeView(TMainForm::FraudView, std::make_unique<TFraudAlertProjection>());
    timeView(TMainForm::AnalyticsView, std::make_unique<TAnalyticsProjection>());
    size_t logRows = 0;
    QObject::connect(&form.GetLogModel(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         const Clock::time_point now = Clock::now();
                         for (int row = first; row <= last; ++row)
                             if (static_cast<size_t>(row) < count) appliedAt[0][static_cast<size_t>(row)] = now;
                         logRows = static_cast<size_t>(last) + 1;
                     });

    form.ConnectBroker();
    if (!form.IsConnected()) return Fail("could not connect to " + url);

    // Publishes a batch per turn of the event loop, as fast clicks would,
    // so that deliveries and drains run in between.
    std::vector<Clock::time_point> publishedAt(count);
    size_t published = 0;
    QTimer publisher;
    Clock::time_point start;
    QObject::connect(&publisher, &QTimer::timeout, [&] {
        if (published == 0) start = Clock::now();
        size_t due = count;
        if (rate > 0) due = static_cast<size_t>(bench::Seconds(Clock::now() - start) * static_cast<double>(rate)) + 1;
        for (size_t i = 0; i < batch && published < std::min(due, count); ++i, ++published) {
            publishedAt[published] = Clock::now();
            if (published % 2 == 0)
                form.PublishEvent(TAccountEventKind::Deposit, 200);
            else
                form.PublishEvent(TAccountEventKind::Withdraw, 80);
        }
        if (published == count) publisher.stop();
    });
    const auto allApplied = [&] {
        if (logRows < count) return false;
        for (TTimedProjection* projection : timed)
            if (projection->Applied() < count) return false;
        return true;
    };
    QTimer watch;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    bool timedOut = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (allApplied()) application.quit();
        if (Clock::now() > deadline) {
            timedOut = true;
            application.quit();
        }
    });
    // Paced, the publisher wakes every millisecond instead of spinning the loop
    // (and a core) between events.
    publisher.start(rate > 0 ? 1 : 0);
    watch.start(1);
    QApplication::exec();
    if (timedOut) return Fail("not every view applied every event within 300 s (log " + std::to_string(logRows) + ")");

    std::vector<double> latencies(count);
    Clock::time_point lastApplied = publishedAt[0];
    for (size_t i = 0; i < count; ++i) {
        Clock::time_point applied = appliedAt[0][i];
        for (size_t view = 1; view < 4; ++view) applied = std::max(applied, appliedAt[view][i]);
        latencies[i] = bench::Milliseconds(applied - publishedAt[i]);
        lastApplied = std::max(lastApplied, applied);
    }
    std::sort(latencies.begin(), latencies.end());
    const double seconds = bench::Seconds(lastApplied - publishedAt[0]);
    const double throughput = static_cast<double>(count) / seconds;
    const double median = latencies[count / 2];
    const double p99 = latencies[std::min(count - 1, count * 99 / 100)];
    const std::string balance = form.GetView(TMainForm::BalanceView).GetProjection()->DisplayText();
    if (rate > 0) std::printf("paced at %lld events/s: ", static_cast<long long>(rate));
    std::printf(
        "N=%zu batch=%zu: %.0f events/s through all four views (%.3f s), latency publish->applied "
        "median %.2f ms, p99 %.2f ms; %s\n",
        count, batch, throughput, seconds, median, p99, balance.c_str());
    bench::TJsonLine()
        .Int("n", static_cast<int64_t>(count))
        .Int("batch", static_cast<int64_t>(batch))
        .Int("rate", rate)
        .Fixed("seconds", seconds, 3)
        .Fixed("events_per_s", throughput, 1)
        .Fixed("median_ms", median, 3)
        .Fixed("p99_ms", p99, 3)
        .Text("stream", stream)
        .Print();
    form.DisconnectBroker();
    return 0;
}
