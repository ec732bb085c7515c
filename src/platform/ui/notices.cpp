// Platform notices for the program's windows: the session manager's logout
// request becomes WM_ENDSESSION, logind's PrepareForSleep on the system bus
// WM_POWERBROADCAST. Where there is no session manager or no bus nothing
// arrives. SIGTERM, SIGHUP and SIGINT (once AfxHandleEndSignals ran) are the
// session's end for this program: WM_ENDSESSION, then every modal loop ends.
#include "platform/ui/afx_internal.h"

#include "platform/trace.h"
#include "platform/winmsg_internal.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

class Notices : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    void prepareForSleep(bool sleeping)
    {
        afx::toTopLevelWindows(WM_POWERBROADCAST, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND, 0, false);
    }
};

Notices* notices = nullptr;

constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

void endSession() { afx::toTopLevelWindows(WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, false); }

// The end signals travel through this pipe: the handler only writes the
// signal's number, the user-interface loop reads it.
int signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored; // a full pipe already holds an end request
    errno = saved;
}

void takeEndSignals()
{
    unsigned char numbers[64];
    ssize_t n;
    int last = 0;
    while ((n = ::read(signalPipe[0], numbers, sizeof numbers)) > 0)
        last = numbers[n - 1];
    if (last == 0)
        return;
    char why[64];
    std::snprintf(why, sizeof why, "signal %d (%s)", last, strsignal(last));
    afx::endProgram(why, last == SIGHUP ? ENDSESSION_LOGOFF : 0);
}

} // namespace

namespace afx {

void endProgram(const char* why, LPARAM how)
{
    trace("notices: %s: the session ends, then the program\n", why);
    toTopLevelWindows(WM_ENDSESSION, TRUE, how, false);
    AfxCancelModalLoops(nullptr);
}

void toTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam, bool postIt)
{
    std::vector<HWND> tops;
    winmsg::topLevelWindows(tops);
    for (HWND h : tops) {
        if (postIt)
            PostMessageA(h, message, wParam, lParam);
        else if (IsWindow(h))
            SendMessageA(h, message, wParam, lParam);
    }
}

void startNotices()
{
    if (notices)
        return;
    notices = new Notices(QCoreApplication::instance());
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::commitDataRequest, notices, [](QSessionManager&) { endSession(); });
    }
    // Without a system bus Qt's D-Bus thread is not even started.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    bool busExists = (address && *address) || access("/run/dbus/system_bus_socket", F_OK) == 0 ||
                     access("/var/run/dbus/system_bus_socket", F_OK) == 0;
    QDBusConnection bus = busExists ? QDBusConnection::systemBus() : QDBusConnection(QString());
    if (busExists && bus.isConnected()) {
        bool ok = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", notices, SLOT(prepareForSleep(bool)));
        trace("notices: %s logind's PrepareForSleep\n", ok ? "listening to" : "cannot listen to");
    } else {
        trace("notices: no system bus, no suspend notices\n");
    }
    startTrayWatch();
}

} // namespace afx

void AfxHandleEndSignals()
{
    if (signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        trace("notices: no pipe for the end signals: %s\n", std::strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] { takeEndSignals(); });
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(number, &action, nullptr);
}

namespace uitest {

void emitEndSession() { endSession(); }

void emitPrepareForSleep(bool sleeping)
{
    if (notices)
        notices->prepareForSleep(sleeping);
}

} // namespace uitest

#include "notices.moc"
