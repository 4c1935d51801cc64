// The main window on the offscreen platform: port setting, server start, the
// "Port" button and the read event, with a private hive and working directory.

#include "DatabaseInsert.h"
#include "Dialogs.h"
#include "Exceptions.h"
#include "LogMemo.h"
#include "MySqlConfig.h"
#include "Registry.h"
#include "Replies.h"
#include "Velkaran.h"

#include "../support/button_keys.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

// Sentinel that writeHive compares against to leave the Port key out entirely; an empty string
// instead writes the key without a value.
const QString kNoKey = QStringLiteral("<no key>");

// A plain IPv4 UDP socket: a terminal on loopback, or a port held elsewhere.
class TestSocket {
public:
    // Port 0 lets the system choose; allAddresses binds INADDR_ANY instead of loopback. A failed
    // socket or bind only leaves bound() false, and SOCK_CLOEXEC keeps the descriptor out of any
    // child process.
    explicit TestSocket(quint16 port = 0, bool allAddresses = false)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(allAddresses ? INADDR_ANY : INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool bound() const { return bound_; }
    // Reads back the port the system assigned when the socket was bound to port 0.
    quint16 port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    // Always sends to loopback and ignores send errors; tests detect loss by waiting for the memo
    // line or reply.
    void sendTo(quint16 port, const QByteArray& bytes) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::sendto(fd_, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
    }
    struct Datagram {
        QByteArray data;
        quint16 senderPort = 0;
    };
    // MSG_DONTWAIT makes this return nullopt at once when nothing is queued; datagrams past 2048
    // bytes are cut off.
    std::optional<Datagram> receive() const
    {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0)
            return std::nullopt;
        return Datagram{QByteArray(buffer, n), ntohs(from.sin_port)};
    }

private:
    int fd_;
    bool bound_ = false;
};

// The probe socket closes on return, so the port is free but not reserved; 0 means binding failed,
// which init rejects.
quint16 freePort()
{
    const TestSocket probe(0, true);
    return probe.bound() ? probe.port() : 0;
}

// Uppercase two-digit hex, each byte followed by a space: C0 DE 01 becomes "C0 DE 01 ", the form
// the memo's "R:" and "S:" lines use.
QByteArray hexDump(const QByteArray& bytes)
{
    QString dump;
    for (const char byte : bytes)
        dump += QStringLiteral("%1 ").arg(static_cast<quint8>(byte), 2, 16, QLatin1Char('0')).toUpper();
    return dump.toLatin1();
}

// Most significant byte first; converting to unsigned first keeps the shifts defined for negative
// values.
QByteArray bigEndian32(std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, sizeof bytes);
}

// A telemetry datagram for terminal 42 whose clock is `clockOffset` seconds
// away from now, padded to `size` bytes.
QByteArray telemetry(int clockOffset, int size)
{
    // The fixed prefix is 10 bytes and the clock adds 4, so size 14 gives no padding and size 20
    // adds six 0xEE bytes.
    QByteArray bytes = QByteArray::fromHex("002A000001F4FFFFFF9C");
    bytes += bigEndian32(TerminalTime(std::time(nullptr)) + clockOffset);
    while (bytes.size() < size)
        bytes += char(0xEE);
    return bytes;
}

} // namespace

// Each test writes a fresh hive, builds its own TForm1 and records boxes through the box hook
// instead of showing them. cleanup destroys the form, so its sockets close between tests.
class TestForm1 : public QObject {
    Q_OBJECT

    struct Box {
        BoxKind kind;
        QString caption;
        QString text;
    };

    // The process works inside this directory, so the program's relative files (analog_value.log,
    // Velkaran.xml) land here.
    QTemporaryDir dir_;
    QString hivePath_;
    std::vector<Box> boxes_;
    std::unique_ptr<TForm1> form_;
    // Fresh per test from freePort; init requires both non-zero and different.
    quint16 portP_ = 0;
    quint16 portQ_ = 0;

    // %P and %Q become decimal ports and %H becomes portP_ in uppercase hex: with portP_ 5000,
    // "0x%H" becomes "0x1388".
    QString withPorts(QString text) const
    {
        return text.replace(QLatin1String("%P"), QString::number(portP_))
            .replace(QLatin1String("%Q"), QString::number(portQ_))
            .replace(QLatin1String("%H"), QString::number(portP_, 16).toUpper());
    }

    // `valueLine` is the hive line of the value "Port"; kNoKey leaves the port
    // key out, an empty line gives the key without the value.
    void writeHive(const QString& valueLine)
    {
        // The hive is written as a registry export text with CRLF line ends.
        QString body = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n");
        // An empty valueLine still writes the key header followed by an empty line, giving the key
        // without a value.
        if (valueLine != kNoKey)
            body += QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\Port]\r\n") + valueLine + QStringLiteral("\r\n");
        QFile file(hivePath_);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body.toUtf8());
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const Box& box : boxes_)
            texts << box.text;
        return texts;
    }

    // The memo's first line is empty, so index 1 is the first logged line.
    QStringList memoLines() const { return form_->Memo1->toPlainText().split(u'\n'); }

    // The file ends each line with CRLF; the empty piece after the last one is dropped, and a
    // missing file gives an empty list.
    QStringList logFileLines() const
    {
        QFile file(QStringLiteral("analog_value.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // Reads through the program's own TRegistry, so the result is what the program would read
    // back; nullopt when the key is absent.
    std::optional<std::string> storedPort()
    {
        TRegistry registry;
        if (!registry.KeyExists(kPortKey))
            return std::nullopt;
        registry.OpenKey(kPortKey, false);
        return registry.ReadString(kPortValue);
    }

    // Sends a short datagram with a unique payload to `port`; true when its
    // "R:" line reaches Memo1 within `timeoutMs`.
    bool receivedOn(quint16 port, int timeoutMs = 3000)
    {
        // The counter makes each payload, and so each marker, differ from the last, so a line left
        // by an earlier datagram cannot satisfy the wait; it wraps after 255.
        static quint8 counter = 0;
        const QByteArray payload = QByteArray::fromHex("C0DE") + char(++counter);
        // Sends from its own loopback socket on a system-chosen port.
        const TestSocket sender;
        sender.sendTo(port, payload);
        const QString marker = QStringLiteral("R:") + QString::fromLatin1(hexDump(payload));
        // qWaitFor keeps processing events while waiting, which lets the server's read handler run
        // in this thread.
        return QTest::qWaitFor([&] { return form_->Memo1->toPlainText().contains(marker); }, timeoutMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // Relative file names used by the program and by the helpers above resolve inside the
        // temporary directory from here on.
        QVERIFY(QDir::setCurrent(dir_.path()));
        hivePath_ = dir_.filePath(QStringLiteral("HKEY_LOCAL_MACHINE.reg"));
        qputenv("VELKARAN_HKLM", hivePath_.toUtf8());
        // From here on, boxes are recorded with kind, caption and text instead of being shown.
        SetBoxHook([this](BoxKind kind, const std::string& caption, const std::string& text) {
            boxes_.push_back({kind, QString::fromStdString(caption), QString::fromStdString(text)});
        });
    }

    void init()
    {
        // Reset each time because portButton points the variable elsewhere for one click; removing
        // the files lets each test start with no hive, log or XML.
        qputenv("VELKARAN_HKLM", hivePath_.toUtf8());
        QFile::remove(hivePath_);
        QFile::remove(QStringLiteral("analog_value.log"));
        QFile::remove(QStringLiteral("Velkaran.xml"));
        boxes_.clear();
        // Two ports probed separately; since neither stays held, a collision is possible, hence
        // the check that follows.
        portP_ = freePort();
        portQ_ = freePort();
        QVERIFY(portP_ && portQ_ && portP_ != portQ_);
    }

    void cleanup()
    {
        // Destroying the form releases its server port before the next test; Form2 is cleared
        // because menuItemShowsOneDialog points it at a dialog it owns.
        form_.reset();
        Form2 = nullptr;
    }

    // Clears the hook so it no longer captures the test object once the run ends.
    void cleanupTestCase() { SetBoxHook({}); }

    // label is the expected Label1 text verbatim, boxes the expected box texts in order, listens
    // whether the UDP server is active after start-up.
    void startUp_data()
    {
        QTest::addColumn<QString>("valueLine");
        QTest::addColumn<bool>("portHeldElsewhere");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("listens");

        const QString notInteger = QStringLiteral("'%1' is not a valid integer value.");
        QTest::newRow("key missing") << kNoKey << false << "" << QStringList{QString::fromUtf8(kPortMissing)} << false;
        QTest::newRow("value missing") << "" << false << "" << QStringList{notInteger.arg("")} << false;
        // Blanks around the number are kept in the label, yet the server still starts on that
        // port.
        QTest::newRow("blanks kept in label") << "\"Port\"=\" %P \"" << false << " %P " << QStringList{} << true;
        QTest::newRow("hex 0x") << "\"Port\"=\"0x%H\"" << false << "0x%H" << QStringList{} << true;
        QTest::newRow("hex $") << "\"Port\"=\"$%H\"" << false << "$%H" << QStringList{} << true;
        QTest::newRow("not a number") << "\"Port\"=\"abc\"" << false << "abc" << QStringList{notInteger.arg("abc")} << false;
        // Zero, negative and above-65535 rows all expect the same bind error box rather than a
        // parse error.
        QTest::newRow("zero") << "\"Port\"=\"0\"" << false << "0" << QStringList{"No bindings specified."} << false;
        QTest::newRow("negative") << "\"Port\"=\"-1\"" << false << "-1" << QStringList{"No bindings specified."} << false;
        QTest::newRow("above 65535") << "\"Port\"=\"65536\"" << false << "65536" << QStringList{"No bindings specified."} << false;
        // A dword value is rejected by type, so the label stays empty.
        QTest::newRow("dword value") << "\"Port\"=dword:00001388" << false << ""
                                     << QStringList{"Invalid data type for 'Port'"} << false;
        // The blocker binds portP_ on all addresses before the form starts, so the program's bind
        // fails.
        QTest::newRow("port held by another socket")
            << "\"Port\"=\"%P\"" << true << "%P"
            << QStringList{"Could not bind socket. Address and port are already in use."} << false;
    }

    void startUp()
    {
        QFETCH(QString, valueLine);
        QFETCH(bool, portHeldElsewhere);
        QFETCH(QString, label);
        QFETCH(QStringList, boxes);
        QFETCH(bool, listens);

        // Written before the form is built, because its constructor reads the port and starts the
        // server.
        writeHive(withPorts(valueLine));
        std::optional<TestSocket> blocker;
        // blocker lives to the end of the test, so the port stays held throughout.
        if (portHeldElsewhere)
            QVERIFY(blocker.emplace(portP_, true).bound());

        form_ = std::make_unique<TForm1>();

        QCOMPARE(form_->Label1->text(), withPorts(label));
        QCOMPARE(boxTexts(), boxes);
        // Every start-up box must carry the application title as caption.
        for (const Box& box : boxes_)
            QCOMPARE(box.caption, QString::fromStdString(ApplicationTitle()));
        QCOMPARE(form_->IdUDPServer1->Active(), listens);
        // Active() alone is not trusted: a datagram must actually arrive on the port.
        if (listens)
            QVERIFY(receivedOn(portP_));
    }

    // edit is the typed text, label the expected Label1, listensOn the port expected to receive
    // ("" for stopped), stored the expected hive value.
    void portButton_data()
    {
        QTest::addColumn<QString>("valueLine");
        QTest::addColumn<bool>("portHeldAtStart");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("hiveUnwritable");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("listensOn"); // "" = inactive
        QTest::addColumn<QString>("stored");

        QTest::newRow("key missing, then a port typed")
            << kNoKey << false << "%Q" << false << "%Q" << QStringList{} << "%Q" << "%Q";
        // An empty field stores the empty string and stops the server, with the parse error box.
        QTest::newRow("empty field stops the server")
            << "\"Port\"=\"%P\"" << false << "" << false << "" << QStringList{"'' is not a valid integer value."} << ""
            << "";
        QTest::newRow("same port restarts") << "\"Port\"=\"%P\"" << false << "%P" << false << "%P" << QStringList{}
                                            << "%P" << "%P";
        QTest::newRow("new port") << "\"Port\"=\"%P\"" << false << " %Q" << false << " %Q" << QStringList{} << "%Q"
                                  << " %Q";
        // The port is held only while the form is built, so start-up fails and the click can then
        // bind it.
        QTest::newRow("port freed after a failed start")
            << "\"Port\"=\"%P\"" << true << "%P" << false << "%P" << QStringList{} << "%P" << "%P";
        // The failed write leaves label, server and stored value on the old port, with only the
        // write error box.
        QTest::newRow("hive unwritable")
            << "\"Port\"=\"%P\"" << false << "%Q" << true << "%P" << QStringList{"Failed to set data for 'Port'"}
            << "%P" << "%P";
        // 40000 blanks after the port: the whole text is stored, and the server still listens on
        // portP_.
        const QString longText = QStringLiteral("%P") + QString(40000, u' ');
        QTest::newRow("text past 32,767 characters stored whole")
            << "\"Port\"=\"%P\"" << false << longText << false << longText << QStringList{} << "%P" << longText;
    }

    void portButton()
    {
        QFETCH(QString, valueLine);
        QFETCH(bool, portHeldAtStart);
        QFETCH(QString, edit);
        QFETCH(bool, hiveUnwritable);
        QFETCH(QString, label);
        QFETCH(QStringList, boxes);
        QFETCH(QString, listensOn);
        QFETCH(QString, stored);

        writeHive(withPorts(valueLine));
        {
            std::optional<TestSocket> blocker;
            if (portHeldAtStart)
                QVERIFY(blocker.emplace(portP_, true).bound());
            form_ = std::make_unique<TForm1>();
        }
        // Recorded before the click so that, when the port changes, the old port can be checked
        // for silence.
        const bool wasListening = form_->IdUDPServer1->Active();
        // Start-up boxes are dropped so only boxes from the click are compared.
        boxes_.clear();

        // A plain file is created where a directory is needed, so the path under it cannot be
        // written.
        const QString blockerFile = dir_.filePath(QStringLiteral("not-a-directory"));
        if (hiveUnwritable) {
            QFile file(blockerFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            qputenv("VELKARAN_HKLM", (blockerFile + QStringLiteral("/hive.reg")).toUtf8());
        }
        form_->Edit1->setText(withPorts(edit));
        QTest::mouseClick(form_->Button1, Qt::LeftButton);
        // Restored right after the click, so storedPort reads the real hive.
        qputenv("VELKARAN_HKLM", hivePath_.toUtf8());
        QFile::remove(blockerFile);

        QCOMPARE(boxTexts(), boxes);
        QCOMPARE(form_->Label1->text(), withPorts(label));
        QCOMPARE(form_->Edit1->text(), withPorts(edit));
        QCOMPARE(storedPort(), std::optional<std::string>(withPorts(stored).toStdString()));
        QCOMPARE(form_->IdUDPServer1->Active(), !listensOn.isEmpty());
        if (listensOn.isEmpty())
            return;
        // listensOn never holds the leading blank that some edits carry, so it converts cleanly to
        // a port.
        const quint16 port = withPorts(listensOn).toUShort();
        QVERIFY(receivedOn(port));
        // After a move to a new port, the old port must stay silent; a short 300 ms timeout
        // suffices for a negative check.
        if (wasListening && port != portP_)
            QVERIFY(!receivedOn(portP_, 300));
    }

    // Enter on the focused "Port" button presses it, as Space does; in the
    // port field it presses nothing, and the button never becomes a default.
    void enterPressesFocusedButton_data()
    {
        // Adds the shared Enter-key rows; the row below adds Space on the button, expected to
        // press it once.
        AddEnterKeyRows();
        QTest::newRow("Space on the button") << "Button1" << int(Qt::Key_Space) << int(Qt::NoModifier) << 1;
    }

    void enterPressesFocusedButton()
    {
        QFETCH(int, presses);
        writeHive(withPorts(QStringLiteral("\"Port\"=\"%P\"")));
        form_ = std::make_unique<TForm1>();
        form_->Edit1->setText(withPorts(QStringLiteral("%Q")));

        // DefaultPort moves to portQ_ only when the key pressed the button; the button never
        // becomes the default.
        QCOMPARE(ButtonPressesOnRowKey(form_->Button1), presses);
        QVERIFY(!form_->Button1->isDefault());
        QCOMPARE(form_->IdUDPServer1->DefaultPort, presses ? portQ_ : portP_);
        QCOMPARE(boxTexts(), QStringList{});
    }

    // memoAfterR and fileAfterR are prefixes of the lines after the "R:" line; replyPrefix is the
    // expected start of the reply.
    void readEvent_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QStringList>("memoAfterR");  // prefixes of the lines after the "R:" line
        QTest::addColumn<QStringList>("fileAfterR");  // prefixes of the file's lines after it
        QTest::addColumn<QByteArray>("replyPrefix");  // empty: no reply
        QTest::addColumn<QStringList>("boxes");

        // Terminal 42 counts as known through the entry "042", while the unknown list only has 17.
        const QByteArray known = "<Config><Options><T>17</T><T>042</T></Options></Config>";
        const QByteArray unknown = "<Config><Options><T>17</T></Options></Config>";
        const QStringList noBox;
        const QStringList settingsBox{QString::fromUtf8(kMySqlSettingsMissing)};

        // Too short for the fields: only the "R:" line, no reply and nothing more in the file.
        QTest::newRow("shorter than the fields") << QByteArray::fromHex("002A0000") << known << QStringList{}
                                                 << QStringList{} << QByteArray{} << noBox;
        // An unknown terminal adds "Id=false" to the memo but nothing to the file.
        QTest::newRow("unknown terminal") << telemetry(0, 14) << unknown << QStringList{"Id=false"}
                                          << QStringList{} << QByteArray{} << noBox;
        QTest::newRow("list of known IDs missing")
            << telemetry(0, 14) << QByteArray{} << QStringList{} << QStringList{} << QByteArray{} << noBox;
        // Known terminals are answered; the two rows differ in clock offset and datagram size and
        // expect different reply prefixes. Each also raises the missing MySQL settings box.
        QTest::newRow("known, clock right") << telemetry(-10, 14) << known << QStringList{"S:"}
                                            << QStringList{"id=42 ", "Tp=", "S:"} << QByteArray::fromHex("002A0001")
                                            << settingsBox;
        QTest::newRow("known, clock off, 20 bytes")
            << telemetry(-600, 20) << known << QStringList{"S:"} << QStringList{"id=42 ", "Tp=", "S:"}
            << QByteArray::fromHex("002A0003") << settingsBox;
    }

    void readEvent()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QByteArray, xml);
        QFETCH(QStringList, memoAfterR);
        QFETCH(QStringList, fileAfterR);
        QFETCH(QByteArray, replyPrefix);
        QFETCH(QStringList, boxes);

        // An empty xml leaves Velkaran.xml absent, since init removed it.
        if (!xml.isEmpty()) {
            QFile file(QStringLiteral("Velkaran.xml"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(xml);
        }
        writeHive(withPorts(QStringLiteral("\"Port\"=\"%P\"")));
        form_ = std::make_unique<TForm1>();
        QVERIFY(form_->IdUDPServer1->Active());

        const TestSocket terminal;
        QVERIFY(terminal.bound());
        const QString peer = QStringLiteral(" 127.0.0.1:%1 ").arg(terminal.port());
        terminal.sendTo(portP_, datagram);
        // The empty first line plus the "R:" line plus the expected later lines.
        const int expectedLines = 2 + int(memoAfterR.size());
        QVERIFY(QTest::qWaitFor([&] { return memoLines().size() >= expectedLines; }, 3000));
        // Waits a little longer so that any extra line shows up in the size check.
        QTest::qWait(100); // nothing more may follow
        const QStringList memo = memoLines();
        QCOMPARE(memo.size(), expectedLines);

        // The memo starts with an empty line; the "R:" line lists every byte.
        QCOMPARE(memo[0], QString());
        QVERIFY2(memo[1].endsWith(peer + QStringLiteral("R:") + QString::fromLatin1(hexDump(datagram))),
                 qPrintable(memo[1]));
        QVERIFY(memo[1].indexOf(peer) > 0); // date and time in front
        for (int i = 0; i < memoAfterR.size(); ++i) {
            const QString line = memo[2 + i];
            // An expected line either starts with the prefix or has it right after the peer.
            QVERIFY2(line.startsWith(memoAfterR[i]) || line.contains(peer + memoAfterR[i]), qPrintable(line));
        }

        // The file holds the memo's timestamped lines plus one space each.
        const QStringList file = logFileLines();
        QCOMPARE(file.size(), 1 + fileAfterR.size());
        // The file repeats the memo's "R:" line with one trailing space.
        QCOMPARE(file[0], memo[1] + u' ');
        for (int i = 0; i < fileAfterR.size(); ++i) {
            const QString line = file[1 + i];
            QVERIFY2(line.startsWith(fileAfterR[i]) || line.contains(peer + fileAfterR[i]), qPrintable(line));
        }
        if (!replyPrefix.isEmpty())
            QCOMPARE(file.last(), memo.last() + u' ');
        QCOMPARE(boxTexts(), boxes);

        const auto reply = terminal.receive();
        if (replyPrefix.isEmpty()) {
            QVERIFY(!reply);
            return;
        }
        QVERIFY(reply); // sent before the "S:" line was written
        QVERIFY(reply->data.startsWith(replyPrefix));
        // The reply comes from a port other than the server's.
        QVERIFY(reply->senderPort != portP_);
        QVERIFY(memo.last().endsWith(QStringLiteral("S:") + QString::fromLatin1(hexDump(reply->data))));
        // An 8-byte reply carries the terminal time big-endian in bytes 4..7, which must be within
        // 2 of now; any other reply must be exactly 4 bytes.
        if (reply->data.size() == 8) {
            const std::int32_t sent = qFromBigEndian<std::int32_t>(reply->data.constData() + 4);
            QVERIFY(qAbs(sent - TerminalTime(std::time(nullptr))) <= 2);
        } else {
            QCOMPARE(reply->data.size(), 4);
        }
    }

    // A reply the system refuses (port 0) ends the read event with the
    // socket error: no "S:" line; the next datagram is handled and answered.
    void unsendableReplyLeavesNoSendLine()
    {
        QFile xml(QStringLiteral("Velkaran.xml"));
        QVERIFY(xml.open(QIODevice::WriteOnly));
        xml.write("<Config><Options><T>42</T></Options></Config>");
        xml.close();
        // With no port key, the server never starts; the handler is called directly with a
        // hand-made binding.
        writeHive(kNoKey);
        form_ = std::make_unique<TForm1>();
        const QByteArray datagram = telemetry(0, 14);
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                                                  std::size_t(datagram.size()));
        TIdSocketHandle binding;
        binding.PeerIP = "127.0.0.1";
        binding.PeerPort = 0;

        std::optional<std::string> error;
        try {
            // PeerPort 0 makes the reply's send fail, and the handler lets the socket error
            // escape.
            form_->IdUDPServer1UDPRead(nullptr, bytes, binding);
        } catch (const EIdSocketError& e) {
            error = e.Message();
        }
        QCOMPARE(error, std::optional<std::string>("Socket Error # 22\r\nInvalid argument"));
        QVERIFY(!form_->IdUDPClient1.Active());
        // Only the empty line and the "R:" line reach the memo; the id and Tp lines go to the file
        // alone.
        QCOMPARE(memoLines().size(), 2);
        QVERIFY(memoLines()[1].contains(QStringLiteral(" R:")));
        QStringList file = logFileLines();
        QCOMPARE(file.size(), 3);
        QVERIFY2(file[1].startsWith(QStringLiteral("id=42 ")) && file[2].startsWith(QStringLiteral("Tp=")),
                 qPrintable(file.join(u'|')));

        const TestSocket terminal;
        binding.PeerPort = terminal.port();
        // The same handler, now with a reachable port, must answer normally.
        form_->IdUDPServer1UDPRead(nullptr, bytes, binding);
        QVERIFY(QTest::qWaitFor([&] { return terminal.receive().has_value(); }, 3000));
        const QStringList memo = memoLines();
        QCOMPARE(memo.size(), 4);
        QVERIFY2(memo[3].contains(QStringLiteral(":%1 S:00 2A 00 01").arg(terminal.port())), qPrintable(memo[3]));
        file = logFileLines();
        // Three lines from the first call plus R, id, Tp and S from the second give 7.
        QCOMPARE(file.size(), 7);
        QCOMPARE(file[6], memo[3] + u' ');
        QCOMPARE(file.filter(QStringLiteral(" S:")).size(), 1);
    }

    // The log follows its newest line, also when lines arrived while the
    // window was still hidden (start-up boxes).
    void memoShowsNewestLine()
    {
        // No port key, so the server is inactive and every line comes from direct handler calls; 3
        // bytes add only an "R:" line each.
        writeHive(kNoKey);
        form_ = std::make_unique<TForm1>();
        TIdSocketHandle binding;
        binding.PeerIP = "127.0.0.1";
        binding.PeerPort = 4001;
        const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
        const auto receive = [&](int count) {
            for (int i = 0; i < count; ++i)
                form_->IdUDPServer1UDPRead(nullptr, bytes, binding);
        };
        const auto shown = [&] { return form_->Memo1->shownRows(); };

        // 40 lines before the window is shown; the first shown row past 0 proves the view
        // scrolled.
        receive(40);
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QVERIFY(shown().first().line > 0);
        QCOMPARE(shown().last().line, form_->Memo1->lineCount() - 1);
        receive(40);
        QTest::qWait(100);
        QCOMPARE(shown().last().line, form_->Memo1->lineCount() - 1);
        // 81 memo lines are the empty first one plus 80 "R:" lines; the file has just the 80.
        QCOMPARE(memoLines().size(), 81);
        QCOMPARE(logFileLines().size(), 80);
        // Inside the panel's one-pixel frame, with no margin of its own.
        QCOMPARE(form_->Memo1->geometry(), QRect(1, 1, 658, 200));
    }

    // What the operator types into the log stays on screen: the next
    // datagram's line goes below it, and the file gets the datagrams' lines alone.
    void typedTextStaysOnScreen()
    {
        writeHive(kNoKey);
        form_ = std::make_unique<TForm1>();
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        TIdSocketHandle binding;
        binding.PeerIP = "127.0.0.1";
        binding.PeerPort = 4001;
        const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
        form_->IdUDPServer1UDPRead(nullptr, bytes, binding);
        form_->Memo1->setCursorPosition({1, 0});
        QTest::keyClicks(form_->Memo1, QStringLiteral("note "));
        form_->IdUDPServer1UDPRead(nullptr, bytes, binding);

        const QStringList memo = memoLines();
        // The empty line, the typed text in front of the first "R:" line, and the new "R:" line
        // below it.
        QCOMPARE(memo.size(), 3);
        QVERIFY(memo[1].startsWith(QStringLiteral("note ")));
        QVERIFY(!memo[2].contains(QStringLiteral("note")));
        const QStringList file = logFileLines();
        QCOMPARE(file.size(), 2);
        for (const QString& line : file)
            QVERIFY2(!line.contains(QStringLiteral("note")), qPrintable(line));
    }

    // Triggering N1 twice must leave one visible TForm2, and the same dialog shows again after
    // closing; it is found through the Form2 global.
    void menuItemShowsOneDialog()
    {
        writeHive(withPorts(QStringLiteral("\"Port\"=\"%P\"")));
        form_ = std::make_unique<TForm1>();
        auto dialog = std::make_unique<TForm2>();
        Form2 = dialog.get();
        QVERIFY(!dialog->isVisible());

        form_->N1->trigger();
        form_->N1->trigger();
        QVERIFY(dialog->isVisible());
        int dialogs = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            dialogs += qobject_cast<TForm2*>(widget) && widget->isVisible();
        QCOMPARE(dialogs, 1);

        dialog->close();
        QVERIFY(!dialog->isVisible());
        form_->N1->trigger();
        QVERIFY(dialog->isVisible());
        // Cleared before dialog is destroyed at scope end, so Form2 never points to a dead dialog.
        Form2 = nullptr;
    }
};

int main(int argc, char** argv)
{
    // Defaults to the offscreen platform so the tests run without a display; a QT_QPA_PLATFORM
    // that is already set wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestForm1 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form1.moc"
