// The four checksum methods of the uncompressed HDU classes, added in one
// call from each class's binder, either on the class_ object:
//
//   nb::class_<hdu_image::ImageHDU, hdu::HDU> cls(m, "ImageHDU", ...);
//   checksum::bind_checksum_methods(cls);
//
// or, after a chained definition, on the registered type:
//
//   checksum::bind_checksum_methods_on<hdu_image::ImageHDU>(m.attr("ImageHDU"));
//
// add_datasum(), add_checksum(), verify_datasum() and verify_checksum()
// with the keys "DATASUM" and "CHECKSUM"; each takes a shared borrow of the
// HDU object and calls the checksum_hdu_* functions of checksum_hdu.h on
// its base record with the interpreter lock released: the add methods sum
// the data under the file's mutation lock, the verify methods under a
// shared hold of it, so no compound change of the file interleaves. The
// verify methods return True, False or None (card absent).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "checksum/checksum_hdu.h"
#include "common/sync.h"
#include "hdu/header_pin.h"
#include "lib/interpreter_lock_py.h"

namespace checksum {

template <class T>
void bind_checksum_methods_on(nanobind::handle cls) {
    namespace nb = nanobind;
    nb::cpp_function_def(
        [](const T& h) {
            common::SharedBorrow b(h.borrow);
            common::require_writable(h.files().storage, "add_datasum");
            lib::ByteWorkUnlocked unlocked;
            checksum_hdu_add_datasum(h, "DATASUM");
        },
        nb::scope(cls), nb::name("add_datasum"), nb::is_method(), nb::sig("def add_datasum(self) -> None"),
        "Compute the checksum of the data unit and store it in the DATASUM card (the header is rewritten). "
        "Raises OSError when the file is read-only, closed or tainted, or a read or write fails; ValueError "
        "when a header with axes has no BITPIX.");
    nb::cpp_function_def(
        [](const T& h) {
            common::SharedBorrow b(h.borrow);
            common::require_writable(h.files().storage, "add_checksum");
            lib::ByteWorkUnlocked unlocked;
            checksum_hdu_add_checksum(h, "CHECKSUM", "DATASUM");
        },
        nb::scope(cls), nb::name("add_checksum"), nb::is_method(), nb::sig("def add_checksum(self) -> None"),
        "Set DATASUM for the data unit and CHECKSUM so that the whole HDU (header and data) sums to zero; "
        "any later header or data change makes verify_checksum() False. Raises OSError when the file is "
        "read-only, closed or tainted, or a read or write fails; ValueError when a header with axes has no "
        "BITPIX.");
    nb::cpp_function_def(
        [](const T& h) {
            common::SharedBorrow b(h.borrow);
            lib::ByteWorkUnlocked unlocked;
            auto hold = hdu::hold_for_reading(h);
            return checksum_hdu_verify_datasum(h, "DATASUM");
        },
        nb::scope(cls), nb::name("verify_datasum"), nb::is_method(),
        nb::sig("def verify_datasum(self) -> bool | None"),
        "True when the DATASUM card matches the data unit, False when it does not, None when the card is "
        "absent or unreadable. Raises OSError when the file is closed or tainted or a read fails; "
        "ValueError when a header with axes has no BITPIX.");
    nb::cpp_function_def(
        [](const T& h) {
            common::SharedBorrow b(h.borrow);
            lib::ByteWorkUnlocked unlocked;
            auto hold = hdu::hold_for_reading(h);
            return checksum_hdu_verify_checksum(h, "CHECKSUM");
        },
        nb::scope(cls), nb::name("verify_checksum"), nb::is_method(),
        nb::sig("def verify_checksum(self) -> bool | None"),
        "True when the HDU (header and data) sums to zero as the CHECKSUM card promises, False when it does "
        "not, None when the card is absent. Raises OSError when the file is closed or tainted or a read "
        "fails; ValueError when a header with axes has no BITPIX.");
}

template <class Class>
void bind_checksum_methods(Class& cls) {
    bind_checksum_methods_on<typename Class::Type>(cls);
}

}  // namespace checksum
