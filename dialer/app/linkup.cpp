// The dialer program: the main window with the dial engine, the secondary
// forms, and the message loop. Whatever ends the program (the Close
// command, the close message, a script's quit, SIGTERM, SIGINT or SIGHUP),
// the engine's Done runs before it exits, so the interface is never left
// claimed.
#include <QApplication>

#include "dialer/app/dial_line.h"
#include "dialer/app/dial_links.h"
#include "dialer/app/dialer1.h"
#include "dialer/app/dialer2.h"
#include "dialer/app/dialer3.h"
#include "dialer/app/dialer4.h"
#include "dialer/app/endsignals.h"
#include "dialer/app/man3.h"
#include "dialer/app/modemconfig.h"
#include "dialer/app/tracedev.h"
#include "dialer/link/comms32.h"
#include "driver/net/net_pkt.h"
#include "platform/tapi/line.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quenlo Dialer");
    // The dialogs close while the main window is hidden in the tray; that
    // must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    DialerExports& stack = WinsockExports();
    tracedev::AssignTraceDevice(stack);
    if (!NET_PKT::INIT_PACKETS()) return 1;
    // The line callbacks are delivered on this thread, from its message loop
    // (also while a login or a dialog runs its own).
    comms32::START();
    CommDialLine line;

    TDialerWindow window({stack, WinsockWindowExports(), line, StandardDialLinks(), SystemClock()});
    tapi::SetLineWakeHook([&window] {
        QMetaObject::invokeMethod(&window, [] { tapi::PumpLineMessages(); }, Qt::QueuedConnection);
    });
    endsignals::Catch(&window, [&window] { window.PostMessage(WM_DIALER_CLOSE); });
    const bool started = window.FormCreate();
    TPasswordDialog password(&window);
    TDialerSettings settings(&window);
    TNewProfile profile(&window);
    TScriptWindow script(&window);
    window.SetForms(&password, &settings, &profile, &script);
    TCommModemConfigLine modem;
    settings.OnModemConfig = [&](TDialerSettings& d) { RunModemConfig(stack, modem, d.InterfaceNumber, 0); };

    const int code = started ? QApplication::exec() : 1;
    // Every way out ends here: the engine lets the interface go.
    window.FormClose();
    endsignals::Release();
    tapi::SetLineWakeHook({});
    modem.Close();
    comms32::STOP();
    NET_PKT::DONE_PACKETS();
    tracedev::Output().Close();
    return code;
}
