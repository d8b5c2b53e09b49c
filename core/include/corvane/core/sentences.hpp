// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here. A sentence with "%lld" or "%@"
// placeholders is the key of its text in the "CorvaneCore" table: callers show it as
// localized(sentences::table, key, values…), which fills them in order; most fixed sentences go
// through the same lookup.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core::sentences {

// The table every sentence of this library is looked up in.
inline constexpr std::string_view table = "CorvaneCore";

// Agent integrations: the detail line of each status the host app lists.
inline constexpr std::string_view integrationStateUnwritable =
    "Cannot write integration ownership state.";
// Each constant is a view of a string literal, which lives as long as the program, so a caller may
// keep the view without copying the text. The view itself holds only a pointer and a length.
inline constexpr std::string_view integrationLockUnavailable = "Cannot lock integration state.";
inline constexpr std::string_view integrationRefreshRunning =
    "Another integration refresh is running.";
// Reports an entry that was left as it stood, as integrationConfigurationPreserved does for a
// whole configuration. Neither wording claims that a registration took place, unlike
// integrationRegistered and integrationRegisteredNow.
inline constexpr std::string_view integrationUserEntryPreserved =
    "Existing user-owned entry was preserved.";
inline constexpr std::string_view integrationHandshakeFailed =
    "Bundled MCP handshake failed. Reinstall or update Corvane.";
inline constexpr std::string_view integrationProviderMissing =
    "Skill is ready. Install the provider, then Refresh.";
inline constexpr std::string_view integrationConfigurationPreserved =
    "Configuration was preserved. Check provider configuration and Refresh.";
inline constexpr std::string_view integrationProviderDisablesCorvane =
    "Provider configuration explicitly disables Corvane.";
inline constexpr std::string_view integrationRegistered = "Registered for new agent sessions.";
inline constexpr std::string_view integrationDisabled = "Automatic integration is disabled.";
// Differs from integrationRegistered by telling the person to start a new session. The two are
// separate lookup keys, so rewording one leaves the other as it is.
inline constexpr std::string_view integrationRegisteredNow =
    "Registered. Start a new agent session to discover Corvane.";
// Covers two results at once: the registration is gone and automatic integration is off.
// integrationDisabled states only the second, so it does not tell the reader that anything was
// removed.
inline constexpr std::string_view integrationRegistrationRemoved =
    "Owned registration removed. Automatic integration is disabled.";
inline constexpr std::string_view integrationNotSetUp =
    "Not set up yet. Setting up everything adds it for new agent sessions.";
inline constexpr std::string_view codexHooksTrusted = "Codex runs Corvane's hooks without asking.";
// The compiler joins these adjacent literals with nothing between them, so the space before each
// closing quote is what separates "hooks" from "and" and "your" from "answers". The number of
// hooks is fixed wording here, not a filled value, and has to be edited by hand if the set of
// hooks changes.
inline constexpr std::string_view codexHooksNeedReview =
    "Codex asks you once to trust Corvane's hooks. In the first Codex terminal choose Review hooks "
    "and trust Corvane's five hooks; without them the phone cannot show Codex's turns or type your "
    "answers into it.";
inline constexpr std::string_view codexHooksTrustRemoved =
    "Codex no longer runs Corvane's hooks without asking.";
// The opposite outcome to codexHooksTrustRemoved: the trust is still in place after an attempt to
// end it, so the sentence asks for another Refresh.
inline constexpr std::string_view codexHooksTrustKept =
    "Codex still trusts Corvane's hooks. Refresh to try again.";
inline constexpr std::string_view integrationOwnershipUnsaved = "Could not save ownership state.";

// Pairing and signing in: the phone's invitation, its credentials and the computer's identity.
inline constexpr std::string_view pairingCodeInvalid =
    "This is not a valid Corvane pairing QR code.";
inline constexpr std::string_view pairingVersionUnsupported =
    "This Corvane pairing version is not supported.";
inline constexpr std::string_view pairingHostNotPrivate =
    "The pairing QR does not contain a private home address.";
inline constexpr std::string_view pairingPortInvalid =
    "The pairing QR contains an invalid host port.";
inline constexpr std::string_view pairingCredentialInvalid =
    "The pairing QR contains an invalid credential.";
inline constexpr std::string_view deviceSigningKeyInvalid = "The device signing key is invalid.";
inline constexpr std::string_view pairedHostIdentityInvalid =
    "The paired host identity is invalid.";
inline constexpr std::string_view deviceIdentifierMismatch =
    "The device identifier does not match its signing key.";
inline constexpr std::string_view authenticationChallengeFailed =
    "Corvane could not create a valid authentication challenge.";
// States three conditions in one sentence: the name is not empty, has no control characters and
// has no bidirectional overrides. Such an override can make a name display in a different order
// from the one in which its characters are stored.
inline constexpr std::string_view phoneNameInvalid =
    "Enter a nonempty iPhone name without control characters or bidirectional overrides.";
// The placeholder takes a signed 64-bit integer, so a negative code keeps its sign: -1 is shown as
// "(-1)". Text such as an error name does not fit this slot.
inline constexpr std::string_view identityStoreFailed =
    "Corvane could not use its identity store (%lld).";
inline constexpr std::string_view identityNotFound = "Corvane has no stored host identity.";
inline constexpr std::string_view identityPreparationRequired =
    "Prepare identity access in Corvane Settings before creating a new identity.";
inline constexpr std::string_view identityAlreadyExists =
    "A protected Corvane identity already exists and cannot be replaced by provisioning.";
inline constexpr std::string_view identityInvalid = "The stored Corvane host identity is invalid.";
// Says both that the check of the migrated identity failed and that the original still exists. It
// is therefore only true where the original has not been deleted before the check.
inline constexpr std::string_view identityMigrationUnverified =
    "The migrated host identity could not be verified. The original is retained.";

// Connecting: the phase shown beside the connection, and why a connection failed.
inline constexpr std::string_view phaseNotConfigured = "Not configured";
inline constexpr std::string_view phaseLocked = "Locked";
inline constexpr std::string_view phaseReady = "Ready";
inline constexpr std::string_view phaseConnecting = "Connecting";
inline constexpr std::string_view phaseConnected = "Connected";
inline constexpr std::string_view phaseUnavailable = "Unavailable";
// A plain pointer to zero-terminated text, as are tunnelDidNotStart and handshakeNotProven, while
// the neighbouring constants are views. Using == on two such pointers compares addresses, not
// characters; wrap one in a string_view to compare the text. Making one from the pointer counts
// the characters up to the terminator.
inline constexpr const char* hostUnreachableWithoutTunnel =
    "Your computer is not reachable on this network. Set up Remote Access in Settings to connect "
    "from outside its network.";
inline constexpr const char* tunnelDidNotStart = "The app-local WireGuard device did not start.";
// Separates a host that answered from one that could not be reached: here there was a reply, but
// it did not prove the authenticated connection. hostUnreachableWithoutTunnel is for the case
// without network reach.
inline constexpr const char* handshakeNotProven =
    "The host answered, but the authenticated connection was not proven.";
inline constexpr std::string_view clockSkewTitle = "Check this iPhone's clock";
// Belongs with clockSkewTitle. The path through Settings is part of the text and uses the phone's
// own menu names, so it has to follow them if they change.
inline constexpr std::string_view clockSkewMessage =
    "This iPhone's clock is too far from the computer's clock for it to accept a connection. Turn "
    "on Settings > General > Date & Time > Set Automatically, then connect again.";
inline constexpr std::string_view clientTooOldTitle = "Update Corvane on this iPhone";
inline constexpr std::string_view clientTooOldMessage =
    "The computer needs a newer Corvane on this iPhone. Install the current iPhone app, then "
    "connect again.";
// Repeats the first sentence of clientTooOldMessage word for word and leaves out the instruction.
// The two strings are not built from each other, so a change to the shared words has to be made in
// both.
inline constexpr std::string_view clientTooOldShortMessage =
    "The computer needs a newer Corvane on this iPhone.";
inline constexpr std::string_view localNetworkDeniedTitle = "Allow Local Network Access";
inline constexpr std::string_view localNetworkDeniedMessage =
    "Allow Local Network access in Settings > Corvane, then connect again.";
inline constexpr std::string_view invitationUnavailableTitle = "Pairing Code Unavailable";
inline constexpr std::string_view invitationUnavailableMessage =
    "Create a new invitation in Corvane on the computer, then scan its code.";

// Notifications: the names of the kinds of notification the phone lets a person choose.
inline constexpr std::string_view notifyAttention = "Agent Needs Attention";
inline constexpr std::string_view notifyFinished = "Agent Turn Finished";
inline constexpr std::string_view notifyFailed = "Agent Failed";
inline constexpr std::string_view notifyMessage = "Agent Messages";
inline constexpr std::string_view notifyContentReady = "Links and Sites Ready";
inline constexpr std::string_view notifyTransferFailed = "Transfer Failed";
inline constexpr std::string_view notifyConnectionIssue = "Connection Issue";
inline constexpr std::string_view notifyConnectionRestored = "Connection Restored";

// Interactions: an agent's form that the phone shows, and what is wrong with an answer.
inline constexpr std::string_view interactionComponentsInvalid =
    "This interaction contains unsupported or repeated components.";
inline constexpr std::string_view interactionComponentNotLayout =
    "A non-layout component cannot contain fields or actions.";
inline constexpr std::string_view interactionPlacementInvalid =
    "Inputs and actions need native placement.";
inline constexpr std::string_view interactionFieldMissing = "A field definition is missing.";
inline constexpr std::string_view interactionActionMissing = "An action definition is missing.";
inline constexpr std::string_view interactionDocumentInvalid =
    "Unsupported or invalid interaction document.";
inline constexpr std::string_view interactionTooLarge =
    "This interaction exceeds the document size limit.";
inline constexpr std::string_view interactionFieldUnsupported =
    "This interaction uses an unsupported field.";
inline constexpr std::string_view interactionActionUnsupported =
    "This interaction uses an unsupported action.";
inline constexpr std::string_view answerNeedsText = "Enter text.";
inline constexpr std::string_view answerRequired = "A value is required.";
// Takes the minimum length as an integer; with 3 it reads "Enter at least 3 characters." The limit
// is the value to pass, not the length of the answer that was refused.
inline constexpr std::string_view answerTooShort = "Enter at least %lld characters.";
inline constexpr std::string_view answerTooLong = "Use at most %lld characters.";
inline constexpr std::string_view answerNeedsNumber = "Enter a number.";
// Takes its bound as text, unlike the integer limits of answerTooShort and answerTooLong, so the
// caller decides how the number is written. A bound of 0.5 can be shown this way, which an integer
// placeholder could not do.
inline constexpr std::string_view answerBelowMinimum = "Use at least %@.";
inline constexpr std::string_view answerAboveMaximum = "Use at most %@.";
// Three refusals about choices stand close together: this one and answerNotAvailableOption speak
// of a choice outside the offered ones, while answerNeedsOption asks for a choice to be made. Each
// is its own key, however similar the words.
inline constexpr std::string_view answerNotAnOption = "Choose from the options.";
inline constexpr std::string_view answerNeedsOption = "Choose an option.";
inline constexpr std::string_view answerNotAvailableOption = "Choose from the available options.";
inline constexpr std::string_view answerNeedsOnOrOff = "Choose on or off.";
inline constexpr std::string_view fieldNeedsNewerVersion =
    "This field needs a newer Corvane version.";

// Files: the name the phone shows for the root folder of this computer's file system.
inline constexpr std::string_view rootFolderName = "Computer";

// Files: refusals of the phone's file requests, and what happened to a save.
inline constexpr std::string_view fileRequestInvalid = "The file request is invalid.";
// The limit is written into the words, so the sentence does not follow a change to the limit that
// is enforced. 250 MiB is 250 × 1,048,576 = 262,144,000 bytes.
inline constexpr std::string_view fileTooLarge = "Open regular documents up to 250 MiB.";
inline constexpr std::string_view fileAccessDenied =
    "The computer denied access to this file. Check its permissions on the computer.";
inline constexpr std::string_view fileGone =
    "This file is no longer at this place on the computer.";
inline constexpr std::string_view fileNameTaken = "A file with that name already exists.";
inline constexpr std::string_view filesOff =
    "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.";
inline constexpr std::string_view fileNotRegular = "This item is not a regular file or folder.";
inline constexpr std::string_view locationNotFolder = "This location is not a folder.";
inline constexpr std::string_view fileChangedWhileDownloading =
    "The file on the computer changed while downloading. Open it again.";
inline constexpr std::string_view folderProtected =
    "This folder cannot be moved or deleted from the iPhone.";
inline constexpr std::string_view folderIntoItself = "A folder cannot be moved into itself.";
// The curly quotes are not ASCII and take three bytes each in UTF-8, so size() counts bytes and
// not characters: this template has 26 characters but 30 bytes. Cutting such a sentence at an
// arbitrary byte could split a quote.
inline constexpr std::string_view nameTakenThere = "“%@” already exists there.";
inline constexpr std::string_view fileReadOnly = "This file on the computer is read-only.";
// The sentences about a clash while saving differ by when the other change was seen: before the
// save here, during it in writtenDuringSave and immediately after it in fileChangedAfterSave. They
// also promise different things: fileChangedAfterSave says the draft is kept, while
// writtenDuringSave says both versions are retained on the computer.
inline constexpr std::string_view fileChangedBeforeSave =
    "This file changed on the computer. Review both versions before saving.";
inline constexpr std::string_view saveNotPrepared =
    "This save has not been prepared on the computer.";
inline constexpr std::string_view saveConflicted =
    "This save conflicted with an edit on the computer. Both versions are retained.";
// Promises that the phone's draft survives, so it suits only a path that leaves that draft in
// place when the upload falls short.
inline constexpr std::string_view draftIncomplete =
    "The uploaded draft is incomplete. Your iPhone draft is kept.";
inline constexpr std::string_view writtenDuringSave =
    "Another app wrote during saving. Both versions are retained on the computer.";
inline constexpr std::string_view fileChangedAfterSave =
    "The file on the computer changed immediately after saving. Your draft is kept.";

// Screen recordings: a recording that did not reach the computer.
inline constexpr std::string_view interruptedSentence =
    "Recording was interrupted before its movie was finalized.";
inline constexpr std::string_view recordingReceiptInvalid =
    "The computer returned an invalid recording receipt.";
inline constexpr std::string_view recordingStatusUnreadable =
    "The computer could not read the recording status.";

// Decks: the library's refusals to an agent, and a new deck's notes.
inline constexpr std::string_view deckFrontMatterMissing =
    "%@ is not a deck: its front matter needs “deck: 1”.";
// The path opens the sentence, so it is shown exactly as given, with no quotes around it. The
// refusal concerns the link itself and holds even when the file it points to is a valid deck.
inline constexpr std::string_view deckThroughLink =
    "%@ is a symbolic link; the library reads no deck through a link, so register the file it "
    "points to.";
inline constexpr std::string_view deckExists = "%@ already exists.";
inline constexpr std::string_view deckNotRegistered = "No registered presentation has that ID.";
// The limit is part of the wording and has to be changed together with the check that enforces it.
// 512 KiB is 512 × 1,024 = 524,288 bytes of deck text.
inline constexpr std::string_view deckTooLarge =
    "The deck text is larger than 512 KiB; move long material into data files.";
inline constexpr std::string_view deckPathNotAbsolute =
    "Use an absolute path to a deck folder or its Markdown file.";
// Tells the agent that its whole change was dropped, so it has to read the deck again before
// repeating the edit. It is true only where the version check comes before anything is written.
inline constexpr std::string_view deckChangedSinceRead =
    "The deck changed on the computer since this version was read; nothing was saved. Read it "
    "again and redo the change.";
inline constexpr std::string_view newDeckSpeakerNotes = "Speaker notes stay on the iPhone.";

// Deck problems: what the checks of a deck's text, theme and data tell its author.
inline constexpr std::string_view codeBlockNotClosed = "A code block is not closed.";
inline constexpr std::string_view blockCloserUnmatched = "“:::” closes no open block.";
// The placeholder stands after the opening colons and takes the block's name alone: "chart" gives
// “::: chart” is not closed. Passing the colons as well would show them twice.
// blockCloserUnmatched is the reverse case, a closer with no opener, and has no name to show.
inline constexpr std::string_view blockNotClosed = "“::: %@” is not closed.";
inline constexpr std::string_view blockLacksFields = "The %@ block lacks required fields.";
inline constexpr std::string_view blockNotJsonObject = "The %@ block is not a JSON object.";
inline constexpr std::string_view diagramEdgeUnknownNode =
    "A diagram edge names “%@”, which is not one of its nodes.";
// The format number is fixed text here and in deckFrontMatterMissing, whereas
// deckFormatUnsupported has it filled in. A change of deck format therefore means editing these
// two sentences by hand.
inline constexpr std::string_view deckStartsWithFrontMatter =
    "A deck starts with front matter containing “deck: 1”.";
inline constexpr std::string_view frontMatterKeyUnknown = "Unknown front matter key “%@”.";
// The deck's own format is filled in as text and the supported one as an integer. The deck's value
// can thus be shown as its author wrote it, even when it is not a number: "two" and 1 give "This
// deck uses format two", followed by "reads format 1".
inline constexpr std::string_view deckFormatUnsupported =
    "This deck uses format %@; Corvane reads format %lld.";
// The accepted ratios and the fallback are fixed words and only the rejected value is filled in.
// Adding a ratio or changing the fallback means rewording this sentence too.
inline constexpr std::string_view aspectUnsupported =
    "Aspect “%@” is not 16:9, 4:3 or 9:16; 16:9 is used.";
inline constexpr std::string_view slideIdsDerivedTwice =
    "Two slides share the title-derived ID “%@”; give them explicit IDs so jumps stay stable.";
inline constexpr std::string_view slideIdTaken =
    "Slide ID “%@” is also used by the slide at line %lld.";
inline constexpr std::string_view deckHasNoSlides = "The deck has no slides.";
inline constexpr std::string_view slideDirectiveUnknown = "Unknown slide directive “%@”.";
// Filled in the order theme, kind of text, size found, smallest size. The last two are both
// integers, so swapping them raises no type error but reverses the meaning: 9 and 12 must give
// "sets body text to 9; 12 is the smallest readable size".
inline constexpr std::string_view themeTextTooSmall =
    "Theme “%@” sets %@ text to %lld; %lld is the smallest readable size.";
// All four values are text: the theme, the design it asked for, the kind of text and last the list
// of designs that exist. Their order is the only thing that tells them apart, and the list has to
// be joined into one string beforehand.
inline constexpr std::string_view themeDesignUnknown =
    "Theme “%@” asks for the “%@” design for %@ text; the default design is used. Designs: %@.";
// Both values are integers: the theme's format comes first and the supported one second. With 3
// and 1 it reads "This theme uses format 3", and the reversed order would blame the reader instead
// of the theme.
inline constexpr std::string_view themeFormatUnsupported =
    "This theme uses format %lld; Corvane reads format %lld.";
inline constexpr std::string_view layoutNamesNoSlots = "Layout “%@” names no slots.";
inline constexpr std::string_view layoutPicturePlacementUnknown =
    "Layout “%@” places its picture “%@”; use %@.";
inline constexpr std::string_view themeLayoutMissing = "A theme needs a “%@” layout.";
inline constexpr std::string_view themeNotInLibrary =
    "Theme “%@” is not in this computer's library; “%@” is used.";
inline constexpr std::string_view layoutNotInTheme =
    "Layout “%@” is not in theme “%@”; its content is shown in the default layout.";
// The layouts offered as examples are fixed words, not read from the theme, so they have to be
// kept in step with the layout names in use. The values are the layout first and the picture
// second.
inline constexpr std::string_view layoutHasNoPicturePlace =
    "Layout “%@” has no place for a picture, so “%@” is not shown; use a layout with one, such as "
    "background, image-left or image-right.";
// The layout's name is needed twice, once in the sentence and once in the sample directive.
// Placeholders are filled in order and each takes its own value, so the caller passes the same
// name two times. The image path in the sample is fixed text.
inline constexpr std::string_view layoutPictureUnnamed =
    "Layout “%@” shows a picture: name it in the slide's first line, such as <!-- layout: %@; "
    "image: assets/photo.jpg -->.";
inline constexpr std::string_view slotNotInLayout =
    "Slot “%@” is not in layout “%@”; its content is kept and shown in the main slot.";
inline constexpr std::string_view blockWaitsForFix =
    "This %@ block cannot be shown until the problem on its line is fixed.";
inline constexpr std::string_view dataUnreadable = "%@ could not be read as CSV or JSON.";
// A phrase in lower case without a full stop, shaped to fill a placeholder where the data has no
// file name to show. In dataColumnUnknown it can give: Column “Cost” is not in the chart's data;
// it has Month, Price.
inline constexpr std::string_view chartDataLabel = "the chart's data";
inline constexpr std::string_view dataHasNoRows = "%@ has no rows.";
// The values are the missing column, the source of the data and the columns that do exist, the
// last joined into one string. All are text, so a wrong order is not caught by their types.
inline constexpr std::string_view dataColumnUnknown = "Column “%@” is not in %@; it has %@.";
inline constexpr std::string_view dataSeriesNotNumeric =
    "Series “%@” in %@ has no numbers to draw.";

// Deck drawings and downloads: diagrams and files a slide shows.
inline constexpr std::string_view diagramsUnavailable = "This computer cannot draw D2 diagrams.";
// Describes a passing state and invites another request, while diagramNotDrawn is a final failure.
// Using this one for a failed drawing would make an agent keep asking.
inline constexpr std::string_view diagramStillDrawing =
    "This diagram is still being drawn; ask again in a moment.";
inline constexpr std::string_view diagramProblem = "D2: %@";
inline constexpr std::string_view diagramNotDrawn = "The diagram could not be drawn.";
inline constexpr std::string_view assetNotPrepared = "A file could not be prepared: %@.";
// The count comes first and the joined list of reasons second. assetNotPrepared is the form for a
// single file and takes no count, so the two need different arguments and cannot be exchanged by
// swapping the key alone.
inline constexpr std::string_view assetsNotPrepared = "%lld files could not be prepared: %@.";
inline constexpr std::string_view assetHashMismatch =
    "A downloaded file did not match its content hash.";

// Deck drafts: what an agent's draft changes, and what approving it did to the show.
inline constexpr std::string_view draftSlide = "slide %lld";
inline constexpr std::string_view draftThemeChanged = "theme changed, entire deck";
// The singular has its own constant because draftSlidesChanged with 1 would read "1 slides
// changed". draftSlidesAdded and draftSlidesRemoved need no such pair, since "1 new" and "3 new"
// are both correct.
inline constexpr std::string_view draftOneSlideChanged = "1 slide changed";
inline constexpr std::string_view draftSlidesChanged = "%lld slides changed";
inline constexpr std::string_view draftSlidesAdded = "%lld new";
inline constexpr std::string_view draftSlidesRemoved = "%lld removed";
inline constexpr std::string_view draftNoVisibleChanges = "no visible changes";
inline constexpr std::string_view draftLiveSlideKept =
    "Revision approved. Slide %lld keeps its current version on the display until you update it or "
    "come back to it.";
// The number is that of the slide before the new one, not of the new slide itself: with 4 it reads
// "New slide approved after slide 4."
inline constexpr std::string_view draftNewSlideNext =
    "New slide approved after slide %lld. It is now next.";
// Takes the approved slide first and the live slide second. Both are integers, so a swap goes
// unnoticed by type: 7 and 3 must read "Slide 7 approved. Live slide 3 is unchanged."
inline constexpr std::string_view draftSlideApproved =
    "Slide %lld approved. Live slide %lld is unchanged.";
inline constexpr std::string_view draftChangesApproved =
    "Changes approved. Live slide %lld is unchanged.";

// The show: commands an agent sends to the deck the phone presents.
inline constexpr std::string_view showNotRunning =
    "No iPhone reports a running presentation. Start it on the iPhone first.";
// Warns about relative commands because their effect depends on where the show stands: a step
// forward sent twice moves two slides, while a jump to a named slide ends in the same place.
inline constexpr std::string_view showCommandUnanswered =
    "The iPhone did not take the command in time; nothing was changed. Check the show before "
    "sending another relative command.";
inline constexpr std::string_view showHostUnavailable =
    "The computer did not take the show. Open Corvane Audience on the computer (tray icon › "
    "Audience Window) and try again.";

// Sentences built around a path or a name the author wrote, which is never read as a
// placeholder.
// “path” is not in the deck folder; name the picture relative to it, …
std::string picturePathOutsideDeck(std::string_view path);
// “path” is not in the deck folder; name the background relative to it, …
std::string backgroundPathOutsideDeck(std::string_view path);
// “path” is missing from the deck folder.
std::string assetMissing(std::string_view path);
// “key” is still being drawn; ask again in a moment.
std::string pictureStillDrawing(std::string_view key);
// “key” could not be drawn.
std::string pictureNotDrawn(std::string_view key);
// “key”: the first problem its drawing reported.
std::string pictureProblem(std::string_view key, std::string_view problem);

}  // namespace corvane::core::sentences
