#include "problem_display.h"

#include "accessible_factory.h"

#include <QAccessibleWidget>
#include <QFontMetrics>

#include <algorithm>

namespace kazune {

namespace {

QFont FontAt(const QStringList& families, int pixelSize)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    return font;
}

// Static text whose name is what it shows, with a read-only text interface
// over it: what AT-SPI (and so Orca) reads of it.
class AccessibleProblemDisplay : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit AccessibleProblemDisplay(ProblemDisplay* display)
        : QAccessibleWidget(display, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return Shown();
        case QAccessible::Description:
            return QStringLiteral("問題");
        default:
            return QAccessibleWidget::text(t);
        }
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // QAccessibleTextInterface: the shown text, read-only, with no selection.
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    QString text(int startOffset, int endOffset) const override
    {
        const QString shown = Shown();
        startOffset = std::clamp(startOffset, 0, static_cast<int>(shown.size()));
        endOffset = std::clamp(endOffset, startOffset, static_cast<int>(shown.size()));
        return shown.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(Shown().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override { }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    QString Shown() const { return static_cast<const QLabel*>(widget())->text(); }
};

} // namespace

ProblemDisplay::ProblemDisplay(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setAlignment(Qt::AlignCenter);
}

void ProblemDisplay::Show(const QString& text, const QStringList& families, int pixelSize)
{
    const QString before = QLabel::text();
    setFont(FontAt(families, FittingPixelSize(text, families, pixelSize, contentsRect().width())));
    setText(text);
    // The label itself reports the new name; a screen reader that follows
    // the text hears it replaced as a whole.
    QAccessibleTextUpdateEvent update(this, 0, before, text);
    QAccessible::updateAccessibility(&update);
}

int ProblemDisplay::FittingPixelSize(const QString& text, const QStringList& families, int pixelSize, int width)
{
    // The advance shrinks about in proportion to the size, but hinting can
    // round it up: step down until it fits.
    int size = pixelSize;
    while (size > 1) {
        const int advance = QFontMetrics(FontAt(families, size)).horizontalAdvance(text);
        if (advance <= width)
            break;
        size = std::min(size - 1, static_cast<int>(static_cast<long long>(size) * width / advance));
        size = std::max(size, 1);
    }
    return size;
}

void ProblemDisplay::InstallAccessibility()
{
    InstallAccessible<ProblemDisplay, AccessibleProblemDisplay>();
}

} // namespace kazune
