// Kazune's Windows sound output and the bare waveOut player, in turns, in
// one run, against a null sink that a recorder outside the program writes to
// a file (KAZUNE_RECORDING): the silence at each join, the clips with holes,
// the first sound after the first write, the stop window, and how late the
// reading thread woke for each clip against the time it was due. Kazune
// plays twice in each round: as it is, its reading thread scheduled as an
// audio program's, and with the thread left as it was. With two
// loads, every round plays each player on the quiet machine and then on the
// busy one, so that both see the same hour of other work.
//   windows_sound_bench READINGS STOPS [quiet|busy|quiet,busy]
// A busy machine is asked for through the file KAZUNE_LOAD, which
// sound_bench.sh watches: the program writes "busy" or "quiet" into it.

#include "bare_player.h"
#include "clip_bank.h"
#include "reader.h"
#include "reading_order.h"
#include "recording.h"
#include "windows_output.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kazune {
namespace {

using namespace std::chrono_literals;

double Ms(std::chrono::microseconds time)
{
    return std::chrono::duration<double, std::milli>(time).count();
}

// Notes where the recording stood at the first write and at the stop point,
// and how late each wait returned.
class NotingOutput final : public BlockingOutput {
public:
    NotingOutput(const test::GrowingRecording& recording, std::size_t stopAfter, WindowsOutput::Scheduling scheduling)
        : m_recording(recording)
        , m_output(scheduling)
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
        if (due) {
            m_late.push_back(Ms(m_output.LastWait().late));
            m_oversleep.push_back(Ms(m_output.LastWait().oversleep));
        }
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
    std::vector<double> m_late; // ms, each clip's wait
    std::vector<double> m_oversleep; // ms, each clip's wait
};

// The machine's processor time so far, from Linux's /proc/stat, which Wine
// reaches through drive Z:; zero where it cannot be read.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

CpuTimes ReadCpuTimes()
{
    std::ifstream in("Z:\\proc\\stat");
    std::string name;
    in >> name;
    // user, nice, system, idle, iowait, irq, softirq, steal
    std::uint64_t times[8] = {};
    for (auto& time : times)
        in >> time;
    if (!in || name != "cpu")
        return {};
    CpuTimes cpu;
    for (const auto time : times)
        cpu.total += time;
    cpu.busy = cpu.total - times[3] - times[4];
    return cpu;
}

// The share of the processors busy between two readings of their times, in
// percent; -1 if unknown.
double BusyPercent(const CpuTimes& from, const CpuTimes& to)
{
    if (to.total <= from.total)
        return -1;
    return 100.0 * static_cast<double>(to.busy - from.busy) / static_cast<double>(to.total - from.total);
}

struct Figures {
    std::vector<double> joins; // ms, every join
    std::vector<double> firstSound; // ms
    std::vector<double> stopHeard; // ms, from the recording
    std::vector<double> stopModel; // ms, as the output's model tells it
    std::vector<double> late; // ms, each wait for the next clip after its due time
    std::vector<double> oversleep; // ms, each wait's longest overrun of a sleep
    std::vector<double> busy; // percent of the processors busy, each reading
    int holes = 0;
    int silentJoins = 0;
    int readings = 0;
    int readingsHit = 0; // with any silence
    int readingsHitAtJoins = 0; // with a silence at a join
    int stops = 0;
    int stopsExact = 0;
    int lost = 0; // readings whose clips were not all found
    int failed = 0; // readings the player could not play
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

// The value that `share` of the values do not exceed.
double Quantile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

int CountAbove(const std::vector<double>& values, double limit)
{
    return static_cast<int>(std::count_if(values.begin(), values.end(), [limit](double v) { return v > limit; }));
}

void Add(Figures& figures, const test::Heard& heard, double busy)
{
    ++figures.readings;
    figures.busy.push_back(busy);
    if (!heard.allFound) {
        ++figures.lost;
        return;
    }
    for (const long join : heard.joins)
        figures.joins.push_back(test::FramesToMs(join));
    const int silent = heard.SilentJoins();
    figures.silentJoins += silent;
    figures.holes += heard.holes;
    if (heard.silences > 0)
        ++figures.readingsHit;
    if (silent > 0)
        ++figures.readingsHitAtJoins;
}

void Print(const std::string& name, const Figures& f)
{
    std::printf("%-22s readings %2d (%d with silence, %d with silence at a join, %d not found whole, %d not played);"
                " processors busy median %.0f%%\n",
        name.c_str(), f.readings, f.readingsHit, f.readingsHitAtJoins, f.lost, f.failed, Median(f.busy));
    std::printf("%-22s joins %zu, %d silent, median %.1f ms max %.1f ms; clips with holes %d\n", "", f.joins.size(),
        f.silentJoins, Median(f.joins), Max(f.joins), f.holes);
    if (!f.firstSound.empty())
        std::printf("%-22s first sound median %.1f ms max %.1f ms\n", "", Median(f.firstSound), Max(f.firstSound));
    if (!f.late.empty()) {
        std::printf("%-22s woke for the next clip after it was due: median %.1f ms, 90%% %.1f ms, 99%% %.1f ms,"
                    " max %.1f ms; over 10 ms %d of %zu, over 20 ms %d\n",
            "", Median(f.late), Quantile(f.late, 0.9), Quantile(f.late, 0.99), Max(f.late), CountAbove(f.late, 10),
            f.late.size(), CountAbove(f.late, 20));
        std::printf("%-22s longest sleep overrun in a wait: median %.1f ms, 90%% %.1f ms, max %.1f ms\n", "",
            Median(f.oversleep), Quantile(f.oversleep, 0.9), Max(f.oversleep));
    }
    if (f.stops > 0)
        std::printf("%-22s stops %d, exact %d  stop window heard median %.1f ms max %.1f ms,"
                    " as the model tells it median %.1f ms max %.1f ms\n",
            "", f.stops, f.stopsExact, Median(f.stopHeard), Max(f.stopHeard), Median(f.stopModel), Max(f.stopModel));
}

struct Load {
    const char* name;
    bool busy;
};

// Asks sound_bench.sh for the machine's load, and gives the load time to
// start or to end.
void SetLoad(const std::string& file, const Load& load)
{
    if (file.empty())
        return;
    std::ofstream(file, std::ios::binary) << (load.busy ? "busy" : "quiet") << '\n';
    std::this_thread::sleep_for(2s);
}

// What a player of one row is.
struct Player {
    const char* name;
    bool bare;
    WindowsOutput::Scheduling scheduling;
};

// The bare player, Kazune as it is, Kazune with its thread left as it was,
// and with KAZUNE_BENCH_PRIORITY set Kazune at the time-critical priority
// alone (what it falls back on where the Multimedia Class Scheduler
// refuses).
std::vector<Player> Players()
{
    std::vector<Player> players {
        { "bare waveOut", true, WindowsOutput::Scheduling::Unchanged },
        { "Kazune (WASAPI)", false, WindowsOutput::Scheduling::Audio },
        { "Kazune, not raised", false, WindowsOutput::Scheduling::Unchanged },
    };
    if (std::getenv("KAZUNE_BENCH_PRIORITY"))
        players.push_back({ "Kazune, time-critical", false, WindowsOutput::Scheduling::ThreadPriority });
    return players;
}

const char* NameOf(WindowsOutput::Scheduling scheduling)
{
    switch (scheduling) {
    case WindowsOutput::Scheduling::Audio:
        return "the Audio task";
    case WindowsOutput::Scheduling::ThreadPriority:
        return "time-critical priority";
    case WindowsOutput::Scheduling::Unchanged:
        break;
    }
    return "unchanged";
}

} // namespace
} // namespace kazune

int main(int argc, char** argv)
{
    using namespace kazune;
    const char* file = std::getenv("KAZUNE_RECORDING");
    if (!file || argc < 3) {
        std::fprintf(
            stderr, "usage: KAZUNE_RECORDING=FILE windows_sound_bench READINGS STOPS [quiet|busy|quiet,busy]\n");
        return 2;
    }
    const int readings = std::atoi(argv[1]);
    const int stops = std::atoi(argv[2]);
    const std::string asked = argc > 3 ? argv[3] : "quiet";
    std::vector<Load> loads;
    for (const Load load : { Load { "quiet", false }, Load { "busy", true } }) {
        if (asked.find(load.name) != std::string::npos)
            loads.push_back(load);
    }
    const char* loadFile = std::getenv("KAZUNE_LOAD");
    const bool anyBusy = std::any_of(loads.begin(), loads.end(), [](const Load& load) { return load.busy; });
    if (loads.empty() || (anyBusy && !loadFile)) {
        std::fprintf(stderr, "loads: quiet, busy or quiet,busy; busy needs KAZUNE_LOAD (run sound_bench.sh)\n");
        return 2;
    }
    const std::string loadPath = loadFile ? test::GrowingRecording(loadFile).Path() : "";
    const test::GrowingRecording recording(file);
    // Figures for each load and player.
    const std::vector<Player> players = Players();
    std::vector<std::vector<Figures>> figures(loads.size(), std::vector<Figures>(players.size()));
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

        for (std::size_t l = 0; l < loads.size(); ++l) {
            SetLoad(loadPath, loads[l]);
            for (std::size_t p = 0; p < players.size(); ++p) {
                const Player& player = players[p];
                Figures& f = figures[l][p];
                // Stops are Kazune's alone, in the first of its rows.
                if (stopping && (player.bare || (p > 0 && !players[p - 1].bare)))
                    continue;
                const long from = recording.Frames();
                const CpuTimes cpuFrom = ReadCpuTimes();
                if (player.bare) {
                    if (!test::PlayBare(clips)) {
                        ++f.failed;
                        std::fprintf(stderr, "%d %s, %s: could not play\n", i, loads[l].name, player.name);
                        continue;
                    }
                    const test::Heard heard = test::Hear(settle(from), clips);
                    const double busy = BusyPercent(cpuFrom, ReadCpuTimes());
                    Add(f, heard, busy);
                    if (heard.allFound)
                        f.firstSound.push_back(test::FramesToMs(heard.firstStart));
                    std::fprintf(stderr, "%d %s, %s: %s; processors %.0f%% busy\n", i, loads[l].name, player.name,
                        test::Describe(heard).c_str(), busy);
                    continue;
                }
                NotingOutput output(recording, stopAfter, player.scheduling);
                if (!output.Open()) {
                    ++f.failed;
                    std::fprintf(stderr, "%d %s, %s: could not open\n", i, loads[l].name, player.name);
                    continue;
                }
                g_bReading = 1;
                const ReadingOutcome outcome = ReadProblem(problem, output, std::atomic<bool> { false });
                const test::Heard heard = test::Hear(settle(from), clips);
                const double busy = BusyPercent(cpuFrom, ReadCpuTimes());
                Add(f, heard, busy);
                f.late.insert(f.late.end(), output.m_late.begin(), output.m_late.end());
                f.oversleep.insert(f.oversleep.end(), output.m_oversleep.begin(), output.m_oversleep.end());
                if (heard.allFound)
                    f.firstSound.push_back(test::FramesToMs(heard.firstStart - (output.m_firstWrite - from)));
                if (stopping) {
                    ++f.stops;
                    // Exact: the clip stopped at was heard, and nothing of
                    // the next. A drop of Wine's in the last clip leaves the
                    // silence after it unchecked, but the next clip is looked
                    // for all the same.
                    const auto recorded = recording.From(from);
                    const long lastStart = heard.lastEnd - static_cast<long>(clips.back().size() / 2);
                    if (outcome.end == ReadingEnd::Stopped && heard.allFound && !heard.soundAfter
                        && test::FindClipIn(recorded, lastStart, test::ClipSamples(order[stopAfter + 1].clip)) < 0)
                        ++f.stopsExact;
                    if (heard.allFound && output.m_atStop >= 0)
                        f.stopHeard.push_back(test::FramesToMs(heard.lastEnd - (output.m_atStop - from)));
                    f.stopModel.push_back(Ms(output.m_output.LastStopWindow()));
                }
                std::fprintf(stderr,
                    "%d %s, %s: %s; latest wake %.1f ms after the clip was due; processors %.0f%% busy;"
                    " scheduled: %s\n",
                    i, loads[l].name, player.name, test::Describe(heard).c_str(), Max(output.m_late), busy,
                    NameOf(output.m_output.Scheduled()));
            }
        }
    }
    for (std::size_t l = 0; l < loads.size(); ++l) {
        std::printf("== %s machine\n", loads[l].name);
        for (std::size_t p = 0; p < players.size(); ++p)
            Print(players[p].name, figures[l][p]);
    }
    return 0;
}
