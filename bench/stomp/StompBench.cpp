// Encoding and decoding of a typical MESSAGE frame (11 headers, 200-octet
// body), next to a memcpy of the same octets as the limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/support/Counters.h"
#include "tests/support/MemoryCommAdapter.h"
#include <ostrel/wire/KQStompDecoder.h>
#include <ostrel/wire/KQStompEncoder.h>
#include <ostrel/wire/KQStompFrame.h>

using namespace ostrel;

namespace {

std::shared_ptr<IStompFrame> TypicalMessage() {
    auto frame = std::make_shared<TKQStompFrame>("MESSAGE");
    frame->AddHeader("subscription", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    frame->AddHeader("destination", "/amq/queue/account-42");
    frame->AddHeader("message-id", "T_{6F9619FF-8B86-D011-B42D-00C04FC964FF}@@session-3hWlqYbT5R0Ip4DxGlWcOg@@1042");
    frame->AddHeader("redelivered", "false");
    frame->AddHeader("ack", "T_{6F9619FF-8B86-D011-B42D-00C04FC964FF}@@session-3hWlqYbT5R0Ip4DxGlWcOg@@1042");
    frame->AddHeader("x-stream-offset", "1041");
    frame->AddHeader("x-queue-type", "stream");
    frame->AddHeader("content-type", "text/plain");
    frame->AddHeader("persistent", "true");
    frame->AddHeader("timestamp", "1717171717");
    frame->AddHeader("content-length", "200");
    frame->SetBody(std::string(200, 'x'));
    return frame;
}

const TBytes& TypicalWire() {
    static const TBytes wire = EncodeFrame(*TypicalMessage(), STOMP_VERSION_1_2);
    return wire;
}

void SetCounters(benchmark::State& state) {
    ostrel::bench::CountItems(state, 1, static_cast<int64_t>(TypicalWire().size()));
}

void BM_Memcpy(benchmark::State& state) {
    const TBytes& wire = TypicalWire();
    std::string target(wire.size(), '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state);
}
BENCHMARK(BM_Memcpy);

void BM_EncodeFrame(benchmark::State& state) {
    const auto frame = TypicalMessage();
    for (auto _ : state) {
        TBytes wire = EncodeFrame(*frame, STOMP_VERSION_1_2);
        benchmark::DoNotOptimize(wire);
    }
    SetCounters(state);
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeHeaderBlock(benchmark::State& state) {
    const TBytes& wire = TypicalWire();
    const std::string block = wire.substr(0, wire.find("\n\n") + 2);
    const TKQStompDecoder decoder;
    for (auto _ : state) {
        auto frame = decoder.Decode(block, STOMP_VERSION_1_2);
        benchmark::DoNotOptimize(frame);
    }
    SetCounters(state);
}
BENCHMARK(BM_DecodeHeaderBlock);

void BM_ReadFrame(benchmark::State& state) {
    std::string stream;
    for (int i = 0; i < 1000; ++i) stream += TypicalWire() + "\n";
    // The whole stream has arrived, as in a socket's buffer.
    ostrel::testing::TMemoryCommAdapter reader;
    reader.Arrive(stream);
    reader.SetStompVersion(STOMP_VERSION_1_2);
    for (auto _ : state) {
        if (reader.AtEnd()) reader.Rewind();
        auto frame = reader.ReadFrame(200);
        benchmark::DoNotOptimize(frame);
    }
    SetCounters(state);
}
BENCHMARK(BM_ReadFrame);

}  // namespace

BENCHMARK_MAIN();
