# Checks every PowerShell script that the test suite collected (platform/fake/powershell_capture.h)
# with PowerShell's own parser, in one process:
#  - the script parses;
#  - every variable it reads is one that it sets somewhere (assignment, parameter, foreach,
#    -OutVariable and friends) or one that PowerShell sets itself, the rule that
#    Set-StrictMode -Version Latest enforces when the script runs;
#  - a probe value (text between the markers below, which the probe tests hand to every builder
#    that puts outside text into a script) is held by one single-quoted string constant, whole,
#    never by code, a comment or an expandable string.
#  - every program it starts is named by its full path (or by a value the script builds, like
#    Join-Path's): a bare name is looked for along PATH or in the working folder first, and the
#    script runs as administrator. Refused wherever it starts a program: run directly or by & or .,
#    by Start-Process (or start, saps), [Diagnostics.Process]::Start, a ProcessStartInfo (its
#    constructor, a FileName set or given in a hashtable), Invoke-Item, Win32_Process.Create,
#    and inside the text run by Invoke-Expression, [scriptblock]::Create or InvokeScript (text
#    built as the script runs is refused there, since it cannot be checked); the name may reach
#    the start through a variable (its assignments, parameter default or foreach items) or a join
#    of literals;
#  - with -Sources (source folders, separated as in PATH): every script literal written
#    R"PS(...)PS" in their C++ files was collected, that is, some test ran it through a fake runner;
#    with -AnyLiteral too, every string literal that holds PowerShell (a cmdlet name or $_),
#    however it is written.
# Prints one line per fault and a summary; exits 1 when there is any fault.
param([Parameter(Mandatory)][string]$Folder, [string]$Sources = '', [int]$Minimum = 1, [switch]$AnyLiteral)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)

$ProbeStart = 'XPROBEBEGINX'
$ProbeEnd = 'XPROBEENDX'

# Variables PowerShell itself sets (or that the session has) and that scripts may read unset:
# only those Windows PowerShell 5.1 has too. $IsWindows, $IsLinux, $IsMacOS, $IsCoreCLR, $PSStyle
# and the $PSNativeCommand... preferences came with PowerShell 6 and later; under 5.1 strict mode
# stops a script that reads one.
$automatic = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
foreach ($n in @('_', 'PSItem', 'args', 'input', 'this', 'true', 'false', 'null', 'Matches', 'LASTEXITCODE',
        'Error', 'PSHOME', 'PSScriptRoot', 'PSCommandPath', 'MyInvocation', 'PSBoundParameters',
        'ErrorActionPreference', 'ProgressPreference', 'WarningPreference', 'VerbosePreference',
        'DebugPreference', 'ConfirmPreference', 'InformationPreference', 'WhatIfPreference', 'OutputEncoding',
        'PSVersionTable', 'Host', 'HOME', 'PID', 'PWD', 'ShellId', 'ExecutionContext', 'PSCulture',
        'PSUICulture', 'StackTrace', 'PSEdition', '?', '^', '$', 'sender', 'EventArgs', 'Event',
        'EventSubscriber', 'foreach', 'switch', 'NestedPromptLevel', 'PSDefaultParameterValues', 'PSCmdlet',
        'PSSenderInfo', 'MaximumHistoryCount', 'FormatEnumerationLimit', 'PSModuleAutoLoadingPreference',
        'ErrorView', 'PSEmailServer', 'LogCommandLifecycleEvent')) {
    [void]$automatic.Add($n)
}
# What Windows PowerShell 5.1, which runs these scripts on Windows, does not have.
$only7Commands = @('Join-String', 'Get-Error', 'Test-Json', 'ConvertFrom-Markdown', 'Get-Uptime', 'Remove-Alias',
    'Remove-Service', 'Set-MarkdownOption', 'Get-MarkdownOption', 'Show-Markdown', 'ConvertFrom-SddlString')
$only7Parameters = @{
    'ForEach-Object' = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob')
    'ConvertTo-Json' = @('AsArray', 'EnumsAsStrings', 'EscapeHandling')
    'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'Invoke-WebRequest' = @('SkipCertificateCheck', 'SslProtocol', 'Authentication', 'Token', 'Resume',
        'SkipHttpErrorCheck', 'StatusCodeVariable', 'SkipHeaderValidation', 'MaximumRetryCount', 'RetryIntervalSec')
    'Invoke-RestMethod' = @('SkipCertificateCheck', 'SslProtocol', 'Authentication', 'Token', 'Resume',
        'SkipHttpErrorCheck', 'StatusCodeVariable', 'SkipHeaderValidation', 'MaximumRetryCount', 'RetryIntervalSec')
    'Get-Content' = @('AsByteStream')
    'Set-Content' = @('AsByteStream')
    'Add-Content' = @('AsByteStream')
    'Get-ChildItem' = @('FollowSymlink')
    'Sort-Object' = @('Top', 'Bottom')
    'Start-Process' = @('Environment')
    'Test-Connection' = @('TargetName', 'TcpPort', 'Ping', 'Repeat', 'MtuSize', 'Traceroute')
    'Select-String' = @('Raw', 'NoEmphasis')
}
$only7Encodings = @('utf8NoBOM', 'utf8BOM', 'ansi')
$only7Variables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle', 'PSNativeCommandArgumentPassing',
    'PSNativeCommandUseErrorActionPreference')
# Assemblies that Windows PowerShell does not load unless the script adds them.
$unloadedTypes = @('System.Net.Http.', 'System.Web.', 'System.Text.Json')
# The names a command may have without being a program on disk: a cmdlet or function (one this
# PowerShell has, or an approved verb, a dash and a noun, for the modules only Windows has;
# manage-bde is a program), one the script defines, or one of PowerShell's aliases.
$aliases = [System.Collections.Generic.HashSet[string]]::new([string[]]@(Get-Alias | ForEach-Object Name), [StringComparer]::OrdinalIgnoreCase)
foreach ($c in @(Get-Command -CommandType Cmdlet, Function)) { [void]$aliases.Add($c.Name) }
# Cmdlets of modules only Windows has whose verb is not an approved one.
foreach ($c in @('Delete-DeliveryOptimizationCache')) { [void]$aliases.Add($c) }
$verbs = [System.Collections.Generic.HashSet[string]]::new([string[]]@(Get-Verb | ForEach-Object Verb), [StringComparer]::OrdinalIgnoreCase)
$setsVariable = @('OutVariable', 'ErrorVariable', 'WarningVariable', 'InformationVariable', 'PipelineVariable', 'ov', 'ev', 'wv', 'iv', 'pv')

function Get-Name([System.Management.Automation.Language.VariableExpressionAst]$v) {
    $path = $v.VariablePath
    if ($path.IsDriveQualified) { return $null }  # $env:X, $function:X, ...
    return ($path.UserPath -replace '^(global|local|script|private|using|variable):', '')
}

function Get-AssignedNames($target) {
    $t = $target
    while ($t -is [System.Management.Automation.Language.ConvertExpressionAst] -or
        $t -is [System.Management.Automation.Language.AttributedExpressionAst]) {
        $t = $t.Child
    }
    if ($t -is [System.Management.Automation.Language.VariableExpressionAst]) { return @(Get-Name $t) }
    if ($t -is [System.Management.Automation.Language.ArrayLiteralAst]) {
        return @($t.Elements | ForEach-Object { Get-AssignedNames $_ })
    }
    return @()
}

function Add-Only7($n) {
    $faults.Add("line $($n.Extent.StartLineNumber): Windows PowerShell 5.1 cannot parse this: $($n.Extent.Text)")
}

function Test-Command($c) {
    $elements = $c.CommandElements
    $command = $c.GetCommandName()
    if (-not $command) { return }
    if ($only7Commands -contains $command) {
        $faults.Add("line $($c.Extent.StartLineNumber): $command does not exist in Windows PowerShell 5.1")
    }
    for ($i = 0; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $only7Encodings -contains $e.Value) {
            $faults.Add("line $($c.Extent.StartLineNumber): the encoding name $($e.Value) does not exist in Windows PowerShell 5.1")
        }
        if ($e -isnot [System.Management.Automation.Language.CommandParameterAst]) { continue }
        if ($only7Parameters.ContainsKey($command) -and $e.ParameterName.Length -ge 3) {
            foreach ($p in $only7Parameters[$command]) {
                if ($p.StartsWith($e.ParameterName, [StringComparison]::OrdinalIgnoreCase)) {
                    $faults.Add("line $($c.Extent.StartLineNumber): $command -$($e.ParameterName) does not exist in Windows PowerShell 5.1")
                }
            }
        }
        $isSetter = ($setsVariable -contains $e.ParameterName) -or
            (($command -in @('Set-Variable', 'New-Variable')) -and $e.ParameterName -eq 'Name')
        if (-not $isSetter) { continue }
        $value = if ($e.Argument) { $e.Argument } elseif ($i + 1 -lt $elements.Count) { $elements[$i + 1] } else { $null }
        if ($value -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            [void]$set.Add(($value.Value -replace '^\+', ''))
        }
    }
}

# The texts an expression is known to hold: string literals, the literals joined by +, and for a
# variable every value the script gives it (assignments, parameter defaults, the items of a
# foreach), so a name that reaches a program start through a variable counts as written there.
function Get-Texts($e, [int]$depth = 0) {
    if ($null -eq $e -or $depth -gt 12) { return @() }
    switch ($e.GetType().Name) {
        'StringConstantExpressionAst' { return @($e.Value) }
        'ExpandableStringExpressionAst' { if ($e.NestedExpressions.Count -eq 0) { return @($e.Value) } }
        'CommandExpressionAst' { return @(Get-Texts $e.Expression ($depth + 1)) }
        'PipelineAst' { if ($e.PipelineElements.Count -eq 1) { return @(Get-Texts $e.PipelineElements[0] ($depth + 1)) } }
        'ParenExpressionAst' { return @(Get-Texts $e.Pipeline ($depth + 1)) }
        'ArrayExpressionAst' { return @($e.SubExpression.Statements | ForEach-Object { Get-Texts $_ ($depth + 1) }) }
        'ArrayLiteralAst' { return @($e.Elements | ForEach-Object { Get-Texts $_ ($depth + 1) }) }
        'ConvertExpressionAst' { return @(Get-Texts $e.Child ($depth + 1)) }
        'BinaryExpressionAst' {
            if ($e.Operator -ne [System.Management.Automation.Language.TokenKind]::Plus) { return @() }
            $joined = [System.Collections.Generic.List[string]]::new()
            foreach ($l in @(Get-Texts $e.Left ($depth + 1))) {
                foreach ($r in @(Get-Texts $e.Right ($depth + 1))) { $joined.Add($l + $r) }
            }
            return @($joined)
        }
        'VariableExpressionAst' {
            $name = Get-Name $e
            if (-not $name -or -not $values.ContainsKey($name)) { return @() }
            return @($values[$name] | ForEach-Object { Get-Texts $_ ($depth + 1) })
        }
    }
    return @()
}

# The first element of a constructor's argument list (a list, or one value).
function Get-FirstArgument($e) {
    while ($e -is [System.Management.Automation.Language.ParenExpressionAst] -and $e.Pipeline.PipelineElements.Count -eq 1 -and
        $e.Pipeline.PipelineElements[0] -is [System.Management.Automation.Language.CommandExpressionAst]) {
        $e = $e.Pipeline.PipelineElements[0].Expression
    }
    if ($e -is [System.Management.Automation.Language.ArrayLiteralAst]) { return $e.Elements[0] }
    return $e
}

# The value a hashtable literal gives `key`, or nothing.
function Get-HashtableValue($e, [string]$key) {
    if ($e -isnot [System.Management.Automation.Language.HashtableAst]) { return $null }
    foreach ($pair in $e.KeyValuePairs) {
        if ($pair.Item1 -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $pair.Item1.Value -eq $key) {
            return $pair.Item2
        }
    }
    return $null
}

# Whether a name is a command PowerShell runs itself rather than a program on disk.
function Test-CommandName([string]$name) {
    return ($name -match '^([A-Za-z]+)-[A-Za-z0-9]+$' -and $verbs.Contains($Matches[1])) -or $functions.Contains($name) -or
        $aliases.Contains($name)
}

function Test-BareProgram($at, $value, [string]$how, [switch]$CommandNames, [switch]$CommandLine) {
    foreach ($text in @(Get-Texts $value)) {
        $name = $text.Trim()
        if ($CommandLine) { $name = ($name -replace '^"([^"]*)".*$', '$1' -replace '^(\S*).*$', '$1') }
        if (-not $name -or $name -match '[\\/]') { continue }
        if ($CommandNames -and (Test-CommandName $name)) { continue }
        $faults.Add("line $($at.Extent.StartLineNumber): the program $name is $how by bare name; name it by its full path (Join-Path `$env:SystemRoot 'System32\...')")
    }
}

# The value of the parameter `names` (its shortest unambiguous prefix or longer), or else the
# first argument no parameter names; `switches` take no value.
function Get-CommandArgument($c, [string[]]$names, [string[]]$switches = @()) {
    $elements = $c.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -is [System.Management.Automation.Language.CommandParameterAst] -and
            @($names | Where-Object { $e.ParameterName.Length -ge 1 -and $_.StartsWith($e.ParameterName, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0) {
            if ($e.Argument) { return $e.Argument }
            if ($i + 1 -lt $elements.Count) { return $elements[$i + 1] }
            return $null
        }
    }
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -isnot [System.Management.Automation.Language.CommandParameterAst]) { return $e }
        $isSwitch = @($switches | Where-Object { $_.StartsWith($e.ParameterName, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0
        if (-not $e.Argument -and -not $isSwitch) { $i++ }
    }
    return $null
}

# Text run as PowerShell (Invoke-Expression, [scriptblock]::Create, InvokeScript): when the script
# holds it, the programs it starts are checked like the script's own; when it is built as the script
# runs, nothing can be checked, so it is refused.
function Test-RunText($at, $value, [string]$how) {
    $texts = @(Get-Texts $value)
    if ($texts.Count -eq 0) {
        $faults.Add("line $($at.Extent.StartLineNumber): text built as the script runs is run by $how, so the programs it starts cannot be checked; write the commands out")
        return
    }
    foreach ($text in $texts) {
        $tokens = $null
        $errors = $null
        $inner = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
        foreach ($n in $inner.FindAll({ $true }, $true)) { Test-ProgramStart $n $at }
    }
}

function Test-ProgramStart($n, $at = $n) {
    $processStartInfo = 'ProcessStartInfo\]?$'
    switch ($n.GetType().Name) {
        'CommandAst' {
            $command = $n.GetCommandName()
            $first = $n.CommandElements[0]
            if ($n.InvocationOperator -ne [System.Management.Automation.Language.TokenKind]::Unknown) {
                # & or . with a name, a variable or an expression: the program is what it holds.
                Test-BareProgram $at $first 'run' -CommandNames
                return
            }
            if (-not $command) { return }
            if ($command -in @('Start-Process', 'start', 'saps')) {
                Test-BareProgram $at (Get-CommandArgument $n @('FilePath') @('Wait', 'NoNewWindow', 'PassThru', 'UseNewEnvironment', 'LoadUserProfile', 'WhatIf', 'Confirm')) 'started by Start-Process'
                return
            }
            if ($command -in @('Invoke-Item', 'ii')) {
                Test-BareProgram $at (Get-CommandArgument $n @('Path', 'LiteralPath') @('WhatIf', 'Confirm')) 'opened by Invoke-Item'
                return
            }
            if ($command -in @('Invoke-Expression', 'iex')) {
                Test-RunText $at (Get-CommandArgument $n @('Command')) 'Invoke-Expression'
                return
            }
            if ($command -eq 'New-Object') {
                $type = @(Get-Texts (Get-CommandArgument $n @('TypeName') @('Strict')))
                if (-not ($type | Where-Object { $_ -match $processStartInfo })) { return }
                # The type is the first argument; the file name, the second, or -ArgumentList's first.
                $elements = @($n.CommandElements | Select-Object -Skip 1 | Where-Object { $_ -isnot [System.Management.Automation.Language.CommandParameterAst] })
                $list = Get-CommandArgument $n @('ArgumentList')
                $named = @($n.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] -and 'ArgumentList'.StartsWith($_.ParameterName, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0
                if (-not $named) { $list = if ($elements.Count -ge 2) { $elements[1] } else { $null } }
                if ($list) { Test-BareProgram $at (Get-FirstArgument $list) 'given to a ProcessStartInfo' }
                $property = Get-CommandArgument $n @('Property')
                if ($property -is [System.Management.Automation.Language.HashtableAst]) {
                    Test-BareProgram $at (Get-HashtableValue $property 'FileName') 'given as a FileName'
                }
                return
            }
            if ($command -in @('Invoke-CimMethod', 'Invoke-WmiMethod') -and $n.Extent.Text -match 'Win32_Process' -and $n.Extent.Text -match '\bCreate\b') {
                foreach ($e in $n.CommandElements) {
                    $line = Get-HashtableValue $e 'CommandLine'
                    if ($line) { Test-BareProgram $at $line 'started by Win32_Process.Create' -CommandLine }
                }
                if ($command -eq 'Invoke-WmiMethod') {
                    $list = Get-CommandArgument $n @('ArgumentList')
                    $named = @($n.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] -and 'ArgumentList'.StartsWith($_.ParameterName, [StringComparison]::OrdinalIgnoreCase) }).Count -gt 0
                    if ($named -and $list) { Test-BareProgram $at (Get-FirstArgument $list) 'started by Win32_Process.Create' -CommandLine }
                }
                return
            }
            if ($first -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return }
            if (Test-CommandName $command) { return }
            Test-BareProgram $at $first 'run'
        }
        'AssignmentStatementAst' {
            $left = $n.Left
            if ($left -is [System.Management.Automation.Language.MemberExpressionAst] -and $left.Member.Extent.Text -eq 'FileName') {
                Test-BareProgram $at $n.Right 'given as a FileName'
            }
        }
        'ConvertExpressionAst' {
            if ($n.Type.TypeName.FullName -match $processStartInfo) {
                Test-BareProgram $at (Get-HashtableValue $n.Child 'FileName') 'given as a FileName'
            }
        }
        'InvokeMemberExpressionAst' {
            $member = $n.Member.Extent.Text
            $on = $n.Expression.Extent.Text
            if (-not $n.Arguments -or $n.Arguments.Count -lt 1) { return }
            if ($n.Static -and $member -eq 'Start' -and $on -match 'Process\]$') {
                Test-BareProgram $at $n.Arguments[0] 'started by Process.Start'
            } elseif ($n.Static -and $member -eq 'new' -and $on -match $processStartInfo) {
                Test-BareProgram $at $n.Arguments[0] 'given to a ProcessStartInfo'
            } elseif ($n.Static -and $member -eq 'Create' -and $on -match 'ScriptBlock\]$') {
                Test-RunText $at $n.Arguments[0] '[scriptblock]::Create'
            } elseif ($member -in @('InvokeScript', 'NewScriptBlock') -and $on -match 'InvokeCommand$') {
                Test-RunText $at $n.Arguments[0] "InvokeCommand.$member"
            } elseif ($member -eq 'Create' -and $on -match 'Win32_Process') {
                Test-BareProgram $at $n.Arguments[0] 'started by Win32_Process.Create' -CommandLine
            }
        }
    }
}

function Test-Type($t) {
    $typeName = $t.TypeName.FullName
    foreach ($u in $unloadedTypes) {
        if ($typeName.StartsWith($u, [StringComparison]::OrdinalIgnoreCase) -and -not $adds) {
            $faults.Add("line $($t.Extent.StartLineNumber): Windows PowerShell 5.1 has not loaded the assembly of [$typeName]")
        }
    }
}

function Test-Script([string]$name, [string]$text) {
    $faults = [System.Collections.Generic.List[string]]::new()
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
    foreach ($e in $errors) {
        $faults.Add("parse error at line $($e.Extent.StartLineNumber) column $($e.Extent.StartColumnNumber): $($e.Message)")
    }
    if ($errors.Count -gt 0) { return $faults }

    $set = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
    $reads = [System.Collections.Generic.List[object]]::new()
    $adds = ($text -match 'Add-Type\s+-AssemblyName')
    $functions = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
    foreach ($f in $ast.FindAll({ $args[0] -is [System.Management.Automation.Language.FunctionDefinitionAst] }, $true)) {
        [void]$functions.Add($f.Name)
    }
    # Every value each variable is given, for Get-Texts.
    $values = @{}
    $give = { param($name, $value) if ($name) { if (-not $values.ContainsKey($name)) { $values[$name] = [System.Collections.Generic.List[object]]::new() }; $values[$name].Add($value) } }
    foreach ($n in $ast.FindAll({ $true }, $true)) {
        if ($n -is [System.Management.Automation.Language.AssignmentStatementAst] -and
            $n.Operator -eq [System.Management.Automation.Language.TokenKind]::Equals) {
            foreach ($v in (Get-AssignedNames $n.Left)) { & $give $v $n.Right }
        } elseif ($n -is [System.Management.Automation.Language.ParameterAst] -and $n.DefaultValue) {
            & $give (Get-Name $n.Name) $n.DefaultValue
        } elseif ($n -is [System.Management.Automation.Language.ForEachStatementAst]) {
            & $give (Get-Name $n.Variable) $n.Condition
        }
    }
    foreach ($n in $ast.FindAll({ $true }, $true)) {
        switch ($n.GetType().Name) {
            'AssignmentStatementAst' {
                Test-ProgramStart $n
                foreach ($v in (Get-AssignedNames $n.Left)) { if ($v) { [void]$set.Add($v) } }
                if ($n.Operator -eq [System.Management.Automation.Language.TokenKind]::QuestionQuestionEquals) { Add-Only7 $n }
            }
            'ParameterAst' { [void]$set.Add((Get-Name $n.Name)) }
            'ForEachStatementAst' { [void]$set.Add((Get-Name $n.Variable)) }
            'VariableExpressionAst' { $reads.Add($n) }
            'TernaryExpressionAst' { Add-Only7 $n }
            'PipelineChainAst' { Add-Only7 $n }
            'BinaryExpressionAst' { if ($n.Operator -eq [System.Management.Automation.Language.TokenKind]::QuestionQuestion) { Add-Only7 $n } }
            'MemberExpressionAst' { if ($n.NullConditional) { Add-Only7 $n } }
            'InvokeMemberExpressionAst' {
                if ($n.NullConditional) { Add-Only7 $n }
                Test-ProgramStart $n
            }
            'IndexExpressionAst' { if ($n.NullConditional) { Add-Only7 $n } }
            'CommandAst' {
                Test-Command $n
                Test-ProgramStart $n
            }
            'ConvertExpressionAst' { Test-ProgramStart $n }
            'TypeExpressionAst' { Test-Type $n }
            'TypeConstraintAst' { Test-Type $n }
        }
    }
    foreach ($v in $reads) {
        $n = Get-Name $v
        if (-not $n -or $set.Contains($n) -or $automatic.Contains($n)) { continue }
        if ($only7Variables -contains $n) {
            $faults.Add("line $($v.Extent.StartLineNumber): `$$n does not exist in Windows PowerShell 5.1")
            continue
        }
        $faults.Add("line $($v.Extent.StartLineNumber): `$$n is read but never set")
    }

    foreach ($t in $tokens) {
        $texts = @($t)
        if ($t -is [System.Management.Automation.Language.StringExpandableToken] -and $t.NestedTokens) { $texts += $t.NestedTokens }
        foreach ($x in $texts) {
            if ($x.Text -notmatch [regex]::Escape($ProbeStart) -and $x.Text -notmatch [regex]::Escape($ProbeEnd)) { continue }
            if ($x.Kind -ne [System.Management.Automation.Language.TokenKind]::StringLiteral -and
                $x.Kind -ne [System.Management.Automation.Language.TokenKind]::HereStringLiteral) {
                $faults.Add("line $($x.Extent.StartLineNumber): a probe value is $($x.Kind) text, not a single-quoted literal: $($x.Text)")
                continue
            }
            $whole = [regex]::Escape($ProbeStart) + '(?s).*?' + [regex]::Escape($ProbeEnd)
            $rest = [regex]::Replace($x.Value, $whole, '')
            if ($rest.Contains($ProbeStart) -or $rest.Contains($ProbeEnd)) {
                $faults.Add("line $($x.Extent.StartLineNumber): a probe value is split across literals: $($x.Text)")
            }
        }
    }
    return $faults
}

if (-not (Test-Path -LiteralPath $Folder -PathType Container)) {
    Write-Output "no scripts were collected at ${Folder}: run the test suite (ctest) first"
    exit 1
}
$files = @(Get-ChildItem -LiteralPath $Folder -Filter '*.ps1' -File | Sort-Object Name)
$bad = 0
$probed = 0
foreach ($f in $files) {
    $text = [System.IO.File]::ReadAllText($f.FullName, [System.Text.UTF8Encoding]::new($false))
    if ($text.Contains($ProbeStart)) { $probed++ }
    $faults = @(Test-Script $f.Name $text)
    if ($faults.Count -eq 0) { continue }
    $bad++
    $originFile = [System.IO.Path]::ChangeExtension($f.FullName, '.origin')
    $origin = if (Test-Path -LiteralPath $originFile) { (Get-Content -LiteralPath $originFile -Raw).Trim() } else { 'unknown' }
    $first = ($text -split "`n" | Where-Object { $_.Trim() } | Select-Object -First 1)
    Write-Output "FAULT $($f.Name) (run by: $origin; begins: $first)"
    foreach ($x in $faults) { Write-Output "    $x" }
}
# Every string literal of the C++ sources (adjacent literals joined, as the compiler joins them;
# escapes read; raw literals of any delimiter) that holds PowerShell: a cmdlet name of an approved
# verb, or $_. Gives objects with File, Line and Text.
function Get-ScriptLiterals([string]$path) {
    $code = [System.IO.File]::ReadAllText($path)
    $tokens = [regex]::Matches($code, $cppToken)
    $found = [System.Collections.Generic.List[object]]::new()
    $text = $null
    $line = 0
    $end = 0
    foreach ($t in $tokens) {
        $joins = $null -ne $text -and $code.Substring($end, $t.Index - $end).Trim().Length -eq 0
        if ($t.Groups['comment'].Success) {
            if (-not $joins -and $null -ne $text) { $found.Add([pscustomobject]@{ File = $path; Line = $line; Text = $text }); $text = $null }
            $end = $t.Index + $t.Length
            continue
        }
        $piece = $null
        if ($t.Groups['rawbody'].Success -and ($AnyLiteral -or $t.Groups['delim'].Value -eq 'PS')) { $piece = $t.Groups['rawbody'].Value }
        elseif ($t.Groups['rawbody'].Success) { $piece = $null }
        elseif (-not $AnyLiteral) { $piece = $null }
        elseif ($t.Groups['body'].Success) { $piece = [regex]::Replace($t.Groups['body'].Value, '\\(x[0-9A-Fa-f]+|u[0-9A-Fa-f]{4}|[0-7]{1,3}|.)', $unescape) }
        if ($null -ne $text -and -not ($joins -and $null -ne $piece)) {
            $found.Add([pscustomobject]@{ File = $path; Line = $line; Text = $text })
            $text = $null
        }
        if ($null -ne $piece) {
            if ($null -eq $text) { $text = ''; $line = ($code.Substring(0, $t.Index) -split "`n").Count }
            $text += $piece
        }
        $end = $t.Index + $t.Length
    }
    if ($null -ne $text) { $found.Add([pscustomobject]@{ File = $path; Line = $line; Text = $text }) }
    if (-not $AnyLiteral) { return $found }
    return $found | Where-Object { $_.Text -cmatch $cmdletToken -or $_.Text.Contains('$_') }
}

$unrun = 0
if ($Sources) {
    $collected = [System.Text.StringBuilder]::new()
    foreach ($f in $files) { [void]$collected.Append([System.IO.File]::ReadAllText($f.FullName)).Append("`n") }
    $all = $collected.ToString()
    # Comments, raw literals, ordinary literals and character literals (a digit separator like
    # 60'000 matches nothing here, and a quote in a character literal opens no string).
    $cppToken = '(?<comment>//[^\n]*|/\*(?s:.*?)\*/)|(?:u8|[uUL])?R"(?<delim>[^()\\\s"]{0,16})\((?<rawbody>(?s:.*?))\)\k<delim>"' +
        '|(?:u8|[uUL])?"(?<body>(?:[^"\\\n]|\\.)*)"' + "|'(?:[^'\\\n]|\\.){1,10}'"
    $unescape = [System.Text.RegularExpressions.MatchEvaluator] {
        param($m)
        $e = $m.Groups[1].Value
        switch -CaseSensitive -Regex ($e) {
            '^x' { return [string][char][Convert]::ToInt32($e.Substring(1), 16) }
            '^u' { return [string][char][Convert]::ToInt32($e.Substring(1), 16) }
            '^[0-7]' { return [string][char][Convert]::ToInt32($e, 8) }
            '^n$' { return "`n" }
            '^t$' { return "`t" }
            '^r$' { return "`r" }
            default { return $e }
        }
    }
    $verbs = (Get-Verb | ForEach-Object { $_.Verb }) -join '|'
    $cmdletToken = "\b(?:$verbs)-[A-Z][A-Za-z]+"
    $folders = @($Sources -split [regex]::Escape([System.IO.Path]::PathSeparator) | Where-Object { $_ })
    foreach ($source in (Get-ChildItem -LiteralPath $folders -Recurse -File -Include '*.cpp', '*.h', '*.inc')) {
        foreach ($literal in (Get-ScriptLiterals $source.FullName)) {
            # Its three longest lines (placeholders cut out, since the text put there is not the
            # script's own): a line several scripts share alone proves nothing.
            $parts = if ($AnyLiteral) { @($literal.Text -split "`n" | ForEach-Object { $_ -split '@[A-Z][A-Z_]*@' }) }
            else { @($literal.Text -split "`n" | Where-Object { -not $_.Contains('@') }) }
            $lines = @($parts | ForEach-Object { $_.Trim() } | Where-Object { $_.Length -ge 25 } |
                    Sort-Object Length -Descending | Select-Object -First 3)
            $line = $lines | Where-Object { -not $all.Contains($_) } | Select-Object -First 1
            if (-not $line) { continue }
            $unrun++
            Write-Output "NOT COLLECTED $($literal.File):$($literal.Line): no test ran the script with the line: $line"
        }
    }
}
Write-Output "$($files.Count) scripts checked, $probed with probe values, $bad with faults, $unrun script literals not collected"
if ($unrun -gt 0) { exit 1 }
if ($files.Count -lt $Minimum) {
    Write-Output "fewer scripts than the $Minimum expected: the test suite did not run, or the capture did not work"
    exit 1
}
if ($bad -gt 0) { exit 1 }
exit 0
