/*
 * Creates the HDU object whose class matches the given kind and returns it as a Python object that
 * owns it. The switch picks the class, and wrap() passes the new pointer to nanobind.
 */
#include "fits/fits_object_py.h"

#include "hdu_ascii_table/ascii_table_hdu.h"
#include "hdu_image/image_hdu.h"
#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_table/table_hdu.h"
#include "hdu_table_compressed/compressed_table_hdu.h"

namespace nb = nanobind;

namespace fits {

namespace {
// `p` must come from a plain `new` with no other owner: with take_ownership, Python deletes it
// when the last reference goes.
template <class T>
nb::object wrap(T* p) {
    return nb::cast(p, nb::rv_policy::take_ownership);
}
}  // namespace

nb::object make_hdu_object(hdu::HduKind kind, hdu::Cards cards, uint64_t index, const std::string& filename,
                           common::SharedOffsets offsets, const hdu::FileHandles& files) {
    using K = hdu::HduKind;
    // One construction runs per call, so `cards` and `offsets` are moved from once, while `files`
    // is passed on as the caller's reference.
    switch (kind) {
        case K::Image:
            return wrap(new hdu_image::ImageHDU(std::move(cards), index, filename, std::move(offsets), files));
        case K::Table:
            return wrap(new hdu_table::TableHDU(std::move(cards), index, filename, std::move(offsets), files));
        case K::AsciiTable:
            return wrap(new hdu_ascii_table::AsciiTableHDU(std::move(cards), index, filename, std::move(offsets), files));
        case K::CompressedImage:
            return wrap(new hdu_image_compressed::CompressedImageHDU(std::move(cards), index, filename,
                                                                     std::move(offsets), files));
        case K::CompressedTable:
            return wrap(new hdu_table_compressed::CompressedTableHDU(std::move(cards), index, filename,
                                                                     std::move(offsets), files));
        // Leaves the switch for the plain HDU below, which a value matching no case would reach
        // too.
        case K::Bare:
            break;
    }
    return wrap(new hdu::HDU(std::move(cards), index, filename, std::move(offsets), files));
}

}  // namespace fits
