/*
 * Shows the file's name, the applications passed in and a command line; picking an application
 * copies its exec into the line. Each item stores its index into m_applications. chosenApplication
 * counts an application as chosen only while the line still equals its exec. arguments and
 * workingFolder build on that choice: they use the application's exec, terminal flag and working
 * directory, or the typed command run in the file's folder. accept refuses to close while
 * arguments are empty.
 */
#include "gui/commands/TfrmOpenWith.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// Holds each list item's index into m_applications.
constexpr int kIndexRole = Qt::UserRole;

QIcon ApplicationIcon(const QString& icon) {
    // An empty icon falls back to the generic executable theme icon. An absolute path is loaded as
    // a file, and any other name is looked up in the icon theme with the same fallback.
    if (icon.isEmpty()) return QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (QFileInfo(icon).isAbsolute()) return QIcon(icon);
    return QIcon::fromTheme(icon, QIcon::fromTheme(QStringLiteral("application-x-executable")));
}

} // namespace

TfrmOpenWith::TfrmOpenWith(const QString& file, QList<qel::DesktopApplications::Application> applications,
                           QWidget* parent)
    : QDialog(parent), m_file(file), m_applications(std::move(applications)) {
    setObjectName(QStringLiteral("frmOpenWith"));
    setWindowTitle(QStringLiteral("Open With"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* lblFile = new QLabel(QStringLiteral("Choose the program you want to use to open this file:"), this);
    lblFile->setObjectName(QStringLiteral("lblFile"));
    layout->addWidget(lblFile);
    auto* lblFileName = new QLabel(QFileInfo(file).fileName(), this);
    lblFileName->setObjectName(QStringLiteral("lblFileName"));
    lblFileName->setTextFormat(Qt::PlainText);
    layout->addWidget(lblFileName);

    m_lvApplications = new QListWidget(this);
    m_lvApplications->setObjectName(QStringLiteral("lvApplications"));
    m_lvApplications->setIconSize(QSize(24, 24));
    for (int i = 0; i < m_applications.size(); ++i) {
        const auto& app = m_applications[i];
        auto* item = new QListWidgetItem(ApplicationIcon(app.icon), app.name, m_lvApplications);
        // The stored index stays valid because m_applications is filled once in the constructor
        // and never changed afterwards.
        item->setData(kIndexRole, i);
        item->setToolTip(app.exec);
    }
    layout->addWidget(m_lvApplications);

    auto* lblCommand = new QLabel(QStringLiteral("&Command:"), this);
    lblCommand->setObjectName(QStringLiteral("lblCommand"));
    m_edtCommand = new QLineEdit(this);
    m_edtCommand->setObjectName(QStringLiteral("edtCommand"));
    m_edtCommand->setPlaceholderText(QStringLiteral("program --option %f"));
    lblCommand->setBuddy(m_edtCommand);
    layout->addWidget(lblCommand);
    layout->addWidget(m_edtCommand);

    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    layout->addWidget(buttons);

    // Choosing an application shows its command, which the user may then
    // change into a command of their own.
    connect(m_lvApplications, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        // A null item, as when the current item goes away, leaves the command line as it is.
        if (item) m_edtCommand->setText(m_applications[item->data(kIndexRole).toInt()].exec);
    });
    connect(m_lvApplications, &QListWidget::itemActivated, this, &TfrmOpenWith::accept);
    // Selecting row 0 after the connection fills the command line with the first application's
    // exec at once. With no applications the line stays empty for the user to type.
    if (m_lvApplications->count() > 0) m_lvApplications->setCurrentRow(0);
    resize(420, 400);
}

// Example: choosing an application whose exec is "editor %f" and then typing " --new" after it
// makes the line differ from its exec. This returns null, and the typed line is used instead.
const qel::DesktopApplications::Application* TfrmOpenWith::chosenApplication() const {
    const QListWidgetItem* item = m_lvApplications->currentItem();
    if (!item) return nullptr;
    const auto& app = m_applications[item->data(kIndexRole).toInt()];
    // A changed command is the user's own, not the application's.
    return app.exec == m_edtCommand->text() ? &app : nullptr;
}

QStringList TfrmOpenWith::arguments() const {
    const auto* app = chosenApplication();
    const QStringList arguments =
        qel::DesktopApplications::ExpandExec(app ? app->exec : m_edtCommand->text().trimmed(), m_file, app);
    // Only a chosen application marked terminal is wrapped by InTerminal; a typed command never
    // is.
    return app && app->terminal ? qel::DesktopApplications::InTerminal(arguments) : arguments;
}

QString TfrmOpenWith::workingFolder() const {
    const auto* app = chosenApplication();
    // The application's own working directory wins; otherwise the program runs in the file's
    // folder.
    if (app && !app->workingDir.isEmpty()) return app->workingDir;
    return QFileInfo(m_file).absolutePath();
}

void TfrmOpenWith::accept() {
    // When the expansion gives no words, the dialog stays open with a warning and focus moves to
    // the command line.
    if (arguments().isEmpty()) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Warning, windowTitle(),
                               QStringLiteral("Choose a program, or type the command that opens the file."));
        m_edtCommand->setFocus();
        return;
    }
    QDialog::accept();
}
