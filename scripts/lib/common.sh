# shellcheck shell=bash
# Shared helpers for scripts/run and scripts/test. Source it; do not run it.

VK_REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# What the build, the tests and the program need from Debian.
# qt6-qpa-plugins brings the X11 platform for a real window and fonts-dejavu-core
# glyphs for its texts (both are only recommended by Qt's packages).
VK_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core
  libxml2-dev libmariadb-dev mariadb-server mariadb-client
  googletest libgtest-dev
  xvfb xauth libx11-dev libxcb1-dev tzdata locales
)

vk_log() { printf '%s\n' "$*" >&2; }
vk_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Installs the packages that are missing; silent unless apt fails.
ensure_packages() {
  local missing=() p
  for p in "${VK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  [[ $(id -u) -eq 0 ]] || vk_die "missing packages (${missing[*]}); run as root to install them"
  vk_log "Installing: ${missing[*]}"
  local out rc=0 policy=/usr/sbin/policy-rc.d own_policy=0
  out="$(mktemp)"
  # Keep the package scripts from starting a system-wide MariaDB: we run our own.
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && own_policy=1
  fi
  {
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q &&
      apt-get install -y -q --no-install-recommends "${missing[@]}"
  } >"$out" 2>&1 || rc=$?
  [[ $own_policy -eq 1 ]] && rm -f "$policy"
  if [[ $rc -ne 0 ]]; then
    cat "$out" >&2
    rm -f "$out"
    vk_die "package installation failed (exit $rc)"
  fi
  rm -f "$out"
}

# build_project <builddir> [cmake args...]: configures (once) and builds everything.
build_project() {
  local dir="$1"; shift
  cmake -S "$VK_REPO_ROOT" -B "$dir" -G Ninja "$@" >/dev/null ||
    vk_die "cmake configure failed in $dir"
  cmake --build "$dir" -- -j"$(nproc)" || vk_die "build failed in $dir"
}
