/*
 * Turns the text of the service-address field into a base URL. Text that is blank after trimming
 * spaces and tabs resolves to the built-in default. Other text must parse strictly as an absolute
 * http or https URL with a host, or it resolves to nothing. problem() works from that same
 * resolution, so a text is refused exactly when resolvedBaseUrl() yields nothing.
 */
#include "settings/ServiceAddress.h"

#include "platform/identity/Identity.h"
#include "settings/SettingsEditingCopy.h"

namespace harkwell {

std::optional<QUrl> ServiceAddress::parse(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QUrl ServiceAddress::defaultBaseUrl() { return QUrl(QString::fromLatin1(identity::kDefaultMirelonBaseUrl)); }

std::optional<QUrl> ServiceAddress::resolvedBaseUrl(const QString& edited)
{
    const QString text = SettingsEditingCopy::trimBlanks(edited);
    if (text.isEmpty())
        return defaultBaseUrl();
    return parse(text);
}

std::optional<QString> ServiceAddress::problem(const QString& edited)
{
    if (resolvedBaseUrl(edited))
        return std::nullopt;
    return QStringLiteral("Not a web address: it needs http:// or https:// and a host, as in %1. Leave it blank for the "
                          "default.")
        .arg(defaultBaseUrl().toString());
}

}  // namespace harkwell
