// The open and save dialogs of the forms: the dialog's settings and the
// chosen file name stay in the object between uses. A test installs a hook
// that chooses in place of the user.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class TFileChooser {
public:
    enum class Kind { kOpen, kSave };

    explicit TFileChooser(Kind kind) : kind_(kind) {}

    std::string FileName;
    std::string InitialDir;
    std::string DefaultExt;
    std::string Filter;  // "Text|pattern" as the forms give it
    bool FileMustExist = false;
    bool HideReadOnly = false;

    Kind kind() const { return kind_; }
    // True when the user chose a file; FileName then holds it.
    bool Execute(QWidget* owner);

    using Hook = std::function<bool(TFileChooser&)>;
    static void SetHook(Hook hook);

private:
    Kind kind_;
};
