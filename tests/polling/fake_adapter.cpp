// A stand-in for the polling adapter whose behaviour the first argument picks, for the runner's
// tests: it reports what it was given, or answers in each of the ways a broken adapter could.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Renders text as a JSON string literal for the echo reply. Bytes from 0x80 up pass through
// unchanged, so UTF-8 input stays UTF-8.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as a negative signed char, 0xC3 would pass the c < 0x20 test and
    // be escaped as a control character.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "echo";
    std::string input;
    char buffer[4096];
    // Standard input is drained to its end before a mode acts, so even a mode that ignores the
    // script takes it whole from the runner.
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
    const char* request = std::getenv("ORVANE_POLLING_REQUEST");
    const std::string inventory =
        R"({"driverReady":false,"driverReason":"driver_missing","devices":[],"operation":null})";
    if (mode == "echo") {
        const char* modules = std::getenv("PSModulePath");
        std::cout << R"({"driverReady":true,"devices":[],"request":)" << quoted(request ? request : "")
                  << R"(,"stdin":)" << quoted(input) << R"(,"modules":)" << quoted(modules ? modules : "") << "}";
        return 0;
    }
    if (mode == "bom") {
        std::cout << "\xEF\xBB\xBF\r\n\n  " << inventory << "\r\n\n";
        return 0;
    }
    if (mode == "exact" || mode == "over") {
        // The JSON body is padded with blanks to the exact size: 262144 bytes is the longest reply
        // the runner's test accepts, and one byte more is refused.
        const std::size_t total = mode == "exact" ? 262144 : 262145;
        const std::string body = R"({"driverReady":true,"devices":[]})";
        std::cout << body << std::string(total - body.size(), ' ');
        return 0;
    }
    if (mode == "over-err") {
        std::cerr << std::string(262145, 'e');
        std::cout << inventory;
        return 0;
    }
    if (mode == "long-error") {
        std::string text;
        // Letters cycle a to z, so the place where the runner cuts the text can be checked.
        for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);
        std::cout << R"({"error":")" << text << R"("})";
        return 0;
    }
    if (mode == "exit3") {
        std::cout << inventory;
        return 3;
    }
    if (mode == "ready-text") {
        std::cout << R"({"driverReady":"true","devices":[]})";
        return 0;
    }
    if (mode == "junk") {
        std::cout << "not json";
        return 0;
    }
    if (mode == "junk-err") {
        std::cout << "not json";
        std::string text;
        // 500 two-byte characters, then 500 single-byte ones: 1000 characters in 1500 bytes, which
        // tells a cut by characters from a cut by bytes.
        for (int i = 0; i < 1000; ++i) text += i < 500 ? "\xC3\xA9" : "x";
        std::cerr << text;
        return 0;
    }
    if (mode == "sleep") {
        ::sleep(30);
        return 0;
    }
    if (mode == "slow") {
        ::usleep(600 * 1000);
        std::cout << inventory;
        return 0;
    }
    // An unknown mode prints nothing and fails.
    return 9;
}
