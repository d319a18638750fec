# A registry for the script tests, in place of the Registry provider that PowerShell has only on
# Windows. The test's fixture fills $OdRegistry (key path -> ordered values) with Add-OdKey;
# Test-Path, Get-Item, Get-ItemProperty, Get-ChildItem, Set-ItemProperty and New-Item answer
# registry paths (HKCU:\..., HKLM:\..., Registry::HKEY_...) from it as the Registry provider
# would, with key objects that have the RegistryKey methods the scripts call, and pass every other
# path to the real cmdlet.

$global:OdRegistry = [System.Collections.Generic.Dictionary[string, object]]::new([StringComparer]::OrdinalIgnoreCase)
$global:OdHives = @{ HKCU = 'HKEY_CURRENT_USER'; HKLM = 'HKEY_LOCAL_MACHINE'; HKCR = 'HKEY_CLASSES_ROOT'; HKU = 'HKEY_USERS' }

function ConvertTo-OdRegistryPath([string]$Path) {
    $p = $Path -replace '^Microsoft\.PowerShell\.Core\\', ''
    if ($p -match '^Registry::(.*)$') { $p = $Matches[1] }
    elseif ($p -match '^(HKCU|HKLM|HKCR|HKU):\\?(.*)$') { $p = $global:OdHives[$Matches[1].ToUpperInvariant()] + '\' + $Matches[2] }
    else { return $null }
    foreach ($short in $global:OdHives.Keys) { if ($p -match "^$short(\\|$)") { $p = $global:OdHives[$short] + $p.Substring($short.Length) } }
    return $p.TrimEnd('\')
}

function Add-OdKey([string]$Path, $Values = @{}) {
    $key = ConvertTo-OdRegistryPath $Path
    $ordered = [ordered]@{}
    foreach ($n in $Values.Keys) { $ordered[$n] = $Values[$n] }
    $global:OdRegistry[$key] = $ordered
}

function Test-OdKey([string]$Key) {
    if ($global:OdRegistry.ContainsKey($Key)) { return $true }
    foreach ($k in $global:OdRegistry.Keys) { if ($k.StartsWith($Key + '\', [StringComparison]::OrdinalIgnoreCase)) { return $true } }
    return $false
}

function Get-OdSubKeyNames([string]$Key) {
    $names = [System.Collections.Generic.List[string]]::new()
    foreach ($k in $global:OdRegistry.Keys) {
        if (-not $k.StartsWith($Key + '\', [StringComparison]::OrdinalIgnoreCase)) { continue }
        $child = $k.Substring($Key.Length + 1).Split('\')[0]
        if (-not $names.Contains($child)) { $names.Add($child) }
    }
    return , $names.ToArray()
}

function Get-OdValues([string]$Key) {
    if ($global:OdRegistry.ContainsKey($Key)) { return $global:OdRegistry[$Key] }
    return [ordered]@{}
}

function New-OdKeyObject([string]$Key) {
    $parent = $Key.Substring(0, [Math]::Max(0, $Key.LastIndexOf('\')))
    $o = [pscustomobject]@{
        Name = $Key
        PSPath = 'Microsoft.PowerShell.Core\Registry::' + $Key
        PSParentPath = 'Microsoft.PowerShell.Core\Registry::' + $parent
        PSChildName = $Key.Substring($Key.LastIndexOf('\') + 1)
        Property = @((Get-OdValues $Key).Keys)
        SubKeyCount = (Get-OdSubKeyNames $Key).Count
        ValueCount = (Get-OdValues $Key).Count
    }
    $o | Add-Member -MemberType NoteProperty -Name OdKey -Value $Key
    $o | Add-Member -MemberType ScriptMethod -Name GetValueNames -Value { , [string[]]@((Get-OdValues $this.OdKey).Keys) }
    $o | Add-Member -MemberType ScriptMethod -Name GetSubKeyNames -Value { , [string[]](Get-OdSubKeyNames $this.OdKey) }
    $o | Add-Member -MemberType ScriptMethod -Name GetValue -Value {
        param([string]$name, $default = $null)
        $values = Get-OdValues $this.OdKey
        if ($values.Contains($name)) { return $values[$name] }
        return $default
    }
    $o | Add-Member -MemberType ScriptMethod -Name OpenSubKey -Value {
        param([string]$name, $writable = $false)
        $k = $this.OdKey + '\' + $name.TrimEnd('\')
        if (Test-OdKey $k) { return New-OdKeyObject $k }
        return $null
    }
    $o | Add-Member -MemberType ScriptMethod -Name Close -Value { }
    $o | Add-Member -MemberType ScriptMethod -Name Dispose -Value { }
    return $o
}

function Test-Path {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [string[]]$LiteralPath, [string]$PathType)
    $given = if ($PSBoundParameters.ContainsKey('LiteralPath')) { $LiteralPath } else { $Path }
    $key = ConvertTo-OdRegistryPath ([string]@($given)[0])
    if ($null -eq $key) { return Microsoft.PowerShell.Management\Test-Path @PSBoundParameters }
    return (Test-OdKey $key)
}

function Get-Item {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [string[]]$LiteralPath, [switch]$Force)
    $given = if ($PSBoundParameters.ContainsKey('LiteralPath')) { $LiteralPath } else { $Path }
    $key = ConvertTo-OdRegistryPath ([string]@($given)[0])
    if ($null -eq $key) { return Microsoft.PowerShell.Management\Get-Item @PSBoundParameters }
    if (-not (Test-OdKey $key)) { Write-Error "Cannot find path '$given' because it does not exist."; return }
    return New-OdKeyObject $key
}

function Get-ItemProperty {
    [CmdletBinding()]
    param([Parameter(Position = 0, ValueFromPipelineByPropertyName = $true)][string[]]$Path, [string[]]$LiteralPath,
        [Parameter(Position = 1)][string[]]$Name)
    process {
        $given = if ($PSBoundParameters.ContainsKey('LiteralPath')) { $LiteralPath } else { $Path }
        $key = ConvertTo-OdRegistryPath ([string]@($given)[0])
        if ($null -eq $key) { return Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters }
        if (-not (Test-OdKey $key)) { Write-Error "Cannot find path '$given' because it does not exist."; return }
        # -Name is a list of wildcard patterns, as the Registry provider takes it: "Tool [x64]"
        # matches "Tool x" and not itself, and a pattern that matches nothing is no error.
        $values = Get-OdValues $key
        $o = [ordered]@{}
        foreach ($n in $values.Keys) {
            if ($Name) {
                $hit = $false
                foreach ($pattern in $Name) { if ([WildcardPattern]::Get($pattern, 'IgnoreCase').IsMatch($n)) { $hit = $true } }
                if (-not $hit) { continue }
            }
            $o[$n] = $values[$n]
        }
        foreach ($n in @($Name)) {
            if ($n -and -not [WildcardPattern]::ContainsWildcardCharacters($n) -and -not $values.Contains($n)) {
                Write-Error "Property $n does not exist at path $given."; return
            }
        }
        $o['PSPath'] = 'Microsoft.PowerShell.Core\Registry::' + $key
        $o['PSParentPath'] = 'Microsoft.PowerShell.Core\Registry::' + $key.Substring(0, $key.LastIndexOf('\'))
        $o['PSChildName'] = $key.Substring($key.LastIndexOf('\') + 1)
        $o['PSProvider'] = 'Microsoft.PowerShell.Core\Registry'
        return [pscustomobject]$o
    }
}

function Get-ChildItem {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [string[]]$LiteralPath, [Parameter(Position = 1)][string]$Filter,
        [switch]$Recurse, [switch]$Force, [switch]$Directory, [switch]$File, [string[]]$Include, [string[]]$Exclude)
    $given = if ($PSBoundParameters.ContainsKey('LiteralPath')) { $LiteralPath } else { $Path }
    $key = if ($null -eq $given) { $null } else { ConvertTo-OdRegistryPath ([string]@($given)[0]) }
    if ($null -eq $key) { return Microsoft.PowerShell.Management\Get-ChildItem @PSBoundParameters }
    if (-not (Test-OdKey $key)) { Write-Error "Cannot find path '$given' because it does not exist."; return }
    foreach ($child in (Get-OdSubKeyNames $key)) { New-OdKeyObject ($key + '\' + $child) }
}

# Set-ItemProperty takes its -Name as it is; New-Item makes a key.
function Set-ItemProperty {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [string[]]$LiteralPath, [Parameter(Position = 1)][string]$Name,
        [Parameter(Position = 2)]$Value, [string]$Type, [switch]$Force)
    $given = if ($PSBoundParameters.ContainsKey('LiteralPath')) { $LiteralPath } else { $Path }
    $key = ConvertTo-OdRegistryPath ([string]@($given)[0])
    if ($null -eq $key) { return Microsoft.PowerShell.Management\Set-ItemProperty @PSBoundParameters }
    if (-not $global:OdRegistry.ContainsKey($key)) {
        if (-not (Test-OdKey $key)) { Write-Error "Cannot find path '$given' because it does not exist."; return }
        $global:OdRegistry[$key] = [ordered]@{}
    }
    $global:OdRegistry[$key][$Name] = $Value
}

function New-Item {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [string]$ItemType, $Value, [switch]$Force)
    $key = ConvertTo-OdRegistryPath ([string]@($Path)[0])
    if ($null -eq $key) { return Microsoft.PowerShell.Management\New-Item @PSBoundParameters }
    if (-not $global:OdRegistry.ContainsKey($key)) { $global:OdRegistry[$key] = [ordered]@{} }
    return New-OdKeyObject $key
}
