#pragma once
// Linux code only, as the map says: a class with members defaulted to zero is no interface.
class Queue {
public:
    int depth = 0;
};
