// Closing the window in the middle of a reading, with real sound.
#include "clip_bank.h"
#include "kazune_dlg.h"

#include "support/pulse_server.h"
#include "support/wave_file.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace kazune {
namespace {

using namespace std::chrono_literals;

// The sound stops when the window closes: the opening phrase, cut off
// mid-way, never reaches its end, and the close takes no time to speak of.
TEST(DialogPulseTest, ClosingMidReadingCutsTheSound)
{
    test::PulseServer server;
    ASSERT_TRUE(server.Start());
    test::MonitorRecorder recorder(server);
    ASSERT_TRUE(recorder.Start());

    auto dialog = std::make_unique<CKAZUNEDlg>();
    dialog->show();
    QTest::mouseClick(dialog->findChild<QPushButton*>("IDC_START"), Qt::LeftButton);
    QTest::qWait(600);
    ASSERT_NE(g_pReaderThread, nullptr);

    QElapsedTimer timer;
    timer.start();
    dialog->close();
    dialog.reset();
    const qint64 closeMs = timer.elapsed();
    std::printf("closing mid-reading took %lld ms\n", static_cast<long long>(closeMs));
    EXPECT_LT(closeMs, 100);
    EXPECT_EQ(ReadersRunning(), 0);

    std::this_thread::sleep_for(1500ms);
    const auto recording = recorder.Stop();
    const auto opening = FindClip(CLIP_OPENING);
    const auto samples = test::Samples(opening->pcm.data(), opening->pcm.size());
    EXPECT_LT(test::FindSamples(recording, samples), 0) << "the opening phrase played on after the close";
    // Something was heard before the close, so the reading had begun.
    EXPECT_TRUE(std::any_of(recording.begin(), recording.end(), [](std::int16_t s) { return s != 0; }));
}

} // namespace
} // namespace kazune
