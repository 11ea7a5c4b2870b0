// The second yardstick for Kazune's start-up: a dialog of the same size with
// the same Japanese text in the same fonts and four plain controls, none of
// Kazune's own work.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPushButton>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("かずね"));
    QFont font;
    font.setFamilies({ QStringLiteral("MS UI Gothic"), QStringLiteral("IPAPGothic") });
    font.setPointSize(9);
    dialog.setFont(font);
    auto* start = new QPushButton(QStringLiteral("はじめ"), &dialog);
    start->setGeometry(123, 85, 88, 26);
    auto* again = new QPushButton(QStringLiteral("もう一度"), &dialog);
    again->setGeometry(240, 85, 88, 26);
    auto* display = new QLabel(QStringLiteral("かずね"), &dialog);
    display->setGeometry(12, 11, 322, 65);
    display->setAlignment(Qt::AlignCenter);
    QFont large;
    large.setFamilies({ QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic") });
    large.setPixelSize(48);
    display->setFont(large);
    auto* digits = new QComboBox(&dialog);
    digits->setEditable(true);
    for (const char* entry : { "1桁", "2桁", "3桁", "4桁" })
        digits->addItem(QString::fromUtf8(entry));
    digits->setGeometry(12, 86, 84, 26);
    dialog.setFixedSize(347, 122);
    return dialog.exec();
}
