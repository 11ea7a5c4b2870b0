// A bare Qt dialog, built with the same settings as Kazune: the yardstick for
// Kazune's start-up time.
#include <QApplication>
#include <QDialog>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("bare dialog"));
    return dialog.exec();
}
