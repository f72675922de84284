// The main window's "Trace Options" and "Socket Status" pages with the
// timer that drives both: the widgets over TraceLog and SocketTable.
//
// The main window gives its two page widgets and the components are built
// on them; the components are members here under their own names and
// object names, and their handlers are the methods named after them.
// Everything runs in the window's thread, except the closing of a socket,
// which may block (a lingering close) and so runs on a job thread of its
// own that posts its outcome back.
#pragma once

#include <QObject>
#include <QPoint>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "manager/sockettable.h"
#include "manager/stackcalls.h"
#include "manager/tracelog.h"

namespace TextFiles {
class TextFile;
}

class QCheckBox;
class QFileDialog;
class QMenu;
class QAction;
class QPushButton;
class QTableWidget;
class QTimer;
class QWidget;

namespace ViewerControl {
class TViewerControl;
}

namespace man1 {

class TManagerViews : public QObject {
    Q_OBJECT

public:
    // Builds the components on the two pages (the trace page owns this
    // object); the timer runs from here on.
    TManagerViews(StackCalls& stack, QWidget* trace_page, QWidget* socket_page);
    ~TManagerViews() override;

    // Binds the program's standard output to MainViewer and opens it; the
    // lines of these pages go there too from then on.
    void BindStandardOutput(TextFiles::TextFile& output);
    // Where lines of standard output go; until one of these is called they
    // go straight into MainViewer.
    void SetStandardOutput(std::function<void(std::string_view line)> writeln);
    // Replaces the save dialog (tests); the default runs SaveTraceDialog.
    void SetAskTraceFile(TraceLog::AskFileName ask);

    // The window closes: the trace file with it (the page step "Closing").
    void Closing();

    // The socket closes still running (they are waited for when this goes).
    int KillsRunning() const { return static_cast<int>(kills_.size()); }

    // The pages "Trace Options" and "Socket Status".
    QWidget* TraceOptions = nullptr;
    QWidget* SocketStatus = nullptr;

    // "Trace Options"
    QPushButton* TraceEnable = nullptr;
    QPushButton* ClearButton = nullptr;
    QPushButton* SaveTraceButton = nullptr;
    QCheckBox* EthernetTrace = nullptr;
    QCheckBox* ARPTrace = nullptr;
    QCheckBox* RARPTrace = nullptr;
    QCheckBox* IPTrace = nullptr;
    QCheckBox* TCPTrace = nullptr;
    QCheckBox* UDPTrace = nullptr;
    QCheckBox* SocketsTrace = nullptr;
    QCheckBox* DNSTrace = nullptr;
    QCheckBox* MessageTrace = nullptr;
    QCheckBox* CommsTrace = nullptr;
    QCheckBox* PPPTrace = nullptr;
    QCheckBox* IPV6Trace = nullptr;
    QCheckBox* ExtraTrace = nullptr;
    ViewerControl::TViewerControl* MainViewer = nullptr;
    QFileDialog* SaveTraceDialog = nullptr;

    // "Socket Status"
    QPushButton* StartStopButton = nullptr;
    QTableWidget* SocketList = nullptr;
    QMenu* KillMenu = nullptr;
    QAction* Killsocket1 = nullptr;

    QTimer* SocketTimer = nullptr;

    TraceLog Trace;
    SocketTable Sockets;

    // Handlers.
    void EthernetTraceClick();
    void ARPTraceClick();
    void RARPTraceClick();
    void IPTraceClick();
    void TCPTraceClick();
    void UDPTraceClick();
    void SocketsTraceClick();
    void DNSTraceClick();
    void MessageTraceClick();
    void CommsTraceClick();
    void PPPTraceClick();
    void IPV6TraceClick();
    void ExtraTraceClick();
    void TraceEnableClick();
    void ClearButtonClick();
    void SaveTraceButtonClick();
    void SocketTimerTimer();
    void StartStopButtonClick();
    // Any button; pos in SocketList's coordinates.
    void SocketListMouseDown(QPoint pos);
    void Killsocket1Click();

    // The grid cell (column, row) at a point of SocketList, row 0 being the
    // headings; -1 for a coordinate outside the cells.
    std::pair<int, int> CellAt(QPoint pos) const;
    // The cell texts as shown, row 0 the headings.
    std::string Cell(int column, int row) const;
    int GridRowCount() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildTracePage();
    void BuildSocketPage();
    void TraceBoxClick(QCheckBox* box, std::uint16_t bits);
    void WriteLn(std::string_view line);
    void ShowGrid();
    void KillSocket(std::int32_t descriptor);
    std::optional<std::string> RunSaveTraceDialog();

    StackCalls& stack_;
    std::function<void(std::string_view)> writeln_;
    TraceLog::AskFileName ask_trace_file_;
    QPoint mouse_;  // of the last press on the grid
    int next_kill_ = 0;
    std::map<int, std::thread> kills_;
};

}  // namespace man1
