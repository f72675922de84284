#include "manager/utilpage.h"

#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QThread>
#include <QVBoxLayout>

#include <mutex>
#include <string>
#include <vector>

#include "client/common/formstyle.h"
#include "client/common/ipdef.h"
#include "client/common/strstuff.h"
#include "manager/utilsettings.h"
#include "platform/win32/messages.h"
#include "winsock/extensions.h"

namespace manager {

using tcputils::TUtilJob;

// Hands what a job thread reports to the page's thread; after the page is
// gone it hands nothing.
struct TUtilitiesPage::Relay {
    std::mutex lock;
    TUtilitiesPage* page = nullptr;

    void Status(const ShortString& text) {
        const QString t = QString::fromLatin1(text.text, text.len);
        std::lock_guard<std::mutex> hold(lock);
        if (page == nullptr) return;
        TUtilitiesPage* p = page;
        QMetaObject::invokeMethod(p, [p, t] { p->ShowUtilStatus(t); }, Qt::QueuedConnection);
    }
    void Done(tcputils::UINT message) {
        std::lock_guard<std::mutex> hold(lock);
        if (page == nullptr) return;
        TUtilitiesPage* p = page;
        QMetaObject::invokeMethod(p, [p, message] { p->HandleDoneMessage(message); }, Qt::QueuedConnection);
    }
};

namespace {

const char* const kResourceTypes[] = {"A",     "AAAA", "ANY", "AXFR", "CNAME", "HINFO", "MAILA",
                                      "MAILB", "MB",   "MD",  "MF",   "MG",    "MINFO", "MR",
                                      "MX",    "NS",   "NULL", "PTR", "SOA",   "TXT",   "WKS"};

using formstyle::Named;

QLabel* Label(const char* caption, QWidget* buddy, QWidget* parent) {
    auto* l = new QLabel(QString::fromLatin1(caption), parent);
    l->setBuddy(buddy);
    return l;
}

ShortString Short(const QString& text) { return ShortString(text.toLatin1().toStdString()); }

std::vector<std::string> Items(const QComboBox* box) {
    std::vector<std::string> list;
    for (int i = 0; i < box->count(); ++i) list.push_back(box->itemText(i).toStdString());
    return list;
}

void SetItems(QComboBox* box, const std::vector<std::string>& list) {
    box->clear();
    for (const std::string& s : list) box->addItem(QString::fromStdString(s));
}

// Remembers the combo box's text at the top of its list and shows it.
void Remember(QComboBox* box) {
    std::vector<std::string> list = Items(box);
    const std::string text = box->currentText().toStdString().substr(0, 255);
    utilsettings::RememberText(list, text);
    SetItems(box, list);
    box->setCurrentIndex(0);
    box->setEditText(QString::fromStdString(text));
}

bool OnWindowThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

TUtilitiesPage::TUtilitiesPage(QWidget* parent, tcputils::HWND window)
    : QWidget(parent), window_(window), relay_(std::make_shared<Relay>()) {
    setObjectName("Utilities");
    relay_->page = this;

    HostName = Named(new QComboBox(this), "HostName");
    HostName->setEditable(true);
    HostName->setInsertPolicy(QComboBox::NoInsert);
    HostName->setEditText("localhost");
    PingButton = Named(new QPushButton("&Ping", this), "PingButton");
    PingButton->setDefault(true);
    TraceButton = Named(new QPushButton("&Trace route", this), "TraceButton");
    DigButton = Named(new QPushButton("&Dig", this), "DigButton");
    PingTime = Named(new QLineEdit("1000", this), "PingTime");
    PingSize = Named(new QLineEdit("100", this), "PingSize");
    TraceTime = Named(new QLineEdit("3", this), "TraceTime");
    UpDown1 = Named(new QSpinBox(this), "UpDown1");
    UpDown1->setRange(1, 60);
    UpDown1->setValue(3);
    TraceHops = Named(new QLineEdit("30", this), "TraceHops");
    UpDown2 = Named(new QSpinBox(this), "UpDown2");
    UpDown2->setRange(1, 250);
    UpDown2->setValue(30);
    for (QSpinBox* s : {UpDown1, UpDown2}) {
        s->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        s->setFixedWidth(18);
    }
    ResourceType = Named(new QComboBox(this), "ResourceType");
    for (const char* t : kResourceTypes) ResourceType->addItem(t);
    ResourceType->setCurrentIndex(0);
    dnshost = Named(new QComboBox(this), "dnshost");
    dnshost->setEditable(true);
    dnshost->setInsertPolicy(QComboBox::NoInsert);
    UtilClearbutton = Named(new QPushButton("&Clear", this), "UtilClearbutton");
    utilstatus = Named(new QStatusBar(this), "utilstatus");
    utilstatus->setSizeGripEnabled(false);
    UtilViewer = Named(new ViewerControl::TViewerControl(this), "UtilViewer");
    UtilViewer->SetMaxLines(1000);
    UtilViewer->SetWrapWidth(1024);
    UtilViewer->SetAutoFlush(true);
    QFont font("Courier New");
    font.setPixelSize(12);
    UtilViewer->setFont(font);

    auto* top = new QHBoxLayout;
    top->addWidget(HostName, 1);
    top->addWidget(PingButton);
    top->addWidget(Label("&Time", PingTime, this));
    top->addWidget(PingTime);
    top->addWidget(Label("&Size", PingSize, this));
    top->addWidget(PingSize);
    top->addWidget(TraceButton);
    top->addWidget(Label("&Time", TraceTime, this));
    top->addWidget(TraceTime);
    top->addWidget(UpDown1);
    top->addWidget(Label("&Hops", TraceHops, this));
    top->addWidget(TraceHops);
    top->addWidget(UpDown2);
    top->addWidget(DigButton);
    top->addWidget(ResourceType);
    top->addWidget(new QLabel("@", this));
    top->addWidget(dnshost, 1);
    top->addWidget(UtilClearbutton);
    auto* page = new QVBoxLayout(this);
    page->addLayout(top);
    page->addWidget(utilstatus);
    page->addWidget(UtilViewer, 1);

    connect(UpDown1, &QSpinBox::valueChanged, this, [this](int v) { TraceTime->setText(QString::number(v)); });
    connect(UpDown2, &QSpinBox::valueChanged, this, [this](int v) { TraceHops->setText(QString::number(v)); });
    connect(PingButton, &QPushButton::clicked, this, &TUtilitiesPage::PingButtonClick);
    connect(TraceButton, &QPushButton::clicked, this, &TUtilitiesPage::TraceButtonClick);
    connect(DigButton, &QPushButton::clicked, this, &TUtilitiesPage::DigButtonClick);
    connect(UtilClearbutton, &QPushButton::clicked, this, &TUtilitiesPage::UtilClearbuttonClick);

    Bind();

    std::shared_ptr<Relay> relay = relay_;
    const tcputils::HWND own = window_;
    tcputils::SetWindowHooks({
        [relay, own](tcputils::HWND w, tcputils::UINT message) {
            if (w == own) {
                relay->Done(message);
            } else {
                win32::PostMessage(w, message, 0, 0);
            }
        },
        [] {
            if (OnWindowThread()) QCoreApplication::processEvents();
        },
    });
}

TUtilitiesPage::~TUtilitiesPage() {
    {
        std::lock_guard<std::mutex> hold(relay_->lock);
        relay_->page = nullptr;
    }
    Closing();
    tcputils::SetWindowHooks({});
}

void TUtilitiesPage::Bind() {
    ViewerControl::AssignViewer(*UtilViewer, tcputils::UtilOutput);
    tcputils::UtilOutput.Rewrite();
}

void TUtilitiesPage::Closing() {
    PingBusy = TraceBusy = DigBusy = false;
    // A job needs nothing of this thread to end: ask, then wait for each.
    const struct {
        TUtilJob* job;
        std::thread* thread;
    } running[] = {{&PingRec, &ping_thread_}, {&TraceRec, &trace_thread_}, {&DigRec, &dig_thread_}};
    for (const auto& r : running) {
        if (!r.thread->joinable()) continue;
        tcputils::RequestStop(*r.job);
        r.thread->join();
    }
    tcputils::UtilOutput.Close();
}

void TUtilitiesPage::SetRunning(QPushButton* own, bool running, const char* idle_caption) {
    own->setText(running ? "&Stop" : idle_caption);
    for (QPushButton* b : {PingButton, TraceButton, DigButton})
        if (b != own) b->setEnabled(!running);
}

// The pattern all three buttons share: a running job is stopped and the page
// goes back to idle; otherwise the host is remembered, the record filled
// (`fill` adds the tool's own parameters) and the job's thread started.
void TUtilitiesPage::Toggle(const Tool& tool, const std::function<void(TUtilJob&)>& fill) {
    const bool was = *tool.busy;
    *tool.busy = !was;
    if (was) {
        tcputils::StopJob(*tool.record);
        Finish(*tool.thread);
        SetRunning(tool.button, false, tool.caption);
        return;
    }
    RememberHostName();
    SetRunning(tool.button, true, tool.caption);
    TUtilJob& job = *tool.record;
    job.State.store(tcputils::kJobSetUp);
    job.Host = Short(HostName->currentText());
    job.Window = window_;
    job.DoneMessage = tool.done;
    std::shared_ptr<Relay> relay = relay_;
    job.StatusProc = [relay](const ShortString& text) { relay->Status(text); };
    fill(job);
    Finish(*tool.thread);
    *tool.thread = tcputils::StartJob(job, tool.routine);
}

void TUtilitiesPage::Finish(std::thread& thread) {
    // The job's State is 3 by now: its thread is ending.
    if (thread.joinable()) thread.join();
}

void TUtilitiesPage::PingButtonClick() {
    Toggle({&PingBusy, &PingRec, &ping_thread_, PingButton, "&Ping", tcputils::WM_PINGDONE, tcputils::PingThread},
           [this](TUtilJob& job) {
               job.DataSize = strstuff::STRI(Short(PingSize->text()));
               job.Interval = strstuff::STRI(Short(PingTime->text()));
           });
}

void TUtilitiesPage::TraceButtonClick() {
    // The caption after a run is the short one.
    Toggle({&TraceBusy, &TraceRec, &trace_thread_, TraceButton, "&Trace", tcputils::WM_TRACEDONE,
            tcputils::TraceThread},
           [this](TUtilJob& job) {
               job.Hops = strstuff::STRI(Short(TraceHops->text()));
               job.WaitTime = strstuff::STRI(Short(TraceTime->text()));
           });
}

void TUtilitiesPage::DigButtonClick() {
    // A query starts on an empty view; ping and trace route append.
    if (!DigBusy) UtilViewer->Clear();
    Toggle({&DigBusy, &DigRec, &dig_thread_, DigButton, "&Dig", tcputils::WM_DIGDONE, tcputils::DigThread},
           [this](TUtilJob& job) {
               job.ResourceType = Short(ResourceType->currentText());
               RememberDnsHost();
               job.DnsServer = Short(dnshost->currentText());
               ShortString domain;
               if (wsock32::GetDomain(&domain, 255) != 0) domain = ShortString();
               job.DomainList = domain;
           });
}

void TUtilitiesPage::UtilClearbuttonClick() { UtilViewer->Clear(); }

bool TUtilitiesPage::HandleDoneMessage(tcputils::UINT message) {
    switch (message) {
    case tcputils::WM_PINGDONE:
        if (PingBusy) PingButtonClick();
        return true;
    case tcputils::WM_TRACEDONE:
        if (TraceBusy) TraceButtonClick();
        return true;
    case tcputils::WM_DIGDONE:
        if (DigBusy) DigButtonClick();
        return true;
    default:
        return false;
    }
}

bool TUtilitiesPage::Message(const win32::MSG& msg) {
    return msg.hwnd == window_ && HandleDoneMessage(msg.message);
}

void TUtilitiesPage::RememberHostName() { Remember(HostName); }

void TUtilitiesPage::RememberDnsHost() {
    if (dnshost->count() == 0 && dnshost->currentText().isEmpty()) {
        dnshost->setEditText(QString::fromStdString(ipdef::IP_STR(wsock32::GetDNS(1)).str()));
    }
    Remember(dnshost);
}

void TUtilitiesPage::ShowUtilStatus(const QString& text) { utilstatus->showMessage(text); }

// The settings as the controls hold them now.
static utilsettings::TUtilitySettings Current(const TUtilitiesPage& p) {
    utilsettings::TUtilitySettings s;
    s.HostNames = Items(p.HostName);
    s.DnsHosts = Items(p.dnshost);
    s.PingTime = p.PingTime->text().toStdString();
    s.PingSize = p.PingSize->text().toStdString();
    s.TraceTime = p.TraceTime->text().toStdString();
    s.TraceHops = p.TraceHops->text().toStdString();
    s.ResourceType = p.ResourceType->currentText().toStdString();
    return s;
}

void TUtilitiesPage::LoadUtilitySettings() {
    utilsettings::TUtilitySettings s = Current(*this);
    const std::size_t hosts_before = s.HostNames.size();
    const std::size_t dns_before = s.DnsHosts.size();
    utilsettings::LoadUtilitySettings(s);
    if (s.HostNames.size() != hosts_before) {
        SetItems(HostName, s.HostNames);
        HostName->setCurrentIndex(0);
    }
    if (s.DnsHosts.size() != dns_before) {
        SetItems(dnshost, s.DnsHosts);
        dnshost->setCurrentIndex(0);
    }
    PingTime->setText(QString::fromStdString(s.PingTime));
    PingSize->setText(QString::fromStdString(s.PingSize));
    TraceTime->setText(QString::fromStdString(s.TraceTime));
    TraceHops->setText(QString::fromStdString(s.TraceHops));
    const int type = ResourceType->findText(QString::fromStdString(s.ResourceType), Qt::MatchExactly);
    if (type >= 0) ResourceType->setCurrentIndex(type);
}

void TUtilitiesPage::SaveUtilitySettings() { utilsettings::SaveUtilitySettings(Current(*this)); }

}  // namespace manager
