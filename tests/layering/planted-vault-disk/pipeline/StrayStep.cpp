// A step that asks on its own: planted.
void step()
{
    if (!FrozenMounts::isFrozen(vault, stuck, runner))
        write();
}
