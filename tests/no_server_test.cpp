// Playback when there is no sound server, or when it hangs, goes away or
// plays nothing.
#include "clip_bank.h"
#include "play_clip.h"
#include "pulse_output.h"

#include "support/pulse_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::duration TimePlayClip(ClipId clip)
{
    const auto start = Clock::now();
    PlayClip(clip);
    return Clock::now() - start;
}

// One test, in order: the messages are said once for each loss of sound.
TEST(NoServerTest, EachLossOfSoundIsToldOnceAndPlaybackRecovers)
{
    testing::internal::CaptureStderr();
    const auto bound = PulseOutput::kNoProgressTimeout + ClipDuration(CLIP_OPENING) + 1s;

    // No server at the address: every call returns at once.
    test::PulseServer server;
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(TimePlayClip(CLIP_OPENING), 200ms);

    // A server killed during playback: the call ends at once.
    ASSERT_TRUE(server.Start());
    {
        auto playing = std::async(std::launch::async, [] { return TimePlayClip(CLIP_OPENING); });
        std::this_thread::sleep_for(300ms);
        const auto killedAt = Clock::now();
        server.Kill();
        playing.get();
        EXPECT_LT(Clock::now() - killedAt, 300ms);
    }

    // A server that stops answering mid-clip: the wait ends when it has
    // said nothing for the stated time.
    ASSERT_TRUE(server.Start());
    {
        auto playing = std::async(std::launch::async, [] { return TimePlayClip(CLIP_OPENING); });
        std::this_thread::sleep_for(300ms);
        kill(server.Pid(), SIGSTOP);
        EXPECT_LT(playing.get(), bound);
        kill(server.Pid(), SIGCONT);
    }
    server.Kill();

    // A sink that never wakes: the server answers but takes nothing.
    ASSERT_TRUE(server.Start());
    EXPECT_GE(TimePlayClip(CLIP_CLOSING), ClipDuration(CLIP_CLOSING) - 2ms) << "sound plays again";
    ASSERT_TRUE(server.HoldSink(true));
    EXPECT_LT(TimePlayClip(CLIP_OPENING), bound);
    ASSERT_TRUE(server.HoldSink(false));

    // Once the server plays again, clips play again: the call lasts the clip.
    EXPECT_GE(TimePlayClip(CLIP_OPENING), ClipDuration(CLIP_OPENING) - 2ms);
    server.Stop();

    const std::string said = testing::internal::GetCapturedStderr();
    const char* expected[] = {
        "kazune: cannot connect to the sound server (Connection refused); the drill goes on without sound\n",
        "kazune: the sound server went away (",
        "kazune: the sound server stopped answering (no answer for 5 s); the drill goes on without sound\n",
        "kazune: the sound device takes no audio (nothing played for 5 s); the drill goes on without sound\n",
    };
    std::size_t at = 0;
    for (const char* line : expected) {
        const std::size_t found = said.find(line, at);
        EXPECT_EQ(found, at) << "expected \"" << line << "\" in:\n" << said;
        at = said.find('\n', found == std::string::npos ? at : found) + 1;
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 4) << said;
}

} // namespace
} // namespace kazune
