#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, but
# only those that are missing, so a second run costs no network time.
VELMAR_PACKAGES=(
  g++ make cmake pkg-config
  libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick
  python3
  fonts-liberation
  clang libclang-rt-14-dev
  dpkg-dev file lintian desktop-file-utils man-db groff-base
)

velmar_install_deps() {
  local missing=()
  local p
  for p in "${VELMAR_PACKAGES[@]}"; do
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

# Configures a build tree once; extra arguments go to cmake.
velmar_configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "$@" >/dev/null
  fi
}

# Configures (once) and builds every target of one build tree.
velmar_build() {
  local dir="$1"; shift
  velmar_configure "$dir" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
