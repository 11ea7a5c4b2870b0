#include "kazune_app.h"

#include "kazune_dlg.h"

#include <QApplication>
#include <QByteArray>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace kazune {

namespace {

// The signals that end the program as closing the window does: kill's
// default, Ctrl+C, and the terminal that started it going away.
constexpr int kEndingSignals[] = { SIGTERM, SIGINT, SIGHUP };

// The dialog while it runs, for the exit handler.
CKAZUNEDlg* s_dialog = nullptr;

// A signal is carried to the dialog's thread as one byte through a pipe.
int s_signalPipe[2] = { -1, -1 };

// Which of kEndingSignals this program handles: not those it was started
// with ignored (as nohup starts it), which stay ignored.
bool s_handled[std::size(kEndingSignals)] = {};

// The signals this program handles have their defaults back.
void RestoreEndingSignals()
{
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (s_handled[i])
            std::signal(kEndingSignals[i], SIG_DFL);
        s_handled[i] = false;
    }
}

void OnEndingSignal(int signal)
{
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    static_cast<void>(write(s_signalPipe[1], &byte, 1));
    errno = saved;
}

// Qt ends the process with exit() when the display goes away (the X server
// or the Wayland compositor); the dialog's own clean-up never runs then.
void OnExit()
{
    if (s_dialog)
        s_dialog->CutOffReader();
}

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

    std::atexit(OnExit);
    const QtMessageHandler previous = qInstallMessageHandler(OnStartUpMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previous);

    InitInstance();
    return m_signal != 0 ? 128 + m_signal : EXIT_SUCCESS;
}

bool CKAZUNEApp::InitInstance()
{
    // A terminating signal closes the dialog on its own thread, so that the
    // sound stops and everything goes in order. Once one has come, the
    // defaults are back: a second signal ends the process at once.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action = {};
        action.sa_handler = OnEndingSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction inherited = {};
            sigaction(kEndingSignals[i], nullptr, &inherited);
            s_handled[i] = inherited.sa_handler != SIG_IGN;
            if (s_handled[i])
                sigaction(kEndingSignals[i], &action, nullptr);
        }
        signalNotifier = std::make_unique<QSocketNotifier>(s_signalPipe[0], QSocketNotifier::Read);
    } else {
        std::perror("kazune: signals will end the program without closing its window");
    }

    CKAZUNEDlg dialog;
    s_dialog = &dialog;
    if (signalNotifier) {
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &dialog, [this, &dialog] {
            char byte = 0;
            if (read(s_signalPipe[0], &byte, 1) != 1 || m_signal != 0)
                return;
            m_signal = byte;
            RestoreEndingSignals();
            dialog.done(QDialog::Rejected);
        });
    }
    dialog.exec();
    s_dialog = nullptr;
    if (signalNotifier) {
        signalNotifier.reset();
        RestoreEndingSignals();
        for (int& end : s_signalPipe) {
            close(end);
            end = -1;
        }
    }
    // The dialog goes with this scope; the program ends after it.
    return false;
}

} // namespace kazune
