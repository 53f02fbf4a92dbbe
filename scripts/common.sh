# Shared by the scripts: package installation and build helpers.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

# Installs the named Debian packages that are missing.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      { echo "Missing packages: ${missing[*]}; run this as root, or install sudo" >&2; return 1; }
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config libfmt-dev libgtest-dev libgmock-dev
  googletest libbenchmark-dev qt6-base-dev qt6-base-private-dev libgl-dev libssl-dev)
TEST_PACKAGES=(rabbitmq-server activemq default-jre-headless python3-stomp clang-14 libclang-rt-14-dev xvfb xauth procps
  python3-matplotlib doxygen dpkg-dev binutils openssl file build-essential debhelper lintian git)

# configure_build DIR [cmake args...]
configure_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

# copy_source_tree DEST: the tree's files as git knows them (committed, staged
# or new but not ignored), without builds or anything else the tree holds; a
# tree that is no git checkout is copied whole but for its build directories.
copy_source_tree() {
  local dest=$1
  rm -rf "$dest"
  mkdir -p "$dest"
  if git -C "$ROOT" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
      tar -c --null -T - -f -) | tar -x -C "$dest" -f -
  else
    tar -c -C "$ROOT" --exclude='./build*' --exclude=./out -f - . | tar -x -C "$dest" -f -
  fi
}
