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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::int16_t> SamplesOf(ClipId id)
{
    const auto clip = FindClip(id);
    if (!clip)
        return {};
    std::vector<std::int16_t> samples(clip->pcm.size() / 2);
    std::memcpy(samples.data(), clip->pcm.data(), clip->pcm.size());
    return samples;
}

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
        clips.push_back(SamplesOf(order[i].clip));
    return clips;
}

const char* RecordingFile()
{
    return std::getenv("KAZUNE_RECORDING");
}

// Passes everything on to a WindowsOutput and clears g_bReading once the
// clip numbered `stopAfter` is due to be followed: a user's stop at that
// clip.
class StoppingOutput final : public AudioOutput {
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
// Wine itself drops 5-80 ms now and then whoever plays, and a drop in a
// clip's silent end or beginning looks just like a silence at a join; so
// Kazune's silences are weighed against the bare player's in the same run.
// One more is allowed: Wine drops in one reading in three or more. A fault of
// the output's own (a clip queued late at every join, or lost or
// reordered samples) fails every run.
TEST_F(WindowsOutputTest, ReadingIsTheClipsInOrderWithNoSilenceAtTheJoins)
{
    const Problem problem = GenerateProblem(DigitCount::Of<3>(), 1'760'000'000).problem;
    const auto order = ReadingOrder(problem);
    const auto clips = ClipsOf(order, order.size());
    int kazuneSilences = 0;
    int bareSilences = 0;
    std::string described;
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
    }
    EXPECT_LE(kazuneSilences, bareSilences + 1)
        << "silences: Kazune " << kazuneSilences << ", bare player " << bareSilences << ";" << described;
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
        EXPECT_LT(test::FindClipIn(recording, lastStart, SamplesOf(order[stopAfter + 1].clip)), 0)
            << "the next clip was heard after the stop";
    }
}

// Abort from another thread mid-clip: the wait ends and the clip is cut,
// not played out.
TEST_F(WindowsOutputTest, AbortCutsTheSoundAndEndsTheWait)
{
    const auto opening = SamplesOf(CLIP_OPENING);
    const long from = m_recording->Frames();
    WindowsOutput output;
    ASSERT_TRUE(output.Open());
    ASSERT_TRUE(output.Write(FindClip(CLIP_OPENING)->pcm));
    std::thread stopper([&output] {
        std::this_thread::sleep_for(400ms);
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
}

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

    struct Client final : ReaderClient {
        std::atomic<bool> ended { false };
        std::atomic<bool> soundLost { false };
        void ReadingFinished(std::uint64_t) override { }
        void ReaderEnded(std::uint64_t) override { ended = true; }
        void SoundChanged(std::uint64_t, bool playing) override
        {
            if (!playing)
                soundLost = true;
        }
    } client;
    g_bReading = 1;
    const Problem problem = GenerateProblem(DigitCount::Of<1>(), 1'760'000'200).problem;
    ReaderThread reader(1, problem, client, MakeWindowsOutput);
    const auto deadline = Clock::now() + WindowsOutput::kNoProgressTimeout;
    while (!client.ended && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client.ended) << "the reader did not end within the no-progress limit";
    EXPECT_TRUE(client.soundLost);
    reader.Join();
}

} // namespace
} // namespace kazune
