// The catalogue's rows, step by step: what "on" and "off" write and run, in order, which
// steps are required (their failure ends the tweak, nothing is recorded) and which are best effort
// (their failure changes nothing about the reply).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tweak_harness.h"
#include "tweaks/services.h"

namespace od::tweaks {
namespace {

using platform::Hive;
using platform::RegistryOp;
using testing::TweakHarness;

// Windows error 5 is "access denied". The registry failures injected below use the same number, so
// their expected messages end in this text.
const std::string kDenied = platform::os_error(5).text();

// One expected step: its journal line, how to make it fail, and the text it then fails with.
struct G {
    // Decides which half of the failure test applies: a required step must end the tweak with an
    // error, a best-effort step must leave the reply a success.
    Need need;
    // Compared with the harness journal character by character. It is empty for a check that
    // changes nothing and so leaves no line.
    std::string line;
    // Prepares a harness so that this step, and not its neighbours, fails. It runs long after the
    // row was built, so the helpers capture their strings by value.
    std::function<void(TweakHarness&)> inject;
    // The text without the "[id] " prefix that the reply puts in front. Deletions leave it empty,
    // since they are best effort and their error is not reported.
    std::string error;
    bool journaled_when_failing;  // a started program is in the journal even when it fails
};

// Short names that keep the long table below readable, where the need stands at the end of a step.
constexpr Need R = Need::required;
constexpr Need B = Need::best_effort;

// A write through the registry interface, not through reg.exe. The injected failure is tied to
// hive, path and value name, so a row that writes three values to one key, as g5 does, can have
// just the second fail. The message names the path without its hive, and a refused write leaves no
// journal line.
G write(Hive hive, const std::string& path, const std::string& name, const std::string& shown, Need need) {
    return G{
        need,
        std::string("set ") + (hive == Hive::current_user ? "HKCU\\" : "HKLM\\") + path + " \"" + name + "\" " + shown,
        [=](TweakHarness& h) { h.registry.fail(RegistryOp::write, hive, path, 5, name); },
        "Failed to write " + path + "\\" + name + ": " + kDenied, false};
}
// The number is shown in decimal, so hkcu(mouse, "X", 6) would expect a line ending in REG_DWORD
// 6. A step is required unless the row says otherwise.
G hkcu(const std::string& path, const std::string& name, std::uint32_t value, Need need = R) {
    return write(Hive::current_user, path, name, "REG_DWORD " + std::to_string(value), need);
}
G hklm(const std::string& path, const std::string& name, std::uint32_t value, Need need = R) {
    return write(Hive::local_machine, path, name, "REG_DWORD " + std::to_string(value), need);
}
// Text values are shown in quotes in the journal, which keeps the text "0" apart from the number
// 0.
G hkcu_sz(const std::string& path, const std::string& name, const std::string& value, Need need = R) {
    return write(Hive::current_user, path, name, "REG_SZ \"" + value + "\"", need);
}
// Fixed as best effort: "off" removes a value that may already be gone, and that must not turn the
// reply into a failure.
G hkcu_delete(const std::string& path, const std::string& name) {
    return G{B, "delete_value HKCU\\" + path + " \"" + name + "\"",
             [=](TweakHarness& h) { h.registry.fail(RegistryOp::delete_value, Hive::current_user, path, 5, name); }, "",
             false};
}
// Shared by the cmd and PowerShell steps. The prefix belongs only to the journal line; the failure
// is armed by the bare command text. The program is started before it fails, so its line is in the
// journal either way.
G process(const std::string& prefix, const std::string& text, Need need) {
    return G{need, prefix + text, [=](TweakHarness& h) { h.fail_process(text); }, "Command failed: injected failure",
             true};
}
G cmd(const std::string& line, Need need = R) { return process("cmd: ", line, need); }
// A PowerShell step is compared as its script text alone; the switches of the PowerShell call are
// not part of the line.
G ps(const std::string& script, Need need = R) { return process("ps: ", script, need); }

// The tools of the cmd.exe lines, named by their place in the (fake runner's) system folder.
const std::string kReg = R"("C:\Windows\System32\reg.exe")";
// Full paths in quotes are expected, so a command that named its tool without the folder would
// fail the comparison.
const std::string kNetsh = R"("C:\Windows\System32\netsh.exe")";
const std::string kFsutil = R"("C:\Windows\System32\fsutil.exe")";
const std::string kSc = R"("C:\Windows\System32\sc.exe")";
const std::string kPowercfg = R"("C:\Windows\System32\powercfg.exe")";

// Sets a value by running reg.exe, which is journaled as a command and not as a registry write. p4
// and sys7 set the same HwSchMode value, one each way, and their expected lines differ for that
// reason. The number is unsigned, so 4294967295 is printed in full and not as -1.
G reg_dword(const std::string& key, const std::string& name, std::uint32_t value, Need need = R) {
    return cmd(kReg + " add \"" + key + "\" /v \"" + name + "\" /t REG_DWORD /d " + std::to_string(value) + " /f",
               need);
}
// The data is quoted as well as the key and the name, since it is text and could hold a blank.
G reg_sz(const std::string& key, const std::string& name, const std::string& value, Need need = R) {
    return cmd(kReg + " add \"" + key + "\" /v \"" + name + "\" /t REG_SZ /d \"" + value + "\" /f", need);
}
// reg.exe reports an error when the value is not there, so rows that merely tidy up mark this step
// as best effort. Restoring st4 without an earlier driver value keeps it required.
G reg_delete(const std::string& key, const std::string& name, Need need = R) {
    return cmd(kReg + " delete \"" + key + "\" /v \"" + name + "\" /f", need);
}
// The request is journaled even when the driver refuses it, so the failing case still expects this
// line. The harness holds one failure text for both directions.
G nvidia(bool on) {
    return G{R, on ? "nvidia: on" : "nvidia: off",
             [](TweakHarness& h) { h.nvidia_failure = "NVIDIA driver settings are unavailable on this PC."; },
             "NVIDIA driver settings are unavailable on this PC.", true};
}

// Service changes run in a PowerShell path of their own, marked "psh" in the journal. Its error
// text is passed on as it is, without the "Command failed: " that process steps put in front.
G psh_service(const std::string& script) {
    return G{R, "psh: " + script, [=](TweakHarness& h) { h.fail_line("psh: " + script); }, "injected failure", true};
}
// The SSD test: no line of its own; fails when the system drive is not a solid-state drive.
G needs_ssd() {
    // Makes the check fail by changing the machine and not by arming an error. With no line of its
    // own, the check shows in the journal only through what does not follow it.
    return G{R, "", [](TweakHarness& h) { h.ssd = false; }, "No SSD detected: TRIM only applies to solid state drives",
             false};
}

// The expected behaviour of one tweak in one category. The order within the two lists is part of
// the expectation, and the lists need not mirror each other: n0 takes fifteen steps to turn on and
// five to turn off.
struct Row {
    std::string category;
    std::string id;
    std::vector<G> on;
    std::vector<G> off;
};

// ---- Expected scripts -------------------------------------------------------------------------

const std::string kPagefileManualOff =
    "$cs = Get-CimInstance -ClassName Win32_ComputerSystem; if ($cs.AutomaticManagedPagefile) { "
    "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $false} }";

// Stop makes an error in the first two statements fail the script, and with it the required step.
// The last statement removes the manual page file settings and tolerates there being none. The
// flag is written only when it is false, so a machine already on automatic is left alone.
const std::string kPagefileAutomatic =
    "$ErrorActionPreference = 'Stop'; $cs = Get-CimInstance -ClassName Win32_ComputerSystem; "
    "if ($cs.AutomaticManagedPagefile -eq $false) { Set-CimInstance -InputObject $cs -Property "
    "@{AutomaticManagedPagefile = $true} }; Get-CimInstance -ClassName Win32_PageFileSetting -ErrorAction "
    "SilentlyContinue | Remove-CimInstance";

// Covers the entries below the two consent categories, one per app, with the same word that
// separate steps write to the categories themselves. A category that does not exist is skipped, so
// the script does not fail on a Windows without it.
std::string consent_script(const std::string& word) {
    return "foreach ($category in @('systemAIModels', 'generativeAI')) { $path = "
           "\"HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\$category\"; "
           "if (Test-Path -Path $path) { Get-ChildItem -Path $path -ErrorAction SilentlyContinue | ForEach-Object { "
           "Set-ItemProperty -Path $_.PSPath -Name 'Value' -Value '" +
           word + "' -ErrorAction SilentlyContinue } } }";
}

// Adapter and TCP scripts of the network rows, word for word.
const std::string kWiredOn =
    R"($adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { ($_.MediaType -eq '802.3' )"
    R"(-or $_.Name -like '*Ethernet*' -or $_.Name -like '*LAN*') -and $_.Status -ne 'Disabled' }; foreach ()"
    R"($a in $adapters) { $n = $a.Name; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Power S)"
    R"(aving Mode' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterA)"
    R"(dvancedProperty -Name $n -DisplayName 'Advanced EEE' -DisplayValue 'Disabled' -ErrorAction SilentlyC)"
    R"(ontinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Energy-Efficient Eth)"
    R"(ernet' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvanc)"
    R"(edProperty -Name $n -DisplayName 'Energy Efficient Ethernet' -DisplayValue 'Disabled' -ErrorAction S)"
    R"(ilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'EEE' -Displa)"
    R"(yValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Na)"
    R"(me $n -DisplayName 'Green Ethernet' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {)"
    R"(}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Eco Mode' -DisplayValue 'Disabled' -E)"
    R"(rrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName ')"
    R"(Gigabit Lite' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapte)"
    R"(rAdvancedProperty -Name $n -DisplayName 'Disable Gigabit' -DisplayValue 'Disabled' -ErrorAction Sile)"
    R"(ntlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Auto-Disable Gi)"
    R"(gabit' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; foreach ($v in @('Rx & Tx )"
    R"(Enabled', 'Rx and Tx Enabled', 'Rx/Tx Enabled', 'Full', 'Enabled')) { try { Set-NetAdapterAdvancedPr)"
    R"(operty -Name $n -DisplayName 'Flow Control' -DisplayValue $v -ErrorAction Stop; break } catch {} }; )"
    R"(try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'ARP Offload' -DisplayValue 'Enabled' -Er)"
    R"(rorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'N)"
    R"(S Offload' -DisplayValue 'Enabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdv)"
    R"(ancedProperty -Name $n -DisplayName 'Interrupt Moderation' -DisplayValue 'Enabled' -ErrorAction Sile)"
    R"(ntlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Interrupt Moder)"
    R"(ation Rate' -DisplayValue 'Adaptive' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterA)"
    R"(dvancedProperty -Name $n -DisplayName 'Wake on Magic Packet' -DisplayValue 'Disabled' -ErrorAction S)"
    R"(ilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Wake on magi)"
    R"(c packet when system is in the S0ix power state' -DisplayValue 'Disabled' -ErrorAction SilentlyConti)"
    R"(nue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Wake on Pattern Match' -)"
    R"(DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProper)"
    R"(ty -Name $n -DisplayName 'WOL & Shutdown Link Speed' -DisplayValue 'Disabled' -ErrorAction SilentlyC)"
    R"(ontinue } catch {}; foreach ($v in @('No Speed Reduction', 'Not Speed Reduced', 'No Reduction')) { t)"
    R"(ry { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'WOL & Shutdown Link Speed' -DisplayValue )"
    R"($v -ErrorAction Stop; break } catch {} }; try { Disable-NetAdapterPowerManagement -Name $n -WakeOnMa)"
    R"(gicPacket -WakeOnPattern -ErrorAction SilentlyContinue } catch {}; })";
// Each property is set in a try block of its own, because adapter drivers offer different
// properties under different names: one that is absent is skipped and the rest are still set. The
// pieces are cut in mid-word and joined with nothing between them, so an added blank would change
// the script.
const std::string kWiredOff =
    R"($adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { ($_.MediaType -eq '802.3' )"
    R"(-or $_.Name -like '*Ethernet*') -and $_.Status -ne 'Disabled' }; foreach ($a in $adapters) { $n = $a)"
    R"(.Name; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Power Saving Mode' -DisplayValue )"
    R"('Enabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -D)"
    R"(isplayName 'Green Ethernet' -DisplayValue 'Enabled' -ErrorAction SilentlyContinue } catch {}; try { )"
    R"(Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Energy Efficient Ethernet' -DisplayValue 'Enab)"
    R"(led' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -Displa)"
    R"(yName 'EEE' -DisplayValue 'Enabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAd)"
    R"(vancedProperty -Name $n -DisplayName 'Advanced EEE' -DisplayValue 'Enabled' -ErrorAction SilentlyCon)"
    R"(tinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Gigabit Lite' -Display)"
    R"(Value 'Enabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name)"
    R"( $n -DisplayName 'Speed & Duplex' -DisplayValue 'Auto Negotiation' -ErrorAction SilentlyContinue } c)"
    R"(atch {}; try { Enable-NetAdapterPowerManagement -Name $n -ErrorAction SilentlyContinue } catch {}; })";
// Some properties are tried with two values, such as 'Lowest' and then '1', because drivers spell
// the same choice differently and refuse the spelling they do not know. The end of the script
// changes the active power plan for both mains and battery, with error output thrown away.
const std::string kWirelessOn =
    R"($adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.PhysicalMediaType -eq ')"
    R"(Native 802.11' -or $_.Name -like '*Wi-Fi*' -or $_.Name -like '*Wireless*' -or $_.Name -like '*WLAN*')"
    R"( }; foreach ($a in $adapters) { $n = $a.Name; try { Disable-NetAdapterPowerManagement -Name $n -Erro)"
    R"(rAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Bac)"
    R"(kground Scanning' -DisplayValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAd)"
    R"(apterAdvancedProperty -Name $n -DisplayName 'Random MAC Address' -DisplayValue 'Disabled' -ErrorActi)"
    R"(on SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Roaming )"
    R"(Aggressiveness' -DisplayValue 'Lowest' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapte)"
    R"(rAdvancedProperty -Name $n -DisplayName 'Roaming Aggressiveness' -DisplayValue '1' -ErrorAction Sile)"
    R"(ntlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'FIPS Mode' -Dis)"
    R"(playValue 'Disabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty )"
    R"(-Name $n -DisplayName 'Transmit Power' -DisplayValue 'Highest' -ErrorAction SilentlyContinue } catch)"
    R"( {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Transmit Power' -DisplayValue '100')"
    R"( -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayNam)"
    R"(e 'Preferred Band' -DisplayValue 'Prefer 5GHz band' -ErrorAction SilentlyContinue } catch {}; try { )"
    R"(Set-NetAdapterAdvancedProperty -Name $n -DisplayName '802.11n/ac Wireless Mode' -DisplayValue '5GHz )"
    R"(802.11ac' -ErrorAction SilentlyContinue } catch {}; }; $powercfg = Join-Path $env:SystemRoot 'System)"
    R"(32\powercfg.exe'; & $powercfg -setacvalueindex SCHEME_CURRENT 19cbb8fa-5279-450e-9fac-8a3d5fedd0c1 1)"
    R"(2bbebe6-58d6-4636-95bb-3217ef867c1a 000 2>$null; & $powercfg -setdcvalueindex SCHEME_CURRENT 19cbb8f)"
    R"(a-5279-450e-9fac-8a3d5fedd0c1 12bbebe6-58d6-4636-95bb-3217ef867c1a 000 2>$null; & $powercfg -SetActi)"
    R"(ve SCHEME_CURRENT 2>$null)";
// Roaming is put back with the same two-spelling approach, first 'Medium' and then '3'.
const std::string kWirelessOff =
    R"($adapters = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { $_.PhysicalMediaType -eq ')"
    R"(Native 802.11' -or $_.Name -like '*Wi-Fi*' -or $_.Name -like '*Wireless*' }; foreach ($a in $adapter)"
    R"(s) { $n = $a.Name; try { Enable-NetAdapterPowerManagement -Name $n -ErrorAction SilentlyContinue } c)"
    R"(atch {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Background Scanning' -DisplayVa)"
    R"(lue 'Enabled' -ErrorAction SilentlyContinue } catch {}; try { Set-NetAdapterAdvancedProperty -Name $)"
    R"(n -DisplayName 'Roaming Aggressiveness' -DisplayValue 'Medium' -ErrorAction SilentlyContinue } catch)"
    R"( {}; try { Set-NetAdapterAdvancedProperty -Name $n -DisplayName 'Roaming Aggressiveness' -DisplayVal)"
    R"(ue '3' -ErrorAction SilentlyContinue } catch {}; })";
// Sets two values on every TCP interface key found, since these settings are kept per interface
// and their key names differ from PC to PC. n0 uses this text.
const std::string kTcpInterfacesForce =
    R"(Get-ChildItem -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces' -ErrorActi)"
    R"(on SilentlyContinue | ForEach-Object { try { Set-ItemProperty -Path $_.PSPath -Name 'TcpAckFrequency)"
    R"(' -Value 1 -Type DWord -Force -ErrorAction SilentlyContinue } catch {}; try { Set-ItemProperty -Path)"
    R"( $_.PSPath -Name 'TcpNoDelay' -Value 1 -Type DWord -Force -ErrorAction SilentlyContinue } catch {}; )"
    R"(})";
// The text for n11. It differs from the one above only in lacking -Force, and as scripts are
// compared word for word the two cannot share a constant.
const std::string kTcpInterfaces =
    R"(Get-ChildItem -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces' -ErrorActi)"
    R"(on SilentlyContinue | ForEach-Object { try { Set-ItemProperty -Path $_.PSPath -Name 'TcpAckFrequency)"
    R"(' -Value 1 -Type DWord -ErrorAction SilentlyContinue } catch {}; try { Set-ItemProperty -Path $_.PSP)"
    R"(ath -Name 'TcpNoDelay' -Value 1 -Type DWord -ErrorAction SilentlyContinue } catch {}; })";
// Creates the user's key when it is not there and stops at the first error, so the required step
// fails if the switch was not really set. The key is named after the SID of the user running the
// script, while it lies in the machine hive.
const std::string kStubificationOn =
    R"($ErrorActionPreference = 'Stop'; $sid = [System.Security.Principal.WindowsIdentity]::GetCurrent().Us)"
    R"(er.Value; $path = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\InstallService\Stubification\' + )"
    R"($sid; if (-not (Test-Path -LiteralPath $path)) { New-Item -Path $path -Force | Out-Null }; Set-ItemP)"
    R"(roperty -LiteralPath $path -Name 'EnableAppOffloading' -Value 1 -Type DWord -Force)";
// Writes 0 only when the key exists and does not create it, because a user without the key has
// nothing to turn off.
const std::string kStubificationOff =
    R"($sid = [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value; $path = 'HKLM:\SOFTWARE)"
    R"(\Microsoft\Windows\CurrentVersion\InstallService\Stubification\' + $sid; if (Test-Path -LiteralPath )"
    R"($path) { Set-ItemProperty -LiteralPath $path -Name 'EnableAppOffloading' -Value 0 -Type DWord -Force)"
    R"( })";

// ---- The rows ---------------------------------------------------------------------------------

std::vector<Row> rows() {
    // Paths come in two forms. Those without a root go to the registry helpers, which add the
    // hive; those beginning with HKEY_LOCAL_MACHINE go to the reg.exe helpers, which need the root
    // spelled out. Mixing them up gives a journal line that no tweak produces.
    const std::string mm = R"(SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management)";
    // Used in both forms: g8 and sys9 write below it through the registry interface, while n5 puts
    // the root in front and goes through reg.exe.
    const std::string sp = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile)";
    // p4 writes HwSchMode here through the registry interface, and sys7 writes the same value
    // through reg.exe with the root added.
    const std::string gd = R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";
    const std::string dvr =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\PolicyManager\default\ApplicationManagement\AllowGameDVR)";
    const std::string adapter =
        R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}\0000)";
    const std::string games =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Multimedia\SystemProfile\Tasks\Games)";
    const std::string mouse = R"(Control Panel\Mouse)";
    const std::string personalize = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
    // Letter case matters in these strings although the Windows registry ignores it. The journal
    // is compared as text, so "Software" here and "SOFTWARE" further down must each match the
    // spelling that the tweak uses.
    const std::string advanced = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Advanced)";
    const std::string lighting = R"(Software\Microsoft\Lighting)";
    const std::string visual = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\VisualEffects)";
    const std::string copilot = R"(Software\Policies\Microsoft\Windows\WindowsCopilot)";
    const std::string ai = R"(Software\Policies\Microsoft\Windows\WindowsAI)";
    // The machine-wide twin of the policy above. In sys6 the user's value is required when turning
    // on, while this one is best effort, so the tweak still succeeds when the machine policy
    // cannot be written.
    const std::string m_copilot = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\WindowsCopilot)";
    const std::string m_ai = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\WindowsAI)";
    // Ends in a backslash so that a category name can be appended directly: consent +
    // "generativeAI" is a full path.
    const std::string consent = R"(Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\)";
    const std::string m_consent =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\)";
    const std::string desktop = R"(Control Panel\Desktop)";
    const std::string tcpip = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)";
    const std::string telemetry_policy = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\DataCollection)";
    const std::string telemetry =
        R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\DataCollection)";
    const std::string privacy = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Privacy)";
    // pr2 uses it as it stands for the user's hive and with the root in front for the machine's,
    // so that both get the same Deny or Allow.
    const std::string location =
        R"(SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\location)";
    const std::string feed = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\ActivityFeed)";
    const std::string system_policy = R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\System)";
    const std::string advertising = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\AdvertisingInfo)";
    const std::string content = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\ContentDeliveryManager)";
    // pr5 appends "\\Advanced" to this spelling for one of its values and does not use the
    // constant above, whose letters differ in case.
    const std::string explorer = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer)";
    const std::string policy = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\StorageSense\Parameters\StoragePolicy)";
    // Shared by the ids trim and s6, which do the same work under two names. The drive check has
    // to come first: on a PC without an SSD it ends the tweak before fsutil has changed anything.
    // The re-trim comes last, once the setting is in place.
    const std::vector<G> trim_on = {
        needs_ssd(), cmd(kFsutil + " behavior set DisableDeleteNotify 0"),
        ps("Optimize-Volume -DriveLetter ($env:SystemDrive.TrimEnd(':')) -ReTrim -ErrorAction Stop")};

    // Both directions run the same twelve steps with other values, so one function builds them and
    // the two lists cannot drift apart in order.
    auto visual_effects = [&](bool on) {
        // These switches enable effects, so turning the tweak on writes 0 and turning it off
        // writes 1. VisualFXSetting does not follow this and has its own pair, 2 and 0.
        const std::uint32_t v = on ? 0 : 1;
        return std::vector<G>{
            hkcu(visual, "VisualFXSetting", on ? 2 : 0),
            hkcu(personalize, "AppsUseLightTheme", v),
            hkcu(personalize, "SystemUsesLightTheme", v),
            hkcu(personalize, "EnableTransparency", v),
            hkcu(lighting, "AmbientLightingEnabled", v),
            hkcu(lighting, "EnableForegroundControl", v),
            cmd(on ? R"("C:\Windows\System32\reg.exe" add "HKCU\Control Panel\Desktop" /v UserPreferencesMask /t REG_BINARY /d 9012038012000000 /f)"
                   : R"("C:\Windows\System32\reg.exe" add "HKCU\Control Panel\Desktop" /v UserPreferencesMask /t REG_BINARY /d 9E3E078012000000 /f)"),
            hkcu_sz(R"(Control Panel\Desktop\WindowMetrics)", "MinAnimate", on ? "0" : "1"),
            hkcu_sz(desktop, "DragFullWindows", on ? "0" : "1"),
            hkcu(advanced, "TaskbarAnimations", v),
            hkcu(advanced, "ListviewAlphaSelect", v),
            hkcu(advanced, "ListviewShadow", v),
        };
    };

    // The same id may stand in two categories: p4 is listed under gaming and under system with
    // identical steps, so a row is identified by category and id together. Values are what each
    // direction writes, not what a PC had before; st4 is the one row that keeps and restores an
    // earlier value.
    return {
        {"gaming",
         "g1",
         {cmd(R"("C:\Windows\System32\bcdedit.exe" /set useplatformclock false)")},
         {cmd(R"("C:\Windows\System32\bcdedit.exe" /deletevalue useplatformclock)", B)}},
        {"gaming",
         "g3",
         {hkcu(R"(System\GameConfigStore)", "GameDVR_FSEBehaviorMode", 2), reg_dword(dvr, "value", 0)},
         {hkcu(R"(System\GameConfigStore)", "GameDVR_FSEBehaviorMode", 0), reg_dword(dvr, "value", 1)}},
        {"gaming",
         "g4",
         {hkcu(R"(SOFTWARE\Microsoft\Windows\CurrentVersion\GameDVR)", "AppCaptureEnabled", 0)},
         {hkcu(R"(SOFTWARE\Microsoft\Windows\CurrentVersion\GameDVR)", "AppCaptureEnabled", 1)}},
        {"gaming",
         "g5",
         {hkcu_sz(mouse, "MouseSpeed", "0"), hkcu_sz(mouse, "MouseThreshold1", "0"),
          hkcu_sz(mouse, "MouseThreshold2", "0")},
         {hkcu_sz(mouse, "MouseSpeed", "1"), hkcu_sz(mouse, "MouseThreshold1", "6"),
          hkcu_sz(mouse, "MouseThreshold2", "10")}},
        {"gaming", "g6", {reg_dword(adapter, "PowerMizerEnable", 0)}, {reg_dword(adapter, "PowerMizerEnable", 1)}},
        {"gaming",
         "g7",
         {reg_dword(games, "GPU Priority", 8), reg_dword(games, "Priority", 6),
          reg_sz(games, "Scheduling Category", "High")},
         {reg_dword(games, "GPU Priority", 2), reg_dword(games, "Priority", 2),
          reg_sz(games, "Scheduling Category", "Medium")}},
        {"gaming", "g8", {hklm(sp, "SystemResponsiveness", 0)}, {hklm(sp, "SystemResponsiveness", 20)}},
        {"gaming", "p4", {hklm(gd, "HwSchMode", 2)}, {hklm(gd, "HwSchMode", 1)}},
        {"gaming", "sys2", {hklm(mm, "LargeSystemCache", 1)}, {hklm(mm, "LargeSystemCache", 0)}},
        {"gaming", "g_ram_reserve", {hklm(mm, "DisablePagingExecutive", 1)}, {hklm(mm, "DisablePagingExecutive", 0)}},
        {"gaming", "g_nvidia_refresh", {nvidia(true)}, {nvidia(false)}},

        {"system", "p4", {hklm(gd, "HwSchMode", 2)}, {hklm(gd, "HwSchMode", 1)}},
        {"system", "sys1", visual_effects(true), visual_effects(false)},
        {"system",
         "sys3",
         {hkcu(R"(Software\Microsoft\GameBar)", "AutoGameModeEnabled", 1),
          hkcu(R"(Software\Microsoft\GameBar)", "AllowAutoGameMode", 1)},
         {hkcu(R"(Software\Microsoft\GameBar)", "AutoGameModeEnabled", 0),
          hkcu(R"(Software\Microsoft\GameBar)", "AllowAutoGameMode", 0)}},
        {"system", "sys4", {ps("Disable-MMAgent -MemoryCompression")}, {ps("Enable-MMAgent -MemoryCompression")}},
        {"system", "sys5", {ps(kPagefileManualOff)}, {ps(kPagefileAutomatic)}},
        {"system",
         "sys6",
         {
             hkcu(copilot, "TurnOffWindowsCopilot", 1),
             reg_dword(m_copilot, "TurnOffWindowsCopilot", 1, B),
             hkcu(advanced, "ShowCopilotButton", 0),
             hkcu(ai, "DisableAIDataAnalysis", 1),
             reg_dword(m_ai, "DisableAIDataAnalysis", 1, B),
             reg_dword(m_ai, "AllowRecallEnablement", 0, B),
             hkcu_sz(consent + "systemAIModels", "Value", "Deny"),
             reg_sz(m_consent + "systemAIModels", "Value", "Deny", B),
             hkcu_sz(consent + "generativeAI", "Value", "Deny", B),
             reg_sz(m_consent + "generativeAI", "Value", "Deny", B),
             ps(consent_script("Deny")),
         },
         {
             hkcu_delete(copilot, "TurnOffWindowsCopilot"),
             reg_delete(m_copilot, "TurnOffWindowsCopilot", B),
             hkcu_delete(advanced, "ShowCopilotButton"),
             hkcu_delete(ai, "DisableAIDataAnalysis"),
             reg_delete(m_ai, "DisableAIDataAnalysis", B),
             reg_delete(m_ai, "AllowRecallEnablement", B),
             hkcu_sz(consent + "systemAIModels", "Value", "Allow", B),
             reg_sz(m_consent + "systemAIModels", "Value", "Allow", B),
             hkcu_sz(consent + "generativeAI", "Value", "Allow", B),
             reg_sz(m_consent + "generativeAI", "Value", "Allow", B),
             ps(consent_script("Allow")),
         }},
        {"system",
         "sys7",
         {reg_dword("HKEY_LOCAL_MACHINE\\" + gd, "HwSchMode", 2)},
         {reg_dword("HKEY_LOCAL_MACHINE\\" + gd, "HwSchMode", 1)}},
        {"system", "sys9", {hklm(sp, "SystemResponsiveness", 0)}, {hklm(sp, "SystemResponsiveness", 20)}},
        {"system",
         "sys10",
         {hkcu_sz(desktop, "WaitToKillAppTimeout", "2000"), hkcu_sz(desktop, "HungAppTimeout", "1000"),
          reg_sz(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control)", "WaitToKillServiceTimeout", "2000")},
         {hkcu_sz(desktop, "WaitToKillAppTimeout", "5000"), hkcu_sz(desktop, "HungAppTimeout", "5000"),
          reg_sz(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control)", "WaitToKillServiceTimeout", "5000")}},
        {"system",
         "sys_bgapps",
         {hkcu(R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)", "GlobalUserDisabled", 1)},
         {hkcu(R"(Software\Microsoft\Windows\CurrentVersion\BackgroundAccessApplications)", "GlobalUserDisabled", 0)}},

        {"network",
         "n0",
         [&] {
             // Built in a lambda that runs at once, since loops cannot stand in an initialiser
             // list. The push order is the expected order: two scripts, eight TCP values, then
             // five netsh commands, fifteen steps in all. As all are best effort, n0 succeeds even
             // on a PC where each one fails.
             std::vector<G> on = {ps(kWiredOn, B), ps(kTcpInterfacesForce, B)};
             // Each pair becomes its own reg.exe run, so the failure test can make a single value
             // fail and check that the other seven are still written.
             for (auto [name, value] :
                  std::vector<std::pair<std::string, std::uint32_t>>{{"TcpTimedWaitDelay", 30},
                                                                     {"MaxUserPort", 65534},
                                                                     {"TcpMaxDupAcks", 2},
                                                                     {"GlobalMaxTcpWindowSize", 65535},
                                                                     {"TcpMaxSendFree", 65535},
                                                                     {"EnablePMTUBHDetect", 0},
                                                                     {"EnablePMTUDiscovery", 1},
                                                                     {"DefaultTTL", 64}})
                 on.push_back(reg_dword(tcpip, name, value, B));
             // The lines follow the tool's path after one blank, and their order counts like that
             // of the values before them.
             for (const char* line :
                  {"int tcp set global autotuninglevel=normal", "int tcp set global ecncapability=disabled",
                   "int tcp set global timestamps=disabled", "int tcp set heuristics disabled",
                   "int tcp set global rss=enabled"})
                 on.push_back(cmd(kNetsh + " " + line, B));
             return on;
         }(),
         {ps(kWiredOff, B), cmd(kNetsh + " int tcp set global autotuninglevel=normal", B),
          cmd(kNetsh + " int tcp set global ecncapability=enabled", B),
          cmd(kNetsh + " int tcp set global timestamps=enabled", B),
          cmd(kNetsh + " int tcp set heuristics enabled", B)}},
        {"network",
         "n5",
         {reg_dword("HKEY_LOCAL_MACHINE\\" + sp, "NetworkThrottlingIndex", 4294967295u)},
         {reg_dword("HKEY_LOCAL_MACHINE\\" + sp, "NetworkThrottlingIndex", 10)}},
        {"network",
         "n8",
         {reg_dword(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\PriorityControl)", "IRQ8Priority", 1)},
         {reg_delete(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\PriorityControl)", "IRQ8Priority", B)}},
        {"network",
         "n9",
         {ps("New-NetQosPolicy -Name 'Gaming' -AppPathNameMatchCondition '*game.exe' -NetworkProfile All "
             "-PriorityValue8021Action 5 -ErrorAction SilentlyContinue")},
         {ps("Remove-NetQosPolicy -Name 'Gaming' -Confirm:$false -ErrorAction SilentlyContinue")}},
        {"network",
         "n11",
         {ps(kWirelessOn, B), cmd(kNetsh + R"( wlan set autoconfig enabled=no interface="Wi-Fi")", B),
          ps(kTcpInterfaces, B)},
         {ps(kWirelessOff, B), cmd(kNetsh + R"( wlan set autoconfig enabled=yes interface="Wi-Fi")", B)}},
        {"network",
         "n12",
         {reg_dword(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\DeliveryOptimization)", "DODownloadMode",
                    0)},
         {reg_dword(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\DeliveryOptimization)", "DODownloadMode",
                    99)}},

        {"privacy",
         "pr1",
         {reg_dword(telemetry_policy, "AllowTelemetry", 0), reg_dword(telemetry, "AllowTelemetry", 0),
          hkcu(privacy, "TailoredExperiencesWithDiagnosticDataEnabled", 0, B),
          psh_service(regular_service_script("DiagTrack", ServiceAction::disable,
                                             start_mode_for(ServiceAction::disable, std::nullopt))),
          ps("$s = Get-Service -Name DiagTrack -ErrorAction Stop; if ($s.Status -ne 'Stopped') { Stop-Service -Name "
             "DiagTrack -Force -ErrorAction Stop; $s.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(10)) }")},
         {reg_dword(telemetry_policy, "AllowTelemetry", 1), reg_dword(telemetry, "AllowTelemetry", 1),
          hkcu(privacy, "TailoredExperiencesWithDiagnosticDataEnabled", 1, B),
          psh_service(regular_service_script("DiagTrack", ServiceAction::enable,
                                             start_mode_for(ServiceAction::enable, "Automatic")))}},
        {"privacy",
         "pr2",
         {hkcu_sz(location, "Value", "Deny", B), reg_sz("HKEY_LOCAL_MACHINE\\" + location, "Value", "Deny", B)},
         {hkcu_sz(location, "Value", "Allow", B), reg_sz("HKEY_LOCAL_MACHINE\\" + location, "Value", "Allow", B)}},
        {"privacy",
         "pr3",
         {hkcu(feed, "ActivityFeedEnabled", 0, B), reg_dword(system_policy, "PublishUserActivities", 0, B),
          reg_dword(system_policy, "EnableActivityFeed", 0, B)},
         {hkcu(feed, "ActivityFeedEnabled", 1, B), reg_dword(system_policy, "PublishUserActivities", 1, B),
          reg_dword(system_policy, "EnableActivityFeed", 1, B)}},
        {"privacy",
         "pr4",
         {hkcu(advertising, "Enabled", 0), hkcu(content, "SystemPaneSuggestionsEnabled", 0),
          hkcu(content, "SoftLandingEnabled", 0)},
         {hkcu(advertising, "Enabled", 1), hkcu(content, "SystemPaneSuggestionsEnabled", 1),
          hkcu(content, "SoftLandingEnabled", 1)}},
        {"privacy",
         "pr5",
         {hkcu(explorer + "\\Advanced", "Start_TrackDocs", 0, B), hkcu(explorer, "ShowRecent", 0, B),
          hkcu(explorer, "ShowFrequent", 0, B)},
         {hkcu(explorer + "\\Advanced", "Start_TrackDocs", 1, B), hkcu(explorer, "ShowRecent", 1, B),
          hkcu(explorer, "ShowFrequent", 1, B)}},

        {"storage", "trim", trim_on, {cmd(kFsutil + " behavior set DisableDeleteNotify 1")}},
        {"storage", "s6", trim_on, {cmd(kFsutil + " behavior set DisableDeleteNotify 1")}},
        {"storage",
         "s9",
         {hkcu(policy, "01", 1), hkcu(policy, "04", 1), hkcu(policy, "16", 1), hkcu(policy, "512", 1),
          reg_dword(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\Appx)", "AllowAutomaticAppArchiving", 1),
          ps(kStubificationOn)},
         {hkcu(policy, "16", 0),
          reg_delete(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Microsoft\Windows\Appx)", "AllowAutomaticAppArchiving", B),
          ps(kStubificationOff, B)}},
        {"storage",
         "s10",
         {cmd(kSc + " stop WSearch", B), cmd(kSc + " config WSearch start= disabled", B)},
         {cmd(kSc + " config WSearch start= delayed-auto", B), cmd(kSc + " start WSearch", B)}},
        {"storage", "s11", {hklm(mm, "ClearPageFileAtShutdown", 1)}, {hklm(mm, "ClearPageFileAtShutdown", 0)}},
        {"storage",
         "st1",
         {hklm(mm + "\\PrefetchParameters", "EnablePrefetcher", 0),
          hklm(mm + "\\PrefetchParameters", "EnableSuperfetch", 0)},
         {hklm(mm + "\\PrefetchParameters", "EnablePrefetcher", 3),
          hklm(mm + "\\PrefetchParameters", "EnableSuperfetch", 3)}},
        {"storage",
         "st2",
         {reg_sz(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Dfrg\BootOptimizeFunction)", "Enable", "N")},
         {reg_sz(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Dfrg\BootOptimizeFunction)", "Enable", "Y")}},
        {"storage",
         "st3",
         {reg_dword(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\FileSystem)", "NtfsDisable8dot3NameCreation",
                    1)},
         {reg_dword(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\FileSystem)", "NtfsDisable8dot3NameCreation",
                    2)}},
        // Without a driver value to keep, "null" is kept, and "off" deletes the value it wrote.
        {"storage",
         "st4",
         {hkcu_sz(R"(SOFTWARE\OrvaneZuzud\TweakBackups)", "st4", "null"),
          reg_dword(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\storahci)", "Start", 0)},
         {reg_delete(R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\storahci)", "Start"),
          hkcu_delete(R"(SOFTWARE\OrvaneZuzud\TweakBackups)", "st4")}},
        {"storage",
         "st5",
         {cmd(kFsutil + " behavior set disablelastaccess 1")},
         {cmd(kFsutil + " behavior set disablelastaccess 0")}},
        {"storage", "st6", {cmd(kPowercfg + " /h off")}, {cmd(kPowercfg + " /h on")}},
    };
}

// One direction of one row, which is what a single parameterised test runs on. It holds a copy of
// the row, so it does not depend on the table that it came from.
struct Case {
    Row row;
    bool active;
};

// GoogleTest finds this function through the namespace of Case and uses it when it reports a
// parameter. Without it a failure would show the raw bytes of the struct and not, for instance,
// "storage st4 off".
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.row.category << " " << c.row.id << (c.active ? " on" : " off");
}

// Turns the 43 rows into 86 cases, each row's "on" directly before its "off". The cases do not
// build on one another: an "off" case makes its own starting state.
std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Row& row : rows()) {
        all.push_back({row, true});
        all.push_back({row, false});
    }
    return all;
}

// The record written after the last step, in the journal's own spelling. Turning off writes 0 and
// does not delete the value, so a tweak turned off differs from one that was never touched.
std::string state_line(const std::string& id, bool active) {
    return R"(set HKCU\SOFTWARE\OrvaneZuzud\OptimizerState ")" + id + "\" REG_DWORD " + (active ? "1" : "0");
}

// Runs every row in both directions through the same two tests. A new tweak needs only a row
// above; the tests take order, failure behaviour and recorded state from it.
class CatalogueRow : public ::testing::TestWithParam<Case> {
protected:
    const Row& row() const { return GetParam().row; }
    bool active() const { return GetParam().active; }
    // Returns a reference into the test parameter, which lives as long as the test does.
    const std::vector<G>& steps() const { return active() ? row().on : row().off; }

    // Turning a tweak off is tested from the state that turning it on leaves.
    void prepare(TweakHarness& h) {
        // For st4 this is necessary and not just realistic: its "off" needs the backup that "on"
        // stores and refuses to work without it. The other rows start from their applied state in
        // the same way.
        if (!active()) {
            ASSERT_TRUE(apply_optimization(h.ctx(), row().category, row().id, true));
            // Drops the journal of the preparation, so that only the steps of "off" are compared.
            // The registry contents stay, including the recorded 1 that the failure test checks
            // afterwards.
            h.clear();
        }
    }
};

TEST_P(CatalogueRow, RunsItsStepsInOrderThenRecordsTheState) {
    TweakHarness h;
    prepare(h);
    auto reply = apply_optimization(h.ctx(), row().category, row().id, active());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->success);
    // The message is the same in both directions: turning off is also reported as "Applied".
    EXPECT_EQ(reply->message, "Applied " + row().id + " successfully");

    // Steps without a line, such as the SSD check, are passed over. For trim the list is then the
    // fsutil command, the re-trim script and the record.
    std::vector<std::string> expected;
    for (const G& g : steps())
        if (!g.line.empty()) expected.push_back(g.line);
    // The record must come last. Written earlier, it would claim a tweak whose later required step
    // could still fail.
    expected.push_back(state_line(row().id, active()));
    // The whole journal is compared, so an extra write, a changed order or a reworded command
    // fails just as a lost step does.
    EXPECT_EQ(h.journal(), expected);
    EXPECT_EQ(h.state(row().id), active() ? 1u : 0u);
    // A hung step ends at its limit instead of holding the tweak (and any lock held around it).
    EXPECT_THAT(testing::wrongly_bounded(h.processes.invocations()), ::testing::IsEmpty());
}

// Repeats the tweak once for each of its steps, with only that step failing, and checks the reply,
// the journal and the recorded state.
TEST_P(CatalogueRow, ARequiredStepEndsTheTweakABestEffortStepDoesNot) {
    for (std::size_t failing = 0; failing < steps().size(); ++failing) {
        const G& step = steps()[failing];
        SCOPED_TRACE("failing step " + std::to_string(failing) + ": " + step.line);
        // A new harness for each round, since an armed failure or a half-applied tweak would spoil
        // the next one.
        TweakHarness h;
        prepare(h);
        // There is no record when turning on and 1 when turning off, because prepare() has applied
        // the tweak in that case.
        const auto state_before = h.state(row().id);
        // Armed only after prepare(). Both directions can use the same step, and an earlier
        // failure would already stop the preparing "on".
        step.inject(h);

        auto reply = apply_optimization(h.ctx(), row().category, row().id, active());
        std::vector<std::string> expected;
        if (step.need == R) {
            ASSERT_FALSE(reply);
            // The id in brackets tells which tweak failed, as in "[g4] Failed to write ...".
            EXPECT_EQ(reply.error(), "[" + row().id + "] " + step.error);
            // Steps before the failing one stay done; nothing is rolled back. If the second write
            // of g5 fails, the journal holds the MouseSpeed line alone, with no line to undo it
            // and none for the step after it.
            for (std::size_t i = 0; i < failing; ++i)
                if (!steps()[i].line.empty()) expected.push_back(steps()[i].line);
            // A program that ran and failed leaves its line, while a refused registry write leaves
            // none.
            if (step.journaled_when_failing) expected.push_back(step.line);
            EXPECT_EQ(h.journal(), expected);
            // A tweak that ended halfway keeps its old record: a failed "on" stays unrecorded, and
            // a failed "off" still counts as on.
            EXPECT_EQ(h.state(row().id), state_before);
        } else {
            ASSERT_TRUE(reply) << reply.error();
            // The later steps must all have run. Lines are not tested for being empty here,
            // because the one kind of step without a line stands only in lists whose steps are all
            // required.
            for (std::size_t i = 0; i < steps().size(); ++i)
                if (i != failing || step.journaled_when_failing) expected.push_back(steps()[i].line);
            // The state is recorded even though a step failed, since a best-effort failure changes
            // nothing about the outcome.
            expected.push_back(state_line(row().id, active()));
            EXPECT_EQ(h.journal(), expected);
            EXPECT_EQ(h.state(row().id), active() ? 1u : 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllCategories, CatalogueRow, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The category has to be part of the name because p4
                             // stands in two of them: gaming_p4_on and system_p4_on.
                             return info.param.row.category + "_" + info.param.row.id +
                                    (info.param.active ? "_on" : "_off");
                         });

// Compares the real tables with ids written out by hand, order included. The row tests apply only
// what the rows name, so a tweak added to a table without a row would go unnoticed if this test
// did not fail.
TEST(CatalogueTables, HoldExactlyTheListedIds) {
    std::vector<std::string> gaming, system;
    // Only the ids are collected; what each tweak does is checked by the row tests.
    for (const Tweak& t : gaming_tweaks()) gaming.push_back(t.id);
    for (const Tweak& t : system_tweaks()) system.push_back(t.id);
    EXPECT_THAT(gaming, ::testing::ElementsAre("g1", "g3", "g4", "g5", "g6", "g7", "g8", "p4", "sys2", "g_ram_reserve",
                                               "g_nvidia_refresh"));
    EXPECT_THAT(system, ::testing::ElementsAre("p4", "sys1", "sys3", "sys4", "sys5", "sys6", "sys7", "sys9", "sys10",
                                               "sys_bgapps"));
    std::vector<std::string> network, privacy, storage;
    for (const Tweak& t : network_tweaks()) network.push_back(t.id);
    for (const Tweak& t : privacy_tweaks()) privacy.push_back(t.id);
    for (const Tweak& t : storage_tweaks()) storage.push_back(t.id);
    EXPECT_THAT(network, ::testing::ElementsAre("n0", "n5", "n8", "n9", "n11", "n12"));
    EXPECT_THAT(privacy, ::testing::ElementsAre("pr1", "pr2", "pr3", "pr4", "pr5"));
    EXPECT_THAT(storage,
                ::testing::ElementsAre("trim", "s6", "s9", "s10", "s11", "st1", "st2", "st3", "st4", "st5", "st6"));
}

TEST(Trim, OffNeedsNoSsd) {
    TweakHarness h;
    // The drive stays a non-SSD for both calls, so the difference between them comes from the
    // direction alone.
    h.ssd = false;
    auto on = apply_optimization(h.ctx(), "storage", "trim", true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "[trim] No SSD detected: TRIM only applies to solid state drives");
    // The check comes before any command, so the refused "on" has run and recorded nothing.
    EXPECT_THAT(h.journal(), ::testing::IsEmpty());
    // Turning TRIM off does not ask for the drive type, so a setting can be taken back on a PC
    // where it could not be applied.
    ASSERT_TRUE(apply_optimization(h.ctx(), "storage", "trim", false));
    EXPECT_EQ(h.state("trim"), 0u);
    // trim and s6 share their steps but not their record: using one leaves the other without a
    // state.
    EXPECT_EQ(h.state("s6"), std::nullopt);
}

// The AHCI driver's start value: 0 on a machine that boots from an AHCI disk, where writing 3
// would keep Windows from starting. "On" keeps what was there; "off" puts exactly that back.
struct AhciMachine {
    const std::string driver = R"(SYSTEM\CurrentControlSet\Services\storahci)";
    const std::string backups = R"(SOFTWARE\OrvaneZuzud\TweakBackups)";
    // The same key as driver, with its root spelled out as reg.exe expects it. The two must stay
    // in step, since the value is planted through one and restored through the other.
    const std::string reg_key = R"(HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\storahci)";
    TweakHarness h;

    // Plants the value before any tweak runs. EXPECT is used because ASSERT returns from the
    // function and GoogleTest does not allow that in a constructor.
    explicit AhciMachine(std::uint32_t booted) {
        EXPECT_TRUE(
            platform::write_value(h.registry, Hive::local_machine, driver, "Start", platform::RegValue::dword(booted)));
    }
    // The backup is text, so a start value of 0 is kept as "0", while nullopt means that no backup
    // exists. The text "null" is a backup too: it records that the driver had no value.
    std::optional<std::string> backup() { return read_string_in_hive(h.registry, Hive::current_user, backups, "st4"); }
    // The journal line of the restoring command. Only "off" with a number in the backup produces
    // it with the earlier value.
    std::string reg_add(std::uint32_t value) const {
        return "cmd: " + kReg + " add \"" + reg_key + "\" /v \"Start\" /t REG_DWORD /d " + std::to_string(value) +
               " /f";
    }
};

TEST(AhciBackup, OffPutsBackTheValueTheMachineBootedWith) {
    // 0 equals what the tweak writes and 3 does not. Testing both shows that "off" restores what
    // it saved and does not write a fixed default.
    for (std::uint32_t booted : {0u, 3u}) {
        SCOPED_TRACE(booted);
        AhciMachine m(booted);
        ASSERT_TRUE(apply_optimization(m.h.ctx(), "storage", "st4", true));
        // Checked right after "on", when the driver value has already been set to 0. For 3 this
        // proves that the backup was taken before the driver was changed.
        EXPECT_EQ(m.backup(), std::to_string(booted));
        // A second "on" keeps the first backup, not the tweak's own 0.
        ASSERT_TRUE(apply_optimization(m.h.ctx(), "storage", "st4", true));
        // If the second "on" saved again, it would read the tweak's own 0, and a PC that started
        // with 3 would lose its real value.
        EXPECT_EQ(m.backup(), std::to_string(booted));
        // Empties the journal of both "on" calls but keeps the registry, where the backup is
        // needed next.
        m.h.clear();
        // For a PC that started with 3, this must run reg.exe with /d 3, then delete the backup,
        // then record 0. In that order the backup is still there while the driver value is being
        // written.
        ASSERT_TRUE(apply_optimization(m.h.ctx(), "storage", "st4", false));
        EXPECT_THAT(m.h.journal(),
                    ::testing::ElementsAre(m.reg_add(booted), "delete_value HKCU\\" + m.backups + " \"st4\"",
                                           state_line("st4", false)));
        // The backup is used up. Keeping it would let a later "on" treat an outdated value as the
        // one to save.
        EXPECT_EQ(m.backup(), std::nullopt);
        // The backup has served: a second "off" has nothing to put back.
        EXPECT_FALSE(apply_optimization(m.h.ctx(), "storage", "st4", false));
    }
}

// Covers an "off" with nothing usable to restore. Guessing a start value could leave the PC unable
// to boot, so the tweak has to refuse.
TEST(AhciBackup, OffWithoutABackupChangesAndRecordsNothing) {
    // The empty string means that no backup is stored at all. The others are stored texts that are
    // not plain decimal numbers: trailing letters, a sign and a hexadecimal form. Reading "3x" as
    // 3 would put back a value that nobody saved.
    for (const char* stored : {"", "3x", "-1", "0x3"}) {
        SCOPED_TRACE(stored);
        AhciMachine m(0);
        // Tests the first character, which is the end mark for the empty string, so that case
        // plants nothing.
        if (*stored != 0) {
            ASSERT_TRUE(platform::write_value(m.h.registry, Hive::current_user, m.backups, "st4",
                                              platform::RegValue::sz(stored)));
        }
        auto off = apply_optimization(m.h.ctx(), "storage", "st4", false);
        ASSERT_FALSE(off);
        EXPECT_EQ(off.error(), "[st4] No saved AHCI driver start value to restore; nothing was changed");
        // Neither the driver command nor the deletion of the backup has run, so an unreadable
        // backup is left as it was found.
        EXPECT_THAT(m.h.journal(), ::testing::IsEmpty());
        // The refused "off" does not record a 0 either, which would claim that the tweak had been
        // taken back.
        EXPECT_EQ(m.h.state("st4"), std::nullopt);
    }
}

TEST(AhciBackup, ABackupThatCannotBeKeptStopsOnBeforeTheDriverIsTouched) {
    AhciMachine m(0);
    // Refuses just the backup value with access denied. The driver's own value could still be
    // written, so only the order of the steps protects it.
    m.h.registry.fail(RegistryOp::write, Hive::current_user, m.backups, 5, "st4");
    ASSERT_FALSE(apply_optimization(m.h.ctx(), "storage", "st4", true));
    // A refused write is not journaled, so an empty journal means that the reg.exe command for the
    // driver was not started.
    EXPECT_THAT(m.h.journal(), ::testing::IsEmpty());
    // With no record and no change, a later "on" starts from the untouched driver value and can
    // still save it.
    EXPECT_EQ(m.h.state("st4"), std::nullopt);
}

}  // namespace
}  // namespace od::tweaks
