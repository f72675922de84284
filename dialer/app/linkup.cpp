// The dialer program: the main window with the dial engine, the secondary
// forms, and the message loop. Whatever ends the program (the Close
// command, the close message, a script's quit, SIGTERM, SIGINT or SIGHUP),
// the engine's Done runs before it exits, so the interface is never left
// claimed.
#include <QApplication>

#include "dialer/app/dialer1.h"
#include "dialer/app/dialer2.h"
#include "dialer/app/dialer3.h"
#include "dialer/app/dialer4.h"
#include "dialer/app/dialwire.h"
#include "dialer/app/endsignals.h"
#include "dialer/app/man3.h"
#include "dialer/app/modemconfig.h"
#include "dialer/app/tracedev.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quenlo Dialer");
    // The dialogs close while the main window is hidden in the tray; that
    // must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    DialerExports& stack = WinsockExports();
    tracedev::AssignTraceDevice(stack);
    DialWire wire(stack);

    TDialerWindow window({stack, WinsockWindowExports(), wire.Line(), wire.Links(), SystemClock()});
    endsignals::Catch(&window, [&window] { window.PostMessage(WM_DIALER_CLOSE); });
    const bool started = window.FormCreate();
    TPasswordDialog password(&window);
    TDialerSettings settings(&window);
    TNewProfile profile(&window);
    TScriptWindow script(&window);
    window.SetForms(&password, &settings, &profile, &script);
    settings.OnModemConfig = [&](TDialerSettings& d) { RunModemConfig(stack, wire.ModemLine(), d.InterfaceNumber, 0); };

    int code = 1;
    if (started) code = QApplication::exec();
    // Every way out ends here: the engine lets the interface go.
    window.FormClose();
    endsignals::Release();
    return started ? code : 1;
}
