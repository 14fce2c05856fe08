// ImageHDU item assignment: hdu[key] = value writes a scalar or an array
// into the region a numpy-style key selects, run by run. It never changes
// the header or the size of the data unit.
//
// Validate, then write: the key, the masked fill, the shape and dtype
// rules and the byte copy of the value run first (Python work); then the
// runs go out under one hold of the storage lock. A failed write inside
// the run loop sets the file's taint flag, unless the storage refused
// writes before any byte changed (a file opened read-only).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hdu_image/image_hdu.h"

namespace hdu_image {

// The big-endian bytes of one stored element for a scalar `value` under
// the header's BITPIX, BSCALE and BZERO, decided here and never by a numpy
// cast (so the outcome does not depend on numpy's version). A bool or a
// numpy bool counts as 0/1; a complex value is TypeError on every image.
// Unscaled images convert the value directly (OverflowError when it does
// not fit, TypeError for a wrong type). Under the unsigned convention
// the physical value is range-checked first: OverflowError outside it,
// ValueError "value {} cannot be stored exactly in the scaled dtype '{}'"
// for a NaN or a real with a fraction. General scaling takes the value as
// a float64 through the same reverse transform and checks as arrays
// (normalize_input_dtype). ValueError "unsupported BITPIX {}".
std::vector<uint8_t> scalar_to_be_bytes(nanobind::handle value, const Cards& cards, int32_t bitpix);

// True for a list or a tuple: the Python sequences the image writers take
// as values (nested for more axes).
bool is_value_sequence(nanobind::handle value);

// The stored pixels of a list or tuple value: an array of the BITPIX-native
// big-endian dtype with the sequence's shape (as numpy.array reads the
// nesting), each element converted as a scalar by scalar_to_be_bytes (so
// every element gets the scalar's range and exactness checks, whatever
// numpy's casting rules are). Ready for the native-dtype path of the
// writers. Calls Python.
nanobind::object stored_array_from_sequence(nanobind::handle value, const Cards& cards, int32_t bitpix);

// hdu[key] = value (a list or a tuple as by stored_array_from_sequence).
// Errors: the taint error, the header errors of
// parse_image_hdu_shape, those of normalize_slice_key and of the masked
// fill, ValueError "RHS shape {} does not match indexed output shape {}",
// the dtype rules, "unrecognized dtype byteorder in '{}'", "RHS must be a
// C-contiguous numpy array (try np.ascontiguousarray): {type}: {message}";
// OsError "file lock poisoned", "file is closed", the system's text for a
// storage that refuses writes (none of these taint), or the system's text
// after the taint flag was set.
void assign_image_selection(const ImageHDU& hdu, nanobind::handle key, nanobind::handle value);

}  // namespace hdu_image
