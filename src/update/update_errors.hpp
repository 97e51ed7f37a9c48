#pragma once
// Keys of the update failures' texts in the interface's `update` namespace.
// The interface shows the text in the user's language; the cause is logged.
#include <string_view>

namespace pmx::update::errors {

inline constexpr std::string_view kFetch = "error.fetch";
inline constexpr std::string_view kFeedInvalid = "error.feedInvalid";
inline constexpr std::string_view kNoPlatform = "error.noPlatform";
inline constexpr std::string_view kInsecure = "error.insecure";
inline constexpr std::string_view kDownload = "error.download";
inline constexpr std::string_view kTooLarge = "error.tooLarge";
inline constexpr std::string_view kSignature = "error.signature";
inline constexpr std::string_view kNotADeb = "error.notDeb";
inline constexpr std::string_view kOtherPackage = "error.otherPackage";
inline constexpr std::string_view kOtherArchitecture = "error.otherArchitecture";
inline constexpr std::string_view kOtherRelease = "error.otherRelease";
inline constexpr std::string_view kVersionMismatch = "error.versionMismatch";
inline constexpr std::string_view kNotNewer = "error.notNewer";
inline constexpr std::string_view kCancelled = "error.cancelled";
inline constexpr std::string_view kWrongPassword = "error.wrongPassword";
inline constexpr std::string_view kAuthFailed = "error.authFailed";
inline constexpr std::string_view kNotAllowed = "error.notAllowed";
inline constexpr std::string_view kNoAdminRights = "error.noAdminRights";
inline constexpr std::string_view kInstallFailed = "error.installFailed";
inline constexpr std::string_view kNotInstalled = "error.notInstalled";
inline constexpr std::string_view kDependsUnmet = "error.dependsUnmet";
inline constexpr std::string_view kConfigureFailed = "error.configureFailed";
// What is missing is in none of the machine's package sources ("unavailable").
inline constexpr std::string_view kDependsUnavailable = "error.dependsUnavailable";
inline constexpr std::string_view kConfigureUnavailable = "error.configureUnavailable";
// The machine has no package lists yet: the command is apt-get update.
inline constexpr std::string_view kDependsNoLists = "error.dependsNoLists";
inline constexpr std::string_view kHelperMissing = "error.helperMissing";
inline constexpr std::string_view kNotPackaged = "error.notPackaged";
inline constexpr std::string_view kOutsidePackage = "error.outsidePackage";
inline constexpr std::string_view kAlreadyTried = "error.alreadyTried";
inline constexpr std::string_view kAlreadyFailed = "error.alreadyFailed";
inline constexpr std::string_view kInvalidHandle = "error.invalidHandle";
inline constexpr std::string_view kTimedOut = "error.timedOut";
inline constexpr std::string_view kAccountLocked = "error.accountLocked";
// With its failed logins ("failures") and the minutes until it may try again ("count").
inline constexpr std::string_view kAccountLockedFor = "error.accountLockedFor";
inline constexpr std::string_view kBusy = "error.busy";

}  // namespace pmx::update::errors
