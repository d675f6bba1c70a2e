/*
 * Shrinks pictures while decoding them and sends them to a describer one at a time, turning each
 * outcome into a callback. A failed picture is reported and the run goes on, while a cancellation
 * ends it. The cancel check is asked before each picture and is also handed down to the request,
 * so a long request can stop midway.
 */
#include "core/pipeline/describe.h"

#include "core/config.h"
#include "core/imaging/intake.h"

#include <algorithm>

namespace tav::pipeline {

vips::VImage load_for_upload(const std::filesystem::path& source) {
    const auto size = imaging::upright_size(source);
    // The width limit sets the scale, capped at 1 so that small pictures are not enlarged: with a
    // limit of 1000, a width of 4000 gives 0.25 and a width of 800 gives 1. The inner max guards
    // the division against a zero width.
    const double scale =
        std::min(1.0, static_cast<double>(config::get_int("GEMINI_MAX_IMAGE_WIDTH")) /
                          std::max(1, size.width));
    return imaging::load_oriented_reduced(source, scale);
}

std::string describe_picture(const std::shared_ptr<const services::Describer>& describer,
                             const std::filesystem::path& source,
                             const services::DescriptionStyle& style,
                             const std::optional<std::string>& guidance,
                             const std::optional<std::string>& prior_text,
                             const services::CancelCheck& cancelled) {
    return services::describe_with(describer, load_for_upload(source), guidance, prior_text, style,
                                   cancelled);
}

std::size_t describe_pictures(const std::shared_ptr<const services::Describer>& describer,
                              const std::vector<DescribeTarget>& targets,
                              const services::DescriptionStyle& style, const Callbacks& cb,
                              const std::function<bool(long long id)>& skip) {
    const services::CancelCheck cancelled = [&cb] { return cb.cancelled(); };
    std::size_t asked = 0;
    std::size_t done = 0;
    for (const DescribeTarget& target : targets) {
        if (cb.cancelled()) {
            break;
        }
        if (!skip || !skip(target.id)) {
            cb.image(target.id, "text", "start");
            try {
                const std::string text = describe_picture(describer, target.source, style,
                                                          std::nullopt, std::nullopt, cancelled);
                cb.image(target.id, "text", "done", Json{{"description", text}});
            } catch (const services::DescriptionCancelled&) {
                cb.image(target.id, "text", "error", Json{{"reason", "Cancelled"}});
                // Leaves before the counters move, so a picture cancelled midway is not counted as
                // asked for; one that failed is.
                break;
            } catch (const std::exception& e) {
                cb.image(target.id, "text", "error", Json{{"reason", e.what()}});
            }
            ++asked;
        }
        // Skipped pictures count here too, so the fraction still reaches 1.
        ++done;
        cb.fraction(static_cast<double>(done) / static_cast<double>(targets.size()));
    }
    return asked;
}

} // namespace tav::pipeline
