#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  # The debug build links with mold when it is there (much faster than the default linker).
  mold
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsodium-dev libsqlite3-dev libargon2-dev
  libprotobuf-dev protobuf-compiler libasio-dev
  libsecret-1-dev
  # QUIC: ngtcp2 with its GnuTLS crypto; GnuTLS makes and checks the libp2p certificate.
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libqrencode-dev libpng-dev
  # The include check of the test suite.
  python3
  # The keystore test runs a Secret Service on a private session bus.
  dbus-daemon gnome-keyring
  # The STUN tests check the client against an independent server once (its service stays off).
  coturn
  # The local-discovery tests check our mDNS against an independent implementation.
  python3-zeroconf
  # The desktop shell; its smoke test shows a window on a virtual X server and screenshots it.
  qt6-base-dev xvfb x11-apps xdotool xclip
  # File previews read WebP and TIFF pictures through Qt's extra image plug-ins.
  qt6-image-formats-plugins
  # The window test finds the program's windows on the virtual X server by name and size.
  x11-utils
  # The window test closes the program's window as a window manager would (libxcb).
  libxcb1-dev
  # The profiling switches' CPU profiles (without it they say "profiling support not built in").
  libgoogle-perftools-dev
  # Converts the test screenshots for viewing.
  imagemagick
  # Port mapping (UPnP IGD, NAT-PMP); the NAT tests build routers in namespaces with nft and
  # run miniupnpd in one (the package starts no daemon of its own).
  libminiupnpc-dev libnatpmp-dev nftables miniupnpd-nftables
)
# The interoperability tests run a js-libp2p peer. A node already on the machine is kept as it is
# (it may be newer than Debian's, and brings its own npm).
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing; install them as root (apt-get install ${missing[*]}):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
