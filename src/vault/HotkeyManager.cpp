#include "vault/HotkeyManager.h"

#include "foundation/HarkwellLog.h"
#include "platform/activation/ActivationToken.h"
#include "platform/threads/MainThread.h"

namespace harkwell {

HotkeyManager::HotkeyManager(std::unique_ptr<GlobalKeys> keys, QObject* parent) : QObject(parent), m_keys(std::move(keys))
{
    connect(m_keys.get(), &GlobalKeys::pressed, this, &HotkeyManager::keyPressed);
    connect(m_keys.get(), &GlobalKeys::refused, this, &HotkeyManager::keyRefused);
    connect(m_keys.get(), &GlobalKeys::triggersChanged, this, &HotkeyManager::keysAnswered);
    m_keys->describe(kSearchKeyId, QStringLiteral("Show or hide the vault search"));
    m_keys->describe(kRecordKeyId, QStringLiteral("Start a quick recording"));
}

HotkeyManager::~HotkeyManager() = default;

KeyChord HotkeyManager::searchChord() { return {KeyChord::Super | KeyChord::Shift, U'v'}; }

KeyChord HotkeyManager::recordChord() { return {KeyChord::Control | KeyChord::Alt | KeyChord::Super, U'r'}; }

QString HotkeyManager::keyText(KeyId id) const
{
    if (!m_keys->isHeld(id))
        return {};
    const QString desktops = m_keys->triggerText(id);
    if (!desktops.isEmpty())
        return desktops;
    return id == kRecordKeyId ? QStringLiteral("Ctrl+Alt+Super+R") : QStringLiteral("Super+Shift+V");
}

std::expected<void, HotkeyError> HotkeyManager::registerSearchKey()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const bool was = isSearchKeyRegistered();
    auto grabbed = m_keys->grab(kSearchKeyId, searchChord());
    m_searchWanted = true;
    // A desktop that answers later has only been asked: what it last said stands until it answers.
    if (!grabbed)
        m_unavailable = grabbed.error().text;
    else if (isSearchKeyRegistered() && (!m_recordWanted || isRecordKeyRegistered()))
        m_unavailable.clear();
    if (was != isSearchKeyRegistered() || !grabbed)
        emit changed();
    return grabbed;
}

void HotkeyManager::setRecordHotkey(bool enabled)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_recordWanted) {
        m_keys->release(kRecordKeyId);
        m_recordWanted = false;
    }
    if (!enabled) {
        emit changed();
        return;
    }
    const auto grabbed = m_keys->grab(kRecordKeyId, recordChord());
    if (!grabbed) {
        // Where the desktop gives no global keys nothing was tried, and no other app is to blame:
        // that is said once, not at every Save.
        if (grabbed.error().asked)
            HarkwellLog::log(
                QStringLiteral("[harkwell] recorder: could not register the quick-record key (%1); another app may use it")
                    .arg(grabbed.error().status));
        else if (m_unavailable != grabbed.error().text)
            HarkwellLog::log(QStringLiteral("[harkwell] recorder: no quick-record key: %1").arg(grabbed.error().text));
        m_unavailable = grabbed.error().text;
        emit changed();
        return;
    }
    m_recordWanted = true;
    emit changed();
}

void HotkeyManager::keysAnswered()
{
    if ((!m_searchWanted || isSearchKeyRegistered()) && (!m_recordWanted || isRecordKeyRegistered()))
        m_unavailable.clear();
    emit changed();
}

void HotkeyManager::keyRefused(int id, const HotkeyError& error)
{
    HarkwellLog::log(
        QStringLiteral("[harkwell] hotkeys: the desktop did not give key %1 (%2): %3").arg(id).arg(error.status).arg(error.text));
    m_unavailable = error.text;
    emit changed();
}

void HotkeyManager::keyPressed(int id, const QString& activationToken)
{
    // For the window the key brings forward.
    ActivationToken::adopt(activationToken);
    // Any id but the quick-record key's is the search key's, as an event whose id cannot be read.
    if (id == kRecordKeyId)
        emit recordKeyPressed();
    else
        emit searchKeyPressed();
}

}  // namespace harkwell
