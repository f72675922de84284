/*
 * Shows modal boxes and keeps a list of those on screen, so that EndOpen can close them from code
 * that runs inside their event loops. An installed hook answers first, and then no box is created.
 */
#include "dialer/app/msgbox.h"

#include <QMessageBox>

#include <vector>

namespace msgbox {
namespace {

Hook& TheHook() {
    static Hook hook;
    return hook;
}

// The boxes being shown, innermost last.
std::vector<QMessageBox*>& Open() {
    static std::vector<QMessageBox*> open;
    return open;
}

int Exec(QMessageBox& m) {
    Open().push_back(&m);
    const int result = m.exec();
    std::erase(Open(), &m);
    return result;
}

}  // namespace

void SetHook(Hook hook) { TheHook() = std::move(hook); }

Answer Show(QWidget* owner, const Box& box) {
    if (TheHook()) return TheHook()(box);
    QMessageBox m(owner);
    m.setWindowTitle(QString::fromStdString(box.caption));
    m.setText(QString::fromStdString(box.text));
    switch (box.icon) {
        case kExclamation: m.setIcon(QMessageBox::Warning); break;
        case kQuestion: m.setIcon(QMessageBox::Question); break;
        case kInformation: m.setIcon(QMessageBox::Information); break;
        case kNoIcon: break;
    }
    if (box.buttons == kYesNo) {
        m.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Any result other than Yes counts as No, including a box closed without a choice.
        return Exec(m) == QMessageBox::Yes ? kAnswerYes : kAnswerNo;
    }
    m.setStandardButtons(QMessageBox::Ok);
    Exec(m);
    return kAnswerOk;
}

void EndOpen() {
    // Ending a box only makes its event loop return later; the entry is erased afterwards in Exec,
    // so this loop's list does not change under it.
    for (QMessageBox* m : Open())
        m->done(m->standardButtons() & QMessageBox::No ? QMessageBox::No : QMessageBox::Ok);
}

}  // namespace msgbox
