/*
 * Checks that failures from errno, from std::error_code and from plain numbers all end up as one
 * error type carrying Windows codes and Windows wording. Callers can then test a single set of
 * codes on either system. An errno with no Windows counterpart passes through with its own number
 * and text.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace od::platform {
namespace {

TEST(OsErrorTest, TextIsTheMessageFollowedByTheCode) {
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {2, "The system cannot find the file specified. (os error 2)"},
        {3, "The system cannot find the path specified. (os error 3)"},
        {5, "Access is denied. (os error 5)"},
        {222, "The file type being saved or retrieved has been blocked. (os error 222)"},
        {1009, "The configuration registry database is corrupt. (os error 1009)"},
        {987654, "Unknown error (os error 987654)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os_error(c.code).text(), c.text) << c.code;
    }
}

TEST(OsErrorTest, NotFoundCoversMissingFilesAndPaths) {
    EXPECT_TRUE(os_error(2).not_found());
    EXPECT_TRUE(os_error(3).not_found());
    EXPECT_FALSE(os_error(5).not_found());
}

TEST(OsErrorTest, ErrnoValuesMapToTheWindowsCodeOfTheSameFailure) {
    struct Case {
        int errno_value;
        std::uint32_t code;
    };
    // Several errno values may share a code, as EACCES and EPERM do with 5, so the original errno
    // cannot be recovered from it.
    const Case cases[] = {
        {ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},      {EPERM, 5},          {EXDEV, 17}, {EEXIST, 80},
        {EINVAL, 87}, {ENOSPC, 112}, {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {EIO, 1117},
    };
    for (const Case& c : cases) {
        const OsError error = os_error_from_errno(c.errno_value);
        EXPECT_EQ(error.code, c.code) << c.errno_value;
        // Compares the whole error, so the message has to be the Windows one too.
        EXPECT_EQ(error, os_error(c.code)) << c.errno_value;
    }
}

TEST(OsErrorTest, AnErrnoWithoutWindowsCounterpartKeepsItsOwnNumberAndWords) {
    const OsError error = os_error_from_errno(EAGAIN);
    EXPECT_EQ(error.code, static_cast<std::uint32_t>(EAGAIN));
    EXPECT_EQ(error.message, std::strerror(EAGAIN));
}

TEST(OsErrorTest, StandardLibraryErrorCodesGoThroughTheSameMapping) {
    // This code belongs to the generic category and the next one to the system category; both have
    // to reach the errno mapping.
    EXPECT_EQ(os_error_from(std::make_error_code(std::errc::no_such_file_or_directory)).code, 2u);
    EXPECT_EQ(os_error_from(std::error_code(EACCES, std::system_category())).code, 5u);
}

TEST(OsErrorTest, LastErrorReadsErrno) {
    // Nothing may stand between this line and the read, since other library calls can overwrite
    // errno.
    errno = ENOENT;
    EXPECT_EQ(last_os_error().code, 2u);
}

}  // namespace
}  // namespace od::platform
