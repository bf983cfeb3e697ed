#pragma once
// The last step of the process. A keyring thread still at work (a keyring stuck at its unlock
// prompt answers late, or never) would go on using what exit destroys: the log's queue, libsecret's
// and Qt's globals. While one is, the process ends without destroying anything, its log written
// first.

namespace harkwell {

class Keychain;

class ProcessEnd {
public:
    ProcessEnd() = delete;

    // Returns `status` for main() to return when no keyring work is under way; otherwise ends the
    // process here with it. `keychain` is the process's, never destroyed; none before it is made.
    static int finish(int status, Keychain* keychain);
};

}  // namespace harkwell
