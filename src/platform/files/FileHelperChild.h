#pragma once
// The child side of FileHelper: one call, asked by the words after FileHelper::kOption, answered on
// standard output in FileHelperWire's lines. It dies with the process that started it, so a child
// held by a mount that stopped answering ends as soon as the mount answers, whoever is left to wait.

#include <QByteArray>
#include <QList>

namespace harkwell {

class FileHelperChild {
public:
    // The exit status: 0 once the call was answered (its failures included), 2 for words that
    // name no call.
    static int run(const QList<QByteArray>& words);
};

}  // namespace harkwell
