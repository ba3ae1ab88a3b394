#pragma once

#include "platform/DesktopApplications.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QLineEdit;
class QListWidget;

// Open With: the applications the desktop lists for the file's type, with
// their names and icons, and a command of the user's own. The result is an
// argument vector with the file as one argument of its own; no shell ever
// reads the command or the file name.
class TfrmOpenWith : public QDialog {
    Q_OBJECT
public:
    TfrmOpenWith(const QString& file, QList<qel::DesktopApplications::Application> applications,
                 QWidget* parent = nullptr);

    QListWidget* lvApplications() const { return m_lvApplications; }
    QLineEdit* edtCommand() const { return m_edtCommand; }

    // What to start for the file: the chosen application's command, or the
    // typed one (%f and the other field codes work there too; without one
    // the file goes last). Empty when the command is not usable.
    QStringList arguments() const;
    // The application's own folder where its entry names one, else the
    // file's folder.
    QString workingFolder() const;

    void accept() override;

private:
    const qel::DesktopApplications::Application* chosenApplication() const;

    QString m_file;
    QList<qel::DesktopApplications::Application> m_applications;
    QListWidget* m_lvApplications;
    QLineEdit* m_edtCommand;
};
