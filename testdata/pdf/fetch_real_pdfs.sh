#!/usr/bin/env bash
# Fetches the real PDFs listed in real_pdfs.txt into a cache folder outside git:
#   fetch_real_pdfs.sh [folder]
# The folder defaults to $LORVEX_REAL_PDF_DIR, else real-pdfs/ in the native-library cache
# ($LORVEX_DEPS_DIR or .deps/).
# Each package is taken at its listed version with `apt-get download` and unpacked with
# `dpkg-deb -x` into a scratch folder (never installed); only the listed PDFs, each checked
# against its listed SHA-256, and the package's copyright file are kept.
# Safe to run from several processes at once (a lock serialises them) and quick once done: the
# folder holds a stamp naming the list it was made from.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
LIST="$HERE/real_pdfs.txt"
DEST="${1:-${LORVEX_REAL_PDF_DIR:-${LORVEX_DEPS_DIR:-$ROOT/.deps}/real-pdfs}}"
STAMP="$DEST/.complete-$(sha256sum "$LIST" | cut -c1-16)"

log() { printf 'fetch_real_pdfs: %s\n' "$*" >&2; }

[ -f "$STAMP" ] && exit 0
for tool in apt-get dpkg-deb flock; do
  command -v "$tool" >/dev/null || { log "$tool is not available"; exit 2; }
done
mkdir -p "$DEST"
exec 9>"$DEST/.lock"
flock 9
[ -f "$STAMP" ] && exit 0

WORK="$(mktemp -d "$DEST/.work.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

download() {  # package version -> .deb in $WORK/debs
  mkdir -p "$WORK/debs"
  if (cd "$WORK/debs" && apt-get download -qq "$1=$2" >/dev/null 2>&1); then return 0; fi
  # The package lists may be missing or stale on a fresh machine.
  if [ "$(id -u)" -eq 0 ] && [ ! -f "$WORK/.updated" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    touch "$WORK/.updated"
    (cd "$WORK/debs" && apt-get download -qq "$1=$2" >/dev/null 2>&1) && return 0
  fi
  log "cannot download the Debian package $1 at version $2"
  return 1
}

declare -A unpacked=()
while read -r package path name version sha256; do
  case "$package" in ''|'#'*) continue ;; esac
  if [ -z "${unpacked[$package]:-}" ]; then
    download "$package" "$version"
    mkdir -p "$WORK/x/$package"
    dpkg-deb -x "$WORK"/debs/"${package}"_*.deb "$WORK/x/$package"
    mkdir -p "$DEST/copyright"
    cp "$WORK/x/$package/usr/share/doc/$package/copyright" "$DEST/copyright/$package" 2>/dev/null || true
    unpacked[$package]=1
  fi
  src="$WORK/x/$package/$path"
  [ -f "$src" ] || { log "$package no longer holds $path"; exit 1; }
  case "$path" in
    *.gz) gzip -dc "$src" >"$WORK/$name" ;;
    *) cp "$src" "$WORK/$name" ;;
  esac
  if [ "$(sha256sum "$WORK/$name" | cut -d' ' -f1)" != "$sha256" ]; then
    log "$name from $package $version does not have the listed SHA-256"
    exit 1
  fi
  mv "$WORK/$name" "$DEST/$name"
done <"$LIST"
rm -f "$DEST"/.complete-*
touch "$STAMP"
log "real PDFs ready in $DEST"
