#pragma once

#include <QWidget>

class QLabel;

namespace kazune {

// A notice for a screen reader: a notification, as AT-SPI calls it, that
// holds the line to tell in a label. It takes no room on the screen.
//
// Orca speaks a notification whenever it becomes showing, wherever the
// focus is, and shows the text of the labels inside it on a braille display
// and in its list of notifications; the changes of a label's name or text
// are not spoken unless the label has the focus.
class SpokenNotice : public QWidget {
    Q_OBJECT

public:
    explicit SpokenNotice(QWidget* parent);

    // Has `text` told once; it stays the notice's text until the next one.
    void Tell(const QString& text);

    // The line told last.
    QString Told() const;

    // Makes the accessible interface of every SpokenNotice; installed once.
    static void InstallAccessibility();

private:
    QLabel* m_line = nullptr;
};

} // namespace kazune
