# Sourced by the scripts here: it says how the script is run (--help),
# installs the Debian packages of its jobs, and hands the script on to the
# trust tool's command of its name.

# What the scripts make is no one else's to change, whatever umask they were
# started with: a stricter one is kept.
umask g-w,o-w

# parser_help [ARG...]: where the first ARG is --help or -h, says how the
# script is run and exits 0, before anything is installed: its usage and
# options as its parser has them, then the rest of its opening comment; or,
# where Debian's python3 is not installed yet, the opening comment alone.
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
  "${TRUST_TOOL[@]}" script "$name" --help
  echo
  # Its usage lines ("#   scripts/NAME ...") the parser has said.
  opening_comment | grep -v "^  [a-z]*/$name\b" | cat -s
  exit 0
}

# opening_comment: the comment that opens the script, without its number signs.
opening_comment() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# packages_for JOB...: prints the Debian packages that those jobs install on
# this machine's Debian release, in the order of the table
# builder/packages.txt (read as package_table.py reads it); fails, saying so,
# for a job that the table has not.
packages_for() {
  local release
  # shellcheck source=/dev/null
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-unknown}") || release=unknown
  awk -v jobs=" $* " -v release="$release" '
    /^#/ || $1 == "installed:" || !NF { next }
    { count = split($2, of, ","); for (i = 1; i <= count; i++) known[of[i]] = 1 }
    $2 != "-" && ($6 == "-" || index("," $6 ",", "," release ",")) {
      for (i = 1; i <= count; i++)
        if (index(jobs, " test ") || index(jobs, " " of[i] " ")) { print $1; break }
    }
    END {
      count = split(jobs, asked, " ")
      for (i = 1; i <= count; i++) if (asked[i] != "test" && !known[asked[i]]) {
        print "front.sh: the table of packages has no job " asked[i] > "/dev/stderr"
        failed = 1
      }
      exit failed
    }' "$TOOLS/builder/packages.txt"
}

# require_packages PACKAGE...: installs whichever of the packages are
# missing, as root, saying which; anyone else is told what to install, and
# the script stops. So does a script that the suite runs (LOCK_NO_INSTALL):
# scripts/test installs all that the suite needs before any test runs, so
# that no test's verdict depends on what another installed first.
require_packages() {
  local missing=() package said states
  # The states in which dpkg takes a package as installed.
  read -ra states < <(awk '$1 == "installed:" { $1 = ""; print }' "$TOOLS/builder/packages.txt")
  for package in "$@"; do
    # A line for each architecture that the package is known for: one
    # installed is it.
    script_read said dpkg-query -W -f='${db:Status-Status}\n' "$package" || true
    if ! printf '%s\n' "${said[@]}" | grep -qxF "${states[@]/#/--regexp=}"; then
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
# run, until nothing holds the locks that apt-get and dpkg take, saying once
# what it waits for; else stops the script. apt-get's own wait for a lock
# (DPkg::Lock::Timeout) covers dpkg's alone, not apt-get update's lists.
wait_for_apt() {
  local lists archives status held
  eval "$(apt-config shell lists Dir::State::lists/d archives Dir::Cache::archives/d \
    status Dir::State::status/f)"
  : "${apt_waited_since:=$EPOCHREALTIME}"
  while held=$(lock_holder "${lists}lock" "${archives}lock" "${status%/*}/lock-frontend" \
                 "${status%/*}/lock"); do
    if awk -v now="$EPOCHREALTIME" -v since="$apt_waited_since" -v bound="$LOCK_APT_WAIT" \
         'BEGIN { exit !(now - since >= bound) }'; then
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
# /proc/locks lists them, says which; else fails. Nothing is locked to find
# out.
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

# The Python of the tools: Debian's (the one that the record names), blind to
# PYTHONPATH, PYTHONHOME and the user's site packages, which would change the
# libraries that the tools load; -B, since Python compiles a package's
# modules before the tool can say that it writes no compiled modules.
TOOLS_PYTHON=(/usr/bin/python3 -E -s -B)
# The folder that holds the tools' two packages, builder and trust.
TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The trust tool, found by python3 -m in the folder that holds it, and told
# with -C the folder that the script is in, which names its files from there.
TRUST_TOOL=(env -C "$TOOLS" "${TOOLS_PYTHON[@]}" -m trust -C "$PWD")

# exec_script NAME ARG...: the trust tool's command scripts/NAME, to which
# this process gives way, so that a signal to the script reaches the process
# that does the work, which ends the tools that it runs.
exec_script() {
  exec "${TRUST_TOOL[@]}" script "$@"
}

# stop_when_interrupted: from here on, SIGINT, SIGTERM, SIGHUP or SIGQUIT
# ends the script at once, saying that it was interrupted on the standard
# error that it has now, with 128 and the signal's number, whatever the
# command that it waited for made of the signal: a tool that ends as asked
# has not failed. The command that script_wait waits for is ended first.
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
# signal interrupts, so that the traps above run at once and end it. In a
# session of its own, so that what it starts (dpkg under apt-get) is ended
# with it. Should the script be killed outright, the kernel asks COMMAND to
# end (SIGTERM, which apt-get and dpkg end on cleanly).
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
# dropped.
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

# end_script_child: ends the command that script_wait waits for, with all
# that it started, and waits until it has.
end_script_child() {
  [ -n "${script_child:-}" ] || return 0
  kill -TERM -- "-$script_child" 2>/dev/null || true
  wait "$script_child" 2>/dev/null || true
  script_child=
}

stop_when_interrupted
