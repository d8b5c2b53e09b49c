/* The start-up benchmark's reference for a command that asks the service: the least a program can
 * do with the control socket, a connection opened and closed. Exits 0 when the connection was
 * made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (runtime == NULL || snprintf(address.sun_path, sizeof address.sun_path,
                                    "%s/corvane/net.halberk.corvane.service.control",
                                    runtime) >= (int)sizeof address.sun_path)
        return 2;
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) return 1;
    const int connected = connect(socket_fd, (const struct sockaddr*)&address, sizeof address);
    close(socket_fd);
    return connected == 0 ? 0 : 1;
}
