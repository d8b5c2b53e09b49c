// Every sentence this library shows a person or an agent's model, in this computer's words: the
// command-line tool's help, usage lines and failures, the MCP tools' descriptions, results and
// errors, and the drawing half's messages. Record keys, wire values, error codes and the
// capabilities document are not here. Sentences that take values are functions
// (terminal-cli/src/sentences.cpp).
//
// A text a peer matches stays beside the code that matches it: "Specify a paired iPhone", the
// phrase of the service's sentence for a device it cannot choose
// (service/include/corvane/service/phone_choice.hpp), which terminal-cli/src/mcp_calls.cpp
// looks for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::terminal_cli {

// The command-line tool's help (30 lines and a final line feed) and usage lines.
inline constexpr std::string_view helpText =
    "Corvane command-line helper\n"
    "  devices                              List paired iPhones and connection state\n"
    "  open-url URL [--device NAME_OR_ID]     Request opening in the iPhone's default handler\n"
    "  content show SOURCE [--device NAME]   Transfer a static site and request browser opening\n"
    "  content send SOURCE [--device NAME]   Transfer without opening\n"
    "  content list [--device NAME]          List saved sites on the phone\n"
    "  content open|delete ID [--device NAME] Reopen or delete a saved site\n"
    "  deliveries [--device NAME]           Show durable delivery history, even offline\n"
    "  deliveries cancel ID [--if-revision N] [--device NAME]  Cancel a waiting action\n"
    "  notify BODY --title TITLE [--image PATH] [--valid-for DURATION]\n"
    "         [--event-id ID] [--source NAME] [--session-id ID] [--project-id ID] [--category "
    "NAME] [--device NAME]\n"
    "                                       Queue an agent message; the image shows in the "
    "notification\n"
    "  mcp                                  Serve typed tools over stdio\n"
    "  interaction ask|task|pending|present|update|responses|capabilities --json-file PATH|- "
    "[--device NAME]\n"
    "                                       Native UI documents and durable typed responses\n"
    "  presentation "
    "list|themes|create|register|remove|validate|preview|export|show|control|events|diagram\n"
    "                                       Markdown decks, D2 diagrams, previews, PDF export and "
    "the iPhone show\n"
    "  capabilities                         Print machine-readable supported operations\n"
    "  list                                 List this computer's terminal sessions\n"
    "  attach SESSION_ID                    Attach from an interactive terminal on this computer\n"
    "\n"
    "\n"
    "Links and content queue automatically, including while the phone is offline.\n"
    "--valid-for 30m|24h|7d|never sets link/site validity; default is 24 hours.\n"
    "Messages default to 7 days and expire within 30 days; never is not supported.\n"
    "Queue acceptance does not prove storage or browser rendering.\n"
    "content show/send accept --entry index.html and --title TITLE.\n"
    "Use a static build directory with relative asset URLs. Return to Corvane and unlock to "
    "receive.\n"
    "Limits: 50 MiB/site, 1000 files/site, 100 sites and 250 MiB saved on the phone.\n"
    "Browser reloads may require reopening saved content in Corvane.\n";
// One sentence with no line feed at its end, unlike helpText, so the code that prints it must end
// the line. The quoted pieces are joined with nothing between them: without the space that closes
// the first one, "corvane-terminal" and the opening brace would run together.
inline constexpr std::string_view generalUsage =
    "Usage: corvane-terminal "
    "{devices|open-url|content|deliveries|notify|capabilities|list|attach|mcp|help}. Run "
    "corvane-terminal help for options.";
// What stands outside the brackets is required, here BODY and --title. helpText shows the same
// options in its own layout, so an option added or renamed has to be changed in both.
inline constexpr std::string_view notifyUsage =
    "Usage: corvane-terminal notify BODY --title TITLE [--image PATH] [--valid-for DURATION] "
    "[--event-id ID] [--source NAME] [--session-id ID] [--project-id ID] [--category NAME] "
    "[--device NAME_OR_ID]";
inline constexpr std::string_view openURLUsage =
    "Usage: corvane-terminal open-url URL [--device NAME_OR_ID]";
// One line serves two subcommands that differ in a single effect: show also asks the phone to open
// the site, while send stops after the transfer.
inline constexpr std::string_view sourceUsage =
    "Usage: corvane-terminal content show|send SOURCE [--entry index.html] [--title TITLE] "
    "[--device NAME_OR_ID]";
// CONTENT_ID is in brackets because the line covers three subcommands with different needs: list
// goes without one, while helpText gives open and delete an ID.
inline constexpr std::string_view savedUsage =
    "Usage: corvane-terminal content list|open|delete [CONTENT_ID] [--device NAME_OR_ID]";
// Covers reading the history. Cancelling has a usage line of its own, because it takes an ID and a
// revision that reading has no place for.
inline constexpr std::string_view historyUsage =
    "Usage: corvane-terminal deliveries [--device NAME_OR_ID]";
inline constexpr std::string_view cancelUsage =
    "Usage: corvane-terminal deliveries cancel ID [--if-revision N] [--device NAME_OR_ID]";
// Has no --device, unlike the phone commands: the session is one of this computer's, as the list
// command shows them.
inline constexpr std::string_view attachUsage = "Usage: corvane-terminal attach SESSION_ID";
// --json-file stands outside the brackets, so the line asks for it with all seven subcommands, the
// reading ones such as pending and capabilities included.
inline constexpr std::string_view interactionUsage =
    "Usage: corvane-terminal interaction ask|task|pending|present|update|responses|capabilities "
    "--json-file PATH|- [--device NAME_OR_ID]";
// One text for all presentation subcommands, so presentation_words::failUsage needs no word about
// which one was wrong. It must agree with parseWords, where --off alone stands without a value:
// "--slide intro --off" gives the option slide the value intro and sets the flag, while a command
// line that ends in "--slide" fails with this usage. The text has line feeds inside but none at
// its end.
inline constexpr std::string_view presentationUsage =
    "Usage: corvane-terminal presentation list | themes | create FOLDER --title TITLE [--theme "
    "NAME]\n"
    "       | register PATH | remove DECK | save DECK --base HASH --file PATH | validate DECK\n"
    "       | preview DECK [--slide ID] [--step N] [--width PX] [--out FILE]\n"
    "       | export DECK --pdf FILE | --images FOLDER | import FILE.pdf --to FOLDER [--title "
    "TITLE] | show [--device NAME] | control "
    "next|back|jump|return|set|blank|freeze|resume|publish|end\n"
    "         [--slide ID] [--key K --value V] [--off] [--deck DECK] [--device NAME] [--show ID "
    "--expect SEQUENCE] [--id COMMAND_ID]\n"
    "       | events [--after N] [--reports-after N] [--wait-ms MS]\n"
    "       | diagram render|validate FILE.d2|- [--deck DECK | --theme NAME] [--out "
    "FILE.pdf|.svg|.png]\n"
    "DECK is a registered deck's ID, folder or deck.md path. `list` and `validate` print its "
    "textHash, the base for `save`.\n"
    "`diagram` draws D2 in a deck's theme (imports and icons from its folder) or a named theme, "
    "with a transparent background.\n"
    "`control --show/--expect` name the show and sequence you read; `--id` makes a retry return "
    "the first receipt.";

// Command-line commands' failures.
// The sentence of any failure that carries none of its own.
inline constexpr std::string_view generalFailure =
    "The Corvane command failed. Check the Corvane service and try again.";
// Two limits apply at once: a request of 100 KiB is within the first, yet fails the second if 70
// KiB of it is the document. The numbers are plain text, tied to no constant, so they must be
// changed by hand together with the check they describe.
inline constexpr std::string_view interactionTooLarge =
    "Use a JSON request of at most 128 KiB; its document may use at most 64 KiB.";
inline constexpr std::string_view imageTooLargeForNotification =
    "The image is too large to send with a notification.";
inline constexpr std::string_view runInTerminal = "Run this command in a terminal.";
inline constexpr std::string_view installTmuxFirst = "Install tmux on this computer first.";
inline constexpr std::string_view attachFailed = "Could not attach to the running terminal.";
// A lower-case phrase without a full stop, as is readingSource: it reads properly only inside a
// longer sentence, and a capital or a full stop added here would turn up in the middle of that
// sentence.
inline constexpr std::string_view readingHookPayload = "read the hook payload";
inline constexpr std::string_view readingSource = "read the source";
// presentation_words::readText fails with this once the file has been read but its bytes are not
// UTF-8. It names no path, unlike the file layer's sentence for a file that cannot be read.
inline constexpr std::string_view notUTF8Text = "The file is not UTF-8 text.";
// Points to an error "above", so it makes sense only after the structured error has been printed.
// Shown first or alone, it would send the reader to nothing.
inline constexpr std::string_view interactionCommandFailed =
    "The interaction request failed; see the structured error above.";
inline constexpr std::string_view drawingGaveNoResult = "The drawing half gave no result.";
inline constexpr std::string_view drawingDidNotReadImage =
    "The drawing half did not read the image.";

// The sentences a request fails with.
namespace requestSentence {
inline constexpr std::string_view unreachable = "Could not reach the Corvane service.";
// Opens with the whole text of unreachable and adds advice. Code that looks for that first
// sentence within a message therefore finds it in both, and has to compare the full text to tell
// them apart.
inline constexpr std::string_view writeFailed =
    "Could not reach the Corvane service. Open Corvane and try again.";
inline constexpr std::string_view interrupted = "The Corvane service was interrupted.";
inline constexpr std::string_view unreadable = "Could not connect to Corvane.";
// Fits a request that only reads (Unanswered::nothing), as it says nothing of a change that may
// have been made. For a change sent whole, changeUnanswered takes its place, so that the caller
// does not repeat it under a new id. ServiceReply::value also gives the no-reply failure when no
// outcome was ever stored.
inline constexpr std::string_view noReply =
    "The Corvane service did not reply. Open Corvane on this computer and try again.";
// Unlike noReply, this means that a reply did come but held neither bytes nor an error.
// ServiceReply::complete looks at the error first: bytes with an error give the error, bytes alone
// give the bytes, and neither gives this failure.
inline constexpr std::string_view noResult = "The Corvane service returned no result.";
// A change the service received whole but did not answer within the limit: it may be saved.
inline constexpr std::string_view changeUnanswered =
    "The Corvane service did not answer in time, so the change may have been saved. Ask again "
    "with the same id to be sure.";
}  // namespace requestSentence

// What the MCP server tells its host's model about all its tools.
inline constexpr std::string_view mcpInstructions =
    "Use Corvane by default whenever asking the user a question, offering choices, requesting "
    "approval, or delivering a requested update. Interpret let me know, ping me, keep me posted, "
    "tell me when and update me when ready from their conversational meaning; do not ask "
    "permission to notify. Prefer a relevant notification when uncertain. The user controls "
    "interruptions locally. Use corvane_ask for a question and its alert in one call; "
    "corvane_present for richer native forms; corvane_task to remember a promised result and "
    "report progress or completion. Read corvane_pending after resuming and before finishing to "
    "recover unanswered questions and promised updates. Read corvane_responses with a bounded "
    "wait for typed answers and corvane_update to acknowledge execution. Respect explicit "
    "requests for no notification or terminal-only output, local notification settings and "
    "authentication. Quoted examples and rhetorical questions do not trigger alerts. Reuse "
    "eventID and operationID on retries. Accepted pushes, user answers and completed work are "
    "distinct.";

// What each MCP tool tells the model it does.
inline constexpr std::string_view askToolDescription =
    "Ask the user a question, request a decision or offer choices on their iPhone. "
    "Automatically sends the accompanying notification. Only question is required; choices "
    "and free text are supported. Defaults to conversation continuation in a Corvane "
    "terminal, otherwise read the answer with corvane_responses. Use this before waiting for "
    "user input, even when they did not mention notifications. imagePath shows a picture "
    "with the question (JPEG, encrypted; shown at the phone's Encrypted details level).";
// Describes two kinds of call: the first has no id and starts the task, and later ones carry the
// returned id and ifRevision. Of the four states, watching keeps the task pending;
// pendingToolDescription names the other three as what ends it, so the two texts must list the
// same states.
inline constexpr std::string_view taskToolDescription =
    "Remember update me when ready, let me know the result, keep me posted or another "
    "promised update. Start with title, summary and state watching. Persist the returned "
    "ID; update it with id, ifRevision, title, summary and state "
    "watching/completed/failed/cancelled. Updates notify automatically; registration is "
    "silent. A completed summary states the actual result.";
// The answer comes in pages, so a model that stops after the first may miss open questions. That
// is why the text tells it to go on until nextCursor is empty.
inline constexpr std::string_view pendingToolDescription =
    "Recover pending questions, accepted answers and promised task updates after resuming "
    "or before finishing. Filter by threadID outside a Corvane terminal. Follow nextCursor "
    "until empty. A task stays pending until explicitly completed, failed or cancelled.";
// May offer imagePath because contentCommandText lets "interaction-present" carry a picture. Of
// the content commands, only that one and "message" may: another command with an imagePath is
// refused before the file is opened, so the same offer in a description for such a command would
// lead to failed calls.
inline constexpr std::string_view presentToolDescription =
    "Present a native interaction on the iPhone and in its Inbox. Returns a durable "
    "identity; read corvane_responses for the user's typed answer. Inspect device "
    "capabilities first. imagePath shows a picture above the form.";
// The two arguments guard against different things. ifRevision stops a change based on an outdated
// read, and operationID lets the same call be repeated after a lost reply. A retry must therefore
// keep its operationID, while a new change needs a new one.
inline constexpr std::string_view updateToolDescription =
    "Replace an interaction document or acknowledge a response. ifRevision prevents stale "
    "changes; operationID makes retries safe. Reopening requires a new document and state "
    "open.";
inline constexpr std::string_view responsesToolDescription =
    "Read durable typed answers without consuming them; waitMilliseconds accepts up to "
    "25000. Keep nextCursor. If no answer arrived and continuation is result mode, keep "
    "waiting rather than ending the conversation. Acknowledge execution separately with "
    "corvane_update.";
// Keeps "unknown" apart from "unsupported": a schema of zero says that nothing is known about the
// phone's components, not that it has none.
inline constexpr std::string_view capabilitiesToolDescription =
    "Read the selected iPhone's last advertised native components and app build. Schema "
    "zero means support is unknown; notification custom controls remain unverified until "
    "physical acceptance.";
// Asks for this call before a target is chosen, because a failed choice ends in ambiguousTarget,
// which wants the exact ID from the same list.
inline constexpr std::string_view devicesToolDescription =
    "List paired iPhones and connection state before selecting a target.";
inline constexpr std::string_view notifyToolDescription =
    "Send a custom message to the user's iPhone.";
inline constexpr std::string_view sendLinkToolDescription =
    "Send a URL or app link to the iPhone with explicit opening intent.";
inline constexpr std::string_view sendContentToolDescription =
    "Transfer a static website or HTML report directory to the iPhone. Use relative asset "
    "URLs. Choose whether to request browser opening.";
// Warns against reading too much into a state: APNs taking a push, or an opening being requested,
// happens before anything is seen on the phone. helpText makes the same point about queue
// acceptance.
inline constexpr std::string_view deliveryStatusToolDescription =
    "Read durable delivery history, optionally selecting one delivery ID. APNs acceptance "
    "and opening_requested do not prove presentation.";
inline constexpr std::string_view cancelDeliveryToolDescription =
    "Cancel a pending delivery or close further interaction input. This cannot undo an "
    "accepted answer.";
// Supplies the first half of a guarded save: the textHash from list or validate is what
// presentationEditToolDescription asks for as base.
inline constexpr std::string_view presentationReadToolDescription =
    "Read Corvane presentations: list registered decks, list themes, validate a deck (errors "
    "keep it off the audience display), preview a slide's audience view as an image, or read "
    "the iPhone's current show. A deck is a Markdown file with front matter `deck: 1`; edit "
    "it with ordinary file writes. list and validate return textHash, the base for a save.";
// A save works by comparison. If the model read the deck at hash A and the file has since changed
// to hash B, a save with base A is a conflict and leaves the file as it is; the model must read
// again first. The argument path changes its role with the operation: for export it is the
// destination, for import the PDF to read.
inline constexpr std::string_view presentationEditToolDescription =
    "Create a deck folder from a theme (a title slide you then extend), register an existing "
    "Markdown deck so the iPhone lists it, remove a registration, save new deck text only "
    "over the version you read (base: the textHash from list or validate; a conflict changes "
    "nothing), export the draft to path (a .pdf file, or a folder of slide images), or "
    "import a PDF (path) as a new deck of page-image slides in folder. Ordinary file writes "
    "remain the main way to edit. Decks are bound to this terminal session. To let the user "
    "open a deck on the phone, offer an open action with destination {type: presentation, "
    "id: DECK} in corvane_present.";
// Three values guard a command that arrives late or twice. If the model read sequence 7 and the
// presenter has moved on to 8, a "next" that expects 7 is refused with the current state; show
// does the same for a newer show, and a repeated commandID returns the first receipt. The command
// line calls them --show, --expect and --id, and has the flag --off where this tool has the
// argument on.
inline constexpr std::string_view presentationControlToolDescription =
    "Control the show running on the iPhone like the presenter (before the presenter's "
    "Start and while the display is blacked out, next, back, jump and return are refused as "
    "held): next, back, jump (slide; into an optional section it remembers where it was "
    "taken), return (from that section), set (key and value: SLIDE/series/NAME off, "
    "SLIDE/scenario NAME, SLIDE/drill on; empty value clears), blank or freeze (on), resume "
    "on a new display, publish the deck's current validated draft (optionally at slide), or "
    "end. Relative commands apply only to the state you saw; a stale one is refused with the "
    "current state. Pass show (the showID you read) and expectSequence so a late command "
    "cannot act on a newer show or state, and a commandID so a retry returns the first "
    "receipt instead of acting twice.";
// Two directions and two engines make four possible layouts, and the one that comes out largest on
// the slide is used. labelsOnSlide is measured on that slide: at 16 the labels read well, at 11
// the diagram should be split or simplified. The image shown to the model has the theme's
// background, while the files stay transparent.
inline constexpr std::string_view diagramRenderToolDescription =
    "Draw a D2 diagram (https://d2lang.com: class diagrams, network zones, sequence diagrams "
    "and more) with a transparent background, in a deck's theme colours (deck: its folder "
    "also serves imports and icon files) or a named theme, and see it as an image on that "
    "theme's background. It is laid out to fit a 16:9 slide under a title (down or right, "
    "dagre or ELK, whichever is largest) unless the source names direction or "
    "layout-engine. Returns the PDF and SVG paths on this computer, problems with their line "
    "and "
    "column, the layout used and labelsOnSlide, the smallest label on that slide (14 or more "
    "reads well; split or simplify the diagram when it is less); out copies it to a .pdf, "
    ".svg or transparent .png. In a deck, write the same source in a ```d2 block: this "
    "computer "
    "draws it for the slide, and validate reports its problems at deck lines and warns when "
    "its labels would be too small to read. Web icons are refused; save icons in the deck "
    "folder.";
// The label size here is in the diagram's own pixels, before it is fitted to a slide, so the mark
// of 14 given for labelsOnSlide does not apply to it. A label of 16 pixels in a diagram scaled
// down by half is 8 on the slide.
inline constexpr std::string_view diagramValidateToolDescription =
    "Check a D2 diagram without drawing it: problems with their line and column, and its "
    "smallest label size in its own pixels.";
// Two separate counters are involved: after follows changes to decks, reportsAfter follows the
// show. The generation and reports returned by one call are the values to pass to the next, so
// that a change between the two calls is not missed.
inline constexpr std::string_view presentationEventsToolDescription =
    "Wait up to waitMilliseconds (at most 25000) for a deck change after the generation "
    "`after` or, with reportsAfter (the reports value you last saw), a new show report: a "
    "move, publication, blank or output change. Returns generation, reports and the current "
    "show.";
// Pages fit together only within one generation. After generationChanged, joining new pages to old
// ones could repeat or skip a task, hence the order to restart from the beginning.
inline constexpr std::string_view todoListToolDescription =
    "Read this computer's shared Todo list, also available on the Watch. These are user tasks, "
    "separate from corvane_task progress reports. Follow next with after and generation. If "
    "generationChanged, restart the list. Omit state to include open and done tasks.";
// Several texts are alternatives left by edits made at the same time, not parts of one text. They
// have to be read first because setting a text with the update tool replaces them all.
inline constexpr std::string_view todoReadToolDescription =
    "Read a Todo, its original capture, text alternatives, createdAt timestamp, optional "
    "session context, origin and revision. createdAt is an ISO 8601 creation time with "
    "timezone. Multiple texts mean an unresolved concurrent edit. Read before changing it.";
inline constexpr std::string_view todoCreateToolDescription =
    "Capture a Todo on this computer. Supply a fresh UUID as id and reuse it when retrying. "
    "Save "
    "preserves the original wording. Optional filing can wait. No notification, reminder or "
    "agent job starts.";
// A conflict changes nothing and returns the current task, so the model can take the new revision
// from that answer. Sending the old revision again would meet the same conflict.
inline constexpr std::string_view todoUpdateToolDescription =
    "Edit a Todo only at ifRevision from read or list. A conflict returns the current task "
    "without changing it. Setting text resolves all current text alternatives, so review "
    "them first. Original capture stays intact. Use state open to reopen deliberately; clear "
    "removes optional metadata.";
inline constexpr std::string_view todoCompleteToolDescription =
    "Complete a Todo at the revision you read. A stale revision returns a conflict without "
    "changing it. This does not answer a question or complete an agent-progress task.";

// Descriptions of the tools' arguments.
inline constexpr std::string_view priorityDescription = "0 low, 1 normal, 2 high.";
// The timezone is asked for because a bare time does not fix a moment: 09:00+01:00 is 08:00 UTC,
// but 09:00 alone could be read differently on each device.
inline constexpr std::string_view dueDescription = "ISO 8601 date with timezone.";
inline constexpr std::string_view todoSessionDescription =
    "Optional Corvane session ID on this "
    "computer.";
// "At most N UTF-8 bytes; …", the description of a bounded text argument.
std::string boundedTextDescription(int maximumBytes);

// What a failed tool call tells the model (the codes beside them are matched by agents).
inline constexpr std::string_view ambiguousTarget =
    "List devices and supply the exact paired device ID.";
// This and the sentences up to serviceUnavailable differ mainly in when to try again: here the
// same call after a moment, for rateLimited after a minute, for diskFull once the user has made
// room.
inline constexpr std::string_view serviceBusy =
    "The Corvane service on this computer is busy with other requests. Wait a "
    "moment, then make the same call again.";
// 20 messages a minute are one every three seconds on average. The number is part of the text, so
// a change to the enforced rate has to be made here too.
inline constexpr std::string_view rateLimited =
    "Corvane takes at most 20 messages a minute from one source. Wait a minute "
    "before sending more, and combine updates where you can.";
inline constexpr std::string_view diskFull =
    "The disk of this computer is full, so Corvane could not save what this call "
    "asked for. Tell the user, and retry once they have made room.";
// Sends the model to the delivery status before a retry, because a request that seemed to fail may
// still have been carried out, and a blind repeat could do it twice.
inline constexpr std::string_view serviceUnavailable =
    "Corvane could not complete the request. Check that the Corvane service runs on "
    "this computer, and the delivery status, before retrying.";
inline constexpr std::string_view interactionFailed = "Interaction request failed.";
inline constexpr std::string_view checkToolSchema =
    "Check the tool schema, required arguments, allowed category and size limits.";
// The lookup is tied to the device, so an ID that exists for another phone gets this answer as
// well.
inline constexpr std::string_view unknownDelivery =
    "No delivery matches that ID for the selected device.";
// No full stop here or in unknownArgument, so argument names can follow. CallArguments::required
// treats an absent name, a value that is not a string and an empty string alike, as a missing
// argument.
inline constexpr std::string_view missingArgument = "Missing required argument";
inline constexpr std::string_view unknownArgument = "Unknown argument";

// The MCP server's answers to its host that are not a tool's.
inline constexpr std::string_view outputClosed = "Standard output is closed.";
inline constexpr std::string_view toolCallEndedWithoutResult =
    "The tool call's child ended without a result.";
// Cancelling ends the wait and nothing else: the question stays on the phone, and an answer given
// later can still be read with corvane_responses.
inline constexpr std::string_view responseWaitCancelled =
    "Response wait cancelled; the question remains open.";
inline constexpr std::string_view invalidJSONRPCRequest = "Invalid JSON-RPC request";
// One text for two cases, a method the server does not know and a request that comes before
// initialization, so the host cannot tell from the words which one it met.
inline constexpr std::string_view unsupportedMethod =
    "Unsupported method or server not initialized";

// The form corvane_ask shows on the phone.
inline constexpr std::string_view otherAnswerLabel = "Other answer";
// This and the names down to inputNeededTitle are labels in a form rather than sentences, so they
// have no full stop.
inline constexpr std::string_view yourChoiceLabel = "Your choice";
inline constexpr std::string_view yourAnswerLabel = "Your answer";
inline constexpr std::string_view sendAnswerLabel = "Send answer";
inline constexpr std::string_view inputNeededTitle = "Your input is needed";

// The drawing half: slides, diagrams and PDF imports.
inline constexpr std::string_view slideIDNamesNoFile = "A slide id cannot name an image file";
inline constexpr std::string_view noManifest = "No manifest for that deck.";
// Names no slide, for use where no id is at hand; slideNamedNotRendered takes the id.
inline constexpr std::string_view slideNotRendered = "The slide could not be rendered.";
inline constexpr std::string_view pdfNotRendered = "The PDF could not be rendered.";
inline constexpr std::string_view diagramNotDrawnHere = "This computer did not draw the diagram.";
inline constexpr std::string_view diagramNotDrawn = "The diagram was not drawn.";
inline constexpr std::string_view noDiagramSVG = "No SVG was kept for this diagram.";
// The same three endings stand in presentationUsage and diagramRenderToolDescription, so a new
// file kind has to be added in all three places.
inline constexpr std::string_view diagramFileKinds =
    "Write the diagram to a .pdf, .svg or .png file.";
inline constexpr std::string_view diagramPDFUnreadable = "The diagram's PDF cannot be read.";
inline constexpr std::string_view diagramNotAnImage = "The diagram cannot be drawn as an image.";
inline constexpr std::string_view notAReadablePDF = "That file is not a readable PDF.";
// Says that not one page could be rendered, so it does not fit a PDF of which some pages came out.
// notAReadablePDF is for a file that cannot be read as a PDF at all.
inline constexpr std::string_view noPDFPageRendered = "No page of that PDF could be rendered.";
// The functions return a string of their own, as it is built from the values given. A view of such
// a result must not outlive it, whereas the constants above stay valid for the whole run of the
// program.
std::string drawingsPending(std::size_t pending, bool ofSlide);
std::string noSuchSlide(std::string_view slide);
std::string slideNamedNotRendered(std::string_view slide);
std::string folderHasDeck(std::string_view folder);
// The caption of a slide's audience view; none names the first slide.
std::string audienceViewCaption(const std::optional<std::string>& slide);

// A notification's picture that cannot be sent.
std::string pictureTooManyPixels(std::string_view path);
// A small file can still be a large picture: 10000 by 10000 pixels at 4 bytes each take 400
// million bytes once decoded. The size of the file alone therefore does not tell whether a picture
// can be used.
std::string pictureTooLargeToDecode(std::string_view path);
std::string pictureKindNotReadable(std::string_view path);
std::string imageUnreadable(std::string_view path);

}  // namespace corvane::terminal_cli
