#!/bin/sh
# Installs everything the build, the tests and the demonstration need, from
# Debian 12's packages, and what the toolkit needs to draw its own theme on a
# machine installed without recommended packages. When every package is
# there it says so and changes nothing (any user may run it); otherwise it
# installs what is missing as root or through sudo, and without either it
# names what is missing and how to install it (exit status 1).
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; echo "Usage: scripts/install-deps.sh (no options)"; exit 0 ;;
  "") ;;
  *) echo "install-deps.sh: unknown option $1 (it takes none; see --help)" >&2; exit 2 ;;
esac

# The build and the tests.
PACKAGES="cmake ninja-build g++ make pkg-config ca-certificates ccache clang-format
  libwxgtk3.2-dev libgtk-3-dev libx11-dev
  libboost1.74-dev libboost-log1.74-dev libboost-thread1.74-dev libboost-system1.74-dev
  libboost-date-time1.74-dev libboost-filesystem1.74-dev libboost-serialization1.74-dev
  libboost-regex1.74-dev
  libicu-dev
  libjsoncpp-dev libexpat1-dev libssl-dev libjpeg-dev libtiff-dev
  libtiff-tools imagemagick file
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth procps trayer xdotool x11-utils"
# The toolkit's own theme: its pictures are SVG files, read through the
# image loader for SVG (only recommended by the toolkit) and the file-type
# database; its icons; a font. Without them every window that shows a check
# box or a symbolic icon makes the toolkit warn.
PACKAGES="$PACKAGES
  librsvg2-common shared-mime-info adwaita-icon-theme hicolor-icon-theme fonts-dejavu-core"
# The fuzz targets (fuzz/run.sh) also need: apt-get install clang libclang-rt-14-dev

missing=""
for package in $PACKAGES; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing="$missing $package"
done
if [ -z "$missing" ]; then
  echo "install-deps.sh: every package the suite needs is installed; nothing to do."
  exit 0
fi
echo "install-deps.sh: missing:$missing"

SUDO=""
if [ "$(id -u)" != "0" ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: installing them needs root, and sudo is not here; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
  SUDO="sudo"
fi
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
