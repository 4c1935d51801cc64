/*
 * Dialog that edits the four database settings stored under kMySqlConfigKey. The constructor binds
 * the designer widgets to public members, styles them, and runs FormCreate, which fills the edits
 * from the registry. Button1 saves the edits back. Reading and saving share one table of edit and
 * value-name pairs, so each edit always maps to the same value that InsertDatagram reads.
 */
#include "MySqlConfig.h"
#include "ui_MySqlConfig.h"

#include "DatabaseInsert.h"
#include "Dialogs.h"
#include "FormControls.h"
#include "FormFonts.h"
#include "Registry.h"

#include <array>
#include <utility>
#include <vector>

// Starts null; nothing in this file assigns it.
TForm2* Form2 = nullptr;

namespace {

// The client area of the original 494 x 215 window, less its 4-pixel frame
// and 19-pixel caption.
constexpr int kClientWidth = 486;
// 486 = 494 - 2 x 4 and 188 = 215 - 19 - 2 x 4.
constexpr int kClientHeight = 188;

} // namespace

TForm2::TForm2(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm2>())
{
    ui->setupUi(this);
    // The public members only alias the designer's widgets, which remain children of this widget.
    Edit1 = ui->Edit1;
    Edit2 = ui->Edit2;
    Edit3 = ui->Edit3;
    Edit4 = ui->Edit4;
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    Button1 = ui->Button1;

    // Makes the dialog its own top-level window even when it has a parent.
    setWindowFlag(Qt::Window);
    setFont(FormFont(QStringLiteral("MS Sans Serif"), 11, false));
    for (QLabel* label : {Label1, Label2, Label3, Label4}) {
        label->setFont(FormFont(QStringLiteral("MS Sans Serif"), 13, true));
        // Resizes each label after the bold font is set, so the wider text is not clipped.
        label->adjustSize();
    }
    Edit4->setStyleSheet(QStringLiteral("lineedit-password-character: 42")); // '*'
    for (QLineEdit* edit : {Edit1, Edit2, Edit3, Edit4})
        LiftLengthLimit(edit);
    PressOnEnter(Button1);
    move(300, 264);
    resize(kClientWidth, kClientHeight);
    // The main window alone decides when the application ends.
    setAttribute(Qt::WA_QuitOnClose, false);

    // The click goes through RunHandler, like FormCreate, so an exception from saving reaches the
    // error box instead of escaping the event loop.
    connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(Button1); }); });

    // Runs last, once every edit exists, because FormCreate writes into them.
    RunHandler([this] { FormCreate(this); });
}

TForm2::~TForm2() = default;

void TForm2::FormCreate(QObject* /*Sender*/)
{
    ReadRegistryMySqlConfig();
}

void TForm2::Button1Click(QObject* /*Sender*/)
{
    SaveRegistryMySqlConfig();
}

namespace {

std::array<std::pair<QLineEdit*, const char*>, 4> settingFields(TForm2& form)
{
    // Edit1 to Edit4 map to Database, HostName, User and Password, in that order.
    return {{{form.Edit1, "Database"}, {form.Edit2, "HostName"}, {form.Edit3, "User"}, {form.Edit4, "Password"}}};
}

} // namespace

void TForm2::ReadRegistryMySqlConfig()
{
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    // The key is created only on saving, so the edits keep their designer text here.
    if (!registry.KeyExists(kMySqlConfigKey)) {
        ShowMessage(kMySqlSettingsMissing);
        return;
    }
    registry.OpenKey(kMySqlConfigKey, false);
    for (const auto& [edit, name] : settingFields(*this)) {
        // A value missing from the key leaves its edit unchanged rather than emptying it.
        if (registry.ValueExists(name))
            edit->setText(QString::fromStdString(registry.ReadString(name)));
    }
    registry.CloseKey();
}

void TForm2::SaveRegistryMySqlConfig()
{
    TRegistry registry(KEY_ALL_ACCESS);
    registry.SetRootKey(HKEY::HKEY_LOCAL_MACHINE);
    // The true argument creates the key when it does not exist yet.
    registry.OpenKey(kMySqlConfigKey, true);
    // One replacement of the file: the four settings belong together.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [edit, name] : settingFields(*this))
        values.emplace_back(name, edit->text().toStdString());
    registry.WriteStrings(values);
    registry.CloseKey();
}
