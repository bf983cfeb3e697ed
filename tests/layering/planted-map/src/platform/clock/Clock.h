#pragma once
// An interface with a fake, which the map below calls Linux code only.
class Clock {
public:
    virtual ~Clock() = default;
    virtual long now() const = 0;
};
