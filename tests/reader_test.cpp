// The reader on a fake output with a virtual clock.
#include "reader.h"
#include "reading_order.h"

#include "support/fake_output.h"
#include "support/recording_client.h"

#include <gtest/gtest.h>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using test::FakeLog;
using test::FakeOutput;
using test::RecordingClient;
using Event = RecordingClient::Event;

Problem ThreeDigitProblem()
{
    // 305, 120, 999, 401
    Problem problem;
    problem.count = DigitCount::Of<3>();
    problem.table = { { { 0, 3, 0, 5 }, { 0, 1, 2, 0 }, { 0, 9, 9, 9 }, { 0, 4, 0, 1 } } };
    return problem;
}

std::vector<ClipId> Clips(const Problem& problem)
{
    std::vector<ClipId> clips;
    for (const auto& step : ReadingOrder(problem))
        clips.push_back(step.clip);
    return clips;
}

class ReaderTest : public testing::Test {
protected:
    void SetUp() override { g_bReading = 1; }
    void TearDown() override { g_bReading = 0; }

    // Reads `problem` on a reader thread with a fake output and waits for it.
    void Read(const Problem& problem, FakeOutput::Options options = {}, std::uint64_t reading = 1)
    {
        ReaderThread reader(
            reading, problem, client, [this, options] { return std::make_unique<FakeOutput>(log, options); });
        ASSERT_TRUE(client.WaitForEnd(reading, 10s)) << "the reader never ended";
        reader.Join();
    }

    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    RecordingClient client;
};

TEST_F(ReaderTest, ReadsTheWholeOrderBackToBackThenReportsTheEnd)
{
    const Problem problem = ThreeDigitProblem();
    Read(problem, {}, 7);
    EXPECT_EQ(log->written, Clips(problem));
    for (auto gap : log->gaps)
        EXPECT_EQ(gap.count(), 0);
    // Each clip was queued while the one before it still had the stop window
    // left to play.
    EXPECT_EQ(log->stopPoints, static_cast<int>(Clips(problem).size()));
    EXPECT_EQ(log->drains, 1);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 7 }, { Event::Ended, 7 } }));
    // The flag is the dialog's to clear, with the end-of-reading update.
    EXPECT_EQ(g_bReading.load(), 1);
}

// A stop seen at any stop point but the last queues nothing more, lets the
// playing clip finish, and leaves the stopped state to the dialog.
TEST_F(ReaderTest, StopSeenAtEachStopPointQueuesNothingMore)
{
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    for (std::size_t stopAfter = 1; stopAfter < clips.size(); ++stopAfter) {
        SCOPED_TRACE(testing::Message() << "stop after clip " << stopAfter);
        log = std::make_shared<FakeLog>();
        RecordingClient stopped;
        g_bReading = 1;
        FakeOutput::Options options;
        options.onStopPoint = [stopAfter](int written) {
            if (static_cast<std::size_t>(written) == stopAfter)
                g_bReading = 0;
        };
        {
            ReaderThread reader(
                1, problem, stopped, [this, options] { return std::make_unique<FakeOutput>(log, options); });
            ASSERT_TRUE(stopped.WaitForEnd(1, 10s));
        }
        EXPECT_EQ(log->written, std::vector<ClipId>(clips.begin(), clips.begin() + static_cast<long>(stopAfter)));
        EXPECT_EQ(log->drains, 1) << "the playing clip is heard to its end";
        EXPECT_EQ(stopped.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
        EXPECT_EQ(g_bReading.load(), 0);
    }
}

TEST_F(ReaderTest, StopDuringTheClosingClipStillEndsTheReading)
{
    const Problem problem = ThreeDigitProblem();
    const auto clips = Clips(problem);
    FakeOutput::Options options;
    options.onStopPoint = [&clips](int written) {
        if (static_cast<std::size_t>(written) == clips.size())
            g_bReading = 0;
    };
    Read(problem, options);
    EXPECT_EQ(log->written, clips);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } }));
}

// When the sound fails the reading ends there, says so, and still ends with
// the end-of-reading update, so that it can be heard again.
TEST_F(ReaderTest, AFailedOutputEndsTheReadingWithTheUpdate)
{
    const Problem problem = ThreeDigitProblem();
    for (int failAfter : { -2, 0, 1, 5 }) {
        SCOPED_TRACE(testing::Message() << "fail after " << failAfter << " writes");
        log = std::make_shared<FakeLog>();
        RecordingClient failed;
        FakeOutput::Options options;
        options.openFails = failAfter == -2;
        options.failAfterWrites = failAfter;
        {
            ReaderThread reader(
                3, problem, failed, [this, options] { return std::make_unique<FakeOutput>(log, options); });
            ASSERT_TRUE(failed.WaitForEnd(3, 10s));
        }
        EXPECT_EQ(log->written.size(), static_cast<std::size_t>(std::max(failAfter, 0)));
        EXPECT_EQ(failed.Events(), (std::vector<Event> { { Event::Finished, 3 }, { Event::Ended, 3 } }));
        // Sound counts as heard only once the output has taken audio: an
        // open stream that failed before that never played.
        const std::vector<bool> sound
            = failAfter <= 0 ? std::vector<bool> { false } : std::vector<bool> { true, false };
        EXPECT_EQ(failed.Sound(), sound);
    }
}

// A stop whose last clip cannot be heard out (the drain fails) is still a
// stop, and the sound is told lost; so is a reading whose final drain fails.
TEST_F(ReaderTest, AFailedDrainTellsTheSoundLost)
{
    const Problem problem = ThreeDigitProblem();
    for (const bool stop : { true, false }) {
        SCOPED_TRACE(stop ? "stopped" : "read to the end");
        log = std::make_shared<FakeLog>();
        RecordingClient drained;
        g_bReading = 1;
        FakeOutput::Options options;
        options.drainFails = true;
        if (stop)
            options.onStopPoint = [](int written) {
                if (written == 2)
                    g_bReading = 0;
            };
        {
            ReaderThread reader(
                1, problem, drained, [this, options] { return std::make_unique<FakeOutput>(log, options); });
            ASSERT_TRUE(drained.WaitForEnd(1, 10s));
        }
        EXPECT_EQ(drained.Sound(), (std::vector<bool> { true, false }));
        const auto events = stop ? std::vector<Event> { { Event::Ended, 1 } }
                                 : std::vector<Event> { { Event::Finished, 1 }, { Event::Ended, 1 } };
        EXPECT_EQ(drained.Events(), events);
    }
}

// A reader cut off mid-clip ends at once with no end-of-reading update.
TEST_F(ReaderTest, CutOffEndsTheReaderWithoutAnUpdate)
{
    const Problem problem = ThreeDigitProblem();
    ReaderThread* self = nullptr;
    std::atomic<bool> started { false };
    FakeOutput::Options options;
    options.onStopPoint = [&](int written) {
        if (written == 3) {
            while (!started) { }
            self->CutOff();
        }
    };
    {
        ReaderThread reader(1, problem, client, [this, options] { return std::make_unique<FakeOutput>(log, options); });
        self = &reader;
        started = true;
        ASSERT_TRUE(client.WaitForEnd(1, 10s));
    }
    EXPECT_TRUE(log->aborted);
    EXPECT_EQ(log->written.size(), 3u);
    EXPECT_EQ(client.Events(), (std::vector<Event> { { Event::Ended, 1 } }));
}

// The reading follows the count the problem was made with: a one-digit
// reading of the same table would be a different order.
TEST_F(ReaderTest, ReadsTheCountTheProblemWasMadeWith)
{
    const MadeProblem made = GenerateProblem(DigitCount::Of<4>(), 1'750'000'000);
    g_digits = made.problem;
    Read(g_digits);
    EXPECT_EQ(log->written, Clips(made.problem));
    EXPECT_EQ(log->written[1], made.problem.table[0][0] * 1000);
}

TEST_F(ReaderTest, ReadingsOneAfterAnotherNeverOverlap)
{
    for (std::uint64_t reading = 1; reading <= 5; ++reading)
        Read(ThreeDigitProblem(), {}, reading);
    EXPECT_EQ(ReadersRunning(), 0);
    EXPECT_EQ(MostReadersAtOnce(), 1);
}

} // namespace
} // namespace kazune
