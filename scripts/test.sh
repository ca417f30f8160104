#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests of the threaded code (the writers and
# savers of a conversion, the spreadsheet stand-in, the server with its workers, the console converter,
# the web console, the event loop, the platform's services and downloads, the mail client) once more in
# a ThreadSanitizer build: every folder but reader, layout and setup, whose code starts no thread. A
# race reported by any process of that run (the test programs and the programs they start) fails it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)

echo "== Tests (normal build)"
bash "$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== Tests (AddressSanitizer + UndefinedBehaviorSanitizer build)"
CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$root/build-asan" -DTABULON_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"

echo "== Tests of the threaded code (ThreadSanitizer build)"
CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$root/build-tsan" -DTABULON_SANITIZE_THREAD=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTABULON_TEST_MODULES=platform;net;office;common;output;console;mail;webapp;server"
# Left out here (the two runs above keep them): the output guards, which convert whole corpora through
# the same writer threads as the other conversion tests, and the tests whose time goes to a reader
# outside Tabulon (LibreOffice, openpyxl) reading the workbooks back. Also the CGI program's markup
# walk: hundreds of single-threaded CGI runs that check escaping, five minutes under this build; the
# server's own walk of the same cases stays.
outside='Guard\.|LibreOffice|TypedCellsReadBack|ExampleReportsReadBack|OpenInASpreadsheetReader'
outside+='|CodePagesThatOnlyIcuConverts|FramedTablesKeepTheirPlacesMergesAndBorders|LinksASheetCannotHoldAreLeftOutAndCounted'
outside+='|TabulonCgiTest\.MarkupInAnyInputReachesNoPageAsMarkup'
# Programs that a test runs as another account read the suppressions and write their reports too: both
# go through a folder of /tmp that every account can reach, wherever the checkout lies.
reach=$(mktemp -d /tmp/tabulon-tsan-XXXXXX)
trap 'rm -rf "$reach"' EXIT
chmod 755 "$reach"
install -m 644 "$root/scripts/tsan.supp" "$reach/tsan.supp"
mkdir -m 1777 "$reach/reports"
status=0
TSAN_OPTIONS="suppressions=$reach/tsan.supp:second_deadlock_stack=1:log_path=$reach/reports/report" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -E "$outside" || status=$?
# What was reported is kept in build-tsan/tsan-reports/.
reports="$root/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
if compgen -G "$reach/reports/report*" >/dev/null; then
  cp "$reach"/reports/report* "$reports"/
  cat "$reports"/report*
  echo "ThreadSanitizer reported the races above"
  status=1
fi
exit "$status"
