#pragma once
// The mount each vault lay on when harkwell last found or made its inbox there, kept in a file of
// harkwell's own (each vault's folder → that mount point). A disk unplugged leaves its mount point
// behind as an empty folder of the disk below it: an inbox made there would take the notes meant
// for the vault and hide them once the disk is back. The vault's own inbox is the sign that its
// content is there; where it is missing, the vault counts as there only on the mount it was last
// found on. Blocking file work on the caller's thread.

#include <QString>
#include <QStringList>

#include <optional>

namespace harkwell {

class VaultMounts {
public:
    VaultMounts() = delete;

    // Why the vault at `root`, whose inbox is missing, cannot take one now: its folder is missing
    // or is no folder, or it lies on another mount than the one it was last found on (its disk is
    // not mounted). User-facing, completing "The vault cannot take new notes since 01:20: …". A
    // vault is known by its folder however it is spelled: with a trailing "/", or through a link.
    static std::optional<QString> whyAbsent(const QString& root);
    // The vault at `root` holds its inbox: the mount it lies on is remembered for it.
    static void found(const QString& root);
    // The vault at `root` is seen (at a start, or set in Settings), maybe before any capture: where
    // it is there and holds anything, the mount it lies on is remembered as by found(). An empty
    // folder says nothing: it may be the bare mount point of a disk not plugged in.
    static void seen(const QString& root);
    // Every vault harkwell found or made an inbox in, as the settings spelled its folder.
    static QStringList known();

    // The mount point `folder` lies on, its links followed; none when the kernel's table cannot be
    // read or the folder is missing.
    static std::optional<QString> mountOf(const QString& folder);
};

}  // namespace harkwell
