#!/usr/bin/env bash
# scripts/wine-test against stand-in wine and wineserver programs: the "program" leaves a process
# of its prefix behind in a session of its own, holding the output open, as Wine's headless console
# host did, and exits. The caller must see the end of the output and the program's status at once,
# and nothing of that prefix may be left. A second row: a program that never ends is stopped at the
# script's limit with its own status and words.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/wine" <<'WINE'
#!/usr/bin/env bash
case $1 in
  leaves-host.exe) setsid sleep 300 & echo "program ran"; exit 3 ;;
  never-ends.exe) exec sleep 300 ;;
esac
WINE
# wineserver -k never reaches a console host that lost its server: the stand-in does nothing.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/wine" "$work/bin/wineserver"
export PATH=$work/bin:$PATH

# The pipe ends only when every holder of its writing end is gone: a host left behind keeps the
# reading side waiting, until the bound (60 s against the host's 300 s) ends the whole pipeline.
status=0
output=$(timeout 60 bash -c '"$0" leaves-host.exe | cat; exit "${PIPESTATUS[0]}"' "$script") || status=$?
if ((status != 3)) || [ "$output" != "program ran" ]; then
  echo "FAIL: a host left behind: status $status (124: the output was still held after 60 s), output '$output'"
  exit 1
fi
for environ in /proc/[0-9]*/environ; do
  if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -q "^PATH=$work/bin:"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]; then
      echo "FAIL: process $pid of the prefix outlived the script"
      exit 1
    fi
  fi
done

status=0
output=$(OD_WINE_TEST_LIMIT=2 timeout 60 "$script" never-ends.exe 2>&1) || status=$?
if ((status != 124)) || [[ $output != *"never-ends.exe did not end within 2 s"* ]]; then
  echo "FAIL: a program that never ends: status $status, output '$output'"
  exit 1
fi
echo "passed"
