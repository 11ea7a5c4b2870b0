// The dialog offscreen, with a fake output whose readings advance only when
// a test lets them.
#include "kazune_dlg.h"

#include "support/fake_output.h"

#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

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
                options.onStopPoint = [gate = gate](int) { gate->Pass(); };
                options.onAbort = [gate = gate] { gate->Open(); };
                return std::make_unique<FakeOutput>(log, options);
            },
            [this] { return now; });
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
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
    EXPECT_EQ(Display()->font().pixelSize(), CKAZUNEDlg::FontPixelHeight(360, dialog->logicalDpiY()));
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
        EXPECT_EQ(Display()->font().pixelSize(), CKAZUNEDlg::FontPixelHeight(tenths[index], dialog->logicalDpiY()));
        EXPECT_EQ(Display()->text().section('+', 0, 0).size(), index + 1);
        FinishReading();
        ++now;
    }
    EXPECT_EQ(CKAZUNEDlg::FontPixelHeight(220, 96), 29); // 29.33
    EXPECT_EQ(CKAZUNEDlg::FontPixelHeight(180, 96), 24);
    EXPECT_EQ(CKAZUNEDlg::FontPixelHeight(300, 96), 40);
    EXPECT_EQ(CKAZUNEDlg::FontPixelHeight(90, 120), 15); // 15.0
    EXPECT_EQ(CKAZUNEDlg::FontPixelHeight(30, 60), 3); // 2.5 rounds away from zero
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

} // namespace
} // namespace kazune
