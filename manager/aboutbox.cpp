#include "manager/aboutbox.h"

#include <QMessageBox>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

// The guide lives in a static library: its resource is registered by hand,
// as nothing else would keep it in the program.
static void RegisterGuide() { Q_INIT_RESOURCE(netguide); }

namespace man1 {

namespace {
constexpr char kHelpWindowName[] = "HelpWindow";
}  // namespace

QString AboutText() {
    return QString::fromLatin1(kProductLine) + QStringLiteral("\n") +
           QStringLiteral("A TCP/IP stack for IPv4 and IPv6 with its manager and dialer.\n"
                          "This program is provided as is, without warranty of any kind.");
}

std::unique_ptr<QMessageBox> NewAboutBox(QWidget* owner) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("Quenlo Winsock"), AboutText(),
                                             QMessageBox::Ok, owner);
    box->setObjectName(QStringLiteral("AboutBox"));
    return box;
}

void ShowAbout(QWidget* owner) { NewAboutBox(owner)->exec(); }

QTextBrowser* ShowHelp(QWidget* owner) {
    RegisterGuide();
    auto* help = owner ? owner->findChild<QTextBrowser*>(QString::fromLatin1(kHelpWindowName), Qt::FindDirectChildrenOnly)
                       : nullptr;
    if (!help) {
        help = new QTextBrowser(owner);
        help->setObjectName(QString::fromLatin1(kHelpWindowName));
        // A window of its own, not a control inside the owner.
        help->setWindowFlags(Qt::Window);
        help->setWindowTitle(QStringLiteral("Quenlo Winsock Help"));
        help->setOpenExternalLinks(false);
        help->resize(560, 480);
        if (!owner) help->setAttribute(Qt::WA_DeleteOnClose);
    }
    help->setSource(QUrl(QString::fromLatin1(kHelpContents)));
    help->show();
    help->raise();
    help->activateWindow();
    return help;
}

}  // namespace man1
