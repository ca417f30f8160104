#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the converter on the bundled examples.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
if [[ -x "$root/build/console/tabulon" ]]; then
  mkdir -p "$root/build/examples-out"
  for report in "$root"/examples/*.htm; do
    "$root/build/console/tabulon" "-i:$report" "-o:$root/build/examples-out/$(basename "${report%.htm}").xml" -f:xml
  done
  echo "Workbooks written to $root/build/examples-out"
  if [[ -x "$root/build/server/TabulonSvr" ]]; then
    echo "To serve reports over HTTP, start the server in the foreground (stop it with Ctrl+C):"
    echo "  $root/build/server/TabulonSvr -startserver"
    echo "It listens on the port stored as http_port (80 when unset). README.md, section \"Server TabulonSvr\","
    echo "shows the whole road with a private settings folder, port 8000 and one conversion by curl."
  fi
else
  echo "Built. The console converter is not part of this build yet."
fi
