#include "hdu/buffering_context.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/user_warning.h"

namespace hdu {

namespace {

// Every live UnwrittenReport.
struct Registry {
    std::mutex mu;
    std::vector<UnwrittenReport*> reports;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every HDU object, even those never destroyed
    return *r;
}

}  // namespace

std::string unwritten_message(const HDU& hdu, const char* context, const Unwritten& what, UnwrittenAt when) {
    std::optional<std::string> name;
    try {
        name = hdu.extname();
    } catch (const common::Error&) {
        // A tainted file or a poisoned header: the index names it.
    }
    const bool one = what.rows == 1;
    return std::to_string(what.rows) + (one ? " row" : " rows") + what.detail + " buffered in the " + context +
           " context of HDU " + (name ? "'" + *name + "' " : std::string()) + "at index " +
           std::to_string(hdu.index()) + " of '" + hdu.filename() + "' " + (one ? "was" : "were") +
           " not written: " +
           (when == UnwrittenAt::kProcessExit
                ? "the context was still open when the program ended; exit the context, or join the thread that "
                  "entered it, before the program ends"
                : "the context was never exited; exit it to write them");
}

void warn_unwritten(const HDU& hdu, const char* context, const Unwritten& what, UnwrittenAt when) noexcept {
    try {
        common::warn_user(unwritten_message(hdu, context, what, when));
    } catch (const std::exception&) {
        // No memory for the text: nothing to tell it with.
    }
}

UnwrittenReport::UnwrittenReport(const HDU& hdu, const char* context, Probe probe)
    : hdu_(hdu), context_(context), probe_(std::move(probe)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.reports.push_back(this);
}

UnwrittenReport::~UnwrittenReport() {
    bool told;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.reports.erase(std::find(r.reports.begin(), r.reports.end(), this));
        told = told_;
    }
    // In a forked child, a context of the parent's other threads is the
    // parent's to write or tell of.
    if (told || hdu_.borrow.reserved_in_parent_process()) return;
    Unwritten what;
    try {
        what = probe_(false);
    } catch (const std::exception&) {
        return;
    }
    if (what.rows > 0) warn_unwritten(hdu_, context_, what, UnwrittenAt::kHduGone);
}

void tell_contexts_left_at_exit() noexcept {
    std::vector<std::string> messages;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (UnwrittenReport* report : r.reports) {
            try {
                if (report->told_ || !report->hdu_.borrow.reserved_by_another_thread() ||
                    report->hdu_.borrow.reserved_in_parent_process())
                    continue;
                const Unwritten what = report->probe_(true);
                report->hdu_.borrow.end_reservation_at_exit();
                if (what.rows == 0) continue;
                report->told_ = true;
                messages.push_back(unwritten_message(report->hdu_, report->context_, what, UnwrittenAt::kProcessExit));
            } catch (const std::exception&) {
                // A poisoned slot, no memory: nothing to tell of this one.
            }
        }
    }
    // Told with the registry let go: the warning runs Python code, which may
    // destroy HDU objects.
    for (const std::string& m : messages) common::warn_user(m);
}

}  // namespace hdu
