// A Python type with no members yet, for a class whose area has not been
// built. Each use passes a distinct tag so every class is its own type.
#pragma once

#include <nanobind/nanobind.h>

template <int Tag>
struct PlaceholderType {};

template <int Tag>
void bind_placeholder(nanobind::module_& m, const char* name) {
    nanobind::class_<PlaceholderType<Tag>>(m, name);
}
