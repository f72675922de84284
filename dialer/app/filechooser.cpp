/*
 * Shows a modal Qt file dialog built from the settings in the object, or lets an installed hook
 * choose instead. The chosen path replaces FileName, so the next use starts from it; a cancelled
 * dialog leaves FileName as it was.
 */
#include "dialer/app/filechooser.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

TFileChooser::Hook& TheHook() {
    static TFileChooser::Hook hook;
    return hook;
}

// "Log files|*.log" becomes "Log files (*.log)"; a text that already names
// its pattern stays as it is.
QString QtFilter(const std::string& filter) {
    const auto bar = filter.find('|');
    // Without a bar there is no separate pattern and the text passes unchanged. "Logs
    // (*.log)|*.log" gives "Logs (*.log)", as its first part already has a parenthesis.
    if (bar == std::string::npos) return QString::fromStdString(filter);
    std::string text = filter.substr(0, bar);
    const std::string pattern = filter.substr(bar + 1);
    if (text.find('(') == std::string::npos) text += " (" + pattern + ")";
    return QString::fromStdString(text);
}

}  // namespace

void TFileChooser::SetHook(Hook hook) { TheHook() = std::move(hook); }

bool TFileChooser::Execute(QWidget* owner) {
    if (TheHook()) return TheHook()(*this);
    QFileDialog d(owner);
    d.setAcceptMode(kind_ == Kind::kSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    d.setFileMode(kind_ == Kind::kSave ? QFileDialog::AnyFile
                                        : (FileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile));
    if (!Filter.empty()) d.setNameFilter(QtFilter(Filter));
    if (!DefaultExt.empty()) d.setDefaultSuffix(QString::fromStdString(DefaultExt));
    if (HideReadOnly) d.setOption(QFileDialog::ReadOnly, false);
    QString dir = QString::fromStdString(InitialDir);
    // InitialDir wins; without it the last file's folder is used. "/tmp/a.log" opens "/tmp", and
    // just "a.log" is preselected below.
    if (dir.isEmpty() && !FileName.empty()) dir = QFileInfo(QString::fromStdString(FileName)).absolutePath();
    if (!dir.isEmpty()) d.setDirectory(dir);
    if (!FileName.empty()) d.selectFile(QFileInfo(QString::fromStdString(FileName)).fileName());
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return false;
    FileName = d.selectedFiles().first().toStdString();
    return true;
}
