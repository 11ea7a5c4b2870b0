// Kazune's Windows sound output and the bare waveOut player, in turns, in
// one run, against a null sink that a recorder outside the program writes to
// a file (KAZUNE_RECORDING): the silence at each join, the clips with holes,
// the first sound after the first write, and the stop window.
//   windows_sound_bench READINGS STOPS

#include "bare_player.h"
#include "clip_bank.h"
#include "reader.h"
#include "reading_order.h"
#include "recording.h"
#include "windows_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kazune {
namespace {

using namespace std::chrono_literals;

// Notes where the recording stood at the first write and at the stop point.
class NotingOutput final : public AudioOutput {
public:
    NotingOutput(const test::GrowingRecording& recording, std::size_t stopAfter)
        : m_recording(recording)
        , m_stopAfter(stopAfter)
    {
    }
    bool Open() override { return m_output.Open(); }
    bool Write(std::span<const std::byte> pcm) override
    {
        if (m_firstWrite < 0)
            m_firstWrite = m_recording.Frames();
        return m_output.Write(pcm);
    }
    bool WaitForNextClip(std::chrono::microseconds reaction) override
    {
        const bool due = m_output.WaitForNextClip(reaction);
        if (m_clips++ == m_stopAfter) {
            m_atStop = m_recording.Frames();
            g_bReading = 0;
        }
        return due;
    }
    bool Drain() override { return m_output.Drain(); }
    void Abort() override { m_output.Abort(); }

    const test::GrowingRecording& m_recording;
    WindowsOutput m_output;
    std::size_t m_stopAfter;
    std::size_t m_clips = 0;
    long m_firstWrite = -1;
    long m_atStop = -1;
};

struct Figures {
    std::vector<double> joins; // ms, every join
    std::vector<double> firstSound; // ms
    std::vector<double> stopHeard; // ms, from the recording
    std::vector<double> stopModel; // ms, as the output's model tells it
    int holes = 0;
    int readings = 0;
    int readingsHit = 0; // with any silence
    int stops = 0;
    int stopsExact = 0;
    int lost = 0; // readings whose clips were not all found
};

double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Max(const std::vector<double>& values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

void Add(Figures& figures, const test::Heard& heard)
{
    ++figures.readings;
    if (!heard.allFound) {
        ++figures.lost;
        return;
    }
    for (const long join : heard.joins)
        figures.joins.push_back(test::FramesToMs(join));
    figures.holes += heard.holes;
    if (heard.silences > 0)
        ++figures.readingsHit;
}

void Print(const char* name, const Figures& f)
{
    std::printf("%-16s readings %2d (%d with silence, %d not found whole)  joins median %.1f ms max %.1f ms"
                "  clips with holes %d",
        name, f.readings, f.readingsHit, f.lost, Median(f.joins), Max(f.joins), f.holes);
    if (!f.firstSound.empty())
        std::printf("  first sound median %.1f ms max %.1f ms", Median(f.firstSound), Max(f.firstSound));
    std::printf("\n");
    if (f.stops > 0)
        std::printf("%-16s stops %d, exact %d  stop window heard median %.1f ms max %.1f ms,"
                    " as the model tells it median %.1f ms max %.1f ms\n",
            name, f.stops, f.stopsExact, Median(f.stopHeard), Max(f.stopHeard), Median(f.stopModel), Max(f.stopModel));
}

} // namespace
} // namespace kazune

int main(int argc, char** argv)
{
    using namespace kazune;
    const char* file = std::getenv("KAZUNE_RECORDING");
    if (!file || argc < 3) {
        std::fprintf(stderr, "usage: KAZUNE_RECORDING=FILE windows_sound_bench READINGS STOPS\n");
        return 2;
    }
    const int readings = std::atoi(argv[1]);
    const int stops = std::atoi(argv[2]);
    const test::GrowingRecording recording(file);
    Figures kazune;
    Figures bare;
    const auto settle = [&recording](long from) {
        std::this_thread::sleep_for(300ms);
        return recording.From(from);
    };
    for (int i = 0; i < readings + stops; ++i) {
        const Problem problem
            = GenerateProblem(DigitCount::Of<4>(), 1'760'000'000 + static_cast<std::time_t>(i) * 100).problem;
        const auto order = ReadingOrder(problem);
        const bool stopping = i >= readings;
        // Stop points spread over the reading.
        const std::size_t stopAfter
            = stopping ? 1 + static_cast<std::size_t>(i - readings) * 7 % (order.size() - 2) : order.size();
        std::vector<std::vector<std::int16_t>> clips;
        for (std::size_t k = 0; k < order.size() && k <= stopAfter; ++k)
            clips.push_back(test::ClipSamples(order[k].clip));

        if (!stopping) {
            const long from = recording.Frames();
            if (!test::PlayBare(clips)) {
                std::fprintf(stderr, "the bare player could not play\n");
                return 1;
            }
            const test::Heard heard = test::Hear(settle(from), clips);
            Add(bare, heard);
            if (heard.allFound)
                bare.firstSound.push_back(test::FramesToMs(heard.firstStart));
        }

        const long from = recording.Frames();
        NotingOutput output(recording, stopAfter);
        if (!output.Open()) {
            std::fprintf(stderr, "the output could not be opened\n");
            return 1;
        }
        g_bReading = 1;
        const ReadingOutcome outcome = ReadProblem(problem, output, std::atomic<bool> { false });
        const test::Heard heard = test::Hear(settle(from), clips);
        Add(kazune, heard);
        if (heard.allFound)
            kazune.firstSound.push_back(test::FramesToMs(heard.firstStart - (output.m_firstWrite - from)));
        if (stopping) {
            ++kazune.stops;
            // Exact: the clip stopped at was heard, and nothing of the next.
            // A drop of Wine's in the last clip leaves the silence after it
            // unchecked, but the next clip is looked for all the same.
            const auto recorded = recording.From(from);
            const long lastStart = heard.lastEnd - static_cast<long>(clips.back().size() / 2);
            if (outcome.end == ReadingEnd::Stopped && heard.allFound && !heard.soundAfter
                && test::FindClipIn(recorded, lastStart, test::ClipSamples(order[stopAfter + 1].clip)) < 0)
                ++kazune.stopsExact;
            if (heard.allFound && output.m_atStop >= 0)
                kazune.stopHeard.push_back(test::FramesToMs(heard.lastEnd - (output.m_atStop - from)));
            kazune.stopModel.push_back(
                std::chrono::duration<double, std::milli>(output.m_output.LastStopWindow()).count());
        }
        std::fprintf(stderr, "%d: %s\n", i, test::Describe(heard).c_str());
    }
    Print("bare waveOut", bare);
    Print("Kazune (WASAPI)", kazune);
    return 0;
}
