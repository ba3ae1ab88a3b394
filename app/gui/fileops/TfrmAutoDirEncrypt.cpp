/*
 * Keeps the settings' list of auto-encrypt folders editable in a dialog and writes it back on OK.
 * The constructor fills the tree from the settings, Add inserts a chosen folder at its sorted
 * place, and Delete removes every row whose box is checked. The check boxes only mark rows for
 * Delete; they are not a setting. accept() rebuilds the settings from the rows in list order, so
 * the list order decides which folder is written and which is skipped as lying inside one before
 * it.
 */
#include "gui/fileops/TfrmAutoDirEncrypt.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"
#include "gui/commands/ShellHelpers.h"
#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStorageInfo>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

bool IsMountPoint(const QString& folder) {
    const QStorageInfo volume(folder);
    // "/" always counts; any other folder counts only when it equals its volume's cleaned root
    // path exactly. With a volume mounted at "/mnt/usb", "/mnt/usb" is refused and "/mnt/usb/docs"
    // is accepted.
    return folder == QLatin1String("/") || (volume.isValid() && QDir::cleanPath(volume.rootPath()) == folder);
}

bool FolderLess(const QString& a, const QString& b) {
    // Case is ignored first, and case-sensitive order breaks the tie so that the order stays
    // total. "Docs" and "docs" are equal without case, and then "Docs" sorts first because 'D'
    // comes before 'd'.
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

} // namespace

TfrmAutoDirEncrypt::TfrmAutoDirEncrypt(qel::CofferConfig& config, QWidget* parent) : QDialog(parent), m_config(config) {
    setObjectName(QStringLiteral("frmAutoDirEncrypt"));
    setWindowTitle(QStringLiteral("Auto Encrypt Folders"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Automatically encrypt any file stored in these folders"), this);
    group->setObjectName(QStringLiteral("grpDirectories"));
    auto* groupLayout = new QVBoxLayout(group);
    m_lvDirectories = new QTreeWidget(group);
    m_lvDirectories->setObjectName(QStringLiteral("lvDirectories"));
    m_lvDirectories->setColumnCount(1);
    m_lvDirectories->setHeaderLabels({QStringLiteral("Folder")});
    m_lvDirectories->setRootIsDecorated(false);
    m_lvDirectories->setMinimumSize(420, 200);
    groupLayout->addWidget(m_lvDirectories);
    auto* listButtons = new QHBoxLayout;
    m_btnAdd = new QPushButton(QStringLiteral("&Add..."), group);
    m_btnAdd->setObjectName(QStringLiteral("btnAdd"));
    m_btnDelete = new QPushButton(QStringLiteral("&Delete"), group);
    m_btnDelete->setObjectName(QStringLiteral("btnDelete"));
    listButtons->addWidget(m_btnAdd);
    listButtons->addWidget(m_btnDelete);
    listButtons->addStretch();
    groupLayout->addLayout(listButtons);
    layout->addWidget(group);

    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    layout->addWidget(buttons);

    connect(m_btnAdd, &QPushButton::clicked, this, &TfrmAutoDirEncrypt::btnAddClick);
    connect(m_btnDelete, &QPushButton::clicked, this, &TfrmAutoDirEncrypt::btnDeleteClick);

    // Filled at once rather than on first paint: the list is the same, and
    // a dialog answered by a test is never painted.
    for (int i = 0; i < m_config.AutoEncryptFolderCount(); ++i) {
        bool subfolders = false;
        // The stored sub-folder flag is read and dropped, because accept() writes every folder
        // with its sub-folders.
        auto* item = new QTreeWidgetItem(m_lvDirectories, {m_config.GetAutoEncryptFolder(i, subfolders)});
        item->setCheckState(0, Qt::Unchecked);
    }
}

QStringList TfrmAutoDirEncrypt::folders() const {
    QStringList list;
    for (int i = 0; i < m_lvDirectories->topLevelItemCount(); ++i)
        list.append(m_lvDirectories->topLevelItem(i)->text(0));
    return list;
}

bool TfrmAutoDirEncrypt::AddFolder(const QString& folder) {
    if (IsMountPoint(folder)) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Warning, QStringLiteral("Invalid Folder"),
                               QStringLiteral("Cannot add the root of a drive as an auto-encrypt folder."));
        return false;
    }
    QStringList list = folders();
    // A name listed already, by an exact case-sensitive match, is refused without a message.
    if (list.contains(folder)) return false;
    list.append(folder);
    std::sort(list.begin(), list.end(), FolderLess);
    auto* item = new QTreeWidgetItem({folder});
    item->setCheckState(0, Qt::Unchecked);
    // The row goes where the folder landed in a sorted copy of the list. With rows "/a" and "/c",
    // adding "/b" sorts the copy to "/a", "/b", "/c", so it is inserted at index 1.
    m_lvDirectories->insertTopLevelItem(int(list.indexOf(folder)), item);
    return true;
}

void TfrmAutoDirEncrypt::btnAddClick() {
    QString folder;
    if (ShellHelpers::BrowseForFolder(folder, this)) AddFolder(folder);
}

void TfrmAutoDirEncrypt::btnDeleteClick() {
    // The walk runs from the last row to the first, so taking a row out never shifts a row that is
    // still to be checked.
    for (int i = m_lvDirectories->topLevelItemCount() - 1; i >= 0; --i)
        if (m_lvDirectories->topLevelItem(i)->checkState(0) == Qt::Checked) delete m_lvDirectories->takeTopLevelItem(i);
}

void TfrmAutoDirEncrypt::accept() {
    try {
        // The settings are emptied first and then rebuilt from the rows. On a qel_exception the
        // dialog shows it and stays open.
        m_config.ClearAutoEncryptFolders();
        for (const QString& folder : folders())
            if (!m_config.IsInAutoEncryptFolder(folder)) m_config.AddAutoEncryptFolder(folder, true);
    } catch (const qel_exception& e) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(), e.message());
        return;
    }
    QDialog::accept();
}
