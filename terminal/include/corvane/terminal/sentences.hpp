// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here. Sentences that take values are
// functions (terminal/src/sentences.cpp); labels looked up through `localized` are the keys of
// the table `localizationTable`, their placeholders filled in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::terminal {

// The localization table the terminal's labels are looked up in.
inline constexpr std::string_view localizationTable = "CorvaneTerminal";

// Refusals of a terminal request, as TerminalFailure carries them to the phone or the agent.
inline constexpr std::string_view invalidRequest = "The terminal request is invalid.";
inline constexpr std::string_view terminalsOff =
    "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.";
inline constexpr std::string_view belongsToAnotherDevice =
    "This terminal belongs to another paired device.";
inline constexpr std::string_view sessionGone = "The terminal session no longer exists.";
inline constexpr std::string_view controlChanged =
    "Terminal control changed. Reconnect before sending input.";
inline constexpr std::string_view historyNotSaved =
    "Terminal history could not be saved. The process may still be running.";
inline constexpr std::string_view operationStillCompleting =
    "Another terminal operation is still completing.";
// "The computer already has LIMIT running Corvane sessions."
std::string sessionLimitReached(std::int64_t limit);
// The phone and the computer speak different terminal protocols: the phone sent none, the
// computer reports none, or both sent one and the older side is to be updated.
std::string phoneSentNoProtocol(std::int64_t computer);
std::string computerReportsNoProtocol(std::int64_t phone);
std::string protocolsDiffer(std::int64_t phone, std::int64_t computer, bool updateComputer);

// Starting a terminal.
inline constexpr std::string_view shellMissingPrefix =
    "The configured login shell is missing or not executable: ";
inline constexpr std::string_view shellMissingSuffix =
    ". Check the login shell of the computer's account.";
inline constexpr std::string_view tmuxNotInPath =
    "tmux was not found in PATH or the login shell of the computer's account. Install tmux or "
    "add its directory to the login shell's PATH.";
inline constexpr std::string_view startFailure = "The terminal could not start.";
inline constexpr std::string_view tmuxLaunchFailure =
    "Could not launch tmux. Check its installation.";
// "tmux rejected the terminal operation: DETAIL." (without the detail when there is none).
std::string tmuxRejected(std::string_view detail);
inline constexpr std::string_view socketPathTooLong =
    "The terminal could not be started: the folder for its socket has too long a path.";
// "The terminal could not be started. REASON"
std::string terminalNotStarted(std::string_view reason);
inline constexpr std::string_view applicationNotFound =
    "The application was not found in your login shell. Install it on the computer, then create "
    "a new session.";

// Terminal names.
inline constexpr std::string_view emptyNameSentence = "Enter a terminal name.";
inline constexpr std::string_view unsafeNameSentence =
    "Terminal names cannot contain control characters or bidirectional overrides.";

// Input typed into a terminal.
inline constexpr std::string_view inputHistoryFull = "Reconnect to begin a new input history.";
inline constexpr std::string_view controlChangedPartway =
    "Terminal control changed partway through; part of the input was typed.";
inline constexpr std::string_view controlChangedBeforeReturn =
    "Terminal control changed before Return was pressed.";
inline constexpr std::string_view connectionClosedDuringInput =
    "The computer's tmux connection closed before it confirmed the input.";
inline constexpr std::string_view promptNotInForeground =
    "The agent cannot receive this prompt. Reload this terminal and send it again.";
inline constexpr std::string_view unconfirmedDelivery =
    "Delivery was not confirmed. Review the terminal before sending again.";
// Appended to an input failure after some of the input reached the terminal.
inline constexpr std::string_view partOfInputTyped = " Part of the input was typed.";
inline constexpr std::string_view inputStillConfirming =
    "Input to it is still being confirmed. Try again in a moment.";

// Following a terminal and watching its collector.
inline constexpr std::string_view repairUnavailable =
    "The computer could not prepare a repair of this session.";
inline constexpr std::string_view statusUnavailable = "Terminal status is temporarily unavailable.";
inline constexpr std::string_view collectorRetry =
    "The terminal collector stopped. Corvane will retry recovery.";
inline constexpr std::string_view endedWhileDisconnected =
    "The terminal process ended while Corvane was disconnected.";
inline constexpr std::string_view resumedAfterGap =
    "Terminal collection resumed after an output gap.";
inline constexpr std::string_view resumedWithoutScreen =
    "Terminal collection resumed, but the earlier screen could not be recovered.";
inline constexpr std::string_view serviceRestarted =
    "The Corvane service restarted. Output during its absence may be missing.";
inline constexpr std::string_view previousProcessEnded =
    "The previous process is no longer running. Use the saved conversation to resume.";
inline constexpr std::string_view earlierHelperNotice =
    "This terminal started before the Corvane service restarted, so its tools may be "
    "denied protected folders. Reload it to restore access.";

// Deleting, reloading and resuming a session.
inline constexpr std::string_view runningSessionNotDeletable =
    "End the running session before deleting its history.";
inline constexpr std::string_view serverSurvived =
    "The earlier terminal did not stop and keeps running. Try Reload again.";
inline constexpr std::string_view restartFailed =
    "Corvane could not start this terminal again. Its conversation is saved; start a new session "
    "to resume it.";
inline constexpr std::string_view noSavedConversation =
    "This session has no saved conversation to resume. Start a new session.";
inline constexpr std::string_view stillRunningNotResumable =
    "This terminal is still running. Reconnect before resuming it.";
inline constexpr std::string_view resumeFailed =
    "This session could not be resumed. Its saved conversation and history are kept. Open it "
    "again to retry.";
inline constexpr std::string_view reloadUnconfirmed =
    "Reload was not confirmed. Check the session before trying again. ";
// Why the service's reload of every terminal passed one by.
inline constexpr std::string_view reloadNoLongerRunning = "It is no longer running.";
inline constexpr std::string_view reloadOfShell =
    "A shell has no conversation to resume. End it and start a new one to restore access.";
inline constexpr std::string_view reloadUnderHostControl =
    "The computer's own terminal window controls it. Detach it there, then reload.";
// The banners written into a terminal whose agent was started again.
std::string resumedBanner(std::string_view agent);
std::string reloadedBanner(std::string_view agent);
std::string restartedBanner(std::string_view agent, std::string_view version);
// "The updated AGENT could not be restarted: FAILURE"
std::string updatedAgentNotRestarted(std::string_view agent, std::string_view failure);

// Handing an answer to an agent.
inline constexpr std::string_view unconfirmedHandoff =
    "The agent handoff was not confirmed. Read the saved answer before retrying.";
inline constexpr std::string_view conversationNotReported =
    "This agent has not reported its conversation yet. Send it a prompt so it reports its "
    "conversation, then try Reload; or end it and start a new session.";
inline constexpr std::string_view conversationNotConfirmed =
    "The running agent does not confirm this terminal's saved conversation. Send it a prompt so "
    "it reports its conversation, then try Reload; or end it and start a new session.";

// What an agent's model is told: the context of every session and prompt, and the brief of a
// deck's presentation agent.
inline constexpr std::string_view normalContext =
    "Use Corvane for every genuine question or choice and requested result. Read "
    "corvane_pending to recover promised updates after resuming. Complete active tasks with "
    "their actual result before finishing. Respect explicit no-notification requests and local "
    "phone settings. Follow the corvane-phone skill.";
inline constexpr std::string_view urgentOnlyContext =
    "Use Corvane for every genuine question, choice and approval. The user's settings mute "
    "completion alerts for this session, so send a result or progress notification only when it "
    "is urgent (a failure, or something that needs the user soon) or when the user explicitly "
    "asked to be notified, and report other results in the conversation instead. Read "
    "corvane_pending to recover promised updates after resuming. Respect explicit "
    "no-notification requests and local phone settings. Follow the corvane-phone skill.";
std::string presentationAgentBrief(std::string_view deckFile, std::string_view deckFolder);

// Terminal tools and folders prepared for terminals.
inline constexpr std::string_view folderApprovalsUnreadable =
    "Terminal folder approvals could not be read. Prepare access again on the computer.";
inline constexpr std::string_view tmuxMissing =
    "Install tmux on the computer. Every Corvane terminal requires it, including Codex, Claude "
    "and shell sessions.";
inline constexpr std::string_view toolMissing =
    "The terminal tool is missing. Install it on the computer first.";
inline constexpr std::string_view folderChanged =
    "The selected terminal folder changed while Corvane inspected it. Choose it again.";
inline constexpr std::string_view loginShellTitle = "Login shell";
inline constexpr std::string_view availableForLaunch = "Available for launch.";
inline constexpr std::string_view availableQuarantined =
    "Available for launch. It is quarantined as a download; approving it clears the mark.";
// " Its bundled NAMES is (are) still quarantined: …", appended to the tool's detail.
std::string bundledHelpersQuarantined(std::string_view names, bool one);
std::string installBeforeUse(std::string_view tool);
std::string cannotInspectTool(std::string_view tool, std::string_view path);
std::string cannotInspectFile(std::string_view name);
// An agent whose terminal cannot start: DEPENDENCY is the missing tool's title and detail.
std::string agentNeedsTerminal(std::string_view agent, std::string_view dependency,
                               std::string_view dependencyDetail);
std::string notAFolder(std::string_view path);
std::string filesNotAllowed(std::string_view path);
std::string prepareFolderFirst(std::string_view path);

// Labels of the transcript (localization keys).
inline constexpr std::string_view stillBeingWritten = "Still being written\u2026";
inline constexpr std::string_view toolActivity = "Tool activity";
inline constexpr std::string_view newConversation = "New conversation";
inline constexpr std::string_view transcriptBeginning = "Beginning of the transcript";
inline constexpr std::string_view indexingEarlierHistory = "Indexing earlier history\u2026";
inline constexpr std::string_view earlierHistoryUnavailable = "Earlier history is unavailable";
inline constexpr std::string_view repliesDetail = "Replies";
inline constexpr std::string_view conversationDetail = "Conversation";
inline constexpr std::string_view activityDetail = "Activity";
inline constexpr std::string_view allOutputDetail = "All output";

// Labels of a terminal's activity, and of the session list's sorts and filters (localization
// keys; "%@" takes the elapsed time).
inline constexpr std::string_view workingLabel = "Working";
inline constexpr std::string_view workingForLabel = "Working · %@";
inline constexpr std::string_view waitingForInputLabel = "Waiting for input";
inline constexpr std::string_view idleLabel = "Idle";
inline constexpr std::string_view idleForLabel = "Idle · %@";
inline constexpr std::string_view disconnectedLabel = "Disconnected";
inline constexpr std::string_view endedLabel = "Ended";
inline constexpr std::string_view statusUnknownLabel = "Status unavailable";
inline constexpr std::string_view recentUseSort = "Recent Use";
inline constexpr std::string_view nameSort = "Name";
inline constexpr std::string_view newestFirstSort = "Newest First";
inline constexpr std::string_view allStatesFilter = "All States";
inline constexpr std::string_view activeFilter = "Active";

// The phone's terminal folders (localization keys; "%lld" takes the longest name).
inline constexpr std::string_view folderNameTooLong =
    "Enter a folder name of up to %lld characters.";
inline constexpr std::string_view folderNameTaken = "A folder with this name already exists here.";
inline constexpr std::string_view folderGone = "This folder no longer exists.";
inline constexpr std::string_view foldersFull =
    "This iPhone cannot keep more folders for the computer.";

}  // namespace corvane::terminal
