/*
 * Replaces interface texts written for a Mac with wording that fits this system, such as "On this
 * computer" for "On this Mac". A constant array pairs each product text with its replacement, and
 * hostWording() searches those pairs through a map built on first use. Text without an entry
 * passes through as it came, so the array needs only the texts that differ. hostText() builds on
 * that lookup: it swaps the wording while the placeholders are still unfilled, then hands the
 * result and the values to localized().
 */
#include "corvane/host/host_words.hpp"

#include <unordered_map>
#include <utility>

namespace corvane::host {
namespace {

// The product's English, then this system's wording. Keys are exact texts, placeholders
// included; the wordings keep the same placeholders in the same order.
constexpr std::pair<std::string_view, std::string_view> hostWordings[] = {
    // The setup's steps, headline and rows.
    {"Corvane runs in the background so your iPhone can reach this Mac.",
     "Corvane runs in the background so your iPhone can reach this computer."},
    {"See this Mac's screens and windows on your iPhone.",
     "See this computer's screens and windows on your iPhone."},
    {"Lets your iPhone run terminals and open files on this Mac.",
     "Lets your iPhone run terminals and open files on this computer."},
    {"Connect your iPhone while it is on the same network as this Mac.",
     "Connect your iPhone while it is on the same network as this computer."},
    {"Open protected folders without having to allow access on this Mac later.",
     "Open protected folders without having to allow access on this computer later."},
    {"Copy text on this Mac and paste it on your iPhone, and the other way round.",
     "Copy text on this computer and paste it on your iPhone, and the other way round."},
    {"Set up this Mac", "Set up this computer"},
    {"Set up this Mac once. Then use it from your iPhone.",
     "Set up this computer once. Then use it from your iPhone."},
    {"Set up Corvane on this Mac", "Set up Corvane on this computer"},
    {"This Mac is ready", "This computer is ready"},
    {"Needed so your iPhone can reach this Mac.", "Needed so your iPhone can reach this computer."},
    {"macOS asks you to allow this once.",
     "Its systemd unit is masked. Unmask it with systemctl --user unmask, then check again."},
    {"Sign-in history does not match this Mac's clock",
     "Sign-in history does not match this computer's clock"},
    {"If macOS asks, choose Allow. Corvane continues when access is confirmed.",
     "Corvane continues when access is confirmed."},
    {"If macOS asks, choose Allow. If access is off, open Privacy & Security > Local Network and "
     "turn on CorvaneService.",
     "Check that this computer's firewall lets your iPhone reach it on the local network."},
    {"If macOS asks, choose Allow.",
     "Your iPhone must be able to reach this computer on the local network."},
    {"Codex and Claude ask for approval on this Mac",
     "Codex and Claude ask for approval on this computer"},
    {"Installs Corvane's phone tools for new sessions. Codex and Claude then run without approval "
     "prompts on this Mac.",
     "Installs Corvane's phone tools for new sessions. Codex and Claude then run without approval "
     "prompts on this computer."},
    {"Restarting briefly disconnects any connected iPhone, and the running terminal loses this "
     "Mac's folder access until it is reloaded.",
     "Restarting briefly disconnects any connected iPhone, and the running terminal loses this "
     "computer's folder access until it is reloaded."},
    {"This briefly disconnects any connected iPhone, and the running terminal loses this Mac's "
     "folder access until it is reloaded.",
     "This briefly disconnects any connected iPhone, and the running terminal loses this "
     "computer's folder access until it is reloaded."},
    {"Restarting briefly disconnects any connected iPhone, and the %lld running terminals lose "
     "this Mac's folder access until they are reloaded.",
     "Restarting briefly disconnects any connected iPhone, and the %lld running terminals lose "
     "this computer's folder access until they are reloaded."},
    {"This briefly disconnects any connected iPhone, and the %lld running terminals lose this "
     "Mac's folder access until they are reloaded.",
     "This briefly disconnects any connected iPhone, and the %lld running terminals lose this "
     "computer's folder access until they are reloaded."},
    {"Reset this Mac's sign-in history?", "Reset this computer's sign-in history?"},
    // The terminal tools' install and sign-in hints.
    {"Run in Terminal: %@", "Run in a terminal: %@"},
    {"Paste into Terminal and press Return.", "Paste into a terminal and press Enter."},
    // The product's backquotes mark code for a renderer of such marks; these windows show text
    // as it is, so the program's name stands in quotation marks.
    {"Run `codex` once in Terminal to sign in",
     "Run \u201ccodex\u201d once in a terminal to sign in"},
    {"Run `claude` once in Terminal to sign in",
     "Run \u201cclaude\u201d once in a terminal to sign in"},
    // Pairing.
    {"Open Corvane on the iPhone and choose this Mac to connect.",
     "Open Corvane on the iPhone and choose this computer to connect."},
    {"After scanning, finish adding this Mac on your iPhone and allow Face ID or your passcode. If "
     "it is already saved, open it and choose Retry. This window confirms when the iPhone "
     "connects.",
     "After scanning, finish adding this computer on your iPhone and allow Face ID or your "
     "passcode. If it is already saved, open it and choose Retry. This window confirms when the "
     "iPhone connects."},
    {"Connect this Mac to a private network to show the pairing code.",
     "Connect this computer to a private network to show the pairing code."},
    // Settings.
    {"On: your iPhones can reach this Mac, even while Corvane is closed.",
     "On: your iPhones can reach this computer, even while Corvane is closed."},
    {"Authorized iPhones can copy text to and from this Mac.",
     "Authorized iPhones can copy text to and from this computer."},
    {"New Codex and Claude sessions run without approval prompts on this Mac. Provider sign-in and "
     "project trust may still need attention.",
     "New Codex and Claude sessions run without approval prompts on this computer. Provider "
     "sign-in and project trust may still need attention."},
    {"Automatic prefers an active VPN address, then Wi-Fi or Ethernet. Choose an address to keep "
     "it fixed. The network must let your iPhone reach this Mac on UDP port %lld.",
     "Automatic prefers an active VPN address, then Wi-Fi or Ethernet. Choose an address to keep "
     "it fixed. The network must let your iPhone reach this computer on UDP port %lld."},
    {"Show CorvaneService in Finder", "Show the Background Service in the File Manager"},
    {"Asks macOS for every permission again. Use only when something stopped working.",
     "Checks again everything the background service needs. Use only when something stopped "
     "working."},
    {"To receive alerts, enable Push Notifications and sign in with Apple on your iPhone. Each "
     "iPhone authorizes its paired Macs to send alerts. Remote access and Inbox delivery also "
     "work without signing in.",
     "To receive alerts, enable Push Notifications and sign in with Apple on your iPhone. Each "
     "iPhone authorizes the computers paired with it to send alerts. Remote access and Inbox "
     "delivery also work without signing in."},
    {"Push alerts use Corvane's relay and Apple. Generic previews keep message text on your paired "
     "connection. Detailed previews, if enabled on the iPhone, share their title and text with "
     "those services. This Mac must be awake and online to send alerts.",
     "Push alerts use Corvane's relay and Apple. Generic previews keep message text on your paired "
     "connection. Detailed previews, if enabled on the iPhone, share their title and text with "
     "those services. This computer must be awake and online to send alerts."},
    {"Installation needs administrator access and may need an audio reload or Mac restart. "
     "Corvane will not restart audio automatically.",
     "Installation may need an audio reload or a restart of this computer. Corvane will not "
     "restart audio automatically."},
    {"If the input is missing, reload audio or restart the Mac. Corvane never does this "
     "automatically.",
     "If the input is missing, reload audio or restart this computer. Corvane never does this "
     "automatically."},
    {"Select Corvane Microphone as the input in your Mac app. It delivers silence until you enable "
     "Remote Mic in an iPhone pixel view.",
     "Select Corvane Microphone as the input in the app that should hear you. It delivers silence "
     "until you enable Remote Mic in an iPhone pixel view."},
    {"The iPhone requests microphone access when you first enable Remote Mic. Each Mac app that "
     "uses the input needs its own microphone permission.",
     "The iPhone requests microphone access when you first enable Remote Mic."},
    // Updates, as the app asks.
    {"Corvane can check daily and install updates when no Corvane terminals or iPhones are using "
     "this Mac. You can change this in Settings.",
     "Corvane can check daily and install updates when no Corvane terminals or iPhones are using "
     "this computer. You can change this in Settings."},
    // Remote access, the background service and the folder.
    {"Your iPhones can't reach this Mac until you turn it on again.",
     "Your iPhones can't reach this computer until you turn it on again."},
    {"macOS could not turn off Corvane's background access. Turn it off in Login Items & "
     "Extensions.",
     "Corvane's background service did not stop, so remote access is still on. Try turning it "
     "off again."},
    {"error: background service registration requires approval in Login Items settings\n",
     "error: the background service's systemd unit is masked; unmask it with systemctl --user "
     "unmask, then try again\n"},
    {"macOS did not start Corvane in the background: %@",
     "Corvane could not start its background service: %@"},
    {"macOS could not allow Corvane to run in the background. Turn Corvane on in Login Items & "
     "Extensions.",
     "Corvane could not register its background service again. Turn Remote Access off and on in "
     "Settings."},
    {"The Mac app could not communicate with the Corvane background service.",
     "Corvane could not communicate with its background service."},
    {"The background service did not finish this request. Check Access Readiness and any macOS "
     "approval dialog on this Mac, then try again.",
     "The background service did not finish this request. Try again in a moment."},
    {"Checking the Mac's low-latency hardware HEVC encoder.",
     "Checking this computer's low-latency hardware HEVC encoder."},
    {"The Mac app is closing.", "Corvane is closing."},
    {"%@ is not Corvane, so it was not replaced. Remove or rename it in Finder.",
     "%@ is not Corvane, so it was not replaced. Remove or rename it in the file manager."},
    {"Corvane could not be moved because no Applications folder is writable; drag it there in "
     "Finder.",
     "Corvane could not be moved because no Applications folder is writable; move it there in the "
     "file manager."},
    {"Corvane could not be moved to the Trash. Move it there in Finder.",
     "Corvane could not be moved to the Trash. Move it there in the file manager."},
    // The audience and Add Todo windows.
    {"This Mac does not have the version the iPhone shows.",
     "This computer does not have the version the iPhone shows."},
    {"On this Mac", "On this computer"},
    {"Turn on Remote Access in Corvane to save Todos on this Mac.",
     "Turn on Remote Access in Corvane to save Todos on this computer."},
};

}  // namespace

// A text matches only as a whole, with case, punctuation and line breaks counting. "If macOS asks,
// choose Allow." has its own entry although two longer keys begin with that sentence, and they do
// not interfere. The key starting "error: background service registration" ends in a newline, so
// the same text without it comes back unchanged. When a product text is edited, its key must
// change too, or the lookup misses silently and the Mac wording stays. No context is passed in, so
// one English text gets the same replacement wherever it is used, even where the replacement gives
// a different instruction.
std::string_view hostWording(std::string_view english) {
    // Built once, on the first call, and kept until the program ends; C++ makes that
    // initialization safe when several threads arrive together, and afterwards the map is only
    // read, so no lock is needed. The map copies views, not characters. That works because both
    // halves of each pair are string literals, which live as long as the program; an entry made
    // from a temporary string would leave a dangling view. Keys must be unique: of two pairs with
    // the same English text only one is kept, and the standard does not say which, so a duplicate
    // could hide the intended wording.
    static const std::unordered_map<std::string_view, std::string_view> table(
        std::begin(hostWordings), std::end(hostWordings));
    // Views hash and compare by their characters, not their addresses, so the caller need not pass
    // the same literal the table holds. find() also leaves the map as it is on a miss, where
    // operator[] would insert an empty wording under a view of the caller's text.
    const auto found = table.find(english);
    // The two outcomes differ in lifetime. A hit returns a view of a literal, valid for the whole
    // run; a miss returns the caller's own view, valid only while the caller's characters are.
    // Callers cannot tell which they got, so they should treat the result as living no longer than
    // their argument. For example, "Set up this Mac" gives "Set up this computer", while "Set up
    // this computer" is not a key and comes back as is. No replacement in the table is itself a
    // key, so passing a result through again changes nothing.
    return found == table.end() ? english : found->second;
}

// Pass the product's English with its placeholders still in it and the values apart. In "The
// network must let your iPhone reach this Mac on UDP port %lld." the key holds the literal %lld; a
// text with the number already written in would match no entry and keep the Mac wording. The
// values go on in the order given, which is why a replacement must not reorder or drop
// placeholders: they would then meet the wrong value or none. The result is a std::string that
// owns its characters, so unlike the view from hostWording() it may outlive the text passed in.
std::string hostText(std::string_view english, std::initializer_list<LocalizedValue> values) {
    // The wording is swapped first, so localized() receives the replacement and not the product's
    // English: "Run in Terminal: %@" arrives there as "Run in a terminal: %@", with the value for
    // %@ still separate. A text with no entry reaches it unchanged, so callers can send any text
    // through here without checking the table. The view from hostWording() is used within this one
    // expression, while the caller's text is still alive, so a miss that returns the caller's own
    // view is fine here.
    return localized("Corvane", hostWording(english), values);
}

}  // namespace corvane::host
