#!/usr/bin/env bash
# Type-checks and builds the pages into OUT_DIR (each build folder has its
# own), then touches STAMP. The shared node_modules is brought up to date first.
# The build then holds the repository lock: no `npm ci` may swap packages
# underneath it, and Vite refuses a second build of the same project running
# at once.
# Usage: tools/web_build.sh OUT_DIR STAMP
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"
stamp="$2"

"$root/tools/npm_ci.sh"

exec 9<"$root"
flock -x 9
cd "$root/web"
"$root/node_modules/.bin/tsc" --noEmit -p .
"$root/node_modules/.bin/vite" build --outDir "$out" --emptyOutDir
touch "$stamp"
