#pragma once
// Planted: a library that makes its own shared object, and one that keeps one installed.

#include <QStringList>

class Registry {
public:
    static Registry& shared();
    static void install(Registry& registry);
    // Constant data is not a service.
    static const QStringList& names();
};
