// Drives the crash breadcrumb through the bridge, one step per pair of arguments:
//   configure PATH   prints "configure true" or "configure false"
//   write TEXT       appends TEXT (the argument "\n" at its end stands for a line feed)
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane/transport-bridge/breadcrumb.hpp"

namespace breadcrumb = corvane::transport_bridge::TransportCrashBreadcrumb;

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string step = argv[i];
        std::string argument = argv[i + 1];
        if (step == "configure") {
            std::printf("configure %s\n", breadcrumb::configure(argument) ? "true" : "false");
        } else if (step == "write") {
            if (argument.ends_with("\\n")) argument.replace(argument.size() - 2, 2, "\n");
            breadcrumb::write(argument);
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
