#pragma once

#include <QLabel>

namespace kazune {

// The display of the problem: one line of large type, centred both ways.
// A screen reader reads its text as its name and through a text interface,
// and hears each new text announced as it appears.
class ProblemDisplay : public QLabel {
    Q_OBJECT

public:
    ProblemDisplay(const QString& text, QWidget* parent);

    // Shows `text` in the families given at `pixelSize`, or smaller if the
    // whole text would not fit the display's width at that size.
    void Show(const QString& text, const QStringList& families, int pixelSize);

    // The largest pixel size, at most `pixelSize`, at which `text` fits a
    // line `width` pixels wide in `families`.
    static int FittingPixelSize(const QString& text, const QStringList& families, int pixelSize, int width);

    // Makes the accessible interface of every ProblemDisplay; installed once.
    static void InstallAccessibility();
};

} // namespace kazune
