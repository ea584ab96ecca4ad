#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12, from Debian's packages.
# Skips what is already installed; uses sudo when not run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  # libraries
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev libhowardhinnant-date-dev libicu-dev
  # update packages: gzip-compressed tar archives
  libarchive-dev
  # the shell: windows, web views, the media stack the pages record with
  libgtk-3-dev libwebkit2gtk-4.1-dev libasio-dev libbrotli-dev libayatana-appindicator3-dev libx11-dev libxtst-dev xdg-utils
  # calls: the sound server's client library (who holds the microphone, both sides of a call)
  libpulse-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev gstreamer1.0-tools
  # end-to-end tests of the real windows: a virtual display, a private D-Bus, X tools
  xvfb xauth x11-utils xdotool dbus dbus-x11 imagemagick pulseaudio pulseaudio-utils dunst libnotify-bin
  # a spoken test recording for the fake microphone, and the tool that trims and measures it
  espeak-ng sox
  # the recorder in a second engine: headless Chromium with its fake microphone (driven by the
  # npm package playwright-core, installed below)
  chromium
  # a window manager (focus handover, activation requests), a clipboard tool and a terminal
  # (pasted into as terminals take it) for the paste tests
  openbox xclip xterm
)

# The web UI's one framework and the Chromium test's driver come from npm (see package.json);
# Debian's node serves where the machine has none of its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages package-lock.json pins (Vue for the build, playwright-core for the Chromium
# test), installed before the build is configured: the Chromium test is only registered when
# playwright-core is there. No install scripts run, and no browser is downloaded: the test drives
# Debian's chromium.
cd "$(dirname "$0")/.."
if ! node -e '
  const fs = require("fs");
  const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
  const root = lock.packages[""];
  const names = Object.keys({ ...root.dependencies, ...root.devDependencies });
  const installed = (name) => {
    try {
      return JSON.parse(fs.readFileSync(`node_modules/${name}/package.json`, "utf8")).version;
    } catch {
      return null;
    }
  };
  const pinned = (name) => lock.packages[`node_modules/${name}`].version;
  process.exit(names.every((name) => installed(name) === pinned(name)) ? 0 : 1);
'; then
  echo "setup: installing the npm packages of package-lock.json"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
fi
