/*
 * A clock whose now() is always zero, for code that takes a Clock.
 */
#pragma once
#include "platform/clock/Clock.h"
class FakeClock final : public Clock {
public:
    long now() const override { return 0; }
};
