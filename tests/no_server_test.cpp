// Playback when there is no sound server, or when it hangs or goes away.
#include "clip_bank.h"
#include "play_clip.h"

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

// One test, in order, since the message is said once for the whole run.
TEST(NoServerTest, PlaybackCarriesOnSilentlyAndRecoversWhenAServerComes)
{
    testing::internal::CaptureStderr();

    // No server at the address: every call returns at once.
    test::PulseServer server;
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(TimePlayClip(CLIP_OPENING), 200ms);

    // A server killed during playback: the call ends at the latest when the
    // clip would have, plus the margin.
    ASSERT_TRUE(server.Start());
    {
        auto playing = std::async(std::launch::async, [] { return TimePlayClip(CLIP_OPENING); });
        std::this_thread::sleep_for(300ms);
        server.Kill();
        EXPECT_LT(playing.get(), ClipDuration(CLIP_OPENING) + 400ms);
    }

    // A server that stops answering mid-clip: the wait is bounded all the same.
    ASSERT_TRUE(server.Start());
    {
        auto playing = std::async(std::launch::async, [] { return TimePlayClip(CLIP_OPENING); });
        std::this_thread::sleep_for(300ms);
        kill(server.Pid(), SIGSTOP);
        EXPECT_LT(playing.get(), ClipDuration(CLIP_OPENING) + 400ms);
        kill(server.Pid(), SIGCONT);
    }
    server.Kill();

    // Once a server is back, clips play again: the call lasts the clip.
    ASSERT_TRUE(server.Start());
    EXPECT_GE(TimePlayClip(CLIP_OPENING), ClipDuration(CLIP_OPENING));
    server.Stop();

    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("sound output is unavailable"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

} // namespace
} // namespace kazune
