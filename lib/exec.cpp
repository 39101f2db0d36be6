#include "sentrel/exec.h"

#include <cstdio>

namespace orvane {

std::string exec(const std::string& cmd) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        throw std::string("[ERROR] Cant pipe stream in execute command ");
    }
    std::string output;
    char buffer[200];
    // fgets stops at a line feed or a full buffer; long lines arrive in pieces.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

}  // namespace orvane
