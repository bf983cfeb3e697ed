#pragma once
// xdg-email from xdg-utils, which hands the message to the desktop's mail program. Its exit says
// whether a mail program took the message (3: none is set up); one that is still running after
// kTakenAfter has started the mail program in its place, which may stay open long after, and
// counts as taken. Absent on a desktop without xdg-utils, where nothing is composed.

#include "platform/mail/MailComposer.h"

#include <chrono>

namespace harkwell {

class XdgEmailComposer final : public MailComposer {
public:
    static constexpr std::chrono::milliseconds kTakenAfter{std::chrono::seconds(2)};

    void compose(
        const QStringList& attachments, const std::optional<QString>& subject = std::nullopt, Answered answered = {}) override;
    // What xdg-email's exit status `code` says, in the user's words.
    static QString reasonFor(int code);
};

}  // namespace harkwell
