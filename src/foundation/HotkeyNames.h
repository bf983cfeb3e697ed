#pragma once
// What windows call the two global keys: the desktop's own names for the keys it holds for us,
// and the command-line actions for a key it does not hold, has not answered for yet, or turned
// down, since those always work. The application makes one, its hot-key manager keeps it current,
// and the windows it hands it to follow changed(). Main thread.

#include <QObject>
#include <QString>

namespace harkwell {

class HotkeyNames final : public QObject {
    Q_OBJECT
public:
    // "Super+Shift+V", the desktop's name for the search key, or "harkwell --search".
    QString search() const { return m_search.isEmpty() ? QStringLiteral("harkwell --search") : m_search; }
    // "Ctrl+Alt+Super+R", the desktop's name for the quick-record key, or "harkwell --record".
    QString record() const { return m_record.isEmpty() ? QStringLiteral("harkwell --record") : m_record; }
    // The quick-record key itself, for the switch that turns it on: the desktop's name while it is
    // held, else the chord that is asked for. The command stands in for no key there.
    QString recordKey() const { return m_record.isEmpty() ? QString::fromLatin1(kRecordChord) : m_record; }

    static constexpr char kRecordChord[] = "Ctrl+Alt+Super+R";

    // The keys' names; empty for a key that is not held.
    void set(const QString& search, const QString& record);

signals:
    void changed();

private:
    QString m_search;
    QString m_record;
};

}  // namespace harkwell
