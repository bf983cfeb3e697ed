#pragma once
// The service's API base URL as the window reads it from a text field: a text forms a base URL
// only when it is a complete absolute web address; a blank text means the service's default.

#include <QString>
#include <QUrl>

#include <optional>

namespace harkwell {

class ServiceAddress {
public:
    // A valid absolute http or https URL with a host; nothing for an empty or partial text.
    static std::optional<QUrl> parse(const QString& text);
    static QUrl defaultBaseUrl();
    // The pairing's address, the one uploads use once the field is saved: the edited text trimmed
    // of blanks when it forms a URL, the default when it is blank, and nothing when it is neither.
    static std::optional<QUrl> resolvedBaseUrl(const QString& edited);
    // Why the edited text is no base URL; nothing for one, or for a blank text.
    static std::optional<QString> problem(const QString& edited);
};

}  // namespace harkwell
