/*
 * Shows what is written to Log and queues the characters typed into the window until a caller
 * fetches them. Key presses reach TypeKey() through the event filter or keyPressEvent(); TakeKey()
 * then empties the queue one byte at a time, and ESC also sets a flag of its own. The log stays
 * open while the window is hidden and is closed by FormClose(), at the latest in the destructor.
 */
#include "dialer/app/dialer4.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
// Keys typed ahead beyond this many are dropped.
constexpr std::size_t kMaxKeys = 4096;
}  // namespace

TScriptWindow::TScriptWindow(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName("ScriptWindow");
    setWindowTitle("Quenlo Winsock Scripter Log");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    Display = new ViewerControl::TViewerControl(this);
    Display->setObjectName("Display");
    Display->SetMaxLines(1000);
    Display->SetWrapWidth(255);
    Display->SetAutoFlush(true);
    Display->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Display->horizontalScrollBar()->setSingleStep(5);
    Display->verticalScrollBar()->setSingleStep(13);
    Display->horizontalScrollBar()->setTracking(true);
    Display->verticalScrollBar()->setTracking(true);
    // The focus proxy below gives the keyboard to Display, so its key presses must be caught here
    // before the viewer handles them.
    Display->installEventFilter(this);
    Display->viewport()->installEventFilter(this);
    setFocusProxy(Display);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Display);
    resize(560, 320);
    FormCreate();
}

TScriptWindow::~TScriptWindow() { FormClose(); }

void TScriptWindow::FormCreate() {
    ViewerControl::AssignViewer(*Display, Log);
    Log.Rewrite();
    open_ = true;
}

// The open_ flag lets the destructor follow an earlier explicit call without closing Log twice.
void TScriptWindow::FormClose() {
    if (!open_) return;
    open_ = false;
    Log.Close();
}

void TScriptWindow::WMClose() {
    hide();
    if (OnHidden) OnHidden();
}

void TScriptWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    WMClose();
}

int TScriptWindow::TakeKey() {
    if (keys_.empty()) return -1;
    int k = keys_.front();
    keys_.pop_front();
    return k;
}

// Independent of the queue: TakeKey() still delivers the 27, and the flag is set even when the
// queue is full.
bool TScriptWindow::TakeEscape() {
    bool e = escape_;
    escape_ = false;
    return e;
}

void TScriptWindow::ClearKeys() {
    keys_.clear();
    escape_ = false;
}

// Keys without text, such as the arrows, return false and go on to the viewer, so they can still
// scroll it.
bool TScriptWindow::TypeKey(QKeyEvent* e) {
    const QByteArray text = e->text().toLatin1();
    if (text.isEmpty()) return false;
    for (char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte == 27) escape_ = true;
        if (keys_.size() < kMaxKeys) keys_.push_back(byte);
    }
    return true;
}

void TScriptWindow::keyPressEvent(QKeyEvent* e) {
    if (!TypeKey(e)) QWidget::keyPressEvent(e);
}

bool TScriptWindow::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress && TypeKey(static_cast<QKeyEvent*>(e))) return true;
    return QWidget::eventFilter(watched, e);
}
