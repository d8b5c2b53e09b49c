// Every sentence this library shows a person or an agent's model, in this computer's words: the
// phone's side of every connection, and the refusals and replies the host sends to phones. Record
// keys, wire values and error codes are not here; neither are log lines, which stay beside the
// code that logs them, nor the texts of internal failures that never reach a person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::transport {

// ---- Signing in and connecting: the phone cannot reach or sign in to the computer.
inline constexpr std::string_view errConnectionTimedOut =
    "The computer did not respond in time. Check its connection and try again.";
// A constant here views a string literal, so its bytes live as long as the program and a caller
// may keep the view without copying it. The view covers the whole literal, so the byte after its
// last character is the terminating zero; a substr of it loses that. `inline` lets many source
// files include the header and share one object.
inline constexpr std::string_view errSecureConnectionFailed =
    "The secure connection to the computer could not be established. Try again.";
// Adjacent literals are joined with nothing between them, so the space that ends the first piece
// is needed: without it the phone would show "on thecomputer". The same care applies wherever a
// text here is split over lines. The text says "If" because a refused sign-in does not by itself
// prove that the iPhone was removed.
inline constexpr std::string_view errSignInRefused =
    "The computer did not accept this iPhone's sign-in. If this iPhone was removed on the "
    "computer, add it again.";
// This concerns a code that was turned down, while errInvitationUnavailable concerns one that
// expired or is gone. Both send the person back to the computer for a new code instead of
// suggesting another try with the old one.
inline constexpr std::string_view errPairingCodeRefused =
    "The computer did not accept the pairing code. Create a new one on the computer and scan it "
    "again.";
// The text names no limit, so it stays true if the permitted length changes. It also offers no
// retry, since the same name would be just as long the next time.
inline constexpr std::string_view errClientNameTooLong =
    "This iPhone name is too long for the connection request.";
inline constexpr std::string_view errAttemptCanceled = "Host authentication was canceled";
// This is the end of one attempt, not of connecting as a whole. If two routes are tried and the
// second authenticates first, the first ends with this text although the computer was reached, so
// it should not be taken as proof that the connection failed.
inline constexpr std::string_view errAttemptSuperseded =
    "Another route to the computer authenticated first";
inline constexpr std::string_view errAttemptInvalid = "The connection attempt is invalid";
inline constexpr std::string_view errClientAlreadyRunning =
    "A Corvane client session is already running";
// This is about one attempt that is asked to authenticate twice. errClientAlreadyRunning is about
// a session that already exists, so the two call for different things to end first.
inline constexpr std::string_view errAlreadyAuthenticating =
    "This connection attempt is already authenticating";
// The computer did answer, which sets this apart from errConnectionTimedOut: the answer arrived
// but left the phone without a session.
inline constexpr std::string_view errNoSessionEstablished =
    "The computer's answer did not establish a session";
// What the phone side reports for every resumption refusal.
inline constexpr std::string_view errResumptionUnavailable =
    "The computer needs a fresh device authorization.";
// This states the removal as a fact, where errSignInRefused only allows for it. It fits only a
// refusal known to be a revocation, because it tells the person to add the iPhone again and not to
// retry.
inline constexpr std::string_view errClientRevoked =
    "This iPhone was removed on the computer. Add it again.";
// The load here is connection attempts, before any session exists. A session whose command finds
// no free slot gets errHostBusy instead.
inline constexpr std::string_view errConnectionBusy =
    "The computer is busy with connection attempts. Try again.";
inline constexpr std::string_view errInvitationUnavailable =
    "This pairing code has expired or is no longer available. Create a new invitation in Corvane "
    "on the computer, then scan its code.";
// Failures to save a sign-in are told apart by what the person can do about them. A slow disk may
// manage it on the next try, but a full one will not until there is room, so errSignInDiskFull
// asks for that before connecting again.
inline constexpr std::string_view errSignInSaveTooSlow =
    "The computer's disk is slow: it did not finish saving this sign-in in time. Try again.";
inline constexpr std::string_view errSignInDiskFull =
    "The computer's disk is full: Corvane could not save this sign-in. Make room on the "
    "computer's disk, then connect again.";
// This wording names no cause, so it holds for a failed save that is neither slow nor due to a
// full disk. Using it for those two would hide the step that helps.
inline constexpr std::string_view errSignInSaveFailed =
    "The computer could not save this sign-in. Try again.";
// Unlike the sentences around it, this starts in lower case and has no full stop, so it reads as a
// reason placed after other words. Shown alone it is a fragment; given a capital it would no
// longer fit in the middle of a sentence.
inline constexpr std::string_view errClockDifference =
    "the device clock differs too much from the computer's clock";
// The refusal of a phone app too old for the computer: both versions and compatibilities.
std::string appTooOldSentence(std::string_view clientVersion, std::int64_t clientCompatibility,
                              std::string_view hostVersion,
                              std::int64_t minimumClientCompatibility);

// ---- The host and client sessions, their routes and the home tunnel, as the exports report them.
inline constexpr std::string_view errHostNotRunning = "The Corvane host session is not running";
inline constexpr std::string_view errClientNotRunning = "A Corvane client session is not running";
// Only the upgraded connection is absent here. The current session may be running well, so this
// must not be treated like errClientNotRunning.
inline constexpr std::string_view errNoStandbySession =
    "No upgraded connection to the computer is waiting";
// This is not a broken connection: the session already has the direct route, so an upgrade has
// nothing to gain. errUpgradeRunning differs in that an upgrade is still under way and its outcome
// is open.
inline constexpr std::string_view errAlreadyDirect =
    "The session already reaches the computer directly";
inline constexpr std::string_view errUpgradeRunning =
    "An upgrade of this session is already running";
inline constexpr std::string_view errClientIdentifierInvalid =
    "authorized client identifier is invalid";
// The identifier was acceptable in form but matches no authorized client. One that is malformed
// gets errClientIdentifierInvalid, so a caller can tell a bad argument from a client that is not
// there.
inline constexpr std::string_view errClientNotFound = "authorized client was not found";
inline constexpr std::string_view errTunnelNotRunning = "The home tunnel is not running";
inline constexpr std::string_view errTunnelAlreadyRunning = "The home tunnel is already running";
// A start can end this way without anything having failed, since a stop overtook it.
// errTunnelNotRunning describes the state of a tunnel, while this describes how one particular
// start ended.
inline constexpr std::string_view errTunnelStoppedWhileStarting =
    "The home tunnel was stopped while it started";
inline constexpr std::string_view errRequestInvalid = "The request is invalid";
inline constexpr std::string_view errHostAlreadyRunning =
    "The Corvane host session is already running";

// ---- Operations the phone's app side registers and cancels.
inline constexpr std::string_view errOperationInvalid = "Invalid client operation";
// Registration of an operation is exclusive: a second one while the first still stands gets this
// text. The opposite case, naming an operation that has no registration, gets
// errOperationNotRegistered.
inline constexpr std::string_view errOperationBusy = "Client operation is already registered";
inline constexpr std::string_view errOperationNotRegistered =
    "The client operation is not registered";
// This text spells "cancelled" with two l's, while errAttemptCanceled and errUploadHandoffCanceled
// have one. A search for either spelling misses the other, and a comparison must use the constant
// that was actually sent.
inline constexpr std::string_view errOperationCancelled = "The operation was cancelled";

// ---- Terminals, presentations, todos, recordings and remote files: commands, replies, follows.
// A terminal command's reply that broke off before its end (the stream or the connection ended,
// or no reply came within the read limit): the host may have acted on the command.
inline constexpr std::string_view errTerminalTransferInterrupted = "terminal transfer interrupted";
inline constexpr std::string_view errTerminalFollowInvalid = "terminal follow is invalid";
inline constexpr std::string_view errTerminalFollowInterrupted = "terminal follow interrupted";
inline constexpr std::string_view errTerminalRecordInvalid = "terminal record invalid";
// This says who ended the follow. errTerminalFollowInterrupted says it was cut off,
// errFollowStalled that it stopped making progress, and errFollowEnded only that it is over, so
// the choice among them decides what the reader learns.
inline constexpr std::string_view errFollowEndedByHost = "The computer ended the terminal follow";
// The reply written instead of queueing while Terminals and Files is off: terminals,
// presentations and remote files.
inline constexpr std::string_view terminalsOffRefusal =
    R"({"accepted":false,"error":"Terminals and Files are off on the computer. Turn them on in Corvane on the computer."})";
// The same refusal while the app side stops the host, the switch then off whatever it was.
inline constexpr std::string_view serviceStoppingRefusal =
    R"({"accepted":false,"error":"The Corvane service on the computer is stopping. Connect again once it has started."})";
// The reply written instead of reading the command while every in-flight slot of the channel is
// taken: the command was not seen, so the phone may send it again. Its "busy" member sets it apart
// from the app side's replies, which never carry one.
inline constexpr std::string_view errHostBusy =
    "The computer is busy with other requests. Try again in a moment.";
// The sentence repeats errHostBusy letter for letter, because only literals can be joined this
// way, not views; edit both together. In a raw string the quotes need no backslash, and the text
// ends at the first `)"`. Nothing escapes the sentence for JSON, so a quote or backslash added
// inside it would need its own JSON escape.
inline constexpr std::string_view hostBusyReply =
    R"({"accepted":false,"busy":true,"error":"The computer is busy with other requests. Try again in a moment."})";
// The reply written when the app side took a command but did not answer it within the limit:
// the command may still take effect, so the phone asks again (with the same ids, which the app
// side's replies then account for). Its "pending" member sets it apart from the app side's
// replies, which never carry one.
inline constexpr std::string_view errHostStillWorking =
    "The computer is still working on this request. Ask again in a moment.";
// `accepted` is false here, in hostBusyReply and in the refusals above, so it cannot tell whether
// a command was taken. A reader checks the other members: "busy" means it was not seen, "pending"
// means it was taken, and neither means it was refused. The reply carries no ids, so the phone has
// to keep those of its command to ask again. The sentence must match errHostStillWorking.
inline constexpr std::string_view hostStillWorkingReply =
    R"({"accepted":false,"pending":true,"error":"The computer is still working on this request. Ask again in a moment."})";
// The failure of a command whose stream the host ended without a reply (not taken in time, say).
inline constexpr std::string_view errHostNoAnswer = "the computer did not answer in time";
// "Invalid" leaves the direction open, so it suits a size that is too small as well as one that is
// too big. errTerminalRecordTooLarge commits to the second.
inline constexpr std::string_view errFollowRecordSize = "terminal record size is invalid";
inline constexpr std::string_view errFollowEnded = "terminal follow ended";
inline constexpr std::string_view errFollowStalled = "terminal follow stalled";
inline constexpr std::string_view errTerminalRecordTooLarge = "Terminal record is too large";
// The Export texts begin with a capital and read as sentences, while their counterparts for one
// command, such as errTerminalCommandTooLarge, are in lower case and drop the "is". The strings
// are unequal, so code that compares an error text must take the constant from the same set that
// produced it.
inline constexpr std::string_view errTerminalCommandTooLargeExport =
    "Terminal command is too large";
inline constexpr std::string_view errTerminalCommandInvalidExport = "Terminal command is invalid";
inline constexpr std::string_view errPresentationCommandTooLargeExport =
    "Presentation command is too large";
inline constexpr std::string_view errPresentationCommandInvalidExport =
    "Presentation command is invalid";
inline constexpr std::string_view errRecordingCommandTooLargeExport =
    "Recording command is too large";
inline constexpr std::string_view errRecordingCommandInvalidExport = "Recording command is invalid";
inline constexpr std::string_view errRemoteFileCommandTooLargeExport =
    "Remote file command is too large";
inline constexpr std::string_view errRemoteFileCommandInvalidExport =
    "Remote file command is invalid";
inline constexpr std::string_view errTodoCommandTooLargeExport = "Todo command is too large";
inline constexpr std::string_view errTodoCommandInvalidExport = "Todo command is invalid";
inline constexpr std::string_view errRemoteFileCompleteReplyTooLarge =
    "Remote file reply is too large";
inline constexpr std::string_view errRemoteFileCompleteReplyInvalid =
    "Remote file reply is invalid";
inline constexpr std::string_view errPresentationCompleteReplyTooLarge =
    "Presentation reply is too large";
inline constexpr std::string_view errPresentationCompleteReplyInvalid =
    "Presentation reply is invalid";
inline constexpr std::string_view errTodoCompleteReplyTooLarge = "Todo reply is too large";
inline constexpr std::string_view errTodoCompleteReplyInvalid = "Todo reply is invalid";
inline constexpr std::string_view errTerminalCompleteReplyTooLarge = "Terminal reply is too large";
inline constexpr std::string_view errTerminalCompleteReplyInvalid = "Terminal reply is invalid";
inline constexpr std::string_view errRecordingCompleteReplyTooLarge =
    "Recording reply is too large";
inline constexpr std::string_view errRecordingCompleteReplyInvalid = "Recording reply is invalid";

// The phone's failures of one terminal, presentation, todo or recording command.
inline constexpr std::string_view errTerminalCommandInvalid = "terminal command is invalid";
inline constexpr std::string_view errTerminalHostUnavailable = "terminal host unavailable";
// Trying again does not help while the same computer is selected, because the terminal lives on
// another one. The person has to return to that computer, which is why this is kept apart from
// errTerminalHostUnavailable.
inline constexpr std::string_view errTerminalOtherHost = "terminal belongs to a different computer";
inline constexpr std::string_view errTerminalCommandTooLarge = "terminal command too large";
inline constexpr std::string_view errTerminalConnectionUnavailable =
    "terminal connection unavailable";
inline constexpr std::string_view errTerminalReplyInvalid = "terminal reply invalid";
inline constexpr std::string_view errPresentationCommandInvalid = "presentation command is invalid";
inline constexpr std::string_view errPresentationHostUnavailable = "presentation host unavailable";
inline constexpr std::string_view errPresentationOtherHost =
    "presentation belongs to a different computer";
inline constexpr std::string_view errPresentationCommandTooLarge = "presentation command too large";
inline constexpr std::string_view errPresentationConnectionUnavailable =
    "presentation connection unavailable";
// A reply that is cut off leaves open whether the computer acted on the command. Repeating a read
// is harmless, but a command that changes something needs its result checked before it is sent
// again. The same holds for errTodoInterrupted.
inline constexpr std::string_view errPresentationInterrupted = "presentation reply interrupted";
inline constexpr std::string_view errPresentationReplyInvalid = "presentation reply invalid";
inline constexpr std::string_view errTodoCommandInvalid = "todo command is invalid";
inline constexpr std::string_view errTodoHostUnavailable = "todo host unavailable";
inline constexpr std::string_view errTodoOtherHost = "todo belongs to a different computer";
inline constexpr std::string_view errTodoCommandTooLarge = "todo command too large";
inline constexpr std::string_view errTodoConnectionUnavailable = "todo connection unavailable";
inline constexpr std::string_view errTodoInterrupted = "todo reply interrupted";
inline constexpr std::string_view errTodoReplyInvalid = "todo reply invalid";
inline constexpr std::string_view errRecordingCommandInvalid = "recording command is invalid";
inline constexpr std::string_view errRecordingHostUnavailable = "recording host unavailable";
inline constexpr std::string_view errRecordingOtherHost =
    "recording belongs to a different computer";
inline constexpr std::string_view errRecordingCommandTooLarge = "recording command too large";
inline constexpr std::string_view errRecordingConnectionUnavailable =
    "recording connection unavailable";
inline constexpr std::string_view errRecordingInterrupted = "recording transfer interrupted";
inline constexpr std::string_view errRecordingReplyInvalid = "recording reply invalid";

// ---- Remote files and documents the phone opens and saves.
// The reply written instead of a reply whose transfer could not be granted.
inline constexpr std::string_view remoteFileTransferRefusal =
    R"({"accepted":false,"code":"transfer","error":"The file transfer could not be prepared."})";
inline constexpr std::string_view errInvalidFileGrant = "invalid file grant";
// The text gives no number, so the permitted count can change without touching it. It speaks of
// how many transfers there are, not of a fault in the grant, which is errInvalidFileGrant.
inline constexpr std::string_view errTooManyFileTransfers = "too many file transfers";
// The phone's failures of one command.
inline constexpr std::string_view errRemoteFileCommandInvalid = "remote file command is invalid";
inline constexpr std::string_view errRemoteFileHostUnavailable = "remote file host unavailable";
inline constexpr std::string_view errRemoteFileOtherHost =
    "remote file belongs to a different computer";
inline constexpr std::string_view errRemoteFileCommandTooLarge = "remote file command too large";
inline constexpr std::string_view errRemoteFileConnectionUnavailable =
    "remote file connection unavailable";
inline constexpr std::string_view errRemoteFileInterrupted = "remote file transfer interrupted";
inline constexpr std::string_view errRemoteFileReplyInvalid = "remote file reply invalid";
// The phone's failures of one transfer.
inline constexpr std::string_view errInvalidDocumentGrant = "invalid document grant";
inline constexpr std::string_view errDocumentCertificateChanged = "document certificate changed";
inline constexpr std::string_view errLocalDraftChanged = "local draft changed";
// "retry" is part of this text and of errDocumentChecksumMismatch, because a new grant or a new
// download can cure those. The texts for a changed certificate and a changed local draft leave it
// out: there something differs from what was expected, and blind repetition would pass over that.
inline constexpr std::string_view errSaveGrantExpired = "save grant expired; retry";
// Too little arrived, as when 900 of 1000 bytes came. If all 1000 came but their checksum differs,
// errDocumentChecksumMismatch applies. The length has to be judged first for the two to stay
// distinct, since a short document fails its checksum too.
inline constexpr std::string_view errDocumentDownloadIncomplete = "document download incomplete";
inline constexpr std::string_view errDocumentChecksumMismatch = "document checksum mismatch; retry";

// ---- Screen, sound, microphone and input: the phone viewing and driving the computer.
inline constexpr std::string_view errPreviewNotPending =
    "source preview request is no longer pending";
inline constexpr std::string_view errPreviewInvalid = "source preview is invalid";
// This is about timing: the request was awaited once and no longer is, so a well-formed answer can
// still arrive too late and end here. errMotionConfigurationInvalid is about what the answer
// contains.
inline constexpr std::string_view errMotionNotPending = "motion request is no longer pending";
inline constexpr std::string_view errMotionConfigurationInvalid =
    "motion stream configuration is invalid";
inline constexpr std::string_view errMotionNotActive = "motion session is not active";
inline constexpr std::string_view errMotionIdentityInvalid = "motion session identity is invalid";
inline constexpr std::string_view errMotionDatagramInvalid = "motion datagram is invalid";
// The failure lies in sending. Its absence does not show that the datagram arrived, since a
// datagram can be lost on the way without the sender learning of it.
inline constexpr std::string_view errMotionDatagramNotSent = "motion datagram could not be sent";
// One text covers two causes, a malformed directive and one that has been overtaken, so the reader
// cannot tell from it which occurred. errTileBatchNotCurrent joins the same two for tiles.
inline constexpr std::string_view errDirectiveNotCurrent =
    "media directive is invalid or no longer current";
inline constexpr std::string_view errTileBatchNotCurrent =
    "lossless tile batch is invalid or no longer current";
inline constexpr std::string_view errViewingComputerChanged =
    "The viewing computer changed. Try again.";
// Viewing, input, the clipboard and menus each have their own text for a changed computer, which
// tells the person what was affected. Sharing one sentence would lose that.
inline constexpr std::string_view errInputComputerChanged =
    "The input computer changed. Try again.";
inline constexpr std::string_view errAudioReceiveNotRegistered =
    "The audio receive is not registered";
inline constexpr std::string_view errInvalidAudioConfiguration = "Invalid audio configuration";
inline constexpr std::string_view errInvalidAudioDatagram = "Invalid audio datagram";
inline constexpr std::string_view errInvalidMicrophoneConfiguration =
    "Invalid microphone configuration";
inline constexpr std::string_view errInvalidMicrophonePacket = "Invalid microphone packet";
inline constexpr std::string_view errMediaFeedbackInvalid = "The media feedback is invalid";
inline constexpr std::string_view errClientReceiveKindInvalid =
    "The client receive kind is invalid";
inline constexpr std::string_view errClientReceiveIdentifierInvalid =
    "The client receive identifier is invalid";
// The limit is one receive for each kind. A second audio receive meets this text while the first
// waits; an audio receive beside a tile receive is two kinds and does not clash.
inline constexpr std::string_view errClientReceiveInProgress =
    "A client receive of that kind is already in progress";
inline constexpr std::string_view errMotionReceiveNotRegistered =
    "The motion datagram receive is not registered";
inline constexpr std::string_view errMediaDirectiveReceiveNotRegistered =
    "The media directive receive is not registered";
inline constexpr std::string_view errServerEventReceiveNotRegistered =
    "The server event receive is not registered";
inline constexpr std::string_view errTileReceiveNotRegistered =
    "The lossless tile receive is not registered";
// The receive texts that end in "is not registered" name their kind: audio, motion datagrams,
// media directives, server events, tiles and input acknowledgements. A new kind needs its own, or
// its failure would be reported under another's name.
inline constexpr std::string_view errInputAcknowledgementReceiveNotRegistered =
    "The input acknowledgement receive is not registered";
inline constexpr std::string_view errInputEventInvalid = "The input event is invalid";
inline constexpr std::string_view errSourceCatalogInvalid = "The source catalog is invalid";
inline constexpr std::string_view errMediaDirectiveInvalid = "The media directive is invalid";
inline constexpr std::string_view errMicrophoneInUse =
    "Remote Mic is already in use on the computer. Turn it off on the other iPhone first.";
// A missing installation is separate from errMicrophoneNotStarted, where the computer tried to
// start the microphone and could not. The first is cured by installing, the second by checking the
// driver and other senders.
inline constexpr std::string_view errMicrophoneNotInstalled =
    "Install Corvane Microphone on the computer, then reload audio or restart it.";
inline constexpr std::string_view errMicrophoneNotStarted =
    "the computer could not start Remote Microphone; check its driver and other senders";
inline constexpr std::string_view errSoundNotStarted =
    "the computer could not start sound for this source";
// This has no subject, so the words before it must say what ended, as in "Sound ended by the
// computer. Turn it on again to retry." The lower-case start is what lets it follow them.
inline constexpr std::string_view errAudioEndedByComputer =
    "ended by the computer. Turn it on again to retry.";
inline constexpr std::string_view errSourceNotCaptured =
    "the computer could not capture that source";
inline constexpr std::string_view errMotionNotStarted =
    "the computer could not start motion for that source";

// ---- The clipboard and application menus.
// The phone's fetch refused because the computer's text is larger than a transfer carries.
inline constexpr std::string_view clipboardTooLargeText =
    "The computer's clipboard text exceeds the 4 MiB transfer limit.";
// This and otherMenuHost lack the `err` prefix, as do clipboardTooLargeText, snapshotInvalid,
// menuResultInvalid and microphoneEnded. They are error texts all the same, and a search for the
// prefix passes them by.
inline constexpr std::string_view otherClipboardHost = "The clipboard computer changed. Try again.";
// It asks for the menu to be opened again, not for a retry, because the choice was made from the
// menu of another computer. Sending the same choice on would apply it where that menu was never
// shown.
inline constexpr std::string_view otherMenuHost = "The menu computer changed. Open its menu again.";
inline constexpr std::string_view errClipboardResultInvalid = "The clipboard result is invalid";
inline constexpr std::string_view errClipboardUpdateTooLarge = "The clipboard update is too large";
inline constexpr std::string_view errClipboardUpdateInvalid = "The clipboard update is invalid";
inline constexpr std::string_view errMenuResultInvalid = "The application menu result is invalid";
inline constexpr std::string_view errMenuChanged = "the application menu changed; open it again";
// The outcome is unknown, not negative: the command may have run. Code that gets this must not
// repeat the command by itself, since one such as "Close" could then act twice.
inline constexpr std::string_view errMenuCommandUnconfirmed =
    "the computer did not confirm whether the menu command ran";
inline constexpr std::string_view errClipboardNoAnswer =
    "The computer did not answer the clipboard request. Try again.";
// This belongs to sending from the phone, as "send again" shows. Sending again goes to the
// computer selected now, which may not be the one the person first had in mind.
inline constexpr std::string_view errClipboardHostChanged =
    "clipboard host changed; send again to the selected computer";

// Failures of viewing, sound, the microphone, input, the clipboard and menus, either side's.
inline constexpr std::string_view snapshotInvalid = "application menu snapshot is invalid";
// It differs from errMenuResultInvalid only by the missing "The". The same one-word difference
// separates errClipboardUpdateIsInvalid, errMediaFeedbackIsInvalid, errInputEventIsInvalid and
// errClipboardResultIsInvalid from the constants without "Is", so pick by the text wanted and not
// by the similar name.
inline constexpr std::string_view menuResultInvalid = "application menu result is invalid";
inline constexpr std::string_view microphoneEnded = "microphone request ended";
inline constexpr std::string_view errApplicationMenusUnavailable =
    "application menus are unavailable for this stream";
inline constexpr std::string_view errClipboardFetchResponseInvalid =
    "clipboard fetch response was invalid";
inline constexpr std::string_view errClipboardTransferUnavailable =
    "clipboard transfer is unavailable";
inline constexpr std::string_view errClipboardUpdateIsInvalid = "clipboard update is invalid";
inline constexpr std::string_view errClipboardStreamCouldNotOpen =
    "clipboard stream could not open";
inline constexpr std::string_view errClipboardUpdateCouldNotBeSent =
    "clipboard update could not be sent";
// How far an update got decides what is known about it. If its stream could not open, the computer
// does not have the text; once only the response failed, it may have it. Merging these texts would
// remove that difference.
inline constexpr std::string_view errClipboardUpdateResponseFailed =
    "clipboard update response failed";
inline constexpr std::string_view errClipboardUpdateResponseInvalid =
    "clipboard update response was invalid";
inline constexpr std::string_view errApplicationMenuInvocationInvalid =
    "application menu invocation is invalid";
inline constexpr std::string_view errApplicationMenuResponseInvalid =
    "application menu response was invalid";
inline constexpr std::string_view errClipboardHostUnavailable = "clipboard host is unavailable";
inline constexpr std::string_view errMediaConnectionEnded = "media connection ended";
inline constexpr std::string_view errMotionDatagramReceiveFailed = "motion datagram receive failed";
inline constexpr std::string_view errSourceSelectionResponseInvalid =
    "source selection response was invalid";
inline constexpr std::string_view errSourcePreviewDimensionInvalid =
    "source preview dimension is invalid";
inline constexpr std::string_view errMotionDatagramsNotNegotiated =
    "motion datagrams were not negotiated";
inline constexpr std::string_view errMotionViewportInvalid = "motion viewport is invalid";
inline constexpr std::string_view errMotionFrameRateInvalid = "motion frame rate is invalid";
inline constexpr std::string_view errMotionRequestIdentifierInvalid =
    "motion request identifier was invalid";
inline constexpr std::string_view errMotionStopResponseInvalid = "motion stop response was invalid";
inline constexpr std::string_view errMediaFeedbackIsInvalid = "media feedback is invalid";
inline constexpr std::string_view errMediaFeedbackResponseInvalid =
    "media feedback response was invalid";
inline constexpr std::string_view errMotionDatagramWasInvalid = "motion datagram was invalid";
inline constexpr std::string_view errSourceCatalogResponseInvalid =
    "source catalog response was invalid";
inline constexpr std::string_view errSourcePreviewResponseInvalid =
    "source preview response was invalid";
inline constexpr std::string_view errMotionResponseInvalid = "motion response was invalid";
inline constexpr std::string_view errMediaControlStreamReceiveFailed =
    "media control stream receive failed";
inline constexpr std::string_view errLosslessTileStreamReceiveFailed =
    "lossless tile stream receive failed";
inline constexpr std::string_view errInputEventIsInvalid = "input event is invalid";
// The event's place in the order is at fault, not its content. If 7 has been handled and 5 then
// arrives, 5 is stale even if it is well formed, and applying it would put old input after newer
// input.
inline constexpr std::string_view errInputEventSequenceStale = "input event sequence is stale";
inline constexpr std::string_view errInputStreamCouldNotOpen = "input stream could not open";
// Opening, starting and sending fail under separate texts, in the order in which they happen. The
// text therefore shows how far the input stream got.
inline constexpr std::string_view errInputStreamCouldNotStart = "input stream could not start";
inline constexpr std::string_view errInputEventCouldNotBeSent = "input event could not be sent";
inline constexpr std::string_view errInputAcknowledgementReceiveFailed =
    "input acknowledgement receive failed";
// This and errInvalidAudioConfiguration differ only in the first letter, and their names hold the
// same words in another order. errAudioDatagramInvalid and errMicrophonePacketInvalid have such
// twins too, and an exact comparison treats each pair as different strings.
inline constexpr std::string_view errAudioConfigurationInvalid = "invalid audio configuration";
inline constexpr std::string_view errAudioRequestNoLongerCurrent =
    "audio request is no longer current";
inline constexpr std::string_view errAudioDatagramInvalid = "invalid audio datagram";
inline constexpr std::string_view errAudioSessionNotActive = "audio session is not active";
inline constexpr std::string_view errAudioConnectionEnded = "audio connection ended";
inline constexpr std::string_view errAudioDatagramsNotNegotiated =
    "audio datagrams were not negotiated";
inline constexpr std::string_view errInvalidAudioRequestIdentifier =
    "invalid audio request identifier";
inline constexpr std::string_view errAudioControlRefused = "audio control was refused";
inline constexpr std::string_view errMicrophoneRequestNoLongerCurrent =
    "microphone request is no longer current";
inline constexpr std::string_view errMicrophoneFormatUnavailable =
    "microphone format or datagrams are unavailable";
inline constexpr std::string_view errMicrophonePacketInvalid = "invalid microphone packet";
// The request and the sender are tracked under separate texts: errMicrophoneRequestNoLongerCurrent
// is for a request that was overtaken, this one for the sender of the sound.
inline constexpr std::string_view errMicrophoneSenderNoLongerCurrent =
    "microphone sender is no longer current";
inline constexpr std::string_view errClipboardResultIsInvalid = "clipboard result is invalid";
inline constexpr std::string_view errClipboardRequestNotFound = "clipboard request was not found";
inline constexpr std::string_view errApplicationMenuRequestNotFound =
    "application menu request was not found";
inline constexpr std::string_view errSourceCatalogAvailabilityInvalid =
    "source catalog availability is invalid";
// The rule runs one way. Unavailable with one source breaks it; available with no sources does
// not. A reader must therefore look at the stated availability and not infer it from an empty
// list.
inline constexpr std::string_view errUnavailableSourceCatalogHasSources =
    "an unavailable source catalog cannot contain sources";
inline constexpr std::string_view errSourceCatalogContainsTooManySources =
    "source catalog contains too many sources";
inline constexpr std::string_view errSourceCatalogContainsInvalidSource =
    "source catalog contains an invalid source";
// Each source can be valid alone and the catalog still be refused, as with A, B, A. This has to be
// found by comparing sources with one another, while errSourceCatalogContainsInvalidSource can be
// decided from one source.
inline constexpr std::string_view errSourceCatalogContainsDuplicateSource =
    "source catalog contains a duplicate source";
// Here bytes arrived but announce a length that cannot be used. errInputRecordReadFailed and
// errInputRecordWriteFailed are failures to move the bytes at all.
inline constexpr std::string_view errInputRecordLengthInvalid = "input record length is invalid";
inline constexpr std::string_view errInputRecordReadFailed = "input record read failed";
inline constexpr std::string_view errInputRecordWriteFailed = "input record write failed";
inline constexpr std::string_view errInputAcknowledgementInvalid =
    "input acknowledgement is invalid";
inline constexpr std::string_view errInputRequestNotFound = "input request was not found";

// ---- Content deliveries: sites and links sent to the phone, and the copies it saves.
inline constexpr std::string_view errInvalidContentResponse = "Invalid content response";
inline constexpr std::string_view errInvalidContentRequest = "Invalid content request";
// The text promises that returning to the app resumes the transfer, so it fits only an
// interruption after which the transfer can continue. One that must begin again needs other words.
inline constexpr std::string_view errContentTransferInterrupted =
    "Content transfer interrupted; return to Corvane to resume";
inline constexpr std::string_view errContentReceiptNotAcknowledged =
    "Content receipt was not acknowledged";
inline constexpr std::string_view errDeliveryNoLongerPending = "Delivery is no longer pending";
inline constexpr std::string_view errInvalidURLResponse = "Invalid URL response";
inline constexpr std::string_view errInvalidURLRequest = "Invalid URL request";
inline constexpr std::string_view errInvalidContentManifest = "Invalid content manifest";
// The limit is 384 × 1024 = 393,216 bytes. It is written into the text and tied to no constant
// here, so a change of the limit needs this sentence edited by hand, as do the other texts that
// quote a number.
inline constexpr std::string_view errContentManifestTooLarge = "Content manifest exceeds 384 KiB";
inline constexpr std::string_view errInvalidContentFile = "Invalid content file";
inline constexpr std::string_view errInvalidContentSizeOrEntry = "Invalid content size or entry";
inline constexpr std::string_view errContentSourceMissing = "Content source does not exist";
// A link is refused instead of followed. Following it could bring in files from outside the
// directory being sent, and the site would then hold more than the person chose.
inline constexpr std::string_view errContentSymbolicLink = "Symbolic links are not allowed";
inline constexpr std::string_view errContentNotRegularFile = "Only regular files are supported";
// Exactly 1000 files are allowed and the 1001st is too many. Source trees with their dependencies
// pass that easily, hence the advice to send the build output.
inline constexpr std::string_view errContentTooManyFiles =
    "A site may contain at most 1000 files; send the build output directory";
inline constexpr std::string_view errContentSourceKind = "Only files and directories are supported";
// Paths can be distinct where they were made and still collide elsewhere: Index.html and
// index.html are one file on a file system that ignores case. One would then replace the other.
inline constexpr std::string_view errContentPathsCollide = "Invalid or colliding site paths";
inline constexpr std::string_view errContentSourceChanged =
    "Source changed while preparing content";
// The limit is 50 × 1024 × 1024 = 52,428,800 bytes. The text also covers a change during
// preparation, because a file that grows while it is read can pass the limit after it was measured
// below it.
inline constexpr std::string_view errContentSiteTooLarge =
    "Site exceeds 50 MiB or changed during preparation";
inline constexpr std::string_view errInvalidContentID = "Invalid content ID";
inline constexpr std::string_view errSavedContentNotFound = "Saved content not found";
inline constexpr std::string_view errInvalidSavedContent = "Invalid saved content";
inline constexpr std::string_view errContentIDCollision = "Content ID collision";
// This is the store's own limit, which the person clears by deleting a site. Lack of room on the
// device is errContentNoFreeSpace, where deleting a saved site is only one of several ways to
// help.
inline constexpr std::string_view errSavedContentFull =
    "Saved content is full; delete an existing site first";
inline constexpr std::string_view errContentNoFreeSpace =
    "Not enough free space to install content";
inline constexpr std::string_view errContentDownloadMismatch = "Content download hash mismatch";
inline constexpr std::string_view errContentVerificationFailed = "Content verification failed";
// Bytes left over after the archive's content count as a fault just as damaged ones do, so an
// archive must end exactly where its content ends.
inline constexpr std::string_view errContentArchiveExtraData =
    "Content archive has extra or corrupt data";
inline constexpr std::string_view errUnknownContentAction = "Unknown content action";
inline constexpr std::string_view errPhoneUnreachable =
    "Open and unlock Corvane on the selected iPhone. Content delivery requires an updated, "
    "foreground app";
inline constexpr std::string_view errContentOperationInProgress =
    "This iPhone already has a content operation in progress";
// Time ran out without an answer, so the content may or may not be on the phone. The check is
// asked for before the retry because a blind one could repeat an installation that succeeded.
inline constexpr std::string_view errContentOperationTimedOut =
    "Content operation timed out. Check saved content on the phone before retrying; it may "
    "already be installed";
inline constexpr std::string_view errDeliveryNotFound = "Delivery not found";
inline constexpr std::string_view errHostStopping =
    "The Corvane host stopped before the phone answered";
inline constexpr std::string_view errDeliveryHistoryUnavailable = "Delivery history unavailable";
inline constexpr std::string_view errDeliveryQueueUnavailable = "Delivery queue unavailable";
inline constexpr std::string_view errContentCommandTooLarge = "Content command is too large";
inline constexpr std::string_view errInvalidContentCommand = "Invalid content command";
inline constexpr std::string_view errOtherHostContent =
    "The content connection belongs to another computer";
inline constexpr std::string_view errInvalidContentResult = "Invalid content result";
inline constexpr std::string_view errURLRequestFailed = "URL request failed";
inline constexpr std::string_view errImageNeedsInteraction =
    "Images can be attached when an interaction is presented";
inline constexpr std::string_view errInteractionChangedBeforeCancellation =
    "The interaction changed before cancellation";

// ---- Messages and notifications: their delivery, the phone's settings and the push relay.
inline constexpr std::string_view errActivityUpdateInvalid =
    "An activity update needs a session ID and a state";
// The limits count bytes, not characters. In UTF-8 an "é" takes two bytes, so a title of 128 of
// them is full at 256, while 256 plain ASCII letters also fit.
inline constexpr std::string_view errMessageTitleAndBody =
    "Messages require a title up to 256 bytes and body up to 8192 bytes";
inline constexpr std::string_view errInvalidMessageMetadata = "Invalid message metadata";
inline constexpr std::string_view errUnknownNotificationCategory = "Unknown notification category";
inline constexpr std::string_view errInvalidMessageLink = "Invalid message link";
inline constexpr std::string_view errInvalidNotificationPolicy = "Invalid notification policy";
inline constexpr std::string_view errInvalidCategoryPolicy = "Invalid notification category policy";
inline constexpr std::string_view errInvalidOverride = "Invalid notification override";
inline constexpr std::string_view errInvalidOverrideCategory =
    "Invalid notification override category";
inline constexpr std::string_view errNotificationPreferencesUnavailable =
    "Notification preferences unavailable";
inline constexpr std::string_view errNotificationPreferencesTooLarge =
    "Notification preferences too large";
// Thirty days are 2,592,000 seconds, and "at most" admits exactly that, in agreement with "cannot
// exceed" in errMessageValidityTooLong. "never", which the general validity texts below offer, is
// not a bounded validity and so does not meet this.
inline constexpr std::string_view errMessageValidityRequired =
    "Messages require a validity of at most 30 days";
inline constexpr std::string_view errMessageValidityTooLong =
    "Message validity cannot exceed 30 days";
inline constexpr std::string_view errInvalidLinkURL = "Use a valid absolute URL";
inline constexpr std::string_view errInvalidSession = "Invalid session";
inline constexpr std::string_view errDeliveryUnavailable =
    "Turn on Terminals and Files in Corvane on the computer and select a paired iPhone";
inline constexpr std::string_view errDeliveryConditionsChanged =
    "Terminals and Files or pairing changed while preparing content";
// The count is kept for each source: the 21st message from one source within a minute is refused,
// while another source still has its own 20. The text opens with "rate_limited:", which
// errInteractionRateLimited leaves out although it states the same limit, so a change of the
// number touches both.
inline constexpr std::string_view errMessageRateLimited =
    "rate_limited: at most 20 messages per source per minute";
inline constexpr std::string_view errInteractionRateLimited =
    "At most 20 messages per source per minute; wait a minute before asking again";
inline constexpr std::string_view errDeliveryQueueFull =
    "Delivery queue is full; wait for delivery or cancel a pending action";
inline constexpr std::string_view errDeliveryHistoryUnreadable = "Delivery history is unreadable";
// This is a second failure on top of the first: the delivery was already found corrupt, and
// setting it aside failed as well. The corrupt record may therefore still be in place.
inline constexpr std::string_view errCannotQuarantine = "Cannot quarantine corrupt delivery";
inline constexpr std::string_view errDeliveryRecordTooLarge = "Delivery record is too large";
inline constexpr std::string_view errTerminalsTurnedOff =
    "Terminals and Files were turned off on the computer";
inline constexpr std::string_view errPairingRevoked = "Pairing was revoked";
inline constexpr std::string_view errInvalidRelayAddress = "Invalid Corvane push service address";
inline constexpr std::string_view errRelayAddressRequired =
    "An enabled push environment requires its own relay address";
inline constexpr std::string_view errNotificationImageNotJPEG =
    "The image must be a JPEG up to 900 KB";
inline constexpr std::string_view errPushNotConfigured =
    "Push notifications are not configured on the computer";
inline constexpr std::string_view errImagesNeedPreviews =
    "Images need Encrypted details or Readable titles in the iPhone's notification privacy "
    "setting";
// The image is encrypted for the iPhone, so its key must be there first. Opening the app once is
// the cure, which no change on the computer can replace; errImageNotEncrypted is the failure of
// the encryption itself.
inline constexpr std::string_view errImageKeyNotShared =
    "The iPhone has not shared its image key yet; open Corvane once";
inline constexpr std::string_view errImageNotEncrypted = "The image could not be encrypted";
inline constexpr std::string_view errRelayUnavailable = "push relay unavailable";
inline constexpr std::string_view errRelayUnreachable = "push relay unreachable";
inline constexpr std::string_view errRelayRefusedImage = "push relay refused the image";
// The relay was reached and did not refuse, yet the image cannot be used: without a reference the
// notification has nothing by which to name it.
inline constexpr std::string_view errRelayNoImageReference =
    "push relay answered without an image reference";
inline constexpr std::string_view errPreviewNotEncoded =
    "The interaction preview could not be encoded";
inline constexpr std::string_view errPreviewNotEncrypted =
    "The interaction preview could not be encrypted";
inline constexpr std::string_view errHostIdentityUnavailableForPush =
    "Host identity unavailable for push authorization";
inline constexpr std::string_view errInvalidPushAuthorization = "Invalid push authorization";
inline constexpr std::string_view errInvalidNotificationImageKey = "Invalid notification image key";
inline constexpr std::string_view errInvalidNotificationExchange = "Invalid notification exchange";
inline constexpr std::string_view errAuthenticateToSync =
    "Authenticate Corvane to sync notifications";
inline constexpr std::string_view errNotificationAnotherHost =
    "Notification connection belongs to another computer";
inline constexpr std::string_view errIPhoneNotPaired = "The iPhone is not paired";
inline constexpr std::string_view errInvalidInteractionCapabilities =
    "Invalid interaction capabilities";
// Newer is strict. With revision 5 held, 6 is accepted as newer but 5 again is not, which keeps a
// late or repeated update from undoing a later choice.
inline constexpr std::string_view errPreferencesNeedNewerRevision =
    "Notification preferences require a newer revision";
// APNs keeps its development and production environments apart, and a device token from one does
// not work in the other. An unknown environment therefore cannot be replaced by a guess.
inline constexpr std::string_view errInvalidAPNsEnvironment = "Invalid APNs environment";
inline constexpr std::string_view errInvalidPushRelayGrant = "Invalid push relay grant";
inline constexpr std::string_view errInvalidTestEventID = "Invalid test event ID";
inline constexpr std::string_view errTestQueueFull = "Delivery queue is full";
inline constexpr std::string_view errInvalidNotificationResponse = "Invalid notification response";
inline constexpr std::string_view errContentResponseTooLarge = "Content response too large";
inline constexpr std::string_view errInvalidNotification = "Invalid notification";
inline constexpr std::string_view errInvalidProviderConfiguration =
    "Invalid notification provider configuration";
inline constexpr std::string_view errPositiveValidity =
    "Use a positive validity such as 30m, 24h, 7d, or never";
// The examples come to 1,800, 86,400 and 604,800 seconds. A value such as 1.5 seconds is positive,
// so errPositiveValidity would mislead; it is refused for its fraction, which this text says.
inline constexpr std::string_view errWholeSecondValidity =
    "Use a whole-second validity such as 30m, 24h, 7d, or never";
inline constexpr std::string_view errValidityTooLarge = "Validity is too large";

// ---- File uploads from the phone.
inline constexpr std::string_view errUploadInvalidMetadata = "invalid upload metadata";
inline constexpr std::string_view errUploadMetadataTooLarge = "upload metadata too large";
inline constexpr std::string_view errUploadInvalidAuthorization = "invalid upload authorization";
// The body was prepared before the upload, and what was prepared must still be what is sent. If it
// changed in between, offsets and checks taken from the first version no longer describe it.
inline constexpr std::string_view errUploadBodyChanged = "prepared upload body changed";
inline constexpr std::string_view errUploadInvalidDestination = "invalid upload destination";
inline constexpr std::string_view errUploadRequestInvalid = "upload request was invalid";
inline constexpr std::string_view errUploadInvalid = "invalid upload";
inline constexpr std::string_view errUploadHostChanged = "upload host changed";
inline constexpr std::string_view errUploadAuthorizationFailed = "upload authorization failed";
inline constexpr std::string_view errUploadResultInvalid = "upload result was invalid";
inline constexpr std::string_view errUploadOffsetInvalid = "upload offset was invalid";
inline constexpr std::string_view errFileUploadUnavailable = "file upload unavailable";
inline constexpr std::string_view errUploadNoLongerWaiting = "upload no longer waiting";
inline constexpr std::string_view errUploadExpired = "upload expired; request a new grant";
// An upload keeps one result. A second, different one is a conflict and must not overwrite the
// first, since the first may already have been reported.
inline constexpr std::string_view errUploadDifferentResult = "upload has a different result";
inline constexpr std::string_view errUploadRejectedMetadataChanged =
    "rejected upload metadata changed";
inline constexpr std::string_view errUploadAlreadyCompleted = "upload already completed";
inline constexpr std::string_view errUploadInProgress = "upload already in progress";
// The upload itself is over, but its result is still on the way back. It is thus neither in
// progress nor fully finished, the two states that errUploadInProgress and
// errUploadAlreadyCompleted describe.
inline constexpr std::string_view errUploadResultReturning =
    "upload result is still being returned";
inline constexpr std::string_view errUploadControllerChanged = "upload controller changed";
inline constexpr std::string_view errUploadStorageFull = "file upload storage is full";
// Storage set aside for uploads and free space on the disk are separate limits. A nearly empty
// upload store can still meet this text on a full disk, and errUploadStorageFull can appear with
// plenty of space free.
inline constexpr std::string_view errUploadNotEnoughSpace = "not enough free space for file upload";
inline constexpr std::string_view errUploadCorruptTicket = "corrupt upload ticket";
inline constexpr std::string_view errUploadRevoked = "upload revoked";
inline constexpr std::string_view errUploadBodyUnavailable = "prepared upload body unavailable";
inline constexpr std::string_view errUploadResponseUnreadable = "upload response could not be read";
inline constexpr std::string_view errUploadHandoffCanceled = "Upload handoff canceled";
inline constexpr std::string_view errUploadOperationInvalid = "Invalid upload operation";
inline constexpr std::string_view errUploadOperationSession = "Invalid upload operation session";
inline constexpr std::string_view errUploadOperationRegistered =
    "Upload operation is already registered";
inline constexpr std::string_view errUploadOperationNotRegistered =
    "upload operation was not registered";
inline constexpr std::string_view errUploadOperationRunning = "upload operation is already running";
inline constexpr std::string_view errUploadMetadataTooLargeExport = "Upload metadata too large";
inline constexpr std::string_view errUploadMetadataInvalidExport = "Invalid upload metadata";
inline constexpr std::string_view errUploadResultInvalidExport = "Invalid upload result";
// The order matters: the connection to the destination must exist before the upload begins.
// errTransferConnectFirst asks the same for file transfers in general.
inline constexpr std::string_view errUploadConnectFirst =
    "Connect to the destination computer before uploading";
inline constexpr std::string_view errDocumentGrantInvalidExport = "Invalid document grant";
inline constexpr std::string_view errTransferConnectFirst =
    "Connect to the computer before transferring files";
inline constexpr std::string_view errUploadCertificateMismatch = "upload certificate did not match";
// This is "invalid upload offset", while errUploadOffsetInvalid is "upload offset was invalid". By
// its name this one is for an offset that could not be read, not one that was read and then
// rejected.
inline constexpr std::string_view errUploadOffsetUnreadable = "invalid upload offset";

// ---- Problem reports and diagnostics.
inline constexpr std::string_view errDiagnosticsRequestInvalid = "diagnostics request is invalid";
inline constexpr std::string_view errDiagnosticReportRejected = "problem report cannot be sent";
inline constexpr std::string_view errDiagnosticsRequestInvalidExport =
    "The diagnostics request is invalid";
inline constexpr std::string_view errReportFieldsInvalid = "report fields are invalid";
// The limit is 64 × 1024 = 65,536 bytes and applies to the request, so everything sent along with
// the report counts towards it. errReportStorageFull is the separate limit on what the computer
// keeps, which a request small enough to send can still exceed.
inline constexpr std::string_view errReportTooLarge = "request exceeds the 64 KiB transport limit";
inline constexpr std::string_view errReportRejectedByComputer = "the computer rejected the report";
inline constexpr std::string_view errDiagnosticsNotSaved =
    "the computer could not save diagnostics";
// A report ID serves once. Sending under a used one gets this text, which may also mean that an
// earlier try with the same ID did arrive.
inline constexpr std::string_view errReportIDUsed = "report ID was already used";
inline constexpr std::string_view errReportStorageFull =
    "report exceeds the computer's storage limit";

// ---- Failures of the exports themselves.
// The fixed text returned when not even an error envelope can be encoded.
inline constexpr std::string_view fallbackErrorText =
    R"({"ok":false,"error":"Transport operation failed"})";
// The sentence of that text, which the app side also gives for a failure without one.
inline constexpr std::string_view errTransportOperationFailed = "Transport operation failed";
// This fixed text tells neither which export failed nor why. exportFailedInsideTransport below
// takes both, so it is the one to use where they are known.
inline constexpr std::string_view errExportFailedInsideTransport =
    "The export failed inside the transport";
inline constexpr std::string_view errCrashBreadcrumbNotInstalled =
    "The crash breadcrumb could not install its signal handlers";
// The failure of an export that raised `failure` inside the transport.
std::string exportFailedInsideTransport(std::string_view exportName, std::string_view failure);

}  // namespace corvane::transport
