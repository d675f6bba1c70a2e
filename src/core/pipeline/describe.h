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

// Describes the targets in order until the callbacks' cancel check answers true. Each picture is
// reported through `cb.image`: "text"/"start", then "text"/"done" with {"description": text} or
// "text"/"error" with {"reason": message}; `cb.fraction` follows. A target for which `skip`
// answers true when its turn comes is passed over without a request (its text changed meanwhile).
// Returns how many pictures were asked for.
std::size_t describe_pictures(const std::shared_ptr<const services::Describer>& describer,
                              const std::vector<DescribeTarget>& targets,
                              const services::DescriptionStyle& style, const Callbacks& cb,
                              const std::function<bool(long long id)>& skip = {});

} // namespace tav::pipeline
