// The installer script's reading of its signer's organisation, under PowerShell 7 on certificates
// made for each case: the decoded name's organisation attribute, never text another attribute
// quotes or a line that a line break in a value makes, and no organisation where the name has none
// or two.

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "games/obs_install.h"
#include "platform/powershell.h"
#include "powershell/pwsh_runner.h"

namespace od {
namespace {

TEST(SignerOrganisation, ComesFromTheDecodedNameOnly) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string script = std::string(games::kSignerOrganisationFunction) + R"PS(
function Test-Subject([string]$subject) {
    $key = [System.Security.Cryptography.ECDsa]::Create()
    $request = [System.Security.Cryptography.X509Certificates.CertificateRequest]::new(
        $subject, $key, [System.Security.Cryptography.HashAlgorithmName]::SHA256)
    $certificate = $request.CreateSelfSigned([DateTimeOffset]::Now, [DateTimeOffset]::Now.AddDays(1))
    $organisation = Get-SignerOrganisation $certificate
    if ($null -eq $organisation) { '<none>' } else { $organisation }
}
Test-Subject 'CN=Acme, O=Open Broadcast Software, C=US'
Test-Subject 'CN="Evil, O=Open Broadcast Software,", O=Other'
Test-Subject 'CN=x, O="General Workings, Inc."'
Test-Subject 'CN=x, O=A, O=B'
Test-Subject 'CN=x, OU=O=Open Broadcast Software'
Test-Subject 'CN=x'
Test-Subject ('CN="a' + "`n" + 'O=Open Broadcast Software' + "`n" + '"')
Test-Subject ('CN="a' + "`r`n" + 'O=Open Broadcast Software' + "`r`n" + '", O=Other')
Test-Subject ('CN="a' + "`n" + ' O=Open Broadcast Software"')
Test-Subject ('CN=a' + "`t" + 'b, O=Open Broadcast Software')
Test-Subject ('CN="a' + [char]0x2028 + 'O=Open Broadcast Software' + [char]0x2028 + '"')
$none = Get-SignerOrganisation $null
if ($null -eq $none) { '<none>' } else { $none }
)PS";
    testing::PwshRunner runner(pwsh, "");
    platform::PowerShellOptions options;
    options.decoding = platform::Decoding::utf8_lossy;
    auto ran = platform::run_powershell_inline(runner, script, options);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->err, "") << runner.errors();
    std::vector<std::string> lines;
    for (std::string_view line : text::lines(ran->out)) {
        if (!line.empty()) lines.emplace_back(line);
    }
    // A name with a line break or another control character anywhere names no organisation, even
    // beside a real one: its lines cannot be told from the attributes.
    EXPECT_EQ(lines, (std::vector<std::string>{"Open Broadcast Software", "Other", "General Workings, Inc.", "<none>",
                                               "<none>", "<none>", "<none>", "<none>", "<none>", "<none>", "<none>",
                                               "<none>"}));
}

// Look-alikes of a publisher's name that a culture-aware comparison takes for it: each carries one
// invisible or ignorable character. Only the name itself, character for character, is the publisher.
TEST(SignerOrganisation, OnlyThePublishersExactNameIsThePublisher) {
    OD_REQUIRE_PWSH(pwsh);
    const std::string script = std::string(games::kSignerOrganisationFunction) + R"PS(
$publisher = 'Open Broadcast Software'
$cases = @(
    'Open Broadcast Software',
    ([char]0xFEFF + 'Open Broadcast Software'),
    ('Open Broad' + [char]0x00AD + 'cast Software'),
    ('Open' + [char]0x200B + ' Broadcast Software'),
    ('Open Broadcast' + [char]0x200D + ' Software'),
    ('Open Broadcast Soft' + [char]0x2060 + 'ware'),
    ('Open Broadcast Software' + [char]0xFE0F),
    'open broadcast software',
    ('Open Broadcast Software' + "`n"),
    ('Open Broadcast Softwar' + [char]0x0435),
    $null
)
foreach ($case in $cases) { if (Test-SignerIsPublisher $case $publisher) { 'yes' } else { 'no' } }
)PS";
    testing::PwshRunner runner(pwsh, "");
    auto ran = platform::run_powershell_inline(runner, script, platform::PowerShellOptions{});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->err, "") << runner.errors();
    std::vector<std::string> lines;
    for (std::string_view line : text::lines(ran->out)) {
        if (!line.empty()) lines.emplace_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"yes", "no", "no", "no", "no", "no", "no", "no", "no", "no", "no"}));
}

}  // namespace
}  // namespace od
