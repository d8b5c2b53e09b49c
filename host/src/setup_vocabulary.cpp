/*
 * Turns the setup's enum values into the words a person reads, and gives actions names to tell
 * them apart by. The switches hand an English text to tr, which looks it up, so that text is the
 * key as well as the wording: editing one here changes which entry is found. SetupAction::title
 * passes the allow kind on to allowTitle, which may place a step's own title inside its text.
 * SetupAction::id goes another way, through the table in kindName, and never calls tr. The stream
 * operators at the end reuse these functions.
 */
#include "corvane/host/setup_vocabulary.hpp"

#include "setup_texts.hpp"

namespace corvane::host {

using K = SetupAction::Kind;

// The switch has no default, so a compiler that checks switches over enums can point out a
// capability added without a case.
std::string noun(SetupCapability capability) {
    switch (capability) {
        case SetupCapability::screenSharing:
            return tr("View Screens");
        case SetupCapability::remoteControl:
            return tr("Mouse and Keyboard");
        case SetupCapability::terminals:
            return tr("Terminals and Files");
        case SetupCapability::clipboard:
            return tr("Copy and Paste");
        case SetupCapability::agents:
            return tr("Codex and Claude");
    }
    // Reached by a value that has no case, such as one cast from a number. It gives an empty
    // string, where running off the end of the function would be undefined.
    return {};
}

// Where a step and a capability belong together the English text is the same as in noun:
// screenRecording and screenSharing both give "View Screens". As the lookup goes by the text, the
// two share one entry, and rewording only one of them would split them. allowTitle also puts this
// title inside a longer text, so it has to read well there.
std::string title(SetupStepID step) {
    switch (step) {
        case SetupStepID::service:
            return tr("Background");
        case SetupStepID::screenRecording:
            return tr("View Screens");
        case SetupStepID::accessibility:
            return tr("Mouse and Keyboard");
        case SetupStepID::terminals:
            return tr("Terminals and Files");
        case SetupStepID::localNetwork:
            return tr("Local Connection");
        case SetupStepID::files:
            return tr("Folder Access");
        case SetupStepID::clipboard:
            return tr("Copy and Paste");
        case SetupStepID::tools:
            return tr("Terminal Apps");
        case SetupStepID::agents:
            return tr("Codex and Claude");
        case SetupStepID::iPhone:
            return tr("Your iPhone");
    }
    return {};
}

// Each explanation is one whole sentence and one key, not joined from parts, which leaves a
// translation free to order its words.
std::string explanation(SetupStepID step) {
    switch (step) {
        case SetupStepID::service:
            return tr("Corvane runs in the background so your iPhone can reach this Mac.");
        case SetupStepID::screenRecording:
            return tr("See this Mac's screens and windows on your iPhone.");
        case SetupStepID::accessibility:
            return tr("Lets your iPhone use the mouse, keyboard and menus.");
        case SetupStepID::terminals:
            return tr("Lets your iPhone run terminals and open files on this Mac.");
        case SetupStepID::localNetwork:
            return tr("Connect your iPhone while it is on the same network as this Mac.");
        case SetupStepID::files:
            return tr("Open protected folders without having to allow access on this Mac later.");
        case SetupStepID::clipboard:
            return tr(
                "Copy text on this Mac and paste it on your iPhone, and the other way round.");
        case SetupStepID::tools:
            return tr("Set up the apps you want to use in terminals on your iPhone.");
        case SetupStepID::agents:
            return tr("Let Codex and Claude send questions and updates to your iPhone.");
        case SetupStepID::iPhone:
            return tr("Scan the code with Corvane on your iPhone.");
    }
    return {};
}

// The words do not always follow the enumerator's name: recommended reads "Optional" and waiting
// reads "Pending". Two states ask for the person and are easy to swap: actionRequired is "Needs
// You", waitingForUser is "Waiting for You".
std::string label(SetupStatus status) {
    switch (status) {
        case SetupStatus::complete:
            return tr("Complete");
        case SetupStatus::actionRequired:
            return tr("Needs You");
        case SetupStatus::problem:
            return tr("Problem");
        case SetupStatus::working:
            return tr("Working");
        case SetupStatus::waiting:
            return tr("Pending");
        case SetupStatus::waitingForUser:
            return tr("Waiting for You");
        case SetupStatus::off:
            return tr("Off");
        case SetupStatus::recommended:
            return tr("Optional");
        case SetupStatus::unknown:
            return tr("Unknown");
    }
    return {};
}

namespace {

// Seven steps have wording of their own, and the remaining three share a pattern. As a free
// function this can call title(step) for the step's name; inside SetupAction::title the same call
// would find the member, which takes no argument, and would not compile.
std::string allowTitle(SetupStepID step) {
    switch (step) {
        // Both give the text that the openPermissionSettings kind gives too, so it needs changing
        // in each place to stay the same.
        case SetupStepID::screenRecording:
        case SetupStepID::accessibility:
            return tr("Open Settings\u2026");
        case SetupStepID::terminals:
            return tr("Turn On");
        case SetupStepID::localNetwork:
            return tr("Allow Local Network\u2026");
        case SetupStepID::files:
            return tr("Allow Folder Access\u2026");
        case SetupStepID::clipboard:
            return tr("Allow Clipboard\u2026");
        case SetupStepID::agents:
            return tr("Set Up");
        case SetupStepID::service:
        case SetupStepID::tools:
        case SetupStepID::iPhone:
            // Two lookups make one text here: the step's title is looked up first and then fills
            // the pattern. In English, tools gives "Terminal Apps" and so "Allow Terminal Apps…".
            return tr("Allow %@\u2026", {title(step)});
    }
    return {};
}

}  // namespace

// Titles are not unique: several kinds read "Turn On", "Try Again" or "Open Settings…". Code that
// has to tell actions apart needs id().
std::string SetupAction::title() const {
    switch (kind) {
        case K::chooseStep:
            return tr("Set Up This Step");
        case K::fixStep:
            return tr("Fix");
        case K::applyChanges:
            return tr("Apply Changes");
        case K::allow:
            // An allow action without a step is titled as if it were for the service step, in
            // English "Allow Background…". id() puts nothing in the missing step's place and gives
            // plain "allow".
            return allowTitle(step.value_or(SetupStepID::service));
        case K::openPermissionSettings:
            return tr("Open Settings\u2026");
        // The title shows the tool, while id() uses the action's text, so two commands for one
        // tool share a title but keep separate ids if their texts differ.
        case K::copyInstallCommand:
            // Named after its tool: a row may offer the commands of several.
            return tr("Copy %@ Install Command", {tool});
        case K::openURL:
            return tr("Open");
        case K::setUpEverything:
            return tr("Get Started");
        case K::tryStartAgain:
            return tr("Try Again");
        case K::continueSetup:
            return tr("Continue");
        case K::stopSetup:
            return tr("Stop Setup");
        case K::moveToApplications:
            return tr("Move to Applications");
        case K::turnOnService:
            return tr("Turn On");
        case K::openLoginItems:
            return tr("Open Startup Settings\u2026");
        // Reads the same as tryStartAgain; only the kind tells the two apart.
        case K::retryConnection:
            return tr("Try Again");
        case K::restartService:
            return tr("Restart Service");
        case K::reviewSetup:
            return tr("Choose Features");
        case K::resetSignInHistory:
            return tr("Reset Sign-in History\u2026");
        case K::prepareIdentity:
            return tr("Prepare");
        case K::recheckFolders:
            return tr("Check Folders");
        case K::checkAgain:
            return tr("Check Again");
        case K::reloadTerminals:
            return tr("Reload Terminals");
        case K::useViewOnly:
            return tr("Use View Only");
        case K::skipStep:
            return tr("Not Now");
        case K::allowStandardFoldersOnly:
            return tr("Allow Only Desktop, Documents and Downloads\u2026");
        case K::openPrivacySettings:
            return tr("Open Privacy & Security\u2026");
        case K::openPasteSettings:
            return tr("Open Settings\u2026");
        case K::probeLocalNetwork:
            return tr("Check");
        case K::testScreenSharing:
            return tr("Test Screen Sharing");
        case K::revealService:
            return tr("Show CorvaneService");
        case K::revealServiceExecutable:
            return tr("Show Service Executable");
        case K::refreshIntegrations:
            return tr("Refresh");
        case K::addFolder:
            return tr("Add Project Folder\u2026");
        case K::addIPhone:
            return tr("Add iPhone");
        // The title does not say which feature is turned on, so whatever shows these five has to
        // name it beside them. Their names in kindName stay distinct.
        case K::turnOnScreenSharing:
        case K::turnOnRemoteControl:
        case K::turnOnTerminals:
        case K::turnOnClipboard:
        case K::turnOnIntegrations:
            return tr("Turn On");
        case K::turnOnUnattended:
            return tr("Turn On Unattended");
    }
    return {};
}

// The enumerator's number is the index, so the table has to list the names in the order in which
// SetupAction::Kind declares them, counting from zero. A kind inserted in the middle of the enum
// without its name at the same place would give the later kinds a neighbour's name, with no error
// from the compiler.
std::string_view kindName(SetupAction::Kind kind) {
    // The size is written out: a forty-first name does not compile until the number is raised,
    // while a name left out does compile and leaves an empty view at the end. The names are
    // literals, so the returned view stays valid although the array is local.
    constexpr std::array<std::string_view, 40> names{"chooseStep",
                                                     "fixStep",
                                                     "applyChanges",
                                                     "allow",
                                                     "openPermissionSettings",
                                                     "copyInstallCommand",
                                                     "openURL",
                                                     "setUpEverything",
                                                     "tryStartAgain",
                                                     "continueSetup",
                                                     "stopSetup",
                                                     "moveToApplications",
                                                     "turnOnService",
                                                     "openLoginItems",
                                                     "retryConnection",
                                                     "restartService",
                                                     "reviewSetup",
                                                     "resetSignInHistory",
                                                     "prepareIdentity",
                                                     "recheckFolders",
                                                     "checkAgain",
                                                     "reloadTerminals",
                                                     "useViewOnly",
                                                     "skipStep",
                                                     "allowStandardFoldersOnly",
                                                     "openPrivacySettings",
                                                     "openPasteSettings",
                                                     "probeLocalNetwork",
                                                     "testScreenSharing",
                                                     "revealService",
                                                     "revealServiceExecutable",
                                                     "refreshIntegrations",
                                                     "addFolder",
                                                     "addIPhone",
                                                     "turnOnScreenSharing",
                                                     "turnOnRemoteControl",
                                                     "turnOnTerminals",
                                                     "turnOnClipboard",
                                                     "turnOnIntegrations",
                                                     "turnOnUnattended"};
    // The index is not checked, so the kind must be one of the forty listed. The switches above
    // can take a stray value, this cannot.
    return names[static_cast<std::size_t>(kind)];
}

// One kind can stand for many URLs or commands, so those two carry their text: openURL with the
// text "x" gives "openURL:x". For the other kinds the name is enough, followed by the step in
// brackets when there is one, which keeps allow for one step apart from allow for another.
std::string SetupAction::id() const {
    // This and the next line return before step is looked at, so a step set on such an action does
    // not show in its id.
    if (kind == K::openURL) return "openURL:" + text;
    if (kind == K::copyInstallCommand) return "copyInstallCommand:" + text;
    std::string id(kindName(kind));
    if (step) id += "(" + std::string(rawValue(*step)) + ")";
    return id;
}

std::ostream& operator<<(std::ostream& out, SetupStepID step) {
    return out << rawValue(step);
}
// Prints the looked-up label and not a fixed name, so the output can change with the host words.
std::ostream& operator<<(std::ostream& out, SetupStatus status) {
    return out << label(status);
}
// Prints the id, since actions with equal titles would look the same in the output.
std::ostream& operator<<(std::ostream& out, const SetupAction& action) {
    return out << action.id();
}

}  // namespace corvane::host
