// The pairing cycle and the window's dialogs over scripted models.
#include <gtest/gtest.h>

#include "models_scripted_ports.hpp"
#include "setup_fixture.hpp"

namespace corvane::host::ui {
namespace {

using namespace models_test;
using setup_test::client;

// The fingerprint is built from snapshot.id because the id parameter has been moved from by then.
// named("A", "Ada's iPhone") gets the fingerprint "SHA256:A".
service_protocol::AuthorizedClientSnapshot named(std::string id, std::string name) {
    service_protocol::AuthorizedClientSnapshot snapshot = client(std::move(id), false);
    snapshot.name = std::move(name);
    snapshot.fingerprint = "SHA256:" + snapshot.id;
    return snapshot;
}

// The service is up and client "A" is in the list before the window appears, so "A" counts as
// already known in each test and not as a new pairing.
struct PairingFixture : WindowFixture {
    PairingFixture() {
        models->scriptedInputs = setup_test::upInputs();
        models->clientList = {named("A", "Ada's iPhone")};
        window().appear();
    }
    // Plays the service's answer to a request: the invitation is there and the request on the
    // client list is over. The window learns of it through modelsChanged(), so both flags are set
    // before that call.
    void invitationArrives() {
        models->invitation = true;
        models->updatingClients = false;
        modelsChanged();
    }
};

TEST(SetupPairingModel, OpeningTheSheetAsksForAnInvitationOnlyWhenNoneIsOpen) {
    PairingFixture fixture;
    fixture.window().beginPairing();
    EXPECT_EQ(fixture.log.count("createPairingInvitation"), 1);
    EXPECT_TRUE(fixture.window().view().pairingSheetPresented);
    // The baseline holds the ids known when the sheet opened; an id outside it later is a new
    // iPhone.
    EXPECT_EQ(fixture.window().view().pairingBaseline, std::set<std::string>{"A"});
    // No answer has come yet, so the code area shows work in progress and not a lapse.
    EXPECT_EQ(fixture.window().pairingSheetSpec().code, PairingCodeState::working);
    fixture.invitationArrives();
    fixture.window().cancelPairingSheet();
    // Cleared by hand so that no request seems to be in flight when the sheet is opened again.
    // Otherwise the unchanged count below could have that as its reason.
    fixture.models->updatingClients = false;
    fixture.window().perform(SetupAction(SetupAction::Kind::addIPhone));
    EXPECT_EQ(fixture.log.count("createPairingInvitation"), 1);  // the open one is shown
}

TEST(SetupPairingModel, ANewIPhoneWhileTheSheetIsUpIsNamedOnItsConfirmation) {
    PairingFixture fixture;
    fixture.window().beginPairing();
    fixture.invitationArrives();
    // "B" is not in the baseline of "A", which is what makes it the new iPhone.
    fixture.models->clientList.push_back(named("B", "<b>R&D</b><img src=x>"));
    fixture.modelsChanged();
    EXPECT_EQ(fixture.window().view().pairedName, "<b>R&D</b><img src=x>");
    const PairingSheetSpec spec = fixture.window().pairingSheetSpec();
    EXPECT_EQ(spec.face, PairingSheetSpec::Face::confirmation);
    EXPECT_EQ(spec.pairedHeading, "<b>R&D</b><img src=x> is paired");

    // The invitation ending after the pairing is no lapse, and later pairings change nothing.
    fixture.models->invitation = false;
    // "C" is outside the baseline too, but the confirmation already names "B" and must keep doing
    // so.
    fixture.models->clientList.push_back(named("C", "Third"));
    fixture.modelsChanged();
    EXPECT_FALSE(fixture.window().view().pairingExpired);
    EXPECT_EQ(fixture.window().view().pairedName, "<b>R&D</b><img src=x>");
}

TEST(SetupPairingModel, AnIPhonePairingAgainUnderAKnownIdStillEndsTheWait) {
    PairingFixture fixture;
    fixture.window().beginPairing();
    fixture.invitationArrives();
    // The set of ids is still just "A", so comparing ids with the baseline would find nothing new.
    // What differs is that the list has grown from one entry to two, and the name comes from the
    // added one.
    fixture.models->clientList = {named("A", "Ada's iPhone"), named("A", "Ada again")};
    fixture.modelsChanged();
    EXPECT_EQ(fixture.window().view().pairedName, "Ada again");
}

TEST(SetupPairingModel, ClientsChangingWhileTheSheetIsClosedOrShrinkingChangeNothing) {
    PairingFixture fixture;
    // "B" arrives with no sheet open, so no one is waiting for it and it must not be named.
    fixture.models->clientList.push_back(named("B", "B"));
    fixture.modelsChanged();
    EXPECT_FALSE(fixture.window().view().pairedName);
    fixture.window().beginPairing();
    // The list drops from two clients to none while the sheet is up. A change in the list is thus
    // not enough to count as a pairing.
    fixture.models->clientList = {};
    fixture.modelsChanged();
    EXPECT_FALSE(fixture.window().view().pairedName);
}

TEST(SetupPairingModel, AnInvitationGoneBeforeAnyPairingIsExpiredAndRenewable) {
    PairingFixture fixture;
    fixture.window().beginPairing();
    fixture.invitationArrives();
    // The invitation was seen open before it goes away. That separates a lapse from the time
    // before the first answer, when there is no invitation either but the state is working.
    fixture.models->invitation = false;
    fixture.modelsChanged();
    EXPECT_TRUE(fixture.window().view().pairingExpired);
    PairingSheetSpec spec = fixture.window().pairingSheetSpec();
    EXPECT_EQ(spec.code, PairingCodeState::expired);
    EXPECT_EQ(spec.codeTitle, "The code expired.");
    EXPECT_EQ(spec.codeButton, "Renew");

    fixture.window().renewPairing();
    EXPECT_FALSE(fixture.window().view().pairingExpired);
    // One request from opening the sheet and one from renewing it. The expired flag is cleared at
    // once, without waiting for the answer, so the code area goes back to working.
    EXPECT_EQ(fixture.log.count("createPairingInvitation"), 2);
    EXPECT_EQ(fixture.window().pairingSheetSpec().code, PairingCodeState::working);
}

// Each way of closing gets a fixture of its own, so its log starts empty and the counts don't add
// up across the blocks.
TEST(SetupPairingModel, ClosingWithdrawsAnOpenInvitationAtMostOnce) {
    {
        PairingFixture fixture;
        fixture.window().beginPairing();
        fixture.invitationArrives();
        fixture.window().cancelPairingSheet();
        EXPECT_FALSE(fixture.window().view().pairingSheetPresented);
        EXPECT_EQ(fixture.log.count("cancelPairingInvitation"), 1);
    }
    {
        // Closed by other means, the window withdraws it itself...
        PairingFixture fixture;
        fixture.window().beginPairing();
        fixture.invitationArrives();
        fixture.window().dismissPairingSheet();
        EXPECT_EQ(fixture.log.count("cancelPairingInvitation"), 1);
    }
    {
        // ...unless a request on the client list is in flight.
        PairingFixture fixture;
        fixture.window().beginPairing();
        fixture.invitationArrives();
        // Set after the invitation arrived, so the invitation is open and the request in flight is
        // the one thing that holds the withdrawal back.
        fixture.models->updatingClients = true;
        fixture.window().dismissPairingSheet();
        EXPECT_EQ(fixture.log.count("cancelPairingInvitation"), 0);
    }
}

TEST(SetupDialogsModel, TheAlertShowsTheFailureUntilOK) {
    PairingFixture fixture;
    EXPECT_FALSE(fixture.window().dialogs().alert);
    fixture.models->error = "The service refused the request.";
    fixture.modelsChanged();
    // A copy taken before the answer. The dialogs are asked for again after answerAlert(), as this
    // one would still hold the alert.
    const SetupDialogs dialogs = fixture.window().dialogs();
    ASSERT_TRUE(dialogs.alert);
    EXPECT_EQ(dialogs.alert->title, "Couldn’t Update Corvane");
    EXPECT_EQ(dialogs.alert->message, "The service refused the request.");
    EXPECT_EQ(dialogs.alert->buttons.at(0).title, "OK");
    fixture.window().answerAlert();
    // Answering clears the error in the models, and the alert goes with it without a further
    // modelsChanged().
    EXPECT_FALSE(fixture.models->error);
    EXPECT_FALSE(fixture.window().dialogs().alert);
}

TEST(SetupDialogsModel, RevokingAsksFirstAndNamesTheIPhoneAsItIs) {
    PairingFixture fixture;
    fixture.models->clientList = {named("A", "<b>R&D</b><img src=x>"), named("B", "B")};
    fixture.modelsChanged();
    // Neither a missing selection nor an unknown id may leave a revocation pending, as that would
    // open a question about no one.
    fixture.window().revokeSelected();  // nothing selected
    EXPECT_FALSE(fixture.models->pendingRevocation);
    fixture.window().revoke("missing");
    EXPECT_FALSE(fixture.models->pendingRevocation);

    fixture.window().selectClient("A");
    fixture.window().revokeSelected();
    ASSERT_TRUE(fixture.window().dialogs().revoke);
    EXPECT_EQ(fixture.window().dialogs().revoke->title, "Revoke access for <b>R&D</b><img src=x>?");
    // Declining must both skip the call and drop the pending client; if it stayed, the question
    // would come straight back.
    fixture.window().answerRevoke(false);
    EXPECT_EQ(fixture.log.count("revokePendingClient"), 0);
    EXPECT_FALSE(fixture.models->pendingRevocation);

    // Revoking by id doesn't go through the selection, which is still "A" here.
    fixture.window().revoke("B");
    fixture.window().answerRevoke(true);
    EXPECT_EQ(fixture.log.count("revokePendingClient"), 1);
    EXPECT_FALSE(fixture.window().dialogs().revoke);

    // The selection of an iPhone that went away selects nothing.
    fixture.models->clientList = {named("B", "B")};
    // "A" was the selected client and is no longer in the list, so the stored selection has to
    // resolve to nothing.
    fixture.modelsChanged();
    EXPECT_FALSE(fixture.window().selectedClient());
}

// The two conditions are tried one at a time: savingDegraded is put back before manageable is
// turned off, so each is shown to disable the action by itself. No modelsChanged() comes between,
// so isEnabled() has to answer from the models as they are at the call.
TEST(SetupDialogsModel, AddIPhoneIsEnabledOnlyWhenTheClientsCanBeManaged) {
    PairingFixture fixture;
    const SetupAction add(SetupAction::Kind::addIPhone);
    EXPECT_TRUE(fixture.window().isEnabled(add));
    fixture.models->savingDegraded = true;
    EXPECT_FALSE(fixture.window().isEnabled(add));
    fixture.models->savingDegraded = false;
    fixture.models->manageable = false;
    EXPECT_FALSE(fixture.window().isEnabled(add));
    EXPECT_FALSE(fixture.window().readySpec().revokeEnabled);
    // Checking again doesn't touch the client list and stays enabled while the clients can't be
    // managed.
    EXPECT_TRUE(fixture.window().isEnabled(SetupAction(SetupAction::Kind::checkAgain)));
}

}  // namespace
}  // namespace corvane::host::ui
