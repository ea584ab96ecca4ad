#!/usr/bin/env bash
# Installs the program for the current user into a folder of its own, from which it updates
# itself: the folder holds the executable, its web process extension (the build's
# web-extensions folder beside it, when there is one), its icon and the installation marker
# ".quillan-install" (the program updates, snapshots and rolls back only a folder that carries
# it). A launcher goes on the user's PATH and a desktop entry into the applications menu.
#
#   scripts/install.sh [--binary FILE] [--prefix DIR] [--bin-dir DIR]
#       FILE: the built program (default build/quillan-deruz; scripts/build.sh makes it).
#       DIR:  the installation folder (default ~/.local/lib/quillan-deruz) and the launcher's
#             folder (default ~/.local/bin). An earlier installation there is replaced whole.
#   scripts/install.sh --uninstall [--prefix DIR] [--bin-dir DIR]
#       Removes the installation folder, the launcher and the desktop entry; the data folder
#       (~/.local/share/com.vornik.quillan) is kept.
#   scripts/install.sh --stage DIR [--binary FILE]
#       Only lays the installation folder out in DIR (which must not exist): what a release
#       package holds (scripts/release.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

binary=$repo/build/quillan-deruz
prefix=$HOME/.local/lib/quillan-deruz
bin_dir=$HOME/.local/bin
stage=
uninstall=0
while (($#)); do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --bin-dir) bin_dir=$2; shift 2 ;;
    --stage) stage=$2; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
launcher=$bin_dir/quillan-deruz
desktop_entry=$applications/quillan-deruz.desktop

# The installation folder's tree in $1.
lay_out() {
  local folder=$1
  [[ -f $binary && -x $binary ]] || { echo "install.sh: no program at $binary (build it first)" >&2; exit 1; }
  mkdir -p "$folder"
  install -m 0755 "$binary" "$folder/quillan-deruz"
  # Without it the program works the same; its main window only gets large lists more slowly.
  local extensions
  extensions=$(dirname "$binary")/web-extensions
  if [[ -f $extensions/libquillan_page_files.so ]]; then
    install -D -m 0644 "$extensions/libquillan_page_files.so" \
      "$folder/web-extensions/libquillan_page_files.so"
  fi
  install -m 0644 "$repo/config/icons/128x128.png" "$folder/quillan-deruz.png"
  printf 'Quillan-Deruz per-user installation: this folder is replaced whole by updates.\n' \
    >"$folder/.quillan-install"
  chmod 0644 "$folder/.quillan-install"
}

if [[ -n $stage ]]; then
  [[ ! -e $stage ]] || { echo "install.sh: $stage exists already" >&2; exit 1; }
  lay_out "$stage"
  exit 0
fi

if ((uninstall)); then
  rm -rf -- "$prefix" "$prefix".quillan-rollback-old "$prefix".quillan-update-new
  rm -f -- "$launcher" "$desktop_entry"
  echo "Removed $prefix, $launcher and $desktop_entry"
  exit 0
fi

# A new tree beside the old one, then the same two renames the updater makes, so an existing
# installation is never left half written.
new=$prefix.quillan-update-new
rm -rf -- "$new"
mkdir -p "$(dirname "$prefix")"
lay_out "$new"
if [[ -e $prefix ]]; then
  [[ -f $prefix/.quillan-install ]] ||
    { rm -rf -- "$new"; echo "install.sh: $prefix exists and is not an installation of this program" >&2; exit 1; }
  rm -rf -- "$prefix".quillan-rollback-old
  mv -- "$prefix" "$prefix".quillan-rollback-old
fi
mv -- "$new" "$prefix"
rm -rf -- "$prefix".quillan-rollback-old

# Desktop entry values: Exec quotes the path (", `, $ and \ escaped); other values as they are.
exec_quoted() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  printf '"%s"' "$text"
}

mkdir -p "$bin_dir" "$applications"
# The launcher runs the installation's executable by its path, so an update (a new folder under
# the same name) is what the next launch starts.
printf '#!/bin/sh\nexec %q "$@"\n' "$prefix/quillan-deruz" >"$launcher"
chmod 0755 "$launcher"
cat >"$desktop_entry" <<EOF
[Desktop Entry]
Type=Application
Name=Quillan-Deruz
Comment=Voice dictation into any application
Exec=$(exec_quoted "$launcher")
Icon=$prefix/quillan-deruz.png
Terminal=false
Categories=Utility;Accessibility;
EOF
echo "Installed into $prefix; start it with $launcher or from the applications menu"
