#pragma once
// Where a run over many items stands — a back-fill sync of the account's transcripts, a retry of
// the captures whose upload never happened — for the settings sheet that words it.

#include "service/ClientError.h"

#include <QString>

#include <optional>

namespace harkwell {

struct BatchProgress {
    // Gathering: the items are being listed; Working: one after the other; Failed: the list could
    // not be had.
    enum class Kind { Gathering, Working, Finished, Failed };
    Kind kind = Kind::Gathering;
    // Working: items done so far out of those to do, and what names the one under way (a title, an
    // id), when it has a name.
    int done = 0;
    int total = 0;
    std::optional<QString> current;
    // Finished.
    int succeeded = 0;
    int skipped = 0;
    int failed = 0;
    // Failed: why the items could not be listed.
    std::optional<ClientError> error;

    static BatchProgress gathering() { return {}; }
    static BatchProgress working(int done, int total, std::optional<QString> current);
    static BatchProgress finished(int succeeded, int skipped, int failed);
    static BatchProgress gatheringFailed(ClientError error);

    friend bool operator==(const BatchProgress&, const BatchProgress&) = default;
};

}  // namespace harkwell
