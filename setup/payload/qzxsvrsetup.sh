#!/bin/sh
# The installer a development build of TabulonSetup carries. A release builds TabulonSetup with its
# real installer instead (cmake -DTABULON_SETUP_PAYLOAD=..., see the README).
# Like a real installer, it removes the private folder the launcher wrote it into.
case ${TABULON_SETUP_FOLDER:-} in
  */tabulon-setup-??????) rm -f "$TABULON_SETUP_FOLDER"/qzxsvrsetup*; rmdir "$TABULON_SETUP_FOLDER" 2>/dev/null ;;
esac
echo "This TabulonSetup carries no installer: build it with -DTABULON_SETUP_PAYLOAD=<installer>." >&2
exit 1
