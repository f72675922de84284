// The "Scripter Log" window: the log of every login script and of the
// manual terminal, and the only source of the terminal's keys.
#pragma once

#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>

#include "client/common/textfile.h"
#include "client/common/viewercontrol.h"

class TScriptWindow : public QWidget {
public:
    explicit TScriptWindow(QWidget* owner = nullptr);
    ~TScriptWindow() override;

    ViewerControl::TViewerControl* Display;
    // Bound to Display; scripts and the terminal write here.
    TextFiles::TextFile Log;

    void FormCreate();
    void FormClose();
    // The close box only hides the window.
    void WMClose();

    // Characters typed into this window, oldest first; -1 when none waits.
    int TakeKey();
    // True (once) when ESC was typed here since the last call.
    bool TakeEscape();
    void ClearKeys();
    // Called when the close box hid the window.
    std::function<void()> OnHidden;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    bool TypeKey(QKeyEvent* e);

    std::deque<std::uint8_t> keys_;
    bool escape_ = false;
    bool open_ = false;
};
