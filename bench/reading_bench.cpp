// Measures how a reading sounds on real sound servers with a null sink: the
// PulseAudio daemon, and PipeWire at its own block size and at blocks of 1024
// and 8192 frames (the last as long as a Bluetooth headset's buffer), each
// with the machine quiet and with a build beside it (compilers on every core
// and a writer flushing to disk: tests/support/busy_machine.sh). For each:
// how many readings had any silence at a join, the silence at each join,
// clips with holes, the time to the first sound, how late the reading thread
// queued each clip against the moment it was due, and the stop window.
// Kazune reads as it does on a desktop, and every fourth run without one or
// both of its levers against a late wake-up (the raised reading thread, the
// next clip queued ahead); paplay plays the same reading as one file with its
// default buffer of seconds, in turns with Kazune, under the same load: what
// the server itself loses. Prints its figures; sets no pass mark.
//   reading_bench [LOADED_RUNS [QUIET_RUNS [SERVER]]]
// SERVER: only the setups whose name begins with it, e.g. "PipeWire 1024".
#include "clip_bank.h"
#include "pulse_output.h"
#include "reader.h"
#include "reading_order.h"

#include "support/busy_machine.h"
#include "support/clip_lengths.h"
#include "support/pulse_server.h"
#include "support/recording_client.h"
#include "support/wave_file.h"

#include <QFile>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using namespace kazune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSamplesPerMs = 44.1 * 2; // interleaved stereo

struct Figures {
    std::vector<double> joinsMs; // silence at each join
    int holes = 0; // clips found, but not whole and bit-exact
    double firstSampleMs = 0;
    double readingMs = 0;
    double clipsMs = 0;
    bool complete = true;
};

// What the output says at each join, for the stop window and the lateness.
struct JoinLog {
    std::vector<std::chrono::microseconds> windows;
    std::vector<double> lateMs; // from the moment a clip was due until it was queued
    Scheduling scheduling = Scheduling::Normal;
};

// Which of the two levers against a late wake-up a reading uses.
struct Levers {
    bool raised = true; // the reading thread's scheduling raised
    bool ahead = true; // the next clip queued ahead, taken back on a stop
    const char* name = "Kazune";
};

// The PulseAudio output, noting at each join how much was still to be heard
// when the next clip was due (the stop window at that join), and how long
// after that moment the clip had been handed to the server. Without a lever
// it undoes the raise of the reading thread's scheduling once open, or
// queues nothing ahead, as the output did before it had them.
class LoggedOutput final : public BlockingOutput {
public:
    LoggedOutput(std::shared_ptr<JoinLog> log, Levers levers)
        : m_log(std::move(log))
        , m_levers(levers)
    {
    }
    LoggedOutput(const LoggedOutput&) = delete;
    LoggedOutput& operator=(const LoggedOutput&) = delete;

    bool Open() override
    {
        const bool open = m_output.Open();
        m_log->scheduling = m_output.SchedulingGranted();
        if (!m_levers.raised) {
            sched_param param {};
            sched_setscheduler(0, SCHED_OTHER, &param);
            setpriority(PRIO_PROCESS, 0, 0);
            m_log->scheduling = Scheduling::Normal;
        }
        return open;
    }
    bool Write(std::span<const std::byte> pcm) override
    {
        const bool written = m_output.Write(pcm);
        if (m_due)
            m_log->lateMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - m_output.LastDue()).count());
        m_due = false;
        return written;
    }
    bool WriteAhead(std::span<const std::byte> pcm) override { return !m_levers.ahead || m_output.WriteAhead(pcm); }
    bool WaitForNextClip(std::chrono::microseconds reaction) override
    {
        const bool ok = m_output.WaitForNextClip(reaction);
        if (ok)
            m_log->windows.push_back(m_output.LastStopWindow());
        m_due = ok;
        return ok;
    }
    bool Drain() override { return m_output.Drain(); }
    void Abort() override { m_output.Abort(); }

private:
    std::shared_ptr<JoinLog> m_log;
    Levers m_levers;
    bool m_due = false;
    PulseOutput m_output;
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
        if (start < 0 || !std::equal(samples.begin(), samples.end(), recording.begin() + start))
            ++figures.holes;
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

double Max(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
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

// Several readings of one method, summed up.
struct Runs {
    int readings = 0;
    int incomplete = 0; // not every clip found
    int withSilence = 0; // readings with any silence at a join
    int holes = 0;
    std::vector<double> joinsMs;
    std::vector<double> firstMs;
    std::vector<double> lateMs;
    double stopWindowMs = -1;
    Scheduling scheduling = Scheduling::Normal;

    void Add(const Figures& figures)
    {
        ++readings;
        if (!figures.complete) {
            ++incomplete;
            return;
        }
        holes += figures.holes;
        withSilence += std::any_of(figures.joinsMs.begin(), figures.joinsMs.end(), [](double ms) { return ms > 0; });
        joinsMs.insert(joinsMs.end(), figures.joinsMs.begin(), figures.joinsMs.end());
        firstMs.push_back(figures.firstSampleMs);
    }
};

void Print(const char* server, const char* load, const char* method, const Runs& r)
{
    std::printf("%-16s %-6s %-18s %3d of %-3d %6.1f / %6.1f ms %5d %7.1f ms", server, load, method,
        r.withSilence + r.incomplete, r.readings, Median(r.joinsMs), Max(r.joinsMs), r.holes, Median(r.firstMs));
    if (!r.lateMs.empty())
        std::printf("  %5.1f / %6.1f ms  %6.1f ms  %s", Median(r.lateMs), Max(r.lateMs), r.stopWindowMs,
            Describe(r.scheduling));
    if (r.incomplete > 0)
        std::printf("  (%d not found whole)", r.incomplete);
    std::printf("\n");
    std::fflush(stdout);
}

// Kazune's reading of `order` on `server`, recorded.
bool ReadWithKazune(const test::PulseServer& server, const std::vector<ReadingStep>& order, const Problem& problem,
    Levers levers, Runs& runs)
{
    test::MonitorRecorder recorder(server);
    if (!recorder.Start())
        return false;
    test::RecordingClient client;
    auto log = std::make_shared<JoinLog>();
    g_bReading = 1;
    const std::size_t atStart = recorder.SamplesSoFar();
    const auto start = Clock::now();
    double firstSound = 0;
    {
        ReaderThread reader(1, problem, client, [log, levers] { return std::make_unique<LoggedOutput>(log, levers); });
        firstSound = WaitForFirstSound(recorder, atStart, start);
        client.WaitForEnd(1, 120s);
    }
    const double readingMs = MsSince(start);
    Figures figures = Analyse(recorder.Stop(), order, atStart, readingMs);
    figures.firstSampleMs = firstSound;
    runs.Add(figures);
    runs.lateMs.insert(runs.lateMs.end(), log->lateMs.begin(), log->lateMs.end());
    runs.scheduling = log->scheduling;
    // What was still to be heard at each join, as the output's model of the
    // server tells it: unread, in the sink, and the rest of the block the
    // server read last (which a PipeWire graph holds until it is played).
    for (const auto window : log->windows)
        runs.stopWindowMs = std::max(runs.stopWindowMs, static_cast<double>(window.count()) / 1000);
    return true;
}

// Writes the reading's clips, end to end, as one WAVE file; its name.
std::string ReadingFile(const test::PulseServer& server, const std::vector<ReadingStep>& order)
{
    std::vector<std::int16_t> all;
    for (const ReadingStep& step : order) {
        const auto clip = FindClip(step.clip);
        const auto samples = test::Samples(clip->pcm.data(), clip->pcm.size());
        all.insert(all.end(), samples.begin(), samples.end());
    }
    const std::string file = server.Dir() + "/reading.wav";
    const auto wave = test::MakeWaveFile(all);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wave.data()), static_cast<std::streamsize>(wave.size()));
    return file;
}

// The same reading played by paplay: one process per clip (the naive way),
// or the whole reading as one file, with paplay's default buffer or with
// `latencyMs` of latency.
bool ReadWithPaplay(
    const test::PulseServer& server, const std::vector<ReadingStep>& order, bool perClip, Runs& runs, int latencyMs = 0)
{
    std::vector<std::string> files;
    if (perClip) {
        for (const ReadingStep& step : order) {
            QFile source(QStringLiteral(":/voice/%1.wav").arg(step.clip));
            const QString copy = QString::fromStdString(server.Dir() + "/" + std::to_string(step.clip) + ".wav");
            if (!QFile::exists(copy))
                source.copy(copy);
            files.push_back(copy.toStdString());
        }
    } else {
        files.push_back(ReadingFile(server, order));
    }
    test::MonitorRecorder recorder(server);
    if (!recorder.Start())
        return false;
    const std::size_t atStart = recorder.SamplesSoFar();
    const auto start = Clock::now();
    double firstSound = 0;
    std::thread watch([&] { firstSound = WaitForFirstSound(recorder, atStart, start); });
    for (const std::string& file : files)
        test::RunCommand(latencyMs > 0
                ? std::vector<std::string> { "paplay", "--latency-msec=" + std::to_string(latencyMs), file }
                : std::vector<std::string> { "paplay", file });
    const double readingMs = MsSince(start);
    watch.join();
    Figures figures = Analyse(recorder.Stop(), order, atStart, readingMs);
    figures.firstSampleMs = firstSound;
    runs.Add(figures);
    return true;
}

// The latency Kazune's stream asks for on the daemon and on PipeWire, for
// paplay to play at the same.
constexpr int kKazuneLatencyMs[] = { 20, 100 };

struct Setup {
    test::ServerKind kind;
    int quantum;
    const char* name;
};

} // namespace

int main(int argc, char** argv)
{
    const int loadedRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int quietRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    const Problem problem = test::LongestReading();
    const auto order = ReadingOrder(problem);
    std::printf("Reading 1234+5678+9123+4567: %zu clips, %zu joins; every graph runs at 44100 Hz, so the\n"
                "recordings are bit-exact. build: a build beside it (compilers on every core, a writer\n"
                "flushing to disk; a load of about 4 on 2 cores). silent: readings with any silence at a\n"
                "join. joins: silence at each join, median / max. holes: clips not heard whole. first:\n"
                "from the start until the first sound reaches the recorder (which adds its latency).\n"
                "late: from the moment the next clip was due until the reading thread had queued it,\n"
                "median / max. stop win.: the most still to be heard of a clip when the next was due.\n"
                "Kazune: its reading thread raised and the next clip queued ahead (taken back on a stop);\n"
                "not raised, not ahead, neither: without one lever or both, every fourth run. paplay\n"
                "plays the reading as one file with its default buffer of seconds, every fourth run;\n"
                "paplay, short: the same at the latency Kazune's stream asks for (what the server loses\n"
                "at the block size it then runs at).\n\n",
        order.size(), order.size() - 1);
    std::printf("%-16s %-6s %-18s %-9s %-21s %5s %10s  %-16s  %9s  %s\n", "server", "load", "method", "silent",
        "joins med / max", "holes", "first", "late med / max", "stop win.", "thread");

    const Setup setups[] = {
        { test::ServerKind::PulseAudio, 0, "PulseAudio" },
        { test::ServerKind::PipeWire, 0, "PipeWire default" },
        { test::ServerKind::PipeWire, 1024, "PipeWire 1024" },
        { test::ServerKind::PipeWire, 8192, "PipeWire 8192" },
    };
    bool complete = true;
    for (const Setup& setup : setups) {
        if (std::string(setup.name).rfind(only, 0) != 0)
            continue;
        test::PulseServer server(setup.kind);
        if (!server.Start() || (setup.quantum > 0 && !server.ForceQuantum(setup.quantum))) {
            std::fprintf(stderr, "cannot start %s\n", setup.name);
            return 1;
        }
        {
            Runs naive;
            if (!ReadWithPaplay(server, order, true, naive))
                return 1;
            Print(setup.name, "quiet", "paplay per clip", naive);
        }
        for (const bool busy : { false, true }) {
            std::unique_ptr<test::BusyMachine> load;
            if (busy)
                load = std::make_unique<test::BusyMachine>();
            const char* loadName = busy ? "build" : "quiet";
            const int count = busy ? loadedRuns : quietRuns;
            // Kazune as it is in every run; each lever left out, and paplay,
            // in every fourth.
            const Levers variants[] = {
                { true, true, "Kazune" },
                { false, true, "not raised" },
                { true, false, "not ahead" },
                { false, false, "neither" },
            };
            Runs runs[std::size(variants)], paplay, paplayShort;
            for (int i = 0; i < count; ++i) {
                for (std::size_t v = 0; v < std::size(variants); ++v) {
                    if ((v == 0 || i % 4 == 0) && !ReadWithKazune(server, order, problem, variants[v], runs[v])) {
                        std::fprintf(stderr, "cannot record the null sink's monitor\n");
                        return 1;
                    }
                }
                if (i % 4 == 0
                    && (!ReadWithPaplay(server, order, false, paplay)
                        || !ReadWithPaplay(server, order, false, paplayShort,
                            kKazuneLatencyMs[setup.kind == test::ServerKind::PipeWire]))) {
                    std::fprintf(stderr, "cannot record the null sink's monitor\n");
                    return 1;
                }
            }
            for (std::size_t v = 0; v < std::size(variants); ++v)
                Print(setup.name, loadName, variants[v].name, runs[v]);
            Print(setup.name, loadName, "paplay", paplay);
            Print(setup.name, loadName, "paplay, short", paplayShort);
            complete = complete && runs[0].incomplete == 0;
        }
    }
    return complete ? 0 : 1;
}
