// The dialog offscreen, with a fake output whose readings advance only when
// a test lets them.
#include "kazune_dlg.h"

#include "support/fake_output.h"

#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <regex>

namespace kazune {
namespace {

using test::FakeLog;
using test::FakeOutput;
using test::ReadingGate;

enum class Row { Ready, Reading, Stopping, Answered, Stopped, None };

void PrintTo(Row row, std::ostream* out)
{
    static const char* names[] = { "Ready", "Reading", "Stopping", "Answered", "Stopped", "none of the rows" };
    *out << names[static_cast<int>(row)];
}

class DialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_bReading = 0;
        dialog = std::make_unique<CKAZUNEDlg>(
            [this] {
                FakeOutput::Options options;
                options.openFails = openFails;
                options.failAfterWrites = failAfterWrites;
                options.onStopPoint = [gate = gate](int) { gate->Pass(); };
                options.onAbort = [gate = gate] { gate->Open(); };
                return std::make_unique<FakeOutput>(log, options);
            },
            [this] { return now; });
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }

    void TearDown() override
    {
        gate->Open();
        dialog.reset();
        EXPECT_LE(MostReadersAtOnce(), 1) << "two readers ran at once";
    }

    QPushButton* Start() { return dialog->findChild<QPushButton*>("IDC_START"); }
    QPushButton* Again() { return dialog->findChild<QPushButton*>("IDC_AGAIN"); }
    QLabel* Display() { return dialog->findChild<QLabel*>("IDC_DISPLAY"); }
    QComboBox* Digits() { return dialog->findChild<QComboBox*>("IDC_DIGITS"); }

    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // A key as a keyboard user gives it: to whatever has the focus.
    void Key(Qt::Key key)
    {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr) << "nothing has the focus";
        QTest::keyClick(focus, key);
    }

    // Runs the dialog's events until the reader, if any, waits at the gate or
    // has ended and been waited for.
    void Settle()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10'000) {
            QCoreApplication::processEvents();
            if (!g_pReaderThread || gate->Waiting()) {
                QCoreApplication::processEvents();
                if (!g_pReaderThread || gate->Waiting())
                    return;
            }
        }
        ADD_FAILURE() << "the dialog never settled";
    }

    void FinishReading()
    {
        gate->Open();
        Settle();
        gate = std::make_shared<ReadingGate>();
    }

    Row RowNow()
    {
        const QString caption = Start()->text();
        const bool start = Start()->isEnabled();
        const bool again = Again()->isEnabled();
        const int flag = g_bReading.load();
        const bool reader = g_pReaderThread != nullptr;
        const bool title = Display()->text() == QStringLiteral("かずね");
        if (title && caption == "はじめ" && start && !again && flag == 0 && !reader)
            return Row::Ready;
        if (title)
            return Row::None;
        if (caption == "中止" && start && !again && flag == 1 && reader)
            return Row::Reading;
        if (caption == "中止" && !start && !again && flag == 0 && reader)
            return Row::Stopping;
        if (caption == "次へ" && start && again && flag == 0 && !reader)
            return Row::Answered;
        if (caption == "次へ" && start && !again && flag == 0 && !reader)
            return Row::Stopped;
        return Row::None;
    }

    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::shared_ptr<ReadingGate> gate = std::make_shared<ReadingGate>();
    std::time_t now = 1'800'000'000;
    // What the next readings' outputs do (read when each is made).
    std::atomic<bool> openFails { false };
    std::atomic<int> failAfterWrites { -1 };
    std::unique_ptr<CKAZUNEDlg> dialog;
};

TEST_F(DialogTest, StartsReady)
{
    EXPECT_EQ(RowNow(), Row::Ready);
    EXPECT_EQ(dialog->windowTitle(), "かずね");
    EXPECT_EQ(Again()->text(), "もう一度");
    EXPECT_TRUE(Start()->isDefault());
    ASSERT_EQ(Digits()->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Digits()->itemText(i), QString::number(i + 1) + "桁");
    EXPECT_EQ(Digits()->currentIndex(), 0);
    EXPECT_EQ(Digits()->currentText(), "1桁");
    EXPECT_EQ(Display()->font().pixelSize(), DrillSession::FontPixelHeight(360, dialog->logicalDpiY()));
    EXPECT_TRUE(Display()->font().families().startsWith("ＭＳ ゴシック"));
    // Fixed size, controls inside it, in tab order Start, Again, selector.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    for (QWidget* control : { static_cast<QWidget*>(Start()), static_cast<QWidget*>(Again()),
             static_cast<QWidget*>(Display()), static_cast<QWidget*>(Digits()) })
        EXPECT_TRUE(dialog->rect().contains(control->geometry())) << control->objectName().toStdString();
    EXPECT_EQ(Start()->nextInFocusChain(), Again());
    EXPECT_EQ(dialog->focusWidget(), Start());
    // Every control can be spoken by a screen reader.
    for (QWidget* control : { static_cast<QWidget*>(Start()), static_cast<QWidget*>(Again()),
             static_cast<QWidget*>(Display()), static_cast<QWidget*>(Digits()) }) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << control->objectName().toStdString();
    }
    // The selector says what it chooses.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Digits()->lineEdit())->text(QAccessible::Name), "桁数");
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(Digits())->text(QAccessible::Description).contains("桁数"));
}

// Every transition of the state table, in one drill.
TEST_F(DialogTest, GoesThroughEveryTransition)
{
    Click(Start());
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    const QString first = Display()->text();
    EXPECT_TRUE(std::regex_match(first.toStdString(), std::regex(R"([1-9]\+[1-9]\+[1-9]\+[1-9]=\d+)")));

    FinishReading(); // Reading → Answered
    ASSERT_EQ(RowNow(), Row::Answered);
    EXPECT_EQ(Display()->text(), first);
    const auto heard = log->written;

    Click(Again()); // Answered → Reading, the same problem
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(Display()->text(), first);
    FinishReading();
    ASSERT_EQ(RowNow(), Row::Answered);
    EXPECT_EQ(std::vector<ClipId>(log->written.begin() + static_cast<long>(heard.size()), log->written.end()), heard)
        << "Again reads the same clips";

    ++now;
    Click(Start()); // Answered → Reading, a new problem
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    EXPECT_NE(Display()->text(), first);

    gate->Allow(2);
    Settle();
    Click(Start()); // Reading → Stopped, through Stopping while the clip ends
    ASSERT_EQ(RowNow(), Row::Stopping);
    gate->Allow(1);
    Settle();
    ASSERT_EQ(RowNow(), Row::Stopped);

    ++now;
    Click(Start()); // Stopped → Reading
    Settle();
    EXPECT_EQ(RowNow(), Row::Reading);
}

TEST_F(DialogTest, OpensCentredAndEscapeClosesIt)
{
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_LE((dialog->frameGeometry().center() - screen.center()).manhattanLength(), 2);
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(DialogTest, EnterInReadyStartsAReading)
{
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    Settle();
    EXPECT_EQ(RowNow(), Row::Reading);
}

// After a stop, Again stays disabled until a reading is heard to its end.
TEST_F(DialogTest, AgainStaysDisabledAfterAStopUntilAReadingFinishes)
{
    Click(Start());
    Settle();
    Click(Start());
    gate->Allow(1);
    Settle();
    ASSERT_EQ(RowNow(), Row::Stopped);
    Click(Again());
    Settle();
    EXPECT_EQ(RowNow(), Row::Stopped) << "a click on the disabled Again did something";

    ++now;
    Click(Start()); // Next: a new problem
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    EXPECT_FALSE(Again()->isEnabled());
    FinishReading();
    EXPECT_EQ(RowNow(), Row::Answered);
}

TEST_F(DialogTest, AStopDuringTheClosingClipEndsAnswered)
{
    Click(Start());
    Settle();
    gate->Allow(13); // the last stop point of a one-digit reading is the 14th
    Settle();
    Click(Start());
    gate->Open();
    Settle();
    EXPECT_EQ(log->written.size(), 14u);
    EXPECT_EQ(RowNow(), Row::Answered);
}

// A change of the selector during a reading changes neither the reading nor
// the display; Again reads the problem as it was made.
TEST_F(DialogTest, SelectorChangesWaitForTheNextProblem)
{
    Digits()->setCurrentIndex(2);
    Click(Start());
    Settle();
    const QString shown = Display()->text();
    const int size = Display()->font().pixelSize();
    Digits()->setCurrentIndex(0);
    FinishReading();
    EXPECT_EQ(Display()->text(), shown);
    EXPECT_EQ(Display()->font().pixelSize(), size);
    EXPECT_EQ(g_digits.count, DigitCount::Of<3>());
    const auto firstReading = log->written;

    Click(Again());
    FinishReading();
    EXPECT_EQ(std::vector<ClipId>(log->written.begin() + static_cast<long>(firstReading.size()), log->written.end()),
        firstReading);

    ++now;
    Click(Start());
    Settle();
    EXPECT_EQ(g_digits.count, DigitCount::Of<1>());
}

TEST_F(DialogTest, TypeShrinksWithTheCount)
{
    const int tenths[] = { 360, 300, 220, 180 };
    for (int index = 0; index < 4; ++index) {
        Digits()->setCurrentIndex(index);
        Click(Start());
        Settle();
        EXPECT_EQ(Display()->font().pixelSize(), DrillSession::FontPixelHeight(tenths[index], dialog->logicalDpiY()));
        EXPECT_EQ(Display()->text().section('+', 0, 0).size(), index + 1);
        FinishReading();
        ++now;
    }
}

// Typed text that names an entry selects it; anything else leaves the last
// valid entry in force, and the field shows it again.
TEST_F(DialogTest, TypedTextSelectsOnlyRealEntries)
{
    struct Case {
        const char* typed;
        int count;
    };
    const Case cases[] = { { "3桁", 3 }, { "abc", 3 }, { "2", 2 }, { "", 2 }, { "5桁", 2 }, { "４", 4 }, { "0", 4 },
        { " 1桁 ", 1 }, { "-1", 1 }, { "99999999999", 1 }, { "桁", 1 } };
    QLineEdit* field = Digits()->lineEdit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // As typed: QTest can only type ASCII keys.
        field->setText(QString::fromUtf8(c.typed));
        Q_EMIT field->editingFinished();
        EXPECT_EQ(dialog->SelectedCount().Value(), c.count);
        EXPECT_EQ(Digits()->currentText(), QString::number(c.count) + "桁");
        EXPECT_EQ(Digits()->count(), 4) << "typed text became an entry";
    }
    Click(Start());
    Settle();
    EXPECT_EQ(g_digits.count, DigitCount::Of<1>());
}

TEST_F(DialogTest, ClosingDuringAReadingEndsItAtOnce)
{
    Click(Start());
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    QElapsedTimer timer;
    timer.start();
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(g_pReaderThread, nullptr);
    EXPECT_EQ(ReadersRunning(), 0);
    EXPECT_LT(timer.elapsed(), 100);
    EXPECT_TRUE(log->aborted) << "the sound was not cut";
    // Nothing from the reader reaches the dialog afterwards.
    const QString caption = Start()->text();
    QTest::qWait(50);
    EXPECT_EQ(Start()->text(), caption);
}

// Long random drills by mouse, keyboard, selector and typing: after every
// step the dialog is in exactly one row of the state table, and no two
// readers ever ran at once.
TEST_F(DialogTest, RandomDrillsStayInTheStateTable)
{
    const unsigned seed = qEnvironmentVariableIsSet("KAZUNE_SEED")
        ? static_cast<unsigned>(qEnvironmentVariableIntValue("KAZUNE_SEED"))
        : std::random_device {}();
    std::printf("random drill seed %u (set KAZUNE_SEED to replay)\n", seed);
    SCOPED_TRACE(testing::Message() << "KAZUNE_SEED=" << seed);
    std::mt19937 random(seed);
    const char* typed[] = { "1桁", "2桁", "3", "４桁", "x", "", "7" };

    for (int step = 0; step < 3000; ++step) {
        std::string action;
        switch (random() % 9) {
        case 0:
        case 1:
            action = "click Start";
            Click(Start());
            break;
        case 2:
            action = "click Again";
            Click(Again());
            break;
        case 3:
            action = "Enter";
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog.get(), Qt::Key_Return);
            break;
        case 4:
            action = "select";
            Digits()->setCurrentIndex(static_cast<int>(random() % 4));
            break;
        case 5: {
            const char* text = typed[random() % std::size(typed)];
            action = std::string("type '") + text + "'";
            Digits()->lineEdit()->setText(QString::fromUtf8(text));
            Q_EMIT Digits()->lineEdit()->editingFinished();
            break;
        }
        case 6:
        case 7:
            action = "wait";
            gate->Allow(static_cast<int>(random() % 6));
            break;
        default:
            action = "wait for the end";
            gate->Open();
            Settle();
            gate = std::make_shared<ReadingGate>();
            break;
        }
        if (random() % 3 == 0)
            ++now;
        Settle();
        const Row row = RowNow();
        ASSERT_NE(row, Row::None) << "step " << step << ", after " << action;
        ASSERT_LE(MostReadersAtOnce(), 1) << "step " << step << ", after " << action;
        if (row != Row::Ready) {
            ASSERT_EQ(Display()->text().section('+', 0, 0).size(), g_digits.count.Value())
                << "step " << step << ", after " << action;
        }
    }
}

// What a screen reader gets of the display: its text as its name and
// through the text interface. (What Orca speaks needs a platform with
// accessibility: tests/screen_reader_test.sh hears it.)
TEST_F(DialogTest, AScreenReaderHearsTheProblemAndEachNewOne)
{
    QAccessibleInterface* display = QAccessible::queryAccessibleInterface(Display());
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->role(), QAccessible::StaticText);
    EXPECT_EQ(display->text(QAccessible::Name), "かずね");
    EXPECT_EQ(display->text(QAccessible::Description), "問題");
    ASSERT_NE(display->textInterface(), nullptr) << "no text interface";

    for (int step = 0; step < 2; ++step) {
        Digits()->setCurrentIndex(3);
        ++now;
        Click(Start());
        Settle();
        const QString shown = Display()->text();
        ASSERT_TRUE(std::regex_match(shown.toStdString(), std::regex(R"(\d{4}\+\d{4}\+\d{4}\+\d{4}=\d+)")));
        EXPECT_EQ(display->text(QAccessible::Name), shown);
        QAccessibleTextInterface* text = display->textInterface();
        EXPECT_EQ(text->characterCount(), shown.size());
        EXPECT_EQ(text->text(0, text->characterCount()), shown);
        EXPECT_EQ(text->text(-5, 4), shown.left(4));
        FinishReading();
    }
}

// The lines the dialog hands to a screen reader along a keyboard drill:
// nothing with the problem until a reading has ended, the problem once it
// has, and "中止" only once it has waited.
TEST_F(DialogTest, AScreenReaderIsToldTheProblemOnceItsReadingEnds)
{
    ASSERT_EQ(QApplication::focusWidget(), Start());
    Key(Qt::Key_Return);
    Settle();
    const QString shown = Display()->text();
    EXPECT_EQ(dialog->LastNotice(), "") << "told at once";
    EXPECT_TRUE(QTest::qWaitFor([this] { return dialog->LastNotice() == "中止"; }, 2000));
    FinishReading();
    EXPECT_EQ(dialog->LastNotice(), "次へ " + shown);

    ++now;
    Key(Qt::Key_Return);
    Settle();
    const QString next = Display()->text();
    gate->Allow(2);
    Settle();
    Key(Qt::Key_Return); // stop
    EXPECT_FALSE(dialog->LastNotice().contains(next)) << "told before the stop took effect";
    EXPECT_EQ(QApplication::focusWidget(), nullptr) << "the focus went on while Start was disabled";
    gate->Allow(1);
    Settle();
    EXPECT_EQ(dialog->LastNotice(), "次へ " + next);
    EXPECT_EQ(QApplication::focusWidget(), Start());

    // No sound: told at once, and "中止" not at all.
    openFails = true;
    ++now;
    Key(Qt::Key_Return);
    Settle();
    EXPECT_EQ(dialog->LastNotice(), "音が出ません 次へ " + Display()->text());
    QTest::qWait(static_cast<int>(DrillAnnouncer::kStartDelay.count()) + 100);
    EXPECT_EQ(dialog->LastNotice(), "音が出ません 次へ " + Display()->text());

    // The digits chosen in the selector, by typing.
    Key(Qt::Key_Tab);
    Key(Qt::Key_Tab);
    ASSERT_TRUE(Digits()->lineEdit()->hasFocus());
    Digits()->lineEdit()->selectAll();
    QTest::keyClicks(Digits()->lineEdit(), "3");
    EXPECT_EQ(dialog->LastNotice(), "桁数 3桁");
}

// Enter, Enter, Enter...: every state from the keyboard alone, and the focus
// back on Start whenever a press took it away.
TEST_F(DialogTest, AKeyboardOnlyDrillReachesEveryState)
{
    ASSERT_EQ(QApplication::focusWidget(), Start());
    Key(Qt::Key_Return); // Ready → Reading
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    gate->Allow(2);
    Settle();
    Key(Qt::Key_Return); // Reading → Stopping
    ASSERT_EQ(RowNow(), Row::Stopping);
    gate->Allow(1);
    Settle();
    ASSERT_EQ(RowNow(), Row::Stopped);
    EXPECT_EQ(QApplication::focusWidget(), Start()) << "the focus stayed where the stop put it";

    ++now;
    Key(Qt::Key_Return); // Stopped → Reading: the first Enter after a stop
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    FinishReading(); // → Answered
    ASSERT_EQ(RowNow(), Row::Answered);

    Key(Qt::Key_Tab); // to Again, and Enter presses it
    ASSERT_EQ(QApplication::focusWidget(), Again());
    const QString shown = Display()->text();
    Key(Qt::Key_Return);
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(Display()->text(), shown);
    EXPECT_EQ(QApplication::focusWidget(), Start()) << "Again, now disabled, kept the focus";
    Key(Qt::Key_Return); // stop again
    gate->Open();
    Settle();
    gate = std::make_shared<ReadingGate>();
    EXPECT_NE(RowNow(), Row::None);

    // In the selector, Enter presses Start too, and typed text is taken
    // first; leaving the field takes it as well.
    Key(Qt::Key_Tab);
    ASSERT_TRUE(QApplication::focusWidget() == Digits() || QApplication::focusWidget() == Digits()->lineEdit());
    ++now;
    Key(Qt::Key_Return);
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    FinishReading();
    Digits()->lineEdit()->selectAll();
    QTest::keyClicks(Digits()->lineEdit(), "3");
    ++now;
    Key(Qt::Key_Return);
    Settle();
    ASSERT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(g_digits.count, DigitCount::Of<3>());
    EXPECT_EQ(Digits()->currentText(), "3桁");
    EXPECT_EQ(Digits()->count(), 4) << "typed text became an entry";
    FinishReading();
    Digits()->lineEdit()->selectAll();
    QTest::keyClicks(Digits()->lineEdit(), "2");
    Key(Qt::Key_Tab); // leaving the field
    EXPECT_EQ(dialog->SelectedCount(), DigitCount::Of<2>());
    EXPECT_EQ(Digits()->currentText(), "2桁");
    Digits()->lineEdit()->setFocus();
    Digits()->lineEdit()->selectAll();
    QTest::keyClicks(Digits()->lineEdit(), "x");
    Key(Qt::Key_Return);
    Settle();
    EXPECT_EQ(Digits()->currentText(), "2桁") << "text naming no entry stayed";
    EXPECT_EQ(g_digits.count, DigitCount::Of<2>());
}

// A stop during the closing phrase, the reading's end-of-reading update,
// Without sound the title says so, the layout stays, and the drill goes on;
// the title is plain again once a reading plays.
TEST_F(DialogTest, TheTitleSaysWhileThereIsNoSound)
{
    std::vector<QRect> layout;
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        layout.push_back(child->geometry());
    const QSize size = dialog->size();

    openFails = true;
    Click(Start());
    Settle();
    EXPECT_EQ(RowNow(), Row::Answered) << "a reading with no sound ends at once and counts as read";
    EXPECT_EQ(dialog->windowTitle(), CKAZUNEDlg::NoSoundTitle());
    EXPECT_NE(CKAZUNEDlg::NoSoundTitle(), "かずね");

    openFails = false;
    Click(Again());
    Settle();
    EXPECT_EQ(RowNow(), Row::Reading);
    EXPECT_EQ(dialog->windowTitle(), "かずね");

    // Sound that fails part-way: the reading ends there.
    FinishReading();
    failAfterWrites = static_cast<int>(log->written.size()) + 3;
    ++now;
    Click(Start());
    FinishReading();
    EXPECT_EQ(log->written.size(), static_cast<std::size_t>(failAfterWrites.load())) << "it read on without sound";
    EXPECT_EQ(RowNow(), Row::Answered);
    EXPECT_EQ(dialog->windowTitle(), CKAZUNEDlg::NoSoundTitle());

    std::vector<QRect> after;
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        after.push_back(child->geometry());
    EXPECT_EQ(after, layout);
    EXPECT_EQ(dialog->size(), size);
}

// The whole problem fits the display whatever the fonts: with the Japanese
// ones at the size asked for, without them smaller.
TEST_F(DialogTest, TheWholeProblemFitsTheDisplay)
{
    for (int index = 0; index < 4; ++index) {
        Digits()->setCurrentIndex(index);
        for (int i = 0; i < 5; ++i) {
            ++now;
            Click(Start());
            Settle();
            const QString shown = Display()->text();
            EXPECT_LE(QFontMetrics(Display()->font()).horizontalAdvance(shown), Display()->contentsRect().width())
                << shown.toStdString();
            FinishReading();
        }
    }
    const bool latinOnly = qEnvironmentVariable("KAZUNE_TEST_FONTS") == "latin";
    const QString notice = CKAZUNEDlg::MissingFontNotice();
    if (latinOnly) {
        EXPECT_TRUE(notice.contains("IPAGothic") && notice.contains("apt install fonts-ipafont-gothic"))
            << notice.toStdString();
    } else {
        EXPECT_EQ(notice, "");
        EXPECT_EQ(Display()->font().pixelSize(), DrillSession::FontPixelHeight(180, dialog->logicalDpiY()));
    }
}

// The layout in pixels, computed from the template's dialog units with the
// dialog font at 96 dots per inch; on a screen at twice that scale
// (KAZUNE_TEST_SCALE=2) the same layout, drawn with twice the pixels.
TEST_F(DialogTest, TheLayoutMatchesTheTemplate)
{
    const int scale = std::max(1, qEnvironmentVariableIntValue("KAZUNE_TEST_SCALE"));
    ASSERT_EQ(dialog->logicalDpiY(), 96);
    ASSERT_EQ(dialog->devicePixelRatio(), scale);
    // The dialog font (IPAPGothic, 9 points) has base units of 7 × 13
    // pixels at 96 dots per inch: a horizontal unit is 7/4 pixel, a vertical
    // one 13/8, each rounded to the nearest pixel.
    const QSize window(347, 122);
    EXPECT_EQ(dialog->size(), window);
    EXPECT_EQ(dialog->minimumSize(), window);
    EXPECT_EQ(dialog->maximumSize(), window);
    EXPECT_EQ(dialog->windowHandle()->size() * scale, window * scale);
    EXPECT_EQ(Start()->geometry(), QRect(123, 85, 88, 26));
    EXPECT_EQ(Again()->geometry(), QRect(240, 85, 88, 26));
    EXPECT_EQ(Display()->geometry(), QRect(12, 11, 322, 65));
    EXPECT_EQ(Digits()->geometry(), QRect(12, 86, 84, 26)) << "the field keeps Start's height";
    const QImage drawn = dialog->grab().toImage();
    EXPECT_EQ(drawn.size(), window * scale) << "not drawn at the screen's scale";
}

TEST_F(DialogTest, WindowFlagsAndIcon)
{
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_EQ(flags & ~Qt::WindowType_Mask, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The icon comes once the window is up.
    QCoreApplication::processEvents();
    const QIcon icon = dialog->windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : { 16, 32, 48, 256 }) {
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(size, size));
        const QImage image = pixmap.toImage();
        EXPECT_NE(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 0)
            << "the icon's middle is empty at " << size;
    }
    EXPECT_FALSE(dialog->isSizeGripEnabled());
}

} // namespace
} // namespace kazune
