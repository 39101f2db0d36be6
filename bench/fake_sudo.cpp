// A fake `sudo` for the benchmarks: answers `sudo ufw insert|prepend|delete ...`
// the way a working ufw does and exits. Linked statically and free of stdio so
// that it costs little more than the fork and exec every command pays anyway.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    const char* answer = "ERROR: unexpected command\n";
    if (argc > 2 && std::strcmp(argv[1], "ufw") == 0) {
        if (std::strcmp(argv[2], "insert") == 0 || std::strcmp(argv[2], "prepend") == 0)
            answer = "Rule inserted\n";
        if (std::strcmp(argv[2], "delete") == 0) answer = "Rule deleted\n";
    }
    return ::write(1, answer, std::strlen(answer)) < 0 ? 1 : 0;
}
