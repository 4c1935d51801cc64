// The database settings dialog on the offscreen platform, with a private hive.

#include "DatabaseInsert.h"
#include "Dialogs.h"
#include "MySqlConfig.h"
#include "Registry.h"
#include "Velkaran.h"

#include "../support/button_keys.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// writeHive compares the whole list to {kNoKey}, so only a list holding just this entry writes a
// hive with the header and no key section.
const QString kNoKey = QStringLiteral("<no key>");
// The order matches Edit1 to Edit4, as the rows of load show: storedSettings reads in this order,
// and longValuesRoundTrip pairs kNames[i] with texts[i].
const QStringList kNames{"Database", "HostName", "User", "Password"};

} // namespace

// Each test points VELKARAN_HKLM at a .reg file in a temporary directory, and init removes that
// file first. The dialogs built in a test therefore read and write only that file, and message
// boxes are recorded through the hook instead of being shown.
class TestForm2 : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // This file is removed before each test, so a test that skips writeHive starts with no
    // settings key.
    QString hivePath_;
    // This holds the text of every box raised through the hook, in order, and init clears it.
    QStringList boxes_;

    // `valueLines` are the lines of the settings key; kNoKey leaves it out.
    void writeHive(const QStringList& valueLines)
    {
        QString body = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n");
        if (valueLines != QStringList{kNoKey}) {
            body += QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\rq48Config\\rq48MySqlConfig]\r\n");
            for (const QString& line : valueLines)
                body += line + QStringLiteral("\r\n");
        }
        // Truncate replaces any earlier hive, so only the lines given here are present.
        QFile file(hivePath_);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body.toUtf8());
    }

    static QStringList editTexts(const TForm2& dialog)
    {
        // The order is Database, HostName, User, Password. In the row "some values missing",
        // "operator" lands in Edit3.
        return {dialog.Edit1->text(), dialog.Edit2->text(), dialog.Edit3->text(), dialog.Edit4->text()};
    }

    static void setEditTexts(TForm2& dialog, const QStringList& texts)
    {
        // texts must hold at least four entries.
        dialog.Edit1->setText(texts[0]);
        dialog.Edit2->setText(texts[1]);
        dialog.Edit3->setText(texts[2]);
        dialog.Edit4->setText(texts[3]);
    }

    // The four stored values; an empty list when the key is missing.
    static QStringList storedSettings()
    {
        TRegistry registry;
        if (!registry.KeyExists(kMySqlConfigKey))
            return {};
        registry.OpenKey(kMySqlConfigKey, false);
        QStringList values;
        for (const QString& name : kNames) {
            if (!registry.ValueExists(name.toStdString()))
                return {};
            values << QString::fromStdString(registry.ReadString(name.toStdString()));
        }
        return values;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // Any relative path used by the code under test resolves inside the temporary directory.
        QVERIFY(QDir::setCurrent(dir_.path()));
        hivePath_ = dir_.filePath(QStringLiteral("HKEY_LOCAL_MACHINE.reg"));
        // The hook ignores the kind and the caption and keeps only the text.
        SetBoxHook([this](BoxKind, const std::string&, const std::string& text) {
            boxes_ << QString::fromStdString(text);
        });
    }

    void init()
    {
        qputenv("VELKARAN_HKLM", hivePath_.toUtf8());
        QFile::remove(hivePath_);
        boxes_.clear();
    }

    // The hook's lambda captures this, so it is cleared before the test object goes away.
    void cleanupTestCase() { SetBoxHook({}); }

    void load_data()
    {
        QTest::addColumn<QStringList>("valueLines");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("boxes");

        // With no key, the edits stay empty and exactly one box is raised.
        QTest::newRow("key missing") << QStringList{kNoKey} << QStringList{"", "", "", ""}
                                     << QStringList{QString::fromUtf8(kMySqlSettingsMissing)};
        // Missing values give empty fields and raise no box.
        QTest::newRow("some values missing") << QStringList{"\"Database\"=\"db\"", "\"User\"=\"operator\""}
                                             << QStringList{"db", "", "operator", ""} << QStringList{};
        QTest::newRow("empty values")
            << QStringList{"\"Database\"=\"\"", "\"HostName\"=\"\"", "\"User\"=\"\"", "\"Password\"=\"\""}
            << QStringList{"", "", "", ""} << QStringList{};
        // Value names in other cases ("database", "HOSTNAME") still fill the fields. Blanks are
        // kept, and the escaped \" arrives as a plain quote, so " p\"w " shows as five characters.
        QTest::newRow("blanks and quotes kept")
            << QStringList{"\"database\"=\" rq48t \"", "\"HOSTNAME\"=\"  127.0.0.1\"", "\"User\"=\"user  \"",
                           "\"Password\"=\" p\\\"w \""}
            << QStringList{" rq48t ", "  127.0.0.1", "user  ", " p\"w "} << QStringList{};
        // A DWORD HostName stops the reading. User and Password stay empty although they are
        // present, and one box names the value.
        QTest::newRow("a value of another type")
            << QStringList{"\"Database\"=\"db\"", "\"HostName\"=dword:00000001", "\"User\"=\"operator\"",
                           "\"Password\"=\"secret\""}
            << QStringList{"db", "", "", ""} << QStringList{"Invalid data type for 'HostName'"};
    }

    void load()
    {
        QFETCH(QStringList, valueLines);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, boxes);
        writeHive(valueLines);

        TForm2 dialog;
        // The constructor alone reads the hive; the dialog is not shown yet.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(editTexts(dialog), texts);
        QCOMPARE(boxes_, boxes);

        // Showing it reads nothing again.
        dialog.show();
        QCOMPARE(boxes_, boxes);
        QCOMPARE(editTexts(dialog), texts);
        // The password field shows one '*' per character, for example five for " p\"w ".
        QCOMPARE(dialog.Edit4->displayText(), QString(texts[3].size(), u'*'));
    }

    void saveCreatesKeysAndWritesVerbatim()
    {
        TForm2 dialog;
        // init removed the hive, so constructing the dialog raises exactly the missing-settings
        // box.
        QCOMPARE(boxes_.size(), 1); // the key was missing
        boxes_.clear();

        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        // Saving also creates the parent key, not only the settings key.
        QVERIFY(TRegistry().KeyExists("Software\\rq48Config\\"));
        QCOMPARE(storedSettings(), (QStringList{"", "", "", ""}));
        // The password lives in the hive: owner only.
        QCOMPARE(QFile(hivePath_).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFileDevice::Permissions{});

        // Leading and trailing spaces and Cyrillic text must be stored exactly as typed.
        const QStringList second{" rq48t", "db.local ", "Оператор", " pass word "};
        setEditTexts(dialog, second);
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        QCOMPARE(storedSettings(), second);
        QCOMPARE(editTexts(dialog), second);
        QCOMPARE(boxes_, QStringList{});
    }

    // Values past a line edit's default limit of 32,767 characters come back
    // whole, and the next save writes them back whole.
    void longValuesRoundTrip()
    {
        // 40000 is larger than QLineEdit's default maxLength of 32767. Lengths are compared first,
        // so a failure shows sizes and not 160000 characters.
        const QStringList texts{QString(40000, u'd'), QString(40000, u'h'), QString(40000, u'Ж'),
                                QString(40000, u'p')};
        QStringList lines;
        for (int i = 0; i < texts.size(); ++i)
            lines << QStringLiteral("\"%1\"=\"%2\"").arg(kNames[i], texts[i]);
        writeHive(lines);
        const auto lengths = [](const QStringList& list) {
            QList<qsizetype> sizes;
            for (const QString& text : list)
                sizes << text.size();
            return sizes;
        };

        TForm2 dialog;
        QCOMPARE(lengths(editTexts(dialog)), lengths(texts));
        QVERIFY(editTexts(dialog) == texts);
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        QCOMPARE(lengths(storedSettings()), lengths(texts));
        QVERIFY(storedSettings() == texts);
    }

    // Enter on the focused "Save Config MySql" button saves, as Space does; in
    // an edit field it presses nothing, and the button never becomes a default.
    void enterPressesFocusedButton_data()
    {
        // The row added here expects 0 presses: Return in Edit4 leaves Database at "old".
        AddEnterKeyRows();
        QTest::newRow("Return in Password") << "Edit4" << int(Qt::Key_Return) << int(Qt::NoModifier) << 0;
    }

    void enterPressesFocusedButton()
    {
        QFETCH(int, presses);
        writeHive({"\"Database\"=\"old\""});
        TForm2 dialog;
        dialog.Edit1->setText(QStringLiteral("new"));

        QCOMPARE(ButtonPressesOnRowKey(dialog.Button1), presses);
        QVERIFY(!dialog.Button1->isDefault());
        TRegistry registry;
        registry.OpenKey(kMySqlConfigKey, false);
        QCOMPARE(registry.ReadString("Database"), presses ? "new" : "old");
    }

    void typedTextsSurviveHiding()
    {
        writeHive({"\"Database\"=\"old\"", "\"HostName\"=\"h\"", "\"User\"=\"u\"", "\"Password\"=\"p\""});
        TForm2 dialog;
        dialog.show();
        const QStringList typed{"new", "h2", "u2", "p2"};
        setEditTexts(dialog, typed);
        // close only hides the dialog. Showing it again must keep the typed texts and must not
        // read the hive again.
        dialog.close();
        QVERIFY(!dialog.isVisible());
        dialog.show();
        QCOMPARE(editTexts(dialog), typed);
        // Hiding the dialog saved nothing.
        QCOMPARE(storedSettings(), (QStringList{"old", "h", "u", "p"}));
    }

    void saveFailureStoresNothing()
    {
        writeHive({"\"Database\"=\"old\""});
        QFile hive(hivePath_);
        QVERIFY(hive.open(QIODevice::ReadOnly));
        const QByteArray before = hive.readAll();
        hive.close();

        TForm2 dialog;
        dialog.show();
        setEditTexts(dialog, {"a", "b", "c", "d"});
        // A regular file stands where a directory is expected, so blocker/hive.reg cannot be
        // created and the save fails.
        const QString blocker = dir_.filePath(QStringLiteral("not-a-directory"));
        QFile blockerFile(blocker);
        QVERIFY(blockerFile.open(QIODevice::WriteOnly));
        qputenv("VELKARAN_HKLM", (blocker + QStringLiteral("/hive.reg")).toUtf8());
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
        qputenv("VELKARAN_HKLM", hivePath_.toUtf8());
        QFile::remove(blocker);

        // The save stops at the first value and raises one box.
        QCOMPARE(boxes_, QStringList{"Failed to set data for 'Database'"});
        QVERIFY(hive.open(QIODevice::ReadOnly));
        QCOMPARE(hive.readAll(), before);
        QVERIFY(dialog.isVisible());
        QCOMPARE(editTexts(dialog), (QStringList{"a", "b", "c", "d"}));
    }

    void layoutAndTabOrder()
    {
        TForm2 dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("MySqlConfig"));
        QCOMPARE(dialog.Button1->text(), QStringLiteral("Save Config MySql"));
        QCOMPARE(dialog.Edit4->echoMode(), QLineEdit::Password);
        const QList<QWidget*> order{dialog.Edit1, dialog.Edit2, dialog.Edit3, dialog.Edit4, dialog.Button1};
        // The loop walks the focus chain and skips NoFocus widgets. Each next focusable widget
        // must be the next one in order.
        for (int i = 0; i + 1 < order.size(); ++i) {
            QWidget* next = order[i]->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus)
                next = next->nextInFocusChain();
            QCOMPARE(next, order[i + 1]);
        }
    }

    // Closing the dialog keeps the application; closing the main window ends
    // it, also while the dialog is open.
    void closingMainWindowEndsLoopWithDialogOpen()
    {
        writeHive({kNoKey});
        TForm1 form1;
        TForm2 dialog;
        form1.show();
        dialog.show();

        bool survivedDialogClose = false;
        // Timers fire only once exec runs. Closing the dialog at 0 ms must not end the loop, and
        // the 100 ms timer proves that by setting the flag.
        QTimer::singleShot(0, &dialog, [&] { dialog.close(); });
        QTimer::singleShot(100, &form1, [&] {
            survivedDialogClose = true;
            dialog.show();
            form1.close();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        watchdog.start(5000);

        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(survivedDialogClose);
        // A watchdog that is still running shows the loop ended well before 5 s.
        QVERIFY(watchdog.isActive());
    }
};

int main(int argc, char** argv)
{
    // The offscreen platform is used unless the caller has already chosen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The widgets need a QApplication, and it must exist before qExec runs any slot.
    QApplication app(argc, argv);
    TestForm2 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form2.moc"
