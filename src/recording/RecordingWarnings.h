#pragma once
// The warnings about the running recording, in the order they came, and the one text the menu
// shows for them all. A text is never listed twice. Main thread only.

#include "recording/RecordingWarning.h"

#include <QList>
#include <QString>

#include <optional>

namespace harkwell {

class RecordingWarnings {
public:
    const QList<RecordingWarning>& list() const { return m_warnings; }
    // Every warning's text joined; none without a warning.
    const std::optional<QString>& text() const { return m_text; }

    // Each true when the list changed.
    bool add(const QString& text, RecordingWarning::Kind kind);
    bool remove(RecordingWarning::Kind kind);
    void clear();

    // A warning of `kind` with a text other than `text` is listed.
    bool hasOther(RecordingWarning::Kind kind, const QString& text) const;
    // `line` followed by the notes (warnings of kind Note), for the result the menu keeps.
    QString withNotes(const QString& line) const;

private:
    void joinTexts();

    QList<RecordingWarning> m_warnings;
    std::optional<QString> m_text;
};

}  // namespace harkwell
