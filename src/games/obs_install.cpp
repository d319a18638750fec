#include "games/obs_install.h"

#include "games/obs_settings.h"
#include "platform/files.h"
#include "platform/powershell.h"
#include "platform/ps_literal.h"
#include "records/record.h"

namespace od::games {

// The organisation comes from the decoded name, one attribute a line, not from a pattern over the
// display text, where another attribute's quoted value can hold ", O=...,". A name holding a line
// break or any other control character anywhere is no match: a value "a<LF>O=Maker<LF>" would
// otherwise decode to a line of its own that reads as a whole organisation attribute. A value that
// needs quoting arrives quoted; a name with no organisation or with two is no match.
const std::string_view kSignerOrganisationFunction = R"PS(function Get-SignerOrganisation($certificate) {
    if ($null -eq $certificate) { return $null }
    $oneLine = $certificate.SubjectName.Decode([System.Security.Cryptography.X509Certificates.X500DistinguishedNameFlags]'DoNotUsePlusSign')
    if ($oneLine -match '[\p{Cc}\p{Zl}\p{Zp}]') { return $null }
    $flags = [System.Security.Cryptography.X509Certificates.X500DistinguishedNameFlags]'UseNewLines, DoNotUsePlusSign'
    $names = @()
    foreach ($line in ($certificate.SubjectName.Decode($flags) -split "`r?`n")) {
        if (-not $line.StartsWith('O=')) { continue }
        $value = $line.Substring(2)
        if ($value.Length -ge 2 -and $value.StartsWith('"') -and $value.EndsWith('"')) {
            $value = $value.Substring(1, $value.Length - 2) -replace '""', '"'
        } elseif ($value.Contains('"')) {
            $value = $null
        }
        $names += ,$value
    }
    if ($names.Count -eq 1) { return $names[0] }
    return $null
}
function Test-SignerIsPublisher($organisation, [string]$publisher) {
    # Ordinal, after refusing every character a publisher's name does not hold: a culture-aware
    # comparison passes names with invisible format characters or variation selectors in them.
    if ($organisation -isnot [string] -or $organisation -cnotmatch '\A[A-Za-z0-9 .,&-]+\z') { return $false }
    return [string]::Equals($organisation, $publisher, [System.StringComparison]::Ordinal)
}
)PS";
namespace {

// The vendors' own HTTPS hosts; the paths name the versions this program offers.
constexpr InstallerRow kRows[] = {
    {"obs", "Executing PowerShell (Install OBS): ", "OBS Installer failed: ",
     "https://cdn-fastly.obsproject.com/downloads/OBS-Studio-30.0.2-Full-Installer-x64.exe", "", "obs_installer.exe",
     "/S", false, "Open Broadcast Software"},
    {"streamlabs", "Executing PowerShell (Install Streamlabs): ", "Streamlabs Installer failed: ",
     "https://slobs-cdn.streamlabs.com/Streamlabs+Desktop+Setup+1.17.0.exe", "https://streamlabs.com/sl-download/win",
     "streamlabs_installer.exe", "", true, "General Workings Inc."},
    {"streamelements", "Executing PowerShell (Install Plugin): ", "Plugin installation failed: ",
     "https://cdn.streamelements.com/obs-live/StreamElements.OBS.Live.exe", "", "se_installer.exe", "/S", true,
     "StreamElements Inc."},
    {"aitum", "Executing PowerShell (Install Plugin): ", "Plugin installation failed: ",
     "https://aitum.tv/download/vertical/windows", "", "aitum_installer.exe", "", true, "Aitum B.V."},
};

constexpr std::string_view kDetectionScript = R"ps($ErrorActionPreference = 'SilentlyContinue'
$found = [ordered]@{ obs = $false; streamlabs = $false; aitum = $false; streamelements = $false }
$machineUninstall = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*'
$userUninstall = 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*'
function Test-UninstallName([string]$Key, [string]$Pattern) {
    foreach ($entry in @(Get-ItemProperty -Path $Key -ErrorAction SilentlyContinue)) {
        if ($entry.DisplayName -like $Pattern) { return $true }
    }
    return $false
}
$pluginFolder = "$env:ProgramFiles\obs-studio\obs-plugins\64bit"
if (Get-Command 'obs64.exe' -ErrorAction SilentlyContinue) { $found.obs = $true }
elseif (Test-Path -LiteralPath "$env:ProgramFiles\obs-studio\bin\64bit\obs64.exe" -PathType Leaf) { $found.obs = $true }
elseif (Test-UninstallName $machineUninstall '*OBS Studio*') { $found.obs = $true }
if (Test-Path -LiteralPath "$env:LocalAppData\Programs\Streamlabs Desktop\Streamlabs Desktop.exe" -PathType Leaf) { $found.streamlabs = $true }
elseif (Test-Path -LiteralPath "$env:AppData\slobs-client" -PathType Container) { $found.streamlabs = $true }
elseif (Test-UninstallName $userUninstall '*Streamlabs*') { $found.streamlabs = $true }
elseif (Test-UninstallName $machineUninstall '*Streamlabs*') { $found.streamlabs = $true }
if (Test-Path -LiteralPath (Join-Path $pluginFolder 'aitum-vertical.dll') -PathType Leaf) { $found.aitum = $true }
elseif (@(Get-ChildItem -LiteralPath $pluginFolder -Filter 'aitum*.dll' -File -ErrorAction SilentlyContinue).Count -gt 0) { $found.aitum = $true }
elseif (Test-UninstallName $machineUninstall '*Aitum*') { $found.aitum = $true }
if (Test-Path -LiteralPath "$env:AppData\StreamElements" -PathType Container) { $found.streamelements = $true }
elseif (Test-Path -LiteralPath (Join-Path $pluginFolder 'obs-browser-streamelements.dll') -PathType Leaf) { $found.streamelements = $true }
elseif (Test-UninstallName $machineUninstall '*StreamElements*') { $found.streamelements = $true }
$found | ConvertTo-Json -Compress
)ps";

void obs_log(const GamesContext& context, std::string_view message) {
    if (context.logger) {
        context.logger(log::Level::info, message);
    } else {
        log::info(kObsLogTarget, message);
    }
}

std::string download_line(const InstallerRow& row, std::string_view url_variable) {
    std::string line = "Invoke-WebRequest -Uri " + std::string(url_variable) +
                       " -OutFile $output -UserAgent $userAgent -UseBasicParsing";
    if (row.limit_redirects) line += " -MaximumRedirection 10";
    line += " -ErrorAction Stop";
    return line;
}

std::expected<void, std::string> run_installer(const GamesContext& context, const InstallerRow& row) {
    // The known folder, never the PROGRAMDATA variable: any program of the user can set that one
    // (HKCU\Environment) and so choose where this elevated download lands.
    std::expected<std::string, std::string> program_data = std::unexpected(std::string());
    if (context.program_data) program_data = context.program_data();
    if (!program_data || !platform::winpath::is_absolute(*program_data)) {
        return std::unexpected(std::string(row.failure_text) + "The ProgramData folder is unknown.");
    }
    std::string folder = *program_data;
    if (!folder.ends_with('\\')) folder += '\\';
    folder += std::string(platform::kDataFolderName) + "\\downloads\\" + platform::unique_temp_name(row.id, "dl");
    const std::string script = installer_script(row, folder);
    obs_log(context, std::string(row.log_text) + script);
    auto ran = platform::run_powershell_inline(context.processes, script);
    if (!ran) return std::unexpected("Failed to execute powershell: " + ran.error().text());
    if (!ran->success()) return std::unexpected(std::string(row.failure_text) + ran->err);
    return {};
}

}  // namespace

const InstallerRow* installer_row(std::string_view id) {
    for (const auto& row : kRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

std::string_view detection_script() { return kDetectionScript; }

std::string installer_script(const InstallerRow& row, std::string_view download_folder) {
    std::string s;
    s += "$ProgressPreference = 'SilentlyContinue'\n";
    s += "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12\n";
    s += "$url = " + platform::ps_quote(row.url) + "\n";
    if (!row.fallback_url.empty()) s += "$fallbackUrl = " + platform::ps_quote(row.fallback_url) + "\n";
    s += "$folder = " + platform::ps_quote(download_folder) + "\n";
    s += "$output = Join-Path $folder " + platform::ps_quote(row.file_name) + "\n";
    s += "$publisher = " + platform::ps_quote(row.publisher) + "\n";
    s += "$userAgent = " + platform::ps_quote(kInstallerUserAgent) + "\n";
    s += kSignerOrganisationFunction;
    s += "$failure = $null\n";
    s += "$hold = $null\n";
    s += "try {\n";
    // A fresh folder that only Administrators and SYSTEM may change: nobody else can swap the
    // installer between its signature check and its start.
    s += "    if (Test-Path -LiteralPath $folder) { throw 'The download folder already exists.' }\n";
    s += "    $admins = @('S-1-5-32-544', 'S-1-5-18')\n";
    s += "    $security = New-Object System.Security.AccessControl.DirectorySecurity\n";
    s += "    $security.SetAccessRuleProtection($true, $false)\n";
    s += "    foreach ($sid in $admins) {\n";
    s += "        $account = New-Object System.Security.Principal.SecurityIdentifier($sid)\n";
    s += "        $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($account, 'FullControl', "
         "'ContainerInherit, ObjectInherit', 'None', 'Allow')\n";
    s += "        $security.AddAccessRule($rule)\n";
    s += "    }\n";
    // Every folder above it (ProgramData, the program's folder, downloads) is made here the same
    // way, or must already be Administrators' or SYSTEM's and no link: a folder another account
    // made, or a junction, would let it reach into the download.
    s += "    $downloads = Split-Path -Parent $folder\n";
    s += "    $dataFolder = Split-Path -Parent $downloads\n";
    s += "    foreach ($parent in @((Split-Path -Parent $dataFolder), $dataFolder, $downloads)) {\n";
    s += "        if (Test-Path -LiteralPath $parent) {\n";
    s += "            $item = Get-Item -LiteralPath $parent -Force -ErrorAction Stop\n";
    s += "            if (($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {\n";
    s += "                throw \"The folder $parent is a link; nothing was downloaded.\"\n";
    s += "            }\n";
    s += "            $owner = (Get-Acl -LiteralPath $parent -ErrorAction Stop).GetOwner("
         "[System.Security.Principal.SecurityIdentifier]).Value\n";
    s += "            if ($admins -notcontains $owner) {\n";
    s += "                throw \"The folder $parent does not belong to Administrators or SYSTEM; nothing was "
         "downloaded.\"\n";
    s += "            }\n";
    s += "        } else {\n";
    s += "            $null = [System.IO.Directory]::CreateDirectory($parent, $security)\n";
    s += "        }\n";
    s += "    }\n";
    s += "    $null = [System.IO.Directory]::CreateDirectory($folder, $security)\n";
    if (row.fallback_url.empty()) {
        s += "    " + download_line(row, "$url") + "\n";
    } else {
        s += "    try {\n";
        s += "        " + download_line(row, "$url") + "\n";
        s += "    } catch {\n";
        s += "        " + download_line(row, "$fallbackUrl") + "\n";
        s += "    }\n";
    }
    s += "    if (Test-Path -LiteralPath $output -PathType Leaf) {\n";
    // Held open with read sharing only from before the check until the installer has ended:
    // nothing can write, rename or delete it in between, so the file started is the one checked.
    s += "        $hold = [System.IO.File]::Open($output, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, "
         "[System.IO.FileShare]::Read)\n";
    s += "        $signature = Get-AuthenticodeSignature -LiteralPath $output\n";
    s += "        $organisation = Get-SignerOrganisation $signature.SignerCertificate\n";
    s += "        if ($signature.Status -ne 'Valid' -or -not (Test-SignerIsPublisher $organisation $publisher)) {\n";
    s += "            $hold.Dispose()\n";
    s += "            $hold = $null\n";
    s += "            Remove-Item -LiteralPath $output -Force -ErrorAction SilentlyContinue\n";
    s += "            throw \"The downloaded installer is not signed by $publisher; it was deleted and not run.\"\n";
    s += "        }\n";
    if (row.arguments.empty()) {
        s += "        Start-Process -FilePath $output -Wait -ErrorAction Stop\n";
    } else {
        s += "        Start-Process -FilePath $output -ArgumentList " + platform::ps_quote(row.arguments) +
             " -Wait -ErrorAction Stop\n";
    }
    s += "        $hold.Dispose()\n";
    s += "        $hold = $null\n";
    s += "        Remove-Item -LiteralPath $output -Force -ErrorAction SilentlyContinue\n";
    s += "    } else {\n";
    s += "        throw 'File was not downloaded'\n";
    s += "    }\n";
    s += "} catch {\n";
    s += "    $failure = $_.Exception.Message\n";
    s += "}\n";
    s += "if ($null -ne $hold) { $hold.Dispose() }\n";
    s += "Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue\n";
    s += "if ($null -ne $failure) {\n";
    s += "    [Console]::Error.WriteLine($failure)\n";
    s += "    exit 1\n";
    s += "}\n";
    return s;
}

std::expected<std::map<std::string, bool>, std::string> check_obs_installations(const GamesContext& context) {
    auto ran = platform::run_powershell_inline(context.processes, kDetectionScript);
    if (!ran) return std::unexpected("Failed to execute powershell: " + ran.error().text());
    if (!ran->success()) return std::unexpected("Detection failed: " + ran->err);
    auto found = json::from_text<std::map<std::string, bool>>(ran->out);
    if (!found) return std::unexpected("Failed to parse detection results: " + found.error());
    return std::move(*found);
}

std::expected<void, std::string> install_obs(const GamesContext& context) {
    return run_installer(context, *installer_row("obs"));
}

std::expected<void, std::string> install_streamlabs(const GamesContext& context) {
    return run_installer(context, *installer_row("streamlabs"));
}

std::expected<void, std::string> install_obs_plugin(const GamesContext& context, std::string_view plugin_id) {
    if (plugin_id != "streamelements" && plugin_id != "aitum") {
        return std::unexpected("Unknown plugin: " + std::string(plugin_id));
    }
    return run_installer(context, *installer_row(plugin_id));
}

}  // namespace od::games
