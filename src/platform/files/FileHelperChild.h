#pragma once
// The child side of FileHelper: started as `<program> FileHelper::kOption <parent's pid> [<where the
// parent's codec module opens>]`, it answers one call after another, each a line of FileHelperWire
// words on standard input (a socket, which also carries the descriptor a copy writes into), on
// standard output in FileHelperWire's lines, each answer ended by FileHelperWire::kEnd. It dies with
// the process that started it, so a child held by a mount that stopped answering ends as soon as the
// mount answers, whoever is left to wait.

#include <QByteArray>
#include <QList>

namespace harkwell {

class FileHelperChild {
public:
    // The exit status: 0 once the parent closed its end, 2 for a parent that is not the one named,
    // or for words that name no call.
    static int run(const QList<QByteArray>& words);
};

}  // namespace harkwell
