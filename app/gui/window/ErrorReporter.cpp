#include "gui/window/ErrorReporter.h"

#include "gui/browser/DriveNode.h"
#include "core/ErrorText.h"

#include <qel/SystemError.h>

#include <QGuiApplication>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace {

constexpr uint32_t kDeviceNotReady = 21;
constexpr uint32_t kRequestAborted = 1235;

QString Title() {
    return QGuiApplication::applicationDisplayName();
}

// The failure is reported from inside handlers (current item changed, item
// expanded) whose node is one of the children, still in use when this
// returns: the drive becomes current without telling anyone, and its
// children go once control is back in the loop.
void DropChildrenLater(QTreeWidgetItem* root) {
    QTreeWidget* tree = root->treeWidget();
    if (!tree) {
        qDeleteAll(root->takeChildren());
        return;
    }
    {
        const QSignalBlocker quiet(tree);
        tree->setCurrentItem(root);
    }
    QTimer::singleShot(0, tree, [tree, root] {
        // The tree may have been rebuilt meanwhile; only a root it still
        // holds is touched.
        if (tree->indexOfTopLevelItem(root) < 0) return;
        const QSignalBlocker quiet(tree);
        qDeleteAll(root->takeChildren());
    });
}

} // namespace

void ErrorReporter::ReportError(QWidget* owner, uint32_t code, const QString& text, QTreeWidgetItem* node) {
    if (QTreeWidgetItem* root = DriveNode::root(node); root && DriveNode::isRemovableMedia(root)) {
        if (code == qel::syserr::kFileNotFound) {
            // Listing an empty folder of a medium ends this way: the medium
            // is there.
            DriveNode::setHasMedia(root, true);
            return;
        }
        if (code == kDeviceNotReady || code == kRequestAborted) {
            DropChildrenLater(root);
            root->setText(0, DriveNode::noDiskCaption(DriveNode::kind(root), root->text(0)));
            DriveNode::setHasMedia(root, false);
            return;
        }
    }

    switch (code) {
    case qel::syserr::kPathNotFound: {
        QString message = QStringLiteral("The folder could not be found.");
        if (!text.isEmpty()) message += QStringLiteral("\n\n") + text;
        DialogSeam::messageBox(owner, DialogSeam::Icon::Warning, Title(), message);
        return;
    }
    case qel::syserr::kSharingViolation: {
        // Encrypting, decrypting and shredding end here too: when the
        // report says which file and what was done (and which program has
        // it), the box says that under the program's title instead of
        // speaking of a deletion or of access rights.
        if (!text.isEmpty()) {
            DialogSeam::messageBox(owner, DialogSeam::Icon::Error, Title(),
                                   QStringLiteral("The file is in use by another program.\n\n%1\n\nSave and close "
                                                  "it in that program, then try again.")
                                       .arg(text));
            return;
        }
        DialogSeam::messageBox(owner, DialogSeam::Icon::Error, QStringLiteral("Error Deleting File or Folder"),
                               QStringLiteral("Access to the file or folder is denied.\n\nMake sure the disk is not "
                                              "full or write-protected and that the file is not currently in use by "
                                              "another program."));
        return;
    }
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
    if (!message) return;
    DialogSeam::messageBox(owner, icon, caption.isEmpty() ? Title() : caption, *message);
}
