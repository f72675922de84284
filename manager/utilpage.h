// The "Utilities" page of the manager's main window: starts and stops the
// ping, trace-route and DNS-query jobs (one at a time), keeps the host and
// DNS-server histories and its settings in the registry.
//
// The jobs run on threads of their own; whatever they report reaches the
// controls only through this page's window thread.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QWidget>

#include <functional>
#include <memory>
#include <thread>

#include "client/common/viewercontrol.h"
#include "manager/tcputils.h"
#include "platform/win32/messages.h"

namespace manager {

class TUtilitiesPage : public QWidget {
    Q_OBJECT

public:
    // window: the main form's handle, put into the job records; the page
    // takes the done messages posted to it.
    explicit TUtilitiesPage(QWidget* parent = nullptr, tcputils::HWND window = 0);
    ~TUtilitiesPage() override;

    // The main form's steps for its pages: bind the view to UtilOutput at
    // the start, load the settings, stop the jobs when closing, save.
    void Bind();
    void LoadSettings() { LoadUtilitySettings(); }
    void Closing();
    void SaveSettings() { SaveUtilitySettings(); }

    void PingButtonClick();
    void TraceButtonClick();
    void DigButtonClick();
    void UtilClearbuttonClick();
    // WM_PINGDONE, WM_TRACEDONE or WM_DIGDONE; false for other messages.
    bool HandleDoneMessage(tcputils::UINT message);
    // A message posted to the main form: the page takes its done messages.
    bool Message(const win32::MSG& msg);

    void RememberHostName();
    void RememberDnsHost();
    void ShowUtilStatus(const QString& text);
    // Block 1 of the main form's settings: histories, numbers and type.
    void LoadUtilitySettings();
    void SaveUtilitySettings();

    bool PingBusy = false;
    bool TraceBusy = false;
    bool DigBusy = false;
    tcputils::TUtilJob PingRec;
    tcputils::TUtilJob TraceRec;
    tcputils::TUtilJob DigRec;

    QComboBox* HostName;
    QPushButton* PingButton;
    QPushButton* TraceButton;
    QPushButton* DigButton;
    QLineEdit* PingTime;
    QLineEdit* PingSize;
    QLineEdit* TraceTime;
    QSpinBox* UpDown1;
    QLineEdit* TraceHops;
    QSpinBox* UpDown2;
    QComboBox* ResourceType;
    QComboBox* dnshost;
    QPushButton* UtilClearbutton;
    QStatusBar* utilstatus;
    ViewerControl::TViewerControl* UtilViewer;

private:
    struct Relay;
    struct Tool {
        bool* busy;
        tcputils::TUtilJob* record;
        std::thread* thread;
        QPushButton* button;
        const char* caption;  // when idle again
        tcputils::UINT done;
        tcputils::JobRoutine routine;
    };

    void Toggle(const Tool& tool, const std::function<void(tcputils::TUtilJob&)>& fill);
    void Finish(std::thread& thread);
    void SetRunning(QPushButton* own, bool running, const char* idle_caption);

    tcputils::HWND window_;
    std::shared_ptr<Relay> relay_;
    std::thread ping_thread_;
    std::thread trace_thread_;
    std::thread dig_thread_;
};

}  // namespace manager
