# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_PATCH_APPLY_PATH)/package/*/*.mk))
