#pragma once

#include <QMainWindow>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "Database.h"
#include "UdpClient.h"
#include "UdpServer.h"
#include "XmlDocument.h"

class LogMemo;
class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;

namespace Ui { class TForm1; }

inline constexpr const char* kPortKey = "Software\\rq48Config\\Port\\";
inline constexpr const char* kPortValue = "Port";
inline constexpr const char* kPortMissing = "Необходимо ввести TCP port!";

/// The main window: the on-screen log, the port setting and the UDP server
/// whose read event runs every datagram through the pipeline.
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    /// Loads the layout, then runs FormCreate (port read and server start);
    /// what escapes FormCreate is shown in the standard error box.
    explicit TForm1(QWidget* parent = nullptr);
    /// Stops the server first: a datagram still queued is not handled.
    ~TForm1() override;

    void IdUDPServer1UDPRead(QObject* Sender, std::span<const std::uint8_t> AData, TIdSocketHandle& ABinding);
    void IdUDPClient1SendTime(TIdSocketHandle& ABinding, std::uint16_t terminalId);
    void IdUDPClient1SendAsk(TIdSocketHandle& ABinding, std::uint16_t terminalId);
    bool TimeModemChek(std::int32_t terminalClock);
    bool ReadRegistryPort();
    void SaveRegistryPort();
    void FormCreate(QObject* Sender);
    void Button1Click(QObject* Sender);
    void N1Click(QObject* Sender);
    void MySqlInsertData(const std::uint8_t* data);

    // Components, named as in the layout.
    LogMemo* Memo1 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QAction* N1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* Label1 = nullptr;
    TIdUDPServer* IdUDPServer1 = nullptr; // child of the window
    TIdUDPClient IdUDPClient1;
    TXMLDocument XMLDocument1;
    TZQuery ZQuery1;
    TZConnection ZConnection1;

    /// The number of the last successful port read.
    std::int32_t ServerPort = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startServer();
    void setPortLabel(const std::string& text);
    void appendToMemo(const std::string& line);
    void logLine(const std::string& line);
    void sendReply(TIdSocketHandle& binding, const std::uint8_t* bytes, std::size_t size);
    std::unique_ptr<Ui::TForm1> ui;
};

extern TForm1* Form1;
