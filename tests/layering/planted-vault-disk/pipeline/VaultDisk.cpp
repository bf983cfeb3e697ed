// The one place allowed to probe.
bool answers() { return !FrozenMounts::isFrozen(vault, stuck, runner); }
