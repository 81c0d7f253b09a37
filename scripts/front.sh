# Sourced by the scripts here: what every front script shares. It says how
# the script is run (--help), installs the Debian packages that the script
# needs (their lists are here, one for each job), and runs the Python tools,
# builder and trust, and hands the script on to trust's command of its name;
# and the helpers of the scripts that parse their arguments in bash (a
# signal's handling, elapsed times, the attestations' notes).

# What the scripts make (build folders, release files, signatures, the roots'
# package cache) is no one else's to change, whatever umask they were started
# with: a stricter one is kept, and group and others never get to write.
umask g-w,o-w

# parser_help [ARG...]: where the first ARG is --help or -h, says how the
# script is run on standard output and exits 0, before anything is installed
# or built: its usage and options as its parser in the trust tool has them,
# then the rest of the comment that opens the script. That needs Debian's
# python3 alone; where it is not installed yet, the opening comment, usage
# lines and all, after a line on standard error that says so.
parser_help() {
  case "${1:-}" in
    --help|-h) ;;
    *) return 0 ;;
  esac
  local name
  name=$(basename "$0")
  if [ ! -x "${TOOLS_PYTHON[0]}" ]; then
    echo "$name: ${TOOLS_PYTHON[0]} is not installed (the Debian package python3), which" \
      "says the options; how the script is run, from its opening comment:" >&2
    opening_comment
    exit 0
  fi
  trust_tool script "$name" --help
  echo
  # Its usage lines ("#   scripts/NAME ...") the parser has said.
  opening_comment | grep -v "^  [a-z]*/$name\b" | cat -s
  exit 0
}

# script_help SYNOPSIS [ARG...]: parser_help for a script that parses its own
# arguments in bash, whose usage is SYNOPSIS: "usage: NAME SYNOPSIS", then
# the opening comment.
script_help() {
  local synopsis=$1
  shift
  case "${1:-}" in
    --help|-h) ;;
    *) return 0 ;;
  esac
  echo "usage: $(basename "$0")${synopsis:+ $synopsis}"
  echo
  opening_comment
  exit 0
}

# opening_comment: the comment that opens the script, up to the first line
# that is none, without its number signs.
opening_comment() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# require_packages PACKAGE...
# Installs whichever of the packages are missing, as root, saying which.
# Anyone else is told what to install, and the script stops. So does a
# script that the suite runs (LOCK_NO_INSTALL, which the tests' environment
# sets): scripts/test installs all that the suite needs before any test
# runs, so that no test's verdict depends on what another installed first.
require_packages() {
  local missing=() package said
  for package in "$@"; do
    # A line for each architecture that the package is known for (libcurl4t64
    # for amd64 and for i386, once Wine's 32-bit half is in): one installed is
    # it. Installed as dpkg takes it for dependencies: configured, its triggers
    # run or still to run; what is wanted of it (hold, deinstall) is no state
    # of its files. The builder's record takes the same states (machine.py).
    script_read said dpkg-query -W -f='${db:Status-Status}\n' "$package" || true
    if ! printf '%s\n' "${said[@]}" |
        grep -qx -e installed -e triggers-awaited -e triggers-pending; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ -n "${LOCK_NO_INSTALL:-}" ]; then
    echo "$(basename "$0"): missing Debian packages: ${missing[*]}, which scripts/test" \
      "installs before any test runs" >&2
    exit 1
  fi

  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root, or run this script as root." >&2
    exit 1
  fi

  echo "$(basename "$0"): installing ${missing[*]}"
  # Packages of the i386 architecture (wine32:i386) need it enabled first.
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    wait_for_apt
    script_wait dpkg --add-architecture i386
  fi
  wait_for_apt
  script_wait apt-get update -q
  wait_for_apt
  # apt-get's own wait, for the moment between the one above and its start.
  script_wait env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout="$LOCK_APT_WAIT" "${missing[@]}"
}

# How long a script waits for apt's and dpkg's locks, in seconds: a fresh
# machine's daily upgrade holds them for minutes after it boots.
: "${LOCK_APT_WAIT:=900}"

# wait_for_apt: waits, for LOCK_APT_WAIT seconds at most over the script's
# run, until nothing holds the locks that apt-get and dpkg take (where apt's
# configuration puts them), saying once what it waits for; then says that
# they are still held, and stops the script. apt-get's own wait for a lock
# (DPkg::Lock::Timeout) covers dpkg's alone, not apt-get update's lists.
wait_for_apt() {
  local lists archives status held now
  eval "$(apt-config shell lists Dir::State::lists/d archives Dir::Cache::archives/d \
    status Dir::State::status/f)"
  : "${apt_waited_since:=$EPOCHREALTIME}"
  while held=$(lock_holder "${lists}lock" "${archives}lock" "${status%/*}/lock-frontend" \
                 "${status%/*}/lock"); do
    now=$(elapsed "$apt_waited_since")
    if awk -v now="$now" -v bound="$LOCK_APT_WAIT" 'BEGIN { exit !(now >= bound) }'; then
      echo "$(basename "$0"): $held after $LOCK_APT_WAIT s: try again once it has ended" >&2
      exit 1
    fi
    if [ -z "${apt_wait_said:-}" ]; then
      echo "$(basename "$0"): waiting for apt: $held, for up to $LOCK_APT_WAIT s" >&2
      apt_wait_said=1
    fi
    script_wait sleep "$(awk -v bound="$LOCK_APT_WAIT" 'BEGIN { print bound < 1 ? bound / 4 : 1 }')"
  done
}

# lock_holder FILE...: where a process holds a lock on one of the files, as
# the kernel lists them in /proc/locks, says which ("LOCK-FILE is held by
# process PID (NAME)"); else fails. Nothing is locked to find out.
lock_holder() {
  local file device inode _ pid at waiting locked name
  for file in "$@"; do
    [ -e "$file" ] || continue
    read -r device inode < <(stat -c '%D %i' "$file")
    device=$((16#$device))
    # The device as /proc/locks writes it: major and minor, in hexadecimal.
    at=$(printf '%02x:%02x:%s' $(((device >> 8) & 0xfff)) \
      $(((device & 0xff) | ((device >> 12) & 0xfff00))) "$inode")
    while read -r _ waiting _ _ pid locked _; do
      # A process that waits for the lock, not one that holds it.
      [ "$waiting" != "->" ] || continue
      [ "$locked" = "$at" ] || continue
      name=$(cat "/proc/$pid/comm" 2>/dev/null) || name=gone
      echo "$file is held by process $pid ($name)"
      return 0
    done < /proc/locks
  done
  return 1
}

# What both Python tools (scripts/builder and scripts/trust) need wherever
# they run: Debian's Python, and python3-psutil, with which they end what the
# tools that they run leave running.
TOOL_PACKAGES=(python3 python3-psutil)

# What building lock.exe and lockw.exe needs: the cross compilers of the
# win32 thread model, which the toolchain file names, CMake and make, which
# CMake installs without, the Python tools, whose Python makes the ZIP, wixl,
# msitools and faketime for the MSI, git for the date of the commit being
# built, python3-debian for the record, a .buildinfo paragraph, pefile for
# the images' version resources, which the MSI's File table takes. The same
# names on Debian 12 and Debian 13.
BUILD_PACKAGES=(cmake make gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32
  binutils-mingw-w64-i686 "${TOOL_PACKAGES[@]}" python3-debian python3-pefile wixl msitools
  faketime git)

# What attaching or making signatures needs, besides; python3-cryptography
# reads the signing certificate.
SIGNING_PACKAGES=(osslsigncode openssl python3-cryptography)

# What saying who signed a file needs, besides: python3-asn1crypto reads its
# signature and the timestamp token in it.
SIGNED_BY_PACKAGES=(python3-asn1crypto)

# What checking the attestations of SHA256SUMS needs: gpg, which reads the
# keys in keys/ and unwraps their armour into a keyring, neither of which
# needs its agent, and gpgv, which checks each attestation against it.
# Making one needs gpg's agent besides.
ATTESTATION_CHECK_PACKAGES=(gpg gpgv)

# What rendering the icon from its drawing needs (scripts/icon, and the tests
# that hold the committed icon to the drawing): librsvg's rsvg-convert, which
# draws it, and icoutils' icotool, which packs the sizes into an .ico.
ICON_PACKAGES=(librsvg2-bin icoutils)

# Wine, both halves: the 32-bit loader that runs the programs, and the 64-bit
# one that makes a prefix of 64-bit Windows, where they run under WoW64.
WINE_PACKAGES=(wine wine32:i386 wine64)

# What making an attestation needs, besides checking one: gpg's agent, which
# holds the key or reaches the smart card that does.
VOUCHING_PACKAGES=("${ATTESTATION_CHECK_PACKAGES[@]}" gpg-agent)

# What scripts/attest needs, the build's aside (which scripts/rebuild
# installs in its root where it builds): the Python tools, and
# python3-debian, with which the tools read the record.
ATTEST_PACKAGES=("${VOUCHING_PACKAGES[@]}" "${TOOL_PACKAGES[@]}" python3-debian)

# What writing the winget and Scoop manifests needs (scripts/manifests): the
# Python tools, python3-debian, which the modules that it shares with
# the tools read the record with, python3-yaml, which writes winget's
# YAML, pefile, which reads the images, and msitools' msiinfo, which reads
# the MSI's tables.
MANIFEST_PACKAGES=("${TOOL_PACKAGES[@]}" python3-debian python3-yaml python3-pefile msitools)

# What making a Debian root and running in it needs (scripts/root.sh):
# mmdebstrap, and bubblewrap, which gives what runs there a root of its own.
ROOT_PACKAGES=(mmdebstrap bubblewrap)

# What scripts/rebuild needs outside its root: the Python tools and
# python3-debian, with which the trust tool reads the signer's record, and
# what makes the root.
REBUILD_PACKAGES=("${TOOL_PACKAGES[@]}" python3-debian "${ROOT_PACKAGES[@]}")

# What tests/sign-on needs outside its root: what makes the root, and git,
# which clones this checkout into it.
SIGN_ON_PACKAGES=("${ROOT_PACKAGES[@]}" git)

# What the benchmark needs (scripts/bench), besides the build and Wine:
# hyperfine, which times the programs, locales, with which the tests' Wine
# set-up that it runs in makes the system's languages, and icoutils' icotool,
# which takes the icon apart to show its sizes.
BENCH_PACKAGES=(locales hyperfine icoutils)

# What scripts/bench rebuild needs: the Python tools, git, which clones the
# repository as a user does, and gpg with its agent, which attest the
# release that tests/sign-on signs for it (which installs what it needs).
BENCH_REBUILD_PACKAGES=("${TOOL_PACKAGES[@]}" git "${VOUCHING_PACKAGES[@]}")

# Debian 12's osslsigncode, which the release tests fetch on a later Debian,
# needs the shared curl library, which it depends on there, and which Debian
# 13 names libcurl4t64.
OLD_OSSLSIGNCODE_PACKAGES=()
# shellcheck source=/dev/null
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = bookworm ] ||
  OLD_OSSLSIGNCODE_PACKAGES=(libcurl4t64)

# What the suite needs: every list above that a script it runs needs, and
# what the tests need besides. scripts/test installs all of it before any
# test runs, so that no test installs anything, and none's verdict depends on
# what was installed before it.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" "${SIGNING_PACKAGES[@]}" "${SIGNED_BY_PACKAGES[@]}"
  "${WINE_PACKAGES[@]}"
  "${VOUCHING_PACKAGES[@]}" "${ATTEST_PACKAGES[@]}" "${ICON_PACKAGES[@]}"
  "${MANIFEST_PACKAGES[@]}" "${ROOT_PACKAGES[@]}" "${REBUILD_PACKAGES[@]}"
  "${SIGN_ON_PACKAGES[@]}" "${OLD_OSSLSIGNCODE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  "${BENCH_REBUILD_PACKAGES[@]}"
  # Of those: Wine runs the programs and installs the MSI, as 32-bit and as
  # 64-bit Windows; the release tests sign with a throwaway certificate; the
  # attestation tests make throwaway OpenPGP keys with gpg and its agent; the
  # rebuild tests make Debian roots with mmdebstrap; the scripts' tests run
  # scripts/bench, which installs what it needs before it parses its arguments.
  # Besides: pefile reads their images, liblnk the installed shortcut, and
  # license-expression the licences that the bill of materials names, and
  # yaml the winget manifests as winget reads them (of the lists above,
  # asn1crypto reads the timestamp tokens in the signatures too, and psutil
  # lets the suite's watchdog see whether a module's processes move); Pillow
  # reads the icons' pixels.
  python3-pefile python3-liblnk python3-license-expression python3-pytest python3-yaml
  python3-pil
  # locales lets the tests read the system's messages in other languages.
  locales
  # dpkg-dev has Debian's build flags, which must change no byte.
  dpkg-dev
  # The release tests hide the CA bundle with mount.
  mount
  # The token tests keep a key on SoftHSM2, reached through OpenSSL's PKCS#11
  # engine, and set it up with OpenSC's pkcs11-tool.
  softhsm2 libengine-pkcs11-openssl opensc
  # The rebuild tests make an archive of old versions with apt-ftparchive.
  apt-utils
  # The attestation tests kill scripts/attest the moment it writes a file.
  strace)

# The Python of the tools: Debian's (the one that BUILD_PACKAGES installs and
# the record names), blind to PYTHONPATH, PYTHONHOME and the user's site
# packages, which would change the libraries that the tools load; -B, since
# Python compiles a package's modules before the tool can say that it writes
# no compiled modules.
TOOLS_PYTHON=(/usr/bin/python3 -E -s -B)
# The folder that holds the tools' two packages, builder and trust, wherever
# the script goes from here.
TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# python_tool PACKAGE ARG...: python3 -m PACKAGE, which finds the package in
# the folder that it is started in, and is told with -C the folder that the
# script is in, which names its files from there.
python_tool() {
  local package=$1
  shift
  env -C "$TOOLS" "${TOOLS_PYTHON[@]}" -m "$package" -C "$PWD" "$@"
}

# builder COMMAND ARG...: the tool that makes every released byte, run from
# the checkout, which it leaves as it was.
builder() {
  python_tool builder "$@"
}

# trust_tool COMMAND ARG...: the tool that signs a release, checks it and
# vouches for it, and writes its manifests. It makes no released byte, so a
# change to it needs no new version.
trust_tool() {
  python_tool trust "$@"
}

# exec_script NAME ARG...: the rest of the front script scripts/NAME, once
# what it needs is installed: the trust tool's command of that name, which
# parses its arguments, and to which this process gives way, so that a
# signal to the script reaches the process that does the work, which ends
# the tools that it runs.
exec_script() {
  exec env -C "$TOOLS" "${TOOLS_PYTHON[@]}" -m trust -C "$PWD" script "$@"
}

# source_version: the version that this checkout's CMakeLists.txt sets, read
# without configuring anything.
source_version() {
  trust_tool version .
}

# stop_when_interrupted: from here on, SIGINT, SIGTERM, SIGHUP or SIGQUIT
# ends the script at once, saying that it was interrupted, with 128 and the
# signal's number (130, 143, 129, 131), whatever the command that it waited
# for made of the signal: a tool that ends as asked has not failed. The
# command that it waits for with script_wait is asked to end first, and
# waited for. An EXIT trap, such as scripts/root.sh's, then cleans up. Said
# on the standard error that the script has now, wherever the command that
# it waited for wrote. Every script that sources this file starts so.
stop_when_interrupted() {
  local signal
  [ -n "${script_stderr:-}" ] || exec {script_stderr}>&2
  for signal in HUP:129 INT:130 TERM:143 QUIT:131; do
    # shellcheck disable=SC2064 # the signal's name and status, fixed here
    trap "echo \"\$(basename \"\$0\"): interrupted (SIG${signal%:*})\" >&$script_stderr
      end_script_child
      exit ${signal#*:}" "${signal%:*}"
  done
}

# script_wait COMMAND...: runs COMMAND and waits for it in a way that a
# signal interrupts, so that the traps above run at once rather than once it
# ends, and end it. In a session of its own, so that what it starts (dpkg
# under apt-get) is ended with it. Should the script be killed outright, with
# no trap to run, the kernel asks COMMAND to end (SIGTERM, which apt-get and
# dpkg end on cleanly).
SCRIPT_CHILD=(setpriv --pdeathsig TERM setsid)
script_wait() {
  local status=0
  "${SCRIPT_CHILD[@]}" "$@" &
  script_child=$!
  wait "$script_child" || status=$?
  script_child=
  return $status
}

# script_read ARRAY COMMAND...: runs COMMAND as script_wait does, its
# standard output read into the lines of ARRAY and its standard error
# dropped; its status.
script_read() {
  local -n script_read_into=$1
  local from status=0
  exec {from}< <(exec "${SCRIPT_CHILD[@]}" "${@:2}" 2>/dev/null)
  script_child=$!
  mapfile -t -u "$from" script_read_into
  exec {from}<&-
  wait "$script_child" || status=$?
  script_child=
  return $status
}

# end_script_child: asks the command that script_wait waits for to end,
# with all that it started, and waits until it has.
end_script_child() {
  [ -n "${script_child:-}" ] || return 0
  kill -TERM -- "-$script_child" 2>/dev/null || true
  wait "$script_child" 2>/dev/null || true
  script_child=
}

stop_when_interrupted

# elapsed SINCE: the seconds since SINCE (an EPOCHREALTIME), to a tenth.
elapsed() {
  awk -v now="$EPOCHREALTIME" -v since="$1" 'BEGIN { printf "%.1f", now - since }'
}

# attestation_notes: what the build noted of SHA256SUMS.asc for its closing
# list, indented beneath it: what time has changed of the attestations since
# they were made, which stops no build.
attestation_notes() {
  [ ! -f build/release/SHA256SUMS.asc.notes ] || sed 's/^/  /' build/release/SHA256SUMS.asc.notes
}
