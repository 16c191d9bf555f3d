# SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
# Warning level of the host platform, the tests and the tools. The layer
# itself (tachyx_cpu_host) adds -Wconversion -Werror on top of this.
function(tachyx_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
