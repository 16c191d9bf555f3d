// SPDX-License-Identifier: GPL-2.0-only OR BSD-2-Clause
/*
 * The module build's layout guard: sets every value the linked layer object
 * recorded (its .note.tachyx.layout section, turned into TACHYX_LAYOUT_CHECK lines
 * by tachyx_layout.sh when the module is built) against this kernel's own
 * headers and configuration (tachyx_layout_kernel.h). Compiled by kbuild
 * with the module's flags; it defines nothing and adds no code. A value that
 * differs stops the build: the static assertion names the field and the
 * object's value, and the conflicting declarations after it make the
 * compiler print both values ("have 'char[KERNEL]'", "previous declaration
 * ... 'char[OBJECT]'").
 */
#include "tachyx_layout_kernel.h"

#define TACHYX_LAYOUT_NONNEG(v) ((v) < 0 ? 0 : (v))
#define TACHYX_LAYOUT_CHECK(name, value, text)                                                                         \
    _Static_assert((long)(TACHYX_KV_##name) == (long)(value), "tachyx layout: " text ", not in this kernel");          \
    extern char tachyx_layout_##name[TACHYX_LAYOUT_NONNEG(value)];                                                     \
    extern char tachyx_layout_##name[TACHYX_LAYOUT_NONNEG((long)(TACHYX_KV_##name))];
#define TACHYX_LAYOUT_ABSENT(name, value, text)                                                                        \
    _Static_assert(0, "tachyx layout: " text ", and this kernel has no such field");

#include TACHYX_LAYOUT_OBJECT
