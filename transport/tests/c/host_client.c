/* Runs the host from C through the header alone, as the background helper does: a new identity,
 * start, status, a short wait for a change, a pairing invitation, stop. Every result is read and
 * freed; under LeakSanitizer a result left unfreed fails the run. Exits 0 when each call answered
 * as documented. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/transport/corvane_transport.h"

static int failures = 0;

/* Checks that `result` contains `expected`, then frees it. */
static void expectContains(char* result, const char* expected, const char* what) {
    if (result == NULL || strstr(result, expected) == NULL) {
        fprintf(stderr, "FAILED: %s: expected %s in %s\n", what, expected,
                result ? result : "(null)");
        failures++;
    } else if (CorvaneResultLength(result) != (int32_t)strlen(result)) {
        fprintf(stderr, "FAILED: %s: result length\n", what);
        failures++;
    }
    CorvaneFreeResult(result);
}

int main(void) {
    char* identity = CorvaneGenerateHostIdentity();
    if (identity == NULL || identity[0] != '{') {
        fprintf(stderr, "FAILED: no identity\n");
        CorvaneFreeResult(identity);
        return 1;
    }
    const int32_t length = CorvaneResultLength(identity);
    expectContains(CorvaneStartHost((const uint8_t*)identity, length, 0, 0, NULL, "c-client", -1),
                   "{\"ok\":true,\"host\":{\"running\":true,\"port\":", "start");
    expectContains(CorvaneStartHost((const uint8_t*)identity, length, 0, 0, NULL, NULL, 0),
                   "The Corvane host session is already running", "second start");
    /* The app side overwrites its copy of the secret when done with it. */
    memset(identity, 0, (size_t)length);
    CorvaneFreeResult(identity);

    expectContains(CorvaneHostStatus(), "\"invitationAvailable\":false,\"identityRevision\":1,",
                   "status");
    expectContains(CorvaneWaitHostStatusChange(1), "{\"ok\":true}", "wait");
    expectContains(CorvaneCreatePairingInvitation(), "\"invitationToken\":\"", "invitation");
    expectContains(CorvaneWaitHostStatusChange(1), "{\"ok\":true}", "wait after a change");
    expectContains(CorvaneExportHostIdentity(), "\"identity\":\"", "export");
    expectContains(CorvaneAcknowledgeHostIdentity(2, 1), "{\"ok\":true}", "acknowledge");
    expectContains(CorvaneStopHost(), "{\"ok\":true}", "stop");
    expectContains(CorvaneHostStatus(), "The Corvane host session is not running",
                   "status after stop");
    expectContains(CorvaneStopHost(), "{\"ok\":true}", "stop without a host");

    if (failures == 0) printf("transport C host: every call answered as documented\n");
    return failures == 0 ? 0 : 1;
}
