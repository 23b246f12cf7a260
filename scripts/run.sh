#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quessa on the current display.
# Extra arguments go to the program (for example --wifi-io).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DQUESSA_BUILD_TESTS=OFF
exec "${BUILD_DIR:-build}/bin/quessa" "$@"
