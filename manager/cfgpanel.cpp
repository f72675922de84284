// The manager program: the application, the main window and its dialogs,
// and the message loop until the main window closes.
#include <QApplication>
#include <QScreen>
#include <QStringList>

#include "manager/man1.h"
#include "manager/manlines.h"
#include "platform/tapi/modemdialog.h"
#include "winsock/winsock.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quenlo Winsock Version 5.0");
    QApplication::setApplicationDisplayName("Quenlo Winsock Version 5.0");

    wsock32::WSADATA data;
    wsock32::WSAStartup(wsock32::MAKEWORD(1, 1), &data);
    manlines::LineStart();

    QStringList args = QApplication::arguments();
    if (!args.isEmpty()) args.removeFirst();
    int code = 0;
    {
        TManagerWindow window(args);
        InstallModemDialog(&window, [&window](QDialog& d) { return window.ExecDialog(d); });
        window.FormCreate();
        // Centred on the screen, as designed.
        if (QScreen* screen = QApplication::primaryScreen())
            window.move(screen->availableGeometry().center() - window.rect().center());
        window.show();
        code = QApplication::exec();
        window.FormClose();
    }
    manlines::LineStop();
    wsock32::WSACleanup();
    return code;
}
