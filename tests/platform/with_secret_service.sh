#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a freshly unlocked gnome-keyring
# (an empty password does not unlock it), with a throw-away home and runtime directory.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"
HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
