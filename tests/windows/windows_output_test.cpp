// Kazune's Windows sound output against a real sound server: run by
// sound_test.sh, which starts a server of its own with a null sink and a
// recorder, and runs this program under Wine, once with the server (every
// test but NoServer*) and once with none (NoServer* only).

#include "bare_player.h"
#include "clip_bank.h"
#include "reader.h"
#include "reading_order.h"
#include "recording.h"
#include "windows_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The last quarter second of a clip's sound, before its silent end.
std::vector<std::int16_t> SoundEndOf(const std::vector<std::int16_t>& clip)
{
    std::size_t end = clip.size();
    while (end > 0 && clip[end - 1] == 0)
        --end;
    end += end % 2;
    const std::size_t begin = end > 2 * 11'025 ? end - 2 * 11'025 : 0;
    return { clip.begin() + static_cast<std::ptrdiff_t>(begin), clip.begin() + static_cast<std::ptrdiff_t>(end) };
}

std::vector<std::vector<std::int16_t>> ClipsOf(const std::vector<ReadingStep>& order, std::size_t count)
{
    std::vector<std::vector<std::int16_t>> clips;
    for (std::size_t i = 0; i < count && i < order.size(); ++i)
        clips.push_back(test::ClipSamples(order[i].clip));
    return clips;
}

// How a recording is heard: the yardstick of the tests below, on recordings
// made up of two clips with silences put where Wine's drops and a late clip
// put them.
TEST(HearTest, SilencesAtJoinsAreToldFromHolesInClips)
{
    const auto first = test::ClipSamples(300);
    const auto second = test::ClipSamples(7);
    std::size_t secondSound = 0; // where its sound begins, in samples
    while (second[secondSound] == 0)
        ++secondSound;
    secondSound -= secondSound % 2;
    const std::vector<std::int16_t> drop(441 * 2, 0); // 10 ms
    struct Case {
        const char* name;
        std::size_t at; // where the drop goes, in samples of the two clips back to back
        std::vector<long> joins;
        int holes;
        int brokenStarts;
    };
    const Case cases[] = {
        { "back to back", 0, { 0 }, 0, 0 },
        { "a silence at the join", first.size(), { 441 }, 0, 0 },
        { "a drop in the first clip's sound", first.size() / 4, {}, 1, 0 },
        { "a drop in the second clip's first sound", first.size() + secondSound + 200, {}, 1, 1 },
        { "a drop further into the second clip", first.size() + second.size() / 2, { 0 }, 1, 0 },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::int16_t> recording(44'100, 0);
        recording.insert(recording.end(), first.begin(), first.end());
        recording.insert(recording.end(), second.begin(), second.end());
        if (test.at > 0)
            recording.insert(
                recording.begin() + static_cast<std::ptrdiff_t>(44'100 + test.at), drop.begin(), drop.end());
        recording.resize(recording.size() + 44'100, 0);
        const test::Heard heard = test::Hear(recording, { first, second });
        ASSERT_TRUE(heard.allFound) << test::Describe(heard);
        EXPECT_EQ(heard.firstStart, 22'050);
        EXPECT_EQ(heard.joins, test.joins) << test::Describe(heard);
        EXPECT_EQ(heard.holes, test.holes) << test::Describe(heard);
        EXPECT_EQ(heard.brokenStarts, test.brokenStarts);
        EXPECT_FALSE(heard.soundAfter);
    }
    std::vector<std::int16_t> unfinished(first);
    unfinished.resize(unfinished.size() + 44'100, 0);
    EXPECT_FALSE(test::Hear(unfinished, { first, second }).allFound) << "a clip never played was found";
}

const char* RecordingFile()
{
    return std::getenv("KAZUNE_RECORDING");
}

// Passes everything on to a WindowsOutput and clears g_bReading once the
// clip numbered `stopAfter` is due to be followed: a user's stop at that
// clip.
class StoppingOutput final : public BlockingOutput {
public:
    explicit StoppingOutput(std::size_t stopAfter)
        : m_stopAfter(stopAfter)
    {
    }
    bool Open() override { return m_output.Open(); }
    bool Write(std::span<const std::byte> pcm) override { return m_output.Write(pcm); }
    bool WaitForNextClip(std::chrono::microseconds reaction) override
    {
        const bool due = m_output.WaitForNextClip(reaction);
        if (m_clips++ == m_stopAfter)
            g_bReading = 0;
        return due;
    }
    bool Drain() override { return m_output.Drain(); }
    void Abort() override { m_output.Abort(); }
    const WindowsOutput& Output() const { return m_output; }

private:
    WindowsOutput m_output;
    std::size_t m_stopAfter;
    std::size_t m_clips = 0;
};

class WindowsOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(RecordingFile(), nullptr) << "run through sound_test.sh, which records the null sink";
        m_recording = std::make_unique<test::GrowingRecording>(RecordingFile());
        ASSERT_GT(m_recording->Frames(), 0) << "the recorder writes nothing";
    }

    // Waits until the recorder has caught up with what was played.
    std::vector<std::int16_t> RecordedSince(long from)
    {
        std::this_thread::sleep_for(300ms);
        return m_recording->From(from);
    }

    std::unique_ptr<test::GrowingRecording> m_recording;
};

// Readings with Kazune's output and with the bare player, taken in turns.
//
// What is heard: Wine itself drops 5-80 ms now and then whoever plays, and a
// drop in a clip's silent end or beginning looks just like a silence at a
// join; so Kazune's silences are weighed against the bare player's in the
// same run, with three more allowed: Wine's drops come in clusters, and the
// bare player has had none in two readings while the same run gave Kazune
// two. A fault that silences one join in eight or more (a clip queued late:
// every join), or loses or reorders samples, fails every run.
//
// What the output left itself: a clip handed over too close to the end of
// the audio before it silences a join only now and then under Wine (about
// one in thirty when the next clip came at the reaction time alone), too
// rarely to tell from Wine's own drops in two readings. So the engine's
// buffer is also read at every join, as the output hands the clip over: what
// it still held, plus how late the clip came after it was due (a thread the
// machine kept waiting is the machine's doing). The output hands each clip
// over two device periods ahead of the reaction time; the buffer's padding
// moves a period at a time and each join falls at its own place within one,
// so the median join keeps at least one and a half.
TEST_F(WindowsOutputTest, ReadingIsTheClipsInOrderWithNoSilenceAtTheJoins)
{
    const Problem problem = GenerateProblem(DigitCount::Of<3>(), 1'760'000'000).problem;
    const auto order = ReadingOrder(problem);
    const auto clips = ClipsOf(order, order.size());
    int kazuneSilences = 0;
    int bareSilences = 0;
    std::string described;
    std::vector<std::chrono::microseconds> margins;
    std::chrono::microseconds period { 0 };
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        long from = m_recording->Frames();
        ASSERT_TRUE(test::PlayBare(clips));
        const test::Heard bare = test::Hear(RecordedSince(from), clips);
        ASSERT_TRUE(bare.allFound) << "the bare player: " << test::Describe(bare);
        bareSilences += bare.silences;

        from = m_recording->Frames();
        WindowsOutput output;
        bool heard = false;
        output.WhenHeard([&heard] { heard = true; });
        ASSERT_TRUE(output.Open());
        g_bReading = 1;
        const ReadingOutcome outcome = ReadProblem(problem, output, std::atomic<bool> { false });
        EXPECT_EQ(outcome.end, ReadingEnd::Finished);
        EXPECT_FALSE(outcome.soundFailed);
        EXPECT_TRUE(heard) << "the output never said it was heard";
        const test::Heard kazune = test::Hear(RecordedSince(from), clips);
        ASSERT_TRUE(kazune.allFound) << test::Describe(kazune);
        EXPECT_FALSE(kazune.soundAfter) << test::Describe(kazune);
        kazuneSilences += kazune.silences;
        described += " [" + test::Describe(kazune) + "]";
        EXPECT_EQ(output.Joins().size(), order.size() - 1);
        for (const WindowsOutput::Join& join : output.Joins())
            margins.push_back(join.held + join.late);
        period = output.DevicePeriod();
    }
    EXPECT_LE(kazuneSilences, bareSilences + 3)
        << "silences: Kazune " << kazuneSilences << ", bare player " << bareSilences << ";" << described;

    ASSERT_FALSE(margins.empty());
    std::string listed;
    for (const auto margin : margins)
        listed += " " + std::to_string(margin.count() / 1000);
    std::nth_element(margins.begin(), margins.begin() + static_cast<std::ptrdiff_t>(margins.size() / 2), margins.end());
    const auto median = margins[margins.size() / 2];
    EXPECT_GE(median, kReactionTime + period * 3 / 2)
        << "the median join left " << median.count() / 1000 << " ms in the engine's buffer, with a device period of "
        << period.count() / 1000 << " ms; held plus late at each join (ms):" << listed;
}

// A stop at a clip's end: that clip is heard whole, then nothing, at the
// stop points early, midway and late in the reading.
TEST_F(WindowsOutputTest, StopEndsAtTheClipsEndWithNothingAfter)
{
    const Problem problem = GenerateProblem(DigitCount::Of<2>(), 1'760'000'100).problem;
    const auto order = ReadingOrder(problem);
    for (const std::size_t stopAfter : { std::size_t { 0 }, order.size() / 2, order.size() - 2 }) {
        SCOPED_TRACE("stop after clip " + std::to_string(stopAfter));
        const long from = m_recording->Frames();
        StoppingOutput output(stopAfter);
        ASSERT_TRUE(output.Open());
        g_bReading = 1;
        const ReadingOutcome outcome = ReadProblem(problem, output, std::atomic<bool> { false });
        EXPECT_EQ(outcome.end, ReadingEnd::Stopped);
        EXPECT_FALSE(outcome.soundFailed);
        const auto clips = ClipsOf(order, stopAfter + 1);
        const auto recording = RecordedSince(from);
        const test::Heard heard = test::Hear(recording, clips);
        ASSERT_TRUE(heard.allFound) << test::Describe(heard);
        const long lastStart = heard.lastEnd - static_cast<long>(clips.back().size() / 2);
        // A drop of Wine's inserts silence but loses nothing: the clip's
        // sound is heard to its end unless the output cut it.
        EXPECT_GE(test::FindClipIn(recording, lastStart, SoundEndOf(clips.back())), 0)
            << "the clip the reading stopped at was not heard to its end";
        EXPECT_FALSE(heard.soundAfter) << "something was heard after the clip the reading stopped at";
        EXPECT_LT(test::FindClipIn(recording, lastStart, test::ClipSamples(order[stopAfter + 1].clip)), 0)
            << "the next clip was heard after the stop";
    }
}

// Abort from another thread mid-clip: the wait ends and the sound stops at
// once. What the engine already holds is dropped: without that, most of its
// buffer (kBufferDuration) would still be heard after the abort.
TEST_F(WindowsOutputTest, AbortCutsTheSoundAndEndsTheWait)
{
    const auto opening = test::ClipSamples(CLIP_OPENING);
    const long from = m_recording->Frames();
    WindowsOutput output;
    ASSERT_TRUE(output.Open());
    ASSERT_TRUE(output.Write(FindClip(CLIP_OPENING)->pcm));
    std::atomic<long> atAbort { -1 };
    std::thread stopper([&output, &atAbort, this] {
        std::this_thread::sleep_for(400ms);
        atAbort = m_recording->Frames();
        output.Abort();
    });
    const bool waited = output.WaitForNextClip(kReactionTime);
    stopper.join();
    EXPECT_FALSE(waited);
    EXPECT_FALSE(output.Drain());
    // Long enough for the whole opening to have been heard, had it played on.
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(FindClip(CLIP_OPENING)->duration()));
    const auto recording = RecordedSince(from);
    const test::Heard heard = test::Hear(recording, { opening });
    ASSERT_TRUE(heard.allFound) << "the opening's beginning was never heard";
    EXPECT_EQ(heard.holes, 1) << "the opening was played whole despite the abort";
    std::size_t lastSound = recording.size();
    while (lastSound > 0 && recording[lastSound - 1] == 0)
        --lastSound;
    const long heardAfter = static_cast<long>(lastSound / 2) - (atAbort - from);
    // Cut: nothing after the abort within the recorder's latency (0 ms
    // measured). Not cut: what the engine held plays out (80 ms measured).
    EXPECT_LT(test::FramesToMs(heardAfter), static_cast<double>(WindowsOutput::kBufferDuration.count()) / 2)
        << "heard after the abort (ms, with the recorder's latency)";
}

// The driving thread is raised from Open until the output closes, and then
// has its own priority back, whatever it was: a reading thread is one, but a
// test's or a bench's thread drives output after output.
TEST(SchedulingTest, RaisedWhileOpenAndGivenBackOnClose)
{
    using Scheduling = WindowsOutput::Scheduling;
    struct Case {
        Scheduling asked;
        std::vector<Scheduling> given; // any of these
    };
    const Case cases[] = {
        // Wine's Multimedia Class Scheduler says yes and changes nothing;
        // where it refuses, the priority stands in.
        { Scheduling::Audio, { Scheduling::Audio, Scheduling::ThreadPriority } },
        { Scheduling::ThreadPriority, { Scheduling::ThreadPriority } },
        { Scheduling::Unchanged, { Scheduling::Unchanged } },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("asked for " + std::to_string(static_cast<int>(test.asked)));
        std::thread thread([&test] {
            const HANDLE self = GetCurrentThread();
            ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL));
            {
                WindowsOutput output(test.asked);
                ASSERT_TRUE(output.Open());
                EXPECT_NE(std::find(test.given.begin(), test.given.end(), output.Scheduled()), test.given.end())
                    << "given " << static_cast<int>(output.Scheduled());
                if (output.Scheduled() == Scheduling::ThreadPriority) {
                    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
                } else if (output.Scheduled() == Scheduling::Unchanged) {
                    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
                }
            }
            EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL) << "not given back on close";
        });
        thread.join();
    }
}

// A reader that notes how it ended.
struct EndingClient final : ReaderClient {
    std::atomic<bool> ended { false };
    std::atomic<bool> heard { false };
    std::atomic<bool> soundLost { false };
    void ReadingFinished(std::uint64_t) override { }
    void ReaderEnded(std::uint64_t) override { ended = true; }
    void SoundChanged(std::uint64_t, bool playing) override { (playing ? heard : soundLost) = true; }
    // Waits for `flag` until `limit` has passed; whether it came.
    static bool WaitFor(const std::atomic<bool>& flag, Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!flag && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return flag;
    }
};

// With no sound server, Open fails within the no-progress limit, and so does
// a reader on the output, which ends by itself.
TEST(NoServerTest, OpenFailsAndTheReaderEnds)
{
    const auto start = Clock::now();
    WindowsOutput output;
    EXPECT_FALSE(output.Open());
    EXPECT_FALSE(output.Write(FindClip(CLIP_OPENING)->pcm));
    EXPECT_FALSE(output.WaitForNextClip(kReactionTime));
    EXPECT_FALSE(output.Drain());
    EXPECT_LT(Clock::now() - start, WindowsOutput::kNoProgressTimeout);

    EndingClient client;
    g_bReading = 1;
    const Problem problem = GenerateProblem(DigitCount::Of<1>(), 1'760'000'200).problem;
    ReaderThread reader(1, problem, client, MakeWindowsOutput);
    EXPECT_TRUE(EndingClient::WaitFor(client.ended, WindowsOutput::kNoProgressTimeout))
        << "the reader did not end within the no-progress limit";
    EXPECT_TRUE(client.soundLost);
    reader.Join();
}

// The sound server killed or stopped mid-reading (sound_test.sh sends it
// KAZUNE_SERVER_SIGNAL once the file KAZUNE_KILL_SERVER is made): the
// reading ends with its sound lost within the no-progress limit and a
// little, never hangs. Wine reports a killed server as an error at once; a
// stopped one leaves the padding standing, which only the limit notices.
TEST(ServerKilledTest, ReadingEndsWithinTheLimit)
{
    const char* killFile = std::getenv("KAZUNE_KILL_SERVER");
    const char* signal = std::getenv("KAZUNE_SERVER_SIGNAL");
    ASSERT_NE(killFile, nullptr) << "run through sound_test.sh, which kills the server";
    SCOPED_TRACE(std::string("the server sent SIG") + (signal ? signal : "?"));
    EndingClient client;
    g_bReading = 1;
    const Problem problem = GenerateProblem(DigitCount::Of<4>(), 1'760'000'300).problem;
    ReaderThread reader(1, problem, client, MakeWindowsOutput);
    ASSERT_TRUE(EndingClient::WaitFor(client.heard, 10s)) << "the reading was never heard";
    std::this_thread::sleep_for(500ms);
    test::GrowingRecording marker(killFile); // for the path under Wine
    std::FILE* file = std::fopen(marker.Path().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    const bool ended = EndingClient::WaitFor(client.ended, WindowsOutput::kNoProgressTimeout + 5s);
    if (!ended)
        reader.CutOff();
    EXPECT_TRUE(ended) << "the reading went on after the server was killed";
    EXPECT_TRUE(client.soundLost);
    reader.Join();
}

} // namespace
} // namespace kazune
