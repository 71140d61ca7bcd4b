# SPDX-License-Identifier: MIT
SUMMARY = "Installer of encrypted patch packages"
DESCRIPTION = "patch_apply decrypts a patch package in place (AES-256-CBC), runs its patch entry \
through /bin/sh and removes the package. patch-apply-native is the build host's patch_pack, which \
makes packages with the same key material."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=09762be2146591c28fa232df42243290"

SRC_URI = "git://git.example.com/patch_apply.git;protocol=https;branch=main"
SRCREV = "${PATCH_APPLY_SRCREV}"
# scarthgap unpacks a git source into ${WORKDIR}/git (styhead and later: ${UNPACKDIR}/git).
S = "${WORKDIR}/git"

# openssl-native: the configure step computes the key id with the openssl command line tool.
DEPENDS = "openssl openssl-native"

inherit cmake

# Set in the distro's configuration (or local.conf), never in a layer:
#   PATCH_APPLY_SRCREV = "<commit>"              the commit to build
#   PATCH_KEY_FILE = "/secure/patch-key.hex"     the package key, 64 hex digits (openssl rand -hex 32)
#   PATCH_IV_FILE = "/secure/patch-iv.hex"       the IV, 32 hex digits (openssl rand -hex 16)
#   PATCH_VERIFY_KEY = "/secure/verify.pem"      the maker's Ed25519 public key: the device then installs
#                                                signed packages only (empty: none)
#   PATCH_STATE_DIR = "/data/patch_apply"        where /var/lib is in the slot, read-only or on tmpfs
# Only the paths enter the recipe's variables (bitbake -e, buildhistory, the task signatures); the
# configure step reads the files. The binaries hold the key material: this recipe's work directory,
# its sstate objects and its packages are as secret as the key files, and stay out of public mirrors.
PATCH_APPLY_SRCREV ??= ""
PATCH_KEY_FILE ??= ""
PATCH_IV_FILE ??= ""
PATCH_VERIFY_KEY ??= ""
PATCH_STATE_DIR ??= "${localstatedir}/lib/patch_apply"
# ON adds fortify, the stack protector, full RELRO and PIE; a distro whose security flags add the same may set OFF.
PATCH_HARDENING ??= "ON"

python () {
    # A device build never falls back on the source's development key.
    for name in ("PATCH_APPLY_SRCREV", "PATCH_KEY_FILE", "PATCH_IV_FILE"):
        if not d.getVar(name):
            raise bb.parse.SkipRecipe("%s is not set: the distro's configuration sets it" % name)
}

# The settings every device build shares (packaging/device-options.cmake), then the device family's own.
EXTRA_OECMAKE = "-C ${S}/packaging/device-options.cmake \
                 -DPATCH_KEY_FILE=${PATCH_KEY_FILE} -DPATCH_IV_FILE=${PATCH_IV_FILE} \
                 -DPATCH_VERIFY_KEY=${PATCH_VERIFY_KEY} -DPATCH_STATE_DIR=${PATCH_STATE_DIR} \
                 -DPATCH_HARDENING=${PATCH_HARDENING}"
# A changed key, IV or verify key file configures again; only the files that are set are named.
do_configure[file-checksums] += "${@' '.join('%s:True' % f for f in (d.getVar('PATCH_KEY_FILE'), d.getVar('PATCH_IV_FILE'), d.getVar('PATCH_VERIFY_KEY')) if f)}"

# The image takes the installer, its manual page and its state directory (root's, 0700).
do_install() {
    DESTDIR=${D} cmake --install ${B} --component apply --prefix ${prefix}
}
FILES:${PN} += "${PATCH_STATE_DIR}"

# The build host's packer, for the image's own packages: DEPENDS += "patch-apply-native" in the recipe
# that packs, then patch_pack from the native sysroot.
do_install:class-native() {
    DESTDIR=${D} cmake --install ${B} --component pack --prefix ${prefix}
}
BBCLASSEXTEND = "native"
