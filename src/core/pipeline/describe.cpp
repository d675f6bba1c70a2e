/*
 * Turns picture files into descriptions through a describer and words the outcome for the user.
 * Each target is shrunk to upload size, sent, and reported through the callbacks, one after
 * another on the calling thread. A failed picture normally leaves the run going; a cancel or a
 * refusal ends it, and the report then covers only the pictures reached. The text helpers at the
 * end build their messages from that report or its failure list alone.
 */
#include "core/pipeline/describe.h"

#include "core/config.h"
#include "core/imaging/intake.h"
#include "core/services/failure.h"

#include <algorithm>

namespace tav::pipeline {

vips::VImage load_for_upload(const std::filesystem::path& source) {
    const auto size = imaging::upright_size(source);
    // Only the width counts, and the cap at 1.0 keeps narrow pictures from being enlarged: with a
    // limit of 1000, a 4000-wide picture gets 0.25 and an 800-wide one 1.0. The inner max avoids
    // dividing by zero.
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

DescribeReport describe_pictures(const std::shared_ptr<const services::Describer>& describer,
                                 const std::vector<DescribeTarget>& targets,
                                 const services::DescriptionStyle& style, const Callbacks& cb,
                                 const std::function<bool(long long id)>& skip) {
    const services::CancelCheck cancelled = [&cb] { return cb.cancelled(); };
    DescribeReport report;
    std::size_t done = 0;
    for (const DescribeTarget& target : targets) {
        if (cb.cancelled()) {
            break;
        }
        if (!skip || !skip(target.id)) {
            cb.image(target.id, "text", "start");
            ++report.asked;
            try {
                const std::string text = describe_picture(describer, target.source, style,
                                                          std::nullopt, std::nullopt, cancelled);
                ++report.described;
                cb.image(target.id, "text", "done", Json{{"description", text}});
            } catch (const services::DescriptionCancelled&) {
                // Takes back the count made before the request, because a cancelled picture is
                // neither described nor failed.
                --report.asked;
                cb.image(target.id, "text", "error", Json{{"reason", "Cancelled"}});
                break;
            } catch (const std::exception& e) {
                const PictureFailure failure{target.id, target.source, e.what(),
                                             services::failure_summary(e)};
                report.failures.push_back(failure);
                // The failure is already in the list at this point, so a refusal shows up both
                // there and in `stopped`.
                const bool stops = services::failure_scope(e) == services::FailureScope::Refusal;
                Json info{{"reason", failure.reason}, {"summary", failure.summary}};
                if (stops) {
                    info["stops_run"] = true;
                }
                cb.image(target.id, "text", "error", info);
                if (stops) {
                    report.stopped = failure.reason;
                    break;
                }
            }
        }
        // Skipped and failed targets count as done too, so a full pass ends at 1.0: with four
        // targets, skipping the second still moves the fraction to 0.5. The breaks above leave it
        // where it was.
        ++done;
        cb.fraction(static_cast<double>(done) / static_cast<double>(targets.size()));
    }
    return report;
}

std::string failures_note(const std::vector<PictureFailure>& failures, const std::string& what) {
    if (failures.empty()) {
        return {};
    }
    const std::string& last = failures.back().summary;
    // Compares the short summaries, not the full reasons; a single failure always counts as alike.
    const bool alike = std::all_of(failures.begin(), failures.end(),
                                   [&last](const PictureFailure& f) { return f.summary == last; });
    return std::to_string(failures.size()) + " " + what + (alike ? ": " : ", the last: ") + last;
}

std::string describe_summary(const DescribeReport& report) {
    const std::size_t asked = report.asked;
    const std::string text =
        "Generated text for " + std::to_string(asked) + " image" + (asked == 1 ? "" : "s");
    if (report.failures.empty()) {
        return text;
    }
    return text + "; " + std::to_string(report.described) + " described, " +
           failures_note(report.failures);
}

std::string failure_lines(const std::vector<PictureFailure>& failures) {
    std::string lines;
    for (const PictureFailure& f : failures) {
        // The newline goes before every line but the first, so the text has no trailing one.
        lines += (lines.empty() ? "" : "\n") + f.source.filename().string() + ": " + f.reason;
    }
    return lines;
}

} // namespace tav::pipeline
