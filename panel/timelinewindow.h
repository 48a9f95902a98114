#pragma once

#include "timelinerecording.h"

#include <memory>
#include <vector>

#include <QTimer>
#include <QWidget>

namespace kavro::timeline {
class Recorder;
}
class QLabel;
class QPushButton;
class QSpinBox;
class QToolButton;
class TimelineView;

// A card's timeline in a window of its own: the view, with pause and live, fit-all and zoom,
// the lines shown, the cursors, export (value change dump of everything or of the cursors'
// range, picture of the view) and import of a dump, and below it the cursors' figures, the
// selected edge and what the recording holds. A card's window is a child of its panel, so it
// goes with the card; what it shows and its zoom are kept in the card's group of KAVRO.cfg.
class TimelineWindow : public QWidget
{
    Q_OBJECT
public:
    // The live recording of an open card; the panel keeps the recorder.
    TimelineWindow(kavro::timeline::Recorder *recorder, int comno, const QString &cardName,
                   QWidget *parent = nullptr);
    // A recording read from a value change dump.
    TimelineWindow(std::unique_ptr<kavro::timeline::Recording> recording, int card,
                   const QString &source, QWidget *parent = nullptr);
    ~TimelineWindow() override;

    TimelineView *view() const { return m_view; }
    const kavro::timeline::Recording &recording() const { return *m_recording; }
    bool isLiveRecording() const { return m_recorder != nullptr; }
    void setLines(const std::vector<int> &lines);

    // The whole recording, or the time between the cursors.
    bool exportVcd(const QString &path, bool cursorRange, QString *error = nullptr) const;
    bool savePng(const QString &path) const;
    // A dump from a file in a window of its own; a dump of several cards asks which one.
    static TimelineWindow *openVcd(const QString &path, QWidget *parent, QString *error);

    QString cursorText() const;
    QString selectionText() const;
    QString recordingText() const;

public slots:
    void chooseLines();
    void exportWholeVcd();
    void exportRangeVcd();
    void exportPng();
    void importVcd();

protected:
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void build();
    void retranslate();
    void showFigures();
    void restoreSettings();
    void saveSettings() const;
    QString saveName(const QString &suffix) const;

    kavro::timeline::Recorder *m_recorder = nullptr;
    std::unique_ptr<kavro::timeline::Recording> m_owned;
    const kavro::timeline::Recording *m_recording = nullptr;
    const int m_card;
    const QString m_name; // the card's type, or the dump's file and scope

    TimelineView *m_view = nullptr;
    QTimer m_clock;
    std::uint64_t m_shownRevision = 0;
    QPushButton *m_pause = nullptr;
    QPushButton *m_fit = nullptr;
    QToolButton *m_zoomIn = nullptr;
    QToolButton *m_zoomOut = nullptr;
    QPushButton *m_linesButton = nullptr;
    QPushButton *m_cursors = nullptr;
    QToolButton *m_export = nullptr;
    QPushButton *m_import = nullptr;
    QLabel *m_keepCaption = nullptr;
    QSpinBox *m_keep = nullptr;
    QLabel *m_cursorText = nullptr;
    QLabel *m_selectionText = nullptr;
    QLabel *m_recordingText = nullptr;
};

// "in0,in1,out3" and back, for the settings.
QString timelineLinesText(const kavro::timeline::Recording &recording, const std::vector<int> &lines);
std::vector<int> timelineLinesFrom(const kavro::timeline::Recording &recording, const QString &text);
