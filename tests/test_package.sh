#!/usr/bin/env bash
# Builds the Debian package from a built tree into a temporary folder and
# checks it as an operator would get it: its control fields, lintian, and,
# unpacked into a temporary root, every program, manual page and the desktop
# entry. The manual pages must name the options, defaults, keys, commands and
# exit codes of the READMEs' tables.
#
#   tests/test_package.sh BUILD_DIR SOURCE_DIR
#
# Runs the unpacked velmar only where DISPLAY is set (test.sh sets it).
set -uo pipefail

build="$(cd "${1:?usage: test_package.sh BUILD_DIR SOURCE_DIR}" && pwd)"
source_dir="$(cd "${2:?usage: test_package.sh BUILD_DIR SOURCE_DIR}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failures=0
checks=0
pass() { checks=$((checks + 1)); }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL: $*"; }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then pass; else fail "$what"; fi
}

for tool in cpack dpkg-deb dpkg-shlibdeps lintian man desktop-file-validate gzip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

# --- The package -------------------------------------------------------------
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
arch="$(dpkg --print-architecture)"
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
deb="$work/out/velmar_${version}_${arch}.deb"
if [ -z "$version" ] || [ ! -f "$deb" ]; then
  ls "$work/out"
  echo "FAIL: no velmar_${version}_${arch}.deb"
  exit 1
fi
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
project_version="$(sed -n 's/^project(velmar VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
check "Version $(field Version) is the project's $project_version" test "$(field Version)" = "$project_version"
check "Package is velmar" test "$(field Package)" = velmar
check "Section is set" test -n "$(field Section)"
check "Maintainer is set" test -n "$(field Maintainer)"
description="$(field Description)"
check "Description has a summary and a long text" test "$(printf '%s\n' "$description" | wc -l)" -ge 3
# Dependencies come from the binaries: the toolkit's library is one.
check "Depends names the toolkit's library: $(field Depends)" grep -q 'libwxgtk' <<<"$(field Depends)"

# --- lintian: no errors; what it says besides is shown ----------------------
lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log"
check "lintian reports no error (exit $lintian_status)" test "$lintian_status" -eq 0

# --- Unpacked -----------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
for path in usr/bin/velmar usr/bin/velmar-host usr/bin/velmar-drive usr/bin/velmar-web \
            usr/share/velmar/www/index.html usr/share/velmar/www/main.js usr/share/applications/velmar.desktop \
            usr/share/icons/hicolor/scalable/apps/velmar.svg usr/share/doc/velmar/copyright \
            usr/share/doc/velmar/changelog.gz; do
  check "the package holds /$path" test -f "$root/$path"
done

# Every program has its manual page, and every page its program.
programs=()
for bin in "$root"/usr/bin/*; do programs+=("$(basename "$bin")"); done
for name in "${programs[@]}"; do
  check "$name has a manual page" test -f "$root/usr/share/man/man1/$name.1.gz"
done
for page in "$root"/usr/share/man/man1/*.1.gz; do
  name="$(basename "$page" .1.gz)"
  check "the page $name(1) has a program" test -x "$root/usr/bin/$name"
done

# Every command-line program answers --help with its usage.
for name in "${programs[@]}"; do
  [ "$name" = velmar ] && continue  # the window program: below
  out="$("$root/usr/bin/$name" --help 2>&1)"
  status=$?
  check "$name --help exits 0 (exit $status)" test "$status" -eq 0
  check "$name --help prints its usage: $out" grep -qi "^usage: $name" <<<"$out"
done
# The window program's libraries resolve, and a bad option gets its usage.
if [ -n "${DISPLAY:-}" ]; then
  out="$(timeout 60 "$root/usr/bin/velmar" --help 2>&1)"
  status=$?
  check "velmar --help ends with an error status (exit $status)" test "$status" -ne 0 -a "$status" -ne 124
  check "velmar --help prints its usage: $out" grep -qi "^usage: velmar" <<<"$out"
else
  echo "no DISPLAY: the unpacked velmar is not run"
fi

# The description and the changelog name the windowless terminal; the
# copyright file gives the MIT (Expat) licence of LICENSE, in the machine-
# readable format.
check "the description names velmar-drive" grep -q 'velmar-drive' <<<"$description"
check "the changelog names velmar-drive" grep -q 'velmar-drive' <<<"$(gzip -dc "$root/usr/share/doc/velmar/changelog.gz")"
copyright="$root/usr/share/doc/velmar/copyright"
check "the copyright file is machine-readable" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "the copyright file gives the Expat licence" grep -q '^License: Expat' "$copyright"
check "the copyright file names the copyright holders" grep -q '^Copyright: 2026 The Velmar developers' "$copyright"
check "LICENSE is the MIT licence of the Velmar developers" grep -q '^Copyright (c) 2026 The Velmar developers$' "$source_dir/LICENSE"
licence_words() { tr -d ' .\n' <"$1" | sed 's/.*Permissionisherebygranted/Permissionisherebygranted/'; }
check "the copyright file carries the words of LICENSE" test "$(licence_words "$copyright")" = "$(licence_words "$source_dir/LICENSE")"

# velmar-drive's Python client is a module Python finds once installed, and
# its example, as installed, fills the demo's form with the unpacked programs.
python_dir="$root/usr/lib/python3/dist-packages"
example="$root/usr/share/doc/velmar/examples/velmar-drive/demo_order.py"
check "the package holds the module velmar_drive" test -f "$python_dir/velmar_drive.py"
check "the package holds velmar-drive's example" test -f "$example"
check "the package suggests python3: $(field Suggests)" grep -qw 'python3' <<<"$(field Suggests)"
check "the package holds the module velmar_locust" test -f "$python_dir/velmar_locust.py"
check "the package suggests python3-locust: $(field Suggests)" grep -qw 'python3-locust' <<<"$(field Suggests)"
check "Debian's python3 has /usr/lib/python3/dist-packages on its path" \
  /usr/bin/python3 -c 'import sys; sys.exit("/usr/lib/python3/dist-packages" not in sys.path)'
hostlog="$work/host.log"
timeout 120 "$root/usr/bin/velmar-host" --port 0 >"$hostlog" 2>&1 &
hostpid=$!
port=""
for _ in $(seq 1 50); do
  port="$(sed -n 's/.*listening on 127[.]0[.]0[.]1:\([0-9]*\).*/\1/p' "$hostlog" | head -n 1)"
  [ -n "$port" ] && break
  sleep 0.1
done
out="$(cd "$work" && PYTHONPATH="$python_dir" timeout 60 python3 "$example" --port "${port:-0}" \
  --drive "$root/usr/bin/velmar-drive" 2>&1)"
status=$?
check "the installed example imports the installed module and fills the form (exit $status): $out" \
  test "$status" -eq 0
# The Locust example, as installed, with Debian's Locust: one user's orders,
# none failed.
locust_example="$root/usr/share/doc/velmar/examples/velmar-drive/demo_order_locust.py"
out="$(cd "$work" && PYTHONPATH="$python_dir" VELMAR_DRIVE="$root/usr/bin/velmar-drive" timeout 60 \
  locust -f "$locust_example" --headless --users 1 --spawn-rate 1 --run-time 3s \
  --host "127.0.0.1:${port:-0}" --csv "$work/orders" 2>&1)"
status=$?
check "the installed Locust example runs with the installed modules (exit $status): $out" test "$status" -eq 0
check "its orders were counted, none failed: $(cat "$work/orders_stats.csv" 2>&1)" \
  grep -qE '^velmar,order,[1-9][0-9]*,0,' "$work/orders_stats.csv"
kill "$hostpid" 2>/dev/null
wait "$hostpid" 2>/dev/null

# Manual pages: man reads each without a warning, and each has its NAME line.
render() {  # the page as plain text, one long line per paragraph
  LC_ALL=C.UTF-8 MANWIDTH=2000 MAN_KEEP_FORMATTING= MANPAGER=cat man -l "$1" 2>/dev/null
}
for page in "$root"/usr/share/man/man1/*.1.gz; do
  name="$(basename "$page" .1.gz)"
  warnings="$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)"
  check "man -l $name.1 warns of nothing: $warnings" test -z "$warnings"
  check "$name(1) renders with its NAME line" grep -qE "^ *$name +- " <<<"$(render "$page")"
done

# The pages say what the READMEs' tables say. table FILE HEADING [N] prints
# the rows of the Nth table (the first by default) under the heading, one per
# line, cells split by |.
table() {
  awk -v heading="$2" -v want="${3:-1}" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^\|/ {
      if (!in_table) { in_table = 1; tables++; rows = 0 }
      if (tables == want && ++rows > 2) print
      next
    }
    inside && in_table { in_table = 0; if (tables == want) exit }
  ' "$1"
}
cell() { awk -F'|' -v n="$1" '{ gsub(/^ +| +$/, "", $(n + 1)); print $(n + 1) }'; }
strip_ticks() { sed 's/`//g'; }
# The text of the entry (.TP) whose tag starts with the option, joined.
entry() {
  awk -v opt="$2" '
    found && NF > 0 && match($0, /^ */) && RLENGTH <= 7 { exit }
    found { printf "%s ", $0; next }
    index($0, "       " opt " ") == 1 || $0 == "       " opt { found = 1; printf "%s ", $0 }
  ' <<<"$1" | tr -s ' '
}
compare_options() {  # compare_options PAGE README HEADING
  local text opt default body
  text="$(render "$root/usr/share/man/man1/$1.1.gz")"
  while IFS= read -r row; do
    opt="$(cell 1 <<<"$row" | strip_ticks | awk '{ print $1 }')"
    default="$(cell 3 <<<"$row" | strip_ticks)"
    body="$(entry "$text" "$opt")"
    check "$1(1) has the option $opt of $2" test -n "$body"
    [ -n "$default" ] || continue
    check "$1(1) gives $opt the default of $2 ($default): $body" grep -qF "Default: $default" <<<"$body"
  done < <(table "$2" "$3")
}
compare_exit_codes() {  # compare_exit_codes PAGE README: an entry for every exit code of its table
  local text code
  text="$(render "$root/usr/share/man/man1/$1.1.gz")"
  while IFS= read -r row; do
    code="$(cell 1 <<<"$row")"
    check "$1(1) has the exit code $code of $2" test -n "$(entry "$text" "$code")"
  done < <(table "$2" "## Exit codes")
}
compare_options velmar "$source_dir/README.md" "## The terminal's command line"
compare_options velmar-host "$source_dir/README.md" "## The companion host"
compare_options velmar-host "$source_dir/tools/velmar-host/README.md" "## Options"
compare_options velmar-drive "$source_dir/tools/velmar-drive/README.md" "## Options"
compare_options velmar-web "$source_dir/tools/velmar-web/README.md" "## Options"

# velmar-drive(1) has an entry for every script command and exit code of its
# README, and one for every key.
drive_readme="$source_dir/tools/velmar-drive/README.md"
drive_text="$(render "$root/usr/share/man/man1/velmar-drive.1.gz")"
while IFS= read -r row; do
  command="$(cell 1 <<<"$row" | strip_ticks | awk '{ print $1 }')"
  check "velmar-drive(1) has the command $command of $drive_readme" test -n "$(entry "$drive_text" "$command")"
done < <(table "$drive_readme" "## Scripts")
compare_exit_codes velmar-drive "$drive_readme"
compare_exit_codes velmar-web "$source_dir/tools/velmar-web/README.md"
while IFS= read -r row; do
  IFS=',' read -ra names <<<"$(cell 1 <<<"$row" | strip_ticks)"
  for name in "${names[@]}"; do
    name="$(sed 's/^ *//; s/ *$//' <<<"$name")"
    pattern="$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$name")"  # the name, literally
    check "velmar-drive(1) has an entry for the key '$name' of $drive_readme" \
      grep -qE "^ {7}(.*, )?$pattern(,| |$)" <<<"$drive_text"
  done
done < <(table "$drive_readme" "## Scripts" 2)

velmar_text="$(render "$root/usr/share/man/man1/velmar.1.gz" | tr -s ' \n' ' ')"
while IFS= read -r row; do
  keys="$(cell 1 <<<"$row" | strip_ticks | sed 's/ … / \/ /g')"
  IFS='/' read -ra names <<<"$keys"
  for name in "${names[@]}"; do
    name="$(sed 's/^ *//; s/ *$//' <<<"$name")"
    check "velmar(1) names the key '$name' of README.md" grep -qF "$name" <<<"$velmar_text"
  done
done < <(table "$source_dir/README.md" "## The keys")

# velmar(1) has a MENU section naming every entry of the window's menu, as
# the window's code spells them, and an ENVIRONMENT section with every
# variable the terminal reads, and a FILES section.
section() {  # section TEXT HEADING: the lines of one section of a rendered page
  awk -v heading="$2" '$0 == heading { inside = 1; next } inside && /^[A-Z]/ { exit } inside' <<<"$1"
}
velmar_page="$(render "$root/usr/share/man/man1/velmar.1.gz")"
menu_text="$(section "$velmar_page" MENU | tr -s ' \n' ' ')"
mapfile -t menu_entries < <(grep -h 'menu\.Append(' "$source_dir"/src/*/*.cpp | grep -o '"[^"]*"' | tr -d '"')
check "the menu's entries are found in the window's code (${#menu_entries[@]} of at least 12)" test "${#menu_entries[@]}" -ge 12
for name in "${menu_entries[@]}"; do
  check "velmar(1) names the menu entry '$name' in its MENU section" grep -qF "$name" <<<"$menu_text"
done
environment_text="$(section "$velmar_page" ENVIRONMENT)"
mapfile -t variables < <( { printf '%s\n' VELMAR_LOG VELMAR_LOG_MAX VELMAR_RECORD XDG_STATE_HOME
  grep -ohE '"(VELMAR|XDG)_[A-Z_]+"' "$source_dir"/src/*/*.cpp "$source_dir"/src/*/*.h | tr -d '"'; } | sort -u)
for name in "${variables[@]}"; do
  check "velmar(1) has an ENVIRONMENT entry for $name" grep -qE "^ {7}$name\$" <<<"$environment_text"
done
check "velmar(1) has a FILES section" test -n "$(section "$velmar_page" FILES)"
check "velmar(1) says when the status bar shows Block waiting" grep -qF 'Block waiting' <<<"$(section "$velmar_page" "STATUS BAR")"

# The desktop entry is valid, and what it starts and shows is in the package.
desktop="$root/usr/share/applications/velmar.desktop"
out="$(desktop-file-validate "$desktop" 2>&1)"
check "desktop-file-validate velmar.desktop: $out" test -z "$out"
exec_program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
check "the desktop entry starts a program of the package ($exec_program)" test -x "$root/usr/bin/$exec_program"
check "the desktop entry's icon is in the package ($icon)" test -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg"

# --- velmar-web as a service ---------------------------------------------------
# The units, the user they run as and a sample config are in the package;
# the package makes the user and enables nothing.
for path in usr/lib/systemd/system/velmar-web.service usr/lib/systemd/system/velmar-web@.service \
            usr/lib/sysusers.d/velmar-web.conf usr/share/doc/velmar/examples/velmar-web/web.conf; do
  check "the package holds /$path" test -f "$root/$path"
done
postinst="$(dpkg-deb -I "$deb" postinst 2>&1)"
check "the package's postinst makes the service's user: $postinst" grep -q 'systemd-sysusers velmar-web.conf' <<<"$postinst"
check "the package's postinst enables no service" test -z "$(grep -E 'systemctl|deb-systemd' <<<"$postinst")"
check "the sysusers file makes the user velmar-web" grep -qE '^u velmar-web ' "$root/usr/lib/sysusers.d/velmar-web.conf"
check "velmar-web looks for its page where the package puts it" grep -qaF /usr/share/velmar/www "$root/usr/bin/velmar-web"
units="$work/units"
mkdir -p "$units"
for unit in velmar-web.service velmar-web@.service; do
  installed="$root/usr/lib/systemd/system/$unit"
  check "$unit runs as velmar-web" grep -qx 'User=velmar-web' "$installed"
  check "$unit starts the package's velmar-web" grep -q '^ExecStart=/usr/bin/velmar-web --config /etc/velmar/web' "$installed"
  # The same unit, starting the unpacked program.
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$installed" >"$units/$unit"
done
cp "$units/velmar-web@.service" "$units/velmar-web@main.service"  # a template is verified as an instance
if command -v systemd-analyze >/dev/null; then
  # --man=no: the page is not installed here; --recursive-errors=no: the
  # units it names (network-online.target) are this machine's business.
  for unit in velmar-web.service velmar-web@main.service; do
    out="$(cd "$units" && systemd-analyze verify --man=no --recursive-errors=no "./$unit" 2>&1)"
    status=$?
    check "systemd-analyze verify $unit says nothing (exit $status): $out" test "$status" -eq 0 -a -z "$out"
  done
else
  echo "no systemd-analyze: the units are not verified"
fi

# The unpacked velmar-web takes its options from a config file, and those of
# its command line over it. web_start LOG ARGS... starts it and sets where to
# the address it listens on, "ADDR PORT", once it says so.
web_start() {
  local log="$1"; shift
  where=""
  timeout 60 "$root/usr/bin/velmar-web" "$@" >"$log" 2>&1 &
  webpid=$!
  for _ in $(seq 1 100); do
    where="$(sed -n 's#.*listening on http://\([0-9.]*\):\([0-9]*\)/.*#\1 \2#p' "$log" | head -n 1)"
    [ -n "$where" ] && return 0
    kill -0 "$webpid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
web_stop() {
  kill -TERM "$webpid" 2>/dev/null
  wait "$webpid" 2>/dev/null
}
healthz() {  # healthz ADDR PORT: the answer to GET /healthz, through bash's own TCP
  exec 3<>"/dev/tcp/$1/$2" || return 1
  printf 'GET /healthz HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' "$1" "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}
conf="$work/web.conf"
printf '%s\n' '# a velmar-web of the package test' "listen = 127.0.0.2:0" "www $root/usr/share/velmar/www" \
  'host 127.0.0.1' 'port 10001' >"$conf"
chmod 644 "$conf"
web_start "$work/web-config.log" --config "$conf"
check "velmar-web --config listens where the file says (127.0.0.2): $where $(cat "$work/web-config.log")" \
  grep -q '^127\.0\.0\.2 [1-9]' <<<"$where"
out="$(healthz $where 2>&1)"
check "its /healthz answers: $out" grep -q '"status":"up"' <<<"$out"
web_stop
web_start "$work/web-over.log" --config "$conf" --listen 127.0.0.3:0
check "--listen on the command line wins over the file's (127.0.0.3): $where $(cat "$work/web-over.log")" \
  grep -q '^127\.0\.0\.3 [1-9]' <<<"$where"
out="$(healthz $where 2>&1)"
check "its /healthz answers: $out" grep -q '"status":"up"' <<<"$out"
web_stop
printf 'listne 127.0.0.2:0\n' >"$conf"
out="$("$root/usr/bin/velmar-web" --config "$conf" 2>&1)"
status=$?
check "a config file with an unknown option is refused with its line (exit $status): $out" \
  test "$status" -eq 2 -a -n "$(grep -F "$conf line 1: unknown option 'listne'" <<<"$out")"
# The unpacked velmar-web with a token, as a page and Prometheus meet it:
# a page stays open across SIGHUP with a new token, /metrics answers the new
# token in Prometheus' format, and SIGTERM tells the page and ends in time.
printf 'velmar-package-test-token-0123456789\n' >"$work/signals-token"
chmod 600 "$work/signals-token"
printf '%s\n' "listen 127.0.0.2:0" "www $root/usr/share/velmar/www" "token-file $work/signals-token" >"$conf.signals"
chmod 644 "$conf.signals"
web_start "$work/web-signals.log" --config "$conf.signals"
# The signals go to velmar-web itself, not to the timeout that runs it.
webchild="$(awk '{ print $1 }' "/proc/$webpid/task/$webpid/children" 2>/dev/null)"
out="$(timeout 60 /usr/bin/python3 "$source_dir/tests/package_web_signals.py" $where "${webchild:-$webpid}" \
  "$work/signals-token" 2>&1)"
status=$?
check "velmar-web's SIGHUP, /metrics and SIGTERM as a page and Prometheus meet them (exit $status): $out $(cat "$work/web-signals.log")" \
  test "$status" -eq 0
web_stop
# The sample, as installed, is taken: a login address where it listens, with
# the token file of the command line instead of its own.
printf 'velmar-package-test-token-0123456789\n' >"$work/token"
chmod 600 "$work/token"
out="$("$root/usr/bin/velmar-web" --config "$root/usr/share/doc/velmar/examples/velmar-web/web.conf" \
  --token-file "$work/token" --print-login-url 2>&1)"
status=$?
check "the sample config is taken (exit $status): $out" grep -q '^http://0\.0\.0\.0:8181/?token=' <<<"$out"

# --- The first run -------------------------------------------------------------
# run.sh installs only the run list, which holds nothing that only tests,
# benchmarks or packaging need, and run.sh and package.sh configure a tree
# with the programs only: no test, benchmark or fuzz target in it.
(
  source "$source_dir/scripts/deps.sh"
  for p in libgtest-dev libgmock-dev libbenchmark-dev clang lintian xvfb xdotool imagemagick dpkg-dev; do
    if printf '%s\n' "${VELMAR_RUN_PACKAGES[@]}" | grep -qx "$p"; then echo "FAIL: run.sh's list installs $p"; exit 1; fi
  done
  printf '%s\n' "${VELMAR_RUN_PACKAGES[@]}" "${VELMAR_PACKAGE_PACKAGES[@]}" "${VELMAR_TEST_PACKAGES[@]}" \
    | grep -qx lintian || { echo "FAIL: test.sh's lists miss lintian"; exit 1; }
  cmake -S "$source_dir" -B "$work/programs" "${VELMAR_PROGRAMS_ONLY[@]}" >"$work/programs.log" 2>&1 \
    || { cat "$work/programs.log"; exit 1; }
)
check "the run list and a tree configured as run.sh configures it" test $? -eq 0
targets="$(cmake --build "$work/programs" --target help 2>/dev/null | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')"
for program in velmar velmar-host velmar-drive velmar-web; do
  check "a tree with the programs only builds $program" grep -qx "$program" <<<"$targets"
done
check "a tree with the programs only has no test, benchmark or fuzz target: $(grep -E '^(test|bench|fuzz)_' <<<"$targets" | tr '\n' ' ')" \
  test -z "$(grep -E '^(test|bench|fuzz)_' <<<"$targets")"
for script in run.sh package.sh; do
  check "$script configures build/ with the programs only" grep -q 'velmar_\(configure\|build\) build "${VELMAR_PROGRAMS_ONLY\[@\]}"' "$source_dir/$script"
done

echo
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
