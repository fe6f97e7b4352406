#!/usr/bin/env bash
# The main job: the bridge with its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/bin/ferrowick "$@"
