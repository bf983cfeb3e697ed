// Names two threads; the map below knows one of them and one the code no longer has.
void startWorkers()
{
    ThreadName::set("hw.low.work");
    ThreadName::set("hw.low.other");
}
