/*
 * Builds web links from the link root, a language segment picked from the system's UI languages,
 * and a page path.
 */
#include "app/HarkwellLinks.h"

#include "platform/identity/Identity.h"

#include <QLocale>

namespace harkwell {

QString HarkwellLinks::languageSegment(const QStringList& preferredLanguages)
{
    // Only the first language counts: "sv-SE" first gives sv, while an empty list or "en" first
    // gives en.
    if (!preferredLanguages.isEmpty() && preferredLanguages.first().startsWith(QLatin1String("sv")))
        return QStringLiteral("sv");
    return QStringLiteral("en");
}

QUrl HarkwellLinks::productPage()
{
    return QUrl(QLatin1String(identity::kLinkRoot) + languageSegment(QLocale::system().uiLanguages()) + QStringLiteral("/mac/"));
}

QUrl HarkwellLinks::setupGuide()
{
    return QUrl(
        QLatin1String(identity::kLinkRoot) + languageSegment(QLocale::system().uiLanguages()) + QStringLiteral("/onboarding/"));
}

}  // namespace harkwell
