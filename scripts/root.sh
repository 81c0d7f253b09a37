# Sourced by scripts/fresh-machine, scripts/rebuild and tests/sign-on: the
# one way of making a fresh Debian root, running commands in it, and removing
# it. Whatever runs in the root runs in mount and PID namespaces of its own
# (bubblewrap's, and mmdebstrap's while it makes the root): what is mounted
# for it is never seen outside them, and ending the first process of the PID
# namespace ends every other, so that an exit of any kind, a failure, Ctrl-C
# or SIGTERM, leaves nothing mounted, running or on disk (and SIGKILL nothing
# mounted or running).
#
# The sourcing script sets `name` (what its messages begin with) first.

# shellcheck source=scripts/front.sh
source "$(dirname "${BASH_SOURCE[0]}")/front.sh"

# The suites that a root can be made of, the project's Debian releases,
# and their numbers.
declare -A ROOT_SUITES=([bookworm]=12 [trixie]=13)

# root_check_suite SUITE: stops at once, before anything is made, unless
# SUITE is one of them.
root_check_suite() {
  [ -n "${1:-}" ] && [ -n "${ROOT_SUITES[$1]+known}" ] && return 0
  echo "$name: unknown suite '${1:-}': bookworm (Debian 12) or trixie (Debian 13)" >&2
  exit 2
}

# root_debian SUITE: "Debian 13 (trixie)".
root_debian() {
  echo "Debian ${ROOT_SUITES[$1]} ($1)"
}

# root_sources SUITE: sets root_mirror and root_sources, the apt sources of
# SUITE, from the mirrors that this machine's apt takes Debian from, for its
# own release and for security updates.
root_sources() {
  local suite=$1 codename security
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  root_mirror=$(root_mirror_of "$codename")
  security=$(root_mirror_of "$codename-security")
  if [ -z "$root_mirror" ]; then
    echo "$name: this machine's apt takes no packages of Debian $codename from any mirror" >&2
    exit 1
  fi
  root_sources=("deb $root_mirror $suite main" "deb $root_mirror $suite-updates main")
  [ -n "$security" ] && root_sources+=("deb $security $suite-security main")
  return 0
}

# From the sources alone: a machine whose package lists are empty (as a
# container's often are) has them all the same.
root_mirror_of() {
  apt-get indextargets --no-release-info --format '$(RELEASE) $(REPO_URI)' \
    'Created-By: Packages' |
    awk -v release="$1" '$1 == release { print $2; exit }'
}

# root_unmakeable: why this machine cannot make a root, where it cannot (a
# container without the privilege), or nothing. It runs /bin/true as a
# command in a root is run, with this machine's own root as the root: the
# namespaces and mounts that making one and running in it take, which end
# with the try and leave nothing on disk.
root_unmakeable() {
  local said
  root_bwrap /
  said=$("${root_bwrap[@]}" /bin/true 2>&1) || echo "${said:-bwrap failed}" | head -n 1
}

# root_start SUITE: the folder that the root is made in, under /var/tmp or
# LOCK_FRESH_DIR, removed with all in it at any exit from here on. Sets
# root_work and root. Stops at once where this machine cannot make roots.
# The folder's owner file is locked for as long as this script, or anything
# that it started, runs: a folder whose lock no one holds is one that a run
# killed outright left, and is removed here first.
root_start() {
  root_suite=$1
  local why
  why=$(root_unmakeable)
  if [ -n "$why" ]; then
    echo "$name: this machine cannot make a root ($why): making one takes mount and PID" \
      "namespaces and mounts, which a container is given only with the privilege" >&2
    exit 1
  fi
  stop_when_interrupted
  root_remove_left
  root_work=$(mktemp -d "${LOCK_FRESH_DIR:-/var/tmp}/lock-$name-$root_suite.XXXXXX")
  root=$root_work/root
  root_child=
  # The removal is said where the script says its steps, wherever the
  # command cut short wrote.
  exec {script_stdout}>&1
  trap root_remove EXIT
  # Locked before it has its name, so that no other run finds it unlocked.
  exec {root_lock}> "$root_work/owner.new"
  flock -n "$root_lock"
  mv "$root_work/owner.new" "$root_work/owner"
}

# root_remove_left: removes each root's folder that a run killed outright
# left behind, and that nothing holds any more (what ran in it ended with
# it, and its mounts with their namespaces).
root_remove_left() {
  local owner folder
  for owner in "${LOCK_FRESH_DIR:-/var/tmp}"/lock-*.*/owner; do
    [ -f "$owner" ] || continue
    folder=${owner%/owner}
    # Held while it is removed, so that no run beside this one removes it too.
    if flock -n -E 75 "$owner" rm -rf --one-file-system "$folder" 2>/dev/null; then
      echo "$name: removed $folder, which an earlier run left"
    fi
  done
}

# root_make [MMDEBSTRAP-OPTION...]: makes the root of root_sources with
# mmdebstrap. The packages that apt downloads are kept between runs, one
# folder for each suite, in /var/cache/lock-roots or LOCK_ROOT_CACHE; each
# goes in under a name of its own and is then renamed, so that a run beside
# this one never takes half a package. root_made_at holds the time
# (EPOCHREALTIME's kind) at which the essential packages were in, before any
# others, so that a caller can tell the two steps' times apart. mmdebstrap's
# own temporary files go in the root's folder, and with it at any exit.
# Its unshare mode, as root, makes mount and PID namespaces of its own for
# what it mounts and runs; but their first process is a grandchild of its
# own, which lives on if mmdebstrap is killed: unshare's PID namespace, whose
# first process is mmdebstrap, ends it with mmdebstrap.
root_make() {
  export LOCK_ROOT_WORK=$root_work
  export LOCK_ROOT_DEBS=${LOCK_ROOT_CACHE:-/var/cache/lock-roots}/$root_suite
  (umask 022 && mkdir -p "$LOCK_ROOT_DEBS" "$root_work/tmp")
  root_wait env TMPDIR="$root_work/tmp" unshare --pid --fork --kill-child -- \
    mmdebstrap --mode=unshare --variant=apt --dpkgopt=force-unsafe-io \
    --skip=download/empty --skip=essential/unlink \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"
      find "$LOCK_ROOT_DEBS" -maxdepth 1 -name "*.deb" -exec cp -t "$1/var/cache/apt/archives" {} +' \
    --essential-hook='date +%s.%N > "$LOCK_ROOT_WORK/essential"' \
    --customize-hook='for deb in "$1"/var/cache/apt/archives/*.deb; do
        kept="$LOCK_ROOT_DEBS/${deb##*/}"
        [ -e "$deb" ] && [ ! -e "$kept" ] || continue
        # A name of its own: $$ is no such name, since a root beside this one
        # counts its processes afresh in a PID namespace of its own.
        copy=$(mktemp "$kept.XXXXXX") && cp "$deb" "$copy" && mv "$copy" "$kept"
      done' \
    "$@" "$root_suite" "$root" "${root_sources[@]}" || return
  root_made_at=$(cat "$root_work/essential")
}

# root_chroot SCRIPT [ARG...]: runs the bash SCRIPT in the root, as a fresh
# machine's root user would, with ARG... as its arguments.
root_chroot() {
  root_bwrap "$root"
  root_wait "${root_bwrap[@]}" /bin/bash -c "$1" - "${@:2}"
}

# root_bwrap ROOT: sets root_bwrap, the command that runs the command after
# it with ROOT as its root, in mount and PID namespaces of its own that end
# with it and with whatever started it. ROOT is a mount point of its own, as
# a machine's root is, and bubblewrap enters it by pivot_root, not chroot,
# so that a mount namespace can be made in it, and roots in it in turn; and
# it has what Wine and the tests need of the system: processes, devices
# (terminals among them), and shared memory of its own (/dev/shm), since
# what names its objects there by process id (faketime) would meet the same
# ids in a root made beside it.
root_bwrap() {
  root_bwrap=(bwrap --die-with-parent --unshare-pid --dev-bind "$1" / --proc /proc --dev /dev
    --perms 1777 --tmpfs /dev/shm --ro-bind /sys /sys --chdir /
    --clearenv --setenv HOME /root --setenv LANG C.UTF-8
    --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin --)
}

# root_wait COMMAND...: runs COMMAND and waits for it in a way that a signal
# interrupts, so that the traps above run at once rather than once it ends.
# Should this script be killed outright, with no trap to run, COMMAND is
# killed with it, and with that its namespaces end: nothing stays mounted or
# running, though the folder stays on disk.
root_wait() {
  local status=0
  setpriv --pdeathsig KILL "$@" < /dev/null &
  root_child=$!
  wait "$root_child" || status=$?
  root_child=
  return $status
}

# root_remove: ends what runs in the root and removes the folder, saying how
# long that took. Signals meanwhile are ignored; SIGKILL, which cannot be,
# leaves the folder to the next run (root_remove_left).
root_remove() {
  local status=$? first started=$EPOCHREALTIME
  trap '' HUP INT TERM QUIT
  if [ -n "${root_child:-}" ]; then
    # The first process of its PID namespace, or the command itself before
    # it has one: the kernel ends every other process there before the
    # command that waits for the first sees it end.
    first=$(cat "/proc/$root_child/task/$root_child/children" 2>/dev/null) || true
    # shellcheck disable=SC2086 # one process id, or none
    kill -KILL ${first:-$root_child} 2>/dev/null || true
    wait "$root_child" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$root_work"
  echo "$name: the root removed in $(elapsed "$started") s" >&"$script_stdout"
  exit $status
}
