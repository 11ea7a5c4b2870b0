// Measures how a reading sounds on a real PulseAudio server with a null sink:
// the silence between clips, the time to the first sample, and the reading's
// length against its clips'. The same reading is then played the naive way,
// one paplay process per clip, for comparison. Prints its figures; sets no
// pass mark.
#include "clip_bank.h"
#include "reader.h"
#include "reading_order.h"

#include "support/pulse_server.h"
#include "support/recording_client.h"
#include "support/wave_file.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace kazune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSamplesPerMs = 44.1 * 2; // interleaved stereo

struct Figures {
    std::vector<double> joinsMs; // silence at each join
    double firstSampleMs = 0;
    double readingMs = 0;
    double clipsMs = 0;
    bool complete = true;
};

// Finds every clip of `order` in `recording`, one after another, by a window
// of samples around the clip's loudest point (the naive way can lose the
// start of a clip, so its first samples are no anchor).
Figures Analyse(const std::vector<std::int16_t>& recording, const std::vector<ReadingStep>& order,
    std::size_t samplesAtStart, double readingMs)
{
    Figures figures;
    figures.readingMs = readingMs;
    std::size_t searchFrom = samplesAtStart;
    long previousEnd = -1;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto clip = FindClip(order[i].clip);
        const auto samples = test::Samples(clip->pcm.data(), clip->pcm.size());
        figures.clipsMs += static_cast<double>(samples.size()) / kSamplesPerMs;
        const auto loudest = static_cast<std::size_t>(
            std::max_element(samples.begin(), samples.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); })
            - samples.begin());
        const std::size_t windowAt = std::min(loudest & ~std::size_t(1), samples.size() - 512);
        const auto window = std::vector<std::int16_t>(
            samples.begin() + static_cast<long>(windowAt), samples.begin() + static_cast<long>(windowAt) + 512);
        const auto found = std::search(
            recording.begin() + static_cast<long>(searchFrom), recording.end(), window.begin(), window.end());
        if (found == recording.end()) {
            figures.complete = false;
            return figures;
        }
        const long start = (found - recording.begin()) - static_cast<long>(windowAt);
        if (i > 0)
            figures.joinsMs.push_back(static_cast<double>(start - previousEnd) / kSamplesPerMs);
        previousEnd = start + static_cast<long>(samples.size());
        searchFrom = static_cast<std::size_t>(found - recording.begin()) + window.size();
    }
    return figures;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void Print(const char* name, const Figures& f)
{
    if (!f.complete) {
        std::printf("%-22s  not every clip was found in the recording\n", name);
        return;
    }
    std::printf("%-22s  joins: median %6.2f ms, max %6.2f ms   first sample %6.1f ms   reading %7.1f ms / clips "
                "%7.1f ms = %.4f\n",
        name, Median(f.joinsMs), *std::max_element(f.joinsMs.begin(), f.joinsMs.end()), f.firstSampleMs, f.readingMs,
        f.clipsMs, f.readingMs / f.clipsMs);
}

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Watches the recording as it grows until a sample that is not silence
// arrives after `fromSample`; the time from `start` until then. It includes
// the recorder's own latency, so it errs on the long side.
double WaitForFirstSound(const test::MonitorRecorder& recorder, std::size_t fromSample, Clock::time_point start)
{
    std::ifstream in(recorder.File(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fromSample * 2));
    const auto deadline = start + 10s;
    while (Clock::now() < deadline) {
        std::int16_t sample = 0;
        if (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
            if (sample != 0)
                return MsSince(start);
            continue;
        }
        in.clear();
        std::this_thread::sleep_for(200us);
    }
    return -1;
}

} // namespace

int main()
{
    test::PulseServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start a PulseAudio server\n");
        return 1;
    }

    // Four digits and no zero: the longest reading, 26 clips and 25 joins.
    Problem problem;
    problem.count = DigitCount::Of<4>();
    problem.table = { { { 1, 2, 3, 4 }, { 5, 6, 7, 8 }, { 9, 1, 2, 3 }, { 4, 5, 6, 7 } } };
    const auto order = ReadingOrder(problem);
    std::printf("Reading 1234+5678+9123+4567: %zu clips, %zu joins\n", order.size(), order.size() - 1);
    std::printf("(first sample: from the start of the reading until its first sound reaches the recorder,\n"
                " which listens with 10 ms of latency, so the figure errs on the long side)\n\n");

    Figures kazune;
    {
        test::MonitorRecorder recorder(server);
        if (!recorder.Start()) {
            std::fprintf(stderr, "cannot record the null sink's monitor\n");
            return 1;
        }
        test::RecordingClient client;
        g_bReading = 1;
        const std::size_t atStart = recorder.SamplesSoFar();
        const auto start = Clock::now();
        double firstSound = 0;
        {
            ReaderThread reader(1, problem, client, MakePulseOutput);
            firstSound = WaitForFirstSound(recorder, atStart, start);
            client.WaitForEnd(1, 120s);
        }
        const double readingMs = MsSince(start);
        std::this_thread::sleep_for(200ms);
        kazune = Analyse(recorder.Stop(), order, atStart, readingMs);
        kazune.firstSampleMs = firstSound;
    }

    Figures naive;
    {
        for (const ReadingStep& step : order) {
            QFile source(QStringLiteral(":/voice/%1.wav").arg(step.clip));
            source.copy(QString::fromStdString(server.Dir() + "/" + std::to_string(step.clip) + ".wav"));
        }
        test::MonitorRecorder recorder(server);
        if (!recorder.Start()) {
            std::fprintf(stderr, "cannot record the null sink's monitor\n");
            return 1;
        }
        const std::size_t atStart = recorder.SamplesSoFar();
        const auto start = Clock::now();
        std::thread watch([&] { naive.firstSampleMs = WaitForFirstSound(recorder, atStart, start); });
        for (const ReadingStep& step : order)
            test::RunCommand({ "paplay", server.Dir() + "/" + std::to_string(step.clip) + ".wav" });
        const double readingMs = MsSince(start);
        watch.join();
        const double firstSound = naive.firstSampleMs;
        std::this_thread::sleep_for(200ms);
        naive = Analyse(recorder.Stop(), order, atStart, readingMs);
        naive.firstSampleMs = firstSound;
    }

    Print("Kazune (one stream)", kazune);
    Print("paplay per clip", naive);
    if (kazune.complete && naive.complete) {
        std::printf("\nnaive / Kazune: median join %.2f ms vs %.2f ms, reading time ratio %.4f\n",
            Median(naive.joinsMs), Median(kazune.joinsMs), naive.readingMs / kazune.readingMs);
    }
    return kazune.complete ? 0 : 1;
}
