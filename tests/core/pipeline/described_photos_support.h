// What the tests of the described-photo export share: a project over pictures in a test folder,
// and reading the copies back with exiv2 and exiftool.
#pragma once

#include "core/config.h"
#include "core/media/process.h"
#include "core/pipeline/analyze.h"
#include "core/pipeline/described_photos.h"
#include "core/project/document.h"
#include "pipeline_fixtures.h"
#include "support/temp_dir.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace tav::pipeline {

inline bool have_exiftool() {
    return ::access("/usr/bin/exiftool", X_OK) == 0;
}

// What exiftool reads from a file (`tags` as exiftool names them), or nothing when exiftool is
// not installed.
inline std::optional<nlohmann::json> exiftool(const std::filesystem::path& file,
                                              const std::vector<std::string>& tags = {
                                                  "-XMP-iptcCore:AltTextAccessibility*",
                                                  "-XMP-dc:Description*", "-IFD0:ImageDescription",
                                                  "-IFD0:Orientation#"}) {
    if (!have_exiftool()) {
        return std::nullopt;
    }
    std::vector<std::string> command = {
        "/usr/bin/exiftool", "-json", "-charset", "utf8", "-lang", "en", "-a", "-G1"};
    command.insert(command.end(), tags.begin(), tags.end());
    command.push_back(file.string());
    return nlohmann::json::parse(test::run_text(command)).at(0);
}

// The XMP and EXIF fields exiv2 reads back from a file.
struct ReadBack {
    std::string alt_text;
    std::string alt_text_lang;
    std::string description;
    std::string exif;
};

inline ReadBack read_with_exiv2(const std::filesystem::path& file, const std::string& language) {
    ReadBack out;
    Exiv2::XmpData xmp;
    if (file.extension() == ".xmp") {
        Exiv2::XmpParser::decode(xmp, test::read_text(file));
    } else {
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        xmp = image->xmpData();
        const auto& exif = image->exifData();
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"));
        out.exif = it == exif.end() ? "" : it->toString();
    }
    const auto lang_of = [&xmp](const char* key, const std::string& lang) -> std::string {
        const auto it = xmp.findKey(Exiv2::XmpKey(key));
        if (it == xmp.end()) {
            return "";
        }
        const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&it->value());
        if (alt == nullptr || !alt->value_.contains(lang)) {
            return "";
        }
        return alt->value_.at(lang);
    };
    out.alt_text = lang_of("Xmp.iptc.AltTextAccessibility", "x-default");
    out.alt_text_lang = lang_of("Xmp.iptc.AltTextAccessibility", language);
    out.description = lang_of("Xmp.dc.description", "x-default");
    return out;
}

class DescribedPhotosTest : public ::testing::Test {
protected:
    void SetUp() override { config::reset_to_defaults(); }
    void TearDown() override { config::reset_to_defaults(); }

    // A project over the given pictures (already written into in/) with these descriptions.
    std::filesystem::path make_project(const std::vector<std::string>& descriptions,
                                       const std::string& lang) {
        const std::filesystem::path path = analyze((dir / "in").string(), "16:9", dir / "project",
                                                   tav::project::ExportMode::PerImage, false, {});
        Json doc = project::read_project(path);
        for (std::size_t i = 0; i < doc["images"].size() && i < descriptions.size(); ++i) {
            doc["images"][i]["description"] = descriptions[i];
        }
        doc["description_language"] = lang;
        project::write_project(path, doc);
        return path;
    }

    // A project over `sources` as they are (never imported, so a picture that could not be
    // imported can be one), each described as `description`.
    std::filesystem::path project_over(const std::vector<std::filesystem::path>& sources,
                                       const std::string& description = "A described picture.") {
        project::NewProject fresh;
        fresh.input_path = (dir / "in").string();
        fresh.input_kind = "folder";
        fresh.aspect_ratio = "16:9";
        for (std::size_t i = 0; i < sources.size(); ++i) {
            fresh.images.push_back(project::make_entry(static_cast<int>(i), sources[i].string(), 64,
                                                       48, "16:9", description));
        }
        const std::filesystem::path path = dir / "project" / "in_tavelorin.json";
        std::filesystem::create_directories(path.parent_path());
        project::write_project(path, project::make_project(fresh));
        return path;
    }

    test::TempDir dir;
};

} // namespace tav::pipeline
