# Sourced by the scripts here: installs the Debian packages they need.

# require_packages PACKAGE...
# Installs whichever of the packages are missing, as root, saying which.
# Anyone else is told what to install, and the script stops.
require_packages() {
  local missing=() package
  for package in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root, or run this script as root." >&2
    exit 1
  fi

  echo "$(basename "$0"): installing ${missing[*]}"
  # Packages of the i386 architecture (wine32:i386) need it enabled first.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building lock.exe and lockw.exe needs: the cross toolchain, CMake,
# Python for the ZIP, git for the date of the commit being built.
BUILD_PACKAGES=(cmake g++-mingw-w64-i686 binutils-mingw-w64-i686 python3 git)

# What attaching or making signatures needs, besides.
SIGNING_PACKAGES=(osslsigncode openssl)
