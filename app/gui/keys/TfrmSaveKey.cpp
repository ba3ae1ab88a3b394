/*
 * Save Downloaded Key dialog: collects a folder, a user name and a password for a key fetched from
 * the key server, and OK only validates them. The caller builds the file path from keyFilePath,
 * which joins the folder, the key's name and the key file extension. FormFirstPaint offers the
 * default key file's folder and the browse button can replace it. CheckActivePage checks the
 * credentials, the folder and the name, and asks before an existing file would be overwritten.
 */
#include "gui/keys/TfrmSaveKey.h"

#include "gui/window/DialogSeam.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/ErrorCodes.h>

#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TfrmSaveKey::TfrmSaveKey(QWidget* owner, const QString& keyName) : TfrmKeyDialog(owner), m_keyName(keyName) {
    setObjectName(QStringLiteral("frmSaveKey"));
    setWindowTitle(QStringLiteral("Save Downloaded Key"));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(this);
    group->setObjectName(QStringLiteral("grpSaveKey"));
    auto* form = new QFormLayout(group);
    m_edtKeyFileLoc = new QLineEdit(group);
    m_edtKeyFileLoc->setObjectName(QStringLiteral("edtKeyFileLoc"));
    connect(addFindRow(form, QStringLiteral("Save downloaded key in this folder:"), m_edtKeyFileLoc),
            &QPushButton::clicked, this, &TfrmSaveKey::btnFindDirClick);
    m_edtUsername = addEdit(form, "edtUsername", QStringLiteral("Username:"), false);
    m_edtPassword = addEdit(form, "edtPassword", QStringLiteral("Password:"), true);
    m_edtConfPassword = addEdit(form, "edtConfPassword", QStringLiteral("Confirm Password:"), true);
    layout->addWidget(group);
    finishLayout(layout);
}

QString TfrmSaveKey::folder() const {
    return m_edtKeyFileLoc->text();
}

QString TfrmSaveKey::username() const {
    return m_edtUsername->text();
}

QString TfrmSaveKey::password() const {
    return m_edtPassword->text();
}

QString TfrmSaveKey::keyFilePath() const {
    // For example, folder "/home/a/Keys" and name "work" give "/home/a/Keys/work." followed by
    // kExtension. The folder text is used exactly as typed.
    return QStringLiteral("%1/%2.%3").arg(folder(), m_keyName, QLatin1String(qel::KeyFile::kExtension));
}

void TfrmSaveKey::FormFirstPaint() {
    // Without a default there is no folder to offer: "." would quietly mean
    // wherever the program happens to run.
    const QString fallback = qel::DefaultKeyFilePath();
    // QFileInfo::path drops the file name, which leaves the folder that holds the default key
    // file.
    m_edtKeyFileLoc->setText(fallback.isEmpty() ? QString() : QFileInfo(fallback).path());
}

void TfrmSaveKey::btnFindDirClick() {
    // An empty result means the folder chooser was cancelled, so the field keeps its text.
    const QString chosen = DialogSeam::existingDirectory(this, windowTitle(), m_edtKeyFileLoc->text());
    if (!chosen.isEmpty()) m_edtKeyFileLoc->setText(chosen);
}

void TfrmSaveKey::CheckActivePage() {
    CheckCredentialLength(m_edtUsername, m_edtPassword);
    if (m_edtPassword->text() != m_edtConfPassword->text())
        Refuse(m_edtPassword, QStringLiteral("The entered passwords do not match."));
    if (folder().isEmpty())
        Refuse(m_edtKeyFileLoc, QStringLiteral("Please enter the folder to save your downloaded key in."));
    // The name comes from the key server: it may name a file in the chosen
    // folder and nothing else.
    if (m_keyName.isEmpty() || m_keyName.contains(u'/') || m_keyName.contains(QChar(0)) || m_keyName == u"." ||
        m_keyName == u"..")
        throw qel_exception(qel::err::kInvalidFileName, "The key name '%s' cannot be used as a file name.",
                            qUtf8Printable(m_keyName));
    // Reached only once the name check has passed, because that check throws, so the existence
    // test never sees a path built from a bad name.
    if (QFileInfo::exists(keyFilePath()))
        Confirm(QStringLiteral("Key Exists"),
                QStringLiteral("The selected folder already contains a key file named '%1'.  Do you want to "
                               "overwrite it?")
                    .arg(m_keyName));
}
