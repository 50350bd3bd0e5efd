#!/bin/sh
# Three runs of the program, each a process of its own, on one config and data folder, under
# with_keyring.sh: with the keyring; without a Secret Service (no session bus, then a session bus
# of its own without one); with the keyring again.
#
#   with_keyring.sh keyring_runs.sh TEST_STATE
set -eu
program=$1
export PYLO_TEST_RUNS_DIR="$HOME/runs"
mkdir -p "$PYLO_TEST_RUNS_DIR"
"$program" --gtest_filter=KeyringComesAndGoes.FirstRunWithTheKeyring
env -u DBUS_SESSION_BUS_ADDRESS "$program" --gtest_filter=KeyringComesAndGoes.SecondRunWithoutSecretService
env -u DBUS_SESSION_BUS_ADDRESS dbus-run-session -- "$program" \
  --gtest_filter=KeyringComesAndGoes.SecondRunWithoutSecretService
"$program" --gtest_filter=KeyringComesAndGoes.ThirdRunWithTheKeyring
