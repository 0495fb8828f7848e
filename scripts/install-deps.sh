#!/bin/sh
# Installs everything the build, the tests and the demonstration need, from
# Debian 12's packages. Run as root (or through sudo).
set -eu
case "${1:-}" in
  -h|--help) sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'; echo "Usage: scripts/install-deps.sh (no options)"; exit 0 ;;
  "") ;;
  *) echo "install-deps.sh: unknown option $1 (it takes none; see --help)" >&2; exit 2 ;;
esac
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  cmake ninja-build g++ make pkg-config ca-certificates ccache clang-format \
  libwxgtk3.2-dev libgtk-3-dev libx11-dev \
  libboost1.74-dev libboost-log1.74-dev libboost-thread1.74-dev libboost-system1.74-dev \
  libboost-date-time1.74-dev libboost-filesystem1.74-dev libboost-serialization1.74-dev \
  libboost-regex1.74-dev \
  libjsoncpp-dev libexpat1-dev libssl-dev libjpeg-dev libtiff-dev \
  libtiff-tools imagemagick file \
  libgtest-dev libgmock-dev libbenchmark-dev \
  xvfb xauth procps trayer xdotool x11-utils
# The fuzz targets (fuzz/run.sh) also need: apt-get install clang libclang-rt-14-dev
