#pragma once
// Who harkwell is to the system: identifiers, its predecessor's, the service's default address.

#include "platform/identity/BuildInfo.h"

namespace harkwell::identity {

// Also the device token's keychain service, the user-defaults domain and the notification app name.
inline constexpr char kBundleIdentifier[] = "app.harkwell.Harkwell";
inline constexpr char kApplicationName[] = "harkwell";
inline constexpr char kProductPrefix[] = "harkwell";
// What it does, in a line: the comment of its desktop entries (the installed one says the same).
inline constexpr char kSummary[] = "Turn spoken audio into markdown notes in your notes vault";

inline constexpr char kPredecessorBundleIdentifier[] = "app.corvale.Corvale";
inline constexpr char kPredecessorKeychainService[] = "corvale.mirelon";

inline constexpr char kDefaultMirelonBaseUrl[] = "https://api.mirelon.example/api/v1";
inline constexpr char kLinkRoot[] = "https://harkwell.example/";

inline constexpr char kVersion[] = HARKWELL_VERSION;
inline constexpr char kBuildNumber[] = HARKWELL_BUILD_NUMBER;

}  // namespace harkwell::identity
