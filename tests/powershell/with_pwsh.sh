#!/usr/bin/env bash
# Runs PowerShell 7 (the first argument, as scripts/setup-powershell installs it) with the rest of
# the arguments. Where it is not installed: one line and the skip code, or a failure under CI.
pwsh=$1; shift
if [ ! -x "$pwsh" ]; then
  echo "PowerShell 7 is not installed at $pwsh (scripts/setup installs it with dotnet): the PowerShell script checks are skipped"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
export POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1
exec "$pwsh" "$@"
