// Every sentence the updates library and corvane-updater show a person, in this computer's
// words: the update status the host app shows (kept in "update-status.json" as it was last shown),
// why a Corvane folder or an update was refused, and the updater's own lines. Record keys, wire
// values and error codes are not here.
#pragma once

#include <string>
#include <string_view>

namespace corvane::updates {

// The update status's message, from before the first check to an installed update.
inline constexpr std::string_view notCheckedMessage = "Updates have not been checked yet.";
inline constexpr std::string_view checkingMessage = "Checking for updates…";
inline constexpr std::string_view availableMessage =
    "An update is available. Installation waits until no terminals or iPhones are using this "
    "computer.";
inline constexpr std::string_view upToDateMessage = "Corvane is up to date.";
inline constexpr std::string_view checkFailedMessage =
    "Couldn’t check for updates. Try again later.";
inline constexpr std::string_view downloadingMessage = "Downloading the update…";
inline constexpr std::string_view waitingMessage =
    "Update downloaded. Waiting until no Corvane terminals or iPhones are using this computer.";
inline constexpr std::string_view installingMessage = "Updating Corvane…";
inline constexpr std::string_view approvalMessage =
    "This update needs your approval. Choose Update Now when no terminals or iPhones are using "
    "this computer.";
inline constexpr std::string_view automaticOffMessage =
    "An update is available. Automatic installation is off.";
inline constexpr std::string_view installFailedMessage =
    "Couldn’t install the update. Try again later.";
inline constexpr std::string_view updatedMessage = "Corvane has been updated.";

// The update feed.
// Shown instead of a check's outcome in a build without a feed.
inline constexpr std::string_view noUpdateFeedSentence = "This build has no update feed.";
inline constexpr std::string_view updateFeedInvalidSentence = "The update feed is not valid.";

// A Corvane folder checked against its signed manifest. An entry's sentence names the entry by
// its path relative to the folder, in quotes, or "The folder" for the folder as a whole.
inline constexpr std::string_view manifestMissingSentence = "The folder has no signed manifest.";
inline constexpr std::string_view manifestNotSignedSentence =
    "The folder's manifest is not signed by Corvane.";
inline constexpr std::string_view manifestPathOutsideSentence =
    "The folder's manifest names a path outside its folder.";
inline constexpr std::string_view manifestLinkOutsideSentence =
    "The folder's manifest names a link outside its folder.";
std::string entryMissingSentence(std::string_view path);
std::string entryUnlistedSentence(std::string_view path);
std::string entryChangedSentence(std::string_view path);
std::string entryRefusedSentence(std::string_view path);
inline constexpr std::string_view folderCheckTimedOutSentence =
    "The folder could not be checked in time.";
inline constexpr std::string_view folderNotCheckedSentence = "The folder could not be checked.";

// An update archive's refusals.
inline constexpr std::string_view archiveNotUnpackedSentence =
    "The update archive could not be unpacked.";
inline constexpr std::string_view archiveInvalidSentence = "The update archive is not valid.";
inline constexpr std::string_view archiveTooManyEntriesSentence =
    "The update archive holds too many entries.";
inline constexpr std::string_view archiveHardLinkSentence = "The update archive holds a hard link.";
inline constexpr std::string_view archiveRefusedKindSentence =
    "The update archive holds an entry of a refused kind.";
inline constexpr std::string_view archiveSetIDProgramSentence =
    "The update archive holds a set-user-ID or set-group-ID program.";
inline constexpr std::string_view archiveLinkOutsideSentence =
    "The update archive holds a link outside its folder.";
inline constexpr std::string_view archiveTooLargeSentence = "The update archive is too large.";
inline constexpr std::string_view archiveAbsolutePathSentence =
    "The update archive holds an absolute path.";
inline constexpr std::string_view archivePathOutsideSentence =
    "The update archive holds a path outside its folder.";
// The archive's entry that could not be written, with libarchive's words for why.
std::string archiveNotUnpackedBecause(std::string_view reason);

// The terminal servers the owner's terminals run, looked up before an update or an uninstall.
inline constexpr const char* unsafeTerminalSocketDirectory = "Unsafe terminal socket directory";

// corvane-updater's failures, each one line on its standard error after "error: ".
inline constexpr std::string_view updaterUsageSentence =
    "usage: corvane-updater FOLDER --user-agent-name NAME (--probe | --check-immediately "
    "[--interactive])";
inline constexpr std::string_view noBuildNumberSentence = "The Corvane folder has no build number.";
inline constexpr std::string_view noUpdateChannelSentence =
    "The Corvane folder names no update channel.";
std::string noFeedForChannelSentence(std::string_view channel);
inline constexpr std::string_view feedNotReadSentence = "The update feed could not be read.";
inline constexpr std::string_view feedNotSignedSentence =
    "The update feed is not signed by Corvane.";
inline constexpr std::string_view feedForAnotherProductSentence =
    "The update feed is for another product.";
inline constexpr std::string_view updateNotDownloadedSentence =
    "The update could not be downloaded.";
inline constexpr std::string_view downloadMismatchSentence =
    "The downloaded update does not match the update feed.";
inline constexpr std::string_view downloadOtherBuildSentence =
    "The downloaded update is not the build the update feed names.";
inline constexpr std::string_view folderNotReplaceableHereSentence =
    "The Corvane folder cannot be replaced here.";
inline constexpr std::string_view folderNotReplacedSentence =
    "The Corvane folder could not be replaced.";
inline constexpr std::string_view previousFolderNotTrashedSentence =
    "The previous Corvane folder could not be moved to the Trash.";

}  // namespace corvane::updates
