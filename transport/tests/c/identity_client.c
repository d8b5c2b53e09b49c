/* Uses the transport library from C through its header alone: every result is read and freed.
 * Exits 0 when each call answered as documented; run under LeakSanitizer, any result left
 * unfreed fails the run. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/transport/corvane_transport.h"

static int failures = 0;

static void expect(int condition, const char* what, const char* result) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s (result: %s)\n", what, result ? result : "(null)");
        failures++;
    }
}

int main(void) {
    char* identity = CorvaneGenerateHostIdentity();
    expect(identity != NULL, "identity generated", identity);
    if (identity != NULL) {
        expect(CorvaneResultLength(identity) == (int32_t)strlen(identity), "length", identity);
        expect(identity[0] == '{' && strstr(identity, "\"publicKeyPin\":\"") != NULL &&
                   strstr(identity, "\"ok\"") == NULL,
               "identity is the record itself, not an envelope", "(identity)");
        memset(identity, 0, strlen(identity));
        CorvaneFreeResult(identity);
    }

    char* stopped = CorvaneStopClientSession(NULL);
    expect(stopped != NULL && strcmp(stopped, "{\"ok\":true}") == 0, "stop of no session", stopped);
    CorvaneFreeResult(stopped);

    char* refused = CorvaneConfigureCrashBreadcrumb("/nonexistent-folder/breadcrumb");
    expect(refused != NULL && strncmp(refused, "{\"ok\":false,\"error\":\"open ", 26) == 0,
           "breadcrumb in a missing folder", refused);
    CorvaneFreeResult(refused);

    CorvaneFreeResult(NULL);
    if (failures == 0) printf("transport C client: all calls answered as documented\n");
    return failures == 0 ? 0 : 1;
}
