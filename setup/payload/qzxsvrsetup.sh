#!/bin/sh
# The installer a development build of TabulonSetup carries. A release builds TabulonSetup with its
# real installer instead (cmake -DTABULON_SETUP_PAYLOAD=..., see the README).
echo "This TabulonSetup carries no installer: build it with -DTABULON_SETUP_PAYLOAD=<installer>." >&2
exit 1
