#pragma once
// A per-run folder that only this program can write, for files that an elevated child runs or
// that the program trusts afterwards: PowerShell script files, request and result files.
//
// The user's temporary folder will not do for them: every process of the user may write there,
// so a script could be swapped between being written and being run, and a result file swapped
// before it is read.
//
// - Windows: a fresh folder under the program-data folder (<ProgramData>\OrvaneZuzud), created
//   with a protected access list that grants Administrators and SYSTEM only, nothing inherited
//   (a program that runs without elevation adds its own user, or it could not use the folder at
//   all). The folder is held open without delete sharing, so it cannot be renamed away, and
//   every file written is held open without write or delete sharing until the folder goes.
// - Linux stand-in: mkdtemp in the temporary folder (mode 0700), files created with
//   O_CREAT | O_EXCL | O_NOFOLLOW, the folder and files held by descriptor.
//
// check_unchanged tells whether the folder at path() and a file at file_path(name) are still the
// ones written, with the same bytes, right before a child is given the path. Everything inside
// is removed with the folder when the object is destroyed, whatever happened in between.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace od::platform {

class PrivateDir {
public:
    // A fresh folder "<stem>_<unique part>" in this system's place for such folders.
    static std::expected<PrivateDir, OsError> create(std::string_view stem);
    // The same inside the given folder, which must exist.
    static std::expected<PrivateDir, OsError> create_in(const std::filesystem::path& parent, std::string_view stem);

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    ~PrivateDir();

    const std::filesystem::path& path() const;

    // The path of a file inside. Names are plain file names (is_plain_tool_name in
    // platform/process.h); any other name fails with code 123 in the calls below.
    std::filesystem::path file_path(std::string_view name) const;

    // Creates the file, which must not exist yet (a link planted at the name fails too: code 80
    // or 183), writes the bytes and holds the file until the folder goes.
    std::expected<void, OsError> write_file(std::string_view name, std::string_view bytes);

    // Whether path() still names this folder and file_path(name) the file that write_file wrote,
    // holding the bytes it wrote. Anything else is code 5 with its own message.
    std::expected<void, OsError> check_unchanged(std::string_view name) const;

    // The whole file, when it is a plain file (not a link) of at most `cap` bytes. Anything
    // larger fails with code 223 without being read past the cap.
    std::expected<std::string, OsError> read_file(std::string_view name, std::size_t cap) const;

    // A file too large to hold in memory (a downloaded package), written in pieces: create_file
    // makes it like write_file, append_file adds bytes, seal_file ends the writing and holds the
    // file for reading only (Windows: without write or delete sharing) until the folder goes.
    // read_sealed reads through that hold, so what is checked is the file that stays.
    std::expected<void, OsError> create_file(std::string_view name);
    std::expected<void, OsError> append_file(std::string_view name, std::string_view bytes);
    std::expected<void, OsError> seal_file(std::string_view name);
    // Bytes from `offset`; 0 at the end.
    std::expected<std::size_t, OsError> read_sealed(std::string_view name, std::uint64_t offset,
                                                    std::span<char> buffer) const;

    struct State;

private:
    explicit PrivateDir(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The error of a file that changed after it was written.
OsError changed_file_error(const std::filesystem::path& path);

}  // namespace od::platform
