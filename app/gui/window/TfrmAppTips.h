#pragma once

#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace qel {
class CofferConfig;
}

// The tips window: pictures ("*.jpg" in the program's data folder) shown one
// at a time beside the main window. The first run shows the first picture
// once; later runs start on a random one.
class TfrmAppTips : public QWidget {
    Q_OBJECT
public:
    TfrmAppTips(qel::CofferConfig& config, const QString& picturesFolder, QWidget* mainWindow);

    void setDisplayTips(bool display);
    int pictureCount() const { return m_pictures.size(); }
    int currentIndex() const { return m_current; }

signals:
    // The user closed the window; the check box is in the settings.
    void closedByUser();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void firstPaint();
    void showPicture(int index);
    void step(int delta);

    qel::CofferConfig& m_config;
    QString m_folder;
    QStringList m_pictures;
    int m_current = -1;
    bool m_painted = false;
    QLabel* m_imgTip;
    QCheckBox* m_chkDisplayTips;
    QPushButton* m_btnPrevious;
    QPushButton* m_btnNext;
};
