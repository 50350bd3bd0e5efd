#!/bin/sh
# Runs a command as under a desktop session with its keyring: a session bus of its own
# (dbus-run-session), a fresh home folder, and a real GNOME Keyring whose login keyring is made and
# unlocked with a test password on its standard input.
#
#   with_keyring.sh COMMAND [ARG...]
#
# The command sees PYLO_TEST_KEYRING=1 and the password in PYLO_TEST_KEYRING_PASSWORD (the tests
# lock the keyring and unlock it again with it). With PYLO_TEST_KEYRING_NO_LOGIN=1 set by the
# caller, no login keyring is made: the keyring has only its in-memory session collection and no
# default one, as a session that started the daemon without the log-in's password.
set -eu
if [ -z "${PYLO_TEST_KEYRING_BUS:-}" ]; then
  # Outside any desktop's bus, whatever the caller runs under.
  exec env -u DBUS_SESSION_BUS_ADDRESS PYLO_TEST_KEYRING_BUS=1 dbus-run-session -- sh "$0" "$@"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/pylo-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export PYLO_TEST_KEYRING=1 PYLO_TEST_KEYRING_PASSWORD=pylo-keyring-test

if [ -z "${PYLO_TEST_KEYRING_NO_LOGIN:-}" ]; then
  printf %s "$PYLO_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
fi
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1

# The keyring registers its name on the bus by itself; wait for that (bounded far beyond any load).
tries=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "with_keyring.sh: gnome-keyring-daemon did not register org.freedesktop.secrets" >&2
    exit 1
  fi
  sleep 0.05
done

"$@"
