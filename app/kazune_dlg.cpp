#include "kazune_dlg.h"

#include "accessible_factory.h"
#include "problem_display.h"
#include "spoken_notice.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <system_error>

namespace kazune {

namespace {

// Control identifiers, kept as the controls' object names.
constexpr const char* IDC_START = "IDC_START";
constexpr const char* IDC_AGAIN = "IDC_AGAIN";
constexpr const char* IDC_DISPLAY = "IDC_DISPLAY";
constexpr const char* IDC_DIGITS = "IDC_DIGITS";

const QString kStartCaption = QStringLiteral("はじめ");
const QString kStopCaption = QStringLiteral("中止");
const QString kNextCaption = QStringLiteral("次へ");
const QString kAgainCaption = QStringLiteral("もう一度");
const QString kTitle = QStringLiteral("かずね");
const QString kDigitsSuffix = QStringLiteral("桁");
const QString kDigitsName = QStringLiteral("桁数");

constexpr int kStartUpSize = 360; // tenths of a point

// The Windows faces first, then faces drawn to the same metrics, then the
// system's own.
QStringList DisplayFamilies()
{
    return { QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP"),
        QFontDatabase::systemFont(QFontDatabase::FixedFont).family() };
}

// The faces above that have the kana, and the package that brings the first.
const QStringList kJapaneseFaces
    = { QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP") };
const char* const kFontPackage = "fonts-ipafont-gothic";

// Says once per run, on standard error, that the Japanese font is missing.
void ReportMissingFont()
{
    static const bool reported = [] {
        const QString notice = CKAZUNEDlg::MissingFontNotice();
        if (!notice.isEmpty())
            std::fprintf(stderr, "%s\n", notice.toLocal8Bit().constData());
        return true;
    }();
    static_cast<void>(reported);
}

QFont DialogFont()
{
    QFont font;
    font.setFamilies({ QStringLiteral("MS UI Gothic"), QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP"),
        QApplication::font().family() });
    font.setPointSize(9);
    return font;
}

// Dialog units to pixels with the dialog font's base units: a horizontal unit
// is a quarter of the average character width, a vertical unit an eighth of
// the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font)
    {
        const QFontMetrics metrics(font);
        const int letters
            = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        m_baseX = (letters / 26 + 1) / 2;
        m_baseY = metrics.height();
    }

    int X(int du) const { return (du * m_baseX + 2) / 4; }
    int Y(int du) const { return (du * m_baseY + 4) / 8; }
    QRect Rect(int x, int y, int width, int height) const { return QRect(X(x), Y(y), X(width), Y(height)); }

private:
    int m_baseX;
    int m_baseY;
};

} // namespace

CKAZUNEDlg::CKAZUNEDlg(OutputFactory makeOutput, Clock clock, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , m_makeOutput(std::move(makeOutput))
    , m_clock(std::move(clock))
{
    ProblemDisplay::InstallAccessibility();
    // The program's one window is its main window, a frame to a screen
    // reader, even though it is a dialog: Orca speaks a dialog's name and
    // role before every notification inside it.
    InstallAccessible<CKAZUNEDlg, AccessibleAs<QAccessible::Window>>();
    setWindowTitle(kTitle);
    setFont(DialogFont());
    const DialogUnits du(font());

    // The controls in template order, which is also their tab order.
    m_btnStart = new QPushButton(kStartCaption, this);
    m_btnStart->setGeometry(du.Rect(70, 52, 50, 16));
    m_btnAgain = new QPushButton(kAgainCaption, this);
    m_btnAgain->setGeometry(du.Rect(137, 52, 50, 16));
    m_display = new ProblemDisplay(kTitle, this);
    m_display->setGeometry(du.Rect(7, 7, 184, 40));
    m_cmbDigits = new QComboBox(this);
    // The height in the template includes the dropped list; the field itself
    // keeps its natural height.
    const QRect digits = du.Rect(7, 53, 48, 30);
    m_cmbDigits->setGeometry(digits.x(), digits.y(), digits.width(), m_btnStart->height());
    setTabOrder(m_btnStart, m_btnAgain);
    setTabOrder(m_btnAgain, m_cmbDigits);
    m_notice = new SpokenNotice(this);
    m_noticeWait.setSingleShot(true);
    connect(&m_noticeWait, &QTimer::timeout, this, [this] { m_notice->Tell(m_waitingNotice); });

    setFixedSize(du.X(kWidthDu), du.Y(kHeightDu));
    DoDataExchange();
    OnInitDialog();

    connect(m_btnStart, &QPushButton::clicked, this, &CKAZUNEDlg::OnClickedStart);
    connect(m_btnAgain, &QPushButton::clicked, this, &CKAZUNEDlg::OnClickedAgain);
    connect(m_cmbDigits, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (const auto count = DigitCount::FromIndex(index))
            m_count = *count;
        // Chosen with the keys: typed or with the arrows, which a screen
        // reader does not follow in an editable combo box.
        if (index >= 0 && (m_cmbDigits->hasFocus() || m_cmbDigits->lineEdit()->hasFocus()))
            Tell(DrillAnnouncer::CountChosen(m_cmbDigits->itemText(index).toStdString()));
    });
    connect(m_cmbDigits, &QComboBox::editTextChanged, this, &CKAZUNEDlg::OnDigitsEdited);
    // Text that names no entry gives way to the entry still in force.
    connect(m_cmbDigits->lineEdit(), &QLineEdit::editingFinished, this, &CKAZUNEDlg::ConfirmDigits);
    // Enter in the selector's field presses Start, as everywhere but on
    // Again; the field's inline completion would otherwise take it.
    // Keys reach the field through the combo box, which hands them on
    // without passing its filters.
    m_cmbDigits->installEventFilter(this);
    m_cmbDigits->lineEdit()->installEventFilter(this);
}

CKAZUNEDlg::~CKAZUNEDlg()
{
    CutOffReader();
    // The selector's field finishes its editing as it loses focus while the
    // dialog goes, after this part of it is gone: nothing may be connected
    // to it by then.
    m_cmbDigits->removeEventFilter(this);
    m_cmbDigits->lineEdit()->removeEventFilter(this);
    m_cmbDigits->lineEdit()->disconnect(this);
    m_cmbDigits->disconnect(this);
}

void CKAZUNEDlg::DoDataExchange()
{
    m_cmbDigits->setObjectName(IDC_DIGITS);
    m_btnAgain->setObjectName(IDC_AGAIN);
    m_btnStart->setObjectName(IDC_START);
    m_display->setObjectName(IDC_DISPLAY);
}

bool CKAZUNEDlg::OnInitDialog()
{
    // The icon waits until the window is up: decoding its four images would
    // hold the window back by a few milliseconds. It is the program's icon
    // too.
    QTimer::singleShot(0, this, [this] {
        for (int size : { 16, 32, 48, 256 })
            m_hIcon.addFile(QStringLiteral(":/icons/kazune-%1.png").arg(size), QSize(size, size));
        QApplication::setWindowIcon(m_hIcon);
        setWindowIcon(m_hIcon);
    });

    // Looking through the installed fonts' writing systems takes a few
    // milliseconds: it waits until the window is up.
    QTimer::singleShot(0, this, [] { ReportMissingFont(); });
    SetDisplayFont(kStartUpSize, kTitle);

    m_cmbDigits->setEditable(true);
    // Typed text never becomes an entry of its own.
    m_cmbDigits->setInsertPolicy(QComboBox::NoInsert);
    for (long i = 1; i <= DigitCount::kMax; ++i)
        m_cmbDigits->addItem(QString::asprintf("%ld%s", i, kDigitsSuffix.toUtf8().constData()));
    m_cmbDigits->setCurrentIndex(0);

    m_btnAgain->setEnabled(false);
    m_btnStart->setDefault(true);

    // What a screen reader says for each control; the buttons say their
    // captions and the display what it shows. On Linux a combo box is
    // named by its value and announced by its label, a label whose buddy it
    // is: one that is not shown, since the window has no room for it. The
    // name and description also go to its edit field.
    auto* digitsLabel = new QLabel(kDigitsName, this);
    digitsLabel->setBuddy(m_cmbDigits);
    digitsLabel->hide();
    for (QWidget* selector : { static_cast<QWidget*>(m_cmbDigits), static_cast<QWidget*>(m_cmbDigits->lineEdit()) }) {
        selector->setAccessibleName(kDigitsName);
        selector->setAccessibleDescription(QStringLiteral("問題の数の桁数を選びます"));
    }
    return true;
}

int CKAZUNEDlg::FontPixelHeight(int tenths, double dotsPerInch)
{
    return static_cast<int>(std::lround(dotsPerInch * tenths / 720.0));
}

QString CKAZUNEDlg::NoSoundTitle()
{
    // Ending in the program's name, the title gets no second one from the
    // platform.
    return QStringLiteral("音が出ません — ") + kTitle;
}

QString CKAZUNEDlg::MissingFontNotice()
{
    // Fontconfig lists a family by the name in the desktop's language, if it
    // has one (IPAGothic is "IPAゴシック" on a Japanese desktop), and keeps
    // the others as aliases of it: each face is looked up by any of its
    // names.
    const QStringList installed = QFontDatabase::families(QFontDatabase::Japanese);
    for (const QString& face : kJapaneseFaces) {
        if (!QFontDatabase::hasFamily(face))
            continue;
        const QString family = QFontInfo(QFont(face)).family();
        if (installed.contains(face, Qt::CaseInsensitive) || installed.contains(family, Qt::CaseInsensitive))
            return {};
    }
    return QStringLiteral("kazune: the Japanese font IPAGothic is not installed, so the kana may show as boxes; "
                          "install it with: sudo apt install %1")
        .arg(QLatin1String(kFontPackage));
}

void CKAZUNEDlg::SetDisplayFont(int tenths, const QString& text)
{
    // A new font for every problem, smaller than asked for if the whole
    // problem would not fit (a face with wider digits stands in); assigning
    // it lets the old one go.
    m_display->Show(text, DisplayFamilies(), FontPixelHeight(tenths, logicalDpiY()));
    m_font = m_display->font();
}

CKAZUNEDlg::ShownProblem CKAZUNEDlg::MakeProblem(DigitCount count)
{
    const MadeProblem made = GenerateProblem(count, m_clock());
    g_digits = made.problem;
    return { made.sum, QString::fromStdString(made.text), made.displaySize };
}

void CKAZUNEDlg::OnClickedStart()
{
    DisableKeepingFocus(m_btnAgain);
    if (g_bReading.load() != 0) {
        // Stop: the reader ends where the playing clip ends and says so;
        // Start comes back then (OnReaderEnded), or as soon as the reading
        // turns out to have been heard to its end (OnReadingFinished).
        g_bReading = 0;
        m_stopping = true;
        DisableKeepingFocus(m_btnStart);
        return;
    }
    const ShownProblem shown = MakeProblem(m_count);
    SetDisplayFont(shown.displaySize, shown.text);
    m_btnStart->setText(kStopCaption);
    Tell(m_announcer.ReadingStarted(shown.text.toStdString(), m_btnStart->hasFocus()));
    StartReader();
}

void CKAZUNEDlg::OnClickedAgain()
{
    const bool startHadFocus = m_btnStart->hasFocus();
    // The caption first: a screen reader says Start as it is when the focus
    // comes to it.
    m_btnStart->setText(kStopCaption);
    DisableKeepingFocus(m_btnAgain);
    Tell(m_announcer.ReadingStarted(m_display->text().toStdString(), startHadFocus && m_btnStart->hasFocus()));
    StartReader();
}

void CKAZUNEDlg::DisableKeepingFocus(QPushButton* button)
{
    const bool hadFocus = button->hasFocus();
    // Disabling would pass the focus on to the selector, whose field would
    // take the next Enter, and a screen reader would announce the selector
    // on the way. The focus goes to Start instead, now or once Start is
    // back.
    m_holdingFocus = hadFocus;
    button->setEnabled(false);
    m_holdingFocus = false;
    if (!hadFocus)
        return;
    if (m_btnStart->isEnabled())
        m_btnStart->setFocus();
    else
        m_focusToStart = true;
}

bool CKAZUNEDlg::focusNextPrevChild(bool next)
{
    if (m_holdingFocus)
        return false;
    return QDialog::focusNextPrevChild(next);
}

bool CKAZUNEDlg::StartKeepsFocus() const
{
    return m_btnStart->hasFocus() || (m_stopping && m_focusToStart);
}

void CKAZUNEDlg::Tell(const Notice& notice)
{
    QString text = QString::fromStdString(notice.text);
    if (text.isEmpty())
        return;
    if (m_noticeWait.isActive()) {
        m_noticeWait.stop();
        if (!notice.replacesWaiting)
            text = m_waitingNotice + QLatin1Char(' ') + text;
    }
    if (notice.delay.count() > 0) {
        m_waitingNotice = text;
        m_noticeWait.start(notice.delay);
        return;
    }
    m_notice->Tell(text);
}

QString CKAZUNEDlg::LastNotice() const
{
    return m_notice->Told();
}

bool CKAZUNEDlg::EndStop()
{
    if (!m_stopping)
        return false;
    m_stopping = false;
    m_btnStart->setEnabled(true);
    if (m_focusToStart) {
        m_focusToStart = false;
        m_btnStart->setFocus();
    }
    return true;
}

void CKAZUNEDlg::StartReader()
{
    // A reader that has finished may not have said so yet; it has nothing
    // left to do but end, so this join is immediate.
    if (g_pReaderThread) {
        g_pReaderThread->Join();
        g_pReaderThread.reset();
    }
    // Whatever reader was stopped is gone now.
    EndStop();
    g_bReading = 1;
    ReaderClient& client = *this;
    try {
        g_pReaderThread = std::make_unique<ReaderThread>(++m_reading, g_digits, client, m_makeOutput);
    } catch (const std::system_error& error) {
        // No thread, no reading: the problem stays shown and the drill goes
        // on as if it had been read without sound.
        std::fprintf(stderr, "kazune: cannot start reading aloud (%s)\n", error.what());
        QMetaObject::invokeMethod(
            this, [this, reading = m_reading] { OnReadingFinished(reading); }, Qt::QueuedConnection);
    }
}

void CKAZUNEDlg::CutOffReader()
{
    m_closing = true;
    g_bReading = 0;
    if (g_pReaderThread) {
        g_pReaderThread->CutOff();
        g_pReaderThread->Join();
        g_pReaderThread.reset();
    }
}

void CKAZUNEDlg::done(int result)
{
    // The window goes first; the sound stops right after.
    QDialog::done(result);
    CutOffReader();
}

bool CKAZUNEDlg::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_cmbDigits || watched == m_cmbDigits->lineEdit()) && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            ConfirmDigits();
            if (m_btnStart->isEnabled())
                m_btnStart->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CKAZUNEDlg::ConfirmDigits()
{
    // Text that names no entry gives way to the entry still in force.
    if (m_cmbDigits->currentText() != m_cmbDigits->itemText(m_count.Index()))
        m_cmbDigits->setCurrentIndex(m_count.Index());
}

void CKAZUNEDlg::OnDigitsEdited(const QString& text)
{
    const QString typed = text.trimmed();
    for (int index = 0; index < m_cmbDigits->count(); ++index) {
        const QString entry = m_cmbDigits->itemText(index);
        // "3桁" names the entry, and so does the bare number, in either width.
        if (typed == entry || typed == entry.left(1) || typed == QString(QChar(static_cast<char16_t>(u'１' + index)))) {
            if (m_cmbDigits->currentIndex() != index)
                m_cmbDigits->setCurrentIndex(index);
            m_count = *DigitCount::FromIndex(index);
            return;
        }
    }
}

void CKAZUNEDlg::ReadingFinished(std::uint64_t reading)
{
    if (!m_closing)
        QMetaObject::invokeMethod(
            this, [this, reading] { OnReadingFinished(reading); }, Qt::QueuedConnection);
}

void CKAZUNEDlg::ReaderEnded(std::uint64_t reading)
{
    if (!m_closing)
        QMetaObject::invokeMethod(
            this, [this, reading] { OnReaderEnded(reading); }, Qt::QueuedConnection);
}

void CKAZUNEDlg::SoundChanged(std::uint64_t reading, bool playing)
{
    if (!m_closing)
        QMetaObject::invokeMethod(
            this, [this, reading, playing] { OnSoundChanged(reading, playing); }, Qt::QueuedConnection);
}

void CKAZUNEDlg::OnReadingFinished(std::uint64_t reading)
{
    // An update for an older reading would land on the wrong one.
    if (reading != m_reading)
        return;
    const bool stopped = m_stopping;
    const bool startKeepsFocus = StartKeepsFocus();
    m_btnStart->setText(kNextCaption);
    m_btnAgain->setEnabled(true);
    g_bReading = 0;
    // A stop pressed during the closing phrase is overtaken: the reader has
    // nothing left to do but end, so Start is back at once. Again may then
    // start the next reader before this one's end-notice comes.
    EndStop();
    Tell(m_announcer.ReadingEnded(stopped, startKeepsFocus));
}

void CKAZUNEDlg::OnReaderEnded(std::uint64_t reading)
{
    if (!g_pReaderThread || g_pReaderThread->Reading() != reading)
        return;
    g_pReaderThread->Join();
    g_pReaderThread.reset();
    if (!m_stopping)
        return;
    const bool startKeepsFocus = StartKeepsFocus();
    // The caption first: a screen reader says Start as it is when the focus
    // comes back to it.
    m_btnStart->setText(kNextCaption);
    EndStop();
    Tell(m_announcer.ReadingEnded(true, startKeepsFocus));
}

void CKAZUNEDlg::OnSoundChanged(std::uint64_t reading, bool playing)
{
    // Only the reading most recently started speaks for the sound now.
    if (reading != m_reading)
        return;
    Tell(m_announcer.SoundChanged(playing));
    if (playing != m_soundLost)
        return;
    m_soundLost = !playing;
    setWindowTitle(m_soundLost ? NoSoundTitle() : kTitle);
}

} // namespace kazune
