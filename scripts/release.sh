#!/usr/bin/env bash
# Builds the signed update package of one version, and the release document that points to it,
# for a maintainer to publish on the release host.
#
#   scripts/release.sh --version V --secret-key FILE --public-key FILE --url-base URL
#                      [--binary FILE] [--notes TEXT] [--out DIR] [--tool FILE]
#
#   V           the version released; it must be the program's own (config/quillan.json).
#   FILE (keys) the minisign key pair (make one with `sign_release keygen`, see below); an
#               encrypted secret key takes its password from QUILLAN_RELEASE_KEY_PASSWORD.
#   URL         where the package will be published: the document names URL/<package name>.
#   --binary    a program already built with this key (default: build it here, in build-release,
#               with the public key as UPDATER_PUBKEY).
#   --out       where the three files go (default release-V): the package
#               quillan-deruz-V-<platform>.tar.gz, its signature (.minisig) and latest.json.
#   --tool      the release tool (default: built with the program).
#
# Publish the package and latest.json so that the document lies at the address the program is
# built with (the updater's endpoint in config/quillan.json, or QUILLAN_UPDATE_URL).
#
# A new key pair:  build-release/tools/sign_release keygen --secret-key release.key \
#                      --public-key release.pub
# Keep release.key secret; release.pub (or `sign_release pubkey-config`) is public.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

version= secret_key= public_key= url_base= binary= notes= out= tool=
while (($#)); do
  case $1 in
    --version) version=$2; shift 2 ;;
    --secret-key) secret_key=$2; shift 2 ;;
    --public-key) public_key=$2; shift 2 ;;
    --url-base) url_base=${2%/}; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for required in version secret_key public_key url_base; do
  [[ -n ${!required} ]] || { echo "release.sh: --${required//_/-} is required" >&2; exit 2; }
done
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "release.sh: $version is not a dotted version" >&2; exit 2; }
out=${out:-$repo/release-$version}

if [[ -z $binary || -z $tool ]]; then
  configured=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$repo/config/quillan.json" | head -n1)
  [[ $configured == "$version" ]] ||
    { echo "release.sh: config/quillan.json is at version $configured, not $version" >&2; exit 1; }
  "$repo/scripts/build.sh" build-release -DQUILLAN_TESTS=OFF -DQUILLAN_BENCHMARKS=OFF \
    -DUPDATER_PUBKEY="$(cat "$public_key" | base64 -w0)"
  binary=${binary:-$repo/build-release/quillan-deruz}
  tool=${tool:-$repo/build-release/tools/sign_release}
fi

# The program must be the version released and must trust the key the package is signed with:
# otherwise the rollback bookkeeping would name the wrong version, or the release could never be
# updated again.
pubkey_config=$("$tool" pubkey-config --public-key "$public_key")
# The version is one text of the program's own (base/app_version.hpp), ended by a zero byte.
LC_ALL=C grep -qaP "\\x00\\Q$version\\E\\x00" "$binary" ||
  { echo "release.sh: $binary is not version $version" >&2; exit 1; }
grep -aqF "$pubkey_config" "$binary" ||
  { echo "release.sh: $binary is not built with the key $public_key" >&2; exit 1; }

# The release tool names the platform as the updater compares it; the signature names it too.
platform=$("$tool" platform)
name=quillan-deruz-$version-$platform.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$repo/scripts/install.sh" --stage "$work/tree" --binary "$binary"
mkdir -p "$out"
"$tool" package --folder "$work/tree" --output "$out/$name" --mtime "$(date +%s)"
"$tool" sign --secret-key "$secret_key" --version "$version" --platform "$platform" \
  --input "$out/$name" --output "$out/$name.minisig"
"$tool" verify --public-key "$public_key" --input "$out/$name" --signature "$out/$name.minisig" \
  --version "$version" --platform "$platform" >/dev/null
manifest_args=(--version "$version" --platform "$platform" --url "$url_base/$name"
  --signature "$out/$name.minisig"
  --pub-date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --output "$out/latest.json")
[[ -z $notes ]] || manifest_args+=(--notes "$notes")
"$tool" manifest "${manifest_args[@]}"
echo "Release $version: $out/$name, $out/$name.minisig, $out/latest.json"
