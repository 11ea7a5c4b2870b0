#include "kazune_app.h"

#include "kazune_dlg.h"

#include <QApplication>
#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace kazune {

namespace {

// Without a display Qt reports its failure over several lines and aborts;
// one clear line and a plain non-zero exit serve the user better.
void OnStartUpMessage(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtFatalMsg) {
        const QByteArray display
            = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? qgetenv("WAYLAND_DISPLAY") : qgetenv("DISPLAY");
        std::fprintf(
            stderr, "kazune: cannot open a window: the display \"%s\" cannot be reached\n", display.constData());
        std::_Exit(EXIT_FAILURE);
    }
}

bool HaveDisplay()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY")
        || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

int CKAZUNEApp::Run(int argc, char** argv)
{
    if (!HaveDisplay()) {
        std::fprintf(stderr, "kazune: cannot open a window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
        return EXIT_FAILURE;
    }
    QApplication::setApplicationName(QStringLiteral("kazune"));
    QApplication::setApplicationDisplayName(QStringLiteral("かずね"));
    QApplication::setApplicationVersion(QStringLiteral(KAZUNE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kazune.Kazune"));

    const QtMessageHandler previous = qInstallMessageHandler(OnStartUpMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);

    InitInstance();
    return EXIT_SUCCESS;
}

bool CKAZUNEApp::InitInstance()
{
    CKAZUNEDlg dialog;
    QApplication::setWindowIcon(dialog.windowIcon());
    dialog.exec();
    // The dialog goes with this scope; the program ends after it.
    return false;
}

} // namespace kazune
