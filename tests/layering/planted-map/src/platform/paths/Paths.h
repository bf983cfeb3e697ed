#pragma once
// A folder the map leaves out.
struct Paths {
    static const char* home();
};
