#pragma once
// Whether the desktop's display answers, asked before the application's windows are made: Qt ends
// the process with an abort when its platform cannot connect, which from a text console or an SSH
// session would print a misleading hint and leave the single-instance lock behind.

#include <QString>

#include <expected>

namespace harkwell {

class DisplayReach {
public:
    DisplayReach() = delete;

    // Fine when a Wayland compositor or an X server answers, or when Qt is told to use a platform
    // that needs neither (offscreen); else the user-facing reason.
    static std::expected<void, QString> check();

    static bool waylandAnswers(const QString& display);
    static bool x11Answers(const QByteArray& display);
};

}  // namespace harkwell
