#!/usr/bin/env bash
# Renders the pictures in docs/ with the project's own programs:
#   docs/desktop-example.png          the desktop example's window on its demo installation
#   docs/desktop-example-modules.png  its modules page against the package's simulator program
#   docs/curve.png                    a stored clotting curve, plotted by vyctl
# Run through `./dev images`, which builds vyctl, installs the package into build/stage and
# builds this example against it first.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
stage=$root/build/stage
export LD_LIBRARY_PATH="$stage/lib:$stage/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$root/docs"

# Row 4 is the second patient's PT, a result above its reference limit.
"$root/build/desktop/desktop" --demo --select 4 --screenshot "$root/docs/desktop-example.png"
# The optical channel board of the simulator's default tree, behind two gates.
"$root/build/desktop/desktop" --demo --page modules --module 1/5/7 \
    --screenshot "$root/docs/desktop-example-modules.png"

installation=$(mktemp -d)
trap 'rm -rf "$installation"' EXIT
"$root/build/bin/vyctl" --installation "$installation" init demo
# Curve 6 is the same patient's APTT.
"$root/build/bin/vyctl" --installation "$installation" curves plot 6 --output "$root/docs/curve.png"
