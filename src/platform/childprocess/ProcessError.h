#pragma once
// Why a child process did not run: a text to show, and, when the system refused to start it, the
// system's error, so that a caller whose program the user knows by another name can say it in words
// the user can act on.

#include <QByteArray>
#include <QString>

#include <optional>

namespace harkwell {

struct ProcessError {
    QString text;        // user-facing: the program and the system's reason
    int startError = 0;  // the errno of a start the system refused, else 0

    // "Could not start <program>: <the system's text>", with the error kept.
    static ProcessError notStarted(const QByteArray& program, int error);

    // The failure of a part of harkwell the user knows as `what` ("the file helper"), run from
    // harkwell's own program file: "<what> could not start: <what it means> (<the system's text>)".
    // A limit the user can lift or an update that removed the program file is said in words, with
    // what to do where a step helps; any other refusal keeps the system's text alone, and an error
    // that is no refused start keeps its own text.
    QString startFailureOf(const QString& what) const;

    // A limit of harkwell's or of the computer's that refused a file's call with `error` (EMFILE,
    // ENFILE, ENOMEM), in words and with the system's text: "harkwell has too many files open (Too
    // many open files)". Nothing for any other error: that one is the file's or its disk's.
    static std::optional<QString> limitReached(int error);
};

}  // namespace harkwell
