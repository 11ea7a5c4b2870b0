// The program's start-up as main() runs it: the window opens in the Ready
// state, and the program ends with it, or with a terminating signal.
#include "kazune_app.h"
#include "kazune_dlg.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace kazune {
namespace {

// What to do once the program's window is up; run from the event loop.
std::function<void(CKAZUNEDlg&)> s_whenUp;

void WatchForTheWindow()
{
    QTimer::singleShot(0, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<CKAZUNEDlg*>(widget);
            if (dialog && dialog->isVisible()) {
                s_whenUp(*dialog);
                return;
            }
        }
        WatchForTheWindow();
    });
}
Q_COREAPP_STARTUP_FUNCTION(WatchForTheWindow)

int RunProgram()
{
    char name[] = "kazune";
    char* argv[] = { name, nullptr };
    CKAZUNEApp app;
    return app.Run(1, argv);
}

TEST(AppTest, OpensTheWindowReadyAndEndsWithIt)
{
    bool seen = false;
    s_whenUp = [&](CKAZUNEDlg& dialog) {
        seen = true;
        EXPECT_EQ(dialog.windowTitle(), "かずね");
        EXPECT_TRUE(dialog.isModal());
        // The icon comes right after the window.
        EXPECT_TRUE(QTest::qWaitFor([] { return !QApplication::windowIcon().isNull(); }, 1000));
        auto* start = dialog.findChild<QPushButton*>("IDC_START");
        auto* again = dialog.findChild<QPushButton*>("IDC_AGAIN");
        ASSERT_TRUE(start && again);
        EXPECT_EQ(start->text(), "はじめ");
        EXPECT_FALSE(again->isEnabled());
        dialog.close();
    };
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(seen) << "the window never opened";
    EXPECT_EQ(g_pReaderThread, nullptr);
}

// SIGTERM and SIGINT (Ctrl+C) close the window as the close box does, with
// a reading in progress, and the program's exit code names the signal.
TEST(AppTest, ATerminatingSignalClosesTheWindow)
{
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(signal);
        s_whenUp = [signal](CKAZUNEDlg& dialog) {
            dialog.findChild<QPushButton*>("IDC_START")->click();
            std::raise(signal);
        };
        EXPECT_EQ(RunProgram(), 128 + signal);
        EXPECT_EQ(g_pReaderThread, nullptr);
        EXPECT_EQ(ReadersRunning(), 0);
    }
    // Once the program has ended, the signals have their defaults back.
    struct sigaction action = {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

// Started with SIGHUP ignored, as nohup starts it, the program keeps it
// ignored: the terminal going away leaves the drill running. The other
// ending signals still close the window, and SIGHUP is still ignored after.
TEST(AppTest, ASignalStartedIgnoredStaysIgnored)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    bool stillUp = false;
    s_whenUp = [&stillUp](CKAZUNEDlg& dialog) {
        dialog.findChild<QPushButton*>("IDC_START")->click();
        std::raise(SIGHUP);
        QTest::qWait(100);
        stillUp = dialog.isVisible();
        if (stillUp)
            std::raise(SIGTERM);
    };
    EXPECT_EQ(RunProgram(), 128 + SIGTERM);
    EXPECT_TRUE(stillUp) << "SIGHUP closed the window";
    struct sigaction after = {};
    sigaction(SIGHUP, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    sigaction(SIGHUP, &before, nullptr);
    EXPECT_EQ(ReadersRunning(), 0);
}

} // namespace
} // namespace kazune
