// Measures how a reading sounds on real sound servers with a null sink: the
// PulseAudio daemon, and PipeWire at its own block size and at blocks of 1024,
// 2048 and 8192 frames (the last as long as a Bluetooth headset's buffer), each
// with the machine idle and with two CPU-bound processes beside it. For each:
// the silence at each join, clips with holes, the time to the first sound,
// the reading's length against its clips', and the stop window. The same
// reading is then played the naive way, one paplay process per clip, as the
// yardstick. Prints its figures; sets no pass mark.
#include "clip_bank.h"
#include "pulse_output.h"
#include "reader.h"
#include "reading_order.h"

#include "support/clip_lengths.h"
#include "support/pulse_server.h"
#include "support/recording_client.h"
#include "support/wave_file.h"

#include <QFile>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    double stopWindowMs = -1; // Kazune only
    bool complete = true;
};

// What the output says at each join, for the stop window.
struct JoinLog {
    std::vector<std::chrono::microseconds> windows;
};

// The PulseAudio output, noting at each join how much was still to be heard
// when the next clip was queued: the stop window at that join.
class LoggedOutput final : public AudioOutput {
public:
    explicit LoggedOutput(std::shared_ptr<JoinLog> log)
        : m_log(std::move(log))
    {
    }
    LoggedOutput(const LoggedOutput&) = delete;
    LoggedOutput& operator=(const LoggedOutput&) = delete;

    bool Open() override { return m_output.Open(); }
    bool Write(std::span<const std::byte> pcm) override { return m_output.Write(pcm); }
    bool WaitForNextClip(std::chrono::microseconds reaction) override
    {
        const bool ok = m_output.WaitForNextClip(reaction);
        if (ok)
            m_log->windows.push_back(m_output.LastStopWindow());
        return ok;
    }
    bool Drain() override { return m_output.Drain(); }
    void Abort() override { m_output.Abort(); }

private:
    std::shared_ptr<JoinLog> m_log;
    PulseOutput m_output;
};

// Two processes that spin for as long as the object lives: a busy machine.
class BusyMachine {
public:
    BusyMachine()
    {
        for (pid_t& pid : m_pids) {
            pid = fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
        }
    }
    ~BusyMachine()
    {
        for (pid_t pid : m_pids) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    pid_t m_pids[2] = { -1, -1 };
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

void Print(const char* server, const char* load, const char* method, const Figures& f)
{
    std::printf("%-20s %-5s %-16s", server, load, method);
    if (!f.complete) {
        std::printf("  not every clip was found in the recording\n");
        return;
    }
    std::printf("  %6.2f / %6.2f ms  %5d  %7.1f ms  %.4f", Median(f.joinsMs),
        *std::max_element(f.joinsMs.begin(), f.joinsMs.end()), f.holes, f.firstSampleMs, f.readingMs / f.clipsMs);
    if (f.stopWindowMs >= 0)
        std::printf("  %7.1f ms", f.stopWindowMs);
    std::printf("\n");
    std::fflush(stdout);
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

struct Setup {
    test::ServerKind kind;
    int quantum;
    const char* name;
};

// Kazune's reading of `order` on `server`, recorded.
bool ReadWithKazune(
    const test::PulseServer& server, const std::vector<ReadingStep>& order, const Problem& problem, Figures& figures)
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
        ReaderThread reader(1, problem, client, [log] { return std::make_unique<LoggedOutput>(log); });
        firstSound = WaitForFirstSound(recorder, atStart, start);
        client.WaitForEnd(1, 120s);
    }
    const double readingMs = MsSince(start);
    figures = Analyse(recorder.Stop(), order, atStart, readingMs);
    figures.firstSampleMs = firstSound;
    // What was still to be heard at each join, as the output's model of the
    // server tells it: unread, in the sink, and the rest of the block the
    // server read last (which a PipeWire graph holds until it is played).
    std::chrono::microseconds most { 0 };
    for (const auto window : log->windows)
        most = std::max(most, window);
    figures.stopWindowMs = static_cast<double>(most.count()) / 1000;
    return true;
}

// The same reading as one paplay process per clip.
bool ReadWithPaplay(const test::PulseServer& server, const std::vector<ReadingStep>& order, Figures& figures)
{
    for (const ReadingStep& step : order) {
        QFile source(QStringLiteral(":/voice/%1.wav").arg(step.clip));
        const QString copy = QString::fromStdString(server.Dir() + "/" + std::to_string(step.clip) + ".wav");
        if (!QFile::exists(copy))
            source.copy(copy);
    }
    test::MonitorRecorder recorder(server);
    if (!recorder.Start())
        return false;
    const std::size_t atStart = recorder.SamplesSoFar();
    const auto start = Clock::now();
    double firstSound = 0;
    std::thread watch([&] { firstSound = WaitForFirstSound(recorder, atStart, start); });
    for (const ReadingStep& step : order)
        test::RunCommand({ "paplay", server.Dir() + "/" + std::to_string(step.clip) + ".wav" });
    const double readingMs = MsSince(start);
    watch.join();
    figures = Analyse(recorder.Stop(), order, atStart, readingMs);
    figures.firstSampleMs = firstSound;
    return true;
}

} // namespace

int main()
{
    const Problem problem = test::LongestReading();
    const auto order = ReadingOrder(problem);
    std::printf("Reading 1234+5678+9123+4567: %zu clips, %zu joins; every graph runs at 44100 Hz, so the\n"
                "recordings are bit-exact. busy: two CPU-bound processes run beside it.\n"
                "joins: silence at each join, median / max. holes: clips not heard whole and bit-exact.\n"
                "first sound: from the start of the reading until its first sound reaches the recorder\n"
                "(which adds its own latency). stop window: the most still to be heard of a clip when the\n"
                "next was queued: unread, in the sink, and the rest of the server's last block.\n\n",
        order.size(), order.size() - 1);
    std::printf("%-20s %-5s %-16s  %-17s  %5s  %10s  %6s  %10s\n", "server", "load", "method", "joins med / max",
        "holes", "first", "ratio", "stop win.");

    const Setup setups[] = {
        { test::ServerKind::PulseAudio, 0, "PulseAudio" },
        { test::ServerKind::PipeWire, 0, "PipeWire default" },
        { test::ServerKind::PipeWire, 1024, "PipeWire 1024" },
        { test::ServerKind::PipeWire, 2048, "PipeWire 2048" },
        { test::ServerKind::PipeWire, 8192, "PipeWire 8192" },
    };
    bool complete = true;
    for (const Setup& setup : setups) {
        test::PulseServer server(setup.kind);
        if (!server.Start() || (setup.quantum > 0 && !server.ForceQuantum(setup.quantum))) {
            std::fprintf(stderr, "cannot start %s\n", setup.name);
            return 1;
        }
        for (const bool busy : { false, true }) {
            std::unique_ptr<BusyMachine> load;
            if (busy)
                load = std::make_unique<BusyMachine>();
            const char* loadName = busy ? "busy" : "idle";
            Figures kazune;
            if (!ReadWithKazune(server, order, problem, kazune)) {
                std::fprintf(stderr, "cannot record the null sink's monitor\n");
                return 1;
            }
            Print(setup.name, loadName, "Kazune", kazune);
            Figures naive;
            if (!ReadWithPaplay(server, order, naive)) {
                std::fprintf(stderr, "cannot record the null sink's monitor\n");
                return 1;
            }
            Print(setup.name, loadName, "paplay per clip", naive);
            complete = complete && kazune.complete;
        }
    }
    return complete ? 0 : 1;
}
