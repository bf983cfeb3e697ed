// Returns a fixed worker count of two, after asserting that the caller is on the main thread.
int workers()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    return 2;
}
