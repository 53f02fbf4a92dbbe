#include "bench/support/Results.h"

#include <cstdio>

namespace ostrel::bench {

namespace {
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}
}  // namespace

TJsonLine& TJsonLine::Raw(std::string_view key, std::string_view value) {
    if (text_.size() > 1) text_ += ", ";
    text_ += Quoted(key);
    text_ += ": ";
    text_ += value;
    return *this;
}

TJsonLine& TJsonLine::Text(std::string_view key, std::string_view value) { return Raw(key, Quoted(value)); }

TJsonLine& TJsonLine::Int(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }

TJsonLine& TJsonLine::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

TJsonLine& TJsonLine::Fixed(std::string_view key, double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return Raw(key, text);
}

TJsonLine& TJsonLine::Ints(std::string_view key, const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return Raw(key, text + "]");
}

std::string TJsonLine::Line() const { return text_ + "}"; }

void TJsonLine::Print() const {
    std::puts(Line().c_str());
    std::fflush(stdout);
}

void PrintJobResult(std::string_view client, const TClientOptions& o, const TJobTime& time) {
    const double seconds = time.Seconds;
    const double rate = seconds > 0 ? static_cast<double>(o.Count) / seconds : 0;
    TJsonLine()
        .Text("client", client)
        .Text("job", o.Job)
        .Int("n", o.Count)
        .Int("size", o.Size)
        .Bool("persistent", o.Persistent)
        .Bool("receipts", o.Receipts)
        .Int("prefetch", o.Prefetch)
        .Fixed("seconds", seconds, 6)
        .Fixed("msgs_per_s", rate, 1)
        .Fixed("cpu_seconds", time.CpuSeconds, 6)
        .Print();
}

void PrintLatencyResult(std::string_view client, const TClientOptions& o, double seconds, TLatencies& latencies) {
    const double rate = seconds > 0 ? static_cast<double>(latencies.Count()) / seconds : 0;
    TJsonLine()
        .Text("client", client)
        .Text("job", o.Job)
        .Int("n", static_cast<int64_t>(latencies.Count()))
        .Int("size", o.Size)
        .Int("warmup", o.Warmup)
        .Fixed("seconds", seconds, 6)
        .Fixed("msgs_per_s", rate, 1)
        .Fixed("median_us", latencies.Percentile(0.5), 1)
        .Fixed("p99_us", latencies.Percentile(0.99), 1)
        .Fixed("p999_us", latencies.Percentile(0.999), 1)
        .Fixed("mean_us", latencies.Mean(), 1)
        .Fixed("max_us", latencies.Percentile(1.0), 1)
        .Print();
}

TJsonLine RunResult(std::string_view client, const TRunOptions& o) {
    TJsonLine line;
    line.Text("client", client).Int("n", o.Count).Int("size", o.Size).Int("prefetch", o.Prefetch);
    return line;
}

}  // namespace ostrel::bench
