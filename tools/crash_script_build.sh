#!/usr/bin/env bash
# Builds the pages' crash-report forwarder (web/crash/) into OUT_DIR/forward.js,
# holding the repository lock as tools/web_build.sh does.
# Usage: tools/crash_script_build.sh OUT_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$1"

"$root/tools/npm_ci.sh"

exec 9<"$root"
flock -x 9
cd "$root/web"
"$root/node_modules/.bin/vite" build --config crash/vite.config.ts --outDir "$out" --logLevel warn
