// Records how real sound servers read a reading's stream: every look the
// output takes at the server while it plays, as the server model sees it.
// Prints, for each server and graph, the size of the server's single reads,
// the time between them, the sink latency it reports and the block the model
// settles on; and what happens around a 300 ms stall and a quantum raised or
// lowered mid-reading. These are the behaviours the model's table test plays
// back. Prints its figures; sets no pass mark.
#include "clip_bank.h"
#include "pulse_output.h"
#include "reader.h"
#include "reading_order.h"
#include "wave.h"

#include "support/clip_lengths.h"
#include "support/pulse_server.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

using namespace kazune;
using namespace std::chrono_literals;

namespace {

struct Setup {
    const char* name;
    test::ServerKind kind;
    test::GraphRate rate;
    int quantum;
    // Something done to the server while the reading plays, `at` into it.
    std::function<void(test::PulseServer&)> during;
    std::chrono::milliseconds at { 0 };
    bool rewinds = false;
};

double Ms(std::chrono::microseconds us)
{
    return static_cast<double>(us.count()) / 1000;
}

void Trace(const Setup& setup, const std::vector<ReadingStep>& order)
{
    test::PulseServer server(setup.kind, setup.rate);
    if (setup.rewinds)
        server.AllowRewinds();
    if (!server.Start() || (setup.quantum > 0 && !server.ForceQuantum(setup.quantum))) {
        std::printf("%-28s cannot start the server\n", setup.name);
        return;
    }
    PulseOutput output;
    output.Model().Trace(true);
    if (!output.Open()) {
        std::printf("%-28s cannot open a stream\n", setup.name);
        return;
    }
    std::thread during;
    if (setup.during)
        during = std::thread([&] {
            std::this_thread::sleep_for(setup.at);
            setup.during(server);
        });
    std::vector<double> windows;
    for (const ReadingStep& step : order) {
        if (!output.Write(FindClip(step.clip)->pcm) || !output.WaitForNextClip(kReactionTime))
            break;
        windows.push_back(Ms(output.LastStopWindow()));
    }
    output.Drain();
    if (during.joinable())
        during.join();

    // Single reads: a step between two looks close together.
    const auto& looks = output.Model().Looks();
    std::map<std::int64_t, int> sizes;
    std::vector<double> intervals;
    std::vector<double> latencies;
    ServerModel::Time lastStep { -1 };
    for (std::size_t i = 1; i < looks.size(); ++i) {
        latencies.push_back(Ms(looks[i].sinkLatency));
        const std::int64_t step = looks[i].readIndex - looks[i - 1].readIndex;
        if (step <= 0)
            continue;
        if (looks[i].at - looks[i - 1].at <= ServerModel::kSingleReadSpan)
            ++sizes[step / static_cast<std::int64_t>(kBytesPerFrame)];
        if (lastStep.count() >= 0)
            intervals.push_back(Ms(looks[i].at - lastStep));
        lastStep = looks[i].at;
    }
    std::sort(intervals.begin(), intervals.end());
    std::sort(latencies.begin(), latencies.end());
    std::vector<std::pair<int, std::int64_t>> common;
    for (const auto& [frames, count] : sizes)
        common.emplace_back(count, frames);
    std::sort(common.rbegin(), common.rend());
    std::printf("%-28s %5zu looks  reads (frames x count):", setup.name, looks.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(common.size(), 4); ++i)
        std::printf(" %lld x%d", static_cast<long long>(common[i].second), common[i].first);
    if (!intervals.empty())
        std::printf("  between reads: median %.1f, max %.1f ms", intervals[intervals.size() / 2], intervals.back());
    if (!latencies.empty())
        std::printf("  sink latency: median %.1f ms", latencies[latencies.size() / 2]);
    std::printf("  block at the end %.1f ms", Ms(output.Model().BlockDuration()));
    if (!windows.empty())
        std::printf("  stop window: median %.1f, max %.1f ms", windows[windows.size() / 2],
            *std::max_element(windows.begin(), windows.end()));
    std::printf("\n");
    if (setup.during) {
        // The looks around the event, as steps: time (ms from the first
        // look) and frames read.
        std::printf("    steps around it (ms: frames):");
        const auto from = looks.front().at + std::chrono::duration_cast<std::chrono::microseconds>(setup.at);
        int shown = 0;
        for (std::size_t i = 1; i < looks.size() && shown < 24; ++i) {
            const std::int64_t step = looks[i].readIndex - looks[i - 1].readIndex;
            if (looks[i].at < from - 50ms || step == 0)
                continue;
            std::printf(" %.0f:%lld", Ms(looks[i].at - looks.front().at),
                static_cast<long long>(step / static_cast<std::int64_t>(kBytesPerFrame)));
            ++shown;
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace

int main()
{
    const Problem problem = test::LongestReading();
    const auto order = ReadingOrder(problem);
    using test::GraphRate;
    using test::ServerKind;
    const auto quantum
        = [](int frames) { return [frames](test::PulseServer& server) { server.ForceQuantum(frames); }; };
    const Setup setups[] = {
        { "PulseAudio", ServerKind::PulseAudio, GraphRate::Clips, 0, {} },
        { "PulseAudio, rewinds", ServerKind::PulseAudio, GraphRate::Clips, 0, {}, 0ms, true },
        { "PipeWire 44.1 kHz default", ServerKind::PipeWire, GraphRate::Clips, 0, {} },
        { "PipeWire 44.1 kHz 256", ServerKind::PipeWire, GraphRate::Clips, 256, {} },
        { "PipeWire 44.1 kHz 1024", ServerKind::PipeWire, GraphRate::Clips, 1024, {} },
        { "PipeWire 44.1 kHz 2048", ServerKind::PipeWire, GraphRate::Clips, 2048, {} },
        { "PipeWire 44.1 kHz 8192", ServerKind::PipeWire, GraphRate::Clips, 8192, {} },
        { "PipeWire 48 kHz default", ServerKind::PipeWire, GraphRate::Stock, 0, {} },
        { "PipeWire 48 kHz 1024", ServerKind::PipeWire, GraphRate::Stock, 1024, {} },
        { "PipeWire 48 kHz 8192", ServerKind::PipeWire, GraphRate::Stock, 8192, {} },
        { "PulseAudio, 300 ms stall", ServerKind::PulseAudio, GraphRate::Clips, 0,
            [](test::PulseServer& server) {
                server.HoldSink(true);
                std::this_thread::sleep_for(300ms);
                server.HoldSink(false);
            },
            2300ms },
        { "PipeWire 48 kHz 1024->8192", ServerKind::PipeWire, GraphRate::Stock, 1024, quantum(8192), 2300ms },
        { "PipeWire 48 kHz 8192->1024", ServerKind::PipeWire, GraphRate::Stock, 8192, quantum(1024), 2300ms },
    };
    for (const Setup& setup : setups)
        Trace(setup, order);
}
