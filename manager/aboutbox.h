// The About and Help items of the main window's popup menu: the product
// box, and the bundled guide in a window of its own.
#pragma once

#include <QString>

#include <memory>

class QMessageBox;
class QTextBrowser;
class QWidget;

namespace man1 {

inline constexpr char kProductLine[] = "Quenlo Virtual Winsock Driver. Version 5.0 IPV6 enhanced revision B";
// The guide, bundled with the program.
inline constexpr char kHelpContents[] = "qrc:/manager/netguide.html";

// The product line, a line break and the product notices.
QString AboutText();
// Title "Quenlo Winsock", an OK button; the caller runs it.
std::unique_ptr<QMessageBox> NewAboutBox(QWidget* owner);
// Runs the box modally.
void ShowAbout(QWidget* owner);

// Opens the guide at its contents (one window per owner, raised when it is
// open already); the window, for the caller to look at.
QTextBrowser* ShowHelp(QWidget* owner);

}  // namespace man1
