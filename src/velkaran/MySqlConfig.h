#pragma once

#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui { class TForm2; }

/// The database settings dialog: a top-level window, created hidden, that
/// shows the stored settings and saves edited ones. Closing it only hides it,
/// and it does not keep the application running once the main window closes.
class TForm2 : public QWidget {
    Q_OBJECT
public:
    /// Builds the dialog hidden and runs FormCreate (loads the settings); what
    /// escapes FormCreate is shown in the standard error box.
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    void FormCreate(QObject* Sender);
    void Button1Click(QObject* Sender);

    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Button1 = nullptr;

private:
    void ReadRegistryMySqlConfig();
    void SaveRegistryMySqlConfig();
    std::unique_ptr<Ui::TForm2> ui;
};

extern TForm2* Form2;
