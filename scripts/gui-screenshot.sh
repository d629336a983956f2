#!/usr/bin/env bash
# Makes docs/pmktimer.png, the picture of pmktimer's window that the README
# shows: the GUI stage's screenshot scenario alone, at 96 DPI, and of its
# countdown the window alone.
#
#   bash scripts/gui-screenshot.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PMK_GUI_SCENARIOS=screenshots PMK_GUI_DPIS=96 bash scripts/test-gui.sh
mkdir -p docs
# -strip: no time stamps or other metadata, so that the same picture makes
# the same file.
convert build/gui-shots/96-screenshots-countdown-window.png -strip docs/pmktimer.png
echo "docs/pmktimer.png: $(identify -format '%wx%h' docs/pmktimer.png)"
