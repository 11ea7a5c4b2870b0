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

#include <cstdio>
#include <utility>

namespace kazune {

namespace {

// Control identifiers, kept as the controls' object names.
constexpr const char* IDC_START = "IDC_START";
constexpr const char* IDC_AGAIN = "IDC_AGAIN";
constexpr const char* IDC_DISPLAY = "IDC_DISPLAY";
constexpr const char* IDC_DIGITS = "IDC_DIGITS";

QString Text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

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
    , m_session(*this, std::move(makeOutput), std::move(clock))
{
    ProblemDisplay::InstallAccessibility();
    // The program's one window is its main window, a frame to a screen
    // reader, even though it is a dialog: Orca speaks a dialog's name and
    // role before every notification inside it.
    InstallAccessible<CKAZUNEDlg, AccessibleAs<QAccessible::Window>>();
    const DrillScreen& ready = m_session.Screen();
    setWindowTitle(Text(ready.title));
    setFont(DialogFont());
    const DialogUnits du(font());

    // The controls in template order, which is also their tab order.
    m_btnStart = new QPushButton(Text(ready.startCaption), this);
    m_btnStart->setGeometry(du.Rect(70, 52, 50, 16));
    m_btnAgain = new QPushButton(QString::fromUtf8(DrillSession::kAgainCaption), this);
    m_btnAgain->setGeometry(du.Rect(137, 52, 50, 16));
    m_display = new ProblemDisplay(Text(ready.display), this);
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
    connect(&m_noticeWait, &QTimer::timeout, this, [this] { m_session.NoticeDue(); });

    setFixedSize(du.X(kWidthDu), du.Y(kHeightDu));
    DoDataExchange();
    OnInitDialog();

    connect(m_btnStart, &QPushButton::clicked, this, [this] { m_session.OnClickedStart(); });
    connect(m_btnAgain, &QPushButton::clicked, this, [this] { m_session.OnClickedAgain(); });
    connect(m_cmbDigits, &QComboBox::currentIndexChanged, this, [this](int index) {
        const auto count = DigitCount::FromIndex(index);
        if (!count)
            return;
        m_session.SetCount(*count);
        // Chosen with the keys: typed or with the arrows, which a screen
        // reader does not follow in an editable combo box.
        if (m_cmbDigits->hasFocus() || m_cmbDigits->lineEdit()->hasFocus())
            m_session.CountChosen(*count);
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
    SetDisplayFont(m_session.Screen().displaySize, m_display->text());

    m_cmbDigits->setEditable(true);
    // Typed text never becomes an entry of its own.
    m_cmbDigits->setInsertPolicy(QComboBox::NoInsert);
    for (int i = DigitCount::kMin; i <= DigitCount::kMax; ++i)
        m_cmbDigits->addItem(Text(DrillSession::CountEntry(*DigitCount::FromCount(i))));
    m_cmbDigits->setCurrentIndex(0);

    m_btnAgain->setEnabled(false);
    m_btnStart->setDefault(true);

    // What a screen reader says for each control; the buttons say their
    // captions and the display what it shows. On Linux a combo box is
    // named by its value and announced by its label, a label whose buddy it
    // is: one that is not shown, since the window has no room for it. The
    // name and description also go to its edit field.
    const QString digitsName = QString::fromUtf8(DrillSession::kDigitsName);
    auto* digitsLabel = new QLabel(digitsName, this);
    digitsLabel->setBuddy(m_cmbDigits);
    digitsLabel->hide();
    for (QWidget* selector : { static_cast<QWidget*>(m_cmbDigits), static_cast<QWidget*>(m_cmbDigits->lineEdit()) }) {
        selector->setAccessibleName(digitsName);
        selector->setAccessibleDescription(QStringLiteral("問題の数の桁数を選びます"));
    }
    return true;
}

QString CKAZUNEDlg::NoSoundTitle()
{
    return QString::fromUtf8(DrillSession::kNoSoundTitle);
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
    m_display->Show(text, DisplayFamilies(), DrillSession::FontPixelHeight(tenths, logicalDpiY()));
    m_font = m_display->font();
}

void CKAZUNEDlg::Show(const DrillScreen& screen, const DrillScreen& before)
{
    if (screen.display != before.display || screen.displaySize != before.displaySize)
        SetDisplayFont(screen.displaySize, Text(screen.display));
    if (screen.startCaption != before.startCaption)
        m_btnStart->setText(Text(screen.startCaption));
    if (screen.title != before.title)
        setWindowTitle(Text(screen.title));
    if (screen.startEnabled && !before.startEnabled) {
        m_btnStart->setEnabled(true);
        if (std::exchange(m_focusToStart, false))
            m_btnStart->setFocus();
    }
    if (screen.againEnabled && !before.againEnabled)
        m_btnAgain->setEnabled(true);
    if (!screen.againEnabled && before.againEnabled)
        DisableKeepingFocus(m_btnAgain);
    if (!screen.startEnabled && before.startEnabled)
        DisableKeepingFocus(m_btnStart);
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

bool CKAZUNEDlg::StartHasFocus() const
{
    return m_btnStart->hasFocus() || m_focusToStart;
}

void CKAZUNEDlg::Tell(const Notice& notice)
{
    m_notice->Tell(Text(notice.text));
}

void CKAZUNEDlg::WakeAfter(std::chrono::milliseconds delay)
{
    m_noticeWait.start(delay);
}

void CKAZUNEDlg::Post(std::function<void()> work)
{
    // Queued calls to a dialog that has gone are dropped.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

QString CKAZUNEDlg::LastNotice() const
{
    return m_notice->Told();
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
    const int index = m_session.Count().Index();
    if (m_cmbDigits->currentText() != m_cmbDigits->itemText(index))
        m_cmbDigits->setCurrentIndex(index);
}

void CKAZUNEDlg::OnDigitsEdited(const QString& text)
{
    const auto count = DrillSession::NamedCount(text.toStdString());
    if (!count)
        return;
    if (m_cmbDigits->currentIndex() != count->Index())
        m_cmbDigits->setCurrentIndex(count->Index());
    m_session.SetCount(*count);
}

} // namespace kazune
