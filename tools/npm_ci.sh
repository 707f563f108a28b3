#!/usr/bin/env bash
# Installs the workspace's node_modules from package-lock.json, only when the
# lock changed since the last install. Several build folders share the one
# node_modules at the repository root, so the check and the install run under
# an exclusive lock on the repository folder, which the page builds take too.
# Usage: tools/npm_ci.sh [STAMP]  (STAMP: a file touched when done, for the build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
stamp_out="${1:-}"

exec 9<"$root"
flock -x 9

want="$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)"
have="$(cat "$root/node_modules/.corvane-lock-sha256" 2>/dev/null || true)"
if [ "$want" != "$have" ]; then
  echo "npm ci: installing the page workspace's packages" >&2
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$root/node_modules/.corvane-lock-sha256"
fi

if [ -n "$stamp_out" ]; then
  mkdir -p "$(dirname "$stamp_out")"
  touch "$stamp_out"
fi
