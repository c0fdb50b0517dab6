#!/usr/bin/env bash
# Builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The program is a window: without a display there is nothing to build it for here.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${SDL_VIDEODRIVER:-}" ]; then
  echo "run.sh: zizorozav needs a display: start it in a desktop session or set DISPLAY (for example ssh -X, or Xvfb)" >&2
  exit 1
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build
exec "$root/build/src/app/zizorozav" "$@"
