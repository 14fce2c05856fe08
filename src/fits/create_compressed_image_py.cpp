// FITS.create_image_hdu(compress=...): the header of a new tile-compressed
// image. Not built yet: the compression configuration classes and the
// compressed-image HDU come with the codec and compressed-image work. The
// body goes here: its checks, HduAppender::ensure_primary, the BINTABLE
// cards, then HduAppender::append with NewHduKind{CompressedImage, build}
// where `build` hands the resolved configuration to the new object.
#include "fits/create_hdu_py.h"

namespace fits {

void create_compressed_image_hdu(FITS&, const std::string&, const std::vector<int64_t>&,
                                 const std::optional<std::string>&, std::optional<int64_t>, nanobind::handle,
                                 nanobind::handle, std::optional<int64_t>) {
    throw common::NotImplementedError("create_image_hdu: tile-compressed images (compress=) are not supported yet");
}

}  // namespace fits
