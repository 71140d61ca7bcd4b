################################################################################
#
# patch-apply
#
################################################################################

# The package is built from the checkout this external tree is part of.
PATCH_APPLY_VERSION = 1.1.0
PATCH_APPLY_SITE = $(BR2_EXTERNAL_PATCH_APPLY_PATH)/../..
PATCH_APPLY_SITE_METHOD = local
PATCH_APPLY_LICENSE = MIT
PATCH_APPLY_LICENSE_FILES = LICENSE
# host-openssl: the configure step computes the key id with the openssl command line tool.
PATCH_APPLY_DEPENDENCIES = openssl host-openssl
HOST_PATCH_APPLY_DEPENDENCIES = host-openssl

PATCH_APPLY_KEY_FILE = $(call qstrip,$(BR2_PACKAGE_PATCH_APPLY_KEY_FILE))
PATCH_APPLY_IV_FILE = $(call qstrip,$(BR2_PACKAGE_PATCH_APPLY_IV_FILE))
PATCH_APPLY_STATE_DIR = $(call qstrip,$(BR2_PACKAGE_PATCH_APPLY_STATE_DIR))

# The settings every device build shares (packaging/device-options.cmake), then the device family's own:
# key files by path, so that no key hex lands in .config, a defconfig or the CMake cache.
PATCH_APPLY_CONF_OPTS = \
	-C $(@D)/packaging/device-options.cmake \
	-DPATCH_KEY_FILE=$(PATCH_APPLY_KEY_FILE) \
	-DPATCH_IV_FILE=$(PATCH_APPLY_IV_FILE) \
	-DPATCH_VERIFY_KEY=$(call qstrip,$(BR2_PACKAGE_PATCH_APPLY_VERIFY_KEY)) \
	-DPATCH_STATE_DIR=$(PATCH_APPLY_STATE_DIR)
HOST_PATCH_APPLY_CONF_OPTS = $(PATCH_APPLY_CONF_OPTS)

# A device build never falls back on the source's development key.
define PATCH_APPLY_CHECK_KEY_FILES
	@test -n "$(PATCH_APPLY_KEY_FILE)" -a -n "$(PATCH_APPLY_IV_FILE)" || { \
		echo "patch-apply: BR2_PACKAGE_PATCH_APPLY_KEY_FILE and _IV_FILE must name the key files" >&2; \
		exit 1; }
endef
PATCH_APPLY_PRE_CONFIGURE_HOOKS += PATCH_APPLY_CHECK_KEY_FILES
HOST_PATCH_APPLY_PRE_CONFIGURE_HOOKS += PATCH_APPLY_CHECK_KEY_FILES

# The installer, its manual page and its state directory (root's, 0700); Buildroot strips.
define PATCH_APPLY_INSTALL_TARGET_CMDS
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(PATCH_APPLY_BUILDDIR) --component apply --prefix /usr
endef

define HOST_PATCH_APPLY_INSTALL_CMDS
	$(BR2_CMAKE) --install $(HOST_PATCH_APPLY_BUILDDIR) --component pack --prefix $(HOST_DIR)
endef

$(eval $(cmake-package))
$(eval $(host-cmake-package))
