# SPDX-License-Identifier: MIT
# A package signed as a maker's build server may sign it, with stock tools only: the metadata written
# with find, the manifest with sha256sum, the signature with openssl. KEY_ID is this build's key id,
# TEST_SIGN_KEY the private key (both set by the test that loads this).

# make_metadata <pkg> [version] [key id]: the metadata as a maker's build server writes it, with find.
make_metadata() {
  {
    printf 'patch_apply-metadata 2\nkey %s\n' "${3:-$KEY_ID}"
    [ -z "${2:-}" ] || printf 'version %s\n' "$2"
    (cd "$1/patch_data" && find . \( -type d -printf 'dir %04m %P\n' \) -o \( -type f -printf 'file %04m %s %P\n' \)) |
      sed 's/^\(dir [0-7]*\) $/\1 ./'
  } >"$1/metadata"
}

# make_manifest <pkg>: sha256sum in the package directory over the metadata and every file below
# patch_data.
make_manifest() {
  (cd "$1" && { printf 'metadata\0'; find patch_data -type f -print0; } | LC_ALL=C sort -z | xargs -0r sha256sum --) \
    >"$1/manifest"
}

# sign_manifest <pkg> [private key]: manifest.sig, with stock openssl.
sign_manifest() {
  openssl pkeyutl -sign -rawin -inkey "${2:-$TEST_SIGN_KEY}" -in "$1/manifest" -out "$1/manifest.sig"
}

# sign_package <pkg> [version] [key id]: metadata, manifest and signature.
sign_package() {
  make_metadata "$1" "${2:-}" "${3:-}"
  make_manifest "$1"
  sign_manifest "$1"
}
