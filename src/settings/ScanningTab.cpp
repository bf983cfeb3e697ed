/*
 * Builds the Scanning tab as one FormSection with three number rows and a time-basis picker, each
 * bound to a field of the SettingsEditingCopy. The number rows are made by a local helper that
 * wires each field's valueEdited to a store function and returns the field, so each caller sets
 * its own range.
 */
#include "settings/ScanningTab.h"

#include "foundation/AppSettings.h"
#include "settings/FormSection.h"
#include "settings/NumberField.h"
#include "settings/SettingsEditingCopy.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace harkwell {

namespace {

QString choiceText(TimeBasis basis)
{
    switch (basis) {
    case TimeBasis::Modification:
        return QStringLiteral("Modified date (recommended)");
    case TimeBasis::Creation:
        return QStringLiteral("Created date");
    case TimeBasis::Either:
        return QStringLiteral("Either (most permissive)");
    }
    // Reached only for a value outside the enum, which gives that item an empty text.
    return {};
}

// A century: further back than any file's date, and still a day the calendar can count to.
constexpr double kLongestWindow = 36500;

}  // namespace

ScanningTab::ScanningTab(SettingsEditingCopy& copy, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* section = new FormSection(QStringLiteral("Scanning"), this);

    // Each row lays out the field, its unit and its reason line side by side; the lambda captures
    // by reference and is used only inside this constructor.
    auto numberRow = [&](const QString& label, NumberField::Kind kind, double value, const QString& name, const QString& unit,
                         std::function<void(double)> store) {
        auto* field = new NumberField(kind, 60, section);
        field->setObjectName(name);
        field->setValue(value);
        connect(field, &NumberField::valueEdited, this, std::move(store));
        auto* unitLabel = new QLabel(unit, section);
        FormSection::setTone(unitLabel, FormSection::Tone::Secondary);
        section->addRow(label, FormSection::row({field, unitLabel, field->reasonLine()}, section), field);
        return field;
    };
    numberRow(QStringLiteral("Refresh interval:"), NumberField::Kind::Decimal, copy.refreshInterval,
        QStringLiteral("refreshInterval"), QStringLiteral("seconds"), [&copy](double value) { copy.refreshInterval = value; })
        ->setRange(AppSettings::kShortestRefreshInterval, AppSettings::kLongestRefreshInterval);
    // A window of no days lists nothing, and the menu drops its Recent section for a negative one.
    numberRow(QStringLiteral("Menu window:"), NumberField::Kind::Integer, copy.recentDays, QStringLiteral("recentDays"),
        QStringLiteral("days"), [&copy](double value) { copy.recentDays = static_cast<int>(value); })
        ->setRange(1, kLongestWindow);
    // Same bounds as the menu window: at least one day and at most kLongestWindow.
    numberRow(QStringLiteral("Search index window:"), NumberField::Kind::Integer, copy.searchDays, QStringLiteral("searchDays"),
        QStringLiteral("days"), [&copy](double value) { copy.searchDays = static_cast<int>(value); })
        ->setRange(1, kLongestWindow);

    auto* basis = new QComboBox(section);
    basis->setObjectName(QStringLiteral("timeBasis"));
    for (TimeBasis choice : allTimeBases())
        basis->addItem(choiceText(choice), static_cast<int>(choice));
    // The items carry the basis as an int, and the saved basis is selected by that value.
    basis->setCurrentIndex(basis->findData(static_cast<int>(copy.timeBasis)));
    // activated fires only on the user's choice, so setting the index above writes nothing back to
    // the copy.
    connect(basis, &QComboBox::activated, this,
        [&copy, basis](int index) { copy.timeBasis = static_cast<TimeBasis>(basis->itemData(index).toInt()); });
    section->addRow(QStringLiteral("Time basis:"), basis);

    section->setFooter(QStringLiteral("Modified is best for synced vaults (Dropbox, Nextcloud) -- creation dates can carry "
                                      "over from the originating machine."));
    layout->addWidget(section);
    layout->addStretch(1);
}

}  // namespace harkwell
