/*
 * Keeps the warning list and its joined text together: every change to the list goes through
 * joinTexts, so text() always matches list(). add refuses a duplicate text, and remove drops every
 * warning of a kind.
 */
#include "recording/RecordingWarnings.h"

#include "platform/threads/MainThread.h"

#include <QStringList>

#include <algorithm>

namespace harkwell {

bool RecordingWarnings::add(const QString& text, RecordingWarning::Kind kind)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Duplicates are judged by text alone, so the same text under another kind is refused too.
    if (std::any_of(m_warnings.begin(), m_warnings.end(), [&](const RecordingWarning& w) { return w.text == text; }))
        return false;
    m_warnings.append({kind, text});
    joinTexts();
    return true;
}

bool RecordingWarnings::remove(RecordingWarning::Kind kind)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Every warning of the kind goes, not just the first.
    const qsizetype removed = m_warnings.removeIf([kind](const RecordingWarning& w) { return w.kind == kind; });
    if (removed == 0)
        return false;
    joinTexts();
    return true;
}

void RecordingWarnings::clear()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_warnings.clear();
    m_text.reset();
}

bool RecordingWarnings::hasOther(RecordingWarning::Kind kind, const QString& text) const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    return std::any_of(
        m_warnings.begin(), m_warnings.end(), [&](const RecordingWarning& w) { return w.kind == kind && w.text != text; });
}

QString RecordingWarnings::withNotes(const QString& line) const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    QStringList notes;
    for (const RecordingWarning& w : m_warnings)
        if (w.kind == RecordingWarning::Kind::Note)
            notes.append(w.text);
    return notes.isEmpty() ? line : line + QStringLiteral(". ") + notes.join(QLatin1Char(' '));
}

void RecordingWarnings::joinTexts()
{
    QStringList texts;
    for (const RecordingWarning& w : m_warnings)
        texts.append(w.text);
    // For example, "A" and "B" become "A B". An empty list gives nullopt, never an empty string.
    m_text = texts.isEmpty() ? std::nullopt : std::optional(texts.join(QLatin1Char(' ')));
}

}  // namespace harkwell
