#include "hdu/buffering_context.h"

#include "common/user_warning.h"

namespace hdu {

void warn_unwritten(const HDU& hdu, const char* context, const Unwritten& what) noexcept {
    try {
        std::optional<std::string> name;
        try {
            name = hdu.extname();
        } catch (const common::Error&) {
            // A tainted file or a poisoned header: the index names it.
        }
        const bool one = what.rows == 1;
        common::warn_user(std::to_string(what.rows) + (one ? " row" : " rows") + what.detail + " buffered in the " +
                          context + " context of HDU " + (name ? "'" + *name + "' " : std::string()) + "at index " +
                          std::to_string(hdu.index()) + " of '" + hdu.filename() + "' " + (one ? "was" : "were") +
                          " not written: the context was never exited; exit it to write them");
    } catch (const std::exception&) {
        // No memory for the text: nothing to tell it with.
    }
}

}  // namespace hdu
