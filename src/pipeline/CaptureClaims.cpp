/*
 * Hands out one claim per capture id from a table guarded by a mutex. The claim is a move-only
 * handle that removes its id when it is released, moved over or destroyed. Each handle shares
 * ownership of the table, so a claim that outlives its CaptureClaims still removes its id.
 */
#include "pipeline/CaptureClaims.h"

namespace harkwell {

CaptureClaims::Claim::Claim(Claim&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_id(std::move(other.m_id))
{
}

CaptureClaims::Claim& CaptureClaims::Claim::operator=(Claim&& other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_id = std::move(other.m_id);
    }
    return *this;
}

CaptureClaims::Claim::~Claim() { release(); }

void CaptureClaims::Claim::release()
{
    // exchange clears the owner first, so a second release, or the destructor after a release or a
    // move, changes nothing.
    if (const std::shared_ptr<Held> owner = std::exchange(m_owner, nullptr)) {
        QMutexLocker locker(&owner->lock);
        owner->claimed.remove(m_id);
    }
}

CaptureClaims::CaptureClaims() : m_held(std::make_shared<Claim::Held>()) { }

CaptureClaims::Claim CaptureClaims::claim(const QString& id, std::optional<Source> source)
{
    QMutexLocker locker(&m_held->lock);
    // An id already held gives an empty claim and leaves the holder's source untouched.
    if (m_held->claimed.contains(id))
        return {};
    m_held->claimed.insert(id, std::move(source));
    return Claim(m_held, id);
}

bool CaptureClaims::isClaimed(const QString& id) const
{
    QMutexLocker locker(&m_held->lock);
    return m_held->claimed.contains(id);
}

std::optional<CaptureClaims::Source> CaptureClaims::claimedSource(const QString& id) const
{
    QMutexLocker locker(&m_held->lock);
    // Empty both for an unclaimed id and for a claim taken without a source.
    return m_held->claimed.value(id);
}

}  // namespace harkwell
