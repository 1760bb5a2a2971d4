#!/bin/sh
# Runs a host test on a throw-away X display and D-Bus session with an unlocked keyring, all in a
# temporary home.
set -e
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh "$@"
