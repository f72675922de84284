#include "dialer/app/msgbox.h"

#include <QMessageBox>

namespace msgbox {
namespace {

Hook& TheHook() {
    static Hook hook;
    return hook;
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
        return m.exec() == QMessageBox::Yes ? kAnswerYes : kAnswerNo;
    }
    m.setStandardButtons(QMessageBox::Ok);
    m.exec();
    return kAnswerOk;
}

}  // namespace msgbox
