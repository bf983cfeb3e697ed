#pragma once
// The recorder's lines in the application log, under one prefix whichever class writes them.

#include <QString>

namespace harkwell::RecorderLog {

// Any thread.
void write(const QString& message);

}  // namespace harkwell::RecorderLog
