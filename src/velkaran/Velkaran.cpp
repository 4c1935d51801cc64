/*
 * Runs the main window that takes telemetry datagrams on a UDP server and logs each one to the
 * on-screen memo and the log file. It checks the sender's ID against the terminal list, then
 * decodes the datagram and stores it in the database. It answers with a time-setting reply when
 * the terminal's clock is more than 50 s off, and with an acknowledgement otherwise. The port is
 * read from the registry when the window is created. Pressing the button saves the edit box's text
 * as the new port, then stops, clears and restarts the server. Every reply goes out through one
 * shared UDP client, whose host and port are set anew for each reply.
 */
#include "Velkaran.h"
#include "ui_Velkaran.h"

#include "Conversions.h"
#include "DatabaseInsert.h"
#include "Datagram.h"
#include "DecodedValues.h"
#include "Dialogs.h"
#include "FormControls.h"
#include "FormFonts.h"
#include "KnownTerminals.h"
#include "LogMemo.h"
#include "MySqlConfig.h"
#include "Registry.h"
#include "Replies.h"

#include <QApplication>
#include <QEvent>
#include <QMenuBar>

#include <ctime>
#include <functional>
#include <vector>

TForm1* Form1 = nullptr;

namespace {

// The client area of the original 668 x 361 window, less its 4-pixel frame,
// 19-pixel caption and 19-pixel menu bar; Panel1 fills its width.
constexpr int kClientWidth = 660;
// Worked from the window size: 668 − 2·4 = 660 wide, and 361 − 2·4 − 19 − 19 = 315 high.
constexpr int kClientHeight = 315;
constexpr int kPanelHeight = 202;

} // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    Memo1 = ui->Memo1;
    MainMenu1 = ui->MainMenu1;
    N1 = ui->N1;
    Button1 = ui->Button1;
    Edit1 = ui->Edit1;
    Panel1 = ui->Panel1;
    Label1 = ui->Label1;

    setFont(FormFont(QStringLiteral("MS Sans Serif"), 11, false));
    MainMenu1->setNativeMenuBar(false); // the item stays in the window, where the layout puts it
    MainMenu1->setFont(QApplication::font(MainMenu1));
    Memo1->setFont(FormFont(QStringLiteral("System"), 11, true));
    Label1->setFont(FormFont(QStringLiteral("MS Sans Serif"), 13, true));
    LiftLengthLimit(Edit1);
    PressOnEnter(Button1);
    move(264, 200);
    // The menu bar's measured height is added back, so the central widget below it keeps its 315
    // pixels.
    resize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
    // The filter lets Panel1 follow the central widget's width on every resize.
    centralWidget()->installEventFilter(this);

    IdUDPServer1 = new TIdUDPServer(this);
    // The read event calls into this window, which is why the destructor swaps it for a no-op
    // before deleting the server.
    IdUDPServer1->OnUDPRead = std::bind_front(&TForm1::IdUDPServer1UDPRead, this);
    ZQuery1.Connection = &ZConnection1;

    connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(Button1); }); });
    connect(N1, &QAction::triggered, this, [this] { RunHandler([this] { N1Click(N1); }); });

    RunHandler([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    // The components below the server die before the server (a QObject
    // child) would: stop it first so no read event runs into them.
    IdUDPServer1->OnUDPRead = [](QObject*, std::span<const std::uint8_t>, TIdSocketHandle&) {};
    delete IdUDPServer1;
    IdUDPServer1 = nullptr;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == centralWidget() && event->type() == QEvent::Resize)
        Panel1->resize(centralWidget()->width(), kPanelHeight);
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::IdUDPServer1UDPRead(QObject* /*Sender*/, std::span<const std::uint8_t> AData, TIdSocketHandle& ABinding)
{
    if (AData.empty())
        return;
    // Own copies: a box shown by a stage runs the event loop, where the
    // "Port" button may free the binding and the server's buffer.
    const std::vector<std::uint8_t> buffer(AData.begin(), AData.end());
    // The binding is copied as well, so the peer's address stays usable after the event loop runs.
    TIdSocketHandle peer = ABinding;
    const std::uint8_t* data = buffer.data();

    logLine(TimestampedLogLine(std::time(nullptr), peer.PeerIP, peer.PeerPort, "R:",
                               FormatBytes(data, static_cast<std::int32_t>(buffer.size()))));
    // Without all the fields there is nothing to decode and nobody to answer.
    if (buffer.size() < kFieldBytes)
        return;

    // Unknown IDs still get their "R:" line, but they are neither decoded, stored nor answered.
    const std::int32_t terminalId = DecodeBigEndianField(data, 0, 2);
    if (!IsTerminalKnown(XMLDocument1, terminalId)) {
        appendToMemo("Id=false");
        return;
    }
    LogDecodedValues(data);
    MySqlInsertData(data);
    const std::int32_t terminalClock = DecodeBigEndianField(data, 10, 14);
    // Example: a terminal clock of 440 against a server time of 500 is 60 s off, so it gets the
    // time-setting reply; at 460 it gets the acknowledgement.
    if (TimeModemChek(terminalClock))
        IdUDPClient1SendTime(peer, static_cast<std::uint16_t>(terminalId));
    else
        IdUDPClient1SendAsk(peer, static_cast<std::uint16_t>(terminalId));
}

void TForm1::IdUDPClient1SendTime(TIdSocketHandle& ABinding, std::uint16_t terminalId)
{
    // The current time is read again here, so the reply carries the time at sending.
    const auto reply = TimeSettingDatagram(terminalId, TerminalTime(std::time(nullptr)));
    sendReply(ABinding, reply.data(), reply.size());
}

void TForm1::IdUDPClient1SendAsk(TIdSocketHandle& ABinding, std::uint16_t terminalId)
{
    const auto reply = AckDatagram(terminalId);
    sendReply(ABinding, reply.data(), reply.size());
}

bool TForm1::TimeModemChek(std::int32_t terminalClock)
{
    return IsClockOff(terminalClock, TerminalTime(std::time(nullptr)));
}

bool TForm1::ReadRegistryPort()
{
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    // Without the key, the server is left inactive until a port is saved and the button is
    // pressed.
    if (!registry.KeyExists(kPortKey)) {
        ShowMessage(kPortMissing);
        return false;
    }
    registry.OpenKey(kPortKey, false);
    if (registry.ValueExists(kPortValue))
        setPortLabel(registry.ReadString(kPortValue));
    // Trim lets " 5000 " give 5000.
    ServerPort = StrToInt(Trim(registry.ReadString(kPortValue)));
    registry.CloseKey();
    return true;
}

void TForm1::SaveRegistryPort()
{
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    // The second argument lets the key be created when it does not exist yet.
    registry.OpenKey(kPortKey, true);
    registry.WriteString(kPortValue, Edit1->text().toStdString());
    registry.CloseKey();
}

void TForm1::FormCreate(QObject* /*Sender*/)
{
    startServer();
}

void TForm1::Button1Click(QObject* /*Sender*/)
{
    SaveRegistryPort();
    // The server is stopped and its bindings cleared before restarting, so the new port is the one
    // that gets bound.
    IdUDPServer1->SetActive(false);
    // The old binding would be bound again, reset to port 0: start afresh.
    IdUDPServer1->ClearBindings();
    startServer();
}

void TForm1::N1Click(QObject* /*Sender*/)
{
    // Form2 may still be null before main sets it, or after teardown has cleared it.
    if (!Form2)
        return;
    Form2->show();
    Form2->raise();
    Form2->activateWindow();
}

void TForm1::MySqlInsertData(const std::uint8_t* data)
{
    InsertDatagram(ZConnection1, ZQuery1, data, ShowMessage);
}

void TForm1::startServer()
{
    if (!ReadRegistryPort())
        return;
    IdUDPServer1->DefaultPort = ServerPort;
    IdUDPServer1->SetActive(true);
}

void TForm1::setPortLabel(const std::string& text)
{
    Label1->setText(QString::fromStdString(text));
    Label1->adjustSize(); // auto-sized from its left edge
}

void TForm1::appendToMemo(const std::string& line)
{
    Memo1->appendLine(QString::fromStdString(line));
}

void TForm1::logLine(const std::string& line)
{
    appendToMemo(line);
    WriteLogLine(line);
}

void TForm1::sendReply(TIdSocketHandle& binding, const std::uint8_t* bytes, std::size_t size)
{
    // The reply goes back to the address and port the datagram came from.
    IdUDPClient1.Host = binding.PeerIP;
    IdUDPClient1.Port = binding.PeerPort;
    {
        IdUDPClient1.SetActive(true);
        // The guard deactivates the client even when SendBuffer throws; it swallows any error
        // because a destructor must not throw.
        struct Deactivate {
            TIdUDPClient& client;
            ~Deactivate()
            {
                try {
                    client.SetActive(false);
                } catch (...) {
                }
            }
        } deactivate{IdUDPClient1};
        IdUDPClient1.SendBuffer(bytes, size);
    }
    // The "S:" line is written only after a send that did not throw, and it reads the peer from
    // the client.
    logLine(TimestampedLogLine(std::time(nullptr), IdUDPClient1.Host, IdUDPClient1.Port, "S:",
                               FormatBytes(bytes, static_cast<std::int32_t>(size))));
}
