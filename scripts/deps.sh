#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but
# only those that are missing, so a second run costs no network time. Three
# lists: what building and running the programs needs (run.sh), what making
# the Debian package needs besides (package.sh), and what the tests,
# benchmarks, sanitizer and fuzz builds need besides (test.sh).
VELMAR_RUN_PACKAGES=(
  g++ make cmake pkg-config libboost1.81-dev
  libwxgtk3.2-dev libcairo2-dev libx11-dev
  fonts-liberation xdg-user-dirs
  libssl-dev
)
VELMAR_PACKAGE_PACKAGES=(
  dpkg-dev file
)
VELMAR_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick xclip
  python3 python3-locust python3-prometheus-client chromium chromium-driver python3-selenium
  clang libclang-rt-14-dev
  lintian desktop-file-utils man-db groff-base
  openssl nginx-light
)

# velmar_install_deps [run|package|all]: the lists that one use needs; all
# (the default) is every list.
velmar_install_deps() {
  local wanted=()
  case "${1:-all}" in
    run) wanted=("${VELMAR_RUN_PACKAGES[@]}") ;;
    package) wanted=("${VELMAR_RUN_PACKAGES[@]}" "${VELMAR_PACKAGE_PACKAGES[@]}") ;;
    all) wanted=("${VELMAR_RUN_PACKAGES[@]}" "${VELMAR_PACKAGE_PACKAGES[@]}" "${VELMAR_TEST_PACKAGES[@]}") ;;
    *) echo "velmar_install_deps: run, package or all, not '$1'" >&2; return 2 ;;
  esac
  local missing=()
  local p
  for p in "${wanted[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq "${missing[@]}"
}

# The cmake options of a build tree with the programs only: no tests, no
# benchmarks, no fuzz targets (run.sh and package.sh), and of one with
# everything (test.sh).
VELMAR_PROGRAMS_ONLY=(-DVELMAR_TESTS=OFF -DVELMAR_BENCH=OFF -DVELMAR_FUZZ=OFF)
VELMAR_EVERYTHING=(-DVELMAR_TESTS=ON -DVELMAR_BENCH=ON)

# Configures a build tree; extra arguments go to cmake. A tree is configured
# again only when it is new or one of the -DNAME=VALUE options differs from
# its cache, so that run.sh and test.sh can share build/ and each finds the
# options it needs.
velmar_configure() {
  local dir="$1"; shift
  local cache="$dir/CMakeCache.txt"
  local again=0
  [ -f "$cache" ] || again=1
  local option name value
  for option in "$@"; do
    [ "$again" -eq 1 ] && break
    [[ "$option" == -D*=* ]] || continue
    name="${option#-D}"; name="${name%%=*}"; value="${option#*=}"
    grep -qxE "$name(:[A-Z]+)?=$value" "$cache" || again=1
  done
  [ "$again" -eq 1 ] || return 0
  cmake -S . -B "$dir" "$@" >/dev/null
}

# Configures (when needed) and builds every target of one build tree.
velmar_build() {
  local dir="$1"; shift
  velmar_configure "$dir" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
