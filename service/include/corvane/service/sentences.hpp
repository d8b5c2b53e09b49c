// Every sentence the service shows a person or an agent's model, in this computer's words: its
// replies and refusals to the host app, the agents' command-line tool and the phones, the status
// its snapshot carries, the lines of the corvane-service program. Record keys, wire values and
// error codes are not here, nor log lines, which stay beside the code that logs them.
//
// Texts a peer matches stay beside the code that makes them: the phone choice's refusals
// (phone_choice.hpp), which the agents' tools (terminal-cli's MCP calls) tell from every other
// failure by the words "Specify a paired iPhone".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::core {
struct PresentationWireCommand;
}

namespace corvane::service {

// Any client of the control socket: a request not served, or one that failed.
inline constexpr std::string_view notServedYetSentence = "This Corvane service cannot do that yet.";
inline constexpr std::string_view requestNotFinishedSentence =
    "The Corvane service could not finish this request. Try again.";

// The host app's requests the service refuses.
inline constexpr std::string_view foreignIdentitySentence =
    "A protected Corvane identity already exists and cannot be replaced by provisioning.";
inline constexpr std::string_view hostNotRunningSentence =
    "The Corvane host is not running. Choose Retry to start it again.";
inline constexpr std::string_view folderPathSentence =
    "Choose a folder by its absolute path of at most 4096 bytes.";
inline constexpr std::string_view unknownAddressSentence =
    "That address is not one of this computer's addresses.";
inline constexpr std::string_view settingsNotSavedSentence =
    "Corvane could not save this setting. Check that the disk has free space, then try again.";
inline constexpr std::string_view updatesNotHereSentence =
    "This Corvane service does not install updates: it runs from a copy that is not installed, "
    "or was not started as the background service.";
inline constexpr std::string_view sessionsNotEndedSentence =
    "Corvane could not end every terminal session. Close them in the terminal, then try again.";
inline constexpr std::string_view invitationNotChangedSentence =
    "The pairing invitation could not be changed.";
inline constexpr std::string_view phoneNotPairedSentence =
    "That phone is not paired with this computer.";
inline constexpr std::string_view signInHistoryNotResetSentence =
    "The sign-in history could not be reset. Try again.";
inline constexpr std::string_view terminalsNotSwitchedSentence =
    "Corvane could not switch terminals. Try again.";

// Why the host could not start or serve: the detail the host app shows after its summary, the
// line the program prints, or an agent's refusal.
std::string identityNotReadDetail(std::string_view reason);
std::string hostRunsOnDataFolderDetail(std::string_view folder);
inline constexpr std::string_view hostRunsInProcessDetail =
    "another Corvane host is already running in this process";
inline constexpr std::string_view hostStoppingDetail = "the Corvane host is stopping";

// The status the host app's window shows: the host's state, the features and the readiness items.
inline constexpr std::string_view hostStoppedSummary = "The Corvane host is not running.";
inline constexpr std::string_view identityNotSavedSummary =
    "Corvane cannot save its host identity.";
inline constexpr std::string_view identityNotSavedDetail =
    "New pairings and sign-ins wait until the host identity can be saved. Check that the disk "
    "has free space.";
inline constexpr std::string_view hostReadySummary = "Corvane is ready for paired phones.";
inline constexpr std::string_view hostStartingSummary = "Corvane is starting.";
inline constexpr std::string_view hostNotStartedSummary = "The Corvane host could not start.";
inline constexpr std::string_view screenSharingUnavailableDetail =
    "Screen sharing is not available on this computer yet.";
inline constexpr std::string_view motionVideoUnavailableDetail =
    "Motion video is not available on this computer yet.";
inline constexpr std::string_view remoteInputUnavailableDetail =
    "Remote input is not available on this computer yet.";
inline constexpr std::string_view clipboardSharingUnavailableDetail =
    "Clipboard sharing is not available on this computer yet.";
inline constexpr std::string_view identityItemTitle = "Service identity";
inline constexpr std::string_view identityReadyDetail = "The host identity is in place.";
inline constexpr std::string_view filesItemTitle = "Files";
inline constexpr std::string_view localNetworkItemTitle = "Local network";
inline constexpr std::string_view noGrantNeededDetail = "No grant is needed on this computer.";
// The readiness item of a prepared folder at `path`, whose last component is `name`.
std::string projectFolderTitle(std::string_view name);
std::string projectFolderDetail(std::string_view path);

// A save that found the disk full, named for what was saved: diskFullSentence(todoListSaved), ...
inline constexpr std::string_view todoListSaved = "the todo list";
inline constexpr std::string_view deckSaved = "the deck";
inline constexpr std::string_view messageSaved = "the message for the phone";
inline constexpr std::string_view requestSaved = "what was asked";
// The sentence for a save of `what` that found the disk full.
std::string diskFullSentence(std::string_view what);

// The agents' todo commands, one refusal per failure.
inline constexpr std::string_view todoInvalidSentence = "The todo command is not valid.";
inline constexpr std::string_view todoTooLargeSentence =
    "The todo command or its reply is larger than 1 MiB.";
inline constexpr std::string_view todoEmptyTextSentence = "A todo needs a text.";
inline constexpr std::string_view todoMissingSentence = "That todo does not exist.";
inline constexpr std::string_view todoDiscardedSentence = "That todo was discarded.";
inline constexpr std::string_view todoInvalidRecordSentence =
    "The todo list holds a record that is not valid.";
inline constexpr std::string_view todoInvalidChangeSentence =
    "The todo does not take that change: another text under its id, or a value its field "
    "does not accept.";
inline constexpr std::string_view todoCounterSentence = "This todo cannot take more changes.";
inline constexpr std::string_view todoChangedSentence =
    "The todo changed meanwhile. Read it again, then try again.";
inline constexpr std::string_view todoListChangedSentence =
    "The todo list file now holds another list.";
inline constexpr std::string_view todoUnavailableSentence =
    "The todo list cannot be read. Check the file Todos/todos.json in the Corvane data folder.";
inline constexpr std::string_view todoNotSavedSentence =
    "Corvane could not save the todo list. Check that the disk has free space, then try again.";

// Presentations: the phones' commands, the agents' requests and the audience window's.
inline constexpr std::string_view presentationRequestInvalidSentence =
    "The presentation request is not valid.";
inline constexpr std::string_view showCommandUnknownSentence =
    "Use one of the show commands next, back, jump, return, set, blank, freeze, resume, publish "
    "or end.";
inline constexpr std::string_view takeBackFailedSentence =
    "The computer did not hand the show back in time.";
inline constexpr std::string_view emptySaveSentence =
    "A save needs the deck's complete text; nothing was changed.";
inline constexpr std::string_view agentUnavailableSentence =
    "That terminal session has no agent that can take the request now.";
inline constexpr std::string_view diagramNotDrawnSentence = "The diagram was not drawn.";
inline constexpr std::string_view interruptFailedSentence = "The agent could not be interrupted.";
// What a presenter's "ask" types into the deck's agent: the question, and where it was asked.
std::string presenterQuestion(const core::PresentationWireCommand& command);

// Diagrams and SVG pictures drawn for decks and agents.
inline constexpr std::string_view diagramTimedOutSentence =
    "The diagram program took longer than 25 seconds; simplify the diagram.";
inline constexpr std::string_view diagramTooLargeSentence =
    "The drawing is larger than 64 MiB; simplify the diagram or use smaller icons.";
inline constexpr std::string_view diagramProgramFailedSentence =
    "The diagram program ended without an answer.";
inline constexpr std::string_view diagramProgramNotStartedSentence =
    "The diagram program could not be started.";
inline constexpr std::string_view diagramStoppedSentence =
    "The Corvane service is stopping; the diagram was not drawn.";
inline constexpr std::string_view pictureNotDrawnSentence = "The SVG file could not be drawn.";
inline constexpr std::string_view pictureTooLargeSentence =
    "The SVG file is larger than 64 MiB; save it smaller.";
inline constexpr std::string_view pdfConversionFailedSentence =
    "The drawing could not be turned into a PDF.";
// A diagram the renderer itself failed at, with the failure's own words.
std::string diagramNotDrawnBecause(std::string_view reason);

// The phones' clipboard uploads.
inline constexpr std::string_view clipboardFilesNotSavedSentence =
    "The files could not be saved in the Downloads folder of this computer.";
inline constexpr std::string_view uploadKindRefusedSentence =
    "This computer does not take uploads of this kind.";

// Agents' terminals and their notifications.
inline constexpr std::string_view terminalNotificationInvalidSentence =
    "The terminal notification is not valid.";
// The first line of the service's Codex terminals while Codex does not trust their hooks.
inline constexpr std::string_view codexHooksUntrustedLine =
    "Codex does not trust Corvane's hooks yet, so this terminal's turns will not show on the "
    "phone. Connect Codex again in Corvane's settings on this computer, or trust the hooks in "
    "Codex's review.";

// The notification settings window, for a build without push.
inline constexpr std::string_view pushNotConfiguredDetail =
    "Push is not configured in this build. Remote access and Inbox delivery remain available.";

// The corvane-service program's own lines: its arguments (--allow-peer in test builds only), then
// what it tells the person who started it.
inline constexpr std::string_view allowPeerArgumentsSentence =
    "--allow-peer needs a protocol and a path";
inline constexpr std::string_view allowPeerProtocolSentence =
    "--allow-peer takes CorvaneServiceControl or CorvaneAgentControl";
inline constexpr std::string_view portArgumentSentence = "--port needs a number from 0 to 65535";
std::string unknownArgumentSentence(std::string_view argument);
std::string hostNotStartedLine(std::string_view failure);
std::string hostListeningLine(std::uint16_t port, bool ipv4Only);
std::string privateInvitationAddressLine(std::string_view address, std::string_view interfaceName);
std::string loopbackInvitationAddressLine(std::string_view address);
inline constexpr std::string_view pairingInvitationLine =
    "Pairing invitation (valid for 10 minutes):";

}  // namespace corvane::service
