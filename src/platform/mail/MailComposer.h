#pragma once
// A new message in the user's mail program with files attached, for the user to address and send.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace harkwell {

struct MailError {
    QString text;  // user-facing: why no message was composed
};

class MailComposer {
public:
    // Nothing once the mail program has the message, else why not.
    using Answered = std::function<void(const std::optional<MailError>& failure)>;

    virtual ~MailComposer() = default;

    // Hands the message over and returns at once; `answered`, when given, runs later on the
    // calling (main) thread with the outcome.
    virtual void compose(
        const QStringList& attachments, const std::optional<QString>& subject = std::nullopt, Answered answered = {})
        = 0;
};

}  // namespace harkwell
