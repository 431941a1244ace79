#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only what is
# missing, then the front-end packages when the front end exists.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ccache clang-format git
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev libcurl4-openssl-dev libsodium-dev libargon2-dev libsecret-1-dev
  libglib2.0-dev libxcb1-dev libxcb-xtest0-dev zlib1g-dev libgdk-pixbuf-2.0-dev
  # tests
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev
  sqlite3 argon2 dbus dbus-x11 gnome-keyring libsecret-tools util-linux procps shared-mime-info
  xvfb xauth openbox xdotool wmctrl x11-utils webkit2gtk-driver chromium
  # the host's openers of folders, files and links (xdg-open, else gio open),
  # and the host's Trash as a peer: gio trash, and gvfs for its listing and restore
  xdg-utils libglib2.0-bin gvfs
  # the host's MIME guess behind xdg-open, its desktop-entry checker, and SVG
  # icons read by the image decoder (the application tests)
  file desktop-file-utils librsvg2-common
  # computer back ends: X11 tools, headless Sway with its helpers, GTK client windows
  x11-xserver-utils x11-apps xterm sway grim wtype python3-gi gir1.2-gtk-3.0
  # screenshots and the accessibility tree: PNG and JPEG codecs, their reference tools, the AT-SPI bus
  libpng-dev libjpeg62-turbo-dev libjpeg-turbo-progs imagemagick at-spi2-core gir1.2-atk-1.0
  # the computer loop benchmark's reference posts its requests with curl
  curl
  # fuzzing (clang 16: the first clang that compiles libstdc++ 12's std::expected)
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # the terminal's tests run zsh as well as bash
  zsh
  # plugin package fixtures are made and checked with zip, unzip and zipinfo
  zip unzip
  # a drive whose flush fails, for the copy tests: an ext2 image on a loop device
  e2fsprogs
  # backup archives are also checked with 7-Zip's test
  p7zip-full
)

# Node.js for the front-end build: the machine's own when it has one.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "${BASH_SOURCE[0]}")/npm-install.sh"
