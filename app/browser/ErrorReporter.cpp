/*
 * Turns an error code from browsing into the right response. On removable media, some codes only
 * update the drive's node in the tree. A few codes get fixed wording, cancellation stays silent,
 * and every other code goes through ErrorBoxText.
 */
#include "browser/ErrorReporter.h"

#include "browser/DriveNode.h"
#include "core/ErrorText.h"

#include <qel/SystemError.h>

#include <QGuiApplication>
#include <QTreeWidgetItem>

namespace {

constexpr uint32_t kDeviceNotReady = 21;
constexpr uint32_t kRequestAborted = 1235;

QString Title() {
    return QGuiApplication::applicationDisplayName();
}

} // namespace

void ErrorReporter::ReportError(QWidget* owner, uint32_t code, const QString& text, QTreeWidgetItem* node) {
    // Under a removable-media root, two kinds of code describe the medium rather than an error, so
    // they update the root node and show nothing.
    if (QTreeWidgetItem* root = DriveNode::root(node); root && DriveNode::isRemovableMedia(root)) {
        if (code == qel::syserr::kFileNotFound) {
            // Listing an empty folder of a medium ends this way: the medium
            // is there.
            DriveNode::setHasMedia(root, true);
            return;
        }
        // The medium has gone: its listed folders are deleted, and the root shows the no-disk
        // caption for its kind until media is seen again.
        if (code == kDeviceNotReady || code == kRequestAborted) {
            qDeleteAll(root->takeChildren());
            root->setText(0, DriveNode::noDiskCaption(DriveNode::kind(root), root->text(0)));
            DriveNode::setHasMedia(root, false);
            return;
        }
    }

    switch (code) {
    case qel::syserr::kPathNotFound: {
        QString message = QStringLiteral("The folder could not be found.");
        // Any detail text follows the fixed sentence after a blank line.
        if (!text.isEmpty()) message += QStringLiteral("\n\n") + text;
        DialogSeam::messageBox(owner, DialogSeam::Icon::Warning, Title(), message);
        return;
    }
    case qel::syserr::kSharingViolation:
        DialogSeam::messageBox(owner, DialogSeam::Icon::Error, QStringLiteral("Error Deleting File or Folder"),
                               QStringLiteral("Access to the file or folder is denied.\n\nMake sure the disk is not "
                                              "full or write-protected and that the file is not currently in use by "
                                              "another program."));
        return;
    case qel::syserr::kCancelled:
        return;
    default:
        ShowErrorBox(code, text, owner, Title());
        return;
    }
}

void ErrorReporter::ShowErrorBox(uint32_t code, const QString& text, QWidget* owner, const QString& caption,
                                 DialogSeam::Icon icon) {
    const std::optional<QString> message = ErrorBoxText(code, text);
    // When ErrorBoxText has no text for the code, no box is shown; an empty caption falls back to
    // the application's display name.
    if (!message) return;
    DialogSeam::messageBox(owner, icon, caption.isEmpty() ? Title() : caption, *message);
}
