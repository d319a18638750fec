// Runs the profile editor's fuzz checks over every file of a corpus folder and every prefix of
// each, so the seed inputs are exercised by any compiler's build.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ini_text_fuzz.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ini_text_fuzz_replay <corpus folder>...\n";
        return 2;
    }
    std::size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                od::fuzz::exercise_ini_text(std::string_view(text).substr(0, cut));
            }
            ++files;
        }
    }
    std::cout << "replayed " << files << " corpus files\n";
    return files > 0 ? 0 : 1;
}
