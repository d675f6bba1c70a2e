// Descriptions for pictures already in a project: the one road the window's Generate buttons,
// a row's Text chip and `tavelorin-cli describe` all take. Pictures are decoded at the reduced
// scale the upload needs, never at full size.
#pragma once

#include "core/callbacks.h"
#include "core/services/vision.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav::pipeline {

struct DescribeTarget {
    long long id = 0;
    std::filesystem::path source;
};

// The upright picture at `source`, decoded no larger than the upload needs.
vips::VImage load_for_upload(const std::filesystem::path& source);

// One picture's description by `describer` (trimmed, possibly empty); throws on failure and
// services::DescriptionCancelled when `cancelled` answers true meanwhile.
std::string describe_picture(const std::shared_ptr<const services::Describer>& describer,
                             const std::filesystem::path& source,
                             const services::DescriptionStyle& style,
                             const std::optional<std::string>& guidance = std::nullopt,
                             const std::optional<std::string>& prior_text = std::nullopt,
                             const services::CancelCheck& cancelled = {});

// One picture whose description failed.
struct PictureFailure {
    long long id = 0;
    std::filesystem::path source;
    std::string reason;  // the error's full text
    std::string summary; // a short form of it ("The model is overloaded (503)")
};

// What a run of descriptions came to.
struct DescribeReport {
    std::size_t asked = 0;     // pictures asked for, failures included
    std::size_t described = 0; // pictures whose description came back
    std::vector<PictureFailure> failures;
    // The refusal that ended the run early (a key or token refused, an unknown model): every
    // later picture would have failed the same way, so they were not asked for.
    std::optional<std::string> stopped;
};

// Describes the targets in order until the callbacks' cancel check answers true. Each picture is
// reported through `cb.image`: "text"/"start", then "text"/"done" with {"description": text} or
// "text"/"error" with {"reason": message, "summary": short reason}, and "stops_run": true when
// the failure ends the run; `cb.fraction` follows. A target for which `skip` answers true when its
// turn comes is passed over without a request (its text changed meanwhile).
DescribeReport describe_pictures(const std::shared_ptr<const services::Describer>& describer,
                                 const std::vector<DescribeTarget>& targets,
                                 const services::DescriptionStyle& style, const Callbacks& cb,
                                 const std::function<bool(long long id)>& skip = {});

// "3 failed: {summary}", or "3 failed, the last: {summary}" when their reasons differ; `what`
// replaces "failed" ("not rendered").
std::string failures_note(const std::vector<PictureFailure>& failures,
                          const std::string& what = "failed");

// "Generated text for 5 images", and when some failed "; 2 described, 3 failed: {reason}" after
// it.
std::string describe_summary(const DescribeReport& report);

// One line per failed picture, "{file name}: {reason}", for a details view.
std::string failure_lines(const std::vector<PictureFailure>& failures);

} // namespace tav::pipeline
