/*
 * Offers the modem settings as a small modal form and registers it with the line layer. The
 * registered callback parses the incoming blob, loads it into the widgets with Show, runs the
 * dialog through exec and, on acceptance, formats what Edited reads back. The widgets themselves
 * hold the values between Show and Edited, so Show has to come first.
 */
#include "platform/tapi/modemdialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>

#include "platform/tapi/line.h"

namespace {

constexpr std::uint32_t kSpeeds[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

}  // namespace

TModemConfigDialog::TModemConfigDialog(QWidget* owner) : QDialog(owner) {
    setObjectName("ModemConfigDialog");
    setWindowTitle("Modem Configuration");
    setModal(true);
    Speed = new QComboBox(this);
    Speed->setObjectName("Speed");
    for (std::uint32_t s : kSpeeds) Speed->addItem(QString::number(s), s);
    HardwareFlow = new QCheckBox("Hardware flow control (RTS/CTS)", this);
    HardwareFlow->setObjectName("HardwareFlow");
    InitString = new QLineEdit(this);
    InitString->setObjectName("InitString");
    DialPrefix = new QLineEdit(this);
    DialPrefix->setObjectName("DialPrefix");
    ConnectWait = new QSpinBox(this);
    ConnectWait->setObjectName("ConnectWait");
    ConnectWait->setRange(1, 600);
    ConnectWait->setSuffix(" s");
    OKButton = new QPushButton("&Ok", this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    CancelButton = new QPushButton("&Cancel", this);
    CancelButton->setObjectName("CancelButton");
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto* form = new QFormLayout(this);
    form->addRow("Port speed", Speed);
    form->addRow(HardwareFlow);
    form->addRow("Initialisation", InitString);
    form->addRow("Dial command", DialPrefix);
    form->addRow("Wait for connection", ConnectWait);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    form->addRow(buttons);
}

void TModemConfigDialog::Show(const tapi::ModemConfig& c) {
    // A speed outside the list is appended, not rounded, so accepting the form unchanged keeps it:
    // 14400 in a fresh dialog becomes the eleventh entry, i = 10.
    int i = Speed->findData(c.baud);
    if (i < 0) {
        Speed->addItem(QString::number(c.baud), c.baud);
        i = Speed->count() - 1;
    }
    Speed->setCurrentIndex(i);
    HardwareFlow->setChecked(c.rts_cts);
    InitString->setText(QString::fromStdString(c.init));
    DialPrefix->setText(QString::fromStdString(c.dial));
    // The spin box clamps to its range of 1 to 600, so a stored 0 comes back from Edited as 1.
    ConnectWait->setValue(static_cast<int>(c.connect_wait_s));
}

tapi::ModemConfig TModemConfigDialog::Edited() const {
    tapi::ModemConfig c;
    c.baud = Speed->currentData().toUInt();
    c.rts_cts = HardwareFlow->isChecked();
    c.init = InitString->text().toStdString();
    c.dial = DialPrefix->text().toStdString();
    c.connect_wait_s = static_cast<std::uint32_t>(ConnectWait->value());
    return c;
}

void InstallModemDialog(QWidget* owner, std::function<int(QDialog&)> exec) {
    // The callback can outlive the owner. QPointer turns null when the widget is destroyed, and
    // the callback then returns false, as it also does for a null owner.
    QPointer<QWidget> guard(owner);
    tapi::SetConfigDialog([guard, exec](uint32_t, uint32_t, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
        if (!guard) return false;
        TModemConfigDialog dialog(guard);
        dialog.Show(tapi::ParseModemConfig(in));
        if (exec(dialog) != QDialog::Accepted) return false;
        // Written on acceptance alone; a cancelled dialog leaves out untouched.
        out = tapi::FormatModemConfig(dialog.Edited());
        return true;
    });
}
