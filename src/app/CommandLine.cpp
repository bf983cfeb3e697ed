/*
 * Turns the launch arguments into one of three outcomes (help, version, or an optional app action)
 * and a usage error, and supplies the help and version texts. Parsing stops at the first argument
 * that settles the outcome: "--help --bogus" gives help, while "--bogus --help" gives an error.
 * Single-dash options, and a bare word right after one, are left to Qt. The list must not hold the
 * program's own path, since a first bare word is reported as unexpected.
 */
#include "app/CommandLine.h"

#include "platform/identity/Identity.h"

#include <utility>

namespace harkwell {

namespace {

// The only actions a "--name" flag can ask for; each is matched by its AppActions::name.
constexpr AppAction kFlagActions[]
    = {AppAction::Search, AppAction::Record, AppAction::Settings, AppAction::Menu, AppAction::Quit};

// Every usage error ends with the same pointer to --help on a line of its own.
CommandLine invalid(const QString& text)
{
    CommandLine result;
    result.mode = CommandLine::Mode::Invalid;
    result.error = text + QStringLiteral("\nTry 'harkwell --help' for more information.");
    return result;
}

}  // namespace

CommandLine CommandLine::parse(const QStringList& arguments)
{
    CommandLine result;
    QString previous;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            return CommandLine{Mode::Help, std::nullopt, {}};
        if (argument == QLatin1String("--version"))
            return CommandLine{Mode::Version, std::nullopt, {}};
        // Keeps the argument before this one. A bare word that follows "-style" is Qt's value, but
        // one that follows "--record" is an error.
        const QString before = std::exchange(previous, argument);
        if (!argument.startsWith(QLatin1Char('-'))) {
            // The value of one of Qt's own options (-platform xcb, -style Fusion) is Qt's.
            if (before.startsWith(QLatin1Char('-')) && !before.startsWith(QLatin1String("--")))
                continue;
            // "harkwell search" would otherwise start, or show the menu, and do nothing asked.
            const QString hint
                = AppActions::fromName(argument) ? QStringLiteral(" (did you mean '--%1'?)").arg(argument) : QString();
            // "harkwell search" gets the hint "(did you mean '--search'?)"; a word that is no
            // action name gets none.
            return invalid(QStringLiteral("harkwell: unexpected argument '%1'%2").arg(argument, hint));
        }
        // Qt's own options.
        if (!argument.startsWith(QLatin1String("--")))
            continue;
        // Compares the text after "--" with each action's name, so "--record" gives Record.
        std::optional<AppAction> action;
        for (const AppAction candidate : kFlagActions)
            if (argument.mid(2) == AppActions::name(candidate))
                action = candidate;
        if (!action)
            return invalid(QStringLiteral("harkwell: unrecognised option '%1'").arg(argument));
        // The same flag twice ("--menu --menu") is accepted; two different actions are not.
        if (result.action && result.action != action)
            return invalid(QStringLiteral("harkwell: one action at a time"));
        result.action = action;
    }
    // With no action flag, the action stays empty.
    return result;
}

QString CommandLine::helpText()
{
    return QStringLiteral("Usage: harkwell [OPTION]\n"
                          "Turns spoken audio into markdown notes in your notes vault, from the tray.\n"
                          "\n"
                          "Without an option, starts harkwell, or shows the menu of the one already running.\n"
                          "Each action is done by the running harkwell, which is started first if need be.\n"
                          "\n"
                          "  --search     show or hide the vault search panel\n"
                          "  --record     start a recording, or bring the one under way forward\n"
                          "  --settings   open the settings window\n"
                          "  --menu       show the menu\n"
                          "  --quit       quit the running harkwell\n"
                          "  --help       print this help and exit\n"
                          "  --version    print the version and exit\n");
}

QString CommandLine::versionText()
{
    // The application name, version and build number from identity, ending in a newline.
    return QStringLiteral("%1 %2 (build %3)\n")
        .arg(QLatin1String(identity::kApplicationName), QLatin1String(identity::kVersion), QLatin1String(identity::kBuildNumber));
}

}  // namespace harkwell
