// One binder per area; each registers that area's Python classes.
// Called by the module body in dependency order (bases before subclasses);
// the module body then orders the module attributes as published.
#pragma once

#include <nanobind/nanobind.h>

void bind_errors(nanobind::module_& m);  // exception translation (src/lib)
void bind_published_callables(nanobind::module_& m);  // `_publish` (src/lib)
void bind_fits(nanobind::module_& m);
void bind_hdu(nanobind::module_& m);
void bind_hdu_image(nanobind::module_& m);
void bind_hdu_image_compressed(nanobind::module_& m);
void bind_hdu_table(nanobind::module_& m);
void bind_hdu_table_compressed(nanobind::module_& m);
void bind_hdu_ascii_table(nanobind::module_& m);
void bind_header(nanobind::module_& m);
void bind_zimage(nanobind::module_& m);
void bind_exit_hook(nanobind::module_& m);  // the process's exit (src/fits)
