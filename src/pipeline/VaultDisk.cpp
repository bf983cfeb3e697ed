/*
 * The vault's disk answers unless FrozenMounts finds its mount frozen.
 */
#include "pipeline/VaultDisk.h"

#include "platform/files/FrozenMounts.h"

namespace harkwell {

bool VaultDisk::answers(const QString& vault) const { return !FrozenMounts::isFrozen(vault, *m_stuck, *m_runner); }

}  // namespace harkwell
