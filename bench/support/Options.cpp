#include "bench/support/Options.h"

namespace ostrel::bench {

void DeclareClientOptions(TCommandLine& line, TClientOptions& o, int64_t maxSize) {
    line.Job(o.Job, {"publish", "consume", "ping", "rpc"});
    line.Number("--port", o.Port, 1, 65535, true);
    line.Text("--destination", o.Destination);
    line.Number("--count", o.Count, 1, 1000000000, true);
    line.Number("--size", o.Size, 0, maxSize, true);
    line.Text("--host", o.Host);
    line.Text("--login", o.Login);
    line.Number("--prefetch", o.Prefetch, 1, 65535);
    line.Number("--timeout", o.TimeoutSeconds, 1, 86400);
    line.Flag("--stream", o.Stream);
    line.Flag("--persistent", o.Persistent);
    line.Flag("--receipts", o.Receipts);
    line.Number("--window", o.Window, 0, 1000000);
    line.Flag("--activemq", o.ActiveMQ);
    line.Number("--warmup", o.Warmup, 0, 1000000);
}

void DeclareRunOptions(TCommandLine& line, TRunOptions& o, int64_t maxCount) {
    line.Number("--port", o.Port, 1, 65535, true);
    line.Number("--count", o.Count, 1, maxCount);
    line.Number("--size", o.Size, 0, 16 << 20);
    line.Number("--prefetch", o.Prefetch, 1, 65535);
    line.Number("--timeout", o.TimeoutSeconds, 1, 86400);
    line.Text("--ceiling", o.Ceiling);
}

TRepeatedRunOptions ParseRepeatedRunOptions(const std::string& program, int argc, char** argv) {
    TRepeatedRunOptions o;
    TCommandLine line(program, program +
                                   " --port P [--count N] [--size B] [--repeats R] [--prefetch P]\n"
                                   "       [--timeout SECONDS] [--ceiling PATH|none]");
    DeclareRunOptions(line, o, 10000000);
    line.Number("--repeats", o.Repeats, 1, 100);
    line.Parse(argc, argv);
    return o;
}

}  // namespace ostrel::bench
