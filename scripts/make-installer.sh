#!/usr/bin/env bash
# make-installer.sh BUILD_DIR OUTPUT [WEB_ROOT]: writes the installer a release carries in TabulonSetup,
# a self-extracting shell installer holding TabulonSvr, tabulon and, when given, the folder that becomes
# the server's wwwroot. A release then builds the launcher around it:
#   cmake -S . -B build-release -DTABULON_SETUP_PAYLOAD=$PWD/qzxsvrsetup.sh && cmake --build build-release
set -euo pipefail
build=$(cd "$1" && pwd)
output=$2
web_root=${3:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$build/server/TabulonSvr" "$build/console/tabulon" "$stage/"
if [[ -n "$web_root" ]]; then
  cp -R "$web_root" "$stage/wwwroot"
else
  mkdir "$stage/wwwroot"
fi
default_home=$(sed -n 's/^TABULON_SERVER_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
{
  cat <<EOF
#!/bin/sh
# Tabulon Server installer: unpacks the server into its home, installs the service and runs the first
# run (at a terminal), or installs and starts the service (without one). Run it as root.
set -eu
# Started by the setup launcher, this installer's copy lies in a private folder that the launcher
# names here; without a terminal nobody waits for the installer, so it removes that folder itself.
case \${TABULON_SETUP_FOLDER:-} in
  */tabulon-setup-??????)
    own_folder=\$TABULON_SETUP_FOLDER
    trap 'rm -f "\$own_folder"/qzxsvrsetup*; rmdir "\$own_folder" 2>/dev/null || true' EXIT
    ;;
esac
unset TABULON_SETUP_FOLDER
home=\${TABULON_SERVER_HOME:-${default_home:-/opt/tabulon}}
if [ "\$(id -u)" != 0 ]; then
  echo "qzxsvrsetup: run the installer as root" >&2
  exit 1
fi
mkdir -p "\$home"
# An update: the setup launcher stopped the installed service before this ran.
updating=no
[ -f "\$home/tabulon-server.svc" ] && updating=yes
line=\$(awk '/^__TABULON_ARCHIVE__\$/ { print NR + 1; exit }' "\$0")
tail -n +"\$line" "\$0" | tar -xzf - -C "\$home" --no-same-owner
if [ -t 0 ]; then
  # The first run asks nothing of an installed service, so an update starts it again here.
  "\$home/TabulonSvr" -init
  if [ "\$updating" = yes ]; then
    "\$home/TabulonSvr" -svcstart
  fi
else
  "\$home/TabulonSvr" -install
  "\$home/TabulonSvr" -svcstart
fi
exit 0
__TABULON_ARCHIVE__
EOF
  tar -C "$stage" -czf - TabulonSvr tabulon wwwroot
} > "$output.tmp"
chmod 0755 "$output.tmp"
mv "$output.tmp" "$output"
echo "Installer written to $output"
