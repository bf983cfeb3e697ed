#pragma once
// The last step of the process. A keyring thread still at work (a keyring stuck at its unlock
// prompt answers late, or never) would go on using what exit destroys: the log's queue, libsecret's
// and Qt's globals; so would a folder's poll still waiting on its disk (a file helper's child that
// a mount holds until it is killed), and the capture coordinator it runs for. While either is, the
// process ends without destroying anything, its log written first: everything they keep is on
// disk already.

namespace harkwell {

class CaptureCoordinator;
class Keychain;

class ProcessEnd {
public:
    ProcessEnd() = delete;

    // A quit signal (a logout's or shutdown's SIGTERM, Ctrl+C): every loop of the main thread ends
    // now, a question on screen included, and no window is asked to close (the settings window
    // would ask about its edits, which are not saved then). Main thread; logs the signal's name.
    static void quitOnSignal(int signal);

    // Returns `status` for main() to return when no keyring work or poll is under way; otherwise ends
    // the process here with it. `keychain` and `capture` are the process's, destroyed only after
    // main() returns; none before they are made.
    static int finish(int status, Keychain* keychain, const CaptureCoordinator* capture);
};

}  // namespace harkwell
