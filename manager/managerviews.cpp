#include "manager/managerviews.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "client/common/formstyle.h"
#include "client/common/viewercontrol.h"

namespace man1 {

namespace {

// The grid's column widths and row height, in pixels.
constexpr std::array<int, kSocketColumns> kColumnWidths = {41, 27, 102, 104, 48, 44, 64};
constexpr int kRowHeight = 16;
constexpr int kTimerMs = 100;

using formstyle::Named;

}  // namespace

TManagerViews::TManagerViews(StackCalls& stack, QWidget* trace_page, QWidget* socket_page)
    : QObject(trace_page),
      TraceOptions(trace_page),
      SocketStatus(socket_page),
      Trace(
          stack, [this](std::string_view text) { MainViewer->AddText(text); },
          [this](std::string_view line) { WriteLn(line); }),
      Sockets(stack, [this](std::string_view line) { WriteLn(line); }),
      stack_(stack) {
    BuildTracePage();
    BuildSocketPage();
    SocketTimer = Named(new QTimer(this), "SocketTimer");
    SocketTimer->setInterval(kTimerMs);
    connect(SocketTimer, &QTimer::timeout, this, &TManagerViews::SocketTimerTimer);
    SocketTimer->start();
}

TManagerViews::~TManagerViews() {
    // A close still running reports to this object: it must end first.
    for (auto& [id, thread] : kills_) thread.join();
}

void TManagerViews::BuildTracePage() {
    auto* page = new QVBoxLayout(TraceOptions);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* panel = new QFrame(TraceOptions);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    auto* top = new QVBoxLayout(panel);
    auto* buttons = new QHBoxLayout;
    TraceEnable = Named(new QPushButton(QString::fromLatin1(Trace.TraceEnableCaption()), panel), "TraceEnable");
    TraceEnable->setDefault(true);
    ClearButton = Named(new QPushButton(QStringLiteral("C&lear"), panel), "ClearButton");
    SaveTraceButton = Named(new QPushButton(QString::fromLatin1(Trace.SaveTraceCaption()), panel), "SaveTraceButton");
    buttons->addWidget(TraceEnable);
    buttons->addWidget(ClearButton);
    buttons->addWidget(SaveTraceButton);
    buttons->addStretch(1);
    top->addLayout(buttons);

    QCheckBox** boxes[] = {&EthernetTrace, &ARPTrace,    &RARPTrace,  &IPTrace,    &TCPTrace,
                           &UDPTrace,      &SocketsTrace, &DNSTrace,  &MessageTrace, &CommsTrace,
                           &PPPTrace,      &IPV6Trace,   &ExtraTrace};
    void (TManagerViews::*handlers[])() = {
        &TManagerViews::EthernetTraceClick, &TManagerViews::ARPTraceClick,     &TManagerViews::RARPTraceClick,
        &TManagerViews::IPTraceClick,       &TManagerViews::TCPTraceClick,     &TManagerViews::UDPTraceClick,
        &TManagerViews::SocketsTraceClick,  &TManagerViews::DNSTraceClick,     &TManagerViews::MessageTraceClick,
        &TManagerViews::CommsTraceClick,    &TManagerViews::PPPTraceClick,     &TManagerViews::IPV6TraceClick,
        &TManagerViews::ExtraTraceClick};
    auto* grid = new QGridLayout;
    for (std::size_t i = 0; i < kTraceSwitches.size(); ++i) {
        const TraceSwitch& s = kTraceSwitches[i];
        QCheckBox* box = Named(new QCheckBox(QString::fromLatin1(s.caption), panel), s.name);
        *boxes[i] = box;
        connect(box, &QCheckBox::clicked, this, handlers[i]);
        grid->addWidget(box, static_cast<int>(i / 5), static_cast<int>(i % 5));
    }
    top->addLayout(grid);
    page->addWidget(panel);

    MainViewer = Named(new ViewerControl::TViewerControl(TraceOptions), "MainViewer");
    MainViewer->SetMaxLines(1000);
    MainViewer->SetWrapWidth(255);
    MainViewer->SetAutoFlush(true);
    page->addWidget(MainViewer, 1);

    connect(TraceEnable, &QPushButton::clicked, this, &TManagerViews::TraceEnableClick);
    connect(ClearButton, &QPushButton::clicked, this, &TManagerViews::ClearButtonClick);
    connect(SaveTraceButton, &QPushButton::clicked, this, &TManagerViews::SaveTraceButtonClick);

    SaveTraceDialog = Named(new QFileDialog(TraceOptions), "SaveTraceDialog");
    SaveTraceDialog->setOption(QFileDialog::DontUseNativeDialog);
    SaveTraceDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveTraceDialog->setFileMode(QFileDialog::AnyFile);
    SaveTraceDialog->setDefaultSuffix(QStringLiteral("log"));
    SaveTraceDialog->setNameFilter(QStringLiteral("Log files (*.log)"));
    SaveTraceDialog->selectFile(QStringLiteral("quenlo.log"));
}

void TManagerViews::BuildSocketPage() {
    auto* page = new QVBoxLayout(SocketStatus);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* panel = new QFrame(SocketStatus);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    auto* top = new QHBoxLayout(panel);
    StartStopButton = Named(new QPushButton(QString::fromLatin1(Sockets.StartStopCaption()), panel), "StartStopButton");
    top->addWidget(StartStopButton);
    top->addStretch(1);
    page->addWidget(panel);
    connect(StartStopButton, &QPushButton::clicked, this, &TManagerViews::StartStopButtonClick);

    SocketList = Named(new QTableWidget(SocketStatus), "SocketList");
    SocketList->setColumnCount(kSocketColumns);
    // Row 0 of the grid, the fixed row, is the header; grid row r is table row r - 1.
    QStringList headings;
    for (const char* h : kSocketHeadings) headings << QString::fromLatin1(h);
    SocketList->setHorizontalHeaderLabels(headings);
    SocketList->verticalHeader()->hide();
    SocketList->verticalHeader()->setMinimumSectionSize(1);
    SocketList->verticalHeader()->setDefaultSectionSize(kRowHeight);
    SocketList->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    SocketList->horizontalHeader()->setStretchLastSection(false);
    for (int c = 0; c < kSocketColumns; ++c) SocketList->setColumnWidth(c, kColumnWidths[static_cast<std::size_t>(c)]);
    // A string grid's cells clip their text at the edge and its fixed row reads from the left.
    SocketList->setTextElideMode(Qt::ElideNone);
    SocketList->setWordWrap(false);
    SocketList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    SocketList->setShowGrid(true);
    SocketList->setSelectionMode(QAbstractItemView::ContiguousSelection);
    SocketList->setSelectionBehavior(QAbstractItemView::SelectItems);
    SocketList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SocketList->setRowCount(1);
    page->addWidget(SocketList, 1);

    KillMenu = Named(new QMenu(SocketList), "KillMenu");
    Killsocket1 = Named(KillMenu->addAction(QStringLiteral("&Kill socket")), "Killsocket1");
    connect(Killsocket1, &QAction::triggered, this, &TManagerViews::Killsocket1Click);

    // Presses anywhere on the grid, headings included, are noted; a right
    // press opens the menu.
    for (QAbstractScrollArea* area : {static_cast<QAbstractScrollArea*>(SocketList),
                                      static_cast<QAbstractScrollArea*>(SocketList->horizontalHeader())}) {
        area->viewport()->installEventFilter(this);
        area->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(area, &QWidget::customContextMenuRequested, this,
                [this, area](const QPoint& at) { KillMenu->popup(area->viewport()->mapToGlobal(at)); });
    }
}

bool TManagerViews::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto* widget = static_cast<QWidget*>(watched);
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        SocketListMouseDown(widget->mapTo(SocketList, at));
    }
    return QObject::eventFilter(watched, event);
}

void TManagerViews::BindStandardOutput(TextFiles::TextFile& output) {
    ViewerControl::AssignViewer(*MainViewer, output);
    output.Rewrite();
    SetStandardOutput([&output](std::string_view line) { output.WriteLn(line); });
}

void TManagerViews::SetStandardOutput(std::function<void(std::string_view line)> writeln) {
    writeln_ = std::move(writeln);
}

void TManagerViews::SetAskTraceFile(TraceLog::AskFileName ask) { ask_trace_file_ = std::move(ask); }

void TManagerViews::WriteLn(std::string_view line) {
    if (writeln_) {
        writeln_(line);
        return;
    }
    std::string text(line);
    text += '\n';
    MainViewer->AddText(text);
}

void TManagerViews::Closing() { Trace.CloseTraceFile(); }

// ---- Trace switches

void TManagerViews::TraceBoxClick(QCheckBox* box, std::uint16_t bits) { Trace.SetTraceFlag(box->isChecked(), bits); }

void TManagerViews::EthernetTraceClick() { TraceBoxClick(EthernetTrace, kTraceSwitches[0].bits); }
void TManagerViews::ARPTraceClick() { TraceBoxClick(ARPTrace, kTraceSwitches[1].bits); }
void TManagerViews::RARPTraceClick() { TraceBoxClick(RARPTrace, kTraceSwitches[2].bits); }
void TManagerViews::IPTraceClick() { TraceBoxClick(IPTrace, kTraceSwitches[3].bits); }
void TManagerViews::TCPTraceClick() { TraceBoxClick(TCPTrace, kTraceSwitches[4].bits); }
void TManagerViews::UDPTraceClick() { TraceBoxClick(UDPTrace, kTraceSwitches[5].bits); }
void TManagerViews::SocketsTraceClick() { TraceBoxClick(SocketsTrace, kTraceSwitches[6].bits); }
void TManagerViews::DNSTraceClick() { TraceBoxClick(DNSTrace, kTraceSwitches[7].bits); }
void TManagerViews::MessageTraceClick() { TraceBoxClick(MessageTrace, kTraceSwitches[8].bits); }
void TManagerViews::CommsTraceClick() { TraceBoxClick(CommsTrace, kTraceSwitches[9].bits); }
void TManagerViews::PPPTraceClick() { TraceBoxClick(PPPTrace, kTraceSwitches[10].bits); }
void TManagerViews::IPV6TraceClick() { TraceBoxClick(IPV6Trace, kTraceSwitches[11].bits); }
void TManagerViews::ExtraTraceClick() { TraceBoxClick(ExtraTrace, kTraceSwitches[12].bits); }

void TManagerViews::TraceEnableClick() {
    Trace.settrace(!Trace.TraceOn);
    TraceEnable->setText(QString::fromLatin1(Trace.TraceEnableCaption()));
}

void TManagerViews::ClearButtonClick() { MainViewer->Clear(); }

void TManagerViews::SaveTraceButtonClick() {
    Trace.SaveTraceButtonClick(ask_trace_file_ ? ask_trace_file_
                                               : TraceLog::AskFileName([this] { return RunSaveTraceDialog(); }));
    SaveTraceButton->setText(QString::fromLatin1(Trace.SaveTraceCaption()));
}

std::optional<std::string> TManagerViews::RunSaveTraceDialog() {
    if (SaveTraceDialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = SaveTraceDialog->selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return QFile::encodeName(files.first()).toStdString();
}

// ---- The timer

void TManagerViews::SocketTimerTimer() {
    Trace.FetchTrace();
    if (Sockets.SocketListOn) {
        Sockets.RefreshList();
        ShowGrid();
    }
}

void TManagerViews::ShowGrid() {
    const auto& rows = Sockets.Rows();
    const int table_rows = static_cast<int>(rows.size()) - 1;
    if (SocketList->rowCount() != table_rows) SocketList->setRowCount(table_rows);
    for (int r = 0; r < table_rows; ++r) {
        for (int c = 0; c < kSocketColumns; ++c) {
            const QString text = QString::fromStdString(rows[static_cast<std::size_t>(r) + 1][static_cast<std::size_t>(c)]);
            QTableWidgetItem* item = SocketList->item(r, c);
            if (!item) {
                SocketList->setItem(r, c, new QTableWidgetItem(text));
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
    }
}

// ---- The socket grid

void TManagerViews::StartStopButtonClick() {
    Sockets.StartStopButtonClick();
    StartStopButton->setText(QString::fromLatin1(Sockets.StartStopCaption()));
}

void TManagerViews::SocketListMouseDown(QPoint pos) { mouse_ = pos; }

std::pair<int, int> TManagerViews::CellAt(QPoint pos) const {
    QHeaderView* header = SocketList->horizontalHeader();
    if (!header->isHidden()) {
        const QPoint at = header->viewport()->mapFrom(SocketList, pos);
        if (header->viewport()->rect().contains(at)) return {header->logicalIndexAt(at.x()), 0};
    }
    const QPoint at = SocketList->viewport()->mapFrom(SocketList, pos);
    if (!SocketList->viewport()->rect().contains(at)) return {-1, -1};
    const int row = SocketList->rowAt(at.y());
    return {SocketList->columnAt(at.x()), row < 0 ? -1 : row + 1};
}

std::string TManagerViews::Cell(int column, int row) const {
    if (row == 0) {
        const QTableWidgetItem* heading = SocketList->horizontalHeaderItem(column);
        return heading ? heading->text().toStdString() : std::string();
    }
    const QTableWidgetItem* item = SocketList->item(row - 1, column);
    return item ? item->text().toStdString() : std::string();
}

int TManagerViews::GridRowCount() const { return SocketList->rowCount() + 1; }

void TManagerViews::Killsocket1Click() {
    const auto [column, row] = CellAt(mouse_);
    if (const std::optional<std::int32_t> descriptor = Sockets.Killsocket1Click(column, row)) KillSocket(*descriptor);
}

void TManagerViews::KillSocket(std::int32_t descriptor) {
    const int id = ++next_kill_;
    kills_.emplace(id, std::thread([this, id, descriptor] {
                       const int error = stack_.KillSocket(descriptor);
                       QMetaObject::invokeMethod(
                           this,
                           [this, id, descriptor, error] {
                               auto it = kills_.find(id);
                               if (it != kills_.end()) {
                                   it->second.join();
                                   kills_.erase(it);
                               }
                               Sockets.KillDone(descriptor, error);
                           },
                           Qt::QueuedConnection);
                   }));
}

}  // namespace man1
